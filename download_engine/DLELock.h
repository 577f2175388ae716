// The download engine's mutex. A system mutex that the engine cannot lock or unlock leaves its state
// undefined, so a refused mutex operation writes one log line and ends the process with a fixed status
// (see the table in DLELock.cpp). The owner calls init before the first use and deleteLock at the end.
#pragma once

#include <pthread.h>

class DLELock {
public:
    DLELock() = default;
    ~DLELock() = default;
    DLELock(const DLELock&) = delete;
    DLELock& operator=(const DLELock&) = delete;

    void init();
    void acquireLock();
    void freeLock();
    void deleteLock();

    // Exit statuses of a refused mutex operation (a parent sees them modulo 256).
    static constexpr int kExitInit = -21;
    static constexpr int kExitAcquire = -22;
    static constexpr int kExitRelease = -23;
    static constexpr int kExitDelete = -24;

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    bool initialised_ = false;
};

// Holds a DLELock for one scope.
class DLELockGuard {
public:
    explicit DLELockGuard(DLELock& lock) : lock_(lock) { lock_.acquireLock(); }
    ~DLELockGuard() { lock_.freeLock(); }
    DLELockGuard(const DLELockGuard&) = delete;
    DLELockGuard& operator=(const DLELockGuard&) = delete;

private:
    DLELock& lock_;
};
