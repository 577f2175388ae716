// The engine's file access: writes at offsets, pre-allocation, renames that never replace, space and
// quota checks, and failures of the file system (injected ENOSPC and EIO, a real EACCES in an
// unprivileged child) carried to the public codes through the error policy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "FaultyFileSystem.h"
#include "download_engine/DLEErrorHandler.h"
#include "download_engine/DLEFileUtil.h"
#include "download_engine/DLELock.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/dleUtilities.h"
#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"

using testing_support::ReadFile;
using testing_support::TempDir;

namespace {

// The wait handed to each DLEFileUtil and used as the open retry in DownloadTiming; at one
// millisecond the retried opens these tests provoke finish quickly.
constexpr auto kFast = std::chrono::milliseconds(1);

// Views the string's characters as the unsigned bytes the file calls take; with a literal such as
// Bytes("tail") the temporary string, and so the pointer, lasts until the end of the enclosing
// call.
const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The public record the policy makes of a file error packet.
ErrorStruct Decide(const InternalErrorPacket& packet, int& action) {
    // A fresh handler for each packet, so the record read back holds only what this packet
    // produced.
    DLEErrorHandler handler;
    // The returned value is the action, compared with the DLE_ACTION_* constants by the callers.
    action = handler.processErrorPacket(packet);
    ErrorStruct record;
    // Fills the public record (errorType, isResumable, message) from the packet just processed.
    handler.getLastErrorPacket(record);
    return record;
}

} // namespace

TEST(FileLayer, WritesAtOffsetsIntoAPresizedFile) {
    TempDir dir;
    std::string path = dir.file("out.zrmdownload");
    uint64_t code = 0;
    ASSERT_TRUE(dleUtilities::createFile(path, code));
    // Pre-sizes the empty file to 1 << 20 = 1,048,576 bytes.
    ASSERT_TRUE(dleUtilities::extendFileSize(path, code, 1 << 20));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    // st_blocks counts 512-byte units, so at least 2048 of them means the whole megabyte is
    // allocated.
    EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);  // the blocks are reserved, not a hole
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The real file system, with no faults injected.
    DLEFileUtil file(DLEFileSystem::posix(), kFast);
    ASSERT_TRUE(file.init(path));
    // The tail is written before the head to show segments may land at any offset in any order.
    ASSERT_TRUE(file.writeSegment(700000, Bytes("tail"), 4));
    ASSERT_TRUE(file.writeSegment(0, Bytes("head"), 4));
    std::string content = ReadFile(path);
    EXPECT_EQ(content.substr(0, 4), "head");
    EXPECT_EQ(content.substr(4, 10), std::string(10, '\0'));  // bytes not yet downloaded are zero
    EXPECT_EQ(content.substr(700000, 4), "tail");

    unsigned char buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), 'z');
    uint64_t got = 0;
    // From offset 1,048,574 only two of the eight requested bytes exist: got is 2 and buffer[2]
    // keeps its 'z', so nothing past the copied bytes is touched.
    ASSERT_TRUE(file.readSegment((1 << 20) - 2, buffer, 8, &got));  // a short read copies what is there
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buffer[2], 'z');

    std::unique_ptr<unsigned char[]> all;
    uint64_t length = 99;
    // length starts at 99 to show it is overwritten; reading from exactly the file size yields
    // zero bytes and a buffer whose first byte is a terminating zero.
    ASSERT_TRUE(file.readCompleteFile(all, length, 1 << 20));  // from the end: empty, terminated
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(all[0], 0);
    ASSERT_TRUE(file.readCompleteFile(all, length, 700000));
    // From 700000 the rest of the file is 1,048,576 - 700,000 = 348,576 bytes, and the byte after
    // them is a terminating zero, so the buffer holds length + 1 bytes.
    EXPECT_EQ(length, (1u << 20) - 700000);
    EXPECT_EQ(all[length], 0);

    // Shrinking works too, and createFile empties an existing file.
    ASSERT_TRUE(dleUtilities::extendFileSize(path, code, 10));
    // Sizing to 10 keeps "head" and six zero bytes and drops everything after.
    EXPECT_EQ(ReadFile(path), std::string("head") + std::string(6, '\0'));
    ASSERT_TRUE(dleUtilities::createFile(path, code));
    EXPECT_EQ(ReadFile(path), "");
}

