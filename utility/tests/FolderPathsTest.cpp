/*
 * Tests how numbered folder kinds and named folder keys turn into paths below a settings root that
 * SetUp points at a fresh temporary directory. Expected paths are written as short patterns that
 * expand() fills in with that root or a user's home. The fixture resets PlatformSettings before
 * and after each test and clears the self-executable override, so settings such as console_user,
 * set through ScopedSetting, stay inside one test. Several tests need root and a second account
 * from EnsureTestUser and skip otherwise. They check that lookups for a console user run as that
 * user on the calling thread and leave the thread's effective identity at root afterwards.
 */
#include "utility/FileUtils.h"
#include "utility/FolderResolver.h"
#include "utility/SwitchToLoginUser.h"

#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "platform/ThreadIdentity.h"
#include "platform/tests/TestUser.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <atomic>
#include <thread>

using TavixUtils::FileUtils;
using tavix::platform::PlatformSettings;
using tavix::platform::ScopedSetting;

namespace {

class FolderPathsTest : public ::testing::Test {
protected:
    // Settings are reset first so that the root set below is the only value carried into the test;
    // machine-wide kinds are expected below this root.
    void SetUp() override {
        PlatformSettings::instance().reset();
        chmod(root_.path().c_str(), 0755);  // a switched thread must be able to walk in
        PlatformSettings::instance().set("root", root_.path());
    }
    // Undoes the executable path override that SelfPathIsBundleOrTool installs, so it cannot reach
    // later tests.
    void TearDown() override {
        PlatformSettings::instance().reset();
        tavix::platform::SetSelfExecutablePathForTesting("");
    }
    // Homes are joined to the root as plain strings: a home of /home/u under root /tmp/folders-x
    // gives /tmp/folders-x/home/u, which is where user folders are expected to resolve.
    std::string home(const tavix::platform::UserAccount& a) const { return root_.path() + a.home; }
    // Built with the fixture before SetUp runs, so each test gets a new directory to use as the
    // settings root.
    testing_support::TempDir root_{"folders"};
};

// One row of a kind table: the number passed to GetDirectoryPath and a pattern that expand() turns
// into the full expected path.
struct KindCase {
    int kind;
    std::string expected;  // see expand()
};

// A leading "R" stands for the settings root, a leading "H" for the user's home.
std::string expand(const std::string& pattern, const std::string& root, const std::string& home) {
    // Only the first character is a marker: with root /r, 'R/opt' becomes /r/opt, and 'H' alone
    // becomes the home itself. A pattern starting with anything else, such as '/tmp', is returned
    // as written.
    if (!pattern.empty() && pattern[0] == 'R') return root + pattern.substr(1);
    if (!pattern.empty() && pattern[0] == 'H') return home + pattern.substr(1);
    return pattern;
}

// Every kind, as the process's own user with nobody at the screen.
TEST_F(FolderPathsTest, EveryKindResolvesThroughTheTable) {
    // With nobody at the console, user kinds resolve for the process's own effective user, which
    // is why the expected home comes from geteuid() below.
    ScopedSetting nobody("console_user", "none");
    tavix::platform::UserAccount me;
    ASSERT_TRUE(tavix::platform::LookupUserById(geteuid(), me));
    // Kinds are listed by number; numbers that share a pattern, such as 2 and 3 or 21 to 23, must
    // give the same folder. Kind 17 keeps its '..' and its trailing slash, so entries are appended
    // as stored, without being normalised.
    const KindCase cases[] = {
        {0, "R/opt"},
        {2, "R/var/lib"},
        {3, "R/var/lib"},
        {9, "H"},
        {10, "H"},  // nobody at the screen: as kUserHome
        {11, "H/Documents"},
        {13, "H/.local/share"},
        {14, "R/home/Shared"},
        {16, "R/opt/Utilities"},
        {17, "R/var/lib/../LaunchAgents/"},
        {18, "/tmp"},
        {21, "R/var/lib/Orlex"},
        {22, "R/var/lib/Orlex"},
        {23, "R/var/lib/Orlex"},
        {24, "H/.local/share/Orlex"},
        {25, "R/home/Shared/Orlex"},
        {26, "R/var/lib/Orlex/Tavix"},
        {27, "H/.local/share/Orlex/Tavix"},
        {28, "R/home/Shared/Orlex/Tavix"},
        {29, "R/opt/Utilities/Orlex Application Manager/"},
        {30, "R/var/lib/Orlex/Tavix/Zonapp"},
        {31, "H/.local/share/Orlex/Tavix/Zonapp"},
        {32, "R/var/lib/Orlex/OrlexApplicationManager/ZRMRefs"},
        {33, "R/var/lib/Orlex/ODCRefs"},
        {34, "R/var/lib/Orlex/ODCRefs"},
        {35, "R/var/lib/Orlex/Orlex Desktop Common"},
        {36, "R/var/lib/Orlex/Orlex Desktop Common"},
        {37, "R/opt/Utilities/Orlex Lumivex/"},
        {38, "R/opt/Utilities/Orlex Lumivex/"},
        {39, "R/var/lib/Preferences"},
        {40, "H/.config"},
        {42, "R/var/lib"},
        {43, "H/.local/share"},
        {44, "H/Desktop"},
        {45, "H/Downloads"},
    };
    for (const auto& c : cases) {
        std::string path = "prefix:";  // appended to, not replaced
        // Streaming the kind into each assertion names the failing row, since the loop gives no
        // other hint.
        ASSERT_TRUE(FileUtils::GetDirectoryPath(c.kind, path)) << c.kind;
        EXPECT_EQ(path, "prefix:" + expand(c.expected, root_.path(), home(me))) << c.kind;
    }
    // Numbers missing from the table, including a negative one and one far out of range, must
    // return false and leave the caller's string exactly as it was.
    for (int reserved : {1, 4, 5, 6, 7, 8, 12, 15, 46, -1, 1000}) {
        std::string path = "untouched";
        EXPECT_FALSE(FileUtils::GetDirectoryPath(reserved, path)) << reserved;
        EXPECT_EQ(path, "untouched");
    }
}

// An executable inside Install.app/Contents/MacOS resolves to the bundle folder. A plain tool path
// resolves to itself after cleanup: '/opt/y//bin/./Setup' loses the doubled slash and the '.' to
// give /opt/y/bin/Setup, whose folder is /opt/y/bin.
TEST_F(FolderPathsTest, SelfPathIsBundleOrTool) {
    std::string path;
    tavix::platform::SetSelfExecutablePathForTesting("/opt/x/Install.app/Contents/MacOS/Install");
    ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kSelfPath, path));
    EXPECT_EQ(path, "/opt/x/Install.app");
    // Cleared between calls because GetDirectoryPath appends to whatever the string already holds.
    path.clear();
    ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kSelfFolder, path));
    EXPECT_EQ(path, "/opt/x");
    tavix::platform::SetSelfExecutablePathForTesting("/opt/y//bin/./Setup");
    path.clear();
    ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kSelfPath, path));
    EXPECT_EQ(path, "/opt/y/bin/Setup");
    path.clear();
    ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kSelfFolder, path));
    EXPECT_EQ(path, "/opt/y/bin");
}

