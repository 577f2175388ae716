/*
 * Tests Spawn, which starts a program directly from an argument vector. It either waits for the
 * program, capturing output, feeding input and enforcing a timeout, or leaves it running.
 * ownChildren reads the children list of every thread under /proc/self/task. The tests use it to
 * confirm that waited children were reaped and that unwaited ones are not left as children of this
 * process. Further tests cover descriptor inheritance, start failures, the opener setting, process
 * listing, and running a child as another user.
 */
#include "platform/PlatformSettings.h"
#include "platform/Spawn.h"
#include "platform/tests/TestUser.h"

#include "testing/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tavix::platform;

namespace {

// Captures both streams and sets a 20-second limit, so a hung child fails the test instead of
// blocking it.
SpawnOptions capturing() {
    SpawnOptions o;
    o.stdoutMode = SpawnOptions::Stream::Capture;
    o.stderrMode = SpawnOptions::Stream::Capture;
    o.timeoutMs = 20000;
    return o;
}

// The children of this process, from every thread's list.
std::vector<std::string> ownChildren() {
    std::vector<std::string> children;
    DIR* dir = opendir("/proc/self/task");
    while (dir && readdir(dir)) {
    }
    if (dir) rewinddir(dir);
    // Each thread keeps its own children file, and a child started from one thread appears only in
    // that thread's list, so every task entry is read.
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
        std::string pid;
        while (in >> pid) children.push_back(pid);
    }
    if (dir) closedir(dir);
    return children;
}

// Polls every 5 ms until done returns true or the limit passes, then checks once more, so a
// condition met right at the deadline still counts.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

TEST(SpawnTest, WaitedChildCapturesOutputInputAndStatus) {
    SpawnResult r;
    // Arguments reach the program as they are: no shell sees them.
    ASSERT_TRUE(Spawn("/bin/echo", {"a b", "$(touch /tmp/tavix-should-not-exist)", ";", "*"}, capturing(), r));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "a b $(touch /tmp/tavix-should-not-exist) ; *\n");
    EXPECT_NE(access("/tmp/tavix-should-not-exist", F_OK), 0);

    auto o = capturing();
    // 1 MiB of input and of output is more than a pipe buffers, so Spawn must write input and read
    // output together or both sides stall.
    std::string big(1 << 20, 'x');  // more than a pipe holds, both ways at once
    o.input = big;
    ASSERT_TRUE(Spawn("/bin/cat", {}, o, r));
    EXPECT_EQ(r.output.size(), big.size());

    // A child that never reads its input: the writer stops, this process lives on.
    o = capturing();
    o.input = big;
    ASSERT_TRUE(Spawn("/bin/true", {}, o, r));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);

    ASSERT_TRUE(Spawn("/bin/ls", {"/no/such/path/tavix"}, capturing(), r));
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.errorOutput.find("/no/such/path/tavix"), std::string::npos);
    EXPECT_TRUE(r.output.empty());

    o = capturing();
    // Standard error is merged into the captured output, so the error message appears in r.output.
    o.stderrIntoStdout = true;
    ASSERT_TRUE(Spawn("/bin/ls", {"/no/such/path/tavix"}, o, r));
    EXPECT_NE(r.output.find("/no/such/path/tavix"), std::string::npos);

    testing_support::TempDir dir("spawn-cwd");
    o = capturing();
    o.workingDirectory = dir.path();
    o.environment = {"TAVIX_TEST_VALUE=42"};
    ASSERT_TRUE(Spawn("/usr/bin/env", {}, o, r));
    EXPECT_NE(r.output.find("\nTAVIX_TEST_VALUE=42\n"), std::string::npos);
    ASSERT_TRUE(Spawn("/bin/pwd", {}, o, r));
    EXPECT_EQ(r.output, dir.path() + "\n");
    // After waited runs, no child of this process remains.
    EXPECT_TRUE(ownChildren().empty());
}

