/*
 * Tests the folder lookups for the Local and User domains, with and without a "root" setting that
 * prefixes system paths. It also tests MapSystemPath, making the shared users' folder, lookups of
 * unknown users, and reading the console user from settings. The fixture resets the
 * PlatformSettings singleton before and after each test, so values from ScopedSetting cannot leak
 * into another test.
 */
#include "platform/ConsoleUser.h"
#include "platform/Folders.h"
#include "platform/PlatformSettings.h"
#include "platform/UserAccounts.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using namespace tavix::platform;

namespace {

class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override { PlatformSettings::instance().reset(); }
    void TearDown() override { PlatformSettings::instance().reset(); }
};

TEST_F(FoldersTest, TableWithAndWithoutRoot) {
    UserAccount me;
    ASSERT_TRUE(LookupUserById(geteuid(), me));
    // The whole table runs twice: once with no root and once under /srv/t.
    for (std::string root : {std::string(), std::string("/srv/t")}) {
        SCOPED_TRACE("root=" + root);
        // The root is given as "/srv/t/" but expected as "/srv/t/opt", so a trailing slash is not
        // doubled.
        ScopedSetting setRoot("root", root.empty() ? "" : root + "/");
        struct Case {
            Domain domain;
            Folder folder;
            std::string expected;  // empty: the domain has no such folder
        };
        // Local maps to system folders and User to folders below the home; Library and
        // ApplicationSupport share one path in both domains.
        const Case cases[] = {
            {Domain::Local, Folder::Applications, root + "/opt"},
            {Domain::Local, Folder::ApplicationSupport, root + "/var/lib"},
            {Domain::Local, Folder::Library, root + "/var/lib"},
            {Domain::Local, Folder::Preferences, root + "/var/lib/Preferences"},
            {Domain::Local, Folder::Logs, root + "/var/log"},
            {Domain::Local, Folder::Users, root + "/home"},
            {Domain::Local, Folder::Volumes, root + "/media"},
            {Domain::Local, Folder::Documents, ""},
            {Domain::Local, Folder::Home, ""},
            {Domain::User, Folder::Home, root + me.home},
            {Domain::User, Folder::ApplicationSupport, root + me.home + "/.local/share"},
            {Domain::User, Folder::Library, root + me.home + "/.local/share"},
            {Domain::User, Folder::Preferences, root + me.home + "/.config"},
            {Domain::User, Folder::Logs, root + me.home + "/.local/state"},
            {Domain::User, Folder::Documents, root + me.home + "/Documents"},
            {Domain::User, Folder::Desktop, root + me.home + "/Desktop"},
            {Domain::User, Folder::Downloads, root + me.home + "/Downloads"},
            {Domain::User, Folder::Trash, root + me.home + "/.local/share/Trash"},
            {Domain::User, Folder::Users, ""},
        };
        for (const auto& c : cases) {
            // The "untouched" value shows that FolderPath leaves out alone when it returns false.
            std::string out = "untouched";
            bool ok = FolderPath(c.domain, c.folder, out);
            EXPECT_EQ(ok, !c.expected.empty()) << static_cast<int>(c.folder);
            EXPECT_EQ(out, c.expected.empty() ? "untouched" : c.expected) << static_cast<int>(c.folder);
        }
        // Only whole path components are mapped. "/Library/Logs/..." goes to /var/log, but
        // "/Library/LogsX" falls under the plain /Library mapping, /var/lib.
        EXPECT_EQ(MapSystemPath("/Library/Logs/Orlex/Installers"), root + "/var/log/Orlex/Installers");
        EXPECT_EQ(MapSystemPath("/Library/Application Support/Orlex"), root + "/var/lib/Orlex");
        EXPECT_EQ(MapSystemPath("/Library/LogsX"), root + "/var/lib/LogsX");
        EXPECT_EQ(MapSystemPath("/Users/Shared"), root + "/home/Shared");
        EXPECT_EQ(SharedUsersFolder(), root + "/home/Shared");
        EXPECT_EQ(MapSystemPath("/Volumes/Image"), root + "/media/Image");
        EXPECT_EQ(MapSystemPath("/Applications"), root + "/opt");
        EXPECT_EQ(MapSystemPath("/etc/thing"), root + "/etc/thing");
        // /tmp and relative paths are returned as given, without the root prefix, while /etc gets
        // it.
        EXPECT_EQ(MapSystemPath("/tmp/pipe_IN"), "/tmp/pipe_IN");
        EXPECT_EQ(MapSystemPath("relative"), "relative");
    }
}

