// One worker thread that takes jobs from one queue of the JobPoolContainer and runs them, with a small
// state machine through which its owner pauses, resumes and ends it (0 pause requested, 1 idle,
// 2 terminating, 3 terminated, 4 running). The worker's lock guards its current job and every call
// into that job from another thread; the worker never holds it around execute. Jobs that must run
// again go back to the front of the worker's own queue, so every write stays on the one writer
// thread (a failed write is retried there, never by a download worker); a failed job waits one idle
// poll period
// (100 ms) first, so that a fault the error policy has not yet decided on is not retried in a spin.
// Idle waits end early when the owner resumes, pauses or ends the worker. DLEThreadPool owns the download workers
// and switches them on and off one at a time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <map>

#include "download_engine/BaseJob.h"
#include "download_engine/DLELock.h"
#include "download_engine/JobPoolContainer.h"

class IThread {
public:
    virtual bool run() = 0;
    virtual bool pause() = 0;
    virtual bool resume() = 0;
    virtual bool terminate() = 0;
    virtual int getCurrentJobHealthTime() = 0;

protected:
    ~IThread() = default;
};

enum WorkerState : int32_t {
    WORKER_PAUSE_REQUESTED = 0,
    WORKER_IDLE = 1,
    WORKER_TERMINATING = 2,
    WORKER_TERMINATED = 3,
    WORKER_RUNNING = 4,
};

class WorkerThread final : public IThread {
public:
    WorkerThread();
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    bool init(int jobType, JobPoolContainer* jobPool);
    bool run() override;
    bool pause() override;
    bool resume() override;
    bool terminate() override;
    // Ends the thread: asks the current job to end, forces it after about 3 s, gives up waiting after
    // about 10 s, then joins the thread.
    bool waitTillTerminate();
    void cancelCurrentJob();
    int getCurrentJobHealthTime() override { return 1; }

    int32_t workerState() const { return workerState_; }
    uint32_t workerIndex = 0;

private:
    static void* threadMain(void* self);
    // Waits up to ms, or until the owner changes the worker's state.
    void idleWait(int ms);
    void wake();
    void threadProc();
    void closeThreadHandle();

    bool isInitialized_ = false;
    DLELock lock_;
    pthread_t thread_{};
    bool hasThread_ = false;
    BaseJob* currentJob_ = nullptr;
    int jobType_ = DOWNLOAD_JOB;
    JobPoolContainer* jobPool_ = nullptr;
    std::atomic<int32_t> workerState_{WORKER_IDLE};
    std::atomic<uint64_t> resumeCount_{0};  // a back-off that began before a resume does not idle the worker
    std::mutex wakeMutex_;
    std::condition_variable wakeSignal_;
    bool woken_ = false;
};

class DLEThreadPool {
public:
    DLEThreadPool();
    ~DLEThreadPool();
    DLEThreadPool(const DLEThreadPool&) = delete;
    DLEThreadPool& operator=(const DLEThreadPool&) = delete;

    // Creates n idle, inactive workers on the download queue, gap apart.
    bool initThreads(uint32_t n, JobPoolContainer* jobPool, std::chrono::milliseconds gap = std::chrono::milliseconds(10));
    void activateNextThread();
    void deactivateNextThread();
    void activateAllThreads();
    void resumeAllActiveThreads();
    // Pauses every worker and returns when each of them is idle (no download job runs any more).
    void pauseAllThreads();
    void cancelThreadCurrentJob(uint32_t index);
    uint32_t getActiveThreadCount() const { return activeThreadCount_; }
    uint32_t workerCount() const;
    // The state of worker i (WORKER_TERMINATED when there is none).
    int32_t workerState(uint32_t index) const;
    void terminateAllThreads();

private:
    struct Entry {
        WorkerThread* worker = nullptr;
        bool isActive = false;
    };
    uint32_t threadCount_ = 0;
    std::atomic<uint32_t> activeThreadCount_{0};
    mutable DLELock lock_;
    bool isInitialized_ = false;
    std::map<uint32_t, Entry> workers_;
};
