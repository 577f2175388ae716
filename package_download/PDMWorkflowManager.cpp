/*
 * Runs the workflow's states for the manager. execute records the state id and dispatches to its
 * handler. A handler that waits on a download, an extraction or the asset's actions returns
 * without moving on and checks again on its next run. All downloads share downloadTick, which sets
 * up the downloader once and then drives its state machine. Every success passes through
 * doStateCompleteWork: it stores the state's results (paths, URLs, progress) in AssetGlobalData
 * and moves the state executor on from stateId_. Failures put the manager in its error state with
 * a code from PDMTypes.h.
 */
#include "package_download/PDMWorkflowManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "package_download/LoggerBridge.h"
#include "package_download/ValidatorBase.h"
#include "utility/FileUtils.h"
#include "utility/HTTPConnector.h"
#include "utility/Logger.h"
#include "utility/XMLParser1.h"

namespace orlex::PackageDownloadManager {

namespace {

constexpr const char* kComponent = "PDMWorkflowManager";
// How long the closing state of overlapped extraction waits for an extractor that extracts nothing.
constexpr std::chrono::seconds kExtractionStallLimit{60};

// The asset's name for the log: the file name of its local path without its extension.
std::string getPackageNameFromPath(const std::string& path) {
    // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the whole path is kept.
    // "/a/pkg.tar.gz" gives "pkg.tar". A leading dot, as in ".cfg", does not count as an extension
    // and stays.
    std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool BeginsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

} // namespace

void PDMWorkflowManager::execute(int32_t stateId, void*) {
    // Stored before dispatch because doStateCompleteWork, the progress updates and the executor's
    // move all act on this id. An unknown id is only logged and leaves the workflow where it is.
    stateId_ = stateId;
    switch (stateId) {
    case PackageManifestDownload: handlePackageManifestDownload(); break;
    case AssetBitsDownload: handleAssetBitsDownload(); break;
    case AssetValidationDownload: handleAssetValidationDownload(); break;
    case AssetSignatureValidation: handleAssetSignatureValidation(); break;
    case Complete: handleComplete(); break;
    case AssetManifestParsing: handleAssetManifestParsing(); break;
    case AssetValidationParsing: handleAssetValidationParsing(); break;
    case CheckDownloadedAssetBits: handleCheckDownloadedAssetBits(); break;
    case StartOverlappedExtraction: handleStartOverlappedExtraction(); break;
    case CloseOverlappedExtraction: handleCloseOverlappedExtraction(); break;
    case ExecutionOfAsset: handleExecutionOfAsset(); break;
    default: PDMLog(tavix::ERROR, kComponent, "Unknown state %d received by PDM workflow Manager", stateId); break;
    }
}

void PDMWorkflowManager::handlePackageManifestDownload() {
    downloadTick(&PDMWorkflowManager::initializeDownloadForManifest);
}

void PDMWorkflowManager::handleAssetValidationDownload() {
    downloadTick(&PDMWorkflowManager::initializeDownloadForValidation);
}

void PDMWorkflowManager::handleAssetBitsDownload() {
    if (manager_.getAssetGlobalData().assetAlreadyPresent) {
        // State 4 found the file complete and valid and counted this state's share.
        doStateCompleteWork();
        return;
    }
    downloadTick(&PDMWorkflowManager::initializeDownloadForAsset);
}

void PDMWorkflowManager::failState(int32_t code) {
    manager_.setPDMInErrorState(PDMErrorStruct(code, false, std::string()), false);
}

void PDMWorkflowManager::handleAssetManifestParsing() {
    if (parseAssetInfoFromManifest())
        doStateCompleteWork();
    else
        failState(PDM_ERROR_INVALID_DATA);
}

bool PDMWorkflowManager::parseAssetInfoFromManifest() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    const int32_t type = data.assetInfo().workflowType;
    TavixUtils::XMLParser1 parser;
    // Types 2 and 3 carry the manifest as text in the workflow's data. The other types read the
    // file that state 0 downloaded to manifestLocalPath.
    if (type == LocalManifestWorkflow || type == LocalManifestOverlappedWorkflow) {
        if (!parser.initWithXMLString(data.manifestText)) {
            PDMLog(tavix::ERROR, kComponent, "Could not init xml parser with download manifest XML at %s",
                   data.operationFolder.c_str());
            return false;
        }
    } else if (!parser.initWithXMLPath(data.manifestLocalPath)) {
        PDMLog(tavix::ERROR, kComponent, "Could not init xml parser with download manifest file at %s",
               data.manifestLocalPath.c_str());
        return false;
    }
    return ReadManifest(parser, data);
}

bool PDMWorkflowManager::ReadManifest(TavixUtils::XMLParser1& parser, AssetGlobalData& data) {
    // The manifest needs a version and at least one asset node. Each asset node is turned back
    // into XML and given to the asset factory together with the CDN path.
    if (!parser.stringValueForXQuery("//manifest/version", data.manifestVersion)) {
        PDMLog(tavix::ERROR, kComponent, "Could not find manifest version");
        return false;
    }
    int count = 0;
    void* assets = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
    if (!assets || count < 1) {
        PDMLog(tavix::ERROR, kComponent, "Could not find the asset info in manifest file");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        std::string assetXML;
        AssetBase* asset = nullptr;
        if (parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(assets, i), assetXML))
            asset = data.assetFactory.create(assetXML, data.assetInfo().cdnPath);
        // One unsupported asset fails the whole manifest, even when the other assets could be
        // built.
        if (!asset) {
            PDMLog(tavix::ERROR, kComponent, "This asset type is not supported");
            return false;
        }
        // The last asset of the manifest is the one the workflow uses.
        data.currentAsset.reset(asset);
        // Set for every asset, so the total size, like the asset, ends up as the last asset's.
        data.setTotalSize(static_cast<uint64_t>(asset->getAssetSize()));
    }
    return true;
}

