// The two job queues of a download: the download queue (type 0) and the serializer queue (type 1),
// each a double-ended queue under its own lock. Queued jobs are owned by the container; a popped job
// belongs to the worker that took it until it is queued again or destroyed.
#pragma once

#include <deque>

#include "download_engine/BaseJob.h"
#include "download_engine/DLELock.h"

class JobPoolContainer {
public:
    JobPoolContainer();
    ~JobPoolContainer();
    JobPoolContainer(const JobPoolContainer&) = delete;
    JobPoolContainer& operator=(const JobPoolContainer&) = delete;

    bool enqueueJob(BaseJob* job, int type);
    bool enqueueJobAtFront(BaseJob* job, int type);
    bool popNextJob(BaseJob** out, int type);
    int getJobsCount(int type);
    // Destroys every queued job, download queue first.
    void clearAllQueues();

private:
    std::deque<BaseJob*> queues_[2];
    DLELock locks_[2];
};
