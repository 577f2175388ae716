// The system calls under the engine's file access, behind one interface so that tests can make any of
// them fail (ENOSPC, EIO, ...) without touching the disk. Every operation answers like the system
// call it stands for: a negative result with errno set on failure. DLEFileSystem::posix() is the real
// one; tests wrap it.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>

class DLEFileSystem {
public:
    virtual ~DLEFileSystem() = default;

    virtual int open(const char* path, int flags, mode_t mode);
    virtual int close(int fd);
    virtual ssize_t pread(int fd, void* buffer, size_t length, off_t offset);
    virtual ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset);
    virtual int fstat(int fd, struct stat* out);
    virtual int lstat(const char* path, struct stat* out);
    // Reserves blocks for [0, length) (fallocate mode 0).
    virtual int fallocate(int fd, off_t length);
    virtual int ftruncate(int fd, off_t length);
    virtual int fsync(int fd);
    virtual int unlink(const char* path);
    virtual int rmdir(const char* path);
    virtual int mkdir(const char* path, mode_t mode);
    // Moves from to to; fails with EEXIST when to exists (never replaces it).
    virtual int renameNoReplace(const char* from, const char* to);
    // Moves from to to, replacing to atomically.
    virtual int renameReplace(const char* from, const char* to);
    virtual int statvfs(const char* path, struct statvfs* out);

    // The disk quota of one user on the volume of path. 0 with enabled = false when no user quota
    // applies there; negative with errno on a failed query. Limits and use are in bytes.
    struct QuotaRecord {
        bool enabled = false;
        uint64_t softLimitBytes = 0;
        uint64_t hardLimitBytes = 0;
        uint64_t usedBytes = 0;
    };
    virtual int userQuota(const char* path, uid_t user, QuotaRecord& out);
    virtual uid_t effectiveUser();
    virtual uid_t realUser();

    static DLEFileSystem& posix();
};
