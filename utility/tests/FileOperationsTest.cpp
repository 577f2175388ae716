/*
 * Checks the FileUtils, FileSystemPath, FileSystemUtils and volume helpers against a real
 * temporary folder: path strings, existence and unique names, volume roots and special paths, link
 * classes, writes around links, reading text in several encodings, deleting, creating, copying,
 * renaming and listing by extension. Every test gets its own TempDir and recorded log, and
 * PlatformSettings is reset before and after so a ScopedSetting such as the test root does not
 * carry over. The last two tests run a LinkSwapper thread that keeps exchanging a real item with a
 * symbolic link while the code under test works, and check that the link's target is never changed
 * or deleted.
 */
#include "utility/FileSystemPath.h"
#include "utility/FileUtils.h"

#include "platform/PlatformSettings.h"
#include "platform/Volumes.h"
#include "utility/tests/RecordingLog.h"

#include "testing/TestSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

using TavixUtils::FileUtils;

namespace {

// While alive, keeps exchanging two names (one a real item, the other a symbolic link): an attacker
// swapping a link in place between a check and a change.
class LinkSwapper {
public:
    // The thread starts in the member initializer; stop_ is declared before thread_, so it is
    // already false when the thread first reads it, and a and b are captured by value so the
    // thread does not depend on the caller's strings.
    LinkSwapper(const std::string& a, const std::string& b)
        : thread_([this, a, b] {
              // Relaxed order is enough because only the flag's eventual visibility matters; each
              // RENAME_EXCHANGE swaps both names in one step, and failed calls are ignored and
              // retried.
              while (!stop_.load(std::memory_order_relaxed))
                  renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
          }) {}
    // Setting the flag and joining guarantees no exchange runs after the destructor returns.
    ~LinkSwapper() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Fixture giving each test a fresh temporary folder, a recorded log and reset platform settings.
class FileOperationsTest : public ::testing::Test {
protected:
    void SetUp() override { tavix::platform::PlatformSettings::instance().reset(); }
    void TearDown() override { tavix::platform::PlatformSettings::instance().reset(); }
    // Writes content at a path relative to the temporary folder and returns the full path.
    std::string make(const std::string& rel, const std::string& content = "x") { return dir_.write(rel, content); }
    testing_support::TempDir dir_{"fileops"};
    utility_test::RecordedLog log_{"fileops-test"};
};

TEST_F(FileOperationsTest, PathStrings) {
    struct {
        std::string in, expected;
    } paths[] = {{"/", "/"}, {"/a/b///", "/a/b"}, {"a:x0Db", "a\rb"}, {"", ""}};
    for (const auto& c : paths) EXPECT_EQ(FileSystemPath(c.in).AsNative(), c.expected) << c.in;
    FileSystemPath p("/a");
    // Leading slashes of the segment are dropped and the same escape is decoded, so "//b:x0D"
    // appends "b\r".
    EXPECT_EQ(p.AppendUTF8Segment("//b:x0D").AsNative(), "/a/b\r");
    EXPECT_EQ(FileSystemPath("/").AppendUTF8Segment("x").AsNative(), "/x");
    FileSystemPath empty;
    // Appending to an empty path resolves against the current working directory.
    EXPECT_EQ(empty.AppendUTF8Segment("seg").AsNative(), FileSystemUtils::GetWorkingDirectory().AsNative() + "/seg");
    EXPECT_EQ(FileSystemPath("/a/b").Parent().AsNative(), "/a");
    EXPECT_EQ(FileSystemPath("/").Parent().AsNative(), "/");

    std::string s = "/a";
    // AppendPath joins with a single slash however many leading slashes the segment has; a segment
    // of only slashes leaves "/a/" as it was, and an empty base or segment returns false with the
    // base unchanged.
    EXPECT_TRUE(FileUtils::AppendPath(s, "///b"));
    EXPECT_EQ(s, "/a/b");
    s = "/a/";
    EXPECT_TRUE(FileUtils::AppendPath(s, "//"));
    EXPECT_EQ(s, "/a/");
    s = "";
    EXPECT_FALSE(FileUtils::AppendPath(s, "b"));
    s = "/a";
    EXPECT_FALSE(FileUtils::AppendPath(s, ""));
    EXPECT_EQ(s, "/a");

    std::string name = "kept";
    // A path without a slash leaves the name untouched; a trailing slash yields an empty name.
    FileUtils::GetFileNameFromPath("plain", name);
    EXPECT_EQ(name, "kept");
    FileUtils::GetFileNameFromPath("/a/b.txt", name);
    EXPECT_EQ(name, "b.txt");
    FileUtils::GetFileNameFromPath("/a/", name);
    EXPECT_EQ(name, "");

    // The last dot anywhere in the path is replaced, even in a folder name: in "/a.b/file" it cuts
    // at ".b/file" and gives "/a.x"; in "f.tar.gz" only ".gz" changes; with no dot the extension
    // is appended.
    EXPECT_EQ(FileUtils::RenameExtension("/a.b/file", ".x"), "/a.x");
    EXPECT_EQ(FileUtils::RenameExtension("/a/f.tar.gz", ".zip"), "/a/f.tar.zip");
    EXPECT_EQ(FileUtils::RenameExtension("/a/f", ".x"), "/a/f.x");

    std::string parent = "/a/b";
    EXPECT_TRUE(FileUtils::GetParentDirectory(parent));
    EXPECT_EQ(parent, "/a");
    parent = "";
    EXPECT_FALSE(FileUtils::GetParentDirectory(parent));

    std::string list;
    // Each new entry "name:code" is put in front, with a comma when the list is not empty, so the
    // newest entry comes first.
    TavixUtils::ErrorUtils::AddComponentError("dl", 12, list);
    EXPECT_EQ(list, "dl:12");
    TavixUtils::ErrorUtils::AddComponentError("ex", -3, list);
    EXPECT_EQ(list, "ex:-3,dl:12");
}

TEST_F(FileOperationsTest, ExistenceUniqueNamesAndAncestors) {
    make("report.log");
    make("report(1).log");
    make("notes");
    // report.log and report(1).log are taken, so the counter moves on to (2); a name without
    // extension gets the counter at its end; a free name comes back unchanged.
    EXPECT_EQ(FileUtils::GetUniquifiedFileInDirectory(dir_.path(), "report.log"), dir_.file("report(2).log"));
    EXPECT_EQ(FileUtils::GetUniquifiedFileInDirectory(dir_.path(), "notes"), dir_.file("notes(1)"));
    EXPECT_EQ(FileUtils::GetUniquifiedFileInDirectory(dir_.path(), "new.txt"), dir_.file("new.txt"));

    symlink("/no/such/target", dir_.file("dangling").c_str());
    // A dangling link counts as taken here even though PathExists reports it as missing below.
    EXPECT_EQ(FileUtils::GetUniquifiedFileInDirectory(dir_.path(), "dangling"), dir_.file("dangling(1)"));
    symlink(dir_.path().c_str(), dir_.file("dirlink").c_str());
    bool isDir = true;
    // PathExists follows links: a dangling link is missing and sets isDir false, and a link to a
    // folder is a folder.
    EXPECT_FALSE(FileUtils::PathExists(dir_.file("dangling"), isDir));
    EXPECT_FALSE(isDir);
    EXPECT_TRUE(FileUtils::PathExists(dir_.file("dirlink"), isDir));
    EXPECT_TRUE(isDir);
    EXPECT_TRUE(FileUtils::PathExists(dir_.file("notes"), isDir));
    EXPECT_FALSE(isDir);
    EXPECT_FALSE(FileUtils::PathExists(""));

    EXPECT_EQ(FileUtils::GetExistentParentDirectory(""), "");
    // Walks up to the nearest existing ancestor; an existing file is its own answer, and a
    // relative path with no existing part gives ".".
    EXPECT_EQ(FileUtils::GetExistentParentDirectory(dir_.file("x/y/z")), dir_.path());
    EXPECT_EQ(FileUtils::GetExistentParentDirectory(dir_.file("notes")), dir_.file("notes"));
    EXPECT_EQ(FileUtils::GetExistentParentDirectory("rel/missing/deeper"), ".");

    uint64_t size = 99;
    EXPECT_TRUE(FileUtils::GetFileSize(make("five", "12345"), size));
    EXPECT_EQ(size, 5u);
    // On failure the size is reset to 0, not left at 99.
    EXPECT_FALSE(FileUtils::GetFileSize(dir_.file("missing"), size));
    EXPECT_EQ(size, 0u);

    std::string abs;
    // The link and the "." component are resolved; on failure abs holds the input as given.
    EXPECT_TRUE(FileUtils::getAbsoluteFilePath(dir_.file("dirlink/./notes"), abs));
    EXPECT_EQ(abs, dir_.file("notes"));
    EXPECT_FALSE(FileUtils::getAbsoluteFilePath(dir_.file("missing"), abs));
    EXPECT_EQ(abs, dir_.file("missing"));
}

TEST_F(FileOperationsTest, VolumesAndSpecialPaths) {
    // A missing path, or one below a file, still reports the mount point of its nearest existing
    // ancestor.
    FileSystemVolume missing(FileSystemPath(dir_.file("not/there/yet")));
    std::string mountPoint;
    ASSERT_EQ(tavix::platform::MountPointOf(dir_.path(), mountPoint), 0);
    EXPECT_EQ(missing.Root().AsNative(), mountPoint);
    FileSystemVolume belowFile(FileSystemPath(make("file") + "/below/it"));
    EXPECT_EQ(belowFile.Root().AsNative(), mountPoint);
    uint64_t free = 0;
    EXPECT_TRUE(missing.FreeSpaceInBytes(free));
    EXPECT_GT(free, 0u);
    // Relative and empty paths make the constructor throw.
    EXPECT_THROW(FileSystemVolume(FileSystemPath("relative/path")), std::runtime_error);
    EXPECT_THROW(FileSystemVolume(FileSystemPath("")), std::runtime_error);

    // "/proc" is accepted as a mount point but its trailing-slash spelling is not, and the
    // temporary folder is not a volume root.
    EXPECT_TRUE(FileUtils::IsVolumeRoot("/"));
    EXPECT_TRUE(FileUtils::IsVolumeRoot("/proc"));
    EXPECT_FALSE(FileUtils::IsVolumeRoot("/proc/"));
    EXPECT_FALSE(FileUtils::IsVolumeRoot(dir_.path()));

    std::string home;
    ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kUserHome, home));
    // Matching is case-sensitive and normalises the path, so "//usr/./lib/.." counts as "/usr" and
    // the home folder matches with or without a trailing slash; subfolders such as /usr/local/bin
    // are not special.
    const std::pair<std::string, bool> special[] = {
        {"/", true},          {"/usr/local", true},   {"/usr/local/", true},  {"/home", true},
        {"//usr/./lib/..", true}, {home, true},       {home + "/", true},     {"/opt", true},
        {"/var/lib", true},   {"/USR/LOCAL", false},  {"/usr/local/bin", false}, {dir_.path(), false},
        {"", false},
    };
    for (const auto& [path, expected] : special) EXPECT_EQ(FileUtils::IsOSSpecialPath(path), expected) << path;
    // With a logger the reason is written: volume root for /proc, system path for /etc/.
    EXPECT_TRUE(FileUtils::IsOSSpecialPath("/proc", log_.logger()));
    EXPECT_TRUE(log_.target().contains("Path /proc is a special path: Volume Root"));
    EXPECT_TRUE(FileUtils::IsOSSpecialPath("/etc/", log_.logger()));
    EXPECT_TRUE(log_.target().contains("Path /etc/ is a special path: System path"));
    std::vector<std::string> list{"kept"};
    // Entries are appended after what the list already holds.
    FileUtils::GetOrlexSpecialPaths(list);
    EXPECT_EQ(list[0], "kept");
    EXPECT_EQ(list[1], "/opt");  // the first system folder, through the folder table
}

