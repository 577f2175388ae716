/*
 * Time, path and file helpers behind log files. The string helpers split and join paths and
 * extensions without touching the disk. createLogFolder, openLogFileForAppend and
 * rotateOpenLogFile work through descriptors of folders opened without following links, so each
 * name is resolved relative to a folder already opened. A log file or folder they create while
 * running as root is handed to the owner of the folder holding it. A log opened with
 * openLogFileForAppend is later rotated by passing its descriptor to rotateOpenLogFile, which
 * copies the bytes aside and empties the file in place.
 */
#include "utility/LogFileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/ConsoleUser.h"
#include "platform/Folders.h"
#include "platform/FolderFileWrite.h"
#include "platform/NoFollow.h"
#include "utility/FileUtils.h"

namespace tavix {
namespace {

// The console user's account, when somebody is logged in at the screen.
bool consoleAccount(platform::UserAccount& account) {
    // Any console state other than a logged-in user counts as no account.
    return platform::GetConsoleUser(account) == platform::ConsoleState::User;
}

} // namespace

bool getCurrentTime(struct timeval& now) { return gettimeofday(&now, nullptr) == 0; }

bool getDatetime(std::string& out) {
    time_t now = time(nullptr);
    struct tm local{};
    if (!localtime_r(&now, &local)) return false;
    char buf[64];
    // Hours, minutes and seconds are joined by "-" rather than ":", which lets
    // appendTimeStampToFile put the stamp inside a file name.
    if (strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &local) == 0) return false;
    out = buf;
    return true;
}

bool getOffSetDate(int days, std::string& out) {
    time_t now = time(nullptr);
    struct tm local{};
    if (!localtime_r(&now, &local)) return false;
    // Noon avoids daylight-saving edges when days are added through mktime.
    local.tm_mday += days;
    local.tm_hour = 12;
    local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    // mktime normalizes an out-of-range day, so day 30 plus 5 rolls into the next month, and
    // negative offsets reach back across months.
    if (mktime(&local) == static_cast<time_t>(-1)) return false;
    char buf[32];
    if (strftime(buf, sizeof buf, "%Y-%m-%d", &local) == 0) return false;
    out = buf;
    return true;
}

// Formats from a copy of the va_list, so the caller's list stays unconsumed. Output longer than
// size is truncated yet still reports true, since only a negative vsnprintf result fails.
bool getLogMessage(char* buffer, size_t size, const char* format, va_list* args) {
    if (!buffer || size == 0 || !format || !args) return false;
    va_list copy;
    va_copy(copy, *args);
    int n = vsnprintf(buffer, size, format, copy);
    va_end(copy);
    return n >= 0;
}

std::string getStringFromInt(int value) { return std::to_string(value); }

// On failure out is left as it was.
bool getUserFolder(std::string& out) {
    std::string home;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kUserHome, home)) return false;
    out = home;
    return true;
}

// The user logs directory from FileUtils; out is left unchanged when it cannot be resolved.
// getMarkerLogsPath below gives the same folder.
bool getTempPath(std::string& out) {
    std::string logs;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kUserLogs, logs)) return false;
    out = logs;
    return true;
}

bool getMarkerLogsPath(std::string& out) { return getTempPath(out); }

bool getConsoleUserIds(uid_t& uid, gid_t& gid) {
    platform::UserAccount console;
    if (!consoleAccount(console)) return false;
    uid = console.uid;
    gid = console.gid;
    return true;
}

// "/var" or "/var/" joined with "log" or "/log" gives "/var/log", with one slash between; an empty
// path gives "/log". An empty component fails and leaves path unchanged.
bool appendPath(std::string& path, const std::string& component) {
    if (component.empty()) return false;
    if (path.empty() || path.back() != '/') path += '/';
    path += component.front() == '/' ? component.substr(1) : component;
    return true;
}

// "/a/b" gives "/a", and "/a" keeps the root, giving "/"; a path without any slash fails.
bool removeLastPathComponent(std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    path.erase(slash == 0 ? 1 : slash);
    return true;
}

namespace {
// Position of the extension's "." in the last component, or npos.
size_t extensionDot(const std::string& path) {
    // A dot before the last slash belongs to a folder name, so "/a.d/file" has no extension.
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
    return dot;
}
} // namespace

bool removeFileExtension(std::string& path) {
    size_t dot = extensionDot(path);
    if (dot == std::string::npos) return false;
    path.erase(dot);
    return true;
}

