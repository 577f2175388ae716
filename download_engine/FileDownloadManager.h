// Owns and drives one download behind the facade DLEFileDownloadHandle: serialises the public
// operations with its lock, keeps the download's state and its shared data (DownloadGlobalData).
//
// Initialisation, callbacks, preferences, the last error, pause and close are complete here, and so is
// the supervisor's error check, which carries out the error policy's decisions (retry, wait and go on,
// pause for the user, or end the download, with the changed-file check). The transfer (size probe, jobs,
// workers, the supervisor loop) is the transport stage: its entry points are the virtual operations
// defined in TransferStage.cpp, and while it is missing they fail with a clear last error (-40, "The
// HTTP transfer is not available in this build.").
//
// The supervisor never takes the manager's lock (a close holds it while joining the supervisor).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "download_engine/DLELock.h"
#include "download_engine/DownloadEngine.h"
#include "download_engine/DownloadGlobalData.h"

class FileDownloadManager {
public:
    explicit FileDownloadManager(DLEFileSystem& fs = DLEFileSystem::posix(), DownloadTiming timing = {});
    virtual ~FileDownloadManager();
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

    // One error check of the supervisor: the policy's decision on the queued packets of the lowest kind,
    // carried out. True when the decision ended the download (the supervisor then stops).
    bool detectAndFixZAZErrors();

    DownloadGlobalData& downloadData() { return downloadData_; }
    int32_t state() const { return state_; }

protected:
    // The transport stage (TransferStage.cpp). startTransfer creates the jobs and starts the threads of a
    // prepared download (0 when they run); the others pause, wake and end the download workers and the
    // writer, and ask the server whether the file changed (true also when that cannot be told).
    virtual dle_status startTransfer();
    virtual void pauseWorkers();
    virtual void resumeAllActiveThreads();
    virtual void terminateWorkers();
    virtual bool checkForBitsSwapOnServer();

    // Ends the threads and closes the download's files; the download can be started again.
    dle_status stopDownloader();
    // Removes what this download created.
    void deleteDownloadedFile();

private:
    void _closeDownloader();
    void raiseError(ErrorStruct record);

    bool isInitialized_ = false;
    DLELock lock_;
    DownloadGlobalData downloadData_;
    timeval startTime_{};
    std::atomic<int32_t> state_{DLE_STATE_IDLE};
};
