// The shared state of one download: validated preferences, the network session, the output file, the
// resume file, the segment pool, the event callbacks, the queue of error packets with the error policy,
// and the progress counters. It also carries out the local half of preparing a download: the resume
// decision, the output folder, the temporary file (created and pre-sized) and a new resume file.
//
// It also owns the two job queues and creates the jobs, keeps the activity record of each download
// worker, and ends a download by renaming the temporary file (never over an existing file) or by
// decoding a gzip body into the final file. All waits come from DownloadTiming so that tests can
// shorten them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "download_engine/DLEErrorHandler.h"
#include "download_engine/DLEFileSystem.h"
#include "download_engine/DLEFileUtil.h"
#include "download_engine/DLEGlobalSessionsContainer.h"
#include "download_engine/DLELock.h"
#include "download_engine/DLEPreference.h"
#include "download_engine/DLESegmentMemoryPool.h"
#include "download_engine/DownloadEngine.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/JobPoolContainer.h"
#include "download_engine/SegmentRestore.h"
#include "download_engine/ZRMDFileManager.h"

struct DownloadTiming {
    // Waits before the three attempts to create the temporary file.
    std::vector<std::chrono::milliseconds> createFileWaits{std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                                                           std::chrono::milliseconds(1000)};
    // Waits after each failed attempt to give the temporary file its length.
    std::vector<std::chrono::milliseconds> extendFileWaits{std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                           std::chrono::milliseconds(1500), std::chrono::milliseconds(2000)};
    // Wait before the second attempt to open a file.
    std::chrono::milliseconds fileOpenRetry{500};
    ErrorPolicyTiming errorPolicy;
    // The supervisor's wait before it goes on after a server back-off; empty: a wait that a close ends.
    std::function<void(std::chrono::seconds)> backoffSleep;
    TransferTiming transfer;
};

// The activity of one download worker (seconds since the epoch, 0 = none).
struct DownloadThreadRecord {
    int64_t startTime = 0;
    int64_t lastActivityTime = 0;
    int64_t endTime = 0;
    bool isActive = false;
    uint64_t bytesDone = 0;
};

class DownloadGlobalData {
public:
    explicit DownloadGlobalData(DLEFileSystem& fs = DLEFileSystem::posix(), DownloadTiming timing = {});
    ~DownloadGlobalData();
    DownloadGlobalData(const DownloadGlobalData&) = delete;
    DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

    bool initialize(const DLEInputStruct* input);
    bool isInitialized() const { return isInitialized_; }

    // The whole preparation of a start: size probe (transport stage), then the local steps.
    bool initializeFileDownload();
    // Remote size and range probe; part of the transport stage.
    bool retrieveRemoteFileSize();
    bool validateFilePartDownloadPreference();
    // The local steps of a start: resume decision, folder, temporary file and its length, resume file,
    // and opening the temporary file. remoteFileSize, the ETag and the file part must be set.
    bool prepareLocalFiles();
    // The segments of a resumed download (createJobsFromServer false) from the records read at start.
    bool restoreSegmentsFromResumeFile(SegmentRestoreResult& out);

    // The writer's step for one chunk of a segment: its bytes go to their place in the temporary file,
    // and only then does the segment's resume record claim them (offsetInSegment + size bytes on disk).
    // A failed write leaves the record as it was and fills error (kind ERROR_FILE_SYSTEM).
    bool writeSegmentChunk(const DataSegment& segment, uint64_t offsetInSegment, uint64_t size, InternalErrorPacket& error);

    // The end of a download: the temporary file takes its final name (name, or the final file name when
    // empty). It never replaces a file: an existing destination fails with -100, also when it appears
    // while the rename runs. With overlapped extraction the file keeps its temporary name.
    bool renameTemporaryDownloadedFile(const std::string& name = {});
    // Sets the segment's resume record back to 0 bytes (a written segment that its check refused).
    void resetResumeRecord(uint64_t segmentIndex);

    // Jobs: a download job for a segment (at the front of the queue when asked), and a writer job for
    // size bytes of a segment's buffer from offsetInSegment, to be written at fileOffset.
    bool createAndAddDownloadingJob(DataSegment* segment, uint32_t jobId, uint64_t bytesAlreadyDone, bool atFront);
    bool createAndAddSerializationJob(DataSegment* segment, uint32_t jobId, uint64_t offsetInSegment, uint64_t size,
                                      uint64_t fileOffset, bool isLastChunk);
    JobPoolContainer& getJobPoolContainer() { return jobPool_; }

