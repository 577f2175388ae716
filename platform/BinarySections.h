// Finding a named section's bytes in a binary file held in memory: ELF files (32 or 64-bit, either byte
// order; the shared libraries of this platform carry their version as an XML property list in a section
// named "__info_plist") and 64-bit Mach-O files, thin or the first slice of a universal file. Every
// offset and length read from the file is checked against the buffer before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavix::platform {

struct ByteRange {
    size_t offset = 0;
    size_t size = 0;
};

bool IsElf(const unsigned char* data, size_t size);
// The file bytes of the first section with this name; false when there is none or the file is malformed.
bool FindElfSection(const unsigned char* data, size_t size, const std::string& name, ByteRange& out);

inline constexpr uint32_t kMachOMagic64 = 0xFEEDFACF;
inline constexpr uint32_t kFatMagic = 0xCAFEBABE;
inline constexpr uint32_t kFatMagicSwapped = 0xBEBAFECA;
inline constexpr uint32_t kLoadCommandSegment64 = 0x19;

// The first four bytes as a little-endian number (0 when fewer than four).
uint32_t LeadingMagic(const unsigned char* data, size_t size);

// What a walk over Mach-O load commands saw (for the caller's log).
struct MachOWalk {
    std::vector<uint32_t> commands;                       // every load command visited
    std::vector<std::pair<std::string, uint32_t>> segments;  // 64-bit segments: name, number of sections
};

// Walks the load commands of a 64-bit Mach-O image at data[0..size) and finds the section sectionName of
// the segment segmentName. The range is relative to data.
bool FindMachOSection(const unsigned char* data, size_t size, const char* segmentName, const char* sectionName,
                      ByteRange& out, MachOWalk* walk = nullptr);

// The first architecture's slice of a universal file (big-endian record at offset 8), checked to lie
// inside the file.
bool FirstFatSlice(const unsigned char* data, size_t size, ByteRange& slice);

} // namespace tavix::platform