TEST(FileLayer, ClosedOrMissingFiles) {
    TempDir dir;
    // No faults are set; the faulty file system is used only to count the open calls.
    FaultyFileSystem fs;
    DLEFileUtil file(fs, kFast);
    // Writing before init fails.
    EXPECT_FALSE(file.writeSegment(0, Bytes("x"), 1));  // not opened: refused
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(file.init(dir.file("missing")));
    // uses() counts every call, faulted or not, so this shows init tries the open twice before
    // giving up.
    EXPECT_EQ(fs.uses(FaultyFileSystem::Open), 2);  // two attempts
    // The retry wait is kFast, so both attempts together stay well under the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    InternalErrorPacket packet = file.getLastError();
    EXPECT_EQ(packet.type, ERROR_FILE_SYSTEM);
    // The packet keeps the raw errno of the failed open.
    EXPECT_EQ(packet.code, ENOENT);

    uint64_t code = 0;
    // Deleting a file that is not there counts as success.
    EXPECT_TRUE(dleUtilities::deleteFile(dir.file("missing"), code));
    EXPECT_FALSE(dleUtilities::deleteFile("", code));
    // The empty path is refused with a code that reads as -80 when taken as signed.
    EXPECT_EQ(static_cast<int64_t>(code), -80);
    // A file that cannot be opened is not reported as pre-sized.
    EXPECT_FALSE(dleUtilities::extendFileSize(dir.file("missing"), code, 100));
    // A failed open during sizing reports its raw errno rather than success.
    EXPECT_EQ(code, static_cast<uint64_t>(ENOENT));

    // A link in place of the file is not followed.
    std::string target = dir.write("target", "keep");
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    // ELOOP is the error an open gives when it refuses to follow a final symbolic link; the
    // target's content is checked unchanged below.
    EXPECT_FALSE(dleUtilities::createFile(dir.file("link"), code));
    EXPECT_EQ(code, static_cast<uint64_t>(ELOOP));
    EXPECT_EQ(ReadFile(target), "keep");
}

