// Cross-process locks on real System V semaphore sets. Every test keys its sets by a file or folder
// of its own temporary folder and uses ids whose low byte differs from the keys real installers use,
// and removes whatever set is left at the end (a SystemLevelMutex set is never removed by design).
#include "utility/NativeLock.h"

#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using TavixUtils::NativeLock;
using TavixUtils::SystemLevelMutex;

namespace {

constexpr auto kFullPath = static_cast<TavixUtils::LockType>(2);

// Low bytes 0x31..0x3f: none of them is the low byte of a key real installers use.
constexpr int kId = 0x31;

class NativeLockTest : public ::testing::Test {
protected:
    void SetUp() override { keyFile_ = dir_.write("key", ""); }
    void TearDown() override {
        for (const auto& [file, id] : used_) {
            key_t key = ftok(file.c_str(), id);
            int set = key == -1 ? -1 : semget(key, 0, 0);
            if (set != -1) semctl(set, 0, IPC_RMID);
        }
    }
    // The set of a key, or -1 when none exists; remembered for clean-up.
    int setOf(const std::string& file, int id) {
        used_.emplace_back(file, id);
        key_t key = ftok(file.c_str(), id);
        return key == -1 ? -1 : semget(key, 0, 0);
    }

    testing_support::TempDir dir_{"tavix-lock"};
    std::string keyFile_;
    std::vector<std::pair<std::string, int>> used_;
};

// A child that takes the locks given, reports on a pipe and then waits to be killed.
// With asUser set the child first drops to that account.
pid_t StartHolder(const std::string& keyFile, int id, int readyFd, bool nativeLock, bool mutex, uid_t asUser = 0) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (asUser != 0 && (setgroups(0, nullptr) != 0 || setgid(asUser) != 0 || setuid(asUser) != 0)) _exit(2);
    bool ok = true;
    NativeLock* lock = nativeLock ? new NativeLock(id, 1, kFullPath, keyFile.c_str()) : nullptr;
    SystemLevelMutex* sysMutex = mutex ? new SystemLevelMutex(id, keyFile) : nullptr;
    if (lock) ok = ok && lock->acquireLock();
    if (sysMutex) ok = ok && sysMutex->acquireLock();
    char byte = ok ? '1' : '0';
    if (write(readyFd, &byte, 1) != 1) _exit(2);
    for (;;) pause();
}

bool WaitReady(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 20000) != 1) return false;
    char byte = 0;
    return read(fd, &byte, 1) == 1 && byte == '1';
}

void KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

TEST_F(NativeLockTest, OneSlotExcludesOtherObjectsUntilReleasedAndLastObjectRemovesSet) {
    {
        NativeLock first(kId, 1, kFullPath, keyFile_.c_str());
        NativeLock second(kId, 1, kFullPath, keyFile_.c_str());
        EXPECT_FALSE(first.isLocked());
        ASSERT_TRUE(first.acquireLock());
        EXPECT_TRUE(first.acquireLock()) << "a held object answers true";
        EXPECT_TRUE(second.isLocked());
        EXPECT_FALSE(second.acquireLock());
        ASSERT_TRUE(first.releaseLock());
        EXPECT_TRUE(first.releaseLock()) << "releasing an unheld lock is true";
        EXPECT_FALSE(second.isLocked()) << "the double acquire must not have taken a second slot";
        EXPECT_TRUE(second.acquireLock());
        EXPECT_FALSE(first.acquireLock());
        EXPECT_NE(setOf(keyFile_, kId), -1);
    }
    EXPECT_EQ(setOf(keyFile_, kId), -1) << "the last object to detach removes the set";
}

TEST_F(NativeLockTest, SetLayoutRolesAndPermissionsAreFixed) {
    struct Case {
        bool flag;
        unsigned short slot;
        unsigned short attach;
    };
    for (const Case& c : {Case{false, 0, 1}, Case{true, 1, 0}}) {
        SCOPED_TRACE(c.flag);
        NativeLock lock(kId, 3, kFullPath, keyFile_.c_str(), c.flag);
        NativeLock other(kId, 3, kFullPath, keyFile_.c_str(), c.flag);
        ASSERT_TRUE(lock.acquireLock());
        int set = setOf(keyFile_, kId);
        ASSERT_NE(set, -1);
        EXPECT_EQ(semctl(set, c.slot, GETVAL), 2) << "free slots";
        EXPECT_EQ(semctl(set, c.attach, GETVAL), 2) << "attached objects";
        semid_ds info{};
        union {
            int val;
            semid_ds* buf;
        } arg{};
        arg.buf = &info;
        ASSERT_EQ(semctl(set, 0, IPC_STAT, arg), 0);
        EXPECT_EQ(info.sem_nsems, 2u);
        // Shared with other users' installers; a root process's set is not alterable by anyone else.
        EXPECT_EQ(info.sem_perm.mode & 0777, geteuid() == 0 ? 0644u : 0666u);
    }
}

