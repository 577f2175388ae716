/*
 * Finds a named section inside ELF and 64-bit Mach-O images held in memory and returns its offset
 * and length within the buffer; FirstFatSlice gives the first slice of a universal file, into
 * which FindMachOSection can then be pointed. Multi-byte fields are read through readUnsigned,
 * which refuses any field not wholly inside the buffer, and inside does the same for ranges taken
 * from the file. ELF lookup reads where the section header table lies and then reads each header
 * field through a bounds-checked lambda. The Mach-O walk steps from command to command by each
 * command's own declared size.
 */
#include "platform/BinarySections.h"

#include <cstring>

namespace tavix::platform {

namespace {

// Reads an unsigned number of the given width at an offset, when it lies inside the buffer.
bool readUnsigned(const unsigned char* data, size_t size, size_t offset, size_t width, bool bigEndian, uint64_t& out) {
    // Written as width > size - offset rather than offset + width > size so the sum cannot wrap;
    // offset > size is tested first so the subtraction cannot underflow.
    if (offset > size || width > size - offset) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        // Big-endian takes the bytes in order and little-endian takes them from the last one back:
        // bytes 01 02 at width 2 give 0x0102 big-endian and 0x0201 little-endian.
        size_t k = bigEndian ? i : width - 1 - i;
        v = (v << 8) | data[offset + k];
    }
    out = v;
    return true;
}

// The same overflow-free form for 64-bit values; an empty range at offset == size is accepted.
bool inside(size_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

// A NUL-padded fixed-width name.
std::string fixedName(const unsigned char* p, size_t width) {
    // Stops at the first NUL or at width, so a name that fills all 16 bytes with no terminator is
    // kept whole and never read past.
    size_t n = 0;
    while (n < width && p[n]) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

} // namespace

bool IsElf(const unsigned char* data, size_t size) {
    // 16 bytes cover the identification bytes, because the class and byte order are read at
    // offsets 4 and 5.
    return data && size >= 16 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

bool FindElfSection(const unsigned char* data, size_t size, const std::string& name, ByteRange& out) {
    if (!IsElf(data, size)) return false;
    // In the ELF identification, byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 is
    // the data encoding (1 for little-endian, 2 for big-endian); any other value is refused.
    bool is64 = data[4] == 2;
    if (data[4] != 1 && data[4] != 2) return false;
    if (data[5] != 1 && data[5] != 2) return false;
    bool be = data[5] == 2;
    uint64_t shoff = 0, shentsize = 0, shnum = 0, shstrndx = 0;
    if (is64) {
        // The 64-bit header places the section table offset, entry size, entry count and
        // string-table index at these offsets.
        if (!readUnsigned(data, size, 0x28, 8, be, shoff) || !readUnsigned(data, size, 0x3A, 2, be, shentsize) ||
            !readUnsigned(data, size, 0x3C, 2, be, shnum) || !readUnsigned(data, size, 0x3E, 2, be, shstrndx))
            return false;
    } else {
        // The same four fields at their 32-bit header offsets.
        if (!readUnsigned(data, size, 0x20, 4, be, shoff) || !readUnsigned(data, size, 0x2E, 2, be, shentsize) ||
            !readUnsigned(data, size, 0x30, 2, be, shnum) || !readUnsigned(data, size, 0x32, 2, be, shstrndx))
            return false;
    }
    size_t minEntry = is64 ? 64 : 40;
    // A zero offset means there is no section table; an entry smaller than a standard section
    // header (64 or 40 bytes) would make the field reads below spill into the next entry.
    if (shoff == 0 || shentsize < minEntry) return false;
    // Field offsets inside a section header.
    const size_t nameOff = 0, typeOff = 4, offOff = is64 ? 0x18 : 0x10, sizeOff = is64 ? 0x20 : 0x14,
                 linkOff = is64 ? 0x28 : 0x18, width = is64 ? 8 : 4;
    // Reads one field of the section header at index. Bounding the index by size / shentsize keeps
    // index * shentsize from overflowing, and at < shoff catches the addition wrapping.
    auto header = [&](uint64_t index, size_t field, size_t w, uint64_t& v) {
        if (index > (static_cast<uint64_t>(size) / shentsize)) return false;
        uint64_t at = shoff + index * shentsize;
        if (at < shoff || !inside(size, at, shentsize)) return false;
        return readUnsigned(data, size, static_cast<size_t>(at + field), w, be, v);
    };
    // Many sections: the counts live in section 0.
    if (shnum == 0 && !header(0, sizeOff, width, shnum)) return false;
    // A string-table index of 0xFFFF means the real index is stored in section 0's link field.
    if (shstrndx == 0xFFFF && !header(0, linkOff, 4, shstrndx)) return false;
    if (shnum == 0 || shstrndx >= shnum) return false;
    // This runs after the values held in section 0 are resolved: more headers than the buffer
    // could hold is treated as malformed.
    if (shnum > size / shentsize) return false;
    uint64_t strOff = 0, strSize = 0;
    // The section-name string table must itself lie in the buffer before any name in it is read.
    if (!header(shstrndx, offOff, width, strOff) || !header(shstrndx, sizeOff, width, strSize) ||
        !inside(size, strOff, strSize))
        return false;
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t nameIndex = 0, type = 0, off = 0, len = 0;
        if (!header(i, nameOff, 4, nameIndex) || !header(i, typeOff, 4, type) || !header(i, offOff, width, off) ||
            !header(i, sizeOff, width, len))
            return false;
        // A name offset past the string table skips that section rather than failing the search.
        if (nameIndex >= strSize) continue;
        const unsigned char* text = data + strOff + nameIndex;
        size_t room = static_cast<size_t>(strSize - nameIndex);
        // memchr confines the name to the string table: a name with no NUL before the table's end
        // is skipped, so the comparison below cannot run past it.
        const void* end = memchr(text, 0, room);
        if (!end) continue;
        if (name != reinterpret_cast<const char*>(text)) continue;
        // The first section with the name decides the result: if it has no bytes in the file, or
        // its range lies outside the buffer, the search fails rather than looking further.
        if (type == 8 /* no bits in the file */ || !inside(size, off, len)) return false;
        out = {static_cast<size_t>(off), static_cast<size_t>(len)};
        return true;
    }
    return false;
}

uint32_t LeadingMagic(const unsigned char* data, size_t size) {
    uint64_t v = 0;
    // A null pointer or fewer than four bytes gives 0, which matches none of the magic constants.
    return data && readUnsigned(data, size, 0, 4, false, v) ? static_cast<uint32_t>(v) : 0;
}

bool FindMachOSection(const unsigned char* data, size_t size, const char* segmentName, const char* sectionName,
                      ByteRange& out, MachOWalk* walk) {
    // Only the 64-bit magic as read little-endian is accepted, and every later field is read
    // little-endian as well.
    if (LeadingMagic(data, size) != kMachOMagic64) return false;
    uint64_t ncmds = 0;
    // The command count sits at offset 16 of the header; the commands start at 32, just past the
    // 64-bit header.
    if (!readUnsigned(data, size, 16, 4, false, ncmds) || ncmds == 0) return false;
    size_t offset = 32;
    for (uint64_t i = 0; i < ncmds; ++i) {
        uint64_t cmd = 0, cmdsize = 0;
        if (!readUnsigned(data, size, offset, 4, false, cmd) || !readUnsigned(data, size, offset + 4, 4, false, cmdsize))
            return false;
        // The command is recorded before its size is checked, so the log also shows the command
        // that stopped the walk.
        if (walk) walk->commands.push_back(static_cast<uint32_t>(cmd));
        // A size under 8 would not cover the command's own two fields, and a size of 0 would
        // revisit the same offset forever.
        if (cmdsize < 8 || !inside(size, offset, cmdsize)) return false;
        // Segment commands shorter than the 72-byte fixed part are passed over like any other
        // command.
        if (cmd == kLoadCommandSegment64 && cmdsize >= 72) {
            std::string segment = fixedName(data + offset + 8, 16);
            uint64_t nsects = 0;
            readUnsigned(data, size, offset + 64, 4, false, nsects);
            if (walk) walk->segments.emplace_back(segment, static_cast<uint32_t>(nsects));
            if (segment == segmentName && nsects > 0) {
                // Section records follow the 72-byte command, 80 bytes each, inside the command.
                uint64_t room = (cmdsize - 72) / 80;
                // s < room keeps every record inside the command even when nsects claims more
                // records than fit.
                for (uint64_t s = 0; s < nsects && s < room; ++s) {
                    size_t record = offset + 72 + static_cast<size_t>(s) * 80;
                    if (fixedName(data + record, 16) != sectionName) continue;
                    uint64_t sectSize = 0, sectOffset = 0;
                    // In a section record, the size is 8 bytes at +40 and the file offset is 4
                    // bytes at +48.
                    if (!readUnsigned(data, size, record + 40, 8, false, sectSize) ||
                        !readUnsigned(data, size, record + 48, 4, false, sectOffset) ||
                        !inside(size, sectOffset, sectSize))
                        return false;
                    out = {static_cast<size_t>(sectOffset), static_cast<size_t>(sectSize)};
                    return true;
                }
            }
        }
        offset += static_cast<size_t>(cmdsize);
        // Reaching the end before ncmds commands have been read ends the search with false.
        if (offset >= size) return false;
    }
    return false;
}

bool FirstFatSlice(const unsigned char* data, size_t size, ByteRange& slice) {
    uint32_t magic = LeadingMagic(data, size);
    if (magic != kFatMagic && magic != kFatMagicSwapped) return false;
    uint64_t count = 0, offset = 0, length = 0;
    // The universal header is big-endian: the slice count is at 4, the first record at 8, and that
    // record's offset and size at +8 and +12.
    if (!readUnsigned(data, size, 4, 4, true, count) || count == 0) return false;
    if (!readUnsigned(data, size, 8 + 8, 4, true, offset) || !readUnsigned(data, size, 8 + 12, 4, true, length))
        return false;
    if (!inside(size, offset, length)) return false;
    slice = {static_cast<size_t>(offset), static_cast<size_t>(length)};
    return true;
}

} // namespace tavix::platform
