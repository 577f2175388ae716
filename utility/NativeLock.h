// Cross-process try-locks on System V semaphore sets, shared with other installers of the same maker
// that use the same keys: their key derivation (ftok of a key file and an id, of which only the low
// eight bits count), semaphore layout, permissions (0666) and undo/no-wait choices are fixed.
//
// Root processes: a set a root process creates is 0644, so no other account can take or change it.
// A root process trusts only a set that root created and owns (IPC_STAT: creator and owner uid 0);
// finding another account's set under a key, it leaves that set alone and goes on as if the key had
// no set: acquiring succeeds as this object's own hold, probes see nothing held by others, and
// waitUntilReleased does not wait. Any account can create a set under a public key; its state says
// nothing about another installer and must neither block nor stall a root installer.
// Another account finding a root installer's set (which it may read but not change) reads it: a free
// slot or a free mutex is taken as that object's own hold without changing the set, so a set a root
// installer left behind never locks out later installers of other accounts; a held one is held.
//
// NativeLock: a counting lock of `count` slots. Its set has two semaphores: the slot semaphore (free
// slots) and the attach semaphore (NativeLock objects attached in all processes); the last object to
// detach removes the set. SystemLevelMutex: a binary lock, one semaphore (1 free, 0 held), keyed by
// "/tmp"; its set is never removed.
//
// Every change is made with SEM_UNDO, so a process that ends while holding a slot or the mutex (also
// by SIGKILL) gives it back. Nothing here waits except SystemLevelMutex::waitUntilReleased; nothing
// logs. The key file of SystemLevelMutex can be given (tests use their own, so they never touch the
// keys of real installers); every caller in the programs keeps the default "/tmp".
//
// A NativeLock object holds at most one slot: acquireLock on an object that already holds its slot
// answers true and takes no second one.
#pragma once

#include <string>

namespace TavixUtils {

// Where a NativeLock keeps its key file: "/tmp" (or "/tmp/" + name), the user's home folder (or it
// + "/" + name); kLockTypeKeyFile (and any other value) means the name is the key file's full path.
enum LockType : int {
    kLockTypeTemp = 0,
    kLockTypeUserHome = 1,
    kLockTypeKeyFile = 2,
};

class NativeLock {
public:
    NativeLock(int id, int count, LockType type, const char* name = nullptr, bool flag = false);
    ~NativeLock();

    NativeLock(const NativeLock&) = delete;
    NativeLock& operator=(const NativeLock&) = delete;

    // Attaches to the set of the key, creating it (slot semaphore = count) when there is none.
    bool createLock();
    // Takes one slot without waiting; false when none is free.
    bool acquireLock();
    // Gives a held slot back; true when nothing is held.
    bool releaseLock();
    // At least one slot is taken, in any process (true without a set when count > 0).
    bool isLocked();

    // Probe through a temporary object: true when its set cannot be attached or a slot is taken.
    static bool IsLocked(int id, int count, LockType type, const char* name = nullptr, bool flag = false);

    const std::string& keyFile() const { return keyFile_; }

private:
    int id_;
    int set_ = -1;
    int count_;
    bool held_ = false;
    bool untrusted_ = false;  // root found another account's set under the key: none is used
    int readOnlySet_ = -1;    // a root installer's set this account can read but not change
    std::string keyFile_;
    int slotSemaphore_;
    int attachSemaphore_;
};

class SystemLevelMutex {
public:
    explicit SystemLevelMutex(int id, const std::string& keyFile = "/tmp");
    virtual ~SystemLevelMutex();

    SystemLevelMutex(const SystemLevelMutex&) = delete;
    SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

    // Takes the mutex without waiting; false when anyone (also another object here) holds it.
    virtual bool acquireLock();
    virtual bool releaseLock();
    // The set exists and the mutex is held by anyone.
    virtual bool isLocked();
    // Waits until nobody holds the mutex; true at once when its set does not exist.
    virtual bool waitUntilReleased();

    static bool IsLocked(int id, const std::string& keyFile = "/tmp");

private:
    int id_;
    int set_ = -1;
    bool held_ = false;
    std::string keyFile_;
};

} // namespace TavixUtils