TEST_F(NativeLockTest, IdsSharingTheLowByteShareOneSet) {
    NativeLock low(0x132, 1, kFullPath, keyFile_.c_str());
    NativeLock high(0x7700132, 1, kFullPath, keyFile_.c_str());
    setOf(keyFile_, 0x32);
    ASSERT_TRUE(low.acquireLock());
    EXPECT_FALSE(high.acquireLock());
    EXPECT_TRUE(NativeLock::IsLocked(0x232, 1, kFullPath, keyFile_.c_str()));
}

TEST_F(NativeLockTest, ProbeOfUnusedKeyIsFalseAndLeavesNoSet) {
    EXPECT_FALSE(NativeLock::IsLocked(0x33, 255, kFullPath, keyFile_.c_str()));
    EXPECT_EQ(setOf(keyFile_, 0x33), -1);
    // A key file that cannot be used counts as locked.
    EXPECT_TRUE(NativeLock::IsLocked(0x33, 255, kFullPath, nullptr));
    EXPECT_TRUE(NativeLock::IsLocked(0x33, 255, kFullPath, dir_.file("no/such/folder/key").c_str()));
}

TEST_F(NativeLockTest, MissingKeyFileIsMadeForTheKeyAndRemovedAgain) {
    const std::string missing = dir_.file("transient-key");
    NativeLock lock(0x34, 1, kFullPath, missing.c_str());
    struct stat st{};
    EXPECT_NE(lstat(missing.c_str(), &st), 0) << "the transient key file is removed";
    EXPECT_TRUE(lock.acquireLock()) << "the set attached while the file existed stays usable";
    EXPECT_TRUE(lock.isLocked());
}

TEST_F(NativeLockTest, HolderKilledBySigkillLeavesBothLocksFree) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const int id = 0x35;
    setOf(keyFile_, id);
    pid_t child = StartHolder(keyFile_, id, ready[1], true, false);
    ASSERT_GT(child, 0);
    const std::string mutexKey = dir_.path();
    setOf(mutexKey, id);
    pid_t mutexChild = StartHolder(mutexKey, id, ready[1], false, true);
    ASSERT_GT(mutexChild, 0);
    bool bothReady = WaitReady(ready[0]) && WaitReady(ready[0]);
    if (!bothReady) {
        KillAndReap(child);
        KillAndReap(mutexChild);
        FAIL() << "holders did not take their locks";
    }

    NativeLock lock(id, 1, kFullPath, keyFile_.c_str());
    SystemLevelMutex mutex(id, mutexKey);
    EXPECT_TRUE(lock.isLocked());
    EXPECT_FALSE(lock.acquireLock());
    EXPECT_TRUE(SystemLevelMutex::IsLocked(id, mutexKey));
    EXPECT_FALSE(mutex.acquireLock());

    KillAndReap(child);
    KillAndReap(mutexChild);
    close(ready[0]);
    close(ready[1]);

    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(lock.acquireLock());
    EXPECT_FALSE(SystemLevelMutex::IsLocked(id, mutexKey));
    EXPECT_TRUE(mutex.acquireLock());
}

TEST_F(NativeLockTest, SetOfKilledHolderIsRemovedByTheLastLiveObject) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const int id = 0x36;
    setOf(keyFile_, id);
    pid_t child = StartHolder(keyFile_, id, ready[1], true, false);
    ASSERT_GT(child, 0);
    bool ok = WaitReady(ready[0]);
    {
        NativeLock lock(id, 1, kFullPath, keyFile_.c_str());
        KillAndReap(child);
        close(ready[0]);
        close(ready[1]);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(lock.acquireLock());
    }
    EXPECT_EQ(setOf(keyFile_, id), -1);
}