// A lookup that fails inside makes the kind fail, whatever the kind appends.
TEST_F(FolderPathsTest, FailedLookupFailsTheKind) {
    tavix::platform::UserAccount user;
    if (!platform_test::EnsureTestUser(user)) GTEST_SKIP() << "needs root and a second user";
    // The console user's home comes from the password database; a user without an entry there has no
    // folders. Simulated by a thread whose effective user has no password entry.
    std::thread t([&] {
        // ThreadIdentity switches only this thread, so the main test thread keeps its identity. An
        // ASSERT inside the lambda returns from the lambda alone, ending this thread's checks.
        tavix::platform::UserAccount ghost{"ghost", 2147480001u, 2147480001u, "/nowhere"};
        tavix::platform::ThreadIdentity identity;
        ASSERT_TRUE(identity.switchTo(ghost));
        ScopedSetting nobody("console_user", "none");
        // Every kind here is relative to the user's home. Each must fail and leave the string
        // untouched, including those such as 24 and 31 that would otherwise append a suffix to the
        // home.
        for (int kind : {9, 11, 13, 24, 27, 31, 40, 41, 43, 44, 45}) {
            std::string path = "untouched";
            EXPECT_FALSE(FileUtils::GetDirectoryPath(kind, path)) << kind;
            EXPECT_EQ(path, "untouched") << kind;
        }
    });
    // Joining before the test body ends keeps the thread's expectations inside this test's result.
    t.join();
}