TEST_F(FoldersTest, OnlyRootMakesTheSharedUsersFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    testing_support::TempDir dir("shared-users");
    // Mode 0755 lets other accounts search the folder, so the run as nobody can reach the path
    // below.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // This time the root setting is given without a trailing slash.
    ScopedSetting setRoot("root", dir.path());
    const std::string shared = dir.path() + "/home/Shared";
    auto mode = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    // Another account cannot make it (nor the users' folder above it).
    EXPECT_EQ(testing_support::RunAsNobody([] { return MakeSharedUsersFolder() == EPERM ? 0 : 1; }, 20), 0);
    // The refused attempt did not make the users' folder either.
    EXPECT_EQ(mode(dir.path() + "/home"), 0u);
    // Root makes it, world-writable with the sticky bit, its own; an existing one is left as it is.
    EXPECT_EQ(MakeSharedUsersFolder(), 0);
    EXPECT_EQ(mode(dir.path() + "/home"), 0755u);
    EXPECT_EQ(mode(shared), 01777u);
    struct stat st {};
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
    // A second call on a folder that already exists returns 0 and leaves its changed mode, 0755,
    // as it is.
    EXPECT_EQ(MakeSharedUsersFolder(), 0);
    EXPECT_EQ(mode(shared), 0755u);
    // Once the folder exists, another account's call also returns 0.
    EXPECT_EQ(testing_support::RunAsNobody([] { return MakeSharedUsersFolder(); }, 20), 0);
    // What another account or a link stands there is not taken for it.
    ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    // A folder owned by 65534 is refused with EPERM.
    EXPECT_EQ(MakeSharedUsersFolder(), EPERM);
    ASSERT_EQ(rmdir(shared.c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), shared.c_str()), 0);
    // A link standing at the path gives ELOOP, and its target keeps mode 0700.
    EXPECT_EQ(MakeSharedUsersFolder(), ELOOP);
    EXPECT_EQ(mode(dir.file("elsewhere")), 0700u);
}

TEST_F(FoldersTest, UnknownUserHasNoFolders) {
    std::string out = "untouched";
    // No account has this id, so there is no home folder for it.
    EXPECT_FALSE(UserFolderPath(static_cast<uid_t>(2147480000), Folder::Home, out));
    EXPECT_FALSE(HomeOfUserName("no-such-user-tavix", out));
    // Neither failed lookup wrote to out.
    EXPECT_EQ(out, "untouched");
}

TEST_F(FoldersTest, ConsoleUserFromSettings) {
    UserAccount user;
    {
        // "root" resolves through the account lookup to uid 0 and the User state.
        ScopedSetting s("console_user", "root");
        EXPECT_EQ(GetConsoleUser(user), ConsoleState::User);
        EXPECT_EQ(user.uid, 0u);
        EXPECT_EQ(user.name, "root");
    }
    // "loginwindow" gives its own state; "none", an empty value and an unknown user name all give
    // None.
    const std::pair<const char*, ConsoleState> cases[] = {
        {"loginwindow", ConsoleState::LoginWindow},
        {"none", ConsoleState::None},
        {"", ConsoleState::None},
        {"no-such-user-tavix", ConsoleState::None},
    };
    for (const auto& [value, state] : cases) {
        ScopedSetting s("console_user", value);
        EXPECT_EQ(GetConsoleUser(user), state) << value;
    }
}

} // namespace
