// Package manifests of arbitrary bytes, read as the workflow's manifest state reads them: the version,
// every asset through the asset factory (paths, validation address, size, actions), the last asset
// kept; the kept asset's paths and size are then read as the later states read them.
#include "package_download/AssetGlobalData.h"
#include "package_download/PDMWorkflowManager.h"
#include "utility/XMLParser1.h"

#include <cstdint>
#include <string>

namespace pdm = orlex::PackageDownloadManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(text)) {
        return 0;
    }
    pdm::AssetGlobalData global;
    if (pdm::PDMWorkflowManager::ReadManifest(parser, global) && global.currentAsset) {
        pdm::AssetBase& asset = *global.currentAsset;
        asset.getAssetPath();
        asset.getValidationDataPath();
        asset.getSequenceNumber();
        asset.getAssetType();
        (void)asset.getAssetSize();
        std::string name;
        pdm::AssetGlobalData::getFileNameFromURL(asset.getAssetPath(), name);
        pdm::AssetGlobalData::isUsableFileName(name);
    }
    return 0;
}
