// Gunzip of arbitrary bytes must end with a clear result; a success must be reproducible.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utility/StringUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string out = "x";
    bool ok = StringUtils::GunzipString(in, out);
    if (!ok && !out.empty()) abort();  // never a partial body
    std::string again;
    if (StringUtils::GunzipString(in, again) != ok || again != out) abort();
    return 0;
}
