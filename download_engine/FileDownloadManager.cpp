#include "download_engine/FileDownloadManager.h"

#include "download_engine/dleLogger.h"

FileDownloadManager::FileDownloadManager(DLEFileSystem& fs, DownloadTiming timing)
    : downloadData_(fs, std::move(timing)) {
    lock_.init();
}

FileDownloadManager::~FileDownloadManager() {
    {
        DLELockGuard guard(lock_);
        _closeDownloader();
    }
    lock_.deleteLock();
}

dle_status FileDownloadManager::initFileDownloader(const DLEInputStruct& input) {
    DLELockGuard guard(lock_);
    if (state_ != DLE_STATE_IDLE || isInitialized_) {
        dleLogger::logWarn("FileDownloadManager::init : already initialized");
        return DLE_STATUS_ALREADY;
    }
    if (!downloadData_.initialize(&input)) return DLE_STATUS_INIT_FAILED;
    isInitialized_ = true;
    state_ = DLE_STATE_IDLE;
    const DLEPreference& preference = downloadData_.getDLEPreference();
    dleLogger::logInfo("The file to be downloaded is %s", preference.serverFullPath.c_str());
    dleLogger::logInfo("Going to download the file at %s/%s", preference.outputFolder.c_str(),
                       preference.finalFileName.c_str());
    return DLE_STATUS_SUCCESS;
}

dle_status FileDownloadManager::registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept) {
    downloadData_.addDLEIntercept(type, intercept);
    return DLE_STATUS_SUCCESS;
}

dle_status FileDownloadManager::getLastError(ErrorStruct& error) {
    error = downloadData_.lastError();
    return DLE_STATUS_SUCCESS;
}

dle_status FileDownloadManager::setPreference(const DLEPrefStruct& preference) {
    DLELockGuard guard(lock_);
    if (!isInitialized_) {
        downloadData_.setZAZErrorState(DLE_ERROR_INVALID_INPUT, "download yet not initialized", 0, true);
        return DLE_STATUS_NOT_INITIALIZED;
    }
    if (state_ == DLE_STATE_RUNNING) {
        downloadData_.setZAZErrorState(DLE_ERROR_INVALID_INPUT,
                                       "download is in running state. Should be paused before any preference can be set",
                                       0, true);
        return DLE_STATUS_RUNNING;
    }
    if (!downloadData_.setPreference(preference)) {
        downloadData_.setZAZErrorState(DLE_ERROR_INVALID_INPUT, "Invalid preference. Failed to set it", 0, true);
        return DLE_STATUS_INVALID_PARAM;
    }
    return DLE_STATUS_SUCCESS;
}

dle_status FileDownloadManager::getFileSize(unsigned long long& size, bool& usesByteRanges) {
    DLELockGuard guard(lock_);
    if (!isInitialized_) return DLE_STATUS_NOT_INITIALIZED_PAUSE;
    if (!downloadData_.retrieveRemoteFileSize()) return DLE_STATUS_SIZE_PROBE_FAILED;
    size = downloadData_.remoteFileSize;
    usesByteRanges = !downloadData_.getDLEPreference().isSingleStreamEffective;
    return DLE_STATUS_SUCCESS;
}

dle_status FileDownloadManager::startDownload() {
    DLELockGuard guard(lock_);
    dleLogger::logInfo("Starting download.");
    gettimeofday(&startTime_, nullptr);
    if (!isInitialized_) {
        downloadData_.setZAZErrorState(DLE_ERROR_INVALID_INPUT, "download yet not initialized", 0, true);
        return DLE_STATUS_NOT_INITIALIZED;
    }
    if (state_ != DLE_STATE_IDLE && state_ != DLE_STATE_COMPLETE) {
        downloadData_.setZAZErrorState(DLE_ERROR_INVALID_INPUT, "download is already running", 0, true);
        return DLE_STATUS_ALREADY;
    }
    if (!downloadData_.initializeFileDownload()) {
        dleLogger::logError("failed to init the global file data for downloading");
        return DLE_STATUS_FAILURE;
    }
    dle_status result = startTransfer();
    if (result == DLE_STATUS_SUCCESS) {
        state_ = DLE_STATE_RUNNING;
        downloadData_.downloadState = DLE_STATE_RUNNING;
    }
    return result;
}

dle_status FileDownloadManager::pauseDownload() {
    DLELockGuard guard(lock_);
    if (!isInitialized_) return DLE_STATUS_NOT_INITIALIZED_PAUSE;
    if (state_ != DLE_STATE_RUNNING) {
        dleLogger::logWarn("DLE is not running. so, cannot pause it now");
        return DLE_STATUS_NOT_RUNNING;
    }
    state_ = DLE_STATE_PAUSE_REQUESTED;
    pauseWorkers();
    state_ = DLE_STATE_PAUSED;
    downloadData_.downloadState = DLE_STATE_PAUSED;
    downloadData_.resetProgressIfSingleStream();
    return DLE_STATUS_SUCCESS;
}

