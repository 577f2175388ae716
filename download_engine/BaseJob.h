// The unit of work of a download. A DownloadJob receives the bytes of one segment (or, for a download
// without byte ranges, the whole response) into segment buffers; a FileSerializerJob writes one chunk
// of a segment buffer into the temporary file. Download jobs run on the download workers, serializer
// jobs on the one serializer worker; the JobPoolContainer holds the two queues between them.
//
// execute results: 0 done (the job is destroyed), 1 failed (reset and run again from its start),
// 2 paused (run again later), 3 cancelled (run again later). The job state is written by the job's
// worker and by pause, resume and terminate requests from other threads, so it is atomic.
#pragma once

#include <atomic>
#include <cstdint>

enum JobState : int32_t {
    PAUSE_REQUESTED_STATE = 0,
    READY_STATE = 1,
    TERMINATING_STATE = 2,
    STOPPED_STATE = 3,
    RUNNING_STATE = 4,
    COMPLETED_STATE = 5,
    ERROR_STATE = 7,     // failed with a fatal error kind; never run again
    PAUSED_STATE = 8,    // stopped by a server back-off
};

enum JobType : int32_t { DOWNLOAD_JOB = 0, SERIALIZER_JOB = 1 };

enum JobResult : int { JOB_DONE = 0, JOB_FAILED = 1, JOB_PAUSED = 2, JOB_CANCELLED = 3 };

class BaseJob {
public:
    explicit BaseJob(uint32_t id) : jobId(id) {}
    virtual ~BaseJob() = default;
    BaseJob(const BaseJob&) = delete;
    BaseJob& operator=(const BaseJob&) = delete;

    virtual int execute(unsigned workerIndex) = 0;
    // A running job is asked to pause, any other (not ending) one becomes ready; false when it is ending.
    virtual bool pauseJob();
    virtual bool resumeJob();
    virtual bool terminateJob();
    virtual bool forceTerminateJob() = 0;
    virtual bool reset() = 0;

    uint32_t jobId;
    std::atomic<int32_t> jobState{READY_STATE};
};
