/*
 * Implements the public functions and the handle facade. Each handle operation forwards to the
 * FileDownloadManager through guarded, which turns any exception into -1. The intended order of
 * calls is createDLELibRef, createFileDownloader, the handle's operations, closeFileDownloader,
 * and finally closeDLELibRef.
 */
#include "download_engine/DownloadEngine.h"

#include <new>

#include "download_engine/DownloadTimingSettings.h"
#include "download_engine/FileDownloadManager.h"
#include "download_engine/dleLogger.h"

namespace {

constexpr const char* kEngineVersion = "5.7.0.13";

// Runs one operation of the manager; no exception leaves the interface.
template <typename Operation>
dle_status guarded(Operation operation) {
    try {
        return operation();
    } catch (...) {
        dleLogger::logError("an engine operation failed unexpectedly");
        return DLE_STATUS_FAILURE;
    }
}

} // namespace

DLEFileDownloadHandle::DLEFileDownloadHandle()
    : manager_(new FileDownloadManager(DLEFileSystem::posix(), DownloadTimingFromSettings())) {}

DLEFileDownloadHandle::~DLEFileDownloadHandle() { delete manager_; }

dle_status DLEFileDownloadHandle::initFileDownloader(const DLEInputStruct& input) {
    return guarded([&] { return manager_->initFileDownloader(input); });
}
dle_status DLEFileDownloadHandle::getFileSize(unsigned long long& size, bool& usesByteRanges) {
    return guarded([&] { return manager_->getFileSize(size, usesByteRanges); });
}
dle_status DLEFileDownloadHandle::registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept) {
    return guarded([&] { return manager_->registerIntercept(type, intercept); });
}
dle_status DLEFileDownloadHandle::startDownload() {
    return guarded([&] { return manager_->startDownload(); });
}
dle_status DLEFileDownloadHandle::pauseDownload() {
    return guarded([&] { return manager_->pauseDownload(); });
}
dle_status DLEFileDownloadHandle::resumeDownload() {
    return guarded([&] { return manager_->resumeDownload(); });
}
dle_status DLEFileDownloadHandle::setPreference(const DLEPrefStruct& preference) {
    return guarded([&] { return manager_->setPreference(preference); });
}
dle_status DLEFileDownloadHandle::getLastError(ErrorStruct& error) {
    return guarded([&] { return manager_->getLastError(error); });
}
dle_status DLEFileDownloadHandle::closeDownloader() {
    return guarded([&] { return manager_->closeDownloader(); });
}

dle_status createDLELibRef(DLELibraryStruct*& libRef) {
    try {
        dleLogger::initLogger();
    } catch (...) {
        // The engine runs without its log.
    }
    dleLogger::logInfo("*******************start of Download****************");
    dleLogger::logInfo("ZAZ Version is %s", kEngineVersion);
    // The caller must pass a null pointer; a non-null one is taken as already created and left as
    // it is. The log lines above are written either way.
    if (libRef) {
        dleLogger::logTrace("lib ref already initialized");
        return DLE_STATUS_ALREADY;
    }
    libRef = new (std::nothrow) DLELibraryStruct();
    return libRef ? DLE_STATUS_SUCCESS : DLE_STATUS_FAILURE;
}

dle_status createFileDownloader(DLELibraryStruct*& libRef, DLEFileDownloadHandle*& handle) {
    if (!libRef) {
        dleLogger::logWarn("createFileDownloader: invalid param");
        return DLE_STATUS_INVALID_PARAM;
    }
    // An existing handle is not replaced, so it is not leaked.
    if (handle) return DLE_STATUS_ALREADY;
    try {
        handle = new DLEFileDownloadHandle();
    } catch (...) {
        handle = nullptr;
        dleLogger::logWarn("failed to create file downloader");
        return DLE_STATUS_FAILURE;
    }
    return DLE_STATUS_SUCCESS;
}

dle_status closeFileDownloader(DLEFileDownloadHandle*& handle) {
    if (!handle) {
        dleLogger::logWarn("closeFileDownloader: invalid param");
        return DLE_STATUS_INVALID_PARAM;
    }
    // The handle is freed and set to null even when closeDownloader fails; its status is passed
    // back.
    dle_status result = handle->closeDownloader();
    delete handle;
    handle = nullptr;
    return result;
}

dle_status closeDLELibRef(DLELibraryStruct*& libRef) {
    dleLogger::logInfo("*******************End****************\n\n");
    // The log is closed before the null check, so even a call that returns -3 ends logging.
    dleLogger::closeLogger();
    if (!libRef) return DLE_STATUS_INVALID_PARAM;
    delete libRef;
    libRef = nullptr;
    return DLE_STATUS_SUCCESS;
}
