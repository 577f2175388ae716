// The handlers of the workflow states, one tick at a time, on the manager thread under the manager's
// lock. This build carries the single-file states: the bits download (6), the signature check (8)
// and the end of the list (10), plus the download set-ups of the manifest and validation downloads.
// A state without a handler here stops the workflow with a fatal -3 instead of ticking forever.
#pragma once

#include <cstdint>

#include "package_download/AssetDownloadManager.h"

namespace orlex::PackageDownloadManager {

class PDMWorkflowManager final : public WorkflowManagerBase {
public:
    explicit PDMWorkflowManager(AssetDownloadManager& manager) : manager_(manager) {}
    void execute(int32_t stateId, void* context) override;

private:
    void handlePackageManifestDownload();
    void handleAssetValidationDownload();
    void handleAssetBitsDownload();
    void handleAssetSignatureValidation();
    void handleComplete();
    void handleUnsupportedState();

    using SetUp = bool (PDMWorkflowManager::*)();
    void downloadTick(SetUp setUp);
    bool handleDownloadOfFile();
    bool initializeDownloadForManifest();
    bool initializeDownloadForValidation();
    bool initializeDownloadForAsset();
    void doStateCompleteWork();

    AssetDownloadManager& manager_;
    int32_t stateId_ = -1;
};

} // namespace orlex::PackageDownloadManager
