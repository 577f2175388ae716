/*
 * Writes a file into a folder reached without following symbolic links. OpenFolderNoFollow walks
 * the path one component at a time with openat. WriteFileInFolder checks the folder and any
 * existing entry, then CreateTemporaryFileAt creates a new temporary name there exclusively. The
 * content is written, synced, and renamed over the name, all relative to the folder's descriptor,
 * so every step acts on the same folder even if its path is changed meanwhile.
 */
#include "platform/FolderFileWrite.h"

#include "platform/FdGuard.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavix::platform {

namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens the folder without following a symbolic link in any component; -1 with why on failure.
int OpenFolderNoFollow(const std::string& folder, std::string& why) {
    if (folder.empty()) {
        why = "no folder";
        return -1;
    }
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Absolute paths are walked from "/", relative ones from the current folder.
    FdGuard current(open(folder[0] == '/' ? "/" : ".", flags));
    if (current.get() < 0) {
        why = ErrnoText("cannot open the start of " + folder);
        return -1;
    }
    size_t pos = 0;
    while (pos < folder.size()) {
        size_t end = folder.find('/', pos);
        if (end == std::string::npos) end = folder.size();
        std::string part = folder.substr(pos, end - pos);
        pos = end + 1;
        // Empty parts from doubled or trailing slashes, and ".", are skipped: "/var//lib/" opens
        // "var" and then "lib".
        if (part.empty() || part == ".") continue;
        int next = openat(current.get(), part.c_str(), flags);
        if (next < 0) {
            // With O_NOFOLLOW and O_DIRECTORY, a symbolic link or non-folder component fails with
            // ELOOP or ENOTDIR.
            why = errno == ELOOP || errno == ENOTDIR ? "not a folder or a symbolic link: " + part + " in " + folder
                                                     : ErrnoText("cannot open " + part + " in " + folder);
            return -1;
        }
        // reset closes the previous component's descriptor, so only one is held at a time.
        current.reset(next);
    }
    struct stat st{};
    if (fstat(current.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "not a folder: " + folder;
        return -1;
    }
    // release hands the descriptor to the caller, who must close it.
    return current.release();
}

bool WriteAll(int fd, const std::string& content) {
    for (size_t done = 0; done < content.size();) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string TemporaryName(const std::string& name) {
    unsigned char bytes[6] = {};
    // The fallback bytes come from the process id.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Never expected; the O_EXCL create below still refuses an existing entry.
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(getpid() >> (i * 3));
    }
    char suffix[13];
    // Six bytes become 12 hex digits plus a NUL in 13 characters, so "cfg" gets a name like
    // ".cfg.a1b2c3d4e5f6".
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", bytes[i]);
    return "." + name + "." + suffix;
}

} // namespace

// Tries up to 8 fresh names while the open fails with EEXIST; any other error stops at once. It
// returns -1 with that errno, and the file starts at mode 0600.
int CreateTemporaryFileAt(int folderFd, const std::string& name, std::string& temporary) {
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = TemporaryName(name);
        fd = openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

bool WriteFileInFolder(const std::string& folder, const std::string& name, const std::string& content, mode_t mode,
                       std::string& why, uid_t folderOwner) {
    // The name must be a single path component, so it cannot leave the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        why = "not a file name: " + name;
        return false;
    }
    FdGuard dir(OpenFolderNoFollow(folder, why));
    if (dir.get() < 0) return false;

    struct stat folderStat{};
    if (fstat(dir.get(), &folderStat) != 0) {
        why = ErrnoText("cannot examine " + folder);
        return false;
    }
    // (uid_t)-1 skips the owner check.
    if (folderOwner != static_cast<uid_t>(-1) && folderStat.st_uid != folderOwner) {
        why = folder + " does not belong to the account it is written for";
        return false;
    }
    const bool root = geteuid() == 0;
    // Shared means root is writing in a folder that another user owns or that group or others may
    // write.
    const bool shared = root && (folderStat.st_uid != 0 || (folderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0);

    struct stat existing{};
    if (fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            why = name + " in " + folder + " exists and is not a regular file";
            return false;
        }
        // In a shared folder, a file to be replaced must be root's with a single link.
        if (shared && (existing.st_uid != 0 || existing.st_nlink != 1)) {
            why = name + " in " + folder + " belongs to another user or has other links, in a folder others can write";
            return false;
        }
    } else if (errno != ENOENT) {
        why = ErrnoText("cannot examine " + name + " in " + folder);
        return false;
    }

    std::string temporary;
    FdGuard file(CreateTemporaryFileAt(dir.get(), name, temporary));
    if (file.get() < 0) {
        why = ErrnoText("cannot create a new file in " + folder);
        return false;
    }
    bool ok = WriteAll(file.get(), content) && fchmod(file.get(), mode) == 0 && fsync(file.get()) == 0;
    if (!ok) why = ErrnoText("cannot write a new file in " + folder);
    // The descriptor is released before close, so the guard does not close it again, and a close
    // error is reported.
    if (close(file.release()) != 0 && ok) {
        ok = false;
        why = ErrnoText("cannot write a new file in " + folder);
    }
    if (ok && renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        ok = false;
        why = ErrnoText("cannot put " + name + " in place in " + folder);
    }
    // On failure the temporary entry is removed; the existing file, if any, stays as it was.
    if (!ok) unlinkat(dir.get(), temporary.c_str(), 0);
    return ok;
}

} // namespace tavix::platform