TEST_F(FileOperationsTest, LinkClasses) {
    std::string file = make("real/file");
    symlink(dir_.file("real").c_str(), dir_.file("linkdir").c_str());
    symlink("/no/such", dir_.file("dangling").c_str());
    link(file.c_str(), dir_.file("real/hard").c_str());
    std::string plain = make("plain/one");
    struct {
        std::string path;
        bool ancestors, hardLinks;
        int expected;
    } cases[] = {
        {dir_.file("dangling"), false, false, 1},
        {dir_.file("linkdir"), true, true, 1},
        {dir_.file("linkdir/file"), true, false, 2},
        {dir_.file("linkdir/file"), false, false, 0},
        {file, false, true, 3},
        {file, false, false, 0},
        {plain, true, true, 0},
        {"/var/lib/something-missing", true, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileUtils::CheckFileType(c.path, c.ancestors, c.hardLinks), c.expected) << c.path;
}

TEST_F(FileOperationsTest, WritingFilesAroundLinks) {
    std::string target = make("target", "original");
    std::string link = dir_.file("link");
    symlink(target.c_str(), link.c_str());
    // Without links allowed the link itself is replaced; its target stays as it was.
    ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(link, "new"));
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testing_support::ReadFile(link), "new");
    EXPECT_EQ(testing_support::ReadFile(target), "original");
    // With links allowed the write goes through the link.
    std::string link2 = dir_.file("link2");
    symlink(target.c_str(), link2.c_str());
    // With the fourth argument true the write follows the link, and the link survives as a link.
    ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(link2, "through", nullptr, true));
    EXPECT_EQ(testing_support::ReadFile(target), "through");
    ASSERT_EQ(lstat(link2.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Below a linked folder: refused. A dangling link is replaced.
    make("realdir/x");
    symlink(dir_.file("realdir").c_str(), dir_.file("linkeddir").c_str());
    // A folder link in the parent makes the write fail, and nothing appears in the real folder.
    EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(dir_.file("linkeddir/new"), "no"));
    EXPECT_FALSE(FileUtils::PathExists(dir_.file("realdir/new")));
    symlink("/no/such/target", dir_.file("dangling").c_str());
    EXPECT_EQ(FileUtils::GetUniquifiedFileInDirectory(dir_.path(), "dangling"), dir_.file("dangling(1)"));
    // A dangling link is replaced by a regular file with the new content.
    ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(dir_.file("dangling"), "made"));
    EXPECT_EQ(testing_support::ReadFile(dir_.file("dangling")), "made");
    // An existing file keeps its mode; no temporary file is left behind.
    std::string modeFile = make("mode", "a");
    chmod(modeFile.c_str(), 0600);
    // Rewriting an existing file keeps its 0600 mode.
    ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(modeFile, "b"));
    ASSERT_EQ(stat(modeFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file where a folder should be: the write fails and nothing is created.
    EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(target + "/child", "x"));
    EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath("", "x"));
    // No entry may contain a ".XXXX" temporary name and no hidden entry may remain, after the
    // successful and failed writes above.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find(".XXXX"), std::string::npos);
    size_t hidden = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) hidden += e.path().filename().string()[0] == '.';
    EXPECT_EQ(hidden, 0u);
}