TEST_F(NativeLockTest, SystemLevelMutexExcludesObjectsAndWaitsForRelease) {
    const std::string key = dir_.path();
    const int id = 0x37;
    setOf(key, id);
    SystemLevelMutex unused(id, key);
    EXPECT_TRUE(unused.waitUntilReleased()) << "no set: nothing to wait for";
    EXPECT_FALSE(unused.isLocked());
    EXPECT_EQ(setOf(key, id), -1) << "probes and waits create no set";

    SystemLevelMutex holder(id, key);
    ASSERT_TRUE(holder.acquireLock());
    EXPECT_TRUE(holder.acquireLock());
    SystemLevelMutex other(id, key);
    EXPECT_TRUE(other.isLocked());
    EXPECT_FALSE(other.acquireLock());

    std::atomic<bool> released{false};
    std::atomic<bool> sawRelease{false};
    bool waited = false;
    std::thread waiter([&] {
        waited = other.waitUntilReleased();
        sawRelease = released.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    ASSERT_TRUE(holder.releaseLock());
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(sawRelease) << "waitUntilReleased returned while the mutex was held";
    EXPECT_FALSE(other.isLocked()) << "the waiter gives the mutex back";
    EXPECT_TRUE(other.acquireLock());
    EXPECT_TRUE(other.releaseLock());
    EXPECT_NE(setOf(key, id), -1) << "the mutex's set stays";
}

// Any account can make a set under a public key and hold it. A root installer trusts no set another
// account made: it takes its lock, its probes see nothing held, and the other set is left alone. The
// sets root makes, on the other hand, no other account can take.
TEST_F(NativeLockTest, RootIgnoresOtherAccountsSetsAndOthersCannotTakeRootsSets) {
    TAVIX_SKIP_UNLESS_ROOT("another account makes and takes semaphore sets");
    constexpr uid_t kNobody = 65534;
    const int lockId = 0x3a, mutexId = 0x3b, rootLockId = 0x3c, rootMutexId = 0x3d;
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(keyFile_.c_str(), 0644), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t lockHolder = StartHolder(keyFile_, lockId, ready[1], true, false, kNobody);
    pid_t mutexHolder = StartHolder(keyFile_, mutexId, ready[1], false, true, kNobody);
    close(ready[1]);
    bool held = WaitReady(ready[0]) && WaitReady(ready[0]);
    close(ready[0]);
    int foreignLock = setOf(keyFile_, lockId);
    int foreignMutex = setOf(keyFile_, mutexId);
    setOf(keyFile_, rootLockId);
    setOf(keyFile_, rootMutexId);
    if (!held) {
        KillAndReap(lockHolder);
        KillAndReap(mutexHolder);
        FAIL() << "the other account could not hold its sets";
    }
    {
        NativeLock lock(lockId, 1, kFullPath, keyFile_.c_str());
        EXPECT_FALSE(NativeLock::IsLocked(lockId, 1, kFullPath, keyFile_.c_str()));
        EXPECT_TRUE(lock.acquireLock()) << "another account's set made a root installer see an installer";
        EXPECT_TRUE(lock.isLocked());
        EXPECT_TRUE(lock.releaseLock());
        SystemLevelMutex mutex(mutexId, keyFile_);
        EXPECT_FALSE(SystemLevelMutex::IsLocked(mutexId, keyFile_));
        EXPECT_TRUE(mutex.acquireLock()) << "another account's set made a root installer see an installer";
        EXPECT_TRUE(mutex.releaseLock());
        // No wait on another account's set (a waiter that hangs is freed by ending the holder below).
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            mutex.waitUntilReleased();
            returned = true;
        });
        for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(returned) << "a root installer waits on another account's set";
        if (!returned) {
            KillAndReap(mutexHolder);
            mutexHolder = -1;
        }
        waiter.join();
    }
    // The other account's sets are as it left them: still there and still held.
    EXPECT_EQ(semctl(foreignLock, 0, GETVAL), 0);
    if (mutexHolder > 0) {
        EXPECT_EQ(semctl(foreignMutex, 0, GETVAL), 0);
    }
    KillAndReap(lockHolder);
    if (mutexHolder > 0) KillAndReap(mutexHolder);

    // Root's own sets: no other account can change them. While root holds them, they are held for
    // that account too; once free, that account goes on with a hold of its own and the sets unchanged,
    // so a set a root installer leaves behind never locks out a later installer of another account.
    NativeLock rootLock(rootLockId, 1, kFullPath, keyFile_.c_str());
    ASSERT_TRUE(rootLock.createLock());
    SystemLevelMutex rootMutex(rootMutexId, keyFile_);
    int rootLockSet = -1, rootMutexSet = -1;
    auto otherAccount = [&](bool expectFree) {
        pid_t other = fork();
        if (other == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
            NativeLock theirs(rootLockId, 1, kFullPath, keyFile_.c_str());
            SystemLevelMutex theirMutex(rootMutexId, keyFile_);
            const int lockBefore = semctl(rootLockSet, 0, GETVAL);
            const int mutexBefore = semctl(rootMutexSet, 0, GETVAL);
            const bool took = theirs.acquireLock() && theirMutex.acquireLock();
            const bool sawHeld = NativeLock::IsLocked(rootLockId, 1, kFullPath, keyFile_.c_str()) &&
                                 SystemLevelMutex::IsLocked(rootMutexId, keyFile_);
            const bool unchanged = semctl(rootLockSet, 0, GETVAL) == lockBefore &&
                                   semctl(rootMutexSet, 0, GETVAL) == mutexBefore;
            if (!unchanged) _exit(3);
            if (expectFree) _exit(took ? 0 : 4);
            _exit(!took && sawHeld ? 0 : 5);
        }
        int status = -1;
        if (other < 0 || waitpid(other, &status, 0) != other) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_TRUE(rootLock.acquireLock());
    ASSERT_TRUE(rootMutex.acquireLock());
    rootLockSet = setOf(keyFile_, rootLockId);
    rootMutexSet = setOf(keyFile_, rootMutexId);
    ASSERT_NE(rootLockSet, -1);
    ASSERT_NE(rootMutexSet, -1);
    EXPECT_EQ(otherAccount(false), 0) << "another account took or changed a root installer's held set";
    ASSERT_TRUE(rootLock.releaseLock());
    ASSERT_TRUE(rootMutex.releaseLock());
    EXPECT_EQ(otherAccount(true), 0) << "a free root installer's set locked out or was changed by another account";
    EXPECT_FALSE(rootLock.isLocked());
    EXPECT_FALSE(rootMutex.isLocked());
}
