// Owns and drives one download behind the facade DLEFileDownloadHandle: serialises the public
// operations with its lock, keeps the download's state and its shared data (DownloadGlobalData).
//
// Initialisation, callbacks, preferences, the last error, pause and close are complete here. The
// transfer (size probe, jobs, workers, the supervisor) is the transport stage: its entry points live in
// TransferStage.cpp, and while it is missing they fail with a clear last error (-40, "The HTTP
// transfer is not available in this build.").
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "download_engine/DLELock.h"
#include "download_engine/DownloadEngine.h"
#include "download_engine/DownloadGlobalData.h"

class FileDownloadManager {
public:
    explicit FileDownloadManager(DLEFileSystem& fs = DLEFileSystem::posix(), DownloadTiming timing = {});
    ~FileDownloadManager();
    FileDownloadManager(const FileDownloadManager&) = delete;
    FileDownloadManager& operator=(const FileDownloadManager&) = delete;

    dle_status initFileDownloader(const DLEInputStruct& input);
    dle_status registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept);
    dle_status getLastError(ErrorStruct& error);
    dle_status setPreference(const DLEPrefStruct& preference);
    dle_status getFileSize(unsigned long long& size, bool& usesByteRanges);
    dle_status startDownload();
    dle_status pauseDownload();
    dle_status resumeDownload();
    dle_status closeDownloader();

    DownloadGlobalData& downloadData() { return downloadData_; }
    int32_t state() const { return state_; }

private:
    // The transport stage (TransferStage.cpp): starts the threads of a prepared download.
    dle_status startTransfer();
    void _closeDownloader();

    bool isInitialized_ = false;
    DLELock lock_;
    DownloadGlobalData downloadData_;
    timeval startTime_{};
    int32_t state_ = DLE_STATE_IDLE;
};
