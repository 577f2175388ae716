/*
 * Drives one file download through its life: init, optional preference changes, start, pause and
 * resume, and close. startDownload creates one download job per segment, taken either from the
 * server size or from the resume file. It then starts a serializer thread, a worker pool and
 * finally a supervisor thread that runs threadProc in 10 ms ticks. The supervisor raises progress
 * and statistics, acts on queued error decisions, cancels silent workers, steps the adaptive
 * controller, and renames the finished file once no segment is pending. lock_ serializes most
 * public calls, and runLock_ guards the state_ changes that pause, resume or stop the workers
 * against the supervisor.
 */
#include "download_engine/FileDownloadManager.h"

#include <cinttypes>
#include <ctime>

#include "download_engine/HttpCommunicator.h"
#include "download_engine/dleLogger.h"
#include "download_engine/dleUtilities.h"

FileDownloadManager::FileDownloadManager(DLEFileSystem& fs, DownloadTiming timing)
    : downloadData_(fs, std::move(timing)) {
    lock_.init();
    runLock_.init();
}

// Closes under lock_ first, so the supervisor is joined and the workers are terminated before the
// locks they use are deleted.
FileDownloadManager::~FileDownloadManager() {
    {
        DLELockGuard guard(lock_);
        _closeDownloader();
    }
    runLock_.deleteLock();
    lock_.deleteLock();
}

// Fails with DLE_STATUS_ALREADY until an earlier init is undone by _closeDownloader, the only
// place in this file that clears isInitialized_.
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

// Takes neither lock. The intercept goes straight to the global data, and the call reports success
// whatever happens.
dle_status FileDownloadManager::registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept) {
    downloadData_.addDLEIntercept(type, intercept);
    return DLE_STATUS_SUCCESS;
}

dle_status FileDownloadManager::getLastError(ErrorStruct& error) {
    error = downloadData_.lastError();
    return DLE_STATUS_SUCCESS;
}

// Takes lock_ and then runLock_, the order used by every public call that takes both. Preferences
// therefore change only while the workers are not running, and a running download must be paused
// first.
dle_status FileDownloadManager::setPreference(const DLEPrefStruct& preference) {
    DLELockGuard guard(lock_);
    if (!isInitialized_) {
        downloadData_.setZAZErrorState(DLE_ERROR_INVALID_INPUT, "download yet not initialized", 0, true);
        return DLE_STATUS_NOT_INITIALIZED;
    }
    DLELockGuard run(runLock_);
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

// A successful probe fills remoteFileSize. Byte ranges are reported as usable unless the
// preferences settled on one plain stream.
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
    if (!isInitialized_) {
        downloadData_.setZAZErrorState(DLE_ERROR_INVALID_INPUT, "download yet not initialized", 0, true);
        return DLE_STATUS_NOT_INITIALIZED;
    }
    // A supervisor still busy with the end of the last run (or an error decision) counts as running.
    if ((state_ != DLE_STATE_IDLE && state_ != DLE_STATE_COMPLETE) || supervisorRunning_) {
        downloadData_.setZAZErrorState(DLE_ERROR_INVALID_INPUT, "download is already running", 0, true);
        return DLE_STATUS_ALREADY;
    }
    stopSupervisor();  // joins the ended supervisor of the last run
    gettimeofday(&startTime_, nullptr);
    // A failure here returns before state_ is touched, so the manager stays IDLE or COMPLETE.
    if (!downloadData_.initializeFileDownload()) {
        dleLogger::logError("failed to init the global file data for downloading");
        return DLE_STATUS_FAILURE;
    }
    // Running before the supervisor starts: it may end the download on its first pass.
    state_ = DLE_STATE_RUNNING;
    downloadData_.downloadState = DLE_STATE_RUNNING;
    dle_status result = startTransfer();
    // A startTransfer that failed after calling _closeDownloader has already set IDLE, so only a
    // state still left at RUNNING is rolled back here.
    if (result != DLE_STATUS_SUCCESS && state_ == DLE_STATE_RUNNING) {
        state_ = DLE_STATE_IDLE;
        downloadData_.downloadState = DLE_STATE_IDLE;
    }
    return result;
}

