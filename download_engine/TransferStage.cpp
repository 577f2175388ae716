// The transport stage's entry points: the remote size and range probe and the start of the download
// threads. The HTTP transfer is not part of this build yet; both fail with a clear last error so that
// a caller gets a failure it can report instead of a download that never ends.
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/FileDownloadManager.h"
#include "download_engine/dleLogger.h"

namespace {
constexpr const char* kNoTransfer = "The HTTP transfer is not available in this build.";
}

bool DownloadGlobalData::retrieveRemoteFileSize() {
    if (isRemoteSizeKnown) return true;
    setZAZErrorState(DLE_ERROR_HTTP, kNoTransfer, 0, false);
    dleLogger::logError("failed to retrieve the server file Size");
    return false;
}

dle_status FileDownloadManager::startTransfer() {
    downloadData_.setZAZErrorState(DLE_ERROR_HTTP, kNoTransfer, 0, false);
    dleLogger::logError("%s", kNoTransfer);
    return DLE_STATUS_FAILURE;
}

// No workers run without the transport stage: nothing to pause, wake or end.
void FileDownloadManager::pauseWorkers() {}
void FileDownloadManager::resumeAllActiveThreads() {}
void FileDownloadManager::terminateWorkers() {}

// The ETag cannot be fetched without the transport: the file's state cannot be told.
bool FileDownloadManager::checkForBitsSwapOnServer() { return true; }