// In a root process with another user at the screen, user kinds are that user's folders, made by that
// user, and the thread is root again afterwards.
TEST_F(FolderPathsTest, RootProcessResolvesConsoleUsersFolders) {
    tavix::platform::UserAccount user;
    if (!platform_test::EnsureTestUser(user)) GTEST_SKIP() << "needs root and a second user";
    // The console user's home must exist below the root, because user folders are expected there
    // and kind 41 creates folders inside it.
    ASSERT_TRUE(platform_test::MakeHomeBelowRoot(root_.path(), user));
    ScopedSetting console("console_user", user.name);
    std::string h = home(user);
    // Kind 21 is machine-wide; it is included to show that it still resolves below the root while
    // a user is at the console.
    const KindCase cases[] = {
        {9, "H"},  {10, "H"}, {11, "H/Documents"}, {13, "H/.local/share"}, {24, "H/.local/share/Orlex"},
        {27, "H/.local/share/Orlex/Tavix"}, {31, "H/.local/share/Orlex/Tavix/Zonapp"}, {40, "H/.config"},
        {41, "H/.local/state"}, {43, "H/.local/share"}, {44, "H/Desktop"}, {45, "H/Downloads"},
        {21, "R/var/lib/Orlex"},
    };
    for (const auto& c : cases) {
        std::string path;
        ASSERT_TRUE(FileUtils::GetDirectoryPath(c.kind, path)) << c.kind;
        EXPECT_EQ(path, expand(c.expected, root_.path(), h)) << c.kind;
        // Each lookup switches the thread to the console user only while it runs, so both ids must
        // be 0 again after every call, not just at the end.
        EXPECT_EQ(tavix::platform::ThreadEffectiveUid(), 0u) << c.kind;
        EXPECT_EQ(tavix::platform::ThreadEffectiveGid(), 0u) << c.kind;
    }
    // kUserLogs made the chain below the home, mode 0700, owned by the user (not by root).
    for (const char* folder : {"/.local", "/.local/state"}) {
        struct stat st {};
        ASSERT_EQ(stat((h + folder).c_str(), &st), 0) << folder;
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits, so the mode compares as a plain number.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        EXPECT_EQ(st.st_uid, user.uid) << folder;
    }

    // Creating user kinds: made by the user; kind 27 with ownership also 0755.
    std::string tavix;
    // The third argument asks for ownership handling. For this user kind, the folder and missing
    // parents such as .local/share/Orlex must belong to the user.
    ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(FileUtils::kUserTavix, tavix, true));
    struct stat st {};
    ASSERT_EQ(stat(tavix.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, user.uid);
    ASSERT_EQ(stat((h + "/.local/share/Orlex").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    std::string downloads;
    ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(FileUtils::kUserDownloads, downloads, false));
    ASSERT_EQ(stat(downloads.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    // A machine-wide kind with ownership: 0775 and the owner of the nearest existing folder.
    ASSERT_EQ(mkdir((root_.path() + "/var").c_str(), 0755), 0);
    ASSERT_EQ(chown((root_.path() + "/var").c_str(), 65534, 65534), 0);
    std::string common;
    ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(FileUtils::kCommonTavix, common, true));
    for (const char* folder : {"/var/lib", "/var/lib/Orlex", "/var/lib/Orlex/Tavix"}) {
        ASSERT_EQ(stat((root_.path() + folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0775u) << folder;
        EXPECT_EQ(st.st_uid, 65534u) << folder;
    }
    // Creating machine-wide folders must also leave the thread as root.
    EXPECT_EQ(tavix::platform::ThreadEffectiveUid(), 0u);

    // A plain file where the logs chain needs a folder: kUserLogs fails.
    std::filesystem::remove_all(h + "/.local");
    int fd = open((h + "/.local").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string logs;
    EXPECT_FALSE(FileUtils::GetDirectoryPath(FileUtils::kUserLogs, logs));
    EXPECT_EQ(logs, "");
}

// Many threads resolving user folders at once: each gets the console user's folder and is root again
// afterwards, and a thread that never switches keeps root's identity all along.
TEST_F(FolderPathsTest, ConcurrentLookupsKeepEachThreadsIdentity) {
    tavix::platform::UserAccount user;
    if (!platform_test::EnsureTestUser(user)) GTEST_SKIP() << "needs root and a second user";
    ScopedSetting console("console_user", user.name);
    // The watcher never resolves anything. A nonzero uid seen on it would mean a worker's identity
    // switch reached another thread.
    std::atomic<bool> stop{false};
    std::atomic<int> wrongIdentity{0}, wrongPath{0};
    std::thread watcher([&] {
        while (!stop) {
            if (tavix::platform::ThreadEffectiveUid() != 0) ++wrongIdentity;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    // Eight workers times fifty lookups give 400 switches to the console user. Each worker counts
    // a failed or wrong path and checks its own uid after every call.
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                std::string path;
                if (!FileUtils::GetDirectoryPath(FileUtils::kUserDocuments, path) ||
                    path != home(user) + "/Documents")
                    ++wrongPath;
                if (tavix::platform::ThreadEffectiveUid() != 0) ++wrongIdentity;
            }
        });
    }
    for (auto& w : workers) w.join();
    // The watcher is stopped only after all workers have finished, so it samples for the whole
    // run.
    stop = true;
    watcher.join();
    EXPECT_EQ(wrongPath.load(), 0);
    EXPECT_EQ(wrongIdentity.load(), 0);
}

// The outer guard records uid 0 as the previous effective uid and switches. The inner guard finds
// the thread already switched, records -1 and does not switch, so leaving its scope keeps the user
// identity until the outer guard ends. With no console user, a guard also records -1.
TEST_F(FolderPathsTest, NestedSwitchSwitchesOnce) {
    tavix::platform::UserAccount user;
    if (!platform_test::EnsureTestUser(user)) GTEST_SKIP() << "needs root and a second user";
    ScopedSetting console("console_user", user.name);
    {
        TavixUtils::SwitchToLoginUser outer;
        EXPECT_EQ(outer.previousEffectiveUid(), 0);
        EXPECT_EQ(tavix::platform::ThreadEffectiveUid(), user.uid);
        {
            TavixUtils::SwitchToLoginUser inner;
            EXPECT_EQ(inner.previousEffectiveUid(), -1);
            EXPECT_EQ(tavix::platform::ThreadEffectiveUid(), user.uid);
        }
        EXPECT_EQ(tavix::platform::ThreadEffectiveUid(), user.uid);
    }
    EXPECT_EQ(tavix::platform::ThreadEffectiveUid(), 0u);
    ScopedSetting nobody("console_user", "none");
    TavixUtils::SwitchToLoginUser none;
    EXPECT_EQ(none.previousEffectiveUid(), -1);
}

TEST_F(FolderPathsTest, FolderKeys) {
    ScopedSetting nobody("console_user", "none");
    tavix::platform::UserAccount me;
    ASSERT_TRUE(tavix::platform::LookupUserById(geteuid(), me));
    // Several keys are aliases of one folder: OrlexCommon and _TavixHome both give
    // R/var/lib/Orlex, and Common, SharedApplicationData and Library all give R/var/lib.
    const std::pair<const char*, std::string> cases[] = {
        {"OrlexCommon", "R/var/lib/Orlex"},
        {"_TavixHome", "R/var/lib/Orlex"},
        {"OrlexProgramFiles", "R/opt"},
        {"ProgramFiles", "R/opt"},
        {"Common", "R/var/lib"},
        {"SharedApplicationData", "R/var/lib"},
        {"SharedDocuments", "R/home/Shared"},
        {"Utilities", "R/opt/Utilities"},
        {"FontsFolder", "R/var/lib/Fonts"},
        {"Library", "R/var/lib"},
        {"LibraryPreferences", "R/var/lib/Preferences"},
        {"ScriptingAdditions", "R/var/lib/ScriptingAdditions"},
        {"InternetPlugins", "R/var/lib/Internet Plug-Ins"},
        {"ColorSyncProfiles", "R/var/lib/ColorSync/Profiles"},
        {"UserInternetPlugins", "H/.local/share/Internet Plug-Ins"},
        {"UserPreferences", "H/.local/share/Preferences"},
        {"UserCommon", "H/.local/share"},
        {"UserDocuments", "H/Documents"},
        {"UserHome", "H"},
        {"UserDesktop", "H/Desktop"},
    };
    for (const auto& [key, expected] : cases) {
        FileSystemPath folder("/untouched");
        ASSERT_TRUE(FolderResolver::ExpandPathKey(key, folder)) << key;
        EXPECT_EQ(folder.AsNative(), expand(expected, root_.path(), home(me))) << key;
    }
    // Keys match case-sensitively and by exact name: 'userdocuments' and 'USERHOME' fail just like
    // an unknown or empty key, and must leave the caller's path as '/untouched'.
    for (const char* key : {"userdocuments", "USERHOME", "", "Unknown"}) {
        FileSystemPath folder("/untouched");
        EXPECT_FALSE(FolderResolver::ExpandPathKey(key, folder)) << key;
        EXPECT_EQ(folder.AsNative(), "/untouched");
    }
}

TEST_F(FolderPathsTest, ConvertPathToOSPath) {
    ScopedSetting nobody("console_user", "none");
    std::string me;
    // The expected home comes from the same resolver, so the '~' cases match whatever home applies
    // with nobody at the console.
    ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kUserHome, me));
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\a\\b", "C:/a/b"},
        {"\\a\\\\b\\.\\c\\", "/a/b/c"},
        {"/a//b/./c/../d", "/a/b/d"},
        {"/../a", "/a"},
        {"a/../b", "a/../b"},  // ".." is resolved in absolute paths only
        {"~", me},
        {"~/Documents\\x", me + "/Documents/x"},
        {"/", "/"},
    };
    for (const auto& [in, expected] : cases) {
        std::string path = in;
        EXPECT_TRUE(FileUtils::ConvertPathToOSPath(path));
        EXPECT_EQ(path, expected) << in;
    }
}

} // namespace