TEST_F(FileOperationsTest, ReadingText) {
    std::string out = "unchanged";
    EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(dir_.file("missing"), out));
    EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(dir_.path(), out));
    // A FIFO without a writer: refused at once instead of blocking the reader.
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    // A FIFO with no writer is refused at once and the output is left unchanged.
    EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(dir_.file("fifo"), out));
    EXPECT_EQ(out, "unchanged");
    // UTF-8 passes through, a UTF-8 byte-order mark is dropped, an invalid UTF-8 byte is read as
    // Latin-1 and converted, UTF-16 with a little-endian mark is converted, and an empty file
    // reads as an empty string with success.
    const std::pair<std::string, std::string> cases[] = {
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"\xEF\xBB\xBFwith bom", "with bom"},
        {"caf\xE9", "caf\xC3\xA9"},                                    // Latin-1
        {std::string("\xFF\xFEh\0i\0", 6), "hi"},                      // UTF-16 little-endian
        {std::string("before\0after", 12), "before"},                  // up to the first NUL
        {"", ""},
    };
    int i = 0;
    for (const auto& [raw, expected] : cases) {
        std::string path = make("text" + std::to_string(i++), raw);
        ASSERT_TRUE(FileUtils::LoadContentOfFileAtPath(path, out));
        EXPECT_EQ(out, expected);
    }
}

