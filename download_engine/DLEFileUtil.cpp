/*
 * Keeps one open descriptor for a download's output file and, each under lock_, performs
 * positional reads, writes, size queries and truncation on it through the injected DLEFileSystem.
 * init must succeed first; until then, or after closeFile, every operation logs and returns false
 * without touching the recorded error. Failures are stored as a file-system error packet, with its
 * code taken from the error handler's mapping, for getLastError to return.
 */
#include "download_engine/DLEFileUtil.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "download_engine/DLEErrorHandler.h"
#include "download_engine/dleLogger.h"

DLEFileUtil::DLEFileUtil(DLEFileSystem& fs, std::chrono::milliseconds retryDelay) : fs_(&fs), retryDelay_(retryDelay) {
    lock_.init();
}

DLEFileUtil::~DLEFileUtil() {
    closeFile();
    lock_.deleteLock();
}

// Callers must already hold lock_, because lastError_ is shared with getLastError.
void DLEFileUtil::recordFailure(int error, const char* message) {
    lastError_.type = ERROR_FILE_SYSTEM;
    lastError_.code = DLEErrorHandler::mapMacExceptionIntoFileHandleZAZErrorCodes(path_, message, 0, error, *fs_);
    lastError_.message = message;
}

bool DLEFileUtil::init(const std::string& path, fileMode /*mode*/) {
    DLELockGuard guard(lock_);
    // An earlier file is closed first, so a failed init leaves nothing open while path_ keeps the
    // old name.
    if (fd_ >= 0) {
        fs_->close(fd_);
        fd_ = -1;
    }
    // There is no O_CREAT, so the file must already exist; O_NOFOLLOW makes a symbolic link as the
    // last component fail with ELOOP.
    int fd = fs_->open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        dleLogger::logError("File handle for %s couldn't be initialised. Retrying now.", path.c_str());
        std::this_thread::sleep_for(retryDelay_);
        fd = fs_->open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    }
    if (fd < 0) {
        // errno is saved before logging, which could overwrite it; lastError_ is then rebuilt from
        // scratch so no field of an older error survives.
        int error = errno;
        dleLogger::logError("Retry count: %d reached, but File handle for %s couldn't be initialised.", 2, path.c_str());
        lastError_ = InternalErrorPacket{};
        lastError_.type = ERROR_FILE_SYSTEM;
        lastError_.code = DLEErrorHandler::mapMacExceptionIntoFileHandleZAZErrorCodes(path, std::strerror(error), 0,
                                                                                      error, *fs_);
        lastError_.message = std::strerror(error);
        return false;
    }
    fd_ = fd;
    path_ = path;
    return true;
}

bool DLEFileUtil::closeFile() {
    DLELockGuard guard(lock_);
    if (fd_ >= 0) {
        fs_->close(fd_);
        fd_ = -1;
    }
    return true;
}

bool DLEFileUtil::writeSegment(uint64_t offset, const unsigned char* bytes, uint64_t length) {
    DLELockGuard guard(lock_);
    if (fd_ < 0) {
        dleLogger::logWarn("file handler not initialized");
        return false;
    }
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = fs_->pwrite(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is treated as EIO, since looping on it would never end. Short
        // writes continue: 100 bytes written as 60 then 40 land at offset and offset + 60.
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            recordFailure(error, std::strerror(error));
            // This fixed message replaces the strerror text set by recordFailure; the mapped code
            // stays.
            lastError_.message = "Failed to write the segment in the file which is to be downloaded";
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool DLEFileUtil::readSegment(uint64_t offset, unsigned char* buffer, uint64_t length, uint64_t* bytesRead) {
    DLELockGuard guard(lock_);
    if (bytesRead) *bytesRead = 0;
    if (fd_ < 0) {
        dleLogger::logWarn("file handler not initialized");
        return false;
    }
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = fs_->pread(fd_, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            recordFailure(error, std::strerror(error));
            return false;
        }
        // End of file stops early with success, so bytesRead can report fewer bytes than asked; on
        // failure it stays 0 even after a partial read.
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    if (bytesRead) *bytesRead = done;
    return true;
}

bool DLEFileUtil::fileSize(uint64_t& size) {
    DLELockGuard guard(lock_);
    if (fd_ < 0) {
        dleLogger::logWarn("file handler not initialized");
        return false;
    }
    struct stat st {};
    if (fs_->fstat(fd_, &st) != 0) {
        int error = errno;
        recordFailure(error, std::strerror(error));
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool DLEFileUtil::truncate(uint64_t length) {
    DLELockGuard guard(lock_);
    if (fd_ < 0) {
        dleLogger::logWarn("file handler not initialized");
        return false;
    }
    if (fs_->ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        int error = errno;
        recordFailure(error, std::strerror(error));
        return false;
    }
    return true;
}

bool DLEFileUtil::readCompleteFile(std::unique_ptr<unsigned char[]>& buffer, uint64_t& length, uint64_t offset) {
    uint64_t size = 0;
    if (!fileSize(size)) return false;
    // An offset at or past the end gives wanted = 0, which yields a one-byte buffer holding only
    // the terminator, length 0, and success. The extra byte lets the contents be used as a C
    // string.
    uint64_t wanted = size > offset ? size - offset : 0;
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[wanted + 1]);
    if (!data) {
        // The lock is taken only for the error record, since fileSize and readSegment lock on
        // their own. The file may change between those two calls, so got can be smaller than
        // wanted.
        DLELockGuard guard(lock_);
        recordFailure(ENOMEM, std::strerror(ENOMEM));
        return false;
    }
    uint64_t got = 0;
    if (!readSegment(offset, data.get(), wanted, &got)) return false;
    data[got] = 0;
    buffer = std::move(data);
    length = got;
    return true;
}

InternalErrorPacket DLEFileUtil::getLastError() const {
    DLELockGuard guard(lock_);
    return lastError_;
}
