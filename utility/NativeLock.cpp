#include "utility/NativeLock.h"

#include "utility/FileUtils.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TavixUtils {
namespace {

// Shared with other installers' processes of any user; a root installer's own sets are not alterable
// by anyone else.
constexpr int kSetPermissions = 0666;
constexpr int kRootSetPermissions = 0644;

union SemArg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

std::string KeyFileFor(LockType type, const char* name) {
    const bool hasName = name && *name;
    std::string folder;
    switch (type) {
    case kLockTypeTemp:
        folder = "/tmp";
        break;
    case kLockTypeUserHome:
        if (!FileUtils::GetDirectoryPath(FileUtils::kUserHome, folder) || folder.empty()) return std::string();
        break;
    default:
        return hasName ? std::string(name) : std::string();
    }
    return hasName ? folder + "/" + name : folder;
}

bool SemOp(int set, unsigned short index, short delta, short flags) {
    sembuf op{index, delta, flags};
    for (;;) {
        if (semop(set, &op, 1) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// A root process trusts only a set that root created and owns: another account's set tells nothing
// about other installers (anyone could have made it and hold it).
bool TrustedSet(int set) {
    if (geteuid() != 0) return true;
    semid_ds ds{};
    SemArg arg{};
    arg.buf = &ds;
    if (semctl(set, 0, IPC_STAT, arg) == -1) return false;
    return ds.sem_perm.cuid == 0 && ds.sem_perm.uid == 0;
}

// Opens the set of the key, or creates it with `semaphores` semaphores and `initial` in the
// semaphore `index`. -1 on failure; kUntrustedSet (with nothing attached) when a root process finds a
// set of another account under the key.
constexpr int kUntrustedSet = -2;
int OpenOrCreateSet(key_t key, int semaphores, unsigned short index, int initial) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int set = semget(key, semaphores, 0);
        if (set != -1) return TrustedSet(set) ? set : kUntrustedSet;
        if (errno != ENOENT) return -1;
        set = semget(key, semaphores,
                     IPC_CREAT | IPC_EXCL | (geteuid() == 0 ? kRootSetPermissions : kSetPermissions));
        if (set == -1) {
            if (errno == EEXIST) continue; // created by another process in between
            return -1;
        }
        SemArg arg{};
        arg.val = initial;
        if (semctl(set, index, SETVAL, arg) == -1) {
            semctl(set, 0, IPC_RMID);
            return -1;
        }
        return set;
    }
    return -1;
}

} // namespace

NativeLock::NativeLock(int id, int count, LockType type, const char* name, bool flag)
    : id_(id), count_(count), keyFile_(KeyFileFor(type, name)), slotSemaphore_(flag ? 1 : 0),
      attachSemaphore_(flag ? 0 : 1) {
    if (keyFile_.empty()) return;
    struct stat st{};
    if (lstat(keyFile_.c_str(), &st) == 0 || errno != ENOENT) {
        createLock();
        return;
    }
    // ftok needs something on disk: a transient empty file, never through a link.
    int fd = open(keyFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1) {
        createLock();
        return;
    }
    close(fd);
    createLock();
    unlink(keyFile_.c_str());
}

NativeLock::~NativeLock() {
    releaseLock();
    if (set_ != -1) {
        if (SemOp(set_, static_cast<unsigned short>(attachSemaphore_), -1, IPC_NOWAIT | SEM_UNDO) &&
            semctl(set_, attachSemaphore_, GETVAL) == 0)
            semctl(set_, 0, IPC_RMID);
        set_ = -1;
    }
}

bool NativeLock::createLock() {
    if (set_ != -1 || untrusted_) return true;
    if (keyFile_.empty()) return false;
    key_t key = ftok(keyFile_.c_str(), id_);
    if (key == -1) return false;
    int set = OpenOrCreateSet(key, 2, static_cast<unsigned short>(slotSemaphore_), count_);
    if (set == kUntrustedSet) {
        // Root goes on without that set: its slots are this object's own hold only.
        untrusted_ = true;
        return true;
    }
    if (set == -1) return false;
    if (!SemOp(set, static_cast<unsigned short>(attachSemaphore_), 1, SEM_UNDO)) {
        if (errno != EACCES) return false;
        // A root installer's set: this account may read it, never change it.
        readOnlySet_ = set;
        return true;
    }
    set_ = set;
    return true;
}

bool NativeLock::acquireLock() {
    if (!createLock()) return false;
    if (held_) return true;
    if (readOnlySet_ != -1) {
        // A free slot in a root installer's set: held as this object's own, without a slot of that set.
        if (semctl(readOnlySet_, slotSemaphore_, GETVAL) <= 0) return false;
        held_ = true;
        return true;
    }
    if (!untrusted_ && !SemOp(set_, static_cast<unsigned short>(slotSemaphore_), -1, IPC_NOWAIT | SEM_UNDO))
        return false;
    held_ = true;
    return true;
}

bool NativeLock::releaseLock() {
    if (!held_) return true;
    if (set_ != -1 && !SemOp(set_, static_cast<unsigned short>(slotSemaphore_), 1, SEM_UNDO)) return false;
    held_ = false;
    return true;
}

bool NativeLock::isLocked() {
    if (untrusted_) return held_;
    if (readOnlySet_ != -1) {
        int value = semctl(readOnlySet_, slotSemaphore_, GETVAL);
        return held_ || value == -1 || value < count_;
    }
    if (set_ == -1) return count_ > 0;
    int value = semctl(set_, slotSemaphore_, GETVAL);
    if (value == -1) return count_ > 0;
    return value < count_;
}

bool NativeLock::IsLocked(int id, int count, LockType type, const char* name, bool flag) {
    NativeLock probe(id, count, type, name, flag);
    if (!probe.createLock()) return true;
    return probe.isLocked();
}

SystemLevelMutex::SystemLevelMutex(int id, const std::string& keyFile) : id_(id), keyFile_(keyFile) {}

SystemLevelMutex::~SystemLevelMutex() { releaseLock(); }

bool SystemLevelMutex::acquireLock() {
    if (held_) return true;
    key_t key = ftok(keyFile_.c_str(), id_);
    if (key == -1) return false;
    int set = OpenOrCreateSet(key, 1, 0, 1);
    if (set == kUntrustedSet) {
        // Root goes on without a set another account made: its state is not another installer's.
        held_ = true;
        return true;
    }
    if (set == -1) return false;
    if (!SemOp(set, 0, -1, IPC_NOWAIT | SEM_UNDO)) {
        // A root installer's set, which this account may read but not change: free means no installer
        // holds it, and the mutex is held as this object's own, without that set.
        if (errno != EACCES || semctl(set, 0, GETVAL) != 1) return false;
        held_ = true;
        return true;
    }
    set_ = set;
    held_ = true;
    return true;
}

bool SystemLevelMutex::releaseLock() {
    if (!held_) return true;
    if (set_ == -1) {
        // Held without a set (see acquireLock).
        held_ = false;
        return true;
    }
    if (!SemOp(set_, 0, 1, SEM_UNDO)) return false;
    set_ = -1;
    held_ = false;
    return true;
}

bool SystemLevelMutex::isLocked() {
    key_t key = ftok(keyFile_.c_str(), id_);
    if (key == -1) return false;
    int set = semget(key, 1, 0);
    if (set == -1 || !TrustedSet(set)) return held_;
    return semctl(set, 0, GETVAL) == 0;
}

bool SystemLevelMutex::waitUntilReleased() {
    key_t key = ftok(keyFile_.c_str(), id_);
    if (key == -1) return false;
    int set = semget(key, 1, 0);
    if (set == -1) return errno == ENOENT;
    if (!TrustedSet(set)) return true;  // never waits on another account's set
    if (!SemOp(set, 0, -1, SEM_UNDO)) return false;
    bool given = SemOp(set, 0, 1, SEM_UNDO);
    if (!held_) set_ = set;
    return given;
}

bool SystemLevelMutex::IsLocked(int id, const std::string& keyFile) {
    SystemLevelMutex probe(id, keyFile);
    return probe.isLocked();
}

} // namespace TavixUtils