void PDMWorkflowManager::handleAssetValidationParsing() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    if (!parseValidationInfoForAsset()) {
        failState(PDM_ERROR_INVALID_DATA);
        return;
    }
    // doStateCompleteWork fills assetLocalPath, so the start message must come after it.
    doStateCompleteWork();
    PDMLog(tavix::INFO, kComponent, "Download Start %s", getPackageNameFromPath(data.assetLocalPath).c_str());
}

bool PDMWorkflowManager::parseValidationInfoForAsset() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    AssetBase* asset = data.currentAsset.get();
    // Cleared first so that a failure leaves no validator from an earlier run behind. A validator
    // is only built when an asset exists, so a non-null validator below also means a non-null
    // asset.
    data.validator.reset();
    if (asset) data.validator.reset(data.validatorFactory.createFromPath(data.validationLocalPath));
    if (!data.validator) {
        PDMLog(tavix::ERROR, kComponent, "Validation data for asset sequence number %u could not be initialized",
               asset ? static_cast<unsigned>(asset->getSequenceNumber()) : 0u);
        return false;
    }
    // The validation data must describe a file of exactly the asset's size from the manifest.
    if (data.validator->getFileSize() != asset->getAssetSize()) {
        PDMLog(tavix::ERROR, kComponent, "The size of asset does not match with the size in the validator");
        return false;
    }
    if (!BeginsWith(data.assetURL, "http")) {
        // A relative path needs the address the manifest came from; without one no download can work.
        if (data.baseURL.empty()) {
            PDMLog(tavix::ERROR, kComponent, "The asset's path is relative and the manifest has no base address");
            return false;
        }
        // One "/" between the base URL and the relative path, whichever of them brings it.
        std::string relative = data.assetURL;
        while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
        std::string base = data.baseURL;
        while (!base.empty() && base.back() == '/') base.pop_back();
        data.assetURL = base + "/" + relative;
    }
    // The file lands inside the operation folder: its name is one path component.
    std::string name = data.assetInfo().fileName;
    if (name.empty()) AssetGlobalData::getFileNameFromURL(data.assetURL, name);
    if (!AssetGlobalData::isUsableFileName(name)) {
        PDMLog(tavix::ERROR, kComponent, "The asset's file name is not usable: %s", name.c_str());
        return false;
    }
    return true;
}

void PDMWorkflowManager::handleCheckDownloadedAssetBits() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    std::string path = data.operationFolder;
    TavixUtils::FileUtils::AppendPath(path, data.assetFileName);
    // Reset on each check so that an earlier run's result cannot skip a download.
    data.assetAlreadyPresent = false;
    if (data.validator && TavixUtils::FileUtils::PathExists(path) && data.validator->isAssetValid(path)) {
        PDMLog(tavix::INFO, kComponent, "Asset is already downloaded and validated at '%s'", path.c_str());
        // Counts the bits download's share now: with the flag set, state 6 (when it runs)
        // completes without downloading and adds no progress of its own.
        data.updateProgressForState(AssetBitsDownload, 100, true);
        data.assetAlreadyPresent = true;
        manager_.getStateExecutor().moveToNextStateForOutput(stateId_);
        // Type 2 goes past the bits download at once; type 3 still runs its extraction over the file.
        if (data.assetInfo().workflowType != LocalManifestOverlappedWorkflow)
            manager_.getStateExecutor().moveToNextStateForOutput(stateId_);
        return;
    }
    // Reached when the file is absent, fails validation, or there is no validator to check it; the
    // path is cleared so the download writes the file anew.
    TavixUtils::FileUtils::DeleteFileAtPath(path);
    manager_.getStateExecutor().moveToNextStateForOutput(stateId_);
}