TEST_F(FileOperationsTest, DeletingFilesAndFolders) {
    // Files: a dangling link counts as missing and stays; a FIFO and a file go.
    std::string dangling = dir_.file("dangling");
    symlink("/no/such", dangling.c_str());
    // The call reports success for the dangling link, yet lstat still finds it.
    EXPECT_TRUE(FileUtils::DeleteFileAtPath(dangling));
    struct stat st {};
    EXPECT_EQ(lstat(dangling.c_str(), &st), 0);
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(FileUtils::DeleteFileAtPath(dir_.file("fifo")));
    EXPECT_NE(lstat(dir_.file("fifo").c_str(), &st), 0);
    make("full/x");
    // A non-empty folder is not removed by DeleteFileAtPath, and a path that never existed counts
    // as success.
    EXPECT_FALSE(FileUtils::DeleteFileAtPath(dir_.file("full")));
    EXPECT_TRUE(FileUtils::DeleteFileAtPath(dir_.file("never-was")));

    // Folders: not recursive leaves a full folder alone; recursive removes links, not what they point to.
    std::string outside = make("outside/keep", "safe");
    make("tree/a/b/c", "1");
    symlink(dir_.file("outside").c_str(), dir_.file("tree/a/link-to-outside").c_str());
    ASSERT_EQ(mkfifo(dir_.file("tree/a/fifo").c_str(), 0600), 0);
    // Non-recursive deletion fails on the full tree; recursive deletion removes the tree with its
    // link and FIFO but not the folder the link points to.
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(dir_.file("tree"), false, log_.logger(), true, true));
    EXPECT_TRUE(FileUtils::PathExists(dir_.file("tree/a/b/c")));
    EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(dir_.file("tree"), true, log_.logger(), true, true));
    EXPECT_FALSE(FileUtils::PathExists(dir_.file("tree")));
    EXPECT_EQ(testing_support::ReadFile(outside), "safe");
    EXPECT_TRUE(log_.target().contains("Successfully deleted directory from path: " + dir_.file("tree") + ". Recursive: 1"));
    // Called through this overload on a plain file, the deletion succeeds.
    EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(dir_.file("full/x"), false, false, log_.logger()));

    // Special paths are refused and logged; a missing folder fails with the system's reason.
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath("/usr/local/", true, log_.logger(), false, true));
    EXPECT_TRUE(log_.target().contains("Directory to delete: /usr/local/ is a special path, skipping."));
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(dir_.file("missing"), true, log_.logger()));
    // The failure message carries the system's error text for the missing folder.
    EXPECT_TRUE(log_.target().contains("Failed to remove file. Error: " + dir_.file("missing") + ": No such file or directory"));
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath("", true, log_.logger()));
    // Every recorded line has "FileUtils" as its text2 field.
    for (const auto& line : log_.target().lines()) EXPECT_EQ(line.text2, "FileUtils");
}

