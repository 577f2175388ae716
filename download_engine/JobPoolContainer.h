// The two job queues of a download: the download queue (type 0) and the serializer queue (type 1),
// each a double-ended queue under its own lock. Queued jobs are owned by the container; a popped job
// belongs to the worker that took it until it is queued again or destroyed. A worker waiting for work
// is woken as soon as a job arrives in its queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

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
    // Waits up to limit for a job in the queue (returns at once when one is there).
    void waitForJob(int type, std::chrono::milliseconds limit);
    // Ends every wait of waitForJob (a worker's state changed).
    void wakeAll();
    // Destroys every queued job, download queue first.
    void clearAllQueues();

private:
    void signal(int q);

    std::deque<BaseJob*> queues_[2];
    DLELock locks_[2];
    std::mutex waitMutex_;
    std::condition_variable arrived_[2];
    uint64_t arrivals_[2] = {0, 0};
};
