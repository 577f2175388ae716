// The handlers of the workflow states, one tick at a time, on the manager thread under the manager's
// lock: the three downloads (manifest 0, validation 2, asset bits 6), the manifest (1) and validation
// (3) parsing, the check of an asset already on disk (4), the start and end of the overlapped
// extraction (5, 7), the signature check (8), the asset's actions (9) and the end of the list (10).
//
// Decisions beyond the state table:
// - The asset URL, when relative, is joined to the base URL with exactly one "/"; a relative URL with
//   no base URL (a manifest given as text without the address it came from) is a manifest error, -3.
// - The validation data of an earlier run in the same operation folder is replaced: the download
//   never overwrites a file, so a second run in the folder of types 2 and 3 would otherwise end in -190.
// - The asset's file name (given, or the URL's last segment) must be one path component, else -3.
// - Overlapped extraction (type 3): the asset download runs with isOverlappedExtraction, so the engine
//   never renames the file the extractor reads. A download set up anew (after a close, or a resume
//   after a fatal error) starts a closed extractor again; state 7 never waits for an extractor that is
//   closed with its thread ended (it counts as failed, status 64), and it waits at most a minute for
//   an extractor that extracts nothing: the download has ended then, so the extractor has every byte it
//   will get; it is stopped and the extraction fails (64). When state 7 ends, the temporary
//   file takes the asset's name, so that the actions of state 9 and a later state 4 find it. A file
//   already present and valid skips the download, and the extractor runs over it.
// - The actions answering "in progress" keep state 9 for another tick.
#pragma once

#include <chrono>
#include <cstdint>

#include "package_download/AssetDownloadManager.h"

namespace TavixUtils {
class XMLParser1;
}

namespace orlex::PackageDownloadManager {

class PDMWorkflowManager final : public WorkflowManagerBase {
public:
    explicit PDMWorkflowManager(AssetDownloadManager& manager) : manager_(manager) {}
    void execute(int32_t stateId, void* context) override;
    // The manifest's version and its assets, from a parsed manifest (state 1): the last asset becomes
    // data's current asset and gives the total size; false when the manifest is unusable.
    static bool ReadManifest(TavixUtils::XMLParser1& parser, AssetGlobalData& data);

private:
    void handlePackageManifestDownload();
    void handleAssetValidationDownload();
    void handleAssetBitsDownload();
    void handleAssetSignatureValidation();
    void handleAssetManifestParsing();
    void handleAssetValidationParsing();
    void handleCheckDownloadedAssetBits();
    void handleStartOverlappedExtraction();
    void handleCloseOverlappedExtraction();
    void handleExecutionOfAsset();
    void handleComplete();
    bool parseAssetInfoFromManifest();
    bool parseValidationInfoForAsset();
    void startExtractor();
    void failState(int32_t code);
    bool overlapped();
    void takeAssetName();

    using SetUp = bool (PDMWorkflowManager::*)();
    void downloadTick(SetUp setUp);
    bool handleDownloadOfFile();
    bool initializeDownloadForManifest();
    bool initializeDownloadForValidation();
    bool initializeDownloadForAsset();
    void doStateCompleteWork();

    AssetDownloadManager& manager_;
    int32_t stateId_ = -1;
    // State 7: the extracted-byte count last seen and when it last changed.
    bool extractionWatched_ = false;
    uint64_t extractionBytesSeen_ = 0;
    std::chrono::steady_clock::time_point extractionProgressAt_{};
};

} // namespace orlex::PackageDownloadManager
