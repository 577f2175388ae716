// A root writer against what other processes and accounts can do to its log: a semaphore set another
// account made under the log's key, a lock another writer keeps, and a log name swapped for a link to
// a root-only file before a rotation. Runs as root (the cases skip otherwise).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"
#include "utility/BinaryLock.h"
#include "utility/LogTargetDefault.h"
#include "utility/Logger.h"
#include "utility/tests/LogTestRoot.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

constexpr int kLogLockId = 11;  // the id log targets key their sets with
constexpr uid_t kNobody = 65534;

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// "Install.log" in `dir`, on a file whose lock key no set uses yet: ftok keeps only the low bits of
// the inode, so a set left by an earlier log elsewhere can share the key. A file whose key is taken is
// kept under another name, so its inode is not handed out again.
std::string LogWithAFreeKey(const TempDir& dir) {
    for (int i = 0; i < 64; ++i) {
        const std::string path = dir.write("Install.log", "");
        key_t key = ftok(path.c_str(), kLogLockId);
        if (key != -1 && semget(key, 0, 0) == -1 && errno == ENOENT) return path;
        fs::rename(path, dir.file("taken-" + std::to_string(i)));
    }
    return dir.write("Install.log", "");
}

// A child process that keeps a log's mutex until it is killed. As another account it makes the set
// itself, open to everyone as any account can; as root it is another writer of the log.
class Holder {
public:
    Holder(const std::string& logPath, bool otherAccount) : key_(ftok(logPath.c_str(), kLogLockId)) {
        if (key_ == -1) return;
        child_ = std::make_unique<testing_support::HoldingChild>([&] {
            if (!otherAccount) {
                auto* lock = new tavix::BinaryLock;  // kept until the child is killed
                return lock->create(logPath.c_str(), kLogLockId) && lock->wait();
            }
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return false;
            int set = semget(key_, 2, IPC_CREAT | IPC_EXCL | 0666);
            // Counter 1 (attached), mutex 0 (held), and an operation so the set counts as set up.
            struct sembuf attach{0, 1, 0};
            return set != -1 && semop(set, &attach, 1) == 0;
        });
    }
    ~Holder() {
        stop();
        int set = key_ == -1 ? -1 : semget(key_, 0, 0);
        if (set != -1) semctl(set, 0, IPC_RMID);
    }
    void stop() {
        if (child_) child_->kill();
    }
    bool holding() const { return child_ && child_->ready(); }
    key_t key() const { return key_; }

private:
    key_t key_ = -1;
    std::unique_ptr<testing_support::HoldingChild> child_;
};

struct RegisteredLog {
    RegisteredLog(const std::string& folder, const char* id, int waitMs) : target(id) {
        EXPECT_TRUE(target.setLogFile("Install.log", folder.c_str()));
        target.setLockWaitTimeoutMs(waitMs);
        registered = tavix::LoggingCore::getInstance()->registerTarget(&target);
    }
    ~RegisteredLog() { tavix::LoggingCore::getInstance()->unregisterTarget(&target); }
    tavix::LogTargetDefault target;
    bool registered = false;
};

// A set another account made under the log's key (and keeps) is not the root writer's lock: the writer
// neither waits for it nor drops a line, and leaves it as it is.
TEST(LogLockTrust, RootWriterIgnoresAnotherAccountsSetAndWritesEveryLine) {
    TAVIX_SKIP_UNLESS_ROOT("another account makes the log's lock set");
    TempDir dir;
    const std::string path = LogWithAFreeKey(dir);
    Holder other(path, true);
    ASSERT_TRUE(other.holding());
    {
        RegisteredLog log(dir.path(), "log-foreign-set", 3000);
        ASSERT_TRUE(log.registered);
        tavix::Logger logger("log-foreign-set");
        for (int i = 0; i < 3; ++i) logger.info("root line %d", i);
    }
    const std::string text = ReadFile(path);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(CountOf(text, "root line " + std::to_string(i)), 1u) << "line " << i << " lost:\n" << text;
    int set = semget(other.key(), 2, 0);
    ASSERT_NE(set, -1) << "the other account's set was removed";
    EXPECT_EQ(semctl(set, 1, GETVAL), 0) << "still held by its maker";
    EXPECT_EQ(semctl(set, 0, GETVAL), 1) << "the root writer attached to it";
}

// Another writer that keeps the lock costs this process one bounded wait, not one per line, and no
// line is lost: without the lock each line is still appended whole.
TEST(LogLockTrust, KeptLockCostsOneBoundedWaitAndNoLine) {
    TempDir dir;
    const std::string path = LogWithAFreeKey(dir);
    Holder writer(path, false);
    ASSERT_TRUE(writer.holding());
    const auto started = std::chrono::steady_clock::now();
    {
        RegisteredLog log(dir.path(), "log-kept-lock", 1000);
        ASSERT_TRUE(log.registered);
        tavix::Logger logger("log-kept-lock");
        for (int i = 0; i < 20; ++i) logger.info("kept line %d", i);
    }
    // Twenty waits of 1 s would take 20 s; the one allowed wait takes 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const std::string text = ReadFile(path);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(CountOf(text, "kept line " + std::to_string(i) + "\n"), 1u) << "line " << i << " lost or cut";
}

// A log name swapped for a link to a root-only file before a rotation: the root writer measures and
// copies only the file it has open, so nothing of the linked file reaches the user's folder.
TEST(LogRotationLinks, RotationCopiesTheOpenLogNeverALinkedFile) {
    TAVIX_SKIP_UNLESS_ROOT("another account plants the link in its log folder");
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("user-logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    const std::string secret = dir.write("root-only/secret", "ROOT-SECRET-MARKER");
    ASSERT_EQ(chmod(dir.file("root-only").c_str(), 0700), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(truncate(secret.c_str(), 11 * 1024 * 1024), 0);  // past the rotation limit

    RegisteredLog log(folder, "log-rotation-link", 2000);
    ASSERT_TRUE(log.registered);
    tavix::Logger logger("log-rotation-link");
    logger.info("before the swap");
    const std::string path = log.target.getLogPath();
    ASSERT_EQ(truncate(path.c_str(), 10 * 1024 * 1024 + 100), 0);  // the live log reached its limit
    // The folder's owner swaps the log's name for a link to the root-only file.
    ASSERT_EQ(rename(path.c_str(), (folder + "/moved.log").c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    // A line stamped 1000 s later makes the next line run the rotation check.
    uint64_t later = (static_cast<uint64_t>(time(nullptr)) + 1000) * 1000;
    log.target.writeLog(tavix::INFO, "", "", "", "", "", "", "stamped", nullptr, later, true);
    logger.info("after the swap");

    bool rotated = false;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (fs::is_symlink(entry.symlink_status())) continue;
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(ReadFile(entry.path().string()).find("ROOT-SECRET-MARKER"), std::string::npos)
            << name << " holds the root-only file's content";
        if (name.rfind("Install ", 0) != 0) continue;
        rotated = true;
        struct stat st{};
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody) << "the copy keeps the log's owner";
        EXPECT_EQ(st.st_mode & 0777, 0644u) << "the copy keeps the log's mode";
        EXPECT_NE(ReadFile(entry.path().string()).find("before the swap"), std::string::npos);
    }
    EXPECT_TRUE(rotated) << "the open log at its limit was not rotated";
    EXPECT_EQ(ReadFile(secret).substr(0, 18), "ROOT-SECRET-MARKER");
    EXPECT_EQ(fs::file_size(secret), 11u * 1024 * 1024);
}

} // namespace
