/*
 * Normalises path strings on construction, by trimming trailing slashes and turning ":x0D" markers
 * into carriage returns, and builds parent and child paths from them. FileSystemVolume climbs from
 * an absolute path, one parent at a time, until the platform reports a mount point, and keeps that
 * root for free-space queries. The permission setters open the parent folder first, then pass its
 * descriptor to setModeAt, which walks the tree by descriptors. The rest covers small queries: the
 * working folder, the folder test and listing, case sensitivity, and the bundle test.
 */
#include "utility/FileSystemPath.h"

#include "platform/NoFollow.h"
#include "platform/Volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Every ":x0D" becomes one '\r' byte, so "a:x0Db" becomes "a\rb". Text without the marker returns
// without being copied.
void replaceCarriageReturnMarker(std::string& text) {
    const std::string marker = ":x0D";
    if (text.find(marker) == std::string::npos) return;
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        if (text.compare(pos, marker.size(), marker) == 0) {
            out.push_back('\r');
            pos += marker.size();
        } else {
            out.push_back(text[pos++]);
        }
    }
    text.swap(out);
}

} // namespace

FileSystemPath::FileSystemPath(const std::string& path) : path_(path) {
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    replaceCarriageReturnMarker(path_);
}

FileSystemPath FileSystemPath::Parent() const {
    // dirname works on a private copy: no shared scratch space between threads.
    std::string copy = path_;
    // dirname may write into its argument. "/a/b" gives "/a", "a" gives ".", and "/" gives "/";
    // FileSystemVolume relies on that fixed point.
    char* parent = dirname(copy.data());
    if (!parent) throw std::runtime_error("Unable to get path parent.");
    return FileSystemPath(std::string(parent));
}

// Leading slashes of the segment are dropped, so "/tmp" plus "//x" gives "/tmp/x" rather than a
// new absolute path. A segment made only of slashes leaves "/tmp/" with its trailing slash, since
// the constructor's trimming does not run here.
FileSystemPath& FileSystemPath::AppendUTF8Segment(const std::string& segment) {
    std::string seg = segment;
    replaceCarriageReturnMarker(seg);
    size_t start = seg.find_first_not_of('/');
    seg = start == std::string::npos ? std::string() : seg.substr(start);
    // If the working folder cannot be read, path_ stays empty and the result becomes "/" followed
    // by the segment.
    if (path_.empty()) path_ = FileSystemUtils::GetWorkingDirectory().AsNative();
    if (path_.empty() || path_.back() != '/') path_ += "/";
    path_ += seg;
    return *this;
}

FileSystemVolume::FileSystemVolume(const FileSystemPath& path) {
    const std::string& text = path.AsNative();
    std::string failure = "Unable to locate volume for path. Please verify that path " + text +
                          " is a valid path. Please ensure that if any intermediate directories exist, they are valid "
                          "directories and not files/symlinks";
    // Only absolute paths are accepted; climbing a relative path would never reach "/".
    if (text.empty() || text[0] != '/') throw std::runtime_error(failure);
    FileSystemPath current = path;
    for (;;) {
        std::string mountPoint;
        int err = tavix::platform::MountPointOf(current.AsNative(), mountPoint);
        if (err == 0) {
            root_ = FileSystemPath(mountPoint);
            return;
        }
        // Only errors that mean a part of the path is missing or not a folder let the climb go on;
        // any other error throws.
        if (err != ENOENT && err != ENAMETOOLONG && err != ENOTDIR) throw std::runtime_error(failure);
        FileSystemPath parent = current.Parent();
        // At "/" the parent equals the path, so a path without a mount point throws instead of
        // looping forever.
        if (parent == current) throw std::runtime_error(failure);
        current = parent;
    }
}

bool FileSystemVolume::FreeSpaceInBytes(uint64_t& out) const { return tavix::platform::FreeBytes(root_.AsNative(), out); }

FileSystemPath FileSystemUtils::GetWorkingDirectory() {
    char buf[1025];
    // getcwd fails when the working folder needs more than 1024 bytes; the result is then an empty
    // path.
    if (!getcwd(buf, sizeof buf)) return FileSystemPath();
    return FileSystemPath(std::string(buf));
}

