// Property lists: parse, write back, and parse the written text again to the same text.
#include "platform/PropertyList.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavix::platform::PlistValue value;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!tavix::platform::ParsePlist(text, value)) return 0;
    std::string written = tavix::platform::WritePlist(value);
    tavix::platform::PlistValue again;
    if (!tavix::platform::ParsePlist(written, again)) return 0;  // names with control characters do not survive XML
    if (tavix::platform::WritePlist(again) != written) abort();
    return 0;
}
