#include "platform/PlatformLog.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "platform/ThreadIdentity.h"
#include "platform/UserAccounts.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using tavix::platform::PlatformSettings;

namespace {

std::vector<std::string> gLogLines;
void captureLog(int level, const char* component, const char* message) {
    gLogLines.push_back(std::to_string(level) + " " + component + " " + message);
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PlatformSettings::instance().reset();
        gLogLines.clear();
        tavix::platform::SetLogHook(&captureLog);
    }
    void TearDown() override {
        PlatformSettings::instance().reset();
        tavix::platform::SetLogHook(nullptr);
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
    chmod(path.c_str(), 0644);
    chmod(dir_.path().c_str(), 0755);
    chmod((dir_.path() + "/private").c_str(), 0700);
    auto& settings = PlatformSettings::instance();
    settings.useFile(path);
    ASSERT_EQ(settings.get("root"), "/tmp/private-root");

    std::string seen = "<not read>";
    bool switched = false;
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
    EXPECT_EQ(settings.getInt("count", 3), 12);
    EXPECT_EQ(settings.getInt("missing", 3), 3);
    EXPECT_FALSE(settings.has("missing"));
    EXPECT_EQ(settings.get("missing", "fallback"), "fallback");

    // A rewrite of the same size within the same second is still noticed (inode, ctime).
    std::string replacement = dir_.write("next.conf", "proxy=two:2\n");
    chmod(replacement.c_str(), 0644);
    ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
    EXPECT_EQ(settings.get("proxy"), "two:2");
    EXPECT_FALSE(settings.has("time_scale"));

    {
        tavix::platform::ScopedSetting scoped("proxy", "");
        EXPECT_TRUE(settings.has("proxy"));
        EXPECT_EQ(settings.get("proxy", "x"), "");
        {
            tavix::platform::ScopedSetting inner("proxy", "inner:3");
            EXPECT_EQ(settings.get("proxy"), "inner:3");
        }
        EXPECT_EQ(settings.get("proxy", "x"), "");
    }
    EXPECT_EQ(settings.get("proxy"), "two:2");

    unlink(path.c_str());
    EXPECT_FALSE(settings.has("proxy"));
}

TEST_F(SettingsTest, DefaultLocationIsResourcesOfBundleOrBesideTool) {
    tavix::platform::SetSelfExecutablePathForTesting("/opt/X/Install.app/Contents/MacOS/Install");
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
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        settings.useFile(path);
        EXPECT_EQ(settings.has("root"), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(gLogLines.empty());
        } else {
            ASSERT_EQ(gLogLines.size(), 1u);
            EXPECT_NE(gLogLines[0].find("40 PlatformSettings Ignoring the platform settings file " + path), std::string::npos)
                << gLogLines[0];
        }
    }
}

} // namespace