void PDMWorkflowManager::startExtractor() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileExtractManager& extractor = manager_.getFileExtractManager();
    // initialize joins any earlier run and forgets its segments, which lets the extractor be
    // restarted here for a new download.
    extractor.initialize(data.assetURL, data.operationFolder, data.assetFileName);
    // Must equal the engine's segment size for the same preferences and validator; otherwise the
    // segment numbers the engine reports would name different bytes here.
    extractor.setSegmentSize(
        FileDownloader::EffectiveSegmentSize(data.preferences().segmentSize, data.validator.get()));
    if (data.assetAlreadyPresent) {
        // The whole archive is on disk already: every segment counts as written.
        extractor.setArchivePath(data.assetLocalPath);
        const uint64_t size = data.progress().totalSize;
        const uint64_t segment = extractor.segmentSize();
        // Example: 5 MiB in 2 MiB segments gives (5 MiB - 1) / 2 MiB = 2, so segments 0 to 2 are
        // reported. A size of 0 reports none, and that guard also keeps size - 1 from wrapping.
        for (uint64_t n = 0; size && n <= (size - 1) / segment; ++n) extractor.addSegmentInfo(n);
    }
    extractor.startManager();
}

void PDMWorkflowManager::handleStartOverlappedExtraction() {
    startExtractor();
    // Completes at once, because the extractor runs on its own thread while the asset bits
    // download.
    doStateCompleteWork();
}

void PDMWorkflowManager::handleCloseOverlappedExtraction() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileExtractManager& extractor = manager_.getFileExtractManager();
    data.updateExtractionProgress(extractor.extractedBytes());
    // isFinished covers failure too, so a failed extraction completes this state just like a
    // finished one.
    if (extractor.isFinished()) {
        doStateCompleteWork();
        return;
    }
    // A closed extractor whose thread has ended would never finish, so it is marked failed instead
    // of being waited on.
    if (extractor.failIfStopped()) {
        PDMLog(tavix::ERROR, kComponent, "The overlapped extraction was closed before it finished");
        doStateCompleteWork();
        return;
    }
    // The download has ended: every segment is on disk, so an extractor that goes on working extracts
    // bytes. One that extracts nothing for the limit is stopped and the extraction fails.
    const auto now = std::chrono::steady_clock::now();
    const uint64_t extracted = extractor.extractedBytes();
    // The first call, or any change in the byte count, restarts the clock. Example: if the count
    // stays at 40 MB for 60 s straight, the extraction is stopped; one more byte extracted at 59 s
    // starts another 60 s.
    if (!extractionWatched_ || extracted != extractionBytesSeen_) {
        extractionWatched_ = true;
        extractionBytesSeen_ = extracted;
        extractionProgressAt_ = now;
        return;
    }
    if (now - extractionProgressAt_ < kExtractionStallLimit) return;
    PDMLog(tavix::ERROR, kComponent, "The overlapped extraction made no progress after the download ended");
    // stop joins the thread, so failIfStopped then finds it stopped and marks it failed, unless it
    // finished in the meantime.
    extractor.stop();
    extractor.failIfStopped();
    doStateCompleteWork();
}

void PDMWorkflowManager::handleExecutionOfAsset() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    const std::string name = getPackageNameFromPath(data.assetLocalPath);
    PDMLog(tavix::INFO, kComponent, "Download END %s", name.c_str());
    PDMLog(tavix::INFO, kComponent, "Extraction Start %s", name.c_str());
    ActionType type = ACTION_TYPE_NONE;
    int64_t exitCode = 0;
    // Without an asset the result is a failure with no action type, which is reported as an
    // unknown action.
    const int32_t result = data.currentAsset ? data.currentAsset->executeActions(type, exitCode) : ACTION_FAILED;
    if (result == ACTION_FAILED) {
        failState(type == ACTION_TYPE_NONE ? PDM_ERROR_UNKNOWN_ACTION : PDM_ERROR_ACTION_FAILED);
        return;
    }
    // Actions still running: the state returns without moving on and completes on a later run once
    // they end.
    if (result == ACTION_IN_PROGRESS) return;
    doStateCompleteWork();
    PDMLog(tavix::INFO, kComponent, "Extraction End %s", name.c_str());
}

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