TEST(SpawnTest, StartFailuresAreReported) {
    SpawnResult r;
    for (bool wait : {true, false}) {
        SpawnOptions o = capturing();
        o.wait = wait;
        EXPECT_FALSE(Spawn("/no/such/program", {}, o, r));
        // A missing program gives ENOENT and a directory gives EACCES. Both errors are reported
        // even when not waiting, so Spawn must learn of an exec failure before it returns.
        EXPECT_EQ(r.error, ENOENT);
        EXPECT_FALSE(Spawn("", {}, o, r));
        EXPECT_FALSE(Spawn("/etc", {}, o, r));
        EXPECT_EQ(r.error, EACCES);
    }
    // Children from refused starts may take a moment to disappear, so this polls for up to 5 s.
    EXPECT_TRUE(waitUntil([] { return ownChildren().empty(); }, std::chrono::seconds(5)));
}

TEST(SpawnTest, TimeOutKillsAndReaps) {
    SpawnOptions o = capturing();
    o.timeoutMs = 100;
    SpawnResult r;
    ASSERT_TRUE(Spawn("/bin/sleep", {"30"}, o, r));
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exited);
    // After 100 ms the child is killed with SIGKILL, so it never exits on its own, and the check
    // below shows it was reaped.
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(ownChildren().empty());
}

TEST(SpawnTest, ChildGetsOnlyStandardDescriptors) {
    // A descriptor opened without close-on-exec must still not reach the child.
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // The copy at 77 is made by dup2, which leaves close-on-exec unset, so only Spawn's own
    // handling keeps it from the child.
    ASSERT_EQ(dup2(leaky, 77), 77);
    for (bool wait : {true, false}) {
        testing_support::TempDir dir("spawn-fds");
        std::string listing = dir.file("fds");
        SpawnOptions o;
        o.wait = wait;
        o.timeoutMs = 20000;
        // find prints the descriptors of its own process; its directory handle is the one extra entry.
        ASSERT_TRUE(Spawn("/usr/bin/find", {"/proc/self/fd", "-mindepth", "1", "-fprintf", listing, "%f\\n"},
                          o, *std::make_unique<SpawnResult>()));
        // find writes the listing itself; with wait false the test polls until the file has
        // contents.
        ASSERT_TRUE(waitUntil([&] { return testing_support::ReadFile(listing).size() > 0; }, std::chrono::seconds(10)));
        std::string fds = testing_support::ReadFile(listing);
        EXPECT_EQ(fds.find("77"), std::string::npos) << fds;
    }
    close(77);
    close(leaky);
}

