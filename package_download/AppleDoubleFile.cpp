/*
 * Reads an AppleDouble file into a list of extended-attribute name/value pairs and writes them
 * onto an open file. parse walks the entry table, taking the resource fork and the finder
 * information as one attribute each, plus the named attributes of an "ATTR" block that may follow
 * the finder information. applyTo then sets each pair with fsetxattr in that order, so it only
 * ever writes what the last successful parse kept.
 */
#include "package_download/AppleDoubleFile.h"

#include <sys/xattr.h>

#include <cerrno>

namespace {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr uint32_t kResourceForkId = 2;
constexpr uint32_t kFinderInfoId = 9;
constexpr uint32_t kAttributeMagic = 0x41545452; // "ATTR"
constexpr size_t kHeaderSize = 26;
constexpr size_t kEntrySize = 12;
constexpr size_t kFinderInfoSize = 32;
constexpr size_t kAttributeHeaderSize = 36;
constexpr size_t kAttributeEntrySize = 11; // offset, length, flags, name length

uint16_t Be16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Checks offset first so that total - offset cannot wrap: with total 100, offset 90 and length 20
// the test becomes 20 <= 10, which is false.
bool InRange(size_t total, uint64_t offset, uint64_t length) {
    return offset <= total && length <= total - offset;
}

} // namespace

bool AppleDoubleFile::parse(const std::vector<unsigned char>& data) {
    attributes_.clear();
    // Results gather in found and replace attributes_ only at the end, so each early false leaves
    // the list empty after the clear above.
    std::vector<std::pair<std::string, std::string>> found;
    if (data.size() < kHeaderSize || Be32(data.data()) != kMagic || Be32(data.data() + 4) != kVersion) {
        return false;
    }
    // The 16-bit entry count sits at byte 24, after magic, version and 16 further bytes; the table
    // is at most 65535 * 12 bytes, which InRange checks against the data.
    size_t entryCount = Be16(data.data() + 24);
    if (!InRange(data.size(), kHeaderSize, entryCount * kEntrySize)) {
        return false;
    }
    for (size_t e = 0; e < entryCount; ++e) {
        const unsigned char* entry = data.data() + kHeaderSize + e * kEntrySize;
        uint32_t id = Be32(entry);
        uint64_t offset = Be32(entry + 4);
        uint64_t length = Be32(entry + 8);
        if (!InRange(data.size(), offset, length)) {
            return false;
        }
        const unsigned char* body = data.data() + offset;
        if (id == kResourceForkId) {
            if (length != 0) {
                found.emplace_back(kResourceForkAttribute, std::string(reinterpret_cast<const char*>(body), length));
            }
        } else if (id == kFinderInfoId) {
            if (length < kFinderInfoSize) {
                return false;
            }
            bool allZero = true;
            for (size_t i = 0; i < kFinderInfoSize; ++i) {
                allZero = allZero && body[i] == 0;
            }
            // All-zero finder information adds no attribute, though its entry can still carry an
            // attribute block.
            if (!allZero) {
                found.emplace_back(kFinderInfoAttribute,
                                   std::string(reinterpret_cast<const char*>(body), kFinderInfoSize));
            }
            // The attribute block follows the finder information, 4-byte aligned in the file.
            uint64_t blockStart = (offset + kFinderInfoSize + 3) & ~uint64_t{3};
            // Without room for the 36-byte block header inside this entry, or without the "ATTR"
            // magic, the entry holds only finder information. Example: offset 50 gives blockStart
            // (50 + 32 + 3) & ~3 = 84.
            if (blockStart + kAttributeHeaderSize > offset + length ||
                Be32(data.data() + blockStart) != kAttributeMagic) {
                continue;
            }
            const unsigned char* header = data.data() + blockStart;
            size_t count = Be16(header + 34);
            uint64_t position = blockStart + kAttributeHeaderSize;
            for (size_t a = 0; a < count; ++a) {
                if (!InRange(data.size(), position, kAttributeEntrySize)) {
                    return false;
                }
                const unsigned char* attr = data.data() + position;
                uint64_t valueOffset = Be32(attr);
                uint64_t valueLength = Be32(attr + 4);
                // Each entry is offset (4), length (4), flags (2) and a one-byte name length, then
                // the name; the value lies elsewhere in the data at valueOffset.
                size_t nameLength = attr[10];
                if (nameLength == 0 || !InRange(data.size(), position + kAttributeEntrySize, nameLength) ||
                    !InRange(data.size(), valueOffset, valueLength)) {
                    return false;
                }
                std::string name(reinterpret_cast<const char*>(attr + kAttributeEntrySize), nameLength);
                // The stored length counts the terminating zero; a zero inside ends the name.
                name = name.substr(0, name.find('\0'));
                if (name.empty()) {
                    return false;
                }
                found.emplace_back("user." + name,
                                   std::string(reinterpret_cast<const char*>(data.data() + valueOffset), valueLength));
                // The next entry starts at the next multiple of 4: at position 120 with a 5-byte
                // name, (120 + 11 + 5 + 3) & ~3 = 136.
                position = (position + kAttributeEntrySize + nameLength + 3) & ~uint64_t{3};
            }
        }
    }
    attributes_ = std::move(found);
    return true;
}

bool AppleDoubleFile::applyTo(int fd, int& failedErrno, int& dropped) const {
    failedErrno = 0;
    dropped = 0;
    for (const auto& [name, value] : attributes_) {
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) {
            continue;
        }
        int error = errno;
        // These errors mean the file system cannot hold this attribute; it is counted and the
        // remaining attributes are still tried.
        if (error == ENOTSUP || error == EOPNOTSUPP || error == E2BIG || error == ERANGE) {
            ++dropped;
            continue;
        }
        failedErrno = error;
        return false;
    }
    return true;
}
