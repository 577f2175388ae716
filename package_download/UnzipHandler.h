// Zip extraction onto the file system: whole archives into a folder, or single entries picked by their
// central-directory position while the archive is still being downloaded.
//
// Beyond plain (stored and deflated) entries the handler knows four things of its own:
// - entries holding a raw LZMA2 stream (zipEntryMode 1): the local header's extra field is the decimal
//   uncompressed size; the entry's data is one property byte and the raw stream (see LZMAHelper);
// - symbolic-link entries: recorded while extracting and created after every other entry, in the byte
//   order of their paths (an earlier record for the same path wins);
// - resource-fork entries "__MACOSX/<dir>/._<name>": AppleDouble data applied to <dir>/<name> as extended
//   attributes (see AppleDoubleFile for what happens where the file system has none);
// - Unix permission bits from the entries' external attributes.
//
// Extraction is confined to the destination folder:
// - an entry name is used only when it is relative after "\" becomes "/": absolute names and names with
//   a ".." component are refused (the entry fails);
// - a link's target must be relative, may start with ".." components only, and may not climb above the
//   destination from the link's folder; other targets are refused (the entry fails);
// - every write walks the folders below the destination with O_NOFOLLOW, so nothing is ever written
//   through a symbolically linked folder (such a path fails); a link, FIFO, socket or device already at
//   a file's or a link's own path is replaced without being opened, never written through;
// - permission bits are masked to 0777 (no setuid, setgid or sticky bit is ever set);
// - a CRC mismatch, an entry whose data ends before its declared size, or an LZMA2 stream that does not
//   reach its end marker fails the entry, and lastError() tells which;
// - a file entry is written under a fresh temporary name in its folder (".unzip-part." and random
//   letters, created exclusively) and renamed over its name only once its size and CRC passed; a
//   failed or stopped entry (the callback's answer, any error) removes it, so a failed entry never
//   leaves a file, and an earlier file of that name stays as it was;
// - an entry whose local record (header and data) runs into another entry's local record or into the
//   central directory fails: overlapping records would let a small archive write the same data again and
//   again;
// - one extraction writes at most the output limit in all (the setting "extract_max_output", bytes;
//   default 64 GiB), and an LZMA2 entry's declared size plus 64 KiB may be at most the memory limit
//   (the setting "extract_max_memory", bytes; default 1 GiB): the entry is decoded as it streams into
//   its file, its decoder's dictionary is never larger than that, and it may decode to no more. An
//   extraction is one unzipTo run, or the unzipFile calls on one open archive. Both limits are read
//   from the platform settings when the handler is made; no real package comes near them.
// A non-resource-fork file below "__MACOSX/" is skipped (counts as extracted, nothing written).
//
// Reading: openZip takes a complete archive, openZip2 one still being written (see ZipFileIO.h: only
// bytes that the written check reports written are kept in the read buffers).
//
// One handler serves one thread; several handlers may extract from one archive into one folder at once.
// Every failure is logged (component "UnzipHandler") and reported as false; nothing throws.
#pragma once

#include "package_download/ZipFileIO.h"
#include "platform/FdGuard.h"

#include <minizip/unzip.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavix {
class Logger;
}

// What the callback is told.
struct ZLibCBData {
    int32_t kind = 0;          // 1 file entry about to be written, 2 chunk written, 3 entry finished
    uint64_t bytes = 0;        // at kind 2: bytes the chunk added to the entry's output
    void* userData = nullptr;  // the value given to setCallback
    const char* entryName = nullptr;  // valid during the call only
    const char* outputPath = nullptr; // valid during the call only
    bool isFolder = false;
};

// Takes the data of file entries instead of files (a seam for tests and fuzzing, see setDataSink).
class UnzipDataSink {
public:
    virtual ~UnzipDataSink() = default;
    // Data of the entry named at the kind-1 callback; false fails the entry.
    virtual bool write(const unsigned char* data, size_t size) = 0;
};

// The callback's answer: 0 continue. Kind 1: 1 fails the entry, 2 skips it. Kind 2: non-zero aborts the
// entry. Kind 3 after a deferred link: 1 stops creating the remaining links.
using ZLibCallbackAction = int32_t;
using ZLibCallback = ZLibCallbackAction (*)(ZLibCBData* data);

