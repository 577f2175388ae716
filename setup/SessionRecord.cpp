/*
 * Validates and reads the engine's session record. The constructor derives the three file paths
 * from one base, and isValid accepts the record only when the metadata file equals computeDigest
 * of the data file. readData repeats that check before returning anything.
 */
#include "setup/SessionRecord.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include "setup/KSPIMInterface.h"
#include "utility/FileUtils.h"

using TavixUtils::FileUtils;

// Hashes the whole text in one pass; the empty separator and group size 0 give one unbroken run of
// hex digits.
std::string sha1HexDigest(const std::string& text) {
    std::string hex;
    CryptoPP::SHA1 sha1;
    CryptoPP::StringSource(
        text, true,
        new CryptoPP::HashFilter(sha1, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true, 0, "")));
    return hex;
}

SessionRecord::SessionRecord(const std::string& basePath)
    : dataPath_(basePath), metadataPath_(basePath), cookiePath_(basePath) {
    FileUtils::AppendPath(dataPath_, "_data");
    FileUtils::AppendPath(metadataPath_, "_metadata");
    FileUtils::AppendPath(cookiePath_, "_cookie");
}

std::string SessionRecord::computeDigest(const std::string& data) const {
    std::string input = kspim::kSessionSaltHead;
    input += data;
    // Extra text joins the input only when non-empty, between the data and the tail word.
    if (!extra_.empty()) input += extra_;
    input += kspim::kSessionSaltTail;
    return sha1HexDigest(input);
}

bool SessionRecord::isValid() const {
    if (!FileUtils::PathExists(dataPath_) || !FileUtils::PathExists(metadataPath_)) return false;
    std::string data, metadata;
    if (!FileUtils::LoadContentOfFileAtPath(dataPath_, data) ||
        !FileUtils::LoadContentOfFileAtPath(metadataPath_, metadata))
        return false;
    // Exact comparison: even a trailing newline in the metadata file makes the record invalid.
    return metadata == computeDigest(data);
}

std::string SessionRecord::readData() const {
    if (!isValid()) return {};
    std::string data;
    FileUtils::LoadContentOfFileAtPath(dataPath_, data);
    return data;
}