// Injected failures, through the file access and the error policy to the public code.
TEST(FileLayer, InjectedFailuresGiveThePublicCodes) {
    // Each case: the call to fail, the errno injected into it, and the public type, action and
    // resumable flag the policy must give; disk full and quota are resumable, an I/O error is not.
    const struct {
        const char* name;
        FaultyFileSystem::Call call;
        int error;
        int32_t errorType;
        int32_t action;
        bool resumable;
    } cases[] = {
        {"disk full on write", FaultyFileSystem::Pwrite, ENOSPC, DLE_ERROR_DISK_FULL, DLE_ACTION_PAUSE, true},
        {"quota on write", FaultyFileSystem::Pwrite, EDQUOT, DLE_ERROR_DISK_FULL, DLE_ACTION_PAUSE, true},
        {"i/o error on write", FaultyFileSystem::Pwrite, EIO, DLE_ERROR_FILE_SYSTEM, DLE_ACTION_PAUSE, false},
        {"i/o error on read", FaultyFileSystem::Pread, EIO, DLE_ERROR_FILE_SYSTEM, DLE_ACTION_PAUSE, false},
        {"read-only volume", FaultyFileSystem::Pwrite, EROFS, DLE_ERROR_ACCESS_DENIED, DLE_ACTION_PAUSE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, 64-byte file and file system, so faults and use counts
        // never carry over between cases.
        TempDir dir;
        std::string path = dir.write("f", std::string(64, 'a'));
        FaultyFileSystem fs;
        DLEFileUtil file(fs, kFast);
        ASSERT_TRUE(file.init(path));
        // The fault is armed after init so the open succeeds; the default count makes every later
        // use of the call fail.
        fs.failCall(c.call, c.error);
        unsigned char buffer[4] = {};
        // Four bytes at offset 8 lie inside the 64-byte file, so only the injected errno can make
        // the call fail.
        bool ok = c.call == FaultyFileSystem::Pwrite ? file.writeSegment(8, Bytes("abcd"), 4)
                                                     : file.readSegment(8, buffer, 4);
        EXPECT_FALSE(ok);
        InternalErrorPacket packet = file.getLastError();
        EXPECT_EQ(packet.type, ERROR_FILE_SYSTEM);
        if (c.call == FaultyFileSystem::Pwrite) {
            EXPECT_EQ(packet.message, "Failed to write the segment in the file which is to be downloaded");
        }
        int action = -1;
        // Runs the packet through the error policy to get the public record and action.
        ErrorStruct record = Decide(packet, action);
        EXPECT_EQ(record.errorType, c.errorType);
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(record.isResumable, c.resumable);
    }
}

// Pre-allocation on a full disk fails with the disk-full code and leaves no file behind; a start that
// cannot pre-allocate reports -30 with the path.
TEST(FileLayer, PreallocationOnAFullDisk) {
    TempDir dir;
    std::string path = dir.file("big.zrmdownload");
    FaultyFileSystem fs;
    uint64_t code = 0;
    ASSERT_TRUE(dleUtilities::createFile(path, code, fs));
    fs.failCall(FaultyFileSystem::Fallocate, ENOSPC);
    // With its fourth argument false, sizing fails, reports kDLECodeDiskFull instead of the raw
    // ENOSPC, and the file is removed.
    EXPECT_FALSE(dleUtilities::extendFileSize(path, code, 1 << 20, false, fs));
    EXPECT_EQ(code, static_cast<uint64_t>(kDLECodeDiskFull));
    EXPECT_FALSE(dleUtilities::isFilePresent(path));

    DownloadTiming timing;
    timing.createFileWaits.assign(3, std::chrono::milliseconds(0));
    // Four entries for the extend step; four fallocate attempts are expected below, matching this
    // count.
    timing.extendFileWaits.assign(4, std::chrono::milliseconds(1));
    timing.fileOpenRetry = kFast;
    // The download data runs every file call through the faulty file system, so the faults armed
    // below reach it.
    DownloadGlobalData data(fs, timing);
    DLEInputStruct input;
    input.serverfullpath = "https://h/big";
    // The file names checked below come from the last part of the URL inside this folder.
    input.targetDirectory = dir.path();
    ASSERT_TRUE(data.initialize(&input));
    // A known remote size makes initializeFileDownload pre-allocate 1 MiB.
    data.isRemoteSizeKnown = true;
    data.remoteFileSize = 1 << 20;
    // Resets the use counts, so the count checked below covers only this attempt, and drops the
    // earlier fault before a new one is armed.
    fs.clear();
    fs.failCall(FaultyFileSystem::Fallocate, ENOSPC);
    EXPECT_FALSE(data.initializeFileDownload());
    EXPECT_EQ(fs.uses(FaultyFileSystem::Fallocate), 4);  // four attempts
    ErrorStruct record = data.lastError();
    EXPECT_EQ(record.errorType, DLE_ERROR_DISK_FULL);
    // The message carries the full path of the file that could not be pre-allocated.
    EXPECT_EQ(record.errorMessage, "The disk is full to create file at:" + dir.file("big.zrmdownload"));
    EXPECT_FALSE(dleUtilities::isFilePresent(dir.file("big.zrmdownload")));
    // Neither the download file nor its .zrmd companion is left behind.
    EXPECT_FALSE(dleUtilities::isFilePresent(dir.file("big.zrmdownload.zrmd")));

    // The third attempt succeeds: the download is prepared.
    fs.clear();
    // Fails uses one and two with EIO (nth 1, count 2); the third attempt, within the four
    // allowed, succeeds.
    fs.failCall(FaultyFileSystem::Fallocate, EIO, 1, 2);
    EXPECT_TRUE(data.initializeFileDownload());
    struct stat st {};
    ASSERT_EQ(stat(dir.file("big.zrmdownload").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
}

// A real permission failure: an unprivileged child cannot create the file in a folder of root's.
TEST(FileLayer, AccessDeniedInAnUnprivilegedChild) {
    TAVIX_SKIP_UNLESS_ROOT("the child drops to another account");
    TempDir dir;
    // Others may enter and list the folder but not write in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string path = dir.file("denied.zrmdownload");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The identity change happens in a child because it cannot be undone in the test process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A stuck child is ended by SIGALRM, which the parent sees as not exiting normally.
        alarm(10);
        close(pipeFds[0]);
        // The group is changed first because, once the user id is no longer root, changing the
        // group is not permitted; exit status 3 marks a failed drop.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        uint64_t code = 0;
        bool created = dleUtilities::createFile(path, code);
        // The created flag and the code travel to the parent as two 64-bit values.
        int64_t reply[2] = {created ? 1 : 0, static_cast<int64_t>(code)};
        if (write(pipeFds[1], reply, sizeof reply) != sizeof reply) _exit(4);
        _exit(0);
    }
    // Closing the parent's write end makes the read return end-of-file instead of blocking if the
    // child exits without writing.
    close(pipeFds[1]);
    // The -1 values show whether a reply arrived at all.
    int64_t reply[2] = {-1, -1};
    ssize_t n = read(pipeFds[0], reply, sizeof reply);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Status 0 is reached only after the ids were dropped and the whole reply was written.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply[0], 0);
    EXPECT_EQ(reply[1], EACCES);

    InternalErrorPacket packet;
    packet.type = ERROR_FILE_SYSTEM;
    // The child's real EACCES is passed through the same policy as the injected errors.
    packet.code = reply[1];
    int action = -1;
    ErrorStruct record = Decide(packet, action);
    EXPECT_EQ(record.errorType, DLE_ERROR_ACCESS_DENIED);
    EXPECT_EQ(action, DLE_ACTION_PAUSE);
    EXPECT_TRUE(record.isResumable);
}

TEST(FileLayer, RenameNeverReplaces) {
    TempDir dir;
    std::string from = dir.write("from", "new");
    std::string to = dir.write("to", "old");
    uint64_t code = 0;
    // The destination comes first and the source second; an existing destination gives EEXIST and
    // both files keep their content.
    EXPECT_FALSE(dleUtilities::renameFile(to, from, code));
    EXPECT_EQ(code, static_cast<uint64_t>(EEXIST));
    EXPECT_EQ(ReadFile(to), "old");
    EXPECT_EQ(ReadFile(from), "new");
    ErrorStruct record;
    // EEXIST maps to the public file-exists type.
    DLEErrorHandler::getErrorPktFromPlatformErrorCodes(static_cast<int64_t>(code), record, from);
    EXPECT_EQ(record.errorType, DLE_ERROR_FILE_EXISTS);

    // With a free destination the rename moves the source.
    EXPECT_TRUE(dleUtilities::renameFile(dir.file("moved"), from, code));
    EXPECT_EQ(ReadFile(dir.file("moved")), "new");

    // Writing content: atomic, replacing only when asked.
    EXPECT_TRUE(dleUtilities::CreateFileWithContentAtPath(to, "content"));
    EXPECT_EQ(ReadFile(to), "content");
    // With the third argument false an existing file is kept and the call fails.
    EXPECT_FALSE(dleUtilities::CreateFileWithContentAtPath(to, "other", false));
    EXPECT_EQ(ReadFile(to), "content");
    EXPECT_FALSE(dleUtilities::CreateFileWithContentAtPath("", "x"));
}

TEST(FileLayer, FoldersAreMadeAndRemovedWithoutFollowingLinks) {
    TempDir dir;
    uint64_t code = 0;
    std::string deep = dir.file("a/b/c");
    // Every missing folder on the way (a, a/b) is created too.
    ASSERT_TRUE(dleUtilities::createDirectory(deep, code));
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // A folder that already exists counts as success.
    EXPECT_TRUE(dleUtilities::createDirectory(deep, code));  // already there

    std::string outside = dir.write("outside/keep", "x");
    ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("a/b/link").c_str()), 0);
    // The link inside the tree is removed, but the folder it points to is not entered, so
    // outside/keep survives.
    ASSERT_TRUE(dleUtilities::deleteDirectory(dir.file("a"), code));
    EXPECT_FALSE(dleUtilities::isDirectoryPresent(dir.file("a")));
    EXPECT_EQ(ReadFile(outside), "x");

    std::string file = dir.write("plain", "x");
    // A path running through a regular file fails with ENOTDIR.
    EXPECT_FALSE(dleUtilities::createDirectory(file + "/sub", code));
    EXPECT_EQ(code, static_cast<uint64_t>(ENOTDIR));
}

