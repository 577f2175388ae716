// One open file of a download (the partial download file or the resume file) with reads and writes at
// byte offsets. All uses of the descriptor are serialised by the object's lock, so the writer, the
// supervisor and jobs that restore segments may share one object. Failures leave an error packet
// (kind ERROR_FILE_SYSTEM with the errno or engine code) for the caller; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "download_engine/DLEFileSystem.h"
#include "download_engine/DLELock.h"
#include "download_engine/InternalErrorPacket.h"

class DLEFileUtil {
public:
    enum fileMode { READ_MODE = 0, WRITE_MODE = 1, READ_WRITE_MODE = 2 };

    // fs: the system calls to use; retryDelay: the wait before the second open attempt.
    explicit DLEFileUtil(DLEFileSystem& fs = DLEFileSystem::posix(),
                         std::chrono::milliseconds retryDelay = std::chrono::milliseconds(500));
    ~DLEFileUtil();
    DLEFileUtil(const DLEFileUtil&) = delete;
    DLEFileUtil& operator=(const DLEFileUtil&) = delete;

    // Opens an existing file for reading and writing (every mode gives both); two attempts.
    bool init(const std::string& path, fileMode mode = READ_WRITE_MODE);
    bool closeFile();
    bool isOpen() const { return fd_ >= 0; }

    bool writeSegment(uint64_t offset, const unsigned char* bytes, uint64_t length);
    // Reads up to length bytes; a short read copies only what is there. bytesRead (optional) tells how many.
    bool readSegment(uint64_t offset, unsigned char* buffer, uint64_t length, uint64_t* bytesRead = nullptr);
    // Reads from offset to the end into a new buffer of length + 1 bytes, the last one 0.
    bool readCompleteFile(std::unique_ptr<unsigned char[]>& buffer, uint64_t& length, uint64_t offset);
    // The current length of the open file.
    bool fileSize(uint64_t& size);
    // Cuts (or extends) the open file to length bytes.
    bool truncate(uint64_t length);

    InternalErrorPacket getLastError() const;
    const std::string& path() const { return path_; }

    void setFileSystem(DLEFileSystem& fs) { fs_ = &fs; }

private:
    void recordFailure(int error, const char* message);

    DLEFileSystem* fs_;
    std::chrono::milliseconds retryDelay_;
    int fd_ = -1;
    mutable DLELock lock_;
    InternalErrorPacket lastError_;
    std::string path_;
};
