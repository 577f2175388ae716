/*
 * Tests PlatformSettings, a process-wide singleton that reads key=value lines from a settings
 * file. It notices when that file is replaced or removed, lets ScopedSetting overrides shadow
 * values, and can fall back to a machine settings file. The fixture resets the singleton before
 * and after each test, points the machine file at a path that does not exist, and installs a log
 * hook. This keeps files, overrides and log lines from one test out of the next. Root-only cases
 * check that files other accounts own or may write are ignored and reported through the log hook
 * or fileWarning.
 */
#include "platform/PlatformLog.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "platform/ThreadIdentity.h"
#include "platform/UserAccounts.h"

#include "testing/NeedsRoot.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using tavix::platform::PlatformSettings;

namespace {

// Filled by captureLog, which the fixture installs as the log hook. Each entry reads "level
// component message", so tests can search for the level number and component as plain text.
std::vector<std::string> gLogLines;
void captureLog(int level, const char* component, const char* message) {
    gLogLines.push_back(std::to_string(level) + " " + component + " " + message);
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PlatformSettings::instance().reset();
        // The machine's own settings file plays no part here, but where a test says so.
        PlatformSettings::instance().useMachineFile(dir_.file("no-machine.conf"));
        gLogLines.clear();
        tavix::platform::SetLogHook(&captureLog);
    }
    void TearDown() override {
        PlatformSettings::instance().reset();
        tavix::platform::SetLogHook(nullptr);
        // Clears the executable path override that the default-location test sets, so later tests
        // resolve the default file from the real path.
        tavix::platform::SetSelfExecutablePathForTesting("");
    }
    testing_support::TempDir dir_{"platform-settings"};
};

TEST_F(SettingsTest, ParsesKeyValueLines) {
    auto values = tavix::platform::ParseSettingsText(
        "# comment\n"
        "root = /tmp/x \n"
        "\n"
        "  proxy=host:8080;localhost\r\n"
        "novalue\n"
        "=orphan\n"
        "empty=\n"
        "dup=1\n"
        "dup=2\n"
        "eq=a=b");
    // Comment lines, blank lines, a line without '=' and a line with an empty key are dropped.
    // Keys and values are trimmed, including a trailing \r, and the later dup wins. Only the first
    // '=' splits a line, so eq keeps "a=b".
    std::map<std::string, std::string> expected{
        {"root", "/tmp/x"}, {"proxy", "host:8080;localhost"}, {"empty", ""}, {"dup", "2"}, {"eq", "a=b"}};
    EXPECT_EQ(values, expected);
}

// A root process keeps what it read while one of its threads acts as a user who cannot see into the
// program's folder (a relaunched copy lies in a 0700 folder and logs as the console user).
TEST_F(SettingsTest, ThreadOfAnotherUserKeepsTheValuesTheProcessRead) {
    tavix::platform::UserAccount nobody;
    if (geteuid() != 0 || !tavix::platform::LookupUserByName("nobody", nobody))
        GTEST_SKIP() << "needs root and the account nobody";
    std::string path = dir_.write("private/platform.conf", "root=/tmp/private-root\n");
    // The file is readable by all, but its folder becomes 0700, so nobody cannot reach it by path.
    // The value it sees must come from what the process already read.
    chmod(path.c_str(), 0644);
    chmod(dir_.path().c_str(), 0755);
    chmod((dir_.path() + "/private").c_str(), 0700);
    auto& settings = PlatformSettings::instance();
    settings.useFile(path);
    // This first lookup reads the file while the thread is still root.
    ASSERT_EQ(settings.get("root"), "/tmp/private-root");

    std::string seen = "<not read>";
    bool switched = false;
    // A separate thread is used because ThreadIdentity changes the identity of the calling thread
    // alone, leaving the test's own thread as root.
    std::thread asNobody([&] {
        tavix::platform::ThreadIdentity identity;
        switched = identity.switchTo(nobody);
        if (switched) seen = settings.get("root");
    });
    asNobody.join();
    ASSERT_TRUE(switched);
    EXPECT_EQ(seen, "/tmp/private-root");
    EXPECT_EQ(settings.get("root"), "/tmp/private-root");
}