void PDMWorkflowManager::downloadTick(SetUp setUp) {
    FileDownloader& downloader = manager_.getFileDownloader();
    // The set-up runs only for a downloader that is neither initialized nor past READY, which is
    // the download's first call. A failed set-up, and any later failed step, go to the manager's
    // download-error handling.
    if (!downloader.isDownloaderInitialized() && downloader.getCurrentState() < FD_STATE_READY &&
        !(this->*setUp)()) {
        manager_.handleDownloadError();
        return;
    }
    if (!handleDownloadOfFile()) {
        manager_.handleDownloadError();
        return;
    }
    // Checked after handleDownloadOfFile, which has already validated the finished file when the
    // download is complete.
    if (downloader.getCurrentState() == FD_STATE_COMPLETE) doStateCompleteWork();
}

bool PDMWorkflowManager::handleDownloadOfFile() {
    FileDownloader& downloader = manager_.getFileDownloader();
    AssetGlobalData& data = manager_.getAssetGlobalData();
    switch (downloader.getCurrentState()) {
    case FD_STATE_NO_HANDLE:
    case FD_STATE_HANDLE_CREATED:
    case FD_STATE_INPUT_ACCEPTED:
        // Before READY the pre-download steps run; READY starts the transfer.
        return downloader.performPreDownloadSteps();
    case FD_STATE_READY:
        return downloader.start();
    case FD_STATE_DOWNLOADING:
        // Progress is booked to whichever download state is running. The overlapped bits download
        // also reports the extractor's bytes.
        data.updateProgressForState(stateId_, static_cast<int32_t>(downloader.getProgressPercentage()), false);
        if (stateId_ == AssetBitsDownload && overlapped())
            data.updateExtractionProgress(manager_.getFileExtractManager().extractedBytes());
        return true;
    case FD_STATE_RESUMABLE_ERROR:
    case FD_STATE_FATAL_ERROR:
        PDMLog(tavix::ERROR, kComponent, "Manifest file could not be downloaded");
        return false;
    case FD_STATE_COMPLETE:
        PDMLog(tavix::INFO, kComponent, "Download Complete for the file");
        // A false result sends the download to the error path, so the state never completes on a
        // file that fails validation.
        return downloader.validateFinishedFile();
    default:
        return true;
    }
}

bool PDMWorkflowManager::initializeDownloadForManifest() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileDownloader& downloader = manager_.getFileDownloader();
    // A copy: the forced single stream applies to this download only, and the workflow's
    // preferences stay as the caller gave them.
    DLEPrefStruct preferences = data.preferences();
    preferences.isSingleStreamFileDownload = true;
    if (!downloader.initialize(data.manifestURL, data.operationFolder, "manifest.xml", std::string())) return false;
    downloader.setValidator(nullptr);  // the validation data of a run before describes its asset only
    downloader.setDownloadPreferences(preferences);
    return true;
}

