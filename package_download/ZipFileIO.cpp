#include "package_download/ZipFileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct DirectoryLocation {
    uint64_t centralOffset = 0; // as stored
    uint64_t centralSize = 0;
    uint64_t bytesBefore = 0;   // bytes in front of the archive
};

constexpr size_t kAheadSize = 256 * 1024;        // read-ahead block below the directory
constexpr size_t kDirectoryBlockSize = 1024 * 1024; // central-directory block

// A block of the file kept in memory: only bytes known to be final are ever kept.
struct Block {
    std::vector<unsigned char> bytes;
    uint64_t start = 0;
    size_t length = 0;
    bool holds(uint64_t position) const { return position >= start && position - start < length; }
};

// One open archive file. minizip gets it as the opaque value of its I/O table and as its stream.
struct BufferedSource {
    int fd = -1;
    uint64_t position = 0;
    int error = 0;
    zlib_filefunc64_def table{};
    // Where the directory is, found once when the archive is opened (as the reader itself does).
    bool located = false;
    DirectoryLocation location;
    // Which bytes may be kept: with a check, those it reports written; without, the whole file as it was
    // when opened (a complete archive).
    ZipWrittenCheck written;
    bool growing = false;
    uint64_t sizeAtOpen = 0;
    Block ahead;     // read-ahead of local headers and entry data
    Block directory; // the central directory, read in large blocks
};

// Every archive opened by unzOpenBuffered, so the accessors can reach its file.
std::mutex gRegistryLock;
std::map<unzFile, std::unique_ptr<BufferedSource>>& Registry() {
    static std::map<unzFile, std::unique_ptr<BufferedSource>> registry;
    return registry;
}

BufferedSource* Lookup(unzFile file) {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    auto found = Registry().find(file);
    return found == Registry().end() ? nullptr : found->second.get();
}

bool LocateDirectory(BufferedSource& source, DirectoryLocation& location);

