/*
 * Reads validation XML into a map from 0-based segment index to digest text, then checks segments
 * in memory or a whole file on disk against that map. It can also build the map from a file and
 * write it out as XML. The digest itself comes from the subclass through getSignatureStringOfData
 * and getSignatureOfData, which digestText joins with getHashValueInHex. Sizes and digests are
 * only meaningful after initialize or createSignatureFile has succeeded. isAssetValid and
 * createSignatureFile share file_, which is open only while they run; the destructor closes it if
 * it is still set.
 */
#include "package_download/ValidatorBase.h"

#include "utility/FileUtils.h"
#include "utility/Logger.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <vector>

namespace {

constexpr const char* kComponent = "Validator";

} // namespace

ValidatorBase::ValidatorBase(ValidatorType type) : type_(type) {}

ValidatorBase::~ValidatorBase() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void ValidatorBase::log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TavixUtils::LibLogV(logger_, level, kComponent, format, args);
    va_end(args);
}

bool ValidatorBase::initialize(const std::string& xmlPath) {
    TavixUtils::XMLParser1 parser(logger_);
    if (!parser.initWithXMLPath(xmlPath)) {
        log(tavix::ERROR, "Signature file could not be initialized");
        return false;
    }
    std::string text;
    if (!parser.stringValueForXQuery("//validationInfo/segmentSize", text)) {
        log(tavix::ERROR, "Segment size not specified");
        return false;
    }
    int segmentSize = StringUtils::NativeStringToInt(text);
    if (segmentSize <= 0) {
        log(tavix::ERROR, "Invalid segment size (%s) specified", text.c_str());
        return false;
    }
    if (!parser.stringValueForXQuery("//validationInfo/lastSegmentSize", text)) {
        log(tavix::ERROR, "Last segment size not specified");
        return false;
    }
    int lastSegmentSize = StringUtils::NativeStringToInt(text);
    if (lastSegmentSize <= 0) {
        log(tavix::ERROR, "Invalid Last segment size (%s) specified", text.c_str());
        return false;
    }
    // Equal sizes are allowed: that is a file whose length is an exact multiple of the segment
    // size.
    if (lastSegmentSize > segmentSize) {
        log(tavix::ERROR, "Last segment size is more than segment size");
        return false;
    }
    if (!parser.stringValueForXQuery("//validationInfo/segmentCount", text)) {
        log(tavix::ERROR, "Segment count not specified");
        return false;
    }
    int segmentCount = StringUtils::NativeStringToInt(text);
    if (segmentCount <= 0) {
        log(tavix::ERROR, "Segment count is invalid");
        return false;
    }
    // The number of segment nodes must equal segmentCount exactly; a missing list or zero nodes
    // fails too.
    int found = 0;
    void* list = parser.getNodeListForXQuery("//validationInfo/segments/segment", &found);
    if (list == nullptr || found == 0 || found != segmentCount) {
        log(tavix::ERROR, "Segment count mismatch in the validation information");
        return false;
    }
    // Filled locally and moved in only at the end, so a failed initialize leaves the earlier
    // digests and sizes as they were.
    std::map<uint32_t, std::string> digests;
    for (int i = 0; i < found; ++i) {
        void* node = parser.getNodeAtIndexFromNodeList(list, i);
        auto attributes = parser.getAttrsMapOfNode(node);
        auto number = attributes.find("segmentNumber");
        // A node without a usable number is skipped, so the map can hold fewer digests than
        // segmentCount, and getFileSize then describes fewer segments.
        if (number == attributes.end()) {
            continue;
        }
        int n = StringUtils::NativeStringToInt(number->second);
        if (n <= 0) {
            continue;
        }
        std::string digest;
        parser.getNodeXMLString(node, digest);
        // segmentNumber is 1-based in the XML, so "1" becomes key 0; a repeated number overwrites
        // the earlier digest.
        digests[static_cast<uint32_t>(n - 1)] = digest;
    }
    digests_ = std::move(digests);
    segmentSize_ = static_cast<uint32_t>(segmentSize);
    lastSegmentSize_ = static_cast<uint32_t>(lastSegmentSize);
    return true;
}

// Only reads digests_; the comparison is exact text, so the computed digest must match the stored
// text character for character.
bool ValidatorBase::isSegmentValid(const unsigned char* data, uint32_t length, uint32_t segmentIndex) {
    auto found = digests_.find(segmentIndex);
    if (found == digests_.end()) {
        log(tavix::ERROR, "SegmentID %lu is not present in validationXML MAP structure",
            static_cast<unsigned long>(segmentIndex));
        return false;
    }
    std::string digest;
    if (!getSignatureStringOfData(data, length, digest)) {
        log(tavix::ERROR, "Failed to calculate the DataSignature of the downloaded data segment (segmentID=%lu)",
            static_cast<unsigned long>(segmentIndex));
        return false;
    }
    if (digest != found->second) {
        log(tavix::ERROR, "Signature MISMATCH of segmentID %lu Download Data Signature = %s and Signature from "
            "ValidationXML = %s", static_cast<unsigned long>(segmentIndex), digest.c_str(), found->second.c_str());
        return false;
    }
    return true;
}

int64_t ValidatorBase::getFileSize() {
    // Returning here keeps size() - 1 from wrapping on an empty map.
    if (digests_.empty()) {
        return 0;
    }
    // For example, segment size 1000, three digests and last size 200 give 1000 x 2 + 200 = 2200.
    return static_cast<int64_t>(segmentSize_) * static_cast<int64_t>(digests_.size() - 1) +
           static_cast<int64_t>(lastSegmentSize_);
}

uint32_t ValidatorBase::getSegmentSize() {
    return segmentSize_;
}