TEST_F(FileOperationsTest, CreatingFolders) {
    ASSERT_TRUE(FileUtils::CreateDirectoryAtPathEx(dir_.file("a/b/c")));
    EXPECT_TRUE(FileUtils::CreateDirectoryAtPathEx(dir_.file("a/b/c")));  // existing: success
    std::string file = make("plainfile");
    // A file in the way fails the creation, and the message names the requested path.
    EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(file + "/sub", log_.logger()));
    EXPECT_TRUE(log_.target().contains("Failed to create directory at path ex " + file + "/sub "));
    EXPECT_FALSE(FileUtils::CreateDirectoryAtPath(file, false, log_.logger()));
    EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(""));

    // Only root can change ownership, so these checks run only as root.
    if (geteuid() == 0) {
        // Ownership from the nearest existing folder, mode 0775 on every new folder.
        std::string base = dir_.file("owned");
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        // Gives base an owner and group differing from the test's, so inherited ownership is
        // visible on the new folders.
        ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
        // With permissions on, every new folder takes its owner and group from base and gets mode
        // 0775, even though base itself is 0700.
        ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(base + "/x/y", true, log_.logger()));
        for (const char* sub : {"/x", "/x/y"}) {
            struct stat st {};
            ASSERT_EQ(stat((base + sub).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_mode & 07777, 0775u);
        }
        EXPECT_TRUE(log_.target().contains(" shouldSetPermission is true, parent folder found  =  " + base + " "));
        EXPECT_TRUE(log_.target().contains("shouldSetPermission is true,owner =65534,group =65534"));
    }
}

TEST_F(FileOperationsTest, CopyingKeepsWhatACopyShould) {
    std::string src = dir_.file("src");
    std::string file = make("src/data.bin", "payload");
    chmod(file.c_str(), 0640);
    // Fixed times let the check tell a preserved time from the copy time; 500 nanoseconds checks
    // sub-second precision.
    timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
    setxattr(file.c_str(), "user.tavix", "tag", 3, 0);
    // A relative link, a dangling link and a FIFO are copied as what they are, and the relative
    // target stays relative.
    symlink("data.bin", dir_.file("src/rel-link").c_str());
    symlink("/no/such", dir_.file("src/dangling").c_str());
    mkfifo(dir_.file("src/fifo").c_str(), 0620);
    make("src/sub/inner", "in");

    // The destination's missing parent folders are created.
    ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(src, dir_.file("out/copy"), false, log_.logger()));
    std::string copied = dir_.file("out/copy/data.bin");
    struct stat st {};
    ASSERT_EQ(stat(copied.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    char value[8] = {};
    EXPECT_EQ(getxattr(copied.c_str(), "user.tavix", value, sizeof value), 3);
    EXPECT_STREQ(value, "tag");
    char target[64] = {};
    EXPECT_EQ(readlink(dir_.file("out/copy/rel-link").c_str(), target, sizeof target), 8);
    EXPECT_STREQ(target, "data.bin");
    ASSERT_EQ(lstat(dir_.file("out/copy/dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir_.file("out/copy/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(testing_support::ReadFile(dir_.file("out/copy/sub/inner")), "in");

    // An existing destination without overwrite: the copy fails and says so.
    EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(file, copied, false, log_.logger()));
    EXPECT_TRUE(log_.target().contains("Error Failed to copy src file '" + file + "' to dst file '" + copied + "'."));

    // Overwrite replaces the file by a new one: a hard link to the old file still sees the old bytes.
    std::string old = dir_.file("old-view");
    // A hard link to the earlier copy shows whether overwriting writes in place or replaces the
    // entry: the old view keeps "payload", so the entry is replaced.
    ASSERT_EQ(link(copied.c_str(), old.c_str()), 0);
    make("src/data.bin", "newer payload");
    ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(file, copied, true, log_.logger()));
    EXPECT_EQ(testing_support::ReadFile(copied), "newer payload");
    EXPECT_EQ(testing_support::ReadFile(old), "payload");

    // A full folder in the way of an overwriting copy is not deleted.
    make("blocked/dest/keep", "k");
    // Overwriting tries to delete the destination first; a non-empty folder cannot be deleted, so
    // the copy fails and the folder keeps its contents.
    EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(file, dir_.file("blocked/dest"), true, log_.logger()));
    EXPECT_TRUE(log_.target().contains("Unable to delete destination file '" + dir_.file("blocked/dest") + "'."));
    EXPECT_EQ(testing_support::ReadFile(dir_.file("blocked/dest/keep")), "k");

    // A file in place of the destination's folder.
    std::string plain = make("plain");
    EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(file, plain + "/x", true, log_.logger()));
    EXPECT_TRUE(log_.target().contains("Error Failed to copy src file '" + file + "' to dst file '" + plain + "/x'."));
    // A folder into itself.
    EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(src, src + "/sub/again", false));

    // The copy keeps the source's last path component; a source without a slash fails.
    EXPECT_TRUE(FileUtils::CopyFileToDirectory(file, dir_.file("todir"), false));
    EXPECT_EQ(testing_support::ReadFile(dir_.file("todir/data.bin")), "newer payload");
    EXPECT_FALSE(FileUtils::CopyFileToDirectory("noslash", dir_.file("todir"), false));

    // Folder merge: created, then merged into with files replaced.
    ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, dir_.file("merged/deep")));
    make("merged/deep/extra", "stays");
    make("src/sub/inner", "changed");
    ASSERT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(src, dir_.file("merged/deep")));
    EXPECT_EQ(testing_support::ReadFile(dir_.file("merged/deep/sub/inner")), "changed");
    EXPECT_EQ(testing_support::ReadFile(dir_.file("merged/deep/extra")), "stays");
    // A file or missing source is refused as a folder to merge.
    EXPECT_FALSE(FileUtils::utilCopySrcFolderToDstFolder(file, dir_.file("merged/file")));
    EXPECT_FALSE(FileUtils::utilCopySrcFolderToDstFolder(dir_.file("missing"), dir_.file("merged/none")));
}