// The current entry.
struct UZ_FileInfo {
    char name[1025] = {};   // "\" replaced by "/"
    char comment[255] = {};
    uint64_t versionMadeBy = 0;
    uint64_t versionNeeded = 0;
    uint64_t flags = 0;
    uint64_t compressionMethod = 0;
    uint64_t dosDate = 0;
    uint64_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t internalAttributes = 0;
    uint64_t unixMode = 0;          // external attributes >> 16
    uint64_t localHeaderOffset = 0; // position of the entry's local header in the file
    bool isFolder = false;          // the name ends with "/"
};

class UnzipHandler {
public:
    // Mode value meaning "the entry's own Unix mode".
    static constexpr uint64_t kEntryMode = ~uint64_t{0};

    // Result codes of lastError() besides minizip's own (UNZ_CRCERROR, UNZ_BADZIPFILE, UNZ_ERRNO, zlib's
    // data error -3, ...).
    static constexpr int kErrorNone = 0;
    static constexpr int kErrorLzma = -103;          // LZMA2 data failed to decode
    static constexpr int kErrorUnsafeEntry = -200;   // name or link target leaves the destination
    static constexpr int kErrorFileSystem = -201;    // folder or file could not be made or written
    static constexpr int kErrorCallback = -202;      // the callback stopped the entry
    static constexpr int kErrorFormat = -203;        // bad LZMA2 size field or AppleDouble data
    static constexpr int kErrorMemory = -204;        // also: an LZMA2 entry above the memory limit
    static constexpr int kErrorOutputLimit = -205;   // the extraction would write more than its limit
    static constexpr int kErrorSize = -206;          // the data ends before the entry's declared size
    static constexpr int kErrorOverlap = -207;       // the entry's local record overlaps another record

    // Defaults of the settings "extract_max_output" and "extract_max_memory".
    static constexpr uint64_t kDefaultOutputLimit = 64ull << 30;
    static constexpr uint64_t kDefaultMemoryLimit = 1ull << 30;

    // Retry pacing of folder creation and output-file opening.
    struct Timing {
        int tries = 20;
        int delayMs = 100;
    };

    explicit UnzipHandler(const char* archivePath = nullptr);
    virtual ~UnzipHandler();
    UnzipHandler(const UnzipHandler&) = delete;
    UnzipHandler& operator=(const UnzipHandler&) = delete;

    bool openZip(const char* path);
    bool openZip2(const char* path);
    bool closeZip();
    void setCallback(ZLibCallback callback, void* userData);
    void setZipEntryMode(int32_t mode) { zipEntryMode_ = mode; }
    int32_t getZipEntryMode() const { return zipEntryMode_; }
    void setLogger(tavix::Logger* logger) { logger_ = logger; }
    void setUseMkstemp(bool use) { useMkstemp_ = use; }
    void setTiming(const Timing& timing) { timing_ = timing; }
    // For openZip2: which bytes of the archive are written (see ZipFileIO.h); set before opening.
    // Without it nothing read from an archive opened with openZip2 is kept.
    void setWrittenCheck(ZipWrittenCheck check) { writtenCheck_ = std::move(check); }
    // File entries' data goes to sink instead of files (null: files, the default). Every check still
    // runs (names, records, limits, size, CRC, LZMA2 end); folders, links and resource forks are
    // written as usual.
    void setDataSink(UnzipDataSink* sink) { dataSink_ = sink; }
    // Largest declared size plus 64 KiB of an LZMA2 entry (it bounds the decoder's dictionary and the
    // decoded size); larger ones fail (kErrorMemory). Replaces the "extract_max_memory" setting.
    void setLzmaSizeLimit(uint64_t limit) { memoryLimit_ = limit; }
    // Most bytes one extraction may write (kErrorOutputLimit beyond). Replaces "extract_max_output".
    void setOutputLimit(uint64_t limit) { outputLimit_ = limit; }

    bool unzip(bool flatten);
    bool unzip(const char* archivePath, const char* destination, bool flatten, uint64_t mode);
    bool unzipTo(const char* destination, bool flatten, uint64_t mode);
    bool unzipFile(const char* destination, bool flatten, uint64_t mode, bool useCentralBuffer);

    bool gotoFirstFile(const char* extension);
    bool gotoNextFile(const char* extension);
    bool getFileInfo(UZ_FileInfo* info);
    bool gotoFile(uint64_t centralPosition, uint64_t entryNumber);
    bool getFileOffset(uint64_t* centralPosition, uint64_t* entryNumber);
    uint64_t getcentralOffset();
    // The position just past the current entry's last byte (local header with its extra field, data
    // and data descriptor); the local header must be readable. False when it is not (yet).
    bool getEntryEndOffset(uint64_t* endOffset);
    bool handleSymlinks();