bool FileSystemUtils::IsDirectory(const FileSystemPath& path, bool& isDirectory) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder gives isDirectory false. The result is
    // false only when lstat fails.
    if (lstat(path.AsNative().c_str(), &st) != 0) return false;
    isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool FileSystemUtils::ChildrenForDirectory(const FileSystemPath& path, std::vector<FileSystemPath>& children) {
    children.clear();
    DIR* dir = opendir(path.AsNative().c_str());
    if (!dir) return false;
    for (;;) {
        // errno is cleared before each readdir, because a null entry means either the end of the
        // folder or an error, and only errno tells which.
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) break;
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        FileSystemPath child = path;
        // AppendUTF8Segment changes the copy and returns it by reference; push_back stores a copy
        // of it.
        children.push_back(child.AppendUTF8Segment(name));
    }
    bool ok = errno == 0;
    closedir(dir);
    return ok;
}

namespace {

// The item named in a folder and, for a folder with recursive, everything below it; always through
// descriptors opened without following links, so a link swapped in anywhere is never followed.
bool setModeAt(int folderFd, const std::string& name, uint16_t folderMode, uint16_t fileMode, bool recursive) {
    tavix::platform::OpenItem item;
    int err = tavix::platform::OpenItemNoFollow(folderFd, name, item);
    // A symbolic link has no permission bits of its own on Linux: there is nothing to change.
    if (err == ELOOP) return true;
    if (err != 0) return false;
    const bool isFolder = S_ISDIR(item.info.st_mode);
    bool ok = tavix::platform::SetModeOf(item, isFolder ? folderMode : fileMode) == 0;
    if (recursive && isFolder) {
        std::vector<std::string> names;
        tavix::platform::ListFolder(item, names);  // a folder that cannot be listed contributes no children
        // setModeAt is called before the && so every child is still visited after an earlier
        // failure; ok ends up false if any item failed.
        for (const auto& child : names) ok = setModeAt(item.fd.get(), child, folderMode, fileMode, true) && ok;
    }
    return ok;
}

} // namespace

bool FileSystemUtilsMac::SetMode(const FileSystemPath& path, uint16_t mode, bool recursive) {
    tavix::platform::ParentFolder parent;
    // When the parent folder cannot be opened, nothing is changed.
    if (tavix::platform::OpenParentFolder(path.AsNative(), parent) != 0) return false;
    return setModeAt(parent.fd.get(), parent.name, mode, mode, recursive);
}

bool FileSystemUtilsMac::SetModes(const FileSystemPath& path, uint16_t folderMode, uint16_t fileMode) {
    tavix::platform::ParentFolder parent;
    if (tavix::platform::OpenParentFolder(path.AsNative(), parent) != 0) return false;
    return setModeAt(parent.fd.get(), parent.name, folderMode, fileMode, true);
}

bool FileSystemUtilsMac::SetModesAt(int folderFd, const std::string& name, uint16_t folderMode, uint16_t fileMode) {
    return setModeAt(folderFd, name, folderMode, fileMode, true);
}

bool FileSystemUtilsMac::IsCaseSensitive(bool& caseSensitive, const FileSystemPath& path) {
    return tavix::platform::IsCaseSensitive(path.AsNative(), caseSensitive);
}

bool MacUtils::IsFilePackageAtPath(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder is tested as that folder.
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto dot = trimmed.find_last_of('.');
    auto slash = trimmed.find_last_of('/');
    // dot > slash + 1 leaves out names that start with the dot. "/x/Foo.app/" trims to
    // "/x/Foo.app", and its extension "app" matches, while "/x/.app" does not.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
        static const char* const kPackageExtensions[] = {"app",  "bundle", "framework", "plugin", "pkg",
                                                         "mpkg", "kext",   "appex",     "xpc"};
        std::string ext = trimmed.substr(dot + 1);
        for (const char* known : kPackageExtensions)
            if (ext == known) return true;
    }
    struct stat info {};
    // A folder with any other name counts only when Contents/Info.plist exists and is a regular
    // file.
    return stat((trimmed + "/Contents/Info.plist").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
