// Base64 decoding of arbitrary text: both forms must agree, and a successful decode re-encoded in
// canonical form must decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utility/StringUtils.h"

namespace {

// The encoder uses the standard alphabet with '=' padding; one trailing byte 0x4D gives
// v=0x4D0000, indices 19 and 16, so the output is "TQ==".
std::string encode(const std::string& bytes) {
    static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Writing i + 2 < size rather than i < size - 2 avoids unsigned underflow when fewer than two
    // bytes are left.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (bytes.size() - i == 1) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the decoders read up to the first zero byte
    std::string out;
    bool ok = StringUtils::DecodeBase64Data(text.c_str(), 1, out);
    unsigned char* buffer = nullptr;
    int length = -1;
    bool ok2 = StringUtils::DecodeBase64Data(text.c_str(), 1, &buffer, length);
    // The string form and the buffer form must agree on whether the text decodes.
    if (ok != ok2) abort();
    if (ok) {
        if (length != static_cast<int>(out.size())) abort();
        // memcmp is skipped for zero length, where the buffer may be null.
        if (length > 0 && memcmp(buffer, out.data(), out.size()) != 0) abort();
        std::string again;
        std::string canonical = encode(out);
        // Empty output re-encodes to an empty string, so only a non-empty result is decoded again.
        if (!canonical.empty() && (!StringUtils::DecodeBase64Data(canonical.c_str(), 1, again) || again != out))
            abort();
    }
    // delete[] on a null pointer does nothing, so a failed decode is also handled.
    delete[] buffer;
    return 0;
}
