// A file system for the engine's tests: the real calls, except that a chosen call can be made to fail
// with a chosen errno (from its n-th use on), and the free space, the quota and the user ids can be
// set.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "download_engine/DLEFileSystem.h"

class FaultyFileSystem : public DLEFileSystem {
public:
    enum Call { Open, Pread, Pwrite, Fallocate, Ftruncate, Unlink, Mkdir, Rename, Statvfs, Quota };

    // From the n-th use of call on (1 = the first), it fails with error; count limits how many times.
    void failCall(Call call, int error, int nth = 1, int count = 1000000) {
        std::lock_guard<std::mutex> guard(mutex_);
        faults_[call] = {error, nth, count};
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        faults_.clear();
        uses_.clear();
    }
    int uses(Call call) const {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = uses_.find(call);
        return it == uses_.end() ? 0 : it->second;
    }

    std::optional<uint64_t> freeBytes;
    std::optional<QuotaRecord> quota;
    std::optional<uid_t> euid;

    int open(const char* path, int flags, mode_t mode) override {
        return fault(Open) ? -1 : DLEFileSystem::open(path, flags, mode);
    }
    ssize_t pread(int fd, void* buffer, size_t length, off_t offset) override {
        return fault(Pread) ? -1 : DLEFileSystem::pread(fd, buffer, length, offset);
    }
    ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) override {
        return fault(Pwrite) ? -1 : DLEFileSystem::pwrite(fd, buffer, length, offset);
    }
    int fallocate(int fd, off_t length) override { return fault(Fallocate) ? -1 : DLEFileSystem::fallocate(fd, length); }
    int ftruncate(int fd, off_t length) override { return fault(Ftruncate) ? -1 : DLEFileSystem::ftruncate(fd, length); }
    int unlink(const char* path) override { return fault(Unlink) ? -1 : DLEFileSystem::unlink(path); }
    int mkdir(const char* path, mode_t mode) override { return fault(Mkdir) ? -1 : DLEFileSystem::mkdir(path, mode); }
    int renameNoReplace(const char* from, const char* to) override {
        return fault(Rename) ? -1 : DLEFileSystem::renameNoReplace(from, to);
    }
    int statvfs(const char* path, struct statvfs* out) override {
        if (fault(Statvfs)) return -1;
        int rc = DLEFileSystem::statvfs(path, out);
        if (rc == 0 && freeBytes) {
            out->f_frsize = 1;
            out->f_bavail = *freeBytes;
        }
        return rc;
    }
    int userQuota(const char* path, uid_t user, QuotaRecord& out) override {
        if (fault(Quota)) return -1;
        if (quota) {
            out = *quota;
            return 0;
        }
        return DLEFileSystem::userQuota(path, user, out);
    }
    uid_t effectiveUser() override { return euid ? *euid : DLEFileSystem::effectiveUser(); }
    uid_t realUser() override { return euid ? *euid : DLEFileSystem::realUser(); }

private:
    struct Fault {
        int error;
        int nth;
        int count;
    };
    // The engine's threads use the file system at the same time.
    bool fault(Call call) {
        std::lock_guard<std::mutex> guard(mutex_);
        int use = ++uses_[call];
        auto it = faults_.find(call);
        if (it == faults_.end() || use < it->second.nth || it->second.count <= 0) return false;
        --it->second.count;
        errno = it->second.error;
        return true;
    }
    mutable std::mutex mutex_;
    std::map<Call, Fault> faults_;
    std::map<Call, int> uses_;
};
