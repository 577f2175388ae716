#include "utility/BinaryLock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace tavix {
namespace {

union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

constexpr int kAttachCount = 0;
constexpr int kMutex = 1;

// A set that another process has just created is usable once its creator has attached (its first
// semop sets sem_otime); until then the mutex may not be initialised yet.
bool waitUntilInitialised(int semId) {
    for (int i = 0; i < 2000; ++i) {
        struct semid_ds ds{};
        SemArg arg;
        arg.buf = &ds;
        if (semctl(semId, 0, IPC_STAT, arg) != 0) return false;
        if (ds.sem_otime != 0) return true;
        struct timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// A root process trusts only a set that root created and owns and that nobody else may change: the
// state of any other set (its mutex, its counter) is another account's to fake.
bool trustedByThisProcess(int semId) {
    if (geteuid() != 0) return true;
    struct semid_ds ds{};
    SemArg arg;
    arg.buf = &ds;
    if (semctl(semId, 0, IPC_STAT, arg) != 0) return false;
    return ds.sem_perm.cuid == 0 && ds.sem_perm.uid == 0 && (ds.sem_perm.mode & 0022) == 0;
}

// Sets whose mutex this process once waited for in vain: later waits do not wait again.
std::mutex& abandonedLock() {
    static std::mutex lock;
    return lock;
}
std::set<int>& abandonedSets() {
    static std::set<int> keys;
    return keys;
}

} // namespace

BinaryLock::~BinaryLock() {
    if (semId_ != -1) finalize();
}

bool BinaryLock::create(const char* path, int id) {
    if (semId_ != -1) return true;
    if (!path) return false;
    key_t key = ftok(path, id);
    if (key == static_cast<key_t>(-1)) return false;
    // Root's set: nobody else may change it. Others share theirs among the users writing one log.
    const int mode = geteuid() == 0 ? 0600 : 0666;

    // A set may be created or removed by another process between the steps: start over then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool created = false;
        int semId = semget(key, 2, 0);
        if (semId == -1) {
            if (errno != ENOENT) return false;
            semId = semget(key, 2, IPC_CREAT | IPC_EXCL | mode);
            if (semId == -1) {
                if (errno == EEXIST) continue;
                return false;
            }
            created = true;
            SemArg arg;
            arg.val = 1;
            if (semctl(semId, kMutex, SETVAL, arg) != 0) {
                semctl(semId, 0, IPC_RMID);
                return false;
            }
        }
        if (!created && !trustedByThisProcess(semId)) return false;
        if (!created && !waitUntilInitialised(semId)) {
            if (errno == EIDRM || errno == EINVAL) continue;
            return false;
        }
        // With undo: a process that dies attached no longer counts, so the last remaining user removes the set.
        struct sembuf attach{kAttachCount, 1, IPC_NOWAIT | SEM_UNDO};
        if (semop(semId, &attach, 1) == 0) {
            semId_ = semId;
            owner_ = getpid();
            return true;
        }
        if (errno != EIDRM && errno != EINVAL) return false;
    }
    return false;
}

bool BinaryLock::wait() {
    if (semId_ == -1) return false;
    {
        std::lock_guard<std::mutex> hold(abandonedLock());
        if (abandonedSets().count(semId_)) return tryTake();
    }
    auto deadline = std::chrono::steady_clock::now() + waitTimeout_;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) {
            struct timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                                    static_cast<long>(left.count() % 1000000000)};
            struct sembuf take{kMutex, -1, SEM_UNDO};
            if (semtimedop(semId_, &take, 1, &timeout) == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
        }
        // The wait ran out: this process does not sit it out again on this set.
        std::lock_guard<std::mutex> hold(abandonedLock());
        abandonedSets().insert(semId_);
        return false;
    }
}

bool BinaryLock::tryTake() {
    struct sembuf take{kMutex, -1, IPC_NOWAIT | SEM_UNDO};
    while (semop(semId_, &take, 1) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool BinaryLock::release() {
    if (semId_ == -1) return false;
    struct sembuf give{kMutex, 1, SEM_UNDO};
    return semop(semId_, &give, 1) == 0;
}

bool BinaryLock::finalize() {
    if (semId_ == -1) return true;
    if (owner_ != getpid()) {
        // A copy inherited across fork: this process never attached (its undo list is empty).
        semId_ = -1;
        return true;
    }
    bool ok = true;
    struct sembuf detach{kAttachCount, -1, IPC_NOWAIT | SEM_UNDO};
    if (semop(semId_, &detach, 1) == 0) {
        if (semctl(semId_, kAttachCount, GETVAL) == 0 && semctl(semId_, 0, IPC_RMID) != 0) ok = false;
    } else {
        ok = false;
    }
    semId_ = -1;
    return ok;
}

} // namespace tavix
