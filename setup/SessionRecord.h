// The install engine's record of its current session: the files "_data", "_metadata" and "_cookie" in
// a folder below the installer log folder. Setup reads the data for a pipe client when the engine refuses
// a new session, but only after checking the metadata digest; it never writes the record.
#pragma once

#include <string>

class SessionRecord {
public:
    explicit SessionRecord(const std::string& basePath);

    bool isValid() const;
    // The data file's text when the record is valid, else empty.
    std::string readData() const;
    // SHA-1 in 40 upper-case hexadecimal digits over the head word, the data, the extra text and the
    // tail word.
    std::string computeDigest(const std::string& data) const;

    const std::string& dataPath() const { return dataPath_; }
    const std::string& metadataPath() const { return metadataPath_; }

private:
    std::string dataPath_;
    std::string metadataPath_;
    std::string cookiePath_;
    std::string extra_;
};

// SHA-1 of the text's bytes in 40 upper-case hexadecimal digits.
std::string sha1HexDigest(const std::string& text);