    // Worker records: made inactive for workers 0..n-1 before they start; each worker writes its own.
    void createThreadRecords(uint32_t n);
    void setDownloadThreadStartTime(uint32_t worker);
    void setDownloadThreadEndTime(uint32_t worker);
    void setDownloadThreadActivity(uint32_t worker);
    void updateThreadDownloadWork(uint32_t worker, uint64_t bytes);
    // A segment, or the whole stream of a download without ranges, arrived complete and was handed to
    // the writer: from here on no retry discards it, so the retry counts of the intermittent kinds start
    // again (except for a client's single stream). Chunks of a segment that is still arriving do not
    // count: a failed segment is fetched again from its first byte, and a server that always cuts its
    // answers short must reach the retry limit.
    void progressKept();
    std::map<uint32_t, DownloadThreadRecord> threadRecords() const;

    // The gzip body of a single-stream download decoded into the final file (never over an existing one).
    bool unzipTemporaryDownloadedFile(const std::string& name);

    std::string currentETag() const;
    std::string responseHeader(const std::string& name) const;
    void setResponseHeader(const std::string& name, const std::string& value);

    bool createZRMDHeadersMap(ZRMDHeaderMap& headers) const;
    bool validateZRMDHeaders(const ZRMDHeaderMap& headers) const;

    bool addDLEIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept);
    int callIntercepts(IDleIntercept::InterceptType type, const void* data, unsigned int size);

    void addErrorPacket(const InternalErrorPacket& packet);
    // Runs the policy on the packets of the lowest queued kind; the last action (DLE_ACTION_NONE when
    // nothing was queued), with the record and the kind handed back.
    int handleNextError(ErrorStruct& record, InternalErrorTypes& kind);
    void removeErrorPacketsOfType(InternalErrorTypes kind);
    size_t queuedErrorPackets() const;

    void setLastError(const ErrorStruct& record);
    void setZAZErrorState(int32_t errorType, const std::string& message, int64_t extendedCode, bool isResumable);
    bool setPreference(const DLEPrefStruct& preference) { return preference_.setPreference(preference); }
    void resetProgressIfSingleStream();
    bool reopenConnection() { return sessions_.openHTTPConnection(); }
    // Deletes what this download created: the folder when it made it, else its temporary file and the
    // resume file.
    void cleanupFileDownload();
    bool closeDownloadGlobalData();

    DLEPreference& getDLEPreference() { return preference_; }
    DLEFileUtil& getFileUtilHandler() { return outputFile_; }
    ZRMDFileManager& getResumeFile() { return resumeFile_; }
    DLESegmentMemoryPool& getSegmentPool() { return segmentPool_; }
    DLEErrorHandler& getErrorHandler() { return errorHandler_; }
    DLEGlobalSessionsContainer& getSessions() { return sessions_; }
    DLEFileSystem& fileSystem() { return *fs_; }
    const DownloadTiming& timing() const { return timing_; }
    ErrorStruct lastError() const;
    std::string temporaryFilePath() const { return preference_.outputFolder + preference_.temporaryFileName; }
    std::string resumeFilePath() const { return temporaryFilePath() + ".zrmd"; }

    // Progress and the facts of the remote file, read by the supervisor and the jobs.
    std::atomic<uint64_t> bytesDownloaded{0};
    int32_t progressReserved = 0;
    std::atomic<int32_t> downloadState{DLE_STATE_IDLE};
    uint64_t remoteFileSize = 0;
    uint64_t downloadStartAddress = 0;
    uint64_t bytesToDownload = 0;
    bool clientSingleStream = false;
    bool isRemoteSizeKnown = false;
    bool createdOutputFolder = false;
    bool createdOutputFile = true;
    std::atomic<uint64_t> pendingSegments{0};
    std::atomic<uint64_t> bytesReceived{0};
    // Bytes handed to the writer and not yet written: download jobs wait while it is above the limit,
    // so the memory of a download stays bounded by its segments in flight when the disk is slower.
    std::atomic<uint64_t> bytesAwaitingWrite{0};
    uint64_t writeBacklogLimit() const;
    std::map<std::string, std::string> responseHeaders;

private:
    JobPoolContainer jobPool_;
    mutable DLELock recordLock_;
    std::map<uint32_t, DownloadThreadRecord> threadRecords_;
    ResumeLayout layout() const { return {bytesToDownload, preference_.preferences.segmentSize}; }
    void fileErrorIntoLastError(uint64_t code, const std::string& path);
    bool tryResume();

    DLEFileSystem* fs_;
    DownloadTiming timing_;
    DLEPreference preference_;
    std::map<int32_t, std::vector<IDleIntercept*>> intercepts_;
    DLEFileUtil outputFile_;
    bool isInitialized_ = false;
    DLEGlobalSessionsContainer sessions_;
    DLEErrorHandler errorHandler_;
    ErrorStruct lastError_;
    std::map<int32_t, std::vector<InternalErrorPacket>> errorPackets_;
    ZRMDFileManager resumeFile_;
    std::vector<uint64_t> resumeRecords_;
    DLESegmentMemoryPool segmentPool_;
    mutable DLELock errorLock_;
    DLELock interceptLock_;
};
