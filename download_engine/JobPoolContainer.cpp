/*
 * Keeps two FIFO job queues, one for download jobs and one for serializer jobs, each behind its
 * own lock. Producers append or prepend a job and then signal that queue. Workers block in
 * waitForJob until an arrival, a wakeAll or the time limit, and then take jobs with popNextJob.
 * The container owns queued jobs and deletes any still left when it is destroyed.
 */
#include "download_engine/JobPoolContainer.h"

#include "download_engine/dleLogger.h"

JobPoolContainer::JobPoolContainer() {
    locks_[0].init();
    locks_[1].init();
}

JobPoolContainer::~JobPoolContainer() {
    clearAllQueues();
    locks_[0].deleteLock();
    locks_[1].deleteLock();
}

bool JobPoolContainer::enqueueJob(BaseJob* job, int type) {
    if (!job) {
        dleLogger::logError("JobPoolContainer::enqueueJob : invalid parameters. ");
        return false;
    }
    if (type != DOWNLOAD_JOB && type != SERIALIZER_JOB) return true;
    {
        DLELockGuard guard(locks_[type]);
        queues_[type].push_back(job);
    }
    signal(type);
    return true;
}

// Like enqueueJob, but the job is taken before every job already waiting.
bool JobPoolContainer::enqueueJobAtFront(BaseJob* job, int type) {
    if (!job) {
        dleLogger::logError("JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
        return false;
    }
    if (type != DOWNLOAD_JOB && type != SERIALIZER_JOB) return true;
    {
        DLELockGuard guard(locks_[type]);
        queues_[type].push_front(job);
    }
    signal(type);
    return true;
}

bool JobPoolContainer::popNextJob(BaseJob** out, int type) {
    if (!out) {
        dleLogger::logError("JobPoolContainer::popNextJob : invalid parameters. ");
        return false;
    }
    const int q = type == DOWNLOAD_JOB ? 0 : 1;
    DLELockGuard guard(locks_[q]);
    if (queues_[q].empty()) return false;
    *out = queues_[q].front();
    queues_[q].pop_front();
    return true;
}

int JobPoolContainer::getJobsCount(int type) {
    const int q = type == DOWNLOAD_JOB ? 0 : 1;
    DLELockGuard guard(locks_[q]);
    return static_cast<int>(queues_[q].size());
}

void JobPoolContainer::clearAllQueues() {
    for (int q = 0; q < 2; ++q) {
        BaseJob* job = nullptr;
        while (popNextJob(&job, q)) delete job;
    }
}

// Called only after the queue lock is released; the arrival counter lets waiters detect jobs that
// came while they were not yet waiting.
void JobPoolContainer::signal(int q) {
    std::lock_guard<std::mutex> guard(waitMutex_);
    ++arrivals_[q];
    arrived_[q].notify_one();
}

void JobPoolContainer::waitForJob(int type, std::chrono::milliseconds limit) {
    const int q = type == DOWNLOAD_JOB ? 0 : 1;
    std::unique_lock<std::mutex> lock(waitMutex_);
    // The counter is read under waitMutex_ before the queue check. signal also needs this mutex,
    // so a job enqueued after the check still changes arrivals_ and its wakeup cannot be lost.
    const uint64_t seen = arrivals_[q];
    if (getJobsCount(type) > 0) return;
    // Returns on an arrival, on wakeAll or on timeout. The caller must still pop, and that can
    // fail if another worker took the job first.
    arrived_[q].wait_for(lock, limit, [&] { return arrivals_[q] != seen; });
}

// Bumps both counters, so every waiter of either queue returns whether or not a job exists.
void JobPoolContainer::wakeAll() {
    std::lock_guard<std::mutex> guard(waitMutex_);
    for (int q = 0; q < 2; ++q) {
        ++arrivals_[q];
        arrived_[q].notify_all();
    }
}