bool PDMWorkflowManager::initializeDownloadForValidation() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileDownloader& downloader = manager_.getFileDownloader();
    DLEPrefStruct preferences = data.preferences();
    preferences.isSingleStreamFileDownload = true;
    // Only the asset is extracted, never its validation data.
    preferences.isOverlappedExtraction = false;
    if (data.assetInfo().addCatalogueUserAgent)
        preferences.customHTTPHeaders["User-Agent"] = orlex::Lumivex::HTTPUserAgent::getHTTPUserAgentForOndra();
    // The validation data of an earlier run in the same operation folder (types 2 and 3) is the
    // workflow's own file and is fetched anew; left in place it would take the name of the new one.
    std::string earlier = data.operationFolder;
    TavixUtils::FileUtils::AppendPath(earlier, "validation.xml");
    struct stat st {};
    // lstat does not follow links, so only a regular file of that name is removed; a link or a
    // folder of that name is left alone.
    if (::lstat(earlier.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(earlier.c_str());
    if (!downloader.initialize(data.validationURL, data.operationFolder, "validation.xml", std::string()))
        return false;
    downloader.setValidator(nullptr);
    downloader.setDownloadPreferences(preferences);
    return true;
}

bool PDMWorkflowManager::initializeDownloadForAsset() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileDownloader& downloader = manager_.getFileDownloader();
    DLEPrefStruct preferences = data.preferences();
    if (overlapped()) {
        // The extractor reads the engine's temporary file: the engine must leave it under that name.
        preferences.isOverlappedExtraction = true;
        const int32_t extractorState = manager_.getFileExtractManager().state();
        // A type 3 download that is set up again finds the extractor closed or never started and
        // restarts it, so the extraction follows the new download.
        if (data.assetInfo().workflowType == LocalManifestOverlappedWorkflow &&
            (extractorState == EXTRACTOR_NOT_STARTED || extractorState == EXTRACTOR_CLOSE_REQUESTED)) {
            PDMLog(tavix::INFO, kComponent, "The download starts anew: so does the overlapped extraction");
            startExtractor();
        }
    }
    if (!downloader.initialize(data.assetURL, data.operationFolder, data.assetFileName, data.headCallURL))
        return false;
    downloader.setValidator(nullptr);
    downloader.setDownloadPreferences(preferences);
    downloader.setValidator(data.validator.get());
    if (preferences.isSingleStreamFileDownload) {
        // The expected size comes from the asset, else from the validation data, else from the
        // caller's assetSize; a size of 0 sets nothing.
        const uint64_t size = data.currentAsset ? static_cast<uint64_t>(data.currentAsset->getAssetSize())
                              : data.validator  ? static_cast<uint64_t>(data.validator->getFileSize())
                                                : data.assetInfo().assetSize;
        if (size != 0) downloader.setTotalSize(size);
    }
    return true;
}

bool PDMWorkflowManager::overlapped() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    // Type 3 always overlaps; any other type overlaps only when the caller's preferences ask for
    // it.
    return data.assetInfo().workflowType == LocalManifestOverlappedWorkflow || data.preferences().isOverlappedExtraction;
}

void PDMWorkflowManager::takeAssetName() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    // An asset found present was read in place, so there is no temporary file to rename.
    if (data.assetAlreadyPresent) return;
    const std::string temporary = data.assetLocalPath + ".zrmdownload";
    // link + unlink: the name is taken only when it is free, never replaced.
    if (::link(temporary.c_str(), data.assetLocalPath.c_str()) == 0) {
        ::unlink(temporary.c_str());
        return;
    }
    // On failure the temporary file keeps its name and the workflow goes on; only a warning is
    // logged.
    PDMLog(tavix::WARN, kComponent, "The downloaded file %s could not take its name", temporary.c_str());
}

void PDMWorkflowManager::doStateCompleteWork() {
    AssetGlobalData& data = manager_.getAssetGlobalData();
    FileDownloader& downloader = manager_.getFileDownloader();
    // Each case stores what the state produced for the states after it; the executor's move at the
    // end runs for every state.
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
    case AssetManifestParsing:
        // ReadManifest succeeded, so currentAsset is set.
        data.validationURL = data.currentAsset->getValidationDataPath();
        data.assetURL = data.currentAsset->getAssetPath();
        PDMLog(tavix::INFO, kComponent, "Pasring manifest state done");
        break;
    case AssetValidationParsing:
        // Derived the same way parseValidationInfoForAsset checked it.
        data.assetFileName = data.assetInfo().fileName;
        if (data.assetFileName.empty()) AssetGlobalData::getFileNameFromURL(data.assetURL, data.assetFileName);
        data.assetLocalPath = data.operationFolder;
        TavixUtils::FileUtils::AppendPath(data.assetLocalPath, data.assetFileName);
        data.currentAsset->setAssetRequiredPaths(data.assetLocalPath, data.assetInfo().operationLocation);
        PDMLog(tavix::INFO, kComponent, "validation parsing done done");
        break;
    case StartOverlappedExtraction:
        PDMLog(tavix::INFO, kComponent, "asset overlapped extraction started");
        break;
    case AssetBitsDownload:
        // An asset found present had no download: there is no downloader to close, and state 4
        // already counted the progress.
        if (!data.assetAlreadyPresent) {
            downloader.closeDownloader();
            data.updateProgressForState(stateId_, 100, true);
        }
        PDMLog(tavix::INFO, kComponent, "Asset download state done");
        break;
    case CloseOverlappedExtraction:
        // Runs after a failed extraction too, so the downloaded file takes its final name either
        // way.
        takeAssetName();
        PDMLog(tavix::INFO, kComponent, "asset overlapped extraction completed");
        break;
    case ExecutionOfAsset:
        data.updateProgressForState(stateId_, 100, true);
        PDMLog(tavix::INFO, kComponent, "asset execution state done");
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