TEST_F(SettingsTest, ReadsFileFollowsChangesAndOverridesWin) {
    std::string path = dir_.write("platform.conf", "proxy=one:1\ntime_scale=0.5\ncount=12x\n");
    chmod(path.c_str(), 0644);
    auto& settings = PlatformSettings::instance();
    settings.useFile(path);
    EXPECT_EQ(settings.get("proxy"), "one:1");
    EXPECT_DOUBLE_EQ(settings.getDouble("time_scale", 1.0), 0.5);
    // "12x" yields 12, not the default of 3, so getInt takes the leading number and ignores the
    // trailing text.
    EXPECT_EQ(settings.getInt("count", 3), 12);
    EXPECT_EQ(settings.getInt("missing", 3), 3);
    EXPECT_FALSE(settings.has("missing"));
    EXPECT_EQ(settings.get("missing", "fallback"), "fallback");

    // A rewrite of the same size within the same second is still noticed (inode, ctime).
    std::string replacement = dir_.write("next.conf", "proxy=two:2\n");
    chmod(replacement.c_str(), 0644);
    // rename swaps in a new file in one step. The next lookup must see the new contents, and
    // time_scale disappears because the whole file is read again rather than merged.
    ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
    EXPECT_EQ(settings.get("proxy"), "two:2");
    EXPECT_FALSE(settings.has("time_scale"));

    {
        // An override with an empty value still counts as set, so has is true and get returns ""
        // instead of the fallback.
        tavix::platform::ScopedSetting scoped("proxy", "");
        EXPECT_TRUE(settings.has("proxy"));
        EXPECT_EQ(settings.get("proxy", "x"), "");
        {
            // Overrides nest: leaving the inner scope brings back the outer empty value, and
            // leaving the outer one brings back the file's value.
            tavix::platform::ScopedSetting inner("proxy", "inner:3");
            EXPECT_EQ(settings.get("proxy"), "inner:3");
        }
        EXPECT_EQ(settings.get("proxy", "x"), "");
    }
    EXPECT_EQ(settings.get("proxy"), "two:2");

    // Removing the file drops all of its values at the next lookup.
    unlink(path.c_str());
    EXPECT_FALSE(settings.has("proxy"));
}

TEST_F(SettingsTest, DefaultLocationIsResourcesOfBundleOrBesideTool) {
    tavix::platform::SetSelfExecutablePathForTesting("/opt/X/Install.app/Contents/MacOS/Install");
    // When the executable sits in Contents/MacOS of a bundle, the file is looked for in
    // Contents/Resources; otherwise it is looked for beside the executable, which is also what
    // SelfBundlePath returns.
    EXPECT_EQ(PlatformSettings::defaultFilePath(), "/opt/X/Install.app/Contents/Resources/platform.conf");
    EXPECT_EQ(tavix::platform::SelfBundlePath(), "/opt/X/Install.app");
    tavix::platform::SetSelfExecutablePathForTesting("/opt/X/bin/Setup");
    EXPECT_EQ(PlatformSettings::defaultFilePath(), "/opt/X/bin/platform.conf");
    EXPECT_EQ(tavix::platform::SelfBundlePath(), "/opt/X/bin");

    // The default file is really read from there.
    std::string exe = dir_.file("Install.app/Contents/MacOS/Install");
    dir_.write("Install.app/Contents/MacOS/Install", "");
    std::string conf = dir_.write("Install.app/Contents/Resources/platform.conf", "console_user=somebody\n");
    chmod(conf.c_str(), 0644);
    tavix::platform::SetSelfExecutablePathForTesting(exe);
    // No useFile call is made here, so the lookup reads the default file derived from the
    // overridden executable path.
    EXPECT_EQ(PlatformSettings::instance().get("console_user"), "somebody");
}

// A root process must not take its settings from a file someone else controls.
TEST_F(SettingsTest, RootIgnoresFilesOthersControl) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the ownership rule applies to root processes only";
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool accepted;
    };
    // Only a root-owned file without group or other write permission is read. For example, 0664
    // carries the group write bit and is refused.
    const Case cases[] = {
        {"root 0644", 0, 0644, true},
        {"root 0600", 0, 0600, true},
        {"root group-writable", 0, 0664, false},
        {"root world-writable", 0, 0646, false},
        {"other owner", 65534, 0644, false},
    };
    auto& settings = PlatformSettings::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gLogLines.clear();
        std::string path = dir_.write(std::string(c.name) + ".conf", "root=/srv/test\n");
        // Group 0 in every case, so only owner and mode vary between cases.
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        settings.useFile(path);
        EXPECT_EQ(settings.has("root"), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(gLogLines.empty());
        } else {
            ASSERT_EQ(gLogLines.size(), 1u);
            // The level number and component are matched as text because captureLog joins them
            // into each line.
            EXPECT_NE(gLogLines[0].find("40 PlatformSettings Ignoring the platform settings file " + path), std::string::npos)
                << gLogLines[0];
        }
    }
}