TEST(FileLayer, SpaceAndQuota) {
    TempDir dir;
    FaultyFileSystem fs;
    uint64_t code = 0;
    // The statvfs override reports a fragment size of 1 and 1000 available fragments, so exactly
    // 1000 bytes are free.
    fs.freeBytes = 1000;
    EXPECT_TRUE(dleUtilities::utilHaveEnoughSpace(dir.path(), 999, code, fs));
    // The need must be strictly less than the free space: 999 passes, 1000 does not.
    EXPECT_FALSE(dleUtilities::utilHaveEnoughSpace(dir.path(), 1000, code, fs));  // equal is not enough
    // A path whose folders do not exist yet is still judged against the same 1000 free bytes: 1000
    // fails, 10 passes.
    EXPECT_FALSE(dleUtilities::utilHaveEnoughSpace(dir.file("not/yet/there"), 1000, code, fs));
    EXPECT_TRUE(dleUtilities::utilHaveEnoughSpace(dir.file("not/yet/there"), 10, code, fs));

    // A disk without room turns an unexplained file failure into "disk full".
    EXPECT_EQ(DLEErrorHandler::mapMacExceptionIntoFileHandleZAZErrorCodes(dir.path(), "m", 5000, 0, fs), kDLECodeDiskFull);
    EXPECT_EQ(DLEErrorHandler::mapMacExceptionIntoFileHandleZAZErrorCodes(dir.path(), "m", 0, 0, fs), kDLECodeFileSystem);
    EXPECT_EQ(DLEErrorHandler::mapMacExceptionIntoFileHandleZAZErrorCodes(dir.path(), "m", 0, EIO, fs), EIO);

    const struct {
        uint64_t soft, hard, used;
        int result;
        uint64_t available;
    } quotas[] = {{0, 100, 40, 1, 60}, {50, 100, 40, 1, 10}, {50, 100, 60, 1, 0}, {0, 0, 40, 0, 0}};
    // A non-root effective user, so the quota applies.
    fs.euid = 1000;
    for (const auto& q : quotas) {
        fs.quota = DLEFileSystem::QuotaRecord{true, q.soft, q.hard, q.used};
        // The sentinel 77 is checked only where a quota exists.
        uint64_t available = 77;
        EXPECT_EQ(dleUtilities::util_getAvailableQuotaSize(dir.path(), available, nullptr, fs), q.result);
        if (q.result == 1) {
            EXPECT_EQ(available, q.available);
        }
    }
    fs.quota = DLEFileSystem::QuotaRecord{true, 0, 100, 40};
    // The quota leaves 60 bytes, below the 1000 free, so it is the tighter limit: 59 fits and 60
    // does not.
    EXPECT_TRUE(dleUtilities::utilHaveEnoughSpace(dir.path(), 59, code, fs));
    EXPECT_FALSE(dleUtilities::utilHaveEnoughSpace(dir.path(), 60, code, fs));

    // Quota queries that fail: "quotas off" reads as no quota, anything else is a failure.
    fs.quota.reset();
    fs.failCall(FaultyFileSystem::Quota, ESRCH);
    uint64_t available = 0;
    // ESRCH from the quota query reads as no quota (0).
    EXPECT_EQ(dleUtilities::util_getAvailableQuotaSize(dir.path(), available, nullptr, fs), 0);
    fs.clear();
    fs.failCall(FaultyFileSystem::Quota, EFAULT);
    // Any other errno, here EFAULT, gives -1.
    EXPECT_EQ(dleUtilities::util_getAvailableQuotaSize(dir.path(), available, nullptr, fs), -1);
    fs.clear();
    fs.failCall(FaultyFileSystem::Quota, EFAULT);
    EXPECT_FALSE(dleUtilities::utilHaveEnoughSpace(dir.path(), 1, code, fs));
    // The space check fails and reports the quota query's errno as its code.
    EXPECT_EQ(code, static_cast<uint64_t>(EFAULT));

    // A process running as root has no quota.
    fs.clear();
    fs.euid = 0;
    fs.quota = DLEFileSystem::QuotaRecord{true, 0, 100, 40};
    // Effective user 0 means no quota even though a record is set.
    EXPECT_EQ(dleUtilities::util_getAvailableQuotaSize(dir.path(), available, nullptr, fs), 0);
}

