// tavix::BinaryLock: the cross-process mutex of one log file. Every process that writes the same file
// (same path, same inode) attaches to one System V semaphore set keyed by ftok(path, id): semaphore 0
// counts the attached lock objects of all processes, semaphore 1 is the mutex (1 free, 0 held). A set
// made by a root process is 0600 (nobody else can change it); one made by any other user is 0666
// (processes of different users share a log). The set is removed when its last user detaches. The
// attachment and the mutex are both taken with undo: a process that dies holding the mutex frees it,
// and one that dies attached stops counting, so the set goes with the last process that detaches. A
// set whose only user was killed stays (with no user) until the next user of that file detaches. A
// lock object inherited across fork is not attached in the child: its finalize only forgets the set.
//
// A root process attaches only to a set that root created and owns and that others cannot change;
// any other set under the key is left alone and create() fails (the writer goes on without the lock).
//
// wait() gives up after a bounded time (10 s unless set otherwise), and a process waits so at most
// once per set: after one wait ran out, later waits of the process on that set only try the mutex
// without waiting. A holder that hangs, or another account that keeps the mutex, costs a process one
// bounded wait, never one per line.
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
    // attached already). False for a path that does not exist, when the set cannot be had, or (in a
    // root process) when the set under the key is not one root made and alone may change.
    bool create(const char* path, int id);
    // Takes the mutex; false when not attached, when the bounded wait ran out, or (after a wait of this
    // process on the key ran out once) when the mutex is not free right now.
    bool wait();
    // Gives the mutex back.
    bool release();
    // Detaches; the last user removes the set. False only when the detach or the removal failed.
    bool finalize();

    bool isAttached() const { return semId_ != -1; }
    void setWaitTimeout(std::chrono::milliseconds timeout) { waitTimeout_ = timeout; }

private:
    bool tryTake();

    int semId_ = -1;
    pid_t owner_ = -1;  // the process that attached
    std::chrono::milliseconds waitTimeout_{10000};
};

} // namespace tavix