// Always appends a dot and the extension, even to a path that has one: "a.log" with "gz" gives
// "a.log.gz".
bool addFileExtension(std::string& path, const std::string& extension) {
    if (path.empty()) return false;
    path += "." + extension;
    return true;
}

// "app.log" changed to "txt" gives "app.txt"; a path without an extension just gains one.
bool changeFileExtension(std::string& path, const std::string& extension) {
    removeFileExtension(path);
    return addFileExtension(path, extension);
}

bool getFileExtension(const std::string& path, std::string& extension) {
    size_t dot = extensionDot(path);
    if (dot == std::string::npos) return false;
    extension = path.substr(dot + 1);
    return true;
}

// Always true; "/x/app.log" gives "app", and a name with neither slash nor extension is returned
// whole.
bool getFilePathBaseName(const std::string& path, std::string& baseName) {
    size_t slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    removeFileExtension(last);
    baseName = last;
    return true;
}

bool isFileName(const std::string& text) { return !text.empty() && text.find('/') == std::string::npos; }

// Each search for the next slash starts one past the current one, so a leading "/" stays in the
// first prefix: "/a/b" creates "/a" then "/a/b". Folders already present (EEXIST) are passed over.
// Success finally requires the whole path to be a folder, following links.
bool createDirectoryPath(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return folderExitsAtPath(path);
}