dle_status FileDownloadManager::resumeDownload() {
    DLELockGuard guard(lock_);
    if (!isInitialized_) return DLE_STATUS_NOT_INITIALIZED;
    downloadData_.reopenConnection();
    if (state_ != DLE_STATE_PAUSED && state_ != DLE_STATE_PAUSE_REQUESTED) {
        dleLogger::logInfo("dle is not paused. So, no need to resume");
        return DLE_STATUS_SUCCESS;
    }
    state_ = DLE_STATE_RUNNING;
    resumeAllActiveThreads();
    downloadData_.downloadState = DLE_STATE_RUNNING;
    return DLE_STATUS_SUCCESS;
}

dle_status FileDownloadManager::closeDownloader() {
    DLELockGuard guard(lock_);
    _closeDownloader();
    return DLE_STATUS_SUCCESS;
}

void FileDownloadManager::_closeDownloader() {
    if (!isInitialized_) return;
    const int32_t state = state_;
    if (state != DLE_STATE_COMPLETE && state != DLE_STATE_IDLE && state != DLE_STATE_STOPPING &&
        state != DLE_STATE_FAILED_AT_END) {
        dleLogger::logInfo("download is not complete and hence stopping the download now");
        stopDownloader();
    }
    terminateWorkers();
    downloadData_.closeDownloadGlobalData();
    state_ = DLE_STATE_IDLE;
    downloadData_.downloadState = DLE_STATE_IDLE;
    isInitialized_ = false;
}

dle_status FileDownloadManager::stopDownloader() {
    if (!isInitialized_) return DLE_STATUS_NOT_INITIALIZED;
    state_ = DLE_STATE_STOPPING;
    terminateWorkers();
    if (!downloadData_.closeDownloadGlobalData()) {
        dleLogger::logError("failed to close the download global data");
        return DLE_STATUS_SIZE_PROBE_FAILED;
    }
    state_ = DLE_STATE_IDLE;
    downloadData_.downloadState = DLE_STATE_IDLE;
    return DLE_STATUS_SUCCESS;
}

void FileDownloadManager::deleteDownloadedFile() {
    downloadData_.cleanupFileDownload();
    state_ = DLE_STATE_IDLE;
}

void FileDownloadManager::raiseError(ErrorStruct record) {
    downloadData_.setLastError(record);
    downloadData_.callIntercepts(IDleIntercept::DOWNLOAD_ERROR, &record, sizeof record);
}

bool FileDownloadManager::detectAndFixZAZErrors() {
    ErrorStruct record;
    InternalErrorTypes kind = ERROR_NONE;
    const int action = downloadData_.handleNextError(record, kind);
    if (action == DLE_ACTION_NONE) return false;
    downloadData_.resetProgressIfSingleStream();
    switch (action) {
    case DLE_ACTION_PAUSE:
        state_ = DLE_STATE_PAUSE_REQUESTED;
        pauseWorkers();
        state_ = DLE_STATE_PAUSED;
        downloadData_.downloadState = DLE_STATE_PAUSED;
        downloadData_.removeErrorPacketsOfType(kind);
        raiseError(record);
        return false;
    case DLE_ACTION_RETRY:
        dleLogger::logInfo("some intermittent error. Retrying now. Error code is %d and error type is %d",
                           static_cast<int>(record.extendedErrorCode), record.errorType);
        return false;
    case DLE_ACTION_WAIT:
        downloadData_.timing().backoffSleep(std::chrono::seconds(record.retryAfterSeconds));
        dleLogger::logInfo("some intermittent error. Retrying now (after wait). Error code is %d and error type is %d",
                           static_cast<int>(record.extendedErrorCode), record.errorType);
        resumeAllActiveThreads();
        return false;
    default:
        break;
    }
    // A fatal decision ends the download. Unless the client asked for one plain stream, a file that
    // changed on the server (or whose state cannot be told) is removed and reported as changed.
    stopDownloader();
    if (!downloadData_.clientSingleStream && checkForBitsSwapOnServer()) {
        deleteDownloadedFile();
        record.errorType = DLE_ERROR_FILE_CHANGED;
        record.errorAction = DLE_ACTION_FILE_CHANGED;
        record.errorMessage = "Bits have changed on the server. All files should be downloaded again now";
        record.isResumable = false;
    }
    dleLogger::logError("Fatal error has occurred. Error code is %d and error type is %d",
                        static_cast<int>(record.extendedErrorCode), record.errorType);
    raiseError(record);
    state_ = DLE_STATE_STOPPED_BY_ERROR;
    return true;
}