// Pauses synchronously under runLock_. state_ passes through PAUSE_REQUESTED while pauseWorkers
// stops the pool and waits up to ten seconds for the serializer, and then becomes PAUSED. Holding
// runLock_ keeps the supervisor's error and adaptive steps from acting in between.
dle_status FileDownloadManager::pauseDownload() {
    DLELockGuard guard(lock_);
    if (!isInitialized_) return DLE_STATUS_NOT_INITIALIZED_PAUSE;
    DLELockGuard run(runLock_);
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

// Reopens the connection before any state check, so even a call on a running download refreshes
// it. A stored ETag is compared with one fetched from the server, and a mismatch stores a
// file-changed error and leaves the download paused.
dle_status FileDownloadManager::resumeDownload() {
    DLELockGuard guard(lock_);
    if (!isInitialized_) return DLE_STATUS_NOT_INITIALIZED;
    // Workers may be sending requests now: they keep the proxy settings they took (see the sessions).
    downloadData_.reopenConnection();
    if (state_ != DLE_STATE_PAUSED && state_ != DLE_STATE_PAUSE_REQUESTED) {
        dleLogger::logInfo("dle is not paused. So, no need to resume");
        return DLE_STATUS_SUCCESS;
    }
    const std::string stored = downloadData_.currentETag();
    // Without a stored ETag nothing can be compared, and the resume goes ahead.
    if (!stored.empty()) {
        std::string fetched;
        // A failed fetch has already stored its error through the error handler, and the download
        // stays paused.
        if (!fetchETAGValueFromServer(fetched)) return DLE_STATUS_JOBS_FAILED;
        if (fetched != stored) {
            dleLogger::logWarn("The new ETAG (%s) is different from the previous ETAG value (%s). So, the current download "
                               "is invalid.",
                               fetched.c_str(), stored.c_str());
            ErrorStruct record = downloadData_.lastError();
            record.errorType = DLE_ERROR_FILE_CHANGED;
            record.errorAction = DLE_ACTION_FILE_CHANGED;
            record.errorMessage = "The file has changed on the server. Please close this workflow and try again.";
            downloadData_.setLastError(record);
            return DLE_STATUS_FILE_CHANGED;
        }
    }
    DLELockGuard run(runLock_);
    // The state is checked again under runLock_, because the ETag fetch ran without it and the
    // supervisor may have stopped the download meanwhile.
    if (state_ != DLE_STATE_PAUSED && state_ != DLE_STATE_PAUSE_REQUESTED) return DLE_STATUS_SUCCESS;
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
    // The supervisor first, without the run lock (it may wait for it): it ends within one tick, or
    // once the step that holds the run lock is done.
    stopSupervisor();
    DLELockGuard run(runLock_);
    const int32_t state = state_;
    // Only a download that is neither complete, idle, stopping nor failed at the end is stopped
    // first. A later close after a fatal error sees STOPPED_BY_ERROR and runs stopDownloader once
    // more.
    if (state != DLE_STATE_COMPLETE && state != DLE_STATE_IDLE && state != DLE_STATE_STOPPING &&
        state != DLE_STATE_FAILED_AT_END) {
        dleLogger::logInfo("download is not complete and hence stopping the download now");
        stopDownloader();
    }
    // terminateWorkers also copes with a serializer already released by stopDownloader, because it
    // checks serializerThread_.
    terminateWorkers();
    downloadData_.closeDownloadGlobalData();
    state_ = DLE_STATE_IDLE;
    downloadData_.downloadState = DLE_STATE_IDLE;
    isInitialized_ = false;
}

// Every caller in this file already holds runLock_: the close, the fatal error path and the end of
// the download. The workers are terminated before the global data are closed. A failed close
// leaves state_ at STOPPING, which ends the supervisor loop.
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

// Only the fatal path calls this, after stopDownloader, to remove the partial download before the
// error is reported.
void FileDownloadManager::deleteDownloadedFile() {
    downloadData_.cleanupFileDownload();
    state_ = DLE_STATE_IDLE;
}

// The record is stored as the last error before the intercepts see it, so a client calling
// getLastError from its intercept reads this same record.
void FileDownloadManager::raiseError(ErrorStruct record) {
    downloadData_.setLastError(record);
    downloadData_.callIntercepts(IDleIntercept::DOWNLOAD_ERROR, &record, sizeof record);
}

// Returns true only when a fatal decision ended the download, which makes the supervisor leave its
// loop. PAUSE pauses the workers, drops queued packets of the same kind and reports the error.
// RETRY only logs. WAIT sleeps the server's retry-after time and then resumes the workers.
bool FileDownloadManager::detectAndFixZAZErrors() {
    ErrorStruct record;
    InternalErrorTypes kind = ERROR_NONE;
    const int action = downloadData_.handleNextError(record, kind);
    if (action == DLE_ACTION_NONE) return false;
    downloadData_.resetProgressIfSingleStream();
    switch (action) {
    case DLE_ACTION_PAUSE: {
        DLELockGuard run(runLock_);
        if (state_ == DLE_STATE_RUNNING) {  // the client may have paused meanwhile
            state_ = DLE_STATE_PAUSE_REQUESTED;
            pauseWorkers();
            state_ = DLE_STATE_PAUSED;
            downloadData_.downloadState = DLE_STATE_PAUSED;
        }
        // Dropping the queued packets of the kind just handled keeps them from causing a second
        // pause after the client resumes.
        downloadData_.removeErrorPacketsOfType(kind);
        raiseError(record);
        return false;
    }
    case DLE_ACTION_RETRY:
        dleLogger::logInfo("some intermittent error. Retrying now. Error code is %d and error type is %d",
                           static_cast<int>(record.extendedErrorCode), record.errorType);
        return false;
    case DLE_ACTION_WAIT:
        // A backoffSleep hook in the timing replaces the wait. Otherwise the wait polls every 50
        // ms, so a stop request cuts it short; for example, retryAfterSeconds of 3 allows at most
        // 60 polls.
        if (downloadData_.timing().backoffSleep) {
            downloadData_.timing().backoffSleep(std::chrono::seconds(record.retryAfterSeconds));
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(record.retryAfterSeconds);
            while (!stopSupervisor_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        dleLogger::logInfo("some intermittent error. Retrying now (after wait). Error code is %d and error type is %d",
                           static_cast<int>(record.extendedErrorCode), record.errorType);
        {
            // A pause or a stop during the wait stays in force.
            DLELockGuard run(runLock_);
            if (state_ == DLE_STATE_RUNNING) resumeAllActiveThreads();
        }
        return false;
    default:
        break;
    }
    // A fatal decision ends the download. Unless the client asked for one plain stream, a file that
    // changed on the server (or whose state cannot be told) is removed and reported as changed.
    DLELockGuard run(runLock_);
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
    // STOPPED_BY_ERROR is set after stopDownloader has set IDLE, so the supervisor, which leaves
    // on the true result, also finds a non-running state.
    state_ = DLE_STATE_STOPPED_BY_ERROR;
    return true;
}

// ---- the transfer: jobs, workers and the supervisor --------------------------------------------

class FileDownloadManager::AnalyzerHost final : public DLEAnalyzerHost {
public:
    // Gives the adaptive analyzer the received bytes, the serializer queue length and the worker
    // counts, and lets it switch pool workers on and off. It keeps a reference to the manager,
    // which owns it through analyzerHost_.
    explicit AnalyzerHost(FileDownloadManager& manager) : m_(manager) {}
    uint64_t bytesReceived() const override { return m_.downloadData_.bytesReceived; }
    uint64_t serializerQueueLength() const override {
        return static_cast<uint64_t>(m_.downloadData_.getJobPoolContainer().getJobsCount(SERIALIZER_JOB));
    }
    uint64_t activeWorkerCount() const override { return m_.threadPool_.getActiveThreadCount(); }
    uint64_t workerLimit() const override { return m_.threadPool_.workerCount(); }
    bool isAdaptiveThreadControl() const override { return m_.downloadData_.getDLEPreference().isAdaptiveThreadControl; }
    void activateNextWorker() override { m_.threadPool_.activateNextThread(); }
    void deactivateNextWorker() override { m_.threadPool_.deactivateNextThread(); }
    void raiseAdaptiveAnalytics(const AdaptiveAnalyticsRecord& record) override {
        m_.downloadData_.callIntercepts(IDleIntercept::ADAPTIVE_ANALYTICS, &record, sizeof record);
    }

private:
    FileDownloadManager& m_;
};

// Serves a download of unknown size or one forced to a single stream: one segment at index 0,
// initialized with zeros, with one job that reads the whole response. Returns 0 on success and
// DLE_STATUS_JOBS_FAILED otherwise.
int FileDownloadManager::createSingleJobForIndefiniteFileSizeDownload() {
    DLESegmentMemoryPool& pool = downloadData_.getSegmentPool();
    DataSegment* segment = nullptr;
    if (!pool.reserveSize(1) || !pool.createAndGetSegmentFromPool(0, &segment) || !segment) return DLE_STATUS_JOBS_FAILED;
    segment->init(0, 0, 0);
    if (!downloadData_.createAndAddDownloadingJob(segment, 0, 0, false)) return DLE_STATUS_JOBS_FAILED;
    downloadData_.pendingSegments = 1;
    dleLogger::logInfo("number of segments created %d", 1);
    return 0;
}

// Splits bytesToDownload into n = B / S full segments of segmentSize, plus a tail segment for any
// remainder, each starting at downloadStartAddress + i * S and each with its own job. For example,
// B = 10 MiB and S = 4 MiB give two 4 MiB segments and a 2 MiB tail at index 2.
int FileDownloadManager::createJobsForFileOnServer() {
    const DLEPreference& preference = downloadData_.getDLEPreference();
    // A byte count of 0 takes the single-job path.
    if (downloadData_.bytesToDownload == 0 || preference.isSingleStreamEffective)
        return createSingleJobForIndefiniteFileSizeDownload();
    const uint64_t S = preference.preferences.segmentSize;
    const uint64_t B = downloadData_.bytesToDownload;
    const uint64_t n = B / S;
    const bool overlapped = preference.preferences.isOverlappedExtraction;
    dleLogger::logInfo("Segment Size for current session is %d", static_cast<int>(S));
    DLESegmentMemoryPool& pool = downloadData_.getSegmentPool();
    // Room for n + 1 segments covers a tail even though an exact multiple of S needs only n.
    if (!pool.reserveSize(n + 1)) return DLE_STATUS_JOBS_FAILED;
    int result = 0;
    uint64_t created = 0;
    // make returns false only when the pool yields no segment. A job that cannot be queued frees
    // its segment and turns the result into DLE_STATUS_SIZE_PROBE_FAILED, while the loop goes on.
    auto make = [&](uint64_t i, uint64_t size, bool front) -> bool {
        DataSegment* segment = nullptr;
        if (!pool.createAndGetSegmentFromPool(i, &segment) || !segment) return false;
        segment->init(downloadData_.downloadStartAddress + i * S, size, i);
        ++created;
        if (!downloadData_.createAndAddDownloadingJob(segment, static_cast<uint32_t>(i), 0, front)) {
            pool.freeSegmentInPool(i);
            result = DLE_STATUS_SIZE_PROBE_FAILED;
        }
        return true;
    };
    for (uint64_t i = 0; i < n; ++i) {
        // With overlapped extraction the last five full segments (i + 5 >= n) and the tail are put
        // at the front of the job queue. For n = 8 that is indices 3 to 7.
        if (!make(i, S, overlapped && i + 5 >= n)) {
            dleLogger::logError("failed to create a new segment");
            return DLE_STATUS_JOBS_FAILED;
        }
    }
    if (B % S != 0 && !make(n, B - n * S, overlapped)) {
        dleLogger::logError("failed to create the last segment");
        return DLE_STATUS_JOBS_FAILED;
    }
    downloadData_.pendingSegments = created;
    dleLogger::logInfo("number of segments created %d", static_cast<int>(created));
    return result;
}

// Rebuilds the jobs from the resume file: each pending segment, already restored in the pool, gets
// a job that counts its bytes on disk as done. A missing segment or a failed job returns
// DLE_STATUS_JOBS_FAILED, and startTransfer then starts over from the server.
int FileDownloadManager::createJobsForFileOnLocalDisk() {
    SegmentRestoreResult restored;
    if (!downloadData_.restoreSegmentsFromResumeFile(restored)) return DLE_STATUS_JOBS_FAILED;
    DLESegmentMemoryPool& pool = downloadData_.getSegmentPool();
    uint64_t jobs = 0;
    for (const RestoredSegment& r : restored.pending) {
        DataSegment* segment = pool.segmentAt(r.index);
        if (!segment || !downloadData_.createAndAddDownloadingJob(segment, static_cast<uint32_t>(r.index), r.bytesOnDisk, false))
            return DLE_STATUS_JOBS_FAILED;
        ++jobs;
    }
    // The segments written by an earlier run are announced as written (index and size only, no buffer),
    // so that a client that follows the written segments (an extractor) knows them too. The client's
    // answer cannot refuse bytes already on disk and is not read.
    for (const RestoredSegment& r : restored.complete) {
        SegmentInterceptRecord record{r.bytesOnDisk, r.index, nullptr};
        downloadData_.callIntercepts(IDleIntercept::SEGMENT_WRITTEN, &record, sizeof record);
    }
    // Progress goes out once here, after the written segments are announced and before any worker
    // runs.
    raiseProgress();
    dleLogger::logInfo("number of jobs created when resuming from disk  are %d", static_cast<int>(jobs));
    downloadData_.pendingSegments = jobs;
    return 0;
}

// Creates the jobs, then starts the serializer thread, the worker pool and finally the supervisor.
// Each failure closes the downloader under the caller's lock_ and returns a status. A resume from
// disk that fails resets the resume file, empties the queues and the segment pool, zeroes
// bytesDownloaded and splits the file from the server instead, and records that choice in the
// preferences.
dle_status FileDownloadManager::startTransfer() {
    DLEPreference& preference = downloadData_.getDLEPreference();
    int created = 0;
    if (preference.createJobsFromServer) {
        created = createJobsForFileOnServer();
    } else {
        created = createJobsForFileOnLocalDisk();
        if (created != 0) {
            if (!downloadData_.getResumeFile().resetZRMDFile()) dleLogger::logWarn("Failed to reset the zrmd file");
            downloadData_.getJobPoolContainer().clearAllQueues();
            downloadData_.getSegmentPool().freeAllAvailableSegment();
            downloadData_.bytesDownloaded = 0;
            created = createJobsForFileOnServer();
            preference.createJobsFromServer = true;
        }
    }
    // DLE_STATUS_SIZE_PROBE_FAILED from job creation does not stop the start. Any other nonzero
    // result is stored as a fatal job-creation error.
    if (created != 0 && created != DLE_STATUS_SIZE_PROBE_FAILED) {
        ErrorStruct record;
        record.errorType = DLE_ERROR_JOB_CREATION;
        record.errorMessage = "Failed to create the download jobs for the current file. Some unknown error.";
        record.errorAction = DLE_ACTION_FATAL;
        downloadData_.setLastError(record);
        _closeDownloader();
        return created;
    }

    // Each start creates a new serializer thread, because terminateWorkers releases the previous
    // one.
    serializerThread_ = std::make_unique<WorkerThread>();
    if (!serializerThread_->init(SERIALIZER_JOB, &downloadData_.getJobPoolContainer()) || !serializerThread_->run() ||
        !serializerThread_->resume()) {
        dleLogger::logError("failed to init file serializer thread");
        _closeDownloader();
        return DLE_STATUS_FAILURE;
    }

    const uint64_t pending = downloadData_.pendingSegments;
    // The worker count is capped by the pending segments and written back into the preferences.
    // For example, 8 threads with 3 pending segments give 3 workers.
    const uint64_t n = std::min<uint64_t>(preference.preferences.threadCount, pending);
    preference.preferences.threadCount = n;
    downloadData_.createThreadRecords(static_cast<uint32_t>(n));
    dleLogger::logInfo("Number of downloader threads are %d", static_cast<int>(n));
    downloadData_.callIntercepts(IDleIntercept::DOWNLOAD_STARTED, nullptr, 0);
    if (!threadPool_.initThreads(static_cast<uint32_t>(n), &downloadData_.getJobPoolContainer(),
                                 downloadData_.timing().transfer.workerStartGap)) {
        dleLogger::logError("failed to init thread pool");
        _closeDownloader();
        return DLE_STATUS_FAILURE;
    }
    // A leftover supervisor is joined before a new thread is assigned, since assigning to a
    // joinable std::thread terminates the program.
    if (supervisorThread_.joinable()) {
        dleLogger::logInfo("FileDownloadManager::runThisThread thread is already running. Closing it first");
        stopSupervisor();
    }
    // The workers are switched on before the supervisor starts, so that a pause right after the start
    // finds them all and a resume switches on the same ones: half of them with adaptive control (the
    // controller adds more), else all.
    if (preference.isAdaptiveThreadControl) {
        // For 5 workers the loop runs for i = 0, 2 and 4, which switches on three.
        for (uint32_t i = 0; i < threadPool_.workerCount(); i += 2) threadPool_.activateNextThread();
    } else {
        threadPool_.activateAllThreads();
    }
    state_ = DLE_STATE_RUNNING;
    downloadData_.downloadState = DLE_STATE_RUNNING;
    // The stop flag, which stays set after a join, and the counters are reset before the thread
    // exists. supervisorRunning_ is raised first, so startDownload sees a run in progress even
    // before threadProc begins.
    stopSupervisor_ = false;
    deadConnectionCount_ = 0;
    adaptiveStepCount_ = 0;
    dleLogger::logInfo("starting the mac thread");
    try {
        supervisorRunning_ = true;
        supervisorThread_ = std::thread([this] { threadProc(); });
    } catch (const std::exception&) {
        supervisorRunning_ = false;
        dleLogger::logError("failed to create the file download thread. Fatal Error. %d", errno);
        _closeDownloader();
        return DLE_STATUS_FAILURE;
    }
    return DLE_STATUS_SUCCESS;
}

// Sets the stop flag and joins. A call made on the supervisor thread itself returns at once,
// because a thread joining itself would throw.
void FileDownloadManager::stopSupervisor() {
    if (!supervisorThread_.joinable()) return;
    if (supervisorThread_.get_id() == std::this_thread::get_id()) return;  // never joins itself
    stopSupervisor_ = true;
    supervisorThread_.join();
}

void FileDownloadManager::pauseWorkers() {
    threadPool_.pauseAllThreads();
    if (!serializerThread_) return;
    serializerThread_->pause();
    // The writer is idle too before a pause counts as done: an error it raises later would pause the
    // resumed download again. A write that never returns is not waited for beyond ten seconds.
    for (int poll = 0; poll < 1000; ++poll) {
        // The loop leaves as soon as the writer reports idle or terminated. Otherwise it stops
        // after 1000 polls of 10 ms.
        const int32_t s = serializerThread_->workerState();
        if (s == WORKER_IDLE || s == WORKER_TERMINATED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The pool is resumed first and then the serializer. A serializer that does not exist, before a
// start or after termination, is skipped.
void FileDownloadManager::resumeAllActiveThreads() {
    threadPool_.resumeAllActiveThreads();
    if (serializerThread_) serializerThread_->resume();
}

// Terminates the pool first, then stops the serializer, waits for it and releases it, so that no
// thread is still running when the caller closes the global data.
void FileDownloadManager::terminateWorkers() {
    threadPool_.terminateAllThreads();
    if (serializerThread_) {
        if (!serializerThread_->terminate()) dleLogger::logError("Failed to terminate the file serializer thread.");
        dleLogger::logTrace("waiting to terminate file serializer job");
        serializerThread_->waitTillTerminate();
        serializerThread_.reset();
    }
}

// Sends one request through its own HttpCommunicator, to headCallPath when set and otherwise to
// serverPath, and reads the ETag header. Any failure, including an empty ETag or a status of 400
// or above, passes the transport's current error through the error handler, stores the handler's
// last packet as the last error and returns false.
bool FileDownloadManager::fetchETAGValueFromServer(std::string& etag) {
    DLEPreference& preference = downloadData_.getDLEPreference();
    HttpCommunicator transport(nullptr, nullptr, &downloadData_.timing().transfer);
    auto fail = [&](const char* line) {
        InternalErrorPacket packet = transport.getCurrentError();
        DLEErrorHandler& handler = downloadData_.getErrorHandler();
        handler.processErrorPacket(packet);
        ErrorStruct record;
        handler.getLastErrorPacket(record);
        downloadData_.setLastError(record);
        dleLogger::logError("%s", line);
        return false;
    };
    if (!transport.init(&downloadData_.getSessions(), &preference))
        return fail("fetchETAGValueFromServer: failed to init the http downloader to get the ETAG value");
    if (!transport.createAndSendRequest(preference.headCallPath.empty() ? preference.serverPath : preference.headCallPath))
        return fail("fetchETAGValueFromServer: failed to create and send the new request to get the ETAG value");
    transport.getResponseHeader("ETag", etag);
    if (etag.empty() || transport.lastStatusCode() >= 400)
        return fail("fetchETAGValueFromServer: failed to get the ETAG value from the head request");
    return true;
}

// A failed fetch counts as changed, just as a different ETag does.
bool FileDownloadManager::checkForBitsSwapOnServer() {
    std::string etag;
    if (!fetchETAGValueFromServer(etag)) return true;
    return etag != downloadData_.currentETag();
}

// Milliseconds since startDownload stamped startTime_. For example, a run of 1.9 s that crossed a
// second boundary gives seconds 2 and microseconds -100000, so 2000 - 100 = 1900.
double FileDownloadManager::timeSince() const {
    timeval now{};
    gettimeofday(&now, nullptr);
    return (now.tv_sec - startTime_.tv_sec) * 1000.0 + (now.tv_usec - startTime_.tv_usec) / 1000.0;
}

void FileDownloadManager::raiseProgress() {
    // The report is skipped only when all four conditions hold: no open output file, a state that
    // is neither COMPLETE nor FAILED_AT_END, and no init. The report after completion therefore
    // still goes out although the file is closed.
    if (!downloadData_.getFileUtilHandler().isOpen() && state_ != DLE_STATE_COMPLETE && state_ != DLE_STATE_FAILED_AT_END &&
        !isInitialized_)
        return;
    // The record carries the global downloadState, not state_.
    ProgressInterceptRecord record{downloadData_.bytesDownloaded, downloadData_.progressReserved, downloadData_.downloadState};
    downloadData_.callIntercepts(IDleIntercept::DOWNLOAD_PROGRESS, &record, sizeof record);
}

// Sends a three-entry queue snapshot (serializer jobs, active workers, download jobs), then one
// record per worker with its pool state and bytes done.
void FileDownloadManager::sendAnalyticsDataToZAZClient() {
    JobPoolContainer& pool = downloadData_.getJobPoolContainer();
    const int32_t queue[3] = {pool.getJobsCount(SERIALIZER_JOB), static_cast<int32_t>(threadPool_.getActiveThreadCount()),
                              pool.getJobsCount(DOWNLOAD_JOB)};
    downloadData_.callIntercepts(IDleIntercept::QUEUE_STATISTICS, queue, sizeof queue);
    for (const auto& [index, record] : downloadData_.threadRecords()) {
        struct {
            int32_t worker;
            int32_t workerState;
            uint64_t bytesDone;
        } stats{static_cast<int32_t>(index), threadPool_.workerState(index), record.bytesDone};
        downloadData_.callIntercepts(IDleIntercept::THREAD_STATISTICS, &stats, sizeof stats);
    }
}

// Does nothing for a single-stream download. An active worker whose last activity, or whose start
// time if it has no activity yet, lies deadConnection seconds or more in the past has its current
// job cancelled. With a 60 s limit, a worker started at second 1000 with no activity is cancelled
// from second 1060 on.
void FileDownloadManager::detectAndFixDeadConnections() {
    if (downloadData_.getDLEPreference().isSingleStreamEffective) return;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const int64_t limit = downloadData_.timing().transfer.deadConnection.count();
    for (const auto& [index, record] : downloadData_.threadRecords()) {
        if (!record.isActive) continue;
        const int64_t lastSign = record.lastActivityTime ? record.lastActivityTime : record.startTime;
        if (now - lastSign >= limit) {
            dleLogger::logWarn("Canceling the job for thread %d. The thread seems to be hanged since no activity for the last "
                               "%ld seconds. time reported is %ld",
                               static_cast<int>(index), static_cast<long>(now - lastSign), static_cast<long>(lastSign));
            threadPool_.cancelThreadCurrentJob(index);
            ++deadConnectionCount_;
        } else if (record.lastActivityTime) {
            // Only a worker that has shown activity and is within the limit resets the count.
            // Cancellations therefore add up across passes until such a worker is seen.
            deadConnectionCount_ = 0;
        }
    }
    // Past 100 cancellations a dead-connections error packet with code 503 is queued for the next
    // error decision, and counting starts again from zero.
    if (deadConnectionCount_ > 100) {
        dleLogger::logError("dead connections count reached maximum limit of %d", 100);
        InternalErrorPacket packet;
        packet.type = ERROR_DEAD_CONNECTIONS;
        packet.code = 503;
        packet.message = "Dead connections maximum limit reached. Either the server is not responding or the network "
                         "bandwidth is too low. Try after some time.";
        downloadData_.addErrorPacket(packet);
        deadConnectionCount_ = 0;
    }
}

bool FileDownloadManager::endOfDownload() {
    // The whole end runs under the run lock: a pause that came first keeps the download paused (it
    // ends after the resume), and no call changes the preferences or the files while they are used.
    DLELockGuard run(runLock_);
    // Returns false while paused or stopped, so the supervisor keeps looping and tries again after
    // a resume.
    if (state_ != DLE_STATE_RUNNING) return false;
    raiseProgress();
    sendAnalyticsDataToZAZClient();
    uint64_t code = 0;
    // The resume file is closed before it is deleted. A failed delete only logs and does not stop
    // the end.
    downloadData_.getResumeFile().close();
    if (!dleUtilities::deleteFile(downloadData_.resumeFilePath(), code, downloadData_.fileSystem()))
        dleLogger::logWarn("[WARN]: Failed to delete the zrmd file. May be due to some unclosed handle.");
    const DLEPreference& preference = downloadData_.getDLEPreference();
    // The path is a plain concatenation, so any separator must already end outputFolder.
    const std::string finalPath = preference.outputFolder + preference.finalFileName;
    const bool single = preference.isSingleStreamEffective;
    const std::string encoding = downloadData_.responseHeader("Content-Encoding");
    // The workers are stopped and the global data closed before the temporary file is unzipped or
    // renamed.
    stopDownloader();
    bool ok = false;
    // Only a single-stream download with a gzip Content-Encoding is unzipped. Every other download
    // is renamed into place.
    if (single && encoding == "gzip") {
        dleLogger::logInfo("gzip encoding received in respose header. Going to unzip...");
        ok = downloadData_.unzipTemporaryDownloadedFile("");
    } else {
        dleLogger::logInfo("No encoding received in respose header. Going to rename...");
        ok = downloadData_.renameTemporaryDownloadedFile("");
        // Up to five more rename attempts follow, each after renameRetryWait and with the last
        // error cleared, ending early when the supervisor is asked to stop. That makes at most six
        // renames in all.
        for (int attempt = 0; !ok && attempt < 5 && !stopSupervisor_; ++attempt) {
            // A destination that exists stays an error: waiting cannot make the name free.
            if (downloadData_.lastError().errorType == DLE_ERROR_FILE_EXISTS) break;
            downloadData_.setLastError(ErrorStruct{});
            std::this_thread::sleep_for(downloadData_.timing().transfer.renameRetryWait);
            dleLogger::logWarn("Renaming the file failed... retrying attempt: (%d)", attempt);
            ok = downloadData_.renameTemporaryDownloadedFile("");
        }
    }
    if (ok) {
        downloadData_.callIntercepts(IDleIntercept::DOWNLOAD_COMPLETE, finalPath.data(),
                                     static_cast<unsigned>(finalPath.size()));
        downloadData_.downloadState = DLE_STATE_COMPLETE;
        state_ = DLE_STATE_COMPLETE;
        dleLogger::logInfo("File download complete: %s size: %" PRIu64 " Bytes, Time Taken:%lf milliseconds",
                           preference.serverFullPath.c_str(), static_cast<uint64_t>(downloadData_.bytesDownloaded), timeSince());
        raiseProgress();
        return true;
    }
    // A failed end still returns true, so the supervisor leaves its loop while state_ stays
    // FAILED_AT_END and the error has gone to the intercepts.
    dleLogger::logError("An error has occurred while renaming the temporary named downloaded file.");
    downloadData_.downloadState = DLE_STATE_FAILED_AT_END;
    ErrorStruct record = downloadData_.lastError();
    downloadData_.callIntercepts(IDleIntercept::DOWNLOAD_ERROR, &record, sizeof record);
    state_ = DLE_STATE_FAILED_AT_END;
    raiseProgress();
    return true;
}

// Runs on the supervisor thread in ticks of about 10 ms, with t cycling through 0 to 99. In each
// cycle progress goes out at t = 0, 20, 40, 60 and 80, statistics at t = 10, error decisions at 0
// and 50, and dead-connection checks at 20. Adaptive steps run at 33, 66 and 99 with the new
// algorithm, otherwise at 50. When no segment is pending, endOfDownload runs instead.
void FileDownloadManager::threadProc() {
    // Ended clears supervisorRunning_ on every way out of this function, including the early
    // return, so startDownload can tell that the supervisor has finished.
    struct Ended {
        std::atomic<bool>& running;
        ~Ended() { running = false; }
    } ended{supervisorRunning_};
    // Each run creates a new analyzer host on this thread, replacing the one from an earlier run.
    analyzerHost_ = std::make_unique<AnalyzerHost>(*this);
    DLEAnalyzer analyzer(analyzerHost_.get());
    const DLEPreference& preference = downloadData_.getDLEPreference();
    // A download already back to IDLE before this thread ran ends the supervisor at once.
    if (state_ == DLE_STATE_IDLE) return;
    int t = 0;
    while (state_ != DLE_STATE_STOPPING && !stopSupervisor_) {
        t = t + 1 > 99 ? 0 : t + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (t % 20 == 0 && isInitialized_) raiseProgress();
        if (t == 10) sendAnalyticsDataToZAZClient();
        if (state_ == DLE_STATE_PAUSE_REQUESTED) {
            // Both copies of the state move to PAUSED, so the progress records, which read
            // downloadState, report the pause.
            state_ = DLE_STATE_PAUSED;
            downloadData_.downloadState = DLE_STATE_PAUSED;
        }
        if (state_ == DLE_STATE_PAUSED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (state_ != DLE_STATE_RUNNING) break;  // ended by an error decision or a stop
        if (downloadData_.pendingSegments > 0) {
            // A fatal decision ends the loop at once. Any other decision returns false, and the
            // tick goes on.
            if (t % 50 == 0 && detectAndFixZAZErrors()) break;
            if (t == 20) detectAndFixDeadConnections();
            if (!preference.isSingleStreamEffective) {
                const bool step = preference.preferences.useNewAdaptiveAlgorithm ? (t == 33 || t == 66 || t == 99) : t == 50;
                if (step) {
                    // Each adaptive step runs under runLock_ and only while still running, so a
                    // pause or close between the tick and the step keeps the controller from
                    // switching workers on.
                    DLELockGuard run(runLock_);
                    if (state_ == DLE_STATE_RUNNING) analyzer.takeAdaptiveActionToOptimizeDownload(adaptiveStepCount_);
                }
            }
        } else if (endOfDownload()) {
            break;
        }
        // An IDLE state set during this tick ends the loop before the next sleep.
        if (state_ == DLE_STATE_IDLE) break;
    }
}
