// Owns and drives one download behind the facade DLEFileDownloadHandle: serialises the public
// operations with its lock, keeps the download's state and its shared data (DownloadGlobalData).
//
// A start creates the jobs (from the server, or from the resume file), the writer worker and the pool
// of download workers, and the supervisor thread: a 10 ms loop that reports progress (every 200 ms)
// and statistics (every second), carries out the error policy's decisions every 500 ms (retry, wait
// and go on, pause for the user, or end the download, with the changed-file check), cancels the job
// of a worker silent for too long, lets the adaptive controller change the number of active workers,
// and ends the download by renaming the temporary file (never over an existing one: -100) or by
// decoding a gzip body.
//
// Two locks. The manager's lock serialises the public operations. The run lock guards what the
// client's operations and the supervisor both change while a download runs: the state, the writer
// worker and the pool of download workers, and the download's files and jobs. Pause, resume, a change
// of preferences and the end of a close take it after the manager's lock; the supervisor takes it for
// each step that pauses, wakes or ends the workers (an error decision, an adaptive step, the end of
// the download), and re-reads the state under it, so a step never acts on workers that another call
// has paused or destroyed. The supervisor never takes the manager's lock, and a close does not hold
// the run lock while it joins the supervisor, so the two can never wait for each other. The thread
// operations are virtual so that tests can drive the error decisions without threads.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "download_engine/DLEAnalyzer.h"
#include "download_engine/DLELock.h"
#include "download_engine/DownloadEngine.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/WorkerThread.h"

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

    // Asks the server for the file's entity tag now; false (with the last error set) when it cannot.
    bool fetchETAGValueFromServer(std::string& etag);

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

    // Ends the threads and closes the download's files; the download can be started again. The caller
    // holds the run lock.
    dle_status stopDownloader();
    // Removes what this download created.
    void deleteDownloadedFile();

private:
    class AnalyzerHost;
    void _closeDownloader();
    void raiseError(ErrorStruct record);
    int createJobsForFileOnServer();
    int createJobsForFileOnLocalDisk();
    int createSingleJobForIndefiniteFileSizeDownload();
    void threadProc();
    void stopSupervisor();
    // The end of a download whose segments are all written; false (nothing done) when a pause came first.
    bool endOfDownload();
    void raiseProgress();
    void sendAnalyticsDataToZAZClient();
    void detectAndFixDeadConnections();
    double timeSince() const;

    std::thread supervisorThread_;
    std::atomic<bool> stopSupervisor_{false};
    std::atomic<bool> supervisorRunning_{false};
    int32_t deadConnectionCount_ = 0;
    uint64_t adaptiveStepCount_ = 0;
    DLEThreadPool threadPool_;
    std::unique_ptr<WorkerThread> serializerThread_;
    std::unique_ptr<AnalyzerHost> analyzerHost_;

    bool isInitialized_ = false;
    DLELock lock_;
    DLELock runLock_;
    DownloadGlobalData downloadData_;
    timeval startTime_{};
    std::atomic<int32_t> state_{DLE_STATE_IDLE};
};
