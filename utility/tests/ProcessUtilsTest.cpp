/*
 * Exercises ProcessUtils and OSUtils against real processes: launching with and without waiting,
 * launching as another user, opening app bundles and addresses through recorder scripts, killing
 * by path prefix and by name, and reading a process's executable from its pid. The test program
 * doubles as its own helper process, chosen by an environment variable read during static
 * initialisation. The small helpers poll a condition with a deadline, read a process's state from
 * /proc, and spawn a program without waiting for it. The fixture resets platform settings around
 * each test and caps the bring-to-front search at 200 ms.
 */
#include "utility/OSUtils.h"
#include "utility/ProcessUtils.h"

#include "platform/PlatformSettings.h"
#include "platform/Spawn.h"
#include "platform/tests/TestUser.h"
#include "utility/tests/RecordingLog.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

using TavixUtils::OSUtils;
using TavixUtils::ProcessUtils;
using tavix::platform::ScopedSetting;

namespace {

// This test program doubles as a helper process: with TAVIX_KILL_HELPER set it does its job and exits
// before the tests start. "sleep" waits to be killed; "kill:FILE" kills every process named like itself
// and writes the count to FILE.
const bool gHelper = [] {
    // The initializer runs during static initialisation, before main and before any test is
    // registered to run, so helper mode exits before the tests start; without the variable it
    // yields false and the tests run normally.
    const char* mode = getenv("TAVIX_KILL_HELPER");
    if (!mode) return false;
    std::string m = mode;
    if (m == "sleep") {
        // The sleeper lives long enough to be killed; exit code 3 appears only if nobody kills it
        // within 30 seconds.
        sleep(30);
        _exit(3);
    }
    if (m.rfind("kill:", 0) == 0) {
        char exe[4096] = {};
        // readlink does not add a terminator and returns -1 on failure, so the length is taken
        // from n and a failure gives an empty name.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string name = std::string(exe, n > 0 ? size_t(n) : 0);
        // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
        // kept.
        name = name.substr(name.find_last_of('/') + 1);
        // Kills by bare file name, such as tavix-killer-1234; the calling test expects a count of
        // 1, the sleeper, with this process spared.
        int32_t killed = ProcessUtils::KillAllProcessInstances(name, "", false);
        // substr(5) drops the five characters of "kill:" and leaves the result file path.
        std::ofstream(m.substr(5)) << killed;
        _exit(0);
    }
    // Any other mode is a helper started with a wrong value and ends with code 2.
    _exit(2);
}();

// Polls every 5 ms until the deadline, then checks once more so a condition that turned true at
// the very end still counts.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

bool gone(pid_t pid) {
    // A missing /proc entry leaves the line empty, which counts as gone.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    // The state letter follows ") " after the command name; rfind is used because the name itself
    // may contain ')'. For "123 (sleep) Z" close is 10 and s[12] is 'Z'.
    auto close = s.rfind(')');
    // A killed child that has not been reaped stays a zombie (Z) or dead (X) entry, so those
    // states count as gone too.
    return s.empty() || (close != std::string::npos && close + 2 < s.size() && (s[close + 2] == 'Z' || s[close + 2] == 'X'));
}

// Starts a program without waiting; a failed spawn is recorded as a test failure but the pid from
// the result is still returned.
pid_t startDetached(const std::string& program, const std::vector<std::string>& args,
                    std::vector<std::string> env = {}) {
    tavix::platform::SpawnOptions o;
    o.wait = false;
    o.environment = std::move(env);
    tavix::platform::SpawnResult r;
    EXPECT_TRUE(tavix::platform::Spawn(program, args, o, r));
    return r.pid;
}

class ProcessUtilsTest : public ::testing::Test {
protected:
    // Resetting here and in TearDown keeps one test's settings from leaking into the next.
    void SetUp() override {
        tavix::platform::PlatformSettings::instance().reset();
        ProcessUtils::Timing t;
        t.bringToFrontSearchMs = 200;
        ProcessUtils::SetTiming(t);
    }
    void TearDown() override { tavix::platform::PlatformSettings::instance().reset(); }
    testing_support::TempDir dir_{"procs"};
    utility_test::RecordedLog log_{"procs-test"};
};

// The cases show the parsing rules: empty fields are skipped ("10..6" gives 10.6.0, "..5" gives
// 5.0.0), fields past the third are ignored, trailing letters are cut ("18rc" gives 18), and an
// empty text succeeds with zeros.
TEST(OSUtilsTest, VersionTexts) {
    struct {
        const char* text;
        int64_t major, minor, patch;
    } cases[] = {{"10.15.7", 10, 15, 7}, {"11", 11, 0, 0}, {"10..6", 10, 6, 0}, {"12.4.1.3", 12, 4, 1},
                 {"", 0, 0, 0},          {"4.18rc.x", 4, 18, 0}, {"..5", 5, 0, 0}};
    for (const auto& c : cases) {
        // Starting from 9.9.9 proves every field is written, including the zero ones.
        OSUtils::OSVersion v{9, 9, 9};
        EXPECT_TRUE(OSUtils::GetOSVersionFromOSVersionString(c.text, v));
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.patch, c.patch) << c.text;
    }
    std::string text;
    OSUtils::GetOSVersionStringFromOSVersion({11, 0, 1}, text);
    EXPECT_EQ(text, "11.0.1");
    std::string name;
    EXPECT_TRUE(OSUtils::GetCurrentOSName({10, 15, 7}, name));
    EXPECT_TRUE(name.size() > 8 && name.substr(name.size() - 8) == " 10.15.7") << name;
    EXPECT_EQ(OSUtils::CompareOSVersion({10, 15, 7}, {11, 0, 0}), -1);
    EXPECT_EQ(OSUtils::CompareOSVersion({11, 2, 0}, {11, 1, 9}), 1);
    EXPECT_EQ(OSUtils::CompareOSVersion({4, 18, 0}, {4, 18, 0}), 0);

