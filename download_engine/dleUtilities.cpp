/*
 * Implements the dleUtilities helpers, sending most file calls through the given DLEFileSystem so
 * tests can make them fail. Failures are logged through dleLogger, and the errno is returned
 * through the code argument. utilHaveEnoughSpace checks util_getAvailableQuotaSize first, then
 * free space from statvfs. extendFileSize maps its errors through DLEErrorHandler and removes a
 * half-sized file with deleteFile. deleteDirectory recurses through removeTree.
 */
#include "download_engine/dleUtilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "download_engine/DLEErrorHandler.h"
#include "download_engine/dleLogger.h"
#include "platform/ConsoleUser.h"
#include "platform/Folders.h"

namespace dleUtilities {

namespace {

// Applied with fchmod to the temporary file of CreateFileWithContentAtPath, which mkostemp creates
// as 0600.
constexpr mode_t kFileMode = 0644;
// Passed to mkdir for each missing level, so the process umask can still narrow it.
constexpr mode_t kFolderMode = 0755;

// Removes path and everything below it without following links.
bool removeTree(const std::string& path, DLEFileSystem& fs, int& error) {
    struct stat st {};
    // lstat examines a link itself, so a link to a folder is unlinked at the next step, never
    // descended into.
    if (fs.lstat(path.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (fs.unlink(path.c_str()) != 0) {
            error = errno;
            return false;
        }
        return true;
    }
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        error = errno;
        return false;
    }
    // All names are gathered and the stream closed before anything is deleted, so no entry is
    // removed during readdir and only one DIR is open at a time. The first failure stops the walk,
    // leaves the rest in place and keeps that call's errno.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        // Without this skip the recursion would revisit the folder itself and climb into its
        // parent.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        if (!removeTree(path + "/" + name, fs, error)) return false;
    }
    if (fs.rmdir(path.c_str()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

} // namespace

bool createFile(const std::string& path, uint64_t& code, DLEFileSystem& fs, mode_t mode) {
    // O_TRUNC empties an existing file, and O_NOFOLLOW makes a link as the last component fail.
    // mode applies only when the file is created; an existing file keeps its own mode.
    int fd = fs.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        int error = errno;
        dleLogger::logError("Error creating local file. Error code: %d - message: %s", error, std::strerror(error));
        code = static_cast<uint64_t>(error);
        return false;
    }
    fs.close(fd);
    return true;
}

bool extendFileSize(const std::string& path, uint64_t& code, uint64_t size, bool /*flag*/, DLEFileSystem& fs) {
    // Without O_CREAT a missing file fails here, so there is nothing to delete on this path.
    int fd = fs.open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        // A file that cannot be opened has not been given its length: report it.
        int error = errno;
        code = static_cast<uint64_t>(DLEErrorHandler::mapMacExceptionIntoFileHandleZAZErrorCodes(
            path, std::strerror(error), size, error, fs));
        dleLogger::logError("extendFileSize: cannot open %s: %s", path.c_str(), std::strerror(error));
        return false;
    }
    int error = 0;
    // Because of the ||, ftruncate runs only after fallocate succeeds. errno is saved before close
    // so close cannot overwrite it.
    if (fs.fallocate(fd, static_cast<off_t>(size)) != 0 || fs.ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = errno;
    }
    fs.close(fd);
    if (error == 0) return true;
    code = static_cast<uint64_t>(
        DLEErrorHandler::mapMacExceptionIntoFileHandleZAZErrorCodes(path, std::strerror(error), size, error, fs));
    dleLogger::logError("extendFileSize: cannot give %s %" PRIu64 " bytes: %s", path.c_str(), size,
                        std::strerror(error));
    // The result of the cleanup is ignored; code keeps the mapped error from the size failure.
    uint64_t ignored = 0;
    deleteFile(path, ignored, fs);
    return false;
}

bool deleteFile(const std::string& path, uint64_t& code, DLEFileSystem& fs) {
    if (path.empty()) {
        dleLogger::logWarn("deleteFile : invalid filePath to delete");
        // The cast wraps, so code holds 2^64 - 80.
        code = static_cast<uint64_t>(-80);
        return false;
    }
    dleLogger::logTrace("deleteFile : going to delete filePath - %s", path.c_str());
    struct stat st {};
    // Any lstat failure, not only ENOENT, counts as already gone; code is left unchanged.
    if (fs.lstat(path.c_str(), &st) != 0) {
        dleLogger::logTrace("File does not exist!");
        return true;
    }
    if (fs.unlink(path.c_str()) != 0) {
        int error = errno;
        // The file vanished between lstat and unlink, which still meets the goal.
        if (error == ENOENT) return true;
        code = static_cast<uint64_t>(error);
        dleLogger::logError("Failed to delete file at path:%s error:%s", path.c_str(), std::strerror(error));
        return false;
    }
    return true;
}

int util_getAvailableQuotaSize(const std::string& volumePath, uint64_t& available, uint64_t* code, DLEFileSystem& fs) {
    // Root as effective or real user means no quota applies, and available is returned untouched.
    if (fs.effectiveUser() == 0 || fs.realUser() == 0) return 0;
    available = 0;
    DLEFileSystem::QuotaRecord record;
    uid_t user = fs.effectiveUser();
    if (fs.userQuota(volumePath.c_str(), user, record) != 0) {
        int error = errno;
        // Quotas off, unsupported, or no block device behind the volume: no quota applies.
        if (error == ESRCH || error == ENOSYS || error == EOPNOTSUPP || error == ENOTBLK || error == ENODEV ||
            error == EINVAL || error == ENOENT) {
            return 0;
        }
        dleLogger::logError("Error util_GetQuotaSize got error (%d) while querying quota information. Errorno (%d). "
                            "error msg -- %s",
                            -1, error, std::strerror(error));
        if (code) *code = static_cast<uint64_t>(error);
        return -1;
    }
    if (!record.enabled) return 0;
    dleLogger::logTrace("isQutoaEnabled %d userID %d ", 1, static_cast<int>(user));
    dleLogger::logTrace("dqb_bsoftlimit (%" PRIu64 ") ?", record.softLimitBytes);
    dleLogger::logTrace("dqb_bhardlimit (%" PRIu64 ") ?", record.hardLimitBytes);
    dleLogger::logTrace("dqb_curbytes (%" PRIu64 ") ?", record.usedBytes);
    // The soft limit wins when set. Example: soft 0, hard 10 GiB, used 4 GiB gives 6 GiB. With
    // used at or above the limit, available stays 0 and the result is still 1.
    uint64_t limit = record.softLimitBytes ? record.softLimitBytes : record.hardLimitBytes;
    if (limit == 0) {
        dleLogger::logTrace("Note there is Quota on system and not configured or zero quotaLimit specified for this "
                            "user. Treating as quota not enabled.");
        return 0;
    }
    if (record.usedBytes < limit) available = limit - record.usedBytes;
    dleLogger::logTrace("outAvailableQuotaSize (%" PRIu64 ") ?", available);
    return 1;
}

bool utilHaveEnoughSpace(const std::string& path, uint64_t size, uint64_t& code, DLEFileSystem& fs) {
    // On a false from the quota or size check, code stays 0; only a failed quota query or statvfs
    // sets it.
    code = 0;
    uint64_t quota = 0;
    int quotaResult = util_getAvailableQuotaSize(path, quota, &code, fs);
    if (quotaResult == 1) {
        dleLogger::logTrace("availableQuotaSize ... %" PRIu64, quota);
        // Equality fails: a quota of 100 bytes does not fit a size of 100.
        if (size >= quota) return false;
    } else if (quotaResult == -1) {
        dleLogger::logError("Error util_GetQuotaSize got error.");
        return false;
    }
    // The volume of a file that does not exist yet is the one of its folder.
    std::string probe = path;
    struct statvfs info {};
    // Climbs one level per ENOENT: "/a/b/f" tries "/a/b", then "/a", then "/". A relative path
    // with no slash fails with the errno at once.
    while (fs.statvfs(probe.c_str(), &info) != 0) {
        auto slash = probe.find_last_of('/');
        if (errno != ENOENT || slash == std::string::npos || probe.empty()) {
            code = static_cast<uint64_t>(errno);
            return false;
        }
        probe = slash == 0 ? "/" : probe.substr(0, slash);
    }
    // f_bavail counts blocks free to unprivileged users. For example, 1000 blocks of 4096 bytes
    // give 4,096,000, and size must be strictly below that.
    uint64_t freeSpace = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    dleLogger::logTrace("freeDiskSpace ... %" PRIu64, freeSpace);
    return size < freeSpace;
}

bool isFilePresent(const std::string& path, DLEFileSystem& fs) {
    struct stat st {};
    // lstat makes a dangling link count as present.
    if (fs.lstat(path.c_str(), &st) == 0) return true;
    dleLogger::logTrace("File does not exist at %s", path.c_str());
    return false;
}

bool createDirectory(const std::string& path, uint64_t& code, DLEFileSystem& fs) {
    if (path.empty()) {
        code = static_cast<uint64_t>(ENOENT);
        return false;
    }
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Each pass extends the prefix to the next slash: "/a/b" gives "/a", then "/a/b", and
        // after the last slash pos becomes npos.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty() || partial == "/") continue;
        // EEXIST is accepted even for a file in the way; the final stat below catches that case.
        if (fs.mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            code = static_cast<uint64_t>(errno);
            return false;
        }
    }
    struct stat st {};
    // ::stat follows links and bypasses fs, so a link to a folder passes. A non-folder gives
    // ENOTDIR.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        code = static_cast<uint64_t>(ENOTDIR);
        return false;
    }
    return true;
}

