#include "platform/CopyTree.h"

#include "platform/NoFollow.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <vector>

namespace tavix::platform {

namespace {

struct Failure {
    int err;
    std::string path;
};

// Extended attributes of the source onto the copy: through the copy's descriptor when there is one,
// else on the path without following a link there.
void copyXattrs(const std::string& src, bool link, int dstFd, const std::string& dst) {
    ssize_t size = link ? llistxattr(src.c_str(), nullptr, 0) : listxattr(src.c_str(), nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    size = link ? llistxattr(src.c_str(), names.data(), names.size()) : listxattr(src.c_str(), names.data(), names.size());
    if (size <= 0) return;
    for (ssize_t off = 0; off < size;) {
        const char* name = names.data() + off;
        off += static_cast<ssize_t>(strlen(name)) + 1;
        ssize_t len = lgetxattr(src.c_str(), name, nullptr, 0);
        if (len < 0) continue;
        std::vector<char> value(static_cast<size_t>(len) + 1);
        len = lgetxattr(src.c_str(), name, value.data(), value.size());
        if (len < 0) continue;
        // Attributes the destination's file system or our rights do not allow are skipped.
        if (dstFd >= 0)
            fsetxattr(dstFd, name, value.data(), static_cast<size_t>(len), 0);
        else
            lsetxattr(dst.c_str(), name, value.data(), static_cast<size_t>(len), 0);
    }
}

// Owner (when the process may), mode and times of the source onto an opened copy.
void copyMetadata(const OpenItem& copy, const struct stat& st) {
    if (geteuid() == 0 && SetOwnerOf(copy, st.st_uid, st.st_gid) != 0) {
        // Keep the copy even when its owner cannot be set.
    }
    SetModeOf(copy, st.st_mode & 07777);
    timespec times[2] = {st.st_atim, st.st_mtim};
    SetTimesOf(copy, times);
}

// The same for a copy known by path (a folder or FIFO just made): opened without following a link, so
// a link put in its place meanwhile is left alone.
void copyMetadataAt(const std::string& src, const std::string& dst, const struct stat& st, bool wantFolder) {
    OpenItem copy;
    if (OpenItemNoFollow(AT_FDCWD, dst, copy) != 0) return;
    if (S_ISDIR(copy.info.st_mode) != wantFolder) return;
    copyXattrs(src, false, copy.pathOnly ? -1 : copy.fd.get(), dst);
    copyMetadata(copy, st);
}

// A symbolic link's owner and times (it has no mode of its own); the l- calls never follow it.
void copyLinkMetadata(const std::string& dst, const struct stat& st) {
    if (geteuid() == 0 && lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) {
        // Keep the copy even when its owner cannot be set.
    }
    timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string tempNameBeside(const std::string& dst) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    auto slash = dst.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : dst.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? dst : dst.substr(slash + 1);
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
    return (dir == "/" ? "" : dir) + "/." + base + suffix;
}

int copyFileData(const std::string& src, const std::string& dst, const struct stat& st) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return errno;
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    int err = 0;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    if (!err) {
        // Through the copy's own descriptor: the name may already point elsewhere.
        OpenItem copy;
        copy.fd.reset(out);
        copy.info = st;
        copyXattrs(src, false, out, dst);
        copyMetadata(copy, st);
        out = copy.fd.release();
    }
    if (!err && fsync(out) != 0 && errno != EINVAL) err = errno;
    if (close(out) != 0 && !err) err = errno;
    close(in);
    if (err) {
        unlink(dst.c_str());
        return err;
    }
    return 0;
}

// Makes one non-folder item at a fresh path (dst must not exist).
int makeLeaf(const std::string& src, const std::string& dst, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return copyFileData(src, dst, st);
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(src.c_str(), target.data(), target.size() - 1);
        if (n < 0) return errno;
        target[static_cast<size_t>(n)] = 0;
        if (symlink(target.data(), dst.c_str()) != 0) return errno;
        copyXattrs(src, true, -1, dst);
        copyLinkMetadata(dst, st);
        return 0;
    }
    if (S_ISFIFO(st.st_mode)) {
        if (mkfifo(dst.c_str(), st.st_mode & 0777) != 0) return errno;
        copyMetadataAt(src, dst, st, false);
        return 0;
    }
    return ENOTSUP;  // devices and sockets are not copied
}

// Puts a non-folder item at dst, replacing what is there only once the new item is complete.
int placeLeaf(const std::string& src, const std::string& dst, const struct stat& st, bool replace) {
    if (!replace) return makeLeaf(src, dst, st);
    std::string temp = tempNameBeside(dst);
    int err = makeLeaf(src, temp, st);
    if (err) return err;
    struct stat existing {};
    if (lstat(dst.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        unlink(temp.c_str());
        return EISDIR;
    }
    if (rename(temp.c_str(), dst.c_str()) != 0) {
        err = errno;
        unlink(temp.c_str());
        return err;
    }
    return 0;
}

bool copyTree(const std::string& src, const std::string& dst, bool merge, CopyOwner owner, Failure& failure) {
    struct stat st {};
    if (lstat(src.c_str(), &st) != 0) {
        failure = {errno, src};
        return false;
    }
    if (owner == CopyOwner::Process) {
        st.st_uid = geteuid();
        st.st_gid = getegid();
        st.st_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID);
    }
    struct stat existing {};
    bool dstExists = lstat(dst.c_str(), &existing) == 0;
    if (!S_ISDIR(st.st_mode)) {
        if (dstExists && !merge) {
            failure = {EEXIST, dst};
            return false;
        }
        int err = placeLeaf(src, dst, st, dstExists);
        if (err) failure = {err, dst};
        return err == 0;
    }
    if (dstExists) {
        if (!merge) {
            failure = {EEXIST, dst};
            return false;
        }
        if (!S_ISDIR(existing.st_mode)) {
            failure = {ENOTDIR, dst};
            return false;
        }
    } else if (mkdir(dst.c_str(), 0700) != 0) {
        failure = {errno, dst};
        return false;
    }
    DIR* dir = opendir(src.c_str());
    if (!dir) {
        failure = {errno, src};
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const auto& name : names) {
        if (!copyTree(src + "/" + name, dst + "/" + name, merge, owner, failure)) return false;
    }
    copyMetadataAt(src, dst, st, true);
    return true;
}

} // namespace

int CopyItem(const std::string& source, const std::string& destination, CopyMode mode, std::string* errorPath,
             CopyOwner owner) {
    if (source.empty() || destination.empty()) return EINVAL;
    // A folder copied into itself would never end.
    char src[PATH_MAX], dstParent[PATH_MAX];
    std::string parent = destination.substr(0, destination.find_last_of('/') == std::string::npos
                                                   ? 0
                                                   : std::max<size_t>(destination.find_last_of('/'), 1));
    if (realpath(source.c_str(), src) && realpath(parent.empty() ? "." : parent.c_str(), dstParent)) {
        // Every folder lies inside "/".
        std::string inside = std::string(src) == "/" ? "/" : std::string(src) + "/";
        if ((std::string(dstParent) + "/").compare(0, inside.size(), inside) == 0) return EINVAL;
    }
    Failure failure{0, {}};
    if (copyTree(source, destination, mode == CopyMode::Merge, owner, failure)) return 0;
    if (errorPath) *errorPath = failure.path;
    return failure.err ? failure.err : EIO;
}

int CopyFileReplacing(const std::string& source, const std::string& destination) {
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    struct stat existing {};
    bool exists = lstat(destination.c_str(), &existing) == 0;
    return placeLeaf(source, destination, st, exists);
}

} // namespace tavix::platform