    OSUtils::OSVersion current, minimum;
    ASSERT_TRUE(OSUtils::GetCurrentOSVersion(current));
    struct utsname u {};
    uname(&u);
    // The kernel release reported by uname must begin with the current version's major.minor.
    EXPECT_EQ(std::string(u.release).rfind(std::to_string(current.major) + "." + std::to_string(current.minor), 0), 0u);
    OSUtils::GetOSVersionFromOSVersionString(OSUtils::MinimumOSVersionString(), minimum);
    EXPECT_EQ(OSUtils::CompareOSVersion(current, minimum), 1);

    // Starting from ARM means a call that leaves the value untouched cannot pass.
    OSUtils::OSArchitecture arch = OSUtils::kOSArchitectureARM;
    EXPECT_TRUE(OSUtils::GetCurrentOSArchitecture(arch));
    EXPECT_EQ(arch, OSUtils::kOSArchitectureIntel);
    OSUtils::OSBitness bits = OSUtils::kOSBitness32;
    EXPECT_TRUE(OSUtils::GetCurrentOSBitness(bits));
    EXPECT_EQ(bits, sizeof(void*) == 8 ? OSUtils::kOSBitness64 : OSUtils::kOSBitness32);
    EXPECT_TRUE(ProcessUtils::isCurrentProcess64bit());
}

// Only the keys the function owns are replaced; "other" must survive and the stale core count must
// become a positive number.
TEST(OSUtilsTest, CpuDetailsReplaceOwnKeysOnly) {
    std::map<std::string, std::string> details{{"other", "kept"}, {"numberOfCores", "stale"}};
    EXPECT_TRUE(TavixUtils::HardwareUtils::CPUUtils::GetCPUDetails(details));
    EXPECT_EQ(details["other"], "kept");
    ASSERT_TRUE(details.count("numberOfCores"));
    EXPECT_GT(std::stoi(details["numberOfCores"]), 0);
    if (details.count("frequencyInGHz")) {
        EXPECT_TRUE(std::regex_match(details["frequencyInGHz"], std::regex("[0-9]+\\.[0-9][0-9]"))) << details["frequencyInGHz"];
    }
}

// The failure codes seen here: 1 for an empty path, 2 for a missing file with status left alone, 4
// when a folder exists but cannot be started, with status reset to 0.
TEST_F(ProcessUtilsTest, LaunchFailuresAndResults) {
    uint64_t code = 77;
    int status = 77;
    EXPECT_FALSE(ProcessUtils::LaunchProcess("", {}, code, true, status, false, log_.logger()));
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(log_.target().contains("Inside LaunchProcess. Empty process path"));
    EXPECT_FALSE(ProcessUtils::LaunchProcess(dir_.file("missing"), {}, code, true, status, false, log_.logger()));
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(status, 77);
    EXPECT_TRUE(log_.target().contains("Inside LaunchProcess. Process does not exists at: " + dir_.file("missing")));
    // A folder exists, so the launch is tried, and the start fails.
    EXPECT_FALSE(ProcessUtils::LaunchProcess(dir_.path(), {}, code, true, status, false, log_.logger()));
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(log_.target().contains("launchedTaskWithLaunchPath failed with exception : Permission denied"));

    code = 77;
    ASSERT_TRUE(ProcessUtils::LaunchProcess("/bin/sh", {"-c", "exit 7"}, code, true, status, false, log_.logger()));
    EXPECT_EQ(status, 7);
    // On success the code is left as it was and status carries the child's exit code.
    EXPECT_EQ(code, 77u);  // untouched on success
    EXPECT_TRUE(log_.target().contains("Launch Process at path /bin/sh"));
    EXPECT_TRUE(log_.target().contains("Launch Process With Arg 1 : exit 7"));
    EXPECT_TRUE(log_.target().contains("Launch Process With Task "));

    // Not waiting: started, nothing left to reap.
    std::string marker = dir_.file("ran");
    ASSERT_TRUE(ProcessUtils::LaunchProcess("/usr/bin/touch", {marker}, code, false, status, false));
    EXPECT_EQ(status, 0);
    // Without waiting, touch runs on its own, so the marker is polled for.
    EXPECT_TRUE(waitUntil([&] { return access(marker.c_str(), F_OK) == 0; }));
}

