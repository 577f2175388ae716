/*
 * Implements the worker's loop, its control calls, and the pool that owns download workers. The
 * owner drives a worker by storing a new state and waking it, and threadProc reads that state on
 * each turn. When running, it pops a job and publishes it as the current job under the lock while
 * execute runs; afterwards it deletes, requeues or drops the job according to the result. Control
 * calls reach a running job only through that lock, and a resume counter lets a job that paused
 * itself idle the worker without undoing a later resume. The pool keys workers by index: it
 * activates from the low end and deactivates from the high end.
 */
#include "download_engine/WorkerThread.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "download_engine/HttpCommunicator.h"
#include "download_engine/dleLogger.h"

namespace {
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
} // namespace

WorkerThread::WorkerThread() { lock_.init(); }

// A worker that still owns a thread is set to terminating and joined before its lock is destroyed,
// so the thread never uses a deleted lock.
WorkerThread::~WorkerThread() {
    if (hasThread_) {
        workerState_ = WORKER_TERMINATING;
        closeThreadHandle();
    }
    lock_.deleteLock();
}

// The woken_ flag makes a wake that comes before the wait still count, because the predicate is
// already true. Clearing it afterwards consumes that wake, so the next wait runs its full time.
void WorkerThread::idleWait(int ms) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wakeSignal_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return woken_; });
    woken_ = false;
}

void WorkerThread::wake() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        woken_ = true;
        wakeSignal_.notify_all();
    }
    // Also ends a wait in waitForJob, since a worker with an empty queue waits there rather than
    // in idleWait.
    if (jobPool_) jobPool_->wakeAll();
}

bool WorkerThread::init(int jobType, JobPoolContainer* jobPool) {
    // Type 2 and a null pool are refused; the worker stays uninitialised and run will then fail.
    if (jobType == 2 || !jobPool) {
        dleLogger::logError("WorkerThread::init : invalid paramters");
        isInitialized_ = false;
        return false;
    }
    jobType_ = jobType;
    jobPool_ = jobPool;
    isInitialized_ = true;
    return true;
}

void* WorkerThread::threadMain(void* self) {
    static_cast<WorkerThread*>(self)->threadProc();
    return nullptr;
}

bool WorkerThread::run() {
    if (!isInitialized_) {
        dleLogger::logError("Thread is not initialized, so it cannot run");
        return false;
    }
    // The state is set before the thread exists, so threadProc does not find a terminated state
    // and return at once. A new thread stays idle until resume.
    workerState_ = WORKER_IDLE;
    if (hasThread_) {
        dleLogger::logInfo("thread (%d) is already running. Closing it first", static_cast<int>(workerIndex));
        // A second run first ends the old thread, which leaves the state terminated; hence the
        // reset to idle.
        waitTillTerminate();
        workerState_ = WORKER_IDLE;
    }
    const int rc = pthread_create(&thread_, nullptr, &WorkerThread::threadMain, this);
    if (rc != 0) {
        dleLogger::logError("failed to create a new thread. Fatal Error. %d", rc);
        workerState_ = WORKER_TERMINATED;
        return false;
    }
    hasThread_ = true;
    workerIndex = 0;
    return true;
}

bool WorkerThread::pause() {
    if (!isInitialized_ || workerState_ == WORKER_TERMINATED) {
        dleLogger::logWarn("thread is either stopped or not initialized");
        return false;
    }
    dleLogger::logTrace("pausing the thread (%d)", static_cast<int>(workerIndex));
    // The state and the wake come before the lock, so an idle worker reacts even while the lock is
    // busy. The lock then keeps currentJob_ from being cleared and the job requeued or deleted
    // while pauseJob runs.
    workerState_ = WORKER_PAUSE_REQUESTED;
    wake();
    DLELockGuard guard(lock_);
    if (currentJob_) currentJob_->pauseJob();
    return true;
}

