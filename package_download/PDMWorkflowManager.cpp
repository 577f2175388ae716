#include "package_download/PDMWorkflowManager.h"

#include "package_download/LoggerBridge.h"
#include "package_download/ValidatorBase.h"
#include "utility/FileUtils.h"
#include "utility/HTTPConnector.h"
#include "utility/Logger.h"

namespace orlex::PackageDownloadManager {

namespace {
constexpr const char* kComponent = "PDMWorkflowManager";
}

void PDMWorkflowManager::execute(int32_t stateId, void*) {
    stateId_ = stateId;
    switch (stateId) {
    case PackageManifestDownload: handlePackageManifestDownload(); break;
    case AssetBitsDownload: handleAssetBitsDownload(); break;
    case AssetValidationDownload: handleAssetValidationDownload(); break;
    case AssetSignatureValidation: handleAssetSignatureValidation(); break;
    case Complete: handleComplete(); break;
    case AssetManifestParsing:
    case AssetValidationParsing:
    case CheckDownloadedAssetBits:
    case StartOverlappedExtraction:
    case CloseOverlappedExtraction:
    case ExecutionOfAsset: handleUnsupportedState(); break;
    default: PDMLog(tavix::ERROR, kComponent, "Unknown state %d received by PDM workflow Manager", stateId); break;
    }
}

void PDMWorkflowManager::handlePackageManifestDownload() {
    downloadTick(&PDMWorkflowManager::initializeDownloadForManifest);
}

void PDMWorkflowManager::handleAssetValidationDownload() {
    downloadTick(&PDMWorkflowManager::initializeDownloadForValidation);
}

void PDMWorkflowManager::handleAssetBitsDownload() { downloadTick(&PDMWorkflowManager::initializeDownloadForAsset); }

void PDMWorkflowManager::handleAssetSignatureValidation() {
    if (manager_.getAssetGlobalData().validateAssetSignature(true)) {
        doStateCompleteWork();
        return;
    }
    manager_.setPDMInErrorState(PDMErrorStruct(PDM_ERROR_SIGNATURE, false, std::string()), false);
}

void PDMWorkflowManager::handleComplete() {
    manager_.doCompleteWorkForWorkflow();
    doStateCompleteWork();
}

void PDMWorkflowManager::handleUnsupportedState() {
    PDMLog(tavix::ERROR, kComponent, "State %d is not supported by this build", stateId_);
    manager_.setPDMInErrorState(PDMErrorStruct(PDM_ERROR_INVALID_DATA, false, std::string()), false);
}

void PDMWorkflowManager::downloadTick(SetUp setUp) {
    FileDownloader& downloader = manager_.getFileDownloader();
    if (!downloader.isDownloaderInitialized() && downloader.getCurrentState() < FD_STATE_READY &&
        !(this->*setUp)()) {
        manager_.handleDownloadError();
        return;
    }
    if (!handleDownloadOfFile()) {
        manager_.handleDownloadError();
        return;
    }
    if (downloader.getCurrentState() == FD_STATE_COMPLETE) doStateCompleteWork();
}

bool PDMWorkflowManager::handleDownloadOfFile() {
    FileDownloader& downloader = manager_.getFileDownloader();
    AssetGlobalData& data = manager_.getAssetGlobalData();
    switch (downloader.getCurrentState()) {
    case FD_STATE_NO_HANDLE:
    case FD_STATE_HANDLE_CREATED:
    case FD_STATE_INPUT_ACCEPTED:
        return downloader.performPreDownloadSteps();
    case FD_STATE_READY:
        return downloader.start();
    case FD_STATE_DOWNLOADING:
        data.updateProgressForState(stateId_, static_cast<int32_t>(downloader.getProgressPercentage()), false);
        return true;
    case FD_STATE_RESUMABLE_ERROR:
    case FD_STATE_FATAL_ERROR:
        PDMLog(tavix::ERROR, kComponent, "Manifest file could not be downloaded");
        return false;
    case FD_STATE_COMPLETE:
        PDMLog(tavix::INFO, kComponent, "Download Complete for the file");
        return downloader.validateFinishedFile();
    default:
        return true;
    }
}

bool PDMWorkflowManager::initializeDownloadForManifest() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileDownloader& downloader = manager_.getFileDownloader();
    DLEPrefStruct preferences = data.preferences();
    preferences.isSingleStreamFileDownload = true;
    if (!downloader.initialize(data.manifestURL, data.operationFolder, "manifest.xml", std::string())) return false;
    downloader.setDownloadPreferences(preferences);
    return true;
}

bool PDMWorkflowManager::initializeDownloadForValidation() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileDownloader& downloader = manager_.getFileDownloader();
    DLEPrefStruct preferences = data.preferences();
    preferences.isSingleStreamFileDownload = true;
    preferences.isOverlappedExtraction = false;
    if (data.assetInfo().addCatalogueUserAgent)
        preferences.customHTTPHeaders["User-Agent"] = orlex::Lumivex::HTTPUserAgent::getHTTPUserAgentForOndra();
    if (!downloader.initialize(data.validationURL, data.operationFolder, "validation.xml", std::string()))
        return false;
    downloader.setDownloadPreferences(preferences);
    return true;
}

bool PDMWorkflowManager::initializeDownloadForAsset() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileDownloader& downloader = manager_.getFileDownloader();
    const DLEPrefStruct& preferences = data.preferences();
    if (!downloader.initialize(data.assetURL, data.operationFolder, data.assetFileName, data.headCallURL))
        return false;
    downloader.setValidator(nullptr);
    downloader.setDownloadPreferences(preferences);
    downloader.setValidator(data.validator.get());
    if (preferences.isSingleStreamFileDownload) {
        const uint64_t size = data.validator ? static_cast<uint64_t>(data.validator->getFileSize())
                                             : data.assetInfo().assetSize;
        if (size != 0) downloader.setTotalSize(size);
    }
    return true;
}

void PDMWorkflowManager::doStateCompleteWork() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileDownloader& downloader = manager_.getFileDownloader();
    switch (stateId_) {
    case PackageManifestDownload:
        data.manifestLocalPath = data.operationFolder;
        TavixUtils::FileUtils::AppendPath(data.manifestLocalPath, "manifest.xml");
        downloader.closeDownloader();
        data.updateProgressForState(stateId_, 100, true);
        PDMLog(tavix::INFO, kComponent, "DOWNLOAD_ASSET_MANIFEST done");
        break;
    case AssetValidationDownload:
        data.validationLocalPath = data.operationFolder;
        TavixUtils::FileUtils::AppendPath(data.validationLocalPath, "validation.xml");
        downloader.closeDownloader();
        data.updateProgressForState(stateId_, 100, true);
        PDMLog(tavix::INFO, kComponent, "DOWNLOAD_ASSET_VALIDATION state done");
        break;
    case AssetBitsDownload:
        downloader.closeDownloader();
        data.updateProgressForState(stateId_, 100, true);
        PDMLog(tavix::INFO, kComponent, "Asset download state done");
        break;
    case AssetSignatureValidation:
        PDMLog(tavix::INFO, kComponent, "asset signature validation done");
        break;
    default:
        break;
    }
    manager_.getStateExecutor().moveToNextStateForOutput(stateId_);
}

} // namespace orlex::PackageDownloadManager