TEST_F(FileOperationsTest, Renaming) {
    std::string a = make("a", "1");
    EXPECT_TRUE(FileUtils::RenamePathToPath(a, dir_.file("b"), log_.logger()));
    EXPECT_FALSE(FileUtils::RenamePathToPath(a, dir_.file("c"), false, log_.logger()));
    // The message carries the errno value and its text.
    EXPECT_TRUE(log_.target().contains("Failed to rename Error code (2:No such file or directory) the directory from " +
                                       a + " to " + dir_.file("c") + "."));
    make("full/x");
    // Renaming a file over a non-empty folder fails with EISDIR.
    EXPECT_FALSE(FileUtils::RenamePathToPath(dir_.file("b"), dir_.file("full"), log_.logger()));
    EXPECT_TRUE(log_.target().contains("Failed to rename Error code (21:Is a directory)"));

    // Without replacing: a taken name is EEXIST with both files as they were.
    make("kept", "mine");
    // The result is an errno value: EEXIST leaves both files as they were, 0 means moved, ENOENT
    // means the source is gone.
    EXPECT_EQ(FileUtils::RenamePathToPathNoReplace(dir_.file("b"), dir_.file("kept")), EEXIST);
    EXPECT_EQ(testing_support::ReadFile(dir_.file("kept")), "mine");
    EXPECT_EQ(testing_support::ReadFile(dir_.file("b")), "1");
    EXPECT_EQ(FileUtils::RenamePathToPathNoReplace(dir_.file("b"), dir_.file("moved")), 0);
    EXPECT_EQ(testing_support::ReadFile(dir_.file("moved")), "1");
    EXPECT_EQ(FileUtils::RenamePathToPathNoReplace(dir_.file("b"), dir_.file("again")), ENOENT);
}

TEST_F(FileOperationsTest, SinglePathComponents) {
    // Names with spaces, parentheses, leading dots or a double leading dot are single components;
    // empty, ".", "..", slashes and an embedded NUL are not.
    for (const char* name : {"p-1.zip", "Design Pack (final).zip", "..x", ".hidden"})
        EXPECT_TRUE(FileUtils::IsSinglePathComponent(name)) << name;
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("/abs"), std::string("a\0b", 3)})
        EXPECT_FALSE(FileUtils::IsSinglePathComponent(name)) << name;
}

TEST_F(FileOperationsTest, FilesByExtension) {
    make("a.xml");
    make(".xml");
    make("A.XML");
    make("b.txt");
    make("sub/c.xml");
    make("sub/.xml");
    make("dir.xml/d.xml");
    std::vector<std::string> top{"kept"};
    // Without recursion the extension may be given without a dot; only a.xml matches, since
    // ".xml", A.XML and the folder dir.xml do not, and the existing "kept" entry stays first.
    FileUtils::GetFilePathsWithExtensionAtPath(dir_.path(), "xml", top, false);
    EXPECT_EQ(top, (std::vector<std::string>{"kept", dir_.file("a.xml")}));
    std::vector<std::string> all;
    // A leading dot in the extension is accepted; with recursion the folder dir.xml matches and is
    // also searched, and sorting is needed because the order is not fixed.
    FileUtils::GetFilePathsWithExtensionAtPath(dir_.path(), ".xml", all, true);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{dir_.file("a.xml"), dir_.file("dir.xml"), dir_.file("dir.xml/d.xml"),
                                             dir_.file("sub/.xml"), dir_.file("sub/c.xml")}));
}

