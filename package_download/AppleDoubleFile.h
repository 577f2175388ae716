// AppleDouble files: the metadata of one file (finder information, extended attributes, resource fork)
// as archives carry it in "__MACOSX/.../._name" entries, and how that metadata lands on this system.
//
// The file format is the AppleDouble header (magic 0x00051607, version 2, entry table) whose finder-
// information entry may continue with an attribute block (magic "ATTR") listing named extended
// attributes. Everything is big-endian; every offset and length is checked against the data.
//
// On this system the metadata becomes extended attributes in the "user." namespace of the target file:
// each named attribute under "user." + its name, the 32 bytes of finder information (when not all zero)
// as "user.FinderInfo", the resource fork as "user.ResourceFork". Access control lists are not applied.
// Where the file system holds no user extended attributes (ENOTSUP), or cannot hold one that large
// (E2BIG, ERANGE), that attribute is left out with a warning and the file still counts as extracted;
// any other failure to set an attribute is an error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class AppleDoubleFile {
public:
    static constexpr const char* kFinderInfoAttribute = "user.FinderInfo";
    static constexpr const char* kResourceForkAttribute = "user.ResourceFork";

    // Parses the whole file; false (nothing kept) when it is not a well-formed AppleDouble file.
    bool parse(const std::vector<unsigned char>& data);

    // The attributes to set, full names (with "user."), in file order.
    const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }

    // Sets every attribute on the open file. False with errno-style code in failedErrno on the first
    // attribute that fails for a reason other than the unsupported ones above; droppedOut counts those.
    bool applyTo(int fd, int& failedErrno, int& dropped) const;

private:
    std::vector<std::pair<std::string, std::string>> attributes_;
};