TEST(FileLayer, NumbersAsText) {
    const struct {
        std::string text;
        bool ok;
        uint64_t value;
    } int64Cases[] = {{"12x", false, 0}, {"", true, 0}, {"0", true, 0}, {"18446744073709551615", true, UINT64_MAX},
                      {"18446744073709551616", true, 0}, {" 1", false, 0}, {"-1", false, 0}};
    for (const auto& c : int64Cases) {
        uint64_t value = 77;
        EXPECT_EQ(dleUtilities::getInt64FromString(c.text.data(), c.text.size(), value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    const struct {
        std::string text;
        uint64_t value;
    } int32Cases[] = {{"60", 60}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0}, {"-5", static_cast<uint64_t>(-5)},
                      {"  42abc", 42}, {"", 0}, {"+7", 7}};
    for (const auto& c : int32Cases) {
        uint64_t value = 77;
        dleUtilities::getInt32FromString(c.text, value);
        EXPECT_EQ(value, c.value) << c.text;
    }
    std::string text;
    EXPECT_TRUE(dleUtilities::getStringFromInt64(UINT64_MAX, text));
    EXPECT_EQ(text, "18446744073709551615");
    EXPECT_EQ(dleUtilities::osStringLength("abc"), 3u);
}

// A mutex the system refuses to handle ends the process with the lock's status (seen modulo 256).
TEST(FileLayer, RefusedMutexOperationEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports the deliberate misuse before the system refuses it";
#endif
    // The misuse runs in a child because it is expected to end the process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        DLELock lock;
        lock.init();
        lock.acquireLock();
        // If the refusal did not end the process, _exit(0) would be reached and the status check
        // below would fail.
        lock.deleteLock();  // destroying a held mutex is refused (EBUSY)
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The parent sees only the low eight bits of the status the lock ends the process with.
    EXPECT_EQ(WEXITSTATUS(status), 232);
}

// One open file shared by several threads (writer, restoring jobs, supervisor): every write lands whole
// at its offset while others read.
TEST(FileLayer, SharedFileUnderConcurrentUse) {
    TempDir dir;
    std::string path = dir.file("shared");
    uint64_t code = 0;
    // 4096 × 64 × 6 = 1,572,864 bytes, pre-sized so no write extends the file.
    const uint64_t block = 4096, blocks = 64, threads = 6;
    ASSERT_TRUE(dleUtilities::createFile(path, code));
    ASSERT_TRUE(dleUtilities::extendFileSize(path, code, block * blocks * threads));
    DLEFileUtil file(DLEFileSystem::posix(), kFast);
    ASSERT_TRUE(file.init(path));
    std::vector<std::thread> workers;
    std::atomic<bool> failed{false};
    for (uint64_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::string data(block, static_cast<char>('a' + t));
            unsigned char buffer[block];
            for (uint64_t i = 0; i < blocks; ++i) {
                // Blocks interleave across threads: thread t's block i sits at (i × 6 + t) × 4096,
                // so thread 2's block 1 lands at 32768 and no two threads ever share a block.
                uint64_t offset = (i * threads + t) * block;
                if (!file.writeSegment(offset, Bytes(data), block)) failed = true;
                uint64_t got = 0;
                // Each block is read back at once and must come back whole, with its last byte
                // equal to the thread's fill character.
                if (!file.readSegment(offset, buffer, block, &got) || got != block || buffer[block - 1] != data[0]) {
                    failed = true;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_FALSE(failed);
    std::string content = ReadFile(path);
    for (uint64_t b = 0; b < blocks * threads; ++b) {
        // Block b belongs to thread b % 6, so every block must be filled with that thread's
        // letter.
        ASSERT_EQ(content.substr(b * block, block), std::string(block, static_cast<char>('a' + b % threads))) << b;
    }
}