TEST_F(FileOperationsTest, FolderLayer) {
    make("d/one");
    make("d/two");
    std::vector<FileSystemPath> children{FileSystemPath("/stale")};
    // The stale entry is dropped: the vector is replaced, not appended to.
    ASSERT_TRUE(FileSystemUtils::ChildrenForDirectory(FileSystemPath(dir_.file("d")), children));
    std::vector<std::string> names;
    for (const auto& c : children) names.push_back(c.AsNative());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{dir_.file("d/one"), dir_.file("d/two")}));
    EXPECT_FALSE(FileSystemUtils::ChildrenForDirectory(FileSystemPath(dir_.file("missing")), children));
    bool isDir = false;
    symlink(dir_.file("d").c_str(), dir_.file("dlink").c_str());
    // IsDirectory does not follow links, so a link to a folder reports false.
    ASSERT_TRUE(FileSystemUtils::IsDirectory(FileSystemPath(dir_.file("dlink")), isDir));
    EXPECT_FALSE(isDir);
    EXPECT_FALSE(FileSystemUtils::IsDirectory(FileSystemPath(dir_.file("missing")), isDir));

    // Recursive SetMode applies the mode to children as well.
    ASSERT_TRUE(FileSystemUtilsMac::SetMode(FileSystemPath(dir_.file("d")), 0750, true));
    struct stat st {};
    stat(dir_.file("d/one").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_FALSE(FileSystemUtilsMac::SetMode(FileSystemPath(dir_.file("missing")), 0700, true));

    bool sensitive = false;
    ASSERT_TRUE(FileSystemUtilsMac::IsCaseSensitive(sensitive, FileSystemPath(dir_.path())));
    EXPECT_TRUE(sensitive);  // ext4 and tmpfs are case-sensitive
    // A missing path fails.
    EXPECT_FALSE(FileUtils::isDriveCaseSensitive(dir_.file("missing"), sensitive));

    make("Tool.app/Contents/MacOS/Tool");
    make("Plain/Contents/Info.plist");
    make("NotABundle/readme");
    // A folder with a Contents subfolder counts as a package here, with or without the .app name;
    // a folder without it and a file do not.
    EXPECT_TRUE(MacUtils::IsFilePackageAtPath(dir_.file("Tool.app")));
    EXPECT_TRUE(MacUtils::IsFilePackageAtPath(dir_.file("Plain")));
    EXPECT_FALSE(MacUtils::IsFilePackageAtPath(dir_.file("NotABundle")));
    EXPECT_FALSE(MacUtils::IsFilePackageAtPath(dir_.file("Tool.app/Contents/MacOS/Tool")));

    // The working directory is restored at the end so later tests are not affected.
    std::string cwd = FileSystemUtils::GetWorkingDirectory().AsNative();
    ASSERT_TRUE(FileUtils::SetWorkingDirectory(dir_.path()));
    EXPECT_EQ(FileSystemUtils::GetWorkingDirectory().AsNative(), dir_.path());
    EXPECT_FALSE(FileUtils::SetWorkingDirectory(dir_.file("missing")));
    ASSERT_TRUE(FileUtils::SetWorkingDirectory(cwd));
}

// Deleting through a link in an ancestor: the protected folder it leads to is refused (here the folder
// table's applications folder and "/usr/local" under a test root); a link at the path itself is removed,
// never what it points to.
TEST_F(FileOperationsTest, ProtectedFoldersAreRefusedThroughLinks) {
    // The root setting places the protected folders under the test root, so the real system
    // folders are never at risk.
    tavix::platform::ScopedSetting root("root", dir_.file("root"));
    make("root/opt/keep");
    make("root/usr/local/keep");
    make("nest/file");
    ASSERT_EQ(symlink(dir_.file("root").c_str(), dir_.file("via").c_str()), 0);
    ASSERT_EQ(symlink("../via", dir_.file("nest/up").c_str()), 0);
    // Each path reaches a protected folder through a link in an ancestor, directly or through the
    // relative "../via" link.
    for (const std::string& path : {dir_.file("via/opt"), dir_.file("via/opt/"), dir_.file("nest/up/usr/local"),
                                    dir_.file("nest/up/opt")}) {
        EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(path, true, log_.logger(), false, true)) << path;
        EXPECT_TRUE(log_.target().contains("Directory to delete: " + path + " is a special path, skipping.")) << path;
    }
    EXPECT_TRUE(FileUtils::PathExists(dir_.file("root/opt/keep")));
    EXPECT_TRUE(FileUtils::PathExists(dir_.file("root/usr/local/keep")));
    ASSERT_EQ(symlink(dir_.file("root/opt").c_str(), dir_.file("opt-link").c_str()), 0);
    // Deleting the link itself removes only the link; the protected folder behind it keeps its
    // content.
    EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(dir_.file("opt-link"), true, log_.logger(), false, true));
    struct stat st {};
    EXPECT_NE(lstat(dir_.file("opt-link").c_str(), &st), 0);
    EXPECT_TRUE(FileUtils::PathExists(dir_.file("root/opt/keep")));
}

