// ELF and Mach-O readers: any bytes; a found section must lie inside the buffer.
#include "platform/BinarySections.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavix::platform;
    ByteRange range;
    // Checking size > size - offset only after offset <= size is known avoids the overflow that
    // offset + size could cause.
    if (FindElfSection(data, size, "__info_plist", range) && (range.offset > size || range.size > size - range.offset))
        abort();
    MachOWalk walk;
    if (FindMachOSection(data, size, "__TEXT", "__info_plist", range, &walk) &&
        (range.offset > size || range.size > size - range.offset))
        abort();
    ByteRange slice;
    // The slice must lie inside the buffer before data + slice.offset is searched, so the inner
    // reader never runs past the input.
    if (FirstFatSlice(data, size, slice)) {
        if (slice.offset > size || slice.size > size - slice.offset) abort();
        // Inside the slice, offsets are relative to the slice, so they are checked against
        // slice.size.
        if (FindMachOSection(data + slice.offset, slice.size, "__TEXT", "__info_plist", range) &&
            (range.offset > slice.size || range.size > slice.size - range.offset))
            abort();
    }
    return 0;
}