bool WorkerThread::resume() {
    if (!isInitialized_ || workerState_ == WORKER_TERMINATED) {
        dleLogger::logWarn("thread is either stopped or not initialized");
        return false;
    }
    dleLogger::logTrace("running the thread (%d)", static_cast<int>(workerIndex));
    workerState_ = WORKER_RUNNING;
    // Counted so that a job returning JOB_PAUSED because of an earlier pause does not idle the
    // worker after this resume; see threadProc.
    ++resumeCount_;
    wake();
    DLELockGuard guard(lock_);
    if (currentJob_) currentJob_->resumeJob();
    return true;
}

bool WorkerThread::terminate() {
    // Only asks the thread to end. The thread is neither joined nor marked terminated here;
    // waitTillTerminate does that.
    if (!isInitialized_ || workerState_ == WORKER_TERMINATED) return true;
    workerState_ = WORKER_TERMINATING;
    wake();
    DLELockGuard guard(lock_);
    if (currentJob_) currentJob_->terminateJob();
    return true;
}

bool WorkerThread::waitTillTerminate() {
    if (!isInitialized_) return true;
    workerState_ = WORKER_TERMINATING;
    wake();
    {
        DLELockGuard guard(lock_);
        if (currentJob_) currentJob_->terminateJob();
    }
    // The wait for the job polls without the lock, so the worker can clear its job meanwhile.
    for (int poll = 1;; ++poll) {
        {
            DLELockGuard guard(lock_);
            if (!currentJob_) break;
            const int32_t s = currentJob_->jobState;
            if (s == STOPPED_STATE || s == COMPLETED_STATE) break;
            if (poll == 300) {
                dleLogger::logWarn("forcing the job (%d) to terminate.", static_cast<int>(currentJob_->jobId));
                currentJob_->forceTerminateJob();
            }
            if (poll >= 1000) {
                dleLogger::logError("job (%d) is still not terminated. Closing the thread handle now",
                                    static_cast<int>(currentJob_->jobId));
                break;
            }
        }
        sleepMs(10);
    }
    closeThreadHandle();
    // Terminated is stored only after the join. pause and resume refuse a worker in this state.
    workerState_ = WORKER_TERMINATED;
    return true;
}

// Forces the job without changing the worker's state, so once execute returns the worker goes on
// with its queue.
void WorkerThread::cancelCurrentJob() {
    DLELockGuard guard(lock_);
    if (currentJob_) currentJob_->forceTerminateJob();
}

void WorkerThread::closeThreadHandle() {
    // hasThread_ prevents a second join. A failed join is only logged, and the handle is dropped
    // anyway.
    if (!hasThread_) return;
    dleLogger::logTrace("trying to close the thread handle (%d)", static_cast<int>(workerIndex));
    if (pthread_join(thread_, nullptr) != 0)
        dleLogger::logError("failed to join with the current worker thread (%d)", static_cast<int>(workerIndex));
    hasThread_ = false;
}