// lstat here, stat in folderExitsAtPath: a link counts as a file even when it points to a folder,
// and so does a dangling link.
bool fileExistsAtPath(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folderExitsAtPath(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Size of the target, following links; size is unchanged on failure.
bool getFileSize(const std::string& path, uint64_t& size) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Inserts a space and the local date-time before the extension: "/l/app.log" becomes "/l/app
// <stamp>.log".
bool appendTimeStampToFile(std::string& path) {
    std::string extension;
    getFileExtension(path, extension);
    removeFileExtension(path);
    std::string stamp;
    getDatetime(stamp);
    path += " " + stamp + "." + extension;
    return true;
}

namespace {

// Gives a file newly created by root to the owner of its (opened) folder, when that is another user.
void giveToFolderOwner(int fd, int folderFd) {
    // Acts only under effective uid root, and not for a root-owned folder, where the owner would
    // not change.
    if (geteuid() != 0) return;
    struct stat st{};
    if (fstat(folderFd, &st) != 0 || st.st_uid == 0) return;
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // The file stays root's; the user's processes then cannot append, which loses no data.
    }
}

// Retries after EINTR and writes the remainder after a partial write; any other error stops with
// false.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Splits an absolute path into its folder, opened without following a link in any component, and
// its last component. -1 when the folder cannot be opened so or the name is no file name.
int openLogFolder(const std::string& path, std::string& name) {
    // "/var/log/app.log" gives the opened "/var/log" and the name "app.log"; "/app.log" opens "/".
    // The returned descriptor belongs to the caller.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return -1;
    name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return -1;
    platform::UniqueFd folder;
    if (platform::OpenFolderNoFollow(slash == 0 ? "/" : path.substr(0, slash), folder) != 0) return -1;
    return folder.release();
}

bool createLogFolder(const std::string& path) {
    // Only absolute paths. Each component is opened relative to the previous folder with
    // O_NOFOLLOW, so no part of the path is resolved through a link. Empty and "." components are
    // skipped, and ".." is refused.
    if (path.empty() || path[0] != '/') return false;
    platform::UniqueFd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return false;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        const std::string part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        platform::UniqueFd child(openat(current.get(), part.c_str(), flags));
        if (!child.valid() && errno == ENOENT) {
            // EEXIST covers a folder made by another process between the failed open and mkdirat;
            // the reopen checks what is there. Ownership is handed over only for folders this call
            // made, to the owner of their parent.
            bool made = mkdirat(current.get(), part.c_str(), 0755) == 0;
            if (!made && errno != EEXIST) return false;
            child.reset(openat(current.get(), part.c_str(), flags));
            if (made && child.valid()) giveToFolderOwner(child.get(), current.get());
        }
        if (!child.valid()) return false;  // a link (or no folder) where a folder belongs
        // Moving child into current closes the parent's descriptor and makes the new folder the
        // base for the next component.
        current = std::move(child);
    }
    return true;
}

int openLogFileForAppend(const std::string& path, bool& created) {
    created = false;
    std::string name;
    platform::UniqueFd folder(openLogFolder(path, name));
    if (!folder.valid()) return -1;
    // Non-blocking, so a FIFO put in the log's place is refused instead of waited on.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    // At most four rounds. A link in the name (ELOOP) is unlinked and the open retried. A missing
    // name is created exclusively; EEXIST there means another process created it first, so the
    // next round opens that file.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        fd = openat(folder.get(), name.c_str(), flags);
        if (fd >= 0) break;
        if (errno == ELOOP) {
            // A link in the log's place is removed, never followed.
            if (unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return -1;
            continue;
        }
        if (errno != ENOENT) return -1;
        fd = openat(folder.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            created = true;
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        // Only a plain file of its own: never a device, FIFO, or a file with other names.
        close(fd);
        return -1;
    }
    // O_NONBLOCK served only the open; clearing it makes later writes block normally. If F_GETFL
    // fails the descriptor stays non-blocking.
    int blocking = fcntl(fd, F_GETFL);
    if (blocking != -1) fcntl(fd, F_SETFL, blocking & ~O_NONBLOCK);
    if (created) giveToFolderOwner(fd, folder.get());
    return fd;
}

bool rotateOpenLogFile(int logFd, const std::string& path, const std::string& copyPath) {
    std::string name, copyName;
    platform::UniqueFd folder(openLogFolder(path, name));
    // The copy must lie in the log's folder: the path up to and including its last slash must
    // prefix copyPath, and the rest must be a bare name. "/l/app.log" with "/l/app.log.1" gives
    // the copy name "app.log.1".
    if (!folder.valid() || copyPath.compare(0, path.size() - name.size(), path, 0, path.size() - name.size()) != 0)
        return false;
    copyName = copyPath.substr(path.size() - name.size());
    if (copyName.empty() || copyName.find('/') != std::string::npos) return false;
    struct stat live{};
    if (fstat(logFd, &live) != 0 || !S_ISREG(live.st_mode)) return false;
    // The file this process writes, read again through its descriptor: whatever the name in the folder
    // is by now, only the log's own bytes are copied.
    std::string self = "/proc/self/fd/" + std::to_string(logFd);
    // Opening the descriptor's /proc entry gives a separate read offset starting at 0; the device
    // and inode check confirms it is the same file as logFd.
    platform::UniqueFd in(open(self.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat reopened{};
    if (!in.valid() || fstat(in.get(), &reopened) != 0 || reopened.st_dev != live.st_dev ||
        reopened.st_ino != live.st_ino)
        return false;
    // The copy: a new file made in the opened folder, given the log's owner and mode, then renamed over
    // the copy's name (a link standing there is replaced, never followed).
    std::string temporary;
    platform::UniqueFd out(platform::CreateTemporaryFileAt(folder.get(), copyName, temporary));
    if (!out.valid()) return false;
    bool ok = true;
    char block[65536];
    // Copies in 64 KiB blocks; EINTR retries the read, and any other read error or a failed write
    // stops the copy with ok false.
    while (ok) {
        ssize_t n = read(in.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = writeAll(out.get(), block, static_cast<size_t>(n));
    }
    // The owner is copied only under root; the mode keeps the permission bits only, as the 0777
    // mask drops the special bits.
    if (ok && geteuid() == 0 && fchown(out.get(), live.st_uid, live.st_gid) != 0) ok = false;
    if (ok && fchmod(out.get(), live.st_mode & 0777) != 0) ok = false;
    // A failing close counts as failure, so the copy is not renamed into place.
    if (close(out.release()) != 0) ok = false;
    if (ok && renameat(folder.get(), temporary.c_str(), folder.get(), copyName.c_str()) != 0) ok = false;
    if (!ok) {
        // On any failure the temporary file is removed and the log is neither renamed over nor
        // emptied.
        unlinkat(folder.get(), temporary.c_str(), 0);
        return false;
    }
    // Emptied in place: every process appending to the log goes on writing to the same file.
    return ftruncate(logFd, 0) == 0;
}

bool copyContentOfFileToFile(const std::string& source, const std::string& destination, bool skipCheck) {
    if (!skipCheck) {
        // With the check, a result of 1 from CheckFileType deletes the destination before writing,
        // and any result other than 0 or 1 refuses the copy; skipCheck goes straight to copying.
        int links = TavixUtils::FileUtils::CheckFileType(destination, true, true);
        if (links == 1) {
            if (unlink(destination.c_str()) != 0) return false;
        } else if (links != 0) {
            return false;
        }
    }
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // O_NOFOLLOW makes the open fail when the destination's last component is a link; an existing
    // file is truncated.
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char block[4096];
    while (true) {
        ssize_t n = read(in, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!writeAll(out, block, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    // A failed close of the destination makes the copy fail.
    if (close(out) != 0) ok = false;
    return ok;
}

} // namespace tavix
