/*
 * Implements descriptor-based file operations that do not follow symbolic links. UniqueFd owns
 * each descriptor. OpenFolderNoFollow walks an absolute path one component at a time from "/".
 * OpenParentFolder resolves the parent once with realpath and opens it that way, and
 * OpenItemNoFollow then opens the last component relative to that folder. The Set*Of functions and
 * ListFolder act only through the item's descriptor, using /proc/self/fd when it is path-only, and
 * the path-taking functions at the end chain these steps. OpenOwnFolderBelow adds an owner and
 * mode check on every folder it passes.
 */
#include "platform/NoFollow.h"

#include "platform/ThreadIdentity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavix::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The self-check keeps a self-move from closing the descriptor. Otherwise the old descriptor
    // is closed and ownership passes from other, which is left at -1.
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

int OpenFolderNoFollow(const std::string& absoluteFolder, UniqueFd& folder) {
    if (absoluteFolder.empty() || absoluteFolder[0] != '/') return EINVAL;
    UniqueFd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return errno;
    size_t pos = 0;
    while (pos < absoluteFolder.size()) {
        size_t next = absoluteFolder.find('/', pos);
        if (next == std::string::npos) next = absoluteFolder.size();
        std::string part = absoluteFolder.substr(pos, next - pos);
        pos = next + 1;
        // Empty parts from repeated slashes and "." parts are skipped, so "//var/./lib" opens
        // "/var/lib".
        if (part.empty() || part == ".") continue;
        if (part == "..") return EINVAL;  // a resolved path has none
        // Each step opens relative to the folder opened just before it, so renaming an earlier
        // component afterwards cannot redirect the walk.
        UniqueFd child(openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) return errno == ENOTDIR ? ELOOP : errno;  // O_DIRECTORY on a link gives ENOTDIR
        current = std::move(child);
    }
    folder = std::move(current);
    return 0;
}

int OpenParentFolder(const std::string& path, ParentFolder& out) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // Trailing slashes are trimmed first, so "/var/lib/x/" yields name "x" and parent "/var/lib".
    // A bare "x" has parent ".", and "/" trims to "/" and is refused as a name.
    size_t slash = trimmed.find_last_of('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/") return EINVAL;
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    char resolved[PATH_MAX];
    // Links in the parent are resolved here, once; a link swapped in after realpath is met by
    // OpenFolderNoFollow as a link.
    if (!realpath(parent.c_str(), resolved)) return errno;
    int err = OpenFolderNoFollow(resolved, out.fd);
    if (err) return err;
    out.name = name;
    // No slash is added after a resolved root, so parent "/" and name "a" give "/a".
    out.resolved = std::string(resolved) + (resolved[1] ? "/" : "") + name;
    return 0;
}

int OpenItemNoFollow(int folderFd, const std::string& name, OpenItem& item) {
    // O_PATH with O_NOFOLLOW opens a link itself rather than its target, so fstat can see it and
    // refuse it.
    UniqueFd path(openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path.valid()) return errno;
    struct stat info {};
    if (fstat(path.get(), &info) != 0) return errno;
    if (S_ISLNK(info.st_mode)) return ELOOP;
    if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode)) {
        // A full descriptor for fchmod and listing; non-blocking so a FIFO never waits for a writer.
        UniqueFd full(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (full.valid()) {
            struct stat again {};
            if (fstat(full.get(), &again) != 0) return errno;
            // The second open goes by name again, so its device and inode are compared with the
            // first to make sure both name the same item.
            if (again.st_dev != info.st_dev || again.st_ino != info.st_ino) return EAGAIN;  // replaced meanwhile
            item.fd = std::move(full);
            item.pathOnly = false;
            item.info = again;
            return 0;
        }
        // A link swapped in between the two opens is still refused.
        if (errno == ELOOP) return ELOOP;
        // Not readable (EACCES): the path-only descriptor still names the item.
    }
    // Devices, sockets and unreadable items keep the path-only descriptor.
    item.fd = std::move(path);
    item.pathOnly = true;
    item.info = info;
    return 0;
}

int SetModeOf(const OpenItem& item, mode_t mode) {
    // Only the permission, set-id and sticky bits are kept; any file-type bits are dropped.
    mode &= 07777;
    if (!item.pathOnly) return fchmod(item.fd.get(), mode) == 0 ? 0 : errno;
    // fchmod refuses a path-only descriptor; its /proc entry names exactly the opened item.
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", item.fd.get());
    return chmod(proc, mode) == 0 ? 0 : errno;
}