bool deleteDirectory(const std::string& path, uint64_t& code, DLEFileSystem& fs) {
    int error = 0;
    if (removeTree(path, fs, error)) return true;
    // code is the errno of the first call that failed inside removeTree.
    code = static_cast<uint64_t>(error);
    dleLogger::logError("Unable to create directory %s. Error is %d and error domain is %s. %s", path.c_str(), error,
                        "POSIX", std::strerror(error));
    return false;
}

bool isDirectoryPresent(const std::string& path, DLEFileSystem& fs) {
    struct stat st {};
    if (fs.lstat(path.c_str(), &st) == 0) return true;
    dleLogger::logTrace("Unable to detect directory existence for %s", path.c_str());
    return false;
}

void getInt32FromString(const std::string& text, uint64_t& value) {
    // Leading white space and a sign, then digits, as the C library reads an integer.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // A sign with no digits after it yields 0.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t result = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) result = result * 10 + (text[i] - '0');
    // Two's complement negation: " -5x" gives 2^64 - 5. Digits past the 64-bit range wrap with no
    // check.
    value = negative ? (~result + 1) : result;
}

bool getInt64FromString(const char* characters, size_t count, uint64_t& value) {
    value = 0;
    // Count 0 succeeds before the null check, so a null pointer with count 0 returns true.
    if (count == 0) return true;
    if (!characters) return false;
    uint64_t result = 0;
    for (size_t i = 0; i < count; ++i) {
        if (characters[i] < '0' || characters[i] > '9') {
            value = 0;
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(characters[i] - '0');
    }
    value = result;
    return true;
}

bool getStringFromInt64(uint64_t value, std::string& text) {
    text = std::to_string(value);
    return true;
}

bool utilGetStringFromNativeString(const std::string& text, std::string& out) {
    out = text;
    return true;
}

bool utilGetNativeStringFromString(const std::string& text, std::string& out) {
    out = text;
    return true;
}

bool renameFile(const std::string& destination, const std::string& source, uint64_t& code, DLEFileSystem& fs) {
    if (destination.empty() || source.empty()) {
        dleLogger::logWarn("invalid params for renameFile");
        return false;
    }
    // The fs call takes the source first, the reverse of this function's parameter order.
    if (fs.renameNoReplace(source.c_str(), destination.c_str()) != 0) {
        int error = errno;
        code = static_cast<uint64_t>(error);
        dleLogger::logError("Failed to rename the file from %s to %s. Error is %d and error domain is %s", source.c_str(),
                            destination.c_str(), error, "POSIX");
        return false;
    }
    return true;
}

bool CreateFileWithContentAtPath(const std::string& path, const std::string& content, bool replaceExisting,
                                 DLEFileSystem& fs) {
    if (path.empty()) return false;
    // The temporary file sits in the target's folder so the rename stays on one file system;
    // mkostemp replaces the six X characters.
    std::string temporary = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::fchmod(fd, kFileMode);
    size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
        // Writes at explicit offsets and loops over short writes. EINTR is retried, and a
        // zero-byte write stops the loop instead of spinning.
        ssize_t n = fs.pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so the final name never points at unflushed content.
    if (ok && fs.fsync(fd) != 0) ok = false;
    fs.close(fd);
    if (ok) {
        ok = (replaceExisting ? fs.renameReplace(temporary.c_str(), path.c_str())
                              : fs.renameNoReplace(temporary.c_str(), path.c_str())) == 0;
    }
    // On any failure only the temporary file is removed; an existing file at path is untouched.
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

bool utilGetUserFolderPath(std::string& out) {
    // The password database answers for any user, so a root process needs no identity switch.
    tavix::platform::UserAccount account;
    std::string home;
    if (tavix::platform::GetConsoleUser(account) == tavix::platform::ConsoleState::User) {
        tavix::platform::HomeOfUser(account.uid, home);
    }
    // Both lookups' results are ignored, so out may be empty while the function still returns
    // true.
    if (home.empty()) tavix::platform::HomeOfUser(::geteuid(), home);
    out = home;
    return true;
}

// A null pointer gives 0 rather than reaching strlen.
size_t osStringLength(const char* text) { return text ? std::strlen(text) : 0; }

} // namespace dleUtilities
