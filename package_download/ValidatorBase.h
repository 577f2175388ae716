// Validation data of a downloaded file: the file is cut into segments of a fixed size and each segment
// has a digest. A validator reads that data from its XML form, checks a segment still in memory (so a
// bad one is fetched again at once), checks a whole file on disk, gives the size the file must have,
// and can write the XML form of a file.
//
// XML form (UTF-8, element names fixed, numbers decimal, digests lower-case hexadecimal):
//   <validationInfo>
//     <segmentSize>N</segmentSize> <version>1.0</version> <algorithm>TYPE1|TYPE2</algorithm>
//     <segmentCount>K</segmentCount> <lastSegmentSize>L</lastSegmentSize>
//     <segments><segment segmentNumber="1">digest</segment> ...</segments>
//   </validationInfo>
// The described size is segmentSize x (number of digests - 1) + lastSegmentSize.
//
// Numbers that are 0 or negative are refused where a size or count is read, and segment numbers that
// are 0 or negative are skipped. isSegmentValid may run on several threads at once (it only reads the
// digests, fixed after initialize); isAssetValid and createSignatureFile use the validator's open file
// and are not run concurrently with each other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace tavix {
class Logger;
}

enum ValidatorType : int32_t {
    VALIDATOR_TYPE_MD5 = 1,
    VALIDATOR_TYPE_SHA256 = 2,
};

class ValidatorBase {
public:
    explicit ValidatorBase(ValidatorType type);
    virtual ~ValidatorBase();
    ValidatorBase(const ValidatorBase&) = delete;
    ValidatorBase& operator=(const ValidatorBase&) = delete;

    // Writes the validation XML of a file cut into segments of segmentSize bytes.
    virtual bool createSignatureFile(const std::string& filePath, const std::string& xmlOutputPath,
                                     uint32_t segmentSize);
    // Reads validation XML; false (with the reason logged) when it is unusable.
    virtual bool initialize(const std::string& xmlPath);
    // Whether the data of segment segmentIndex (0-based) has the recorded digest.
    virtual bool isSegmentValid(const unsigned char* data, uint32_t length, uint32_t segmentIndex);
    // The lower-case hexadecimal digest of the data.
    virtual bool getSignatureStringOfData(const unsigned char* data, uint32_t length, std::string& out) = 0;
    // The size the described file has (0 when no digest is known).
    virtual int64_t getFileSize();
    virtual uint32_t getSegmentSize();
    // Whether the file on disk has the described size and every segment its digest.
    virtual bool isAssetValid(const std::string& filePath);
    // The digest bytes into digest (room for 32 bytes) and their count.
    virtual bool getSignatureOfData(const unsigned char* data, uint32_t length, unsigned char* digest,
                                    uint32_t* digestLength) = 0;
    // Two lower-case hexadecimal digits per byte and a terminating zero; false when the buffer is
    // smaller than 2 x length + 1.
    virtual bool getHashValueInHex(const unsigned char* bytes, uint32_t length, char* buffer, uint32_t bufferSize);
    // Writes the XML form of the current data (replacing a file at the path).
    virtual bool outputToXML(const std::string& path);

    void setLogger(tavix::Logger* logger) { logger_ = logger; }
    uint32_t getLastSegmentSize() const { return lastSegmentSize_; }
    const std::string& algorithm() const { return algorithm_; }

protected:
    // getSignatureOfData, then getHashValueInHex, as text.
    bool digestText(const unsigned char* data, uint32_t length, std::string& out);
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    uint32_t segmentSize_ = 0;
    uint32_t lastSegmentSize_ = 0;
    ValidatorType type_;
    std::map<uint32_t, std::string> digests_;
    std::string algorithm_;
    FILE* file_ = nullptr;
    tavix::Logger* logger_ = nullptr;
};