void WorkerThread::threadProc() {
    HttpCommunicator::keepConnectionsOnThisThread();
    BaseJob* held = nullptr;  // a job taken but not yet run
    if (workerState_ == WORKER_TERMINATED) return;
    while (workerState_ != WORKER_TERMINATED) {
        // The state is read once per turn. The checks below use this copy while the owner may
        // store a new one.
        const int32_t state = workerState_;
        if (state == WORKER_TERMINATING) break;
        if (state == WORKER_PAUSE_REQUESTED) {
            int32_t expected = WORKER_PAUSE_REQUESTED;
            // Compare-exchange instead of a store: a resume or terminate stored after the read
            // above is kept rather than overwritten with idle.
            workerState_.compare_exchange_strong(expected, WORKER_IDLE);
            continue;
        }
        if (state == WORKER_IDLE) {
            idleWait(100);
            continue;
        }
        // A job popped earlier but not yet run stays in held, so no second job is popped. With the
        // queue empty, the worker waits up to 100 ms for an arrival or a wake.
        if (!held && !jobPool_->popNextJob(&held, jobType_)) {
            jobPool_->waitForJob(jobType_, std::chrono::milliseconds(100));
            continue;
        }
        if (workerState_ != WORKER_RUNNING) continue;  // the held job runs first once resumed
        BaseJob* job = held;
        held = nullptr;
        {
            DLELockGuard guard(lock_);
            // Published under the lock so that pause, resume, terminate and cancel from other
            // threads reach this job while it runs.
            currentJob_ = job;
        }
        // Resumes counted from here on show the owner wants the worker running, even if this job
        // pauses itself.
        const uint64_t resumesBefore = resumeCount_;
        int result = JOB_FAILED;
        try {
            result = job->execute(workerIndex);
        } catch (...) {
            dleLogger::logError("a job of worker (%d) failed with an exception", static_cast<int>(workerIndex));
            result = JOB_FAILED;
        }
        {
            DLELockGuard guard(lock_);
            currentJob_ = nullptr;
        }
        // JOB_DONE frees the job. Every other result returns it to the front of this worker's
        // queue, except a failed job that reset leaves in error state, which is deleted.
        switch (result) {
        case JOB_DONE:
            delete job;
            break;
        case JOB_FAILED:
            // A failure is retried after the idle poll period, not at once: a write to a full disk or
            // a refused connection would otherwise spin until the error check pauses the download.
            idleWait(100);
            job->reset();
            if (job->jobState == ERROR_STATE) {
                dleLogger::logWarn("WorkerThread::ThreadProc Current job is in Error State which is not recoverable");
                delete job;
            } else {
                jobPool_->enqueueJobAtFront(job, jobType_);
            }
            break;
        case JOB_PAUSED:
            // A job that paused itself with no resume during execute moves the worker from running
            // to idle. Example: resumesBefore is 5, the job pauses and the count is still 5, so
            // the worker idles. If a resume raises the count to 6 between the exchange and the
            // second check, the worker is set running again.
            if (job->jobState == PAUSED_STATE && resumeCount_ == resumesBefore) {
                int32_t expected = WORKER_RUNNING;
                if (workerState_.compare_exchange_strong(expected, WORKER_IDLE) && resumeCount_ != resumesBefore) {
                    expected = WORKER_IDLE;  // a resume came in meanwhile: it wins
                    workerState_.compare_exchange_strong(expected, WORKER_RUNNING);
                }
            }
            // The paused job goes to the front, so it is the first one taken after a resume.
            jobPool_->enqueueJobAtFront(job, jobType_);
            break;
        default:
            jobPool_->enqueueJobAtFront(job, jobType_);
            break;
        }
    }
    // A job held while the worker was paused goes back to the front, so ending the worker loses no
    // job.
    if (held) jobPool_->enqueueJobAtFront(held, jobType_);
}

// ---- pool ---------------------------------------------------------------------------------------

DLEThreadPool::DLEThreadPool() { lock_.init(); }

DLEThreadPool::~DLEThreadPool() {
    terminateAllThreads();
    lock_.deleteLock();
}

bool DLEThreadPool::initThreads(uint32_t n, JobPoolContainer* jobPool, std::chrono::milliseconds gap) {
    // Existing workers are ended first, so a second call replaces the pool.
    terminateAllThreads();
    DLELockGuard guard(lock_);
    for (uint32_t i = 0; i < n; ++i) {
        // Each worker starts idle and inactive; activateNextThread or activateAllThreads sets it
        // working.
        auto* worker = new WorkerThread();
        std::this_thread::sleep_for(gap);
        worker->init(DOWNLOAD_JOB, jobPool);
        if (!worker->run()) {
            dleLogger::logError("Failed to create a new worker thead .");
            delete worker;
            // isInitialized_ is set so that terminateAllThreads does not return early. The lock is
            // released around that call because it takes the lock itself. Workers started before
            // this one are ended and deleted, and the guard releases the lock again on return.
            isInitialized_ = true;
            lock_.freeLock();
            terminateAllThreads();
            lock_.acquireLock();
            isInitialized_ = false;
            return false;
        }
        // Indexes run from 0 to n-1 and are the map keys that the activate and deactivate calls
        // walk in order.
        worker->workerIndex = i;
        workers_[i] = Entry{worker, false};
    }
    isInitialized_ = true;
    return true;
}

