// tavix::BinaryLock: the cross-process mutex of one log file. Every process that writes the same file
// (same path, same inode) attaches to one System V semaphore set keyed by ftok(path, id): semaphore 0
// counts the attached lock objects of all processes, semaphore 1 is the mutex (1 free, 0 held). The set
// is created with permissions 0666 (processes of different users share a log) and removed when its last
// user detaches. The attachment and the mutex are both taken with undo: a process that dies holding the
// mutex frees it, and one that dies attached stops counting, so the set goes with the last process
// that detaches. A set whose only user was killed stays (with no user) until the next user of that
// file detaches. A lock object inherited across fork is not attached in the child: its finalize only
// forgets the set.
//
// wait() gives up after a bounded time (10 s unless set otherwise): a holder that hangs costs the other
// writers that line, never their progress.
#pragma once

#include <chrono>

#include <sys/types.h>

namespace tavix {

class BinaryLock {
public:
    BinaryLock() = default;
    ~BinaryLock();
    BinaryLock(const BinaryLock&) = delete;
    BinaryLock& operator=(const BinaryLock&) = delete;

    // Attaches to the set of (path, id), creating it when nobody has; true when attached (also when
    // attached already). False for a path that does not exist or when the set cannot be had.
    bool create(const char* path, int id);
    // Takes the mutex; false when not attached or when the bounded wait ran out.
    bool wait();
    // Gives the mutex back.
    bool release();
    // Detaches; the last user removes the set. False only when the detach or the removal failed.
    bool finalize();

    bool isAttached() const { return semId_ != -1; }
    void setWaitTimeout(std::chrono::milliseconds timeout) { waitTimeout_ = timeout; }

private:
    int semId_ = -1;
    pid_t owner_ = -1;  // the process that attached
    std::chrono::milliseconds waitTimeout_{10000};
};

} // namespace tavix
