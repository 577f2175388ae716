// Disk images: a squashfs file system image with a 512-byte trailer appended (squashfs ignores bytes
// after its own end). The trailer's big-endian 64-bit fields at offsets 216 and 224 give the offset and
// length of an XML property list stored in the file (the image's embedded data); the trailer starts with
// "koly". Images are attached read-only: as root through a loop device (mount with nodev, nosuid),
// otherwise through squashfuse; detached with umount (or fusermount3). The list of attached images
// comes from the mount table and each loop device's backing file. The settings key
// "disk_image_attach" set to "fuse" makes a root process use squashfuse as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavix::platform {

inline constexpr size_t kImageTrailerSize = 512;
inline constexpr size_t kImageTrailerOffsetField = 216;
inline constexpr size_t kImageTrailerLengthField = 224;
// Embedded data larger than this is refused.
inline constexpr uint64_t kMaxEmbeddedDataBytes = 64ull << 20;

struct MountedImage {
    std::string imagePath;   // the image file
    std::string mountPoint;  // where it is attached
    std::string device;      // the loop device ("/dev/loopN"), empty for a squashfuse mount
};

std::vector<MountedImage> ListMountedImages();

// Attaches the image read-only at the mount point (created when missing). 0, or an errno value;
// EBUSY when the image is attached already.
int AttachImage(const std::string& image, const std::string& mountPoint);
// Detaches what is mounted there. 0, or an errno value.
int DetachImage(const std::string& mountPoint);

// The offset and length fields of a trailer (the file's last 512 bytes), checked against the file size:
// the data must lie inside the file before the trailer. False when the block is short or the fields
// point outside.
bool ParseImageTrailer(const unsigned char* trailer, size_t trailerSize, uint64_t fileSize, uint64_t& offset,
                       uint64_t& length);
// Reads the embedded data of an image file. 0, or an errno value (EINVAL for a bad trailer).
int ReadImageEmbeddedData(const std::string& image, std::string& data);
// Appends the data and a trailer pointing at it (used by the build's image tool and by tests).
int AppendImageTrailer(const std::string& image, const std::string& data);

} // namespace tavix::platform