TEST_F(ProcessUtilsTest, BringToFrontSearchesTheStartedProgram) {
    uint64_t code = 0;
    int status = 0;
    std::string sleeper = dir_.file("front-sleeper");
    // A private copy of sleep gives a unique path, so killing by that path must count exactly one
    // process.
    std::filesystem::copy_file("/bin/sleep", sleeper);
    ASSERT_TRUE(ProcessUtils::LaunchProcess(sleeper, {"20"}, code, false, status, true, log_.logger()));
    EXPECT_TRUE(log_.target().contains("Searching for application with PID "));
    EXPECT_TRUE(log_.target().contains("Bring to front failed"));
    EXPECT_EQ(ProcessUtils::KillAllProcessInstances("", sleeper, true), 1);
}

TEST_F(ProcessUtilsTest, DeElevatedLaunch) {
    uint64_t code = 0;
    int status = 0;
    std::string marker = dir_.file("must-not-exist");
    // Neither console value names a user to drop to, so the launch is refused and the marker never
    // appears.
    for (const char* console : {"loginwindow", "none"}) {
        ScopedSetting s("console_user", console);
        EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated("/usr/bin/touch", {marker}, code, true, status, false));
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
    }
    tavix::platform::UserAccount user;
    if (!platform_test::EnsureTestUser(user)) GTEST_SKIP() << "needs root and a second user";
    ScopedSetting s("console_user", user.name);
    // The dropped user must be able to write the report into the temp folder.
    chmod(dir_.path().c_str(), 0777);
    std::string report = dir_.file("status");
    ASSERT_TRUE(ProcessUtils::LaunchProcessDeElevated("/bin/cp", {"/proc/self/status", report}, code, true, status, false,
                                                      log_.logger()));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(log_.target().contains("Launching process in de elevated mode /bin/cp"));
    std::string text = testing_support::ReadFile(report);
    std::string uid = std::to_string(user.uid);
    // cp copies its own /proc status, so all four Uid fields (real, effective, saved, filesystem)
    // must show the test user's uid.
    EXPECT_NE(text.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid), std::string::npos) << text;
    EXPECT_EQ(geteuid(), 0u);  // this process never changed identity
    // A program the user may not run: the launch fails and says so.
    std::string rootOnly = dir_.write("private/tool", "#!/bin/sh\n");
    // A root-owned folder with mode 0700 makes the tool unreachable for the dropped user, giving
    // failure code 4.
    chmod(dir_.file("private").c_str(), 0700);
    chmod(rootOnly.c_str(), 0700);
    EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated(rootOnly, {}, code, true, status, false, log_.logger()));
    EXPECT_EQ(code, 4u);
    EXPECT_TRUE(log_.target().contains("Launching the Process failed."));
}

TEST_F(ProcessUtilsTest, OpeningApplicationsAndAddresses) {
    std::string record = dir_.file("args");
    // The recorder writes its arguments one per line to a temporary file and renames it, so the
    // record appears only once complete.
    std::string recorder = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record + ".tmp\"\nmv \"" + record + ".tmp\" \"" +
                           record + "\"\n";
    std::string exe = dir_.write("Tool.app/Contents/MacOS/Tool", recorder);
    chmod(exe.c_str(), 0755);
    // "$(id)" coming back literally shows the arguments reach the program without shell expansion.
    EXPECT_TRUE(ProcessUtils::LaunchAppViaOpen(dir_.file("Tool.app"), {"--a=1", "two words", "$(id)"}, log_.logger()));
    ASSERT_TRUE(waitUntil([&] { return access(record.c_str(), F_OK) == 0; }));
    EXPECT_EQ(testing_support::ReadFile(record), "--a=1\ntwo words\n$(id)\n");
    EXPECT_TRUE(log_.target().contains("Launching App using command -  " + exe + " "));
    EXPECT_TRUE(log_.target().contains(" two words"));

    unlink(record.c_str());
    std::string opener = dir_.write("opener", recorder);
    chmod(opener.c_str(), 0755);
    ScopedSetting s("opener", opener);
    EXPECT_TRUE(ProcessUtils::OpenURL("https://example.invalid/p?q=1", true));
    ASSERT_TRUE(waitUntil([&] { return access(record.c_str(), F_OK) == 0; }));
    // OpenURL hands the opener the address with fixed query parameters appended.
    EXPECT_EQ(testing_support::ReadFile(record), "https://example.invalid/p?q=1&mv=product&mv2=ruza\n");
    EXPECT_FALSE(ProcessUtils::OpenURL("", true));
}