int SetOwnerOf(const OpenItem& item, uid_t uid, gid_t gid) {
    // The empty name with AT_EMPTY_PATH acts on the descriptor itself, which also works for
    // path-only descriptors.
    return fchownat(item.fd.get(), "", uid, gid, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int ListFolder(const OpenItem& folder, std::vector<std::string>& names) {
    if (!S_ISDIR(folder.info.st_mode)) return ENOTDIR;
    if (folder.pathOnly) return EACCES;
    // A duplicate, so listing works even after the folder's mode was changed to deny reading.
    int copy = fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    // fdopendir takes over the copy and closedir closes it, leaving the item's own descriptor
    // open. The copy shares the file offset, hence the rewinddir.
    DIR* dir = fdopendir(copy);
    if (!dir) {
        int err = errno;
        close(copy);
        return err;
    }
    rewinddir(dir);
    // names is cleared only once the listing is open, so a failure before this leaves it as it
    // was.
    names.clear();
    int err = 0;
    for (;;) {
        // errno is cleared before each readdir so that a null result can be told apart: 0 for the
        // end of the listing, otherwise an error.
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) {
            err = errno;
            break;
        }
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return err;
}

int SetTimesOf(const OpenItem& item, const struct timespec times[2]) {
    // A path-only descriptor goes through /proc, as in SetModeOf.
    if (!item.pathOnly) return futimens(item.fd.get(), times) == 0 ? 0 : errno;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", item.fd.get());
    return utimensat(AT_FDCWD, proc, times, 0) == 0 ? 0 : errno;
}

namespace {

// The caller's own folder that no other account can change (sticky counts for a folder above the last).
int checkOwnFolder(int fd, bool last) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (info.st_uid != ThreadEffectiveUid()) return EPERM;
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Example: for a root caller, a root-owned 01777 folder passes as a folder above the last but
    // fails as the last; a 0775 folder fails anywhere.
    if (othersWrite && (last || (info.st_mode & S_ISVTX) == 0)) return EPERM;
    return 0;
}

} // namespace

int OpenOwnFolderBelow(const std::string& base, const std::string& relative, bool create, UniqueFd& folder) {
    std::vector<std::string> parts;
    // pos runs up to the size inclusive so that the part after the final slash is read too. ".."
    // anywhere is refused before anything is opened.
    for (size_t pos = 0; pos <= relative.size();) {
        size_t next = relative.find('/', pos);
        if (next == std::string::npos) next = relative.size();
        std::string part = relative.substr(pos, next - pos);
        pos = next + 1;
        if (part == "..") return EINVAL;
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    // relative[0] is read only after parts has shown that relative is not empty.
    if (parts.empty() || relative[0] == '/') return EINVAL;
    char resolved[PATH_MAX];
    if (!realpath(base.c_str(), resolved)) return errno;
    UniqueFd current;
    int err = OpenFolderNoFollow(resolved, current);
    // The base is checked as a folder above the last, so a sticky, world-writable base such as the
    // shared users' folder passes when the caller owns it.
    if (err == 0) err = checkOwnFolder(current.get(), false);
    for (size_t i = 0; err == 0 && i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        bool made = false;
        if (create) {
            // A missing folder is made at 0700; an existing one is opened as it is.
            if (mkdirat(current.get(), name, 0700) == 0)
                made = true;
            else if (errno != EEXIST)
                return errno;
        }
        UniqueFd child(openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) return errno == ENOTDIR ? ELOOP : errno;
        // What this call made gets its mode once it is known to be the folder made here.
        err = checkOwnFolder(child.get(), i + 1 == parts.size());
        // The exact 0755 goes only to a folder this call made, and only after its checks pass, so
        // the umask does not shape it. Example: base "/home/Shared" and relative "V/Icons" with
        // create make and check "V" as an inner folder and "Icons" as the last.
        if (err == 0 && made && fchmod(child.get(), 0755) != 0) err = errno;
        current = std::move(child);
    }
    // On any failure folder is left as it was.
    if (err == 0) folder = std::move(current);
    return err;
}

namespace {

int OpenByPath(const std::string& path, OpenItem& item) {
    ParentFolder parent;
    int err = OpenParentFolder(path, parent);
    return err ? err : OpenItemNoFollow(parent.fd.get(), parent.name, item);
}

} // namespace

int SetModeNoFollow(const std::string& path, mode_t mode) {
    OpenItem item;
    int err = OpenByPath(path, item);
    return err ? err : SetModeOf(item, mode);
}

int SetModeAndOwnerNoFollow(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    OpenItem item;
    int err = OpenByPath(path, item);
    if (err) return err;
    // Owner first: a change of owner clears the set-id bits the mode may ask for. Both are tried; the
    // first failure is the result.
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) err = SetOwnerOf(item, uid, gid);
    int modeErr = SetModeOf(item, mode);
    return err ? err : modeErr;
}

int SetOwnerNoFollow(const std::string& path, uid_t uid, gid_t gid) {
    OpenItem item;
    int err = OpenByPath(path, item);
    return err ? err : SetOwnerOf(item, uid, gid);
}

} // namespace tavix::platform