    // The default destination: the archive path without its extension.
    const char* defaultDestination() const { return defaultDestination_; }
    // Why the last failed entry failed (see the codes above); kErrorNone after a success.
    int lastError() const { return lastError_; }

    bool createFolder(const char* path);
    bool createFilePath(const char* filePath);
    bool setAttribute(const char* path, uint64_t mode);

    // Whether an entry name stays inside the destination (relative, no ".." component, not empty).
    static bool isSafeEntryName(const std::string& name);
    // Whether a link at linkName (relative to the destination) may point to target.
    static bool isSafeLinkTarget(const std::string& linkName, const std::string& target);
    // Creates destination/relativeFolder without following links below the destination and gives the
    // last folder the mode (unless 0 or kEntryMode); for callers that make entry folders themselves.
    bool createEntryFolder(const char* destination, const char* relativeFolder, uint64_t mode);

private:
    struct DeferredLink {
        std::string target;
        std::string entryName;
        uint64_t mode = 0;
        std::string destination;  // the folder the link's relative path hangs from
        std::string relativePath; // below destination
    };

    class EntryFile;
    struct Output;

    bool openArchive(const char* path, bool growing);
    bool closeCurrentArchive();
    bool createFolderTries(const std::string& path);
    bool namesMatch(const char* extension);
    ZLibCallbackAction notify(int32_t kind, uint64_t bytes, const std::string& entryName,
                              const std::string& outputPath, bool isFolder);
    int openDestination(const std::string& destination);
    int walkFolders(int rootFd, const std::vector<std::string>& parts, size_t count, bool create);
    bool createEntryFile(EntryFile& file, const std::string& outputPath);
    int entryFolder(int rootFd, const std::vector<std::string>& parts, tavix::platform::FdGuard& owned);
    bool recordLink(int rootFd, const std::string& destination, const std::string& name,
                    const std::string& outputPath, const UZ_FileInfo& info, uint64_t effectiveMode);
    bool createLink(const std::string& outputPath, const DeferredLink& link);
    bool extractResourceFork(int rootFd, const UZ_FileInfo& info, const std::string& targetRelative);
    bool applyResourceFork(int tempFd, int targetFd, const std::string& entryName);
    bool extractData(Output& out, const UZ_FileInfo& info, const std::string& outputPath, uint64_t effectiveMode,
                     bool useCentralBuffer);
    int decodeLzmaEntry(Output& out, const UZ_FileInfo& info, const std::string& outputPath);
    bool checkEntryRecord(const UZ_FileInfo& info);
    bool loadRecordStarts();
    bool outputFits(uint64_t bytes, const std::string& entryName);
    bool reserveOutput(uint64_t bytes, const std::string& entryName);
    bool checkReadSize(uint64_t read, const UZ_FileInfo& info);
    void forgetArchiveState();
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    unzFile zip_ = nullptr;
    ZLibCBData callbackData_{};
    ZLibCallback callback_;
    char defaultDestination_[1025] = {};
    const char* password_ = nullptr;
    unsigned char* centralBuffer_ = nullptr;
    unsigned char* chunkBuffer_ = nullptr; // 64 KiB, made on first use
    tavix::Logger* logger_ = nullptr;
    bool useMkstemp_ = true;
    int32_t zipEntryMode_ = 0;
    std::map<std::string, DeferredLink> deferredLinks_;
    Timing timing_;
    int lastError_ = kErrorNone;
    uint64_t memoryLimit_ = kDefaultMemoryLimit;
    uint64_t outputLimit_ = kDefaultOutputLimit;
    uint64_t written_ = 0; // by the current extraction
    // Sorted start positions of every local record and of the central directory, read once per archive.
    std::vector<uint64_t> recordStarts_;
    bool recordStartsLoaded_ = false;
    ZipWrittenCheck writtenCheck_;
    UnzipDataSink* dataSink_ = nullptr;
    // During unzipTo: the destination folder and the folder of the last file entry, kept open.
    tavix::platform::FdGuard runRoot_;
    tavix::platform::FdGuard runFolder_;
    std::string runFolderKey_;
};