TEST(SpawnTest, FireAndForgetLeavesNoZombies) {
    testing_support::TempDir dir("spawn-forget");
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        SpawnOptions o;
        o.wait = false;
        o.stdoutMode = SpawnOptions::Stream::Null;
        SpawnResult r;
        ASSERT_TRUE(Spawn("/bin/touch", {dir.file("started-" + std::to_string(i))}, o, r));
        ASSERT_GT(r.pid, 0);
        pids.push_back(r.pid);
    }
    for (int i = 0; i < 5; ++i) {
        std::string marker = dir.file("started-" + std::to_string(i));
        EXPECT_TRUE(waitUntil([&] { return access(marker.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
    }
    // None of them is our child: nothing to reap, nothing left as a zombie of ours.
    EXPECT_TRUE(ownChildren().empty());
    int status = 0;
    // waitpid(-1, WNOHANG) fails with ECHILD only when the process has no children at all, so
    // every unwaited child must already belong to some other parent.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnTest, OpenerIsStartedWithoutShell) {
    testing_support::TempDir dir("opener");
    std::string record = dir.file("args");
    // The script writes its arguments to a temporary file and then renames it, so the test never
    // reads a half-written record.
    std::string script = dir.write("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record + ".tmp\"\nmv \"" +
                                                    record + ".tmp\" \"" + record + "\"\n");
    chmod(script.c_str(), 0755);
    // Points the opener setting at the script until this test ends.
    ScopedSetting opener("opener", script);
    std::string url = "https://example.invalid/a?b=1&c=$(id)";
    ASSERT_TRUE(OpenWithDesktop(url));
    ASSERT_TRUE(waitUntil([&] { return access(record.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
    // The URL arrives as one argument, with & and $(id) untouched, so no shell interpreted it.
    EXPECT_EQ(testing_support::ReadFile(record), url + "\n");
    EXPECT_FALSE(OpenWithDesktop(""));

    unlink(record.c_str());
    std::string file = dir.write("sub/file.txt", "x");
    ASSERT_TRUE(RevealInFileManager(file));
    ASSERT_TRUE(waitUntil([&] { return access(record.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
    // Revealing a file hands its containing folder to the opener, not the file itself.
    EXPECT_EQ(testing_support::ReadFile(record), dir.file("sub") + "\n");
}

TEST(SpawnTest, ProcessListFindsOwnExecutable) {
    std::string exe;
    ASSERT_TRUE(ProcessExecutablePath(getpid(), exe));
    auto pids = ListProcesses();
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
    std::string argv0;
    ASSERT_TRUE(ProcessArgv0(getpid(), argv0));
    EXPECT_NE(argv0.find("platform_process_tests"), std::string::npos);
    // No process has a pid this large, so the lookup fails.
    EXPECT_FALSE(ProcessExecutablePath(static_cast<pid_t>(2147483000), exe));
}

// A de-elevated child runs completely as the user: ids, groups, no way back, no inherited descriptors.
TEST(SpawnTest, DeElevatedChildRunsAsUser) {
    UserAccount user;
    if (!platform_test::EnsureTestUser(user)) GTEST_SKIP() << "needs root and a second user";
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(leaky, 78), 78);
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "waited" : "fire and forget");
        testing_support::TempDir dir("spawn-user");
        // 0777 lets the child, running as the user, create its report in root's temporary folder.
        chmod(dir.path().c_str(), 0777);  // the child writes its report here
        std::string report = dir.file("status");
        SpawnOptions o;
        o.wait = wait;
        o.asUser = &user;
        o.timeoutMs = 20000;
        o.stdoutMode = SpawnOptions::Stream::Null;
        SpawnResult r;
        // cp copies its own status; find lists its own descriptors.
        ASSERT_TRUE(Spawn("/bin/cp", {"/proc/self/status", report}, o, r));
        ASSERT_TRUE(waitUntil([&] { return access(report.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
        waitUntil([&] { return testing_support::ReadFile(report).find("Groups:") != std::string::npos; },
                  std::chrono::seconds(5));
        std::string status = testing_support::ReadFile(report);
        std::string uid = std::to_string(user.uid), gid = std::to_string(user.gid);
        // The Uid line lists the real, effective, saved and filesystem ids. All four must be the
        // user's, so the child has no way back to root.
        EXPECT_NE(status.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << status;
        EXPECT_NE(status.find("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"), std::string::npos) << status;
        // Only the user's primary group remains, so root's supplementary groups were not
        // inherited.
        EXPECT_NE(status.find("Groups:\t" + gid + " \n"), std::string::npos) << status;
        // An effective capability mask of zero means the child holds no root privileges.
        EXPECT_NE(status.find("CapEff:\t0000000000000000"), std::string::npos) << status;
        struct stat st {};
        ASSERT_EQ(stat(report.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid);

        std::string fds = dir.file("fds");
        ASSERT_TRUE(Spawn("/usr/bin/find", {"/proc/self/fd", "-mindepth", "1", "-fprintf", fds, "%f\\n"}, o, r));
        ASSERT_TRUE(waitUntil([&] { return testing_support::ReadFile(fds).size() > 0; }, std::chrono::seconds(10)));
        EXPECT_EQ(testing_support::ReadFile(fds).find("78"), std::string::npos);
        waitUntil([&] { return ownChildren().empty(); }, std::chrono::seconds(5));
    }
    EXPECT_TRUE(ownChildren().empty());
    // Only the children changed identity; this process is still root.
    EXPECT_EQ(geteuid(), 0u);
    close(78);
    close(leaky);
}

} // namespace