bool ValidatorBase::isAssetValid(const std::string& filePath) {
    uint64_t size = 0;
    // A segment size of 0 means neither initialize nor createSignatureFile has set up any data.
    if (!TavixUtils::FileUtils::PathExists(filePath, logger_) || segmentSize_ == 0) {
        return false;
    }
    if (!TavixUtils::FileUtils::GetFileSize(filePath, size) || static_cast<int64_t>(size) != getFileSize()) {
        return false;
    }
    file_ = std::fopen(filePath.c_str(), "rbe");
    if (file_ == nullptr) {
        log(tavix::ERROR, "Data file could not be opened at path %s", filePath.c_str());
        return false;
    }
    // The file has the described size, so no read needs more than the smaller of the two.
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(segmentSize_, size)));
    bool valid = true;
    // Each read takes at most one segment: with size 2200 and segment size 1000, the reads give
    // 1000, 1000 and 200 bytes, then 0 at index 3, which equals the three digests. A segment read
    // past the last digest fails in isSegmentValid because its index has no digest.
    for (uint32_t index = 0; valid; ++index) {
        size_t got = std::fread(buffer.data(), 1, buffer.size(), file_);
        if (got == 0) {
            // The whole file was read, or it changed under us: only a file of the described size passes.
            valid = std::ferror(file_) == 0 && index == digests_.size();
            break;
        }
        valid = isSegmentValid(buffer.data(), static_cast<uint32_t>(got), index);
    }
    std::fclose(file_);
    file_ = nullptr;
    return valid;
}

bool ValidatorBase::getHashValueInHex(const unsigned char* bytes, uint32_t length, char* buffer,
                                      uint32_t bufferSize) {
    // The product is formed in 64 bits, so a large length cannot wrap the check.
    if (buffer == nullptr || static_cast<uint64_t>(bufferSize) < 2ull * length + 1) {
        log(tavix::ERROR, "Failed in getHashValueInHex  while calculating buffer requirement");
        return false;
    }
    static const char kDigits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < length; ++i) {
        // High nibble first, so byte 0x3A becomes "3a".
        buffer[2 * i] = kDigits[bytes[i] >> 4];
        buffer[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    buffer[2 * length] = '\0';
    return true;
}

bool ValidatorBase::digestText(const unsigned char* data, uint32_t length, std::string& out) {
    // 32 bytes is the largest digest the interface allows, and 65 characters hold its 64 hex
    // digits plus the terminating zero; a reported size above 32 fails in getHashValueInHex.
    unsigned char digest[32];
    uint32_t size = 0;
    char text[65];
    if (!getSignatureOfData(data, length, digest, &size) || !getHashValueInHex(digest, size, text, sizeof text)) {
        return false;
    }
    out = text;
    return true;
}

bool ValidatorBase::createSignatureFile(const std::string& filePath, const std::string& xmlOutputPath,
                                        uint32_t segmentSize) {
    file_ = std::fopen(filePath.c_str(), "rbe");
    if (file_ == nullptr) {
        log(tavix::ERROR, "Data file could not be opened at path %s", filePath.c_str());
        return false;
    }
    // A segment size of 0 fails without reading, but the file is still closed below.
    bool result = segmentSize != 0;
    if (result) {
        // Replaces any data from an earlier initialize, so the XML describes only this file.
        segmentSize_ = segmentSize;
        lastSegmentSize_ = 0;
        digests_.clear();
        std::vector<unsigned char> buffer(segmentSize);
        for (uint32_t index = 0;; ++index) {
            size_t got = std::fread(buffer.data(), 1, buffer.size(), file_);
            if (got == 0) {
                break;
            }
            // Ends as the length of the last non-empty read: a file of 2500 bytes with segments of
            // 1000 gives digests 0 to 2 and a last size of 500.
            lastSegmentSize_ = static_cast<uint32_t>(got);
            std::string digest;
            if (getSignatureStringOfData(buffer.data(), static_cast<uint32_t>(got), digest)) {
                digests_[index] = digest;
            } else {
                // A failed digest leaves a gap but the read goes on; the result stays false, so no
                // XML is written.
                result = false;
            }
        }
        // XML is written only when every digest succeeded and no read error occurred.
        result = result && std::ferror(file_) == 0 && outputToXML(xmlOutputPath);
    }
    std::fclose(file_);
    file_ = nullptr;
    return result;
}

bool ValidatorBase::outputToXML(const std::string& path) {
    TavixUtils::XMLParser1 parser(logger_);
    void* root = nullptr;
    if (!parser.initWithXMLString("<validationInfo/>") || !parser.getRootNode(root)) {
        return false;
    }
    void* segments = nullptr;
    // The elements are added in a fixed order; once one addition fails, && skips the rest, so the
    // null segments node is never used.
    bool built = parser.addChildToNode("segmentSize", std::to_string(segmentSize_), root) &&
                 parser.addChildToNode("version", "1.0", root) &&
                 parser.addChildToNode("algorithm", algorithm_, root) &&
                 parser.addChildToNode("segmentCount", std::to_string(digests_.size()), root) &&
                 parser.addChildToNode("lastSegmentSize", std::to_string(lastSegmentSize_), root) &&
                 parser.addChildToNode("segments", "", root, segments);
    // The map iterates in ascending index order, so the segments are written by number, 1-based
    // again.
    for (const auto& [index, digest] : digests_) {
        void* segment = nullptr;
        built = built && parser.addChildToNode("segment", digest, segments, segment) &&
                parser.addAttributeToNode(segment, "segmentNumber", std::to_string(index + 1ull));
    }
    // Nothing reaches disk unless the whole document was built.
    return built && parser.writeXMLToFilePathInUTF8(path);
}
