/*
 * Implements the engine's file-system interface by forwarding each call to its POSIX or Linux
 * counterpart. It adds behaviour only where the raw call does not fit the contract of a negative
 * result with errno set. fallocate tolerates file systems without block reservation, and the
 * no-replace rename moves a returned error number into errno. The user quota is found by looking
 * up the path's block device in the mount table. posix() hands out one shared instance.
 */
#include "download_engine/DLEFileSystem.h"

#include "utility/FileUtils.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/quota.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int DLEFileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int DLEFileSystem::close(int fd) { return ::close(fd); }
ssize_t DLEFileSystem::pread(int fd, void* buffer, size_t length, off_t offset) {
    return ::pread(fd, buffer, length, offset);
}
ssize_t DLEFileSystem::pwrite(int fd, const void* buffer, size_t length, off_t offset) {
    return ::pwrite(fd, buffer, length, offset);
}
int DLEFileSystem::fstat(int fd, struct stat* out) { return ::fstat(fd, out); }
int DLEFileSystem::lstat(const char* path, struct stat* out) { return ::lstat(path, out); }

int DLEFileSystem::fallocate(int fd, off_t length) {
    // A zero or negative length succeeds without calling fallocate, which would reject it with
    // EINVAL.
    if (length <= 0) return 0;
    int rc = ::fallocate(fd, 0, 0, length);
    if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
        // A file system without reservation: the length alone must do.
        return 0;
    }
    return rc;
}

int DLEFileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int DLEFileSystem::fsync(int fd) { return ::fsync(fd); }
int DLEFileSystem::unlink(const char* path) { return ::unlink(path); }
int DLEFileSystem::rmdir(const char* path) { return ::rmdir(path); }
int DLEFileSystem::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

int DLEFileSystem::renameNoReplace(const char* from, const char* to) {
    // The helper returns the error number instead of setting errno; it is copied into errno so
    // callers see the usual -1 convention.
    const int err = TavixUtils::FileUtils::RenamePathToPathNoReplace(from, to);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int DLEFileSystem::renameReplace(const char* from, const char* to) { return ::rename(from, to); }
int DLEFileSystem::statvfs(const char* path, struct statvfs* out) { return ::statvfs(path, out); }

namespace {

// The block device that holds path, from the mount table (quotactl wants the device, not a path).
std::string deviceOfPath(const char* path) {
    struct stat st {};
    // Each mountinfo line starts with mount ID, parent ID and major:minor, and after the " - "
    // separator lists the file-system type, then the source. For a path whose st_dev is 8:1, the
    // line "36 25 8:1 / / rw - ext4 /dev/sda1 rw" yields "/dev/sda1". The first matching line
    // wins, and a failed stat or no match gives an empty string.
    if (::stat(path, &st) != 0) return {};
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, majorMinor;
        fields >> id >> parent >> majorMinor;
        unsigned major = 0, minor = 0;
        if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) != 2) continue;
        if (major != major(st.st_dev) || minor != minor(st.st_dev)) continue;
        auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        return source;
    }
    return {};
}

} // namespace

int DLEFileSystem::userQuota(const char* path, uid_t user, QuotaRecord& out) {
    out = QuotaRecord{};
    std::string device = deviceOfPath(path);
    // A failed device lookup lands here too, so a path that cannot be stat'ed reports no quota
    // instead of an error.
    if (device.empty() || device[0] != '/') return 0;  // no block device: no user quota there
    struct dqblk record {};
    if (::quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device.c_str(), static_cast<int>(user),
                   reinterpret_cast<caddr_t>(&record)) != 0) {
        // On a failed quotactl, errno is left as the call set it and out keeps its cleared
        // defaults.
        return -1;
    }
    out.enabled = true;
    // Block limits are kept in 1 KiB quota blocks, the use in bytes.
    out.softLimitBytes = static_cast<uint64_t>(record.dqb_bsoftlimit) * 1024;
    out.hardLimitBytes = static_cast<uint64_t>(record.dqb_bhardlimit) * 1024;
    out.usedBytes = record.dqb_curspace;
    return 0;
}

uid_t DLEFileSystem::effectiveUser() { return ::geteuid(); }
uid_t DLEFileSystem::realUser() { return ::getuid(); }

DLEFileSystem& DLEFileSystem::posix() {
    // A function-local static, built once on first use; C++11 makes that initialization
    // thread-safe.
    static DLEFileSystem instance;
    return instance;
}