// Every entry point that changes a mode (or deletes below a checked folder) against a symbolic link
// swapped in while it runs: the link's target never changes. For each case a second thread keeps
// exchanging the item's name with a link to the target while the operation runs round after round;
// each round first puts a fresh item back where the operation wants one.
TEST_F(FileOperationsTest, LinksSwappedInDuringAChangeAreNeverFollowed) {
    // Rounds bound the race; a case stops early once the victim's mode changes.
    constexpr int kRounds = 2000;
    tavix::platform::ScopedSetting root("root", dir_.file("root"));
    // The victim is reset to mode 0600 before each case, so any other mode means an operation
    // followed a link to it.
    const std::string victim = make("victim", "do not touch");
    const std::string src = make("src/file", "copied");
    chmod(src.c_str(), 0644);
    chmod(dir_.file("src").c_str(), 0755);
    auto isLink = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    // Of two swapped names: removes the real item (when asked) and makes sure one of them is the link.
    // Removes a tree whose names move meanwhile: failures are expected and ignored.
    auto removeMoving = [](const std::string& path) {
        // FTW_DEPTH removes children before their folder and FTW_PHYS keeps nftw from following
        // links; 16 is the limit on open descriptors.
        nftw(path.c_str(), [](const char* item, const struct stat*, int, FTW*) { remove(item); return 0; }, 16,
             FTW_DEPTH | FTW_PHYS);
    };
    // Optionally removes whichever name is the real item, then, if neither name is a link, creates
    // the link at a when b exists and at b otherwise.
    auto resetPair = [&](const std::string& a, const std::string& b, const std::string& target, bool removeItem) {
        for (const auto& name : {a, b})
            if (removeItem && !isLink(name)) removeMoving(name);
        if (!isLink(a) && !isLink(b)) symlink(target.c_str(), (access(b.c_str(), F_OK) == 0 ? a : b).c_str());
    };
    // Returns whichever name is not the link right now; the swapper may exchange them again before
    // the result is used.
    auto realOne = [&](const std::string& a, const std::string& b) { return isLink(a) ? b : a; };
    const std::string p = dir_.file("p"), swap = dir_.file("p.swap");
    const std::string inner = dir_.file("tree/inner"), innerSwap = dir_.file("tree/inner.swap");
    mkdir(dir_.file("tree").c_str(), 0700);
    struct Case {
        const char* name;
        std::string swapA, swapB;
        std::function<void()> prepare;
        std::function<void()> operation;
    };
    const Case cases[] = {
        {"folder mode", p, swap, [&] { resetPair(p, swap, victim, false), mkdir(realOne(p, swap).c_str(), 0700); },
         [&] { FileSystemUtilsMac::SetMode(FileSystemPath(p), 0777, false); }},
        {"folder mode, recursive", inner, innerSwap,
         [&] { resetPair(inner, innerSwap, victim, false), mkdir(realOne(inner, innerSwap).c_str(), 0700); },
         [&] { FileSystemUtilsMac::SetMode(FileSystemPath(dir_.file("tree")), 0777, true); }},
        {"new folder with permissions", p, swap, [&] { resetPair(p, swap, victim, true); },
         [&] { FileUtils::CreateDirectoryAtPathEx(p, nullptr, true); }},
        {"file copy", p, swap, [&] { resetPair(p, swap, victim, true); },
         [&] { FileUtils::CopyFileFromSourceToDestination(src, p, false); }},
        {"folder copy", p, swap, [&] { resetPair(p, swap, victim, true); },
         [&] { FileUtils::CopyFileFromSourceToDestination(dir_.file("src"), p, false); }},
        {"folder merge", p, swap, [&] { resetPair(p, swap, victim, true); },
         [&] { FileUtils::utilCopySrcFolderToDstFolder(dir_.file("src"), p); }},
    };
    // Each case starts from clean names and a 0600 victim; the swapper lives in an inner scope so
    // it is joined before the expectation.
    for (const auto& c : cases) {
        removeMoving(p);
        removeMoving(swap);
        chmod(victim.c_str(), 0600);
        int changedInRound = -1;
        {
            LinkSwapper attacker(c.swapA, c.swapB);
            for (int round = 0; round < kRounds && changedInRound < 0; ++round) {
                c.prepare();
                c.operation();
                struct stat st {};
                ASSERT_EQ(stat(victim.c_str(), &st), 0);
                // Records the first round in which the victim's mode changed, which ends the loop.
                if ((st.st_mode & 07777) != 0600u) changedInRound = round;
            }
        }
        EXPECT_EQ(changedInRound, -1) << c.name << ": the link's target was changed";
    }

    // Deleting below a folder that is swapped with a link to the parent of a protected folder.
    const std::string keep = make("root/opt/keep");
    const std::string folder = dir_.file("a"), link = dir_.file("a.swap");
    ASSERT_EQ(symlink(dir_.file("root").c_str(), link.c_str()), 0);
    LinkSwapper attacker(folder, link);
    for (int round = 0; round < kRounds; ++round) {
        std::string real = realOne(folder, link);
        mkdir(real.c_str(), 0755);
        // realOne is asked again because the names may have been exchanged since the previous
        // line.
        mkdir((realOne(folder, link) + "/opt").c_str(), 0755);
        // The result is ignored; only the protected file's survival is checked each round.
        FileUtils::DeleteDirectoryAtPath(folder + "/opt", true, nullptr, false, true);
        ASSERT_TRUE(FileUtils::PathExists(keep)) << "the protected folder was deleted in round " << round;
    }
}

} // namespace
