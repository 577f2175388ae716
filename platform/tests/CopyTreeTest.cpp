// Copying trees: the guard against a folder copied into itself, and copies a root process makes for
// its own use from another account's files.
#include "platform/CopyTree.h"

#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

using namespace tavix::platform;

TEST(CopyTreeTest, RefusesAFolderIntoItselfTheRootFolderIncluded) {
    testing_support::TempDir dir("copytree");
    dir.write("src/sub/file", "f");
    // Every destination lies inside "/", however the source names it.
    for (const std::string& source : {std::string("/"), std::string("//"), std::string("/."), dir.file("src")}) {
        SCOPED_TRACE(source);
        // Each spelling of the source is refused with EINVAL, because the destination src/sub/copy
        // lies below it. The root folder must be refused whether it is written "/", "//" or "/.",
        // and so must the plain folder "src".
        EXPECT_EQ(CopyItem(source, dir.file("src/sub/copy"), CopyMode::Create), EINVAL);
        // A refused copy leaves nothing behind: the destination path must not exist after the
        // call.
        EXPECT_NE(access(dir.file("src/sub/copy").c_str(), F_OK), 0);
    }
    // A copy into "other", a sibling outside src/sub, returns 0. This shows the refusal is limited
    // to copies into the source itself.
    EXPECT_EQ(CopyItem(dir.file("src/sub"), dir.file("other"), CopyMode::Create), 0);
}

TEST(CopyTreeTest, ProcessOwnedCopiesDropOwnerWriteBitsAndSetIdBits) {
    TAVIX_SKIP_UNLESS_ROOT("gives the source another owner");
    testing_support::TempDir dir("copytree");
    const std::string file = dir.write("src/tool", "#!/bin/sh\n");
    const std::string folder = dir.file("src");
    // The source belongs to 65534 and carries set-id bits and every write bit, so the two owner
    // choices give different results.
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file.c_str(), 06777), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(symlink("tool", dir.file("src/link").c_str()), 0);
    // lchown changes the link's own owner, not the owner of the tool it points to.
    ASSERT_EQ(lchown(dir.file("src/link").c_str(), 65534, 65534), 0);

    struct Case {
        CopyOwner owner;
        uid_t uid;
        mode_t fileMode;
        mode_t folderMode;
    };
    // With Keep, owner and mode are copied as they are. With Process, the copy belongs to root
    // (uid 0) and loses the set-id bits and the group and other write bits: the file goes from
    // 06777 to 0755 and the folder from 0777 to 0755.
    for (const Case& c : {Case{CopyOwner::Keep, 65534, 06777, 0777}, Case{CopyOwner::Process, 0, 0755, 0755}}) {
        const std::string copy = dir.file(c.owner == CopyOwner::Keep ? "kept" : "own");
        ASSERT_EQ(CopyItem(folder, copy, CopyMode::Create, nullptr, c.owner), 0);
        struct stat st {};
        for (const auto& [path, mode] : {std::pair{copy, c.folderMode}, std::pair{copy + "/tool", c.fileMode}}) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.uid) << path;
            EXPECT_EQ(st.st_mode & 07777, mode) << path;
        }
        // lstat is used so the link's own type and owner are checked rather than the tool it
        // points to.
        ASSERT_EQ(lstat((copy + "/link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_uid, c.uid);
    }
}

} // namespace