// The machine settings file stands in for a program's own file that is missing or that a root process
// must ignore; a file that another account controls, or reaches through a link, never counts.
TEST_F(SettingsTest, MachineFileStandsInForAMissingOrIgnoredOwnFile) {
    TAVIX_SKIP_UNLESS_ROOT("the files are given to root and to another account");
    enum Own { Missing, Users, Roots };
    enum Machine { Trusted, Absent, Link, OtherOwner, GroupWritable, InOpenFolder };
    struct Case {
        const char* name;
        Own own;
        Machine machine;
        const char* root;  // the value read, "" for none
        bool machineWarning;
    };
    // Each case combines the state of the program's own file with a machine file state, the root
    // value expected afterwards, and whether fileWarning must mention the machine file.
    const Case cases[] = {
        {"own file missing", Missing, Trusted, "/machine", false},
        {"own file the user's", Users, Trusted, "/machine", false},
        {"own file root's wins", Roots, Trusted, "/own", false},
        {"no machine file", Users, Absent, "", false},
        {"machine file a link", Users, Link, "", true},
        {"machine file another account's", Missing, OtherOwner, "", true},
        {"machine file group-writable", Missing, GroupWritable, "", true},
        {"machine file in a folder others may write", Users, InOpenFolder, "", true},
    };
    auto& settings = PlatformSettings::instance();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own subfolder, so files left by earlier cases cannot affect later
        // ones.
        const std::string base = "case" + std::to_string(n++);
        std::string own = dir_.file(base + "/own.conf");
        std::filesystem::create_directories(dir_.file(base + "/etc/sub"));
        chmod(dir_.file(base).c_str(), 0755);
        if (c.own != Missing) {
            own = dir_.write(base + "/own.conf", "root=/own\nproxy=own:1\n");
            // A Users own file is given a non-root owner, so a root process must ignore it and
            // look to the machine file.
            ASSERT_EQ(chown(own.c_str(), c.own == Users ? 65534 : 0, 0), 0);
            chmod(own.c_str(), 0644);
        }
        const std::string folder = dir_.file(base + "/etc/sub");
        std::string machine = folder + "/platform.conf";
        if (c.machine != Absent) {
            const std::string real = dir_.write(base + "/etc/sub/" + (c.machine == Link ? "real.conf" : "platform.conf"),
                                                "root=/machine\nconsole_user=someone\n");
            chmod(real.c_str(), c.machine == GroupWritable ? 0664 : 0644);
            if (c.machine == OtherOwner) {
                ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
            }
            if (c.machine == Link) {
                ASSERT_EQ(symlink(real.c_str(), machine.c_str()), 0);
            }
            // The folder's mode is set after the file is in place. With 0777, other accounts could
            // replace the file, so the machine file is ignored even though the file itself is
            // root's and 0644.
            chmod(folder.c_str(), c.machine == InOpenFolder ? 0777 : 0755);
        }
        gLogLines.clear();
        settings.useFile(own);
        settings.useMachineFile(machine);
        EXPECT_EQ(settings.get("root"), c.root);
        // Only one file is read: the user's never adds to the machine's.
        EXPECT_FALSE(c.own == Users && settings.has("proxy"));
        // console_user appears only in the machine file, so it is present exactly when the machine
        // file was the one read.
        EXPECT_EQ(settings.has("console_user"), std::string(c.root) == "/machine");
        const std::string warnings = settings.fileWarning();
        EXPECT_EQ(warnings.find("Ignoring the platform settings file " + own) != std::string::npos, c.own == Users)
            << warnings;
        EXPECT_EQ(warnings.find("Ignoring the machine settings file " + machine) != std::string::npos, c.machineWarning)
            << warnings;
    }

    // Changes to the machine file are followed like those to the own file.
    const std::string machine = dir_.file("case1/etc/sub/platform.conf");
    settings.useFile(dir_.file("case0/own.conf"));
    settings.useMachineFile(machine);
    ASSERT_EQ(settings.get("root"), "/machine");
    const std::string next = dir_.write("case1/etc/sub/next.conf", "root=/machine2\n");
    chmod(next.c_str(), 0644);
    ASSERT_EQ(rename(next.c_str(), machine.c_str()), 0);
    EXPECT_EQ(settings.get("root"), "/machine2");
    // The own file appearing takes over from the machine file.
    const std::string own = dir_.write("case0/own.conf", "root=/own\n");
    chmod(own.c_str(), 0644);
    EXPECT_EQ(settings.get("root"), "/own");
}

} // namespace
