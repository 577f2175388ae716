/*
 * Reads and writes a download's meta file in place through the file accessor. The file holds a
 * magic line at offset 0, fixed-width per-segment byte records from kFirstRecordOffset, and then a
 * tagged header block whose entries are framed by start and end markers with key and value split
 * by a separator. Any accessor failure is copied into lastError_. Resuming reads the whole file
 * and checks it strictly against the layout, while getBytesDownloadedForSegment and readHeaders
 * accept looser content.
 */
#include "download_engine/ZRMDFileManager.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "download_engine/dleLogger.h"
#include "download_engine/dleUtilities.h"

namespace {

constexpr const char* kHeadersOpen = "<headers>";
constexpr const char* kHeadersClose = "</headers>";
constexpr const char* kEntryStart = "@START@";
constexpr const char* kEntryEnd = "@END@";
constexpr const char* kKeyValueSeparator = "{|}";

// 18 + 21 * index without overflow; false when it does not fit.
bool recordOffset(uint64_t index, uint64_t& offset) {
    // The bound keeps kRecordLength times index plus kFirstRecordOffset clear of wrapping. A
    // larger index is refused rather than turned into a small offset.
    if (index > (std::numeric_limits<uint64_t>::max() - 39) / ZRMDFileManager::kRecordLength) return false;
    offset = ZRMDFileManager::kFirstRecordOffset + ZRMDFileManager::kRecordLength * index;
    return true;
}

// One record as the writer leaves it: 21 zero bytes (never written), the magic's line feed followed by
// zeros (record 0 before its first write), or blanks, at least one digit and a line feed.
bool parseStrictRecord(const unsigned char* record, bool first, uint64_t& value) {
    value = 0;
    size_t start = 0;
    // Record 0 overlaps the magic line's last byte, so a line feed there may precede an all-zero
    // rest.
    if (first && record[0] == '\n') start = 1;
    bool allZero = true;
    for (size_t i = start; i < ZRMDFileManager::kRecordLength; ++i) allZero = allZero && record[i] == 0;
    if (allZero) return true;
    // Otherwise the record must match what updateZRMDSegmentData writes: leading blanks, then only
    // digits up to the final line feed. Example: 16 blanks, 4096 and a line feed parse to 4096,
    // while a blank after a digit or a record with no digit fails.
    if (record[ZRMDFileManager::kRecordLength - 1] != '\n') return false;
    size_t i = 0;
    while (i < ZRMDFileManager::kRecordLength - 1 && record[i] == ' ') ++i;
    if (i == ZRMDFileManager::kRecordLength - 1) return false;
    for (; i < ZRMDFileManager::kRecordLength - 1; ++i) {
        if (record[i] < '0' || record[i] > '9') return false;
        uint64_t digit = record[i] - '0';
        // Refuses a value that would exceed 64 bits instead of letting it wrap.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

} // namespace

// Each full segment has segmentSize bytes and the one after them takes the rest. Example: with
// bytesToDownload 250, segmentSize 100 and two full segments, index 2 gives 250 minus 200, that is
// 50. An index outside the layout gives 0.
uint64_t ResumeLayout::segmentLength(uint64_t index) const {
    if (!valid() || index >= segmentCount()) return 0;
    if (index < fullSegments()) return segmentSize;
    return bytesToDownload - fullSegments() * segmentSize;
}

ZRMDFileManager::ZRMDFileManager(DLEFileSystem& fs, std::chrono::milliseconds openRetryDelay)
    : fs_(&fs), file_(fs, openRetryDelay) {}

void ZRMDFileManager::copyAccessorError() { lastError_ = file_.getLastError(); }

bool ZRMDFileManager::init(const std::string& path) {
    // A second init while open does nothing and keeps the first path.
    if (initialised_) return true;
    if (!file_.init(path)) {
        copyAccessorError();
        dleLogger::logError("Failed to initialize the zrmd file");
        return false;
    }
    initialised_ = true;
    path_ = path;
    return true;
}

bool ZRMDFileManager::close() {
    if (initialised_) {
        file_.closeFile();
        initialised_ = false;
    }
    return true;
}

bool ZRMDFileManager::writeZRMDMetaInfoString() {
    if (!initialised_) {
        dleLogger::logWarn("writeZRMDMetaInfoString: unintialized. Invalid params");
        return false;
    }
    // Only the magic line is written; the records after it keep whatever the file holds.
    std::string line = std::string(kMagic) + "\n";
    if (!file_.writeSegment(0, reinterpret_cast<const unsigned char*>(line.data()), line.size())) {
        copyAccessorError();
        return false;
    }
    return true;
}

// Each entry becomes start marker, key, separator, value and end marker, in the map's iteration
// order, with no escaping.
bool ZRMDFileManager::constructHeadersString(const ZRMDHeaderMap& headers, std::string& out) {
    out = kHeadersOpen;
    for (const auto& [key, value] : headers) {
        out += kEntryStart;
        out += key;
        out += kKeyValueSeparator;
        out += value;
        out += kEntryEnd;
    }
    out += kHeadersClose;
    return true;
}

bool ZRMDFileManager::writeHeaders(const ZRMDHeaderMap& headers, uint64_t n) {
    if (!initialised_) {
        dleLogger::logWarn("writeZRMDMetaInfoString: unintialized.");
        return false;
    }
    uint64_t offset = 0;
    // The block starts at record slot n+1, after slots for n full segments and a possible
    // remainder. With n = 2 it lies at kFirstRecordOffset plus three times kRecordLength.
    if (!recordOffset(n + 1, offset)) return false;
    std::string block;
    constructHeadersString(headers, block);
    if (!file_.writeSegment(offset, reinterpret_cast<const unsigned char*>(block.data()), block.size())) {
        copyAccessorError();
        return false;
    }
    return true;
}

bool ZRMDFileManager::getKeyValuePairFromString(const std::string& entry, std::string& key, std::string& value) {
    // Splits at the first separator, so a value may contain it but a key cannot. An entry without
    // one yields false and the caller skips it.
    auto pos = entry.find(kKeyValueSeparator);
    if (pos == std::string::npos) return false;
    key = entry.substr(0, pos);
    value = entry.substr(pos + std::strlen(kKeyValueSeparator));
    return true;
}

bool ZRMDFileManager::populateHeadersDictFromHeadersXml(const std::string& text, ZRMDHeaderMap& headers) {
    auto open = text.find(kHeadersOpen);
    auto closing = text.find(kHeadersClose);
    // Uses the first opening tag and the first closing tag; anything outside them is ignored.
    if (open == std::string::npos || closing == std::string::npos || closing < open) {
        dleLogger::logWarn("header xml is malformed.");
        return false;
    }
    size_t innerStart = open + std::strlen(kHeadersOpen);
    std::string inner = closing > innerStart ? text.substr(innerStart, closing - innerStart) : std::string();
    size_t cursor = 0;
    while (true) {
        auto start = inner.find(kEntryStart, cursor);
        auto end = inner.find(kEntryEnd, cursor);
        // The scan ends once no start marker followed by an end marker remains. A later duplicate
        // key overwrites the earlier value.
        if (start == std::string::npos || end == std::string::npos || end < start) break;
        size_t entryStart = start + std::strlen(kEntryStart);
        if (end < entryStart) break;  // "@END@" overlapping the start marker
        std::string key, value;
        if (getKeyValuePairFromString(inner.substr(entryStart, end - entryStart), key, value)) headers[key] = value;
        cursor = end + std::strlen(kEntryEnd);
    }
    return true;
}

bool ZRMDFileManager::readHeaders(ZRMDHeaderMap& headers) {
    uint64_t size = 0;
    if (!file_.fileSize(size)) {
        copyAccessorError();
        return false;
    }
    // The block lies after the magic and the records; a file far larger than any block is not ours.
    if (size > kMaxHeaderBlock * 64) {
        dleLogger::logWarn("header xml is malformed.");
        return false;
    }
    std::unique_ptr<unsigned char[]> data;
    uint64_t length = 0;
    if (!file_.readCompleteFile(data, length, 0)) {
        copyAccessorError();
        return false;
    }
    const char* bytes = reinterpret_cast<const char*>(data.get());
    // The block is taken from the first '<' in the file up to the next zero byte or the end of the
    // data.
    const char* lt = static_cast<const char*>(std::memchr(bytes, '<', length));
    std::string block;
    if (lt) block.assign(lt, strnlen(lt, length - static_cast<size_t>(lt - bytes)));
    return populateHeadersDictFromHeadersXml(block, headers);
}

bool ZRMDFileManager::updateZRMDSegmentData(uint64_t index, uint64_t bytes) {
    if (!initialised_) {
        dleLogger::logInfo("ZRMDFileManager: unintialized. Invalid params");
        return false;
    }
    uint64_t offset = 0;
    if (!recordOffset(index, offset)) return false;
    char record[32];
    // Right-aligned in 20 columns plus a line feed: 4096 becomes 16 blanks, the four digits and a
    // line feed, 21 bytes that overwrite the whole old record.
    std::snprintf(record, sizeof record, "%20" PRIu64 "\n", bytes);
    recordText_ = record;
    if (recordText_.size() != kRecordLength) return false;  // a count of more than 20 digits cannot exist
    if (!file_.writeSegment(offset, reinterpret_cast<const unsigned char*>(recordText_.data()), kRecordLength)) {
        copyAccessorError();
        return false;
    }
    return true;
}

bool ZRMDFileManager::getBytesDownloadedForSegment(uint64_t index, uint64_t& bytes) {
    bytes = 0;
    if (!initialised_) {
        dleLogger::logWarn("zrmd file manager is not initialized. Hence invalid parameters");
        return false;
    }
    uint64_t offset = 0;
    if (!recordOffset(index, offset)) return false;
    unsigned char record[kRecordLength + 1] = {};
    if (!file_.readSegment(offset, record, kRecordLength)) {
        copyAccessorError();
        return false;
    }
    // A record never written starts with a zero byte and counts as 0.
    if (record[0] == 0) return true;
    size_t i = 0;
    while (i < kRecordLength && (record[i] == ' ' || record[i] == '\n')) ++i;
    uint64_t value = 0;
    for (; i < kRecordLength && record[i] >= '0' && record[i] <= '9'; ++i) value = value * 10 + (record[i] - '0');
    bytes = value;
    return true;
}

bool ZRMDFileManager::validateZRMDFile() {
    if (!initialised_) {
        dleLogger::logWarn("ZRMDFileManager: unintialized. Invalid params");
        return false;
    }
    unsigned char head[kMagicLength + 1] = {};
    uint64_t got = 0;
    if (!file_.readSegment(0, head, kMagicLength, &got)) {
        copyAccessorError();
        return false;
    }
    // The first blank-delimited word of the first 18 bytes.
    std::string word;
    for (size_t i = 0; i < got && head[i] != ' ' && head[i] != '\n' && head[i] != '\t' && head[i] != 0; ++i) {
        word.push_back(static_cast<char>(head[i]));
    }
    // A short read gives a shorter word, so it fails unless that word alone equals kMagic.
    return word == kMagic;
}

bool ZRMDFileManager::deleteZRMDFile() {
    close();
    // An empty path means init never succeeded, so there is no file to delete.
    if (path_.empty()) return true;
    uint64_t code = 0;
    if (!dleUtilities::deleteFile(path_, code, *fs_)) {
        lastError_ = InternalErrorPacket{};
        lastError_.type = ERROR_FILE_SYSTEM;
        lastError_.code = static_cast<int64_t>(code);
        lastError_.message = "Failed to delete the file meta file.";
        return false;
    }
    return true;
}

bool ZRMDFileManager::resetZRMDFile() {
    close();
    if (!deleteZRMDFile()) return false;
    uint64_t code = 0;
    if (!dleUtilities::createFile(path_, code, *fs_, kFileMode)) {
        lastError_ = InternalErrorPacket{};
        lastError_.type = ERROR_FILE_SYSTEM;
        lastError_.code = static_cast<int64_t>(code);
        lastError_.message = "Failed to create the file meta file.";
        return false;
    }
    // The new file is reopened through init, which works because close cleared initialised_.
    return init(path_);
}

bool ZRMDFileManager::parseResumeImage(const unsigned char* data, size_t size, const ResumeLayout& layout,
                                       ZRMDHeaderMap& headers, std::vector<uint64_t>& bytesOnDisk) {
    headers.clear();
    bytesOnDisk.clear();
    // The outputs are cleared first. A null image, an invalid layout, or fewer bytes than the
    // magic all fail.
    if (!data || !layout.valid() || size < kMagicLength) return false;
    if (std::memcmp(data, kMagic, kMagicLength) != 0) return false;

    const uint64_t n = layout.fullSegments();
    const uint64_t count = layout.segmentCount();
    uint64_t headerOffset = 0;
    // With n full segments the records take slots 0 to n, and the header block starts at slot n+1
    // and runs to the end of the image. An image shorter than that offset fails.
    if (!recordOffset(n + 1, headerOffset) || headerOffset > size) return false;
    const uint64_t blockLength = size - headerOffset;
    if (blockLength > kMaxHeaderBlock) return false;

    // The block runs from its offset to the end of the file: "<headers>" ... "</headers>", no zero byte.
    std::string block(reinterpret_cast<const char*>(data) + headerOffset, static_cast<size_t>(blockLength));
    if (block.find('\0') != std::string::npos) return false;
    // The block must begin with the opening tag at its first byte and must end with its first
    // closing tag.
    if (block.rfind(kHeadersOpen, 0) != 0) return false;
    const size_t closeLength = std::strlen(kHeadersClose);
    // One block only: its first closing tag ends the file.
    if (block.size() < std::strlen(kHeadersOpen) + closeLength || block.find(kHeadersClose) != block.size() - closeLength) {
        return false;
    }
    if (!populateHeadersDictFromHeadersXml(block, headers)) return false;

    std::vector<uint64_t> records;
    records.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t value = 0;
        // Record i lies at kFirstRecordOffset plus kRecordLength times i. Only count records are
        // parsed, and none may exceed its segment's length.
        if (!parseStrictRecord(data + kFirstRecordOffset + kRecordLength * i, i == 0, value)) return false;
        if (value > layout.segmentLength(i)) return false;
        records.push_back(value);
    }
    // With no remainder segment the 21 bytes before the block belong to no record and stay zero.
    for (uint64_t offset = kFirstRecordOffset + kRecordLength * count; offset < headerOffset; ++offset) {
        // The only non-zero byte allowed there is a line feed at kFirstRecordOffset, the same
        // exception record 0 has.
        if (data[offset] != 0 && !(offset == kFirstRecordOffset && data[offset] == '\n')) return false;
    }
    // bytesOnDisk is set only after every record passes; headers may already be filled when a
    // record check fails.
    bytesOnDisk = std::move(records);
    return true;
}

bool ZRMDFileManager::loadForResume(const ResumeLayout& layout, ZRMDHeaderMap& headers,
                                    std::vector<uint64_t>& bytesOnDisk) {
    headers.clear();
    bytesOnDisk.clear();
    if (!initialised_ || !layout.valid()) return false;
    uint64_t headerOffset = 0;
    if (!recordOffset(layout.fullSegments() + 1, headerOffset)) return false;
    uint64_t size = 0;
    if (!file_.fileSize(size)) {
        copyAccessorError();
        return false;
    }
    // The size is checked before reading, so a file whose block would exceed kMaxHeaderBlock is
    // refused without being read in.
    if (size < headerOffset || size - headerOffset > kMaxHeaderBlock) return false;
    std::unique_ptr<unsigned char[]> data;
    uint64_t length = 0;
    if (!file_.readCompleteFile(data, length, 0)) {
        copyAccessorError();
        return false;
    }
    return parseResumeImage(data.get(), static_cast<size_t>(length), layout, headers, bytesOnDisk);
}
