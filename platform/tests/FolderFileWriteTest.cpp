/*
 * Tests WriteFileInFolder, which writes a named file into a folder with a given mode and fills why
 * when it refuses. The first test plants different things at Summary.htm in a private or shared
 * folder, then checks four things: the result, that the victim file keeps its text, and that
 * nothing is created through a dangling link. On success there must be a single regular file with
 * one link and the new text; on refusal the old item and the folder listing must be unchanged. The
 * second test refuses a folder named through a link, a missing folder, and bad file names.
 */
#include "platform/FolderFileWrite.h"

#include "testing/TestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

using testing_support::ReadFile;
using testing_support::TempDir;
using tavix::platform::WriteFileInFolder;

namespace {

// Returns the folder's names without "." and ".."; the set is empty if the folder cannot be
// opened. Comparing two such sets shows whether a temporary file was left behind.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// One scenario: how the folder is prepared, its final mode, and whether the write is expected to
// succeed.
struct Case {
    const char* what;
    mode_t folderMode;                                 // of the folder written into
    bool rootOnly;                                     // the shared-folder rule applies to root processes
    std::function<void(const std::string&, const std::string&)> plant;  // (folder, victim)
    bool written;
};

TEST(FolderFileWrite, NeverThroughALinkOnlyOverARegularFileAndOnlyOwnFilesInSharedFolders) {
    // Cases marked rootOnly are skipped for other accounts, since the shared-folder rule applies
    // only to root.
    const bool root = geteuid() == 0;
    auto nothing = [](const std::string&, const std::string&) {};
    auto file = [](const std::string& folder, const std::string&) {
        std::string p = folder + "/Summary.htm";
        FILE* f = fopen(p.c_str(), "w");
        fputs("old summary", f);
        fclose(f);
    };
    // Makes Summary.htm a second name of the victim. Writing in place would change the victim, so
    // a successful write must replace the name, which leaves the link count at 1.
    auto hardLink = [](const std::string& folder, const std::string& victim) {
        link(victim.c_str(), (folder + "/Summary.htm").c_str());
    };
    auto symLink = [](const std::string& folder, const std::string& victim) {
        symlink(victim.c_str(), (folder + "/Summary.htm").c_str());
    };
    const Case cases[] = {
        {"private folder, nothing there", 0755, false, nothing, true},
        {"private folder, earlier file", 0755, false, file, true},
        {"private folder, hard link to another file", 0755, false, hardLink, true},
        {"symbolic link to another file", 0755, false, symLink, false},
        {"dangling symbolic link", 0755, false,
         [](const std::string& folder, const std::string&) {
             symlink((folder + "/created-through-link").c_str(), (folder + "/Summary.htm").c_str());
         },
         false},
        {"FIFO", 0755, false,
         [](const std::string& folder, const std::string&) { mkfifo((folder + "/Summary.htm").c_str(), 0600); }, false},
        {"folder", 0755, false,
         [](const std::string& folder, const std::string&) { mkdir((folder + "/Summary.htm").c_str(), 0755); }, false},
        {"shared folder, nothing there", 01777, true, nothing, true},
        {"shared folder, own earlier file", 0777, true, file, true},
        {"shared folder, another user's file", 01777, true,
         [&file](const std::string& folder, const std::string& victim) {
             file(folder, victim);
             ASSERT_EQ(chown((folder + "/Summary.htm").c_str(), 65534, 65534), 0);
         },
         false},
        {"shared folder, hard link to a root file", 0777, true, hardLink, false},
        {"shared folder, symbolic link", 01777, true, symLink, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && !root) continue;
        TempDir dir;
        std::string victim = dir.write("victim", "precious");
        std::string folder = dir.file("client");
        // The folder stays 0700 while planting and gets the case's mode only afterwards, so
        // planting works even for folders whose final mode would not let it.
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        c.plant(folder, victim);
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        struct stat before{};
        // Every refused case plants something, which the assertion at 260 relies on.
        bool existed = lstat((folder + "/Summary.htm").c_str(), &before) == 0;
        auto entriesBefore = Entries(folder);

        std::string why;
        bool ok = WriteFileInFolder(folder, "Summary.htm", "<PRE>summary</PRE>", 0644, why);
        EXPECT_EQ(ok, c.written) << why;
        EXPECT_EQ(ReadFile(victim), "precious");
        EXPECT_FALSE(access((folder + "/created-through-link").c_str(), F_OK) == 0);
        if (c.written) {
            struct stat st{};
            ASSERT_EQ(lstat((folder + "/Summary.htm").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            // A link count of 1 shows the hard-linked case got a new file, not a write through the
            // victim's inode.
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(ReadFile(folder + "/Summary.htm"), "<PRE>summary</PRE>");
            // Only Summary.htm remains, so no temporary file was left.
            EXPECT_EQ(Entries(folder), std::set<std::string>{"Summary.htm"});
        } else {
            EXPECT_FALSE(why.empty());
            // What was there is left as it was, and no temporary file stays behind.
            struct stat after{};
            ASSERT_TRUE(existed);
            ASSERT_EQ(lstat((folder + "/Summary.htm").c_str(), &after), 0);
            // The same inode shows the refused item was neither replaced nor removed.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(Entries(folder), entriesBefore);
        }
    }
}

TEST(FolderFileWrite, FolderPathWithALinkAndBadNamesAreRefused) {
    TempDir dir;
    std::string real = dir.file("real");
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), dir.file("linked").c_str()), 0);
    std::string why;
    // The folder path may not pass through a link, even with a trailing slash.
    EXPECT_FALSE(WriteFileInFolder(dir.file("linked"), "Summary.htm", "x", 0644, why));
    EXPECT_FALSE(WriteFileInFolder(dir.file("linked") + "/", "Summary.htm", "x", 0644, why));
    EXPECT_FALSE(WriteFileInFolder(dir.file("missing"), "Summary.htm", "x", 0644, why));
    // Empty names, "." and "..", and names with a slash are refused, so the write cannot leave the
    // folder.
    for (const char* name : {"", ".", "..", "../Summary.htm", "a/b"}) {
        EXPECT_FALSE(WriteFileInFolder(real, name, "x", 0644, why)) << name;
    }
    // None of the refused calls left anything in the folder.
    EXPECT_TRUE(Entries(real).empty());
    // The same folder named without the link, also with "." and empty components, is fine.
    EXPECT_TRUE(WriteFileInFolder(dir.path() + "/./real//", "Summary.htm", "x", 0644, why)) << why;
    // The earlier refusals did not block this write, and its text arrived whole.
    EXPECT_EQ(ReadFile(real + "/Summary.htm"), "x");
}

} // namespace