TEST_F(ProcessUtilsTest, KillByPrefixAndByName) {
    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::copy_file("/bin/sleep", dir_.file("bin/first"));
    std::filesystem::copy_file("/bin/sleep", dir_.file("bin/second"));
    std::vector<pid_t> pids = {startDetached(dir_.file("bin/first"), {"30"}), startDetached(dir_.file("bin/first"), {"30"}),
                               startDetached(dir_.file("bin/second"), {"30"})};
    // Waiting until the last started copy shows its own path keeps the kill from racing the
    // program starts.
    ASSERT_TRUE(waitUntil([&] {
        std::string p;
        return TavixUtils::getProcessNameFromPID(pids[2], p) && p == dir_.file("bin/second");
    }));
    // An empty name and an empty prefix match nothing.
    EXPECT_EQ(ProcessUtils::KillAllProcessInstances("", "", true), 0);
    EXPECT_EQ(ProcessUtils::KillAllProcessInstances("", dir_.file("bin/"), true), 3);
    for (pid_t pid : pids) EXPECT_TRUE(waitUntil([&] { return gone(pid); })) << pid;

    // The pid in the name keeps other processes on the machine from sharing it.
    std::string name = "tavix-sleeper-" + std::to_string(getpid());
    std::filesystem::copy_file("/bin/sleep", dir_.file("bin/" + name));
    pids = {startDetached(dir_.file("bin/" + name), {"30"}), startDetached(dir_.file("bin/" + name), {"30"})};
    ASSERT_TRUE(waitUntil([&] {
        std::string p;
        return TavixUtils::getProcessNameFromPID(pids[1], p) && p == dir_.file("bin/" + name);
    }));
    std::string failed = "none";
    // A path filter that matches neither copy kills none; with no filter both die and the failure
    // text stays untouched.
    EXPECT_EQ(ProcessUtils::KillAllProcessInstancesEx(name, failed, "/elsewhere", false), 0);
    EXPECT_EQ(ProcessUtils::KillAllProcessInstancesEx(name, failed, "", false), 2);
    EXPECT_EQ(failed, "none");
    for (pid_t pid : pids) EXPECT_TRUE(waitUntil([&] { return gone(pid); })) << pid;
}

// Killing by its own name spares the caller and still kills the namesakes.
TEST_F(ProcessUtilsTest, KillingNeverKillsTheCaller) {
    // A renamed copy of this test program is both the sleeper and the killer, so both run under
    // the same unique name.
    std::string self = dir_.file("tavix-killer-" + std::to_string(getpid()));
    std::filesystem::copy_file("/proc/self/exe", self);
    chmod(self.c_str(), 0755);
    pid_t sleeper = startDetached(self, {}, {"TAVIX_KILL_HELPER=sleep"});
    ASSERT_TRUE(waitUntil([&] {
        std::string p;
        return TavixUtils::getProcessNameFromPID(sleeper, p) && p == self;
    }));
    std::string result = dir_.file("result");
    tavix::platform::SpawnOptions o;
    o.environment = {"TAVIX_KILL_HELPER=kill:" + result};
    o.timeoutMs = 20000;
    tavix::platform::SpawnResult r;
    ASSERT_TRUE(tavix::platform::Spawn(self, {}, o, r));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    // A count of 1 means the sleeper was killed while the killer spared itself.
    EXPECT_EQ(testing_support::ReadFile(result), "1");
    EXPECT_TRUE(waitUntil([&] { return gone(sleeper); }));
}

TEST(ProcessNameTest, ExecutableOfProcess) {
    std::string out = "stale";
    ASSERT_TRUE(TavixUtils::getProcessNameFromPID(getpid(), out));
    EXPECT_EQ(out, std::filesystem::read_symlink("/proc/self/exe").string());
    // A pid that does not exist fails and clears the output.
    EXPECT_FALSE(TavixUtils::getProcessNameFromPID(2147483000, out));
    EXPECT_EQ(out, "");
}

} // namespace
