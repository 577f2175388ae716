// Acting on paths without following links: links at the item and in its folders, FIFOs, and items the
// process may change but not read.
#include "platform/NoFollow.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

using namespace tavix::platform;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(NoFollowTest, LinksAreNeverFollowed) {
    testing_support::TempDir dir("nofollow");
    const std::string target = dir.write("real/target", "t");
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("linked-folder").c_str()), 0);

    // A link at the item: refused, its target untouched.
    EXPECT_EQ(SetModeNoFollow(dir.file("link"), 0777), ELOOP);
    EXPECT_EQ(SetModeAndOwnerNoFollow(dir.file("link"), 0777, 0, 0), ELOOP);
    EXPECT_EQ(SetOwnerNoFollow(dir.file("link"), 0, 0), ELOOP);
    EXPECT_EQ(ModeOf(target), 0600u);

    // A link in the folders of the path is resolved once (the caller named it); the result says where.
    ParentFolder parent;
    ASSERT_EQ(OpenParentFolder(dir.file("linked-folder/target"), parent), 0);
    EXPECT_EQ(parent.resolved, target);
    EXPECT_EQ(SetModeNoFollow(dir.file("linked-folder/target"), 0640), 0);
    EXPECT_EQ(ModeOf(target), 0640u);
    // Opening an already resolved folder refuses any link met on the way.
    UniqueFd folder;
    EXPECT_EQ(OpenFolderNoFollow(dir.file("linked-folder"), folder), ELOOP);
    EXPECT_EQ(OpenFolderNoFollow(dir.file("real"), folder), 0);
    EXPECT_EQ(OpenFolderNoFollow("relative", folder), EINVAL);
    for (const char* bad : {"", ".", "..", "/", "x/.."}) EXPECT_EQ(OpenParentFolder(bad, parent), EINVAL) << bad;
    EXPECT_EQ(SetModeNoFollow(dir.file("missing/x"), 0600), ENOENT);
}

// The folders a root process writes below in a folder every account may write in.
TEST(NoFollowTest, OwnFolderChainRefusesWhatAnotherAccountCanChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another account";
    struct Case {
        const char* name;
        const char* prepare;  // "a" below the base is made as: link, other, open (0777), sticky (01777), none
        const char* relative;
        bool create;
        int expected;
    };
    const Case cases[] = {
        {"made fresh", "none", "a/b/c", true, 0},
        {"link on the way", "link", "a/b", true, ELOOP},
        {"link as the last", "link", "a", true, ELOOP},
        {"folder of another account", "other", "a/b", true, EPERM},
        {"others may change it", "open", "a/b", true, EPERM},
        {"sticky above the last", "sticky", "a/b", true, 0},
        {"sticky as the last", "sticky", "a", false, EPERM},
        {"missing without create", "none", "a/b", false, ENOENT},
        {"leaves the base", "none", "../a", true, EINVAL},
        {"absolute", "none", "/a", true, EINVAL},
        {"empty", "none", "", true, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir("ownchain");
        const std::string base = dir.file("base");
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(chmod(base.c_str(), 01777), 0);  // like the shared users' folder
        ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0755), 0);
        const std::string a = base + "/a";
        const std::string prepare = c.prepare;
        if (prepare == "link") { ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), a.c_str()), 0); }
        if (prepare == "other" || prepare == "open" || prepare == "sticky") {
            ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
        }
        if (prepare == "other") { ASSERT_EQ(chown(a.c_str(), 65534, 65534), 0); }
        if (prepare == "open") { ASSERT_EQ(chmod(a.c_str(), 0777), 0); }
        if (prepare == "sticky") { ASSERT_EQ(chmod(a.c_str(), 01777), 0); }
        UniqueFd folder;
        EXPECT_EQ(OpenOwnFolderBelow(base, c.relative, c.create, folder), c.expected);
        EXPECT_EQ(folder.valid(), c.expected == 0);
        EXPECT_EQ(ModeOf(dir.file("elsewhere/b")), 0u);  // nothing made through a link
        if (prepare == "other") { EXPECT_EQ(ModeOf(a + "/b"), 0u); }
        if (c.expected == 0) {
            EXPECT_EQ(ModeOf(base + "/" + c.relative), 0755u);
            struct stat info {};
            ASSERT_EQ(fstat(folder.get(), &info), 0);
            EXPECT_EQ(ModeOf(base + "/" + c.relative) | S_IFDIR, info.st_mode);
        }
    }
    // A base that is itself open to every account without the sticky bit is refused.
    testing_support::TempDir dir("ownchain");
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    UniqueFd folder;
    EXPECT_EQ(OpenOwnFolderBelow(dir.path(), "a", true, folder), EPERM);
}

TEST(NoFollowTest, FifosAndUnreadableItems) {
    testing_support::TempDir dir("nofollow");
    // A FIFO without a writer is changed without waiting.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(SetModeNoFollow(dir.file("fifo"), 0620), 0);
    EXPECT_EQ(ModeOf(dir.file("fifo")), 0620u);
    // An item its owner may change but not read: the path-only descriptor does it.
    const std::string locked = dir.write("locked", "x");
    chmod(locked.c_str(), 0);
    const std::string folder = dir.file("sub");
    ASSERT_EQ(mkdir(folder.c_str(), 0), 0);
    if (geteuid() == 0) {
        // Root may read it: the full descriptor does it.
        EXPECT_EQ(SetModeNoFollow(locked, 0640), 0);
    } else {
        OpenItem item;
        ParentFolder parent;
        ASSERT_EQ(OpenParentFolder(locked, parent), 0);
        ASSERT_EQ(OpenItemNoFollow(parent.fd.get(), parent.name, item), 0);
        EXPECT_TRUE(item.pathOnly);
        EXPECT_EQ(SetModeOf(item, 0640), 0);
    }
    EXPECT_EQ(ModeOf(locked), 0640u);
    EXPECT_EQ(SetModeNoFollow(folder, 0750), 0);
    EXPECT_EQ(ModeOf(folder), 0750u);
    // Listing an opened folder, also after its mode no longer allows reading.
    dir.write("sub/a", "1");
    dir.write("sub/b", "2");
    OpenItem item;
    ParentFolder parent;
    ASSERT_EQ(OpenParentFolder(folder, parent), 0);
    ASSERT_EQ(OpenItemNoFollow(parent.fd.get(), parent.name, item), 0);
    ASSERT_EQ(SetModeOf(item, 0), 0);
    std::vector<std::string> names;
    ASSERT_EQ(ListFolder(item, names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    chmod(folder.c_str(), 0700);
}

} // namespace
