// The resume file of a download: beside the partial download file, named after it with ".zrmd"
// appended. It starts with the 18-byte magic "Orlex_Download_001" (written as a line with a line feed
// that record 0 later overwrites), holds one fixed 21-byte record per segment at 18 + 21 * i (the
// count of that segment's bytes already on disk, "%20lu\n"; never written reads as 0), and ends with a
// header block at 39 + 21 * n (n = download length / segment size, rounded down):
// "<headers>" then "@START@key{|}value@END@" per entry in key order, then "</headers>".
//
// A record is only ever written after its bytes are on disk, so a record never claims more than the
// disk holds. Reading for a resume (loadForResume) is strict: a file of the wrong size, a wrong magic,
// an unparsable header block or any record that is not a possible count for its segment means the
// download starts afresh; nothing in the file can make the reader fail in another way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "download_engine/DLEFileUtil.h"
#include "download_engine/InternalErrorPacket.h"

using ZRMDHeaderMap = std::map<std::string, std::string>;

// The segment layout of one download (length and segment size in bytes).
struct ResumeLayout {
    uint64_t bytesToDownload = 0;
    uint64_t segmentSize = 0;

    bool valid() const { return bytesToDownload > 0 && segmentSize > 0; }
    uint64_t fullSegments() const { return segmentSize ? bytesToDownload / segmentSize : 0; }
    uint64_t segmentCount() const { return segmentSize ? (bytesToDownload + segmentSize - 1) / segmentSize : 0; }
    uint64_t segmentLength(uint64_t index) const;
};

class ZRMDFileManager {
public:
    static constexpr const char* kMagic = "Orlex_Download_001";
    static constexpr size_t kMagicLength = 18;
    static constexpr size_t kRecordLength = 21;
    static constexpr uint64_t kFirstRecordOffset = 18;
    // The mode of a new resume file: it holds the download's whole address, tokens in its query included.
    static constexpr mode_t kFileMode = 0600;
    // The largest header block a resume file may carry.
    static constexpr uint64_t kMaxHeaderBlock = 1 << 20;
    // Keys of the entries the download writes.
    static constexpr const char* kKeyStartAddress = "DOWNLOAD_START_ADDRESS";
    static constexpr const char* kKeyETag = "ETAG";
    static constexpr const char* kKeyFileSize = "FILE_SIZE";
    static constexpr const char* kKeyBytesToDownload = "NO_Of_BYTES_TO_DOWNLOAD";
    static constexpr const char* kKeySegmentSize = "SEGMENT_SIZE";
    static constexpr const char* kKeyServerPath = "SERVER_PATH";

    explicit ZRMDFileManager(DLEFileSystem& fs = DLEFileSystem::posix(),
                             std::chrono::milliseconds openRetryDelay = std::chrono::milliseconds(500));

    // Opens an existing resume file for reading and writing.
    bool init(const std::string& path);
    bool close();
    bool isInitialised() const { return initialised_; }

    bool writeZRMDMetaInfoString();
    // Writes the header block at 39 + 21 * n.
    bool writeHeaders(const ZRMDHeaderMap& headers, uint64_t n);
    static bool constructHeadersString(const ZRMDHeaderMap& headers, std::string& out);
    // Reads the block from the first "<" of the file.
    bool readHeaders(ZRMDHeaderMap& headers);
    static bool populateHeadersDictFromHeadersXml(const std::string& text, ZRMDHeaderMap& headers);
    static bool getKeyValuePairFromString(const std::string& entry, std::string& key, std::string& value);

    bool updateZRMDSegmentData(uint64_t index, uint64_t bytes);
    bool getBytesDownloadedForSegment(uint64_t index, uint64_t& bytes);
    bool validateZRMDFile();
    bool deleteZRMDFile();
    bool resetZRMDFile();

    // Reads the whole open file strictly for a resume of a download with this layout: the header map
    // and the bytes on disk of every segment. False means "start afresh".
    bool loadForResume(const ResumeLayout& layout, ZRMDHeaderMap& headers, std::vector<uint64_t>& bytesOnDisk);
    // The same check on a resume file image in memory.
    static bool parseResumeImage(const unsigned char* data, size_t size, const ResumeLayout& layout,
                                 ZRMDHeaderMap& headers, std::vector<uint64_t>& bytesOnDisk);

    InternalErrorPacket getLastError() const { return lastError_; }
    const std::string& path() const { return path_; }

private:
    void copyAccessorError();

    bool initialised_ = false;
    DLEFileSystem* fs_;
    DLEFileUtil file_;
    std::string path_;
    InternalErrorPacket lastError_;
    std::string recordText_;
};