voidpf ZCALLBACK OpenFile(voidpf opaque, const void* filename, int mode) {
    auto* source = static_cast<BufferedSource*>(opaque);
    if (filename == nullptr || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) {
        return nullptr;
    }
    int fd = ::open(static_cast<const char*>(filename), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    source->fd = fd;
    source->position = 0;
    source->error = 0;
    source->sizeAtOpen = static_cast<uint64_t>(st.st_size);
    source->ahead.length = 0;
    source->directory.length = 0;
    // Found before the reader looks for it, so that its reads of the directory go through the
    // directory block.
    source->located = LocateDirectory(*source, source->location);
    return source;
}

// Reads up to size bytes at position straight from the file; fewer only at the end of the file or on an
// error (kept in source.error).
size_t ReadDirect(BufferedSource& source, uint64_t position, unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(source.fd, out + done, size - done, static_cast<off_t>(position + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            source.error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

// The end of the stretch from begin (at most to end) whose bytes are final: they may be kept.
uint64_t FinalUpTo(const BufferedSource& source, uint64_t begin, uint64_t end) {
    if (!source.growing) {
        return std::min(end, std::max(begin, source.sizeAtOpen));
    }
    if (!source.written) {
        return begin;
    }
    return std::clamp<uint64_t>(source.written(begin, end), begin, end);
}

// Fills block with the final bytes from begin up to end (at most its capacity); false when none are
// final or the file ends at begin.
bool Fill(BufferedSource& source, Block& block, uint64_t begin, uint64_t end, size_t capacity) {
    end = FinalUpTo(source, begin, std::min<uint64_t>(end, begin + capacity));
    if (end <= begin) {
        return false;
    }
    if (block.bytes.size() < end - begin) {
        block.bytes.resize(static_cast<size_t>(end - begin));
    }
    block.start = begin;
    block.length = ReadDirect(source, begin, block.bytes.data(), static_cast<size_t>(end - begin));
    return block.length > 0;
}

// Reads up to size bytes at position: from the directory block within the central directory, from the
// read-ahead block elsewhere, straight from the file where the bytes are not known to be final or the
// read is larger than a block. Fewer bytes only at the end of the file (for a complete archive, its end
// when opened) or on an error.
size_t ReadThrough(BufferedSource& source, uint64_t position, unsigned char* out, size_t size) {
    uint64_t directoryStart = source.location.centralOffset + source.location.bytesBefore;
    uint64_t directoryEnd = directoryStart + source.location.centralSize;
    size_t done = 0;
    while (done < size) {
        uint64_t at = position + done;
        size_t want = size - done;
        if (!source.growing) {
            // A complete archive ends where its file ended when opened.
            if (at >= source.sizeAtOpen) {
                break;
            }
            want = static_cast<size_t>(std::min<uint64_t>(want, source.sizeAtOpen - at));
        }
        Block* block = source.directory.holds(at) ? &source.directory
                       : source.ahead.holds(at)   ? &source.ahead
                                                  : nullptr;
        if (block == nullptr) {
            bool inDirectory = source.located && at >= directoryStart && at < directoryEnd;
            if (inDirectory && Fill(source, source.directory, at, directoryEnd, kDirectoryBlockSize)) {
                block = &source.directory;
            } else if (!inDirectory && want < kAheadSize &&
                       Fill(source, source.ahead, at, UINT64_MAX, kAheadSize)) {
                block = &source.ahead;
            } else {
                size_t got = ReadDirect(source, at, out + done, want);
                done += got;
                if (got < want) {
                    break;
                }
                continue;
            }
        }
        size_t offset = static_cast<size_t>(at - block->start);
        size_t take = std::min(want, block->length - offset);
        std::memcpy(out + done, block->bytes.data() + offset, take);
        done += take;
    }
    return done;
}

// Reads up to size bytes at the current position; fewer only at the end of the file or on an error.
uLong ZCALLBACK ReadFile(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* source = static_cast<BufferedSource*>(stream);
    size_t done = ReadThrough(*source, source->position, static_cast<unsigned char*>(buffer), size);
    source->position += done;
    return static_cast<uLong>(done);
}

uLong ZCALLBACK WriteFile(voidpf, voidpf stream, const void*, uLong) {
    static_cast<BufferedSource*>(stream)->error = EBADF;
    return 0;
}

ZPOS64_T ZCALLBACK TellFile(voidpf, voidpf stream) {
    return static_cast<BufferedSource*>(stream)->position;
}

long ZCALLBACK SeekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* source = static_cast<BufferedSource*>(stream);
    uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = source->position;
        break;
    case ZLIB_FILEFUNC_SEEK_END: {
        struct stat st {};
        if (::fstat(source->fd, &st) != 0) {
            source->error = errno;
            return -1;
        }
        base = static_cast<uint64_t>(st.st_size);
        break;
    }
    default:
        return -1;
    }
    source->position = base + offset;
    return 0;
}

int ZCALLBACK CloseFile(voidpf, voidpf stream) {
    auto* source = static_cast<BufferedSource*>(stream);
    int result = 0;
    if (source->fd >= 0) {
        result = ::close(source->fd);
        source->fd = -1;
    }
    return result;
}

int ZCALLBACK ErrorFile(voidpf, voidpf stream) {
    return static_cast<BufferedSource*>(stream)->error;
}

// Reads exactly size bytes at an absolute position.
bool ReadAt(BufferedSource& source, uint64_t position, void* buffer, size_t size) {
    return ReadThrough(source, position, static_cast<unsigned char*>(buffer), size) == size;
}

uint16_t Le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
    return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

constexpr uint32_t kEndOfCentralDirSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxCommentLength = 0xFFFF;

// Finds the central directory the way the reader does: the last end record within the comment range of
// the file's end, its zip64 form when a locator precedes it.
bool LocateDirectory(BufferedSource& source, DirectoryLocation& location) {
    struct stat st {};
    if (::fstat(source.fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndRecordSize)) {
        return false;
    }
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint64_t tailSize = std::min<uint64_t>(fileSize, kEndRecordSize + kMaxCommentLength);
    std::vector<unsigned char> tail(tailSize);
    if (!ReadAt(source, fileSize - tailSize, tail.data(), tail.size())) {
        return false;
    }
    size_t found = tail.size();
    for (size_t i = tail.size() - kEndRecordSize + 1; i-- > 0;) {
        if (Le32(&tail[i]) == kEndOfCentralDirSignature) {
            found = i;
            break;
        }
    }
    if (found == tail.size()) {
        return false;
    }
    uint64_t endPosition = fileSize - tailSize + found;
    const unsigned char* end = &tail[found];
    uint64_t recordPosition = endPosition;
    uint64_t centralSize = Le32(end + 12);
    uint64_t centralOffset = Le32(end + 16);

    if (endPosition >= kZip64LocatorSize) {
        unsigned char locator[kZip64LocatorSize];
        if (ReadAt(source, endPosition - kZip64LocatorSize, locator, sizeof locator) &&
            Le32(locator) == kZip64LocatorSignature) {
            uint64_t zip64Position = Le64(locator + 8);
            unsigned char record[kZip64EndSize];
            if (zip64Position > fileSize - kZip64EndSize ||
                !ReadAt(source, zip64Position, record, sizeof record) || Le32(record) != kZip64EndSignature) {
                return false;
            }
            recordPosition = zip64Position;
            centralSize = Le64(record + 40);
            centralOffset = Le64(record + 48);
        }
    }
    if (centralOffset > recordPosition || centralSize > recordPosition - centralOffset) {
        return false;
    }
    location.centralOffset = centralOffset;
    location.centralSize = centralSize;
    location.bytesBefore = recordPosition - (centralOffset + centralSize);
    return true;
}

// The local-header offset of a central-directory record, given its fixed part and its extra field
// (zip64 extra field honoured).
bool LocalOffsetOfRecord(const unsigned char* header, const unsigned char* extra, size_t extraLength,
                         uint64_t& localOffset) {
    uint64_t offset = Le32(header + 42);
    if (offset != 0xFFFFFFFFu) {
        localOffset = offset;
        return true;
    }
    size_t i = 0;
    while (i + 4 <= extraLength) {
        uint16_t id = Le16(&extra[i]);
        uint16_t size = Le16(&extra[i + 2]);
        if (i + 4 + size > extraLength) {
            return false;
        }
        if (id == 0x0001) {
            // Present in this order, each only when its 32-bit field is all ones.
            size_t at = i + 4;
            size_t limit = at + size;
            if (Le32(header + 24) == 0xFFFFFFFFu) {
                at += 8;
            }
            if (Le32(header + 20) == 0xFFFFFFFFu) {
                at += 8;
            }
            if (at + 8 > limit) {
                return false;
            }
            localOffset = Le64(&extra[at]);
            return true;
        }
        i += 4 + size;
    }
    return false;
}

// The local-header offset of the central-directory record at a position.
bool ReadLocalOffsetFromCentral(BufferedSource& source, uint64_t position, uint64_t& localOffset) {
    unsigned char header[kCentralHeaderSize];
    if (!ReadAt(source, position, header, sizeof header) || Le32(header) != kCentralHeaderSignature) {
        return false;
    }
    uint16_t nameLength = Le16(header + 28);
    uint16_t extraLength = Le16(header + 30);
    std::vector<unsigned char> extra(extraLength);
    if (extraLength != 0 && !ReadAt(source, position + kCentralHeaderSize + nameLength, extra.data(), extraLength)) {
        return false;
    }
    return LocalOffsetOfRecord(header, extra.data(), extra.size(), localOffset);
}

} // namespace

unzFile unzOpenBuffered(const char* path, bool growing, ZipWrittenCheck written) {
    if (path == nullptr) {
        return nullptr;
    }
    auto source = std::make_unique<BufferedSource>();
    source->growing = growing;
    source->written = std::move(written);
    source->table.zopen64_file = OpenFile;
    source->table.zread_file = ReadFile;
    source->table.zwrite_file = WriteFile;
    source->table.ztell64_file = TellFile;
    source->table.zseek64_file = SeekFile;
    source->table.zclose_file = CloseFile;
    source->table.zerror_file = ErrorFile;
    source->table.opaque = source.get();
    unzFile file = unzOpen2_64(path, &source->table);
    if (file == nullptr) {
        CloseFile(nullptr, source.get());
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(gRegistryLock);
    Registry()[file] = std::move(source);
    return file;
}

int unzCloseBuffered(unzFile file) {
    if (file == nullptr) {
        return UNZ_PARAMERROR;
    }
    int result = unzClose(file);
    std::lock_guard<std::mutex> guard(gRegistryLock);
    Registry().erase(file);
    return result;
}

int unzGetCentralDirOffset(unzFile file, ZPOS64_T* offset) {
    BufferedSource* source = file == nullptr ? nullptr : Lookup(file);
    if (source == nullptr || offset == nullptr) {
        return UNZ_PARAMERROR;
    }
    if (!source->located) {
        return UNZ_BADZIPFILE;
    }
    *offset = source->location.centralOffset + source->location.bytesBefore;
    return UNZ_OK;
}

int unzGetCurrentFileInfo2(unzFile file, unz_file_info64* fileInfo, unz_file_info64_internal2* internalInfo,
                           char* fileName, uLong fileNameBufferSize, void* extraField,
                           uLong extraFieldBufferSize, char* comment, uLong commentBufferSize) {
    if (file == nullptr) {
        return UNZ_PARAMERROR;
    }
    int result = unzGetCurrentFileInfo64(file, fileInfo, fileName, fileNameBufferSize, extraField,
                                         extraFieldBufferSize, comment, commentBufferSize);
    if (result != UNZ_OK || internalInfo == nullptr) {
        return result;
    }
    BufferedSource* source = Lookup(file);
    if (source == nullptr) {
        return UNZ_PARAMERROR;
    }
    uint64_t localOffset = 0;
    if (!source->located ||
        !ReadLocalOffsetFromCentral(*source, unzGetOffset64(file) + source->location.bytesBefore, localOffset)) {
        return UNZ_BADZIPFILE;
    }
    internalInfo->offset_curfile = localOffset + source->location.bytesBefore;
    return UNZ_OK;
}

int unzReadLocalHeaderLengths(unzFile file, ZPOS64_T localHeaderOffset, uint16_t* nameLength,
                              uint16_t* extraLength) {
    BufferedSource* source = file == nullptr ? nullptr : Lookup(file);
    if (source == nullptr || nameLength == nullptr || extraLength == nullptr) {
        return UNZ_PARAMERROR;
    }
    unsigned char header[kLocalHeaderSize];
    if (!ReadAt(*source, localHeaderOffset, header, sizeof header) || Le32(header) != kLocalHeaderSignature) {
        return UNZ_BADZIPFILE;
    }
    *nameLength = Le16(header + 26);
    *extraLength = Le16(header + 28);
    return UNZ_OK;
}

int unzGetLocalHeaderOffsets(unzFile file, std::vector<uint64_t>* offsets) {
    BufferedSource* source = file == nullptr ? nullptr : Lookup(file);
    if (source == nullptr || offsets == nullptr) {
        return UNZ_PARAMERROR;
    }
    unz_global_info64 global{};
    if (!source->located || unzGetGlobalInfo64(file, &global) != UNZ_OK) {
        return UNZ_BADZIPFILE;
    }
    // The directory lies within the file (checked when it was located); one read takes all of it.
    std::vector<unsigned char> directory(static_cast<size_t>(source->location.centralSize));
    if (!ReadAt(*source, source->location.centralOffset + source->location.bytesBefore, directory.data(),
                directory.size())) {
        return UNZ_BADZIPFILE;
    }
    std::vector<uint64_t> found;
    size_t at = 0;
    for (uint64_t entry = 0; entry < global.number_entry; ++entry) {
        if (directory.size() - at < kCentralHeaderSize || Le32(&directory[at]) != kCentralHeaderSignature) {
            return UNZ_BADZIPFILE;
        }
        const unsigned char* header = &directory[at];
        size_t nameLength = Le16(header + 28);
        size_t extraLength = Le16(header + 30);
        size_t commentLength = Le16(header + 32);
        size_t recordSize = kCentralHeaderSize + nameLength + extraLength + commentLength;
        uint64_t localOffset = 0;
        if (directory.size() - at < recordSize ||
            !LocalOffsetOfRecord(header, header + kCentralHeaderSize + nameLength, extraLength, localOffset)) {
            return UNZ_BADZIPFILE;
        }
        found.push_back(localOffset + source->location.bytesBefore);
        at += recordSize;
    }
    *offsets = std::move(found);
    return UNZ_OK;
}