// Resumes the lowest-index inactive worker; does nothing when every worker is active.
void DLEThreadPool::activateNextThread() {
    DLELockGuard guard(lock_);
    for (auto& [index, entry] : workers_) {
        if (entry.isActive) continue;
        entry.worker->resume();
        entry.isActive = true;
        ++activeThreadCount_;
        dleLogger::logInfo("activating a thread - %d", static_cast<int>(index));
        return;
    }
}

// Pauses the highest-index active worker, the reverse of activation order. It returns without
// waiting for that worker to reach idle.
void DLEThreadPool::deactivateNextThread() {
    DLELockGuard guard(lock_);
    for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
        if (!it->second.isActive) continue;
        it->second.worker->pause();
        it->second.isActive = false;
        --activeThreadCount_;
        dleLogger::logInfo("deactivating a thread - %d", static_cast<int>(it->first));
        return;
    }
}

// Every worker is resumed, active or not, and the count is set to the map size rather than
// incremented.
void DLEThreadPool::activateAllThreads() {
    DLELockGuard guard(lock_);
    for (auto& [index, entry] : workers_) {
        entry.worker->resume();
        entry.isActive = true;
    }
    activeThreadCount_ = static_cast<uint32_t>(workers_.size());
    dleLogger::logInfo("thread count is %d and active thread count is %d", static_cast<int>(workers_.size()),
                       static_cast<int>(activeThreadCount_));
}

void DLEThreadPool::resumeAllActiveThreads() {
    DLELockGuard guard(lock_);
    for (auto& [index, entry] : workers_)
        if (entry.isActive) entry.worker->resume();
}

// The pool lock is held while polling every 10 ms, so other pool calls wait until the workers
// stop. A worker reaches idle only after its current job returns.
void DLEThreadPool::pauseAllThreads() {
    DLELockGuard guard(lock_);
    if (!isInitialized_) return;
    for (auto& [index, entry] : workers_) entry.worker->pause();
    if (workers_.empty()) return;
    for (;;) {
        bool allIdle = true;
        for (auto& [index, entry] : workers_) {
            const int32_t s = entry.worker->workerState();
            if (s != WORKER_IDLE && s != WORKER_TERMINATED) allIdle = false;
        }
        if (allIdle) return;
        sleepMs(10);
    }
}

void DLEThreadPool::cancelThreadCurrentJob(uint32_t index) {
    DLELockGuard guard(lock_);
    auto it = workers_.find(index);
    if (it != workers_.end()) it->second.worker->cancelCurrentJob();
}

uint32_t DLEThreadPool::workerCount() const {
    DLELockGuard guard(lock_);
    return static_cast<uint32_t>(workers_.size());
}

int32_t DLEThreadPool::workerState(uint32_t index) const {
    DLELockGuard guard(lock_);
    auto it = workers_.find(index);
    // An unknown index reads as terminated, so a caller cannot tell a missing worker from an ended
    // one.
    return it == workers_.end() ? WORKER_TERMINATED : it->second.worker->workerState();
}

void DLEThreadPool::terminateAllThreads() {
    DLELockGuard guard(lock_);
    if (!isInitialized_) return;
    // Every worker is told to end before any is joined. Their jobs wind down together, and the
    // total wait is not the sum of the separate waits.
    for (auto& [index, entry] : workers_) entry.worker->terminate();
    for (auto& [index, entry] : workers_) {
        entry.worker->waitTillTerminate();
        delete entry.worker;
    }
    workers_.clear();
    threadCount_ = 0;
    activeThreadCount_ = 0;
    isInitialized_ = false;
}
