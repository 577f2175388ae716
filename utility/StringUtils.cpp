/*
 * Implements the StringUtils text helpers and URLUtils::addQueryParamsToUrl. File-local helpers do
 * the shared work: format for printf-style numbers, isValidUTF8 for the URL codecs, readDecimal
 * for the number readers, and decodeBase64 behind both public decoders. None of them keeps state
 * between calls; the only outside value read is the gunzip size limit, which is fetched from
 * PlatformSettings on each GunzipString call. The version functions build on SplitStrings and
 * NativeStringToLong.
 */
#include "utility/StringUtils.h"

#include <uuid/uuid.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/PlatformSettings.h"
#include "utility/Logger.h"

namespace StringUtils {
namespace {

const char* const kComponent = "StringUtils";

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 128-byte buffer. vsnprintf returns the full length that would have been written,
// so the min caps the copy at the 127 bytes actually stored. That is enough for the "%d", "%lld"
// and "%p" calls made here.
std::string format(const char* fmt, ...) {
    char buf[128];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check isHex first; any other character would fall through to the upper-case branch.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned min;
        uint32_t cp;
        // The lead byte fixes the sequence length and the smallest code point that length may
        // encode. A continuation byte or 0xF8 and above as a lead is rejected by the final else.
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is rejected before any continuation byte is
        // read.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Example: C0 80 decodes to 0, below the minimum 0x80, so it is rejected as overlong. ED
        // A0 80 decodes to 0xD800 and is rejected as a surrogate.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// strtoll without overflow surprises: saturates (as strtoll does) and never reads past the text.
int64_t readDecimal(const std::string& text) {
    // strtoll skips leading whitespace, accepts a sign, returns 0 when there are no digits, and
    // clamps to LLONG_MIN or LLONG_MAX when the value is out of range.
    return static_cast<int64_t>(strtoll(text.c_str(), nullptr, 10));
}

// The Base64 core shared by both decoder forms. Returns false on a malformed group.
bool decodeBase64(const char* text, std::string& out) {
    // The lookup table is built at compile time; unmapped bytes hold -1.
    static constexpr auto table = [] {
        struct T {
            signed char v[256];
        } t{};
        for (int i = 0; i < 256; ++i) t.v[i] = -1;
        for (int i = 0; i < 26; ++i) {
            t.v['A' + i] = static_cast<signed char>(i);
            t.v['a' + i] = static_cast<signed char>(26 + i);
        }
        for (int i = 0; i < 10; ++i) t.v['0' + i] = static_cast<signed char>(52 + i);
        t.v[static_cast<unsigned char>('+')] = 62;
        t.v[static_cast<unsigned char>('/')] = 63;
        return t;
    }();
    constexpr int kPad = -2;

    std::vector<int> digits;  // 0..63, or kPad
    // Input is read up to the first NUL. "+" and "/" are mapped directly; bytes outside '0'..'z'
    // are skipped; "=" becomes kPad.
    for (const char* q = text; *q; ++q) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '+' || c == '/') {
            digits.push_back(table.v[c]);
        } else if (c < '0' || c > 'z') {
            continue;  // blanks, line breaks, "-" and anything else outside the range
        } else if (c == '=') {
            digits.push_back(kPad);
        } else {
            digits.push_back(table.v[c] < 0 ? 0 : table.v[c]);
        }
    }
    // Only whole groups of four digits are accepted, padding included.
    if (digits.size() % 4 != 0) return false;

    std::string bytes;
    bytes.reserve(digits.size() / 4 * 3);
    for (size_t i = 0; i < digits.size(); i += 4) {
        int a = digits[i], b = digits[i + 1], c = digits[i + 2], d = digits[i + 3];
        // Padding may occupy only the last one or two positions of a group. Example: "TWE=" gives
        // 19, 22, 4, pad, so v = 0x4D6100 and the output is the two bytes 0x4D 0x61.
        if (a == kPad || b == kPad) return false;
        if (c == kPad && d != kPad) return false;
        uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c == kPad ? 0 : c) << 6) |
                     uint32_t(d == kPad ? 0 : d);
        bytes.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (c != kPad) bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (d != kPad) bytes.push_back(static_cast<char>(v & 0xFF));
    }
    // The result is swapped in only after every group has decoded, so out stays untouched on
    // failure.
    out.swap(bytes);
    return true;
}

bool decodeBase64Logged(const char* text, int length, std::string& out, void* logger) {
    auto* own = static_cast<tavix::Logger*>(logger);
    // length is used only to reject 0; the decoder itself reads text up to its NUL.
    if (!text || length == 0) {
        TavixUtils::LibLog(own, tavix::WARN, kComponent, "Invalid arguments to utilDecodeBase64Data.");
        return false;
    }
    if (!decodeBase64(text, out)) {
        TavixUtils::LibLog(own, tavix::WARN, kComponent, "Failed to decode from base 64.");
        return false;
    }
    return true;
}

} // namespace

bool NativeToUTF8(const std::string& text, std::string& out, void*) {
    out = text;
    return true;
}

std::string NativeToUTF8(const std::string& text, void*) { return text; }

bool UTF8ToNative(const std::string& text, std::string& out, void*) {
    out = text;
    return true;
}

bool UTF8ToNative(const char* text, std::string& out, void*) {
    out = text ? text : "";
    return true;
}

std::string UTF8ToNative(const std::string& text, void*) { return text; }

bool IntToNativeString(int value, std::string& out, void*) {
    out = format("%d", value);
    return true;
}

std::string IntToNativeString(int value) { return format("%d", value); }
std::string IntToUTF8(int value) { return format("%d", value); }

bool LongToNativeString(int64_t value, std::string& out) {
    out = format("%lld", static_cast<long long>(value));
    return true;
}

bool DoubleToNativeString(double value, std::string& out) {
    char buf[400];  // "%f" of any double fits (at most 309 digits, sign, point, six decimals)
    int n = snprintf(buf, sizeof buf, "%f", value);
    out.assign(buf, n > 0 ? std::min<size_t>(size_t(n), sizeof buf - 1) : 0);
    return true;
}

bool PtrToNativeStr(const void* pointer, std::string& out, void*) {
    out = format("%p", pointer);
    return true;
}

int NativeStringToInt(const std::string& text, void*) {
    int64_t v = readDecimal(text);
    // Clamps the 64-bit value into int range, so "3000000000" yields INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int64_t UTF8ToLong(const std::string& text, void*) { return readDecimal(text); }

int64_t NativeStringToLong(const std::string& text, void*) {
    if (text.empty()) return 0;
    // Example: "0x1F" returns 31; "0x" with no digits after it returns 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // strtoll with base 16 takes the prefix itself and stops at the first non-digit.
        return static_cast<int64_t>(strtoll(text.c_str(), nullptr, 16));
    }
    return readDecimal(text);
}

bool GUIDString(std::string& out) {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters plus the terminating NUL that uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(id, text);
    out.assign(text, 36);
    return true;
}

std::string GetLastErrorString(int errorNumber) {
    int number = errorNumber == -1 ? errno : errorNumber;
    char buf[256];
    // This is the GNU form of strerror_r, which returns the message pointer; that pointer may
    // point into buf or to a static string.
    const char* text = strerror_r(number, buf, sizeof buf);
    return "Error " + std::to_string(number) + " " + (text ? text : "");
}

int SplitStrings(std::vector<std::string>& out, const std::string& text, const std::string& delimiter) {
    out.clear();
    if (text.empty()) return 0;
    // Without this check, find("") would match at every position and the loop below would never
    // advance.
    if (delimiter.empty()) {
        out.push_back(text);
        return 1;
    }
    size_t start = 0, p;
    // Example: "a,,b," split at "," gives "a", "", "b", "" and returns 4.
    while ((p = text.find(delimiter, start)) != std::string::npos) {
        out.push_back(text.substr(start, p - start));
        start = p + delimiter.size();
    }
    out.push_back(text.substr(start));
    return static_cast<int>(out.size());
}

std::string CombineStrings(const std::vector<std::string>& pieces, const std::string& separator) {
    std::string result;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) result += separator;
        result += pieces[i];
    }
    return result;
}

void Replace(std::string& text, const std::string& pattern, const std::string& replacement) {
    // An empty pattern matches everywhere, and with an empty replacement p would never move
    // forward.
    if (pattern.empty()) return;
    size_t p = 0;
    while ((p = text.find(pattern, p)) != std::string::npos) {
        text.replace(p, pattern.size(), replacement);
        // Skipping past the inserted text keeps the replacement from being searched again:
        // replacing "a" with "aa" in "a" ends at "aa".
        p += replacement.size();
    }
}

std::string ToLower(const std::string& text) {
    std::string s = text;
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string ToUpper(const std::string& text) {
    std::string s = text;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    // end is never npos here, because begin found at least one character that is not whitespace.
    return text.substr(begin, end - begin + 1);
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool DecodeBase64Data(const char* text, int length, std::string& out, void* logger) {
    return decodeBase64Logged(text, length, out, logger);
}

bool DecodeBase64Data(const char* text, int length, unsigned char** buffer, int& outLength, void* logger) {
    std::string bytes;
    if (!decodeBase64Logged(text, length, bytes, logger)) return false;
    // outLength is an int, so a longer result is refused instead of being truncated.
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        TavixUtils::LibLog(static_cast<tavix::Logger*>(logger), tavix::WARN, kComponent,
                           "Failed to decode from base 64.");
        return false;
    }
    outLength = static_cast<int>(bytes.size());
    // With an empty result or a null buffer nothing is allocated, and *buffer is left as it was.
    if (outLength > 0 && buffer) {
        *buffer = new unsigned char[bytes.size()];
        memcpy(*buffer, bytes.data(), bytes.size());
    }
    return true;
}

bool GetURLEncodedString(std::string& text) {
    if (!isValidUTF8(text)) return false;
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        // strchr also matches the string's own terminator when c is 0, which is why the next line
        // excludes NUL explicitly.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    strchr("-_.!~*'()", c) != nullptr;
        if (keep && c != '\0') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Each other byte is written as "%" plus two upper-case hex digits, so a space becomes
            // "%20" and 0xC3 becomes "%C3".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    text.swap(out);
    return true;
}

bool GetURLDecodedString(std::string& text) {
    if (text.empty()) return true;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two hex digits after "%"; "%4" at the end of the text, or "%zz", fails.
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
        out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    // The decoded bytes must form valid UTF-8 before they replace text.
    if (!isValidUTF8(out)) return false;
    text.swap(out);
    return true;
}

bool GetURLQueryParamsList(const std::string& url, std::map<std::string, std::string>& params) {
    if (url.empty()) return false;
    size_t q = url.find('?');
    // A URL without "?" succeeds and adds nothing.
    if (q == std::string::npos) return true;
    std::vector<std::string> pieces, parts;
    SplitStrings(pieces, url.substr(q + 1), "&");
    for (const std::string& piece : pieces) {
        // Only the first two pieces are used, so "a=b=c" stores a -> b; a piece without "=" gives
        // a single part and is skipped.
        if (SplitStrings(parts, piece, "=") >= 2) params[parts[0]] = parts[1];
    }
    return true;
}

bool GunzipString(const std::string& in, std::string& out) {
    if (in.empty()) {
        out.clear();
        return true;
    }
    out.clear();
    z_stream zs{};
    // A window-bits value of 15 + 16 tells zlib to expect a gzip header and trailer around a 32
    // KiB-window deflate stream.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
    const long long setting =
        tavix::platform::PlatformSettings::instance().getInt("gunzip_max_bytes", kGunzipDefaultMaxBytes);
    // A zero or negative setting falls back to the default limit.
    const size_t limit = setting > 0 ? static_cast<size_t>(setting) : static_cast<size_t>(kGunzipDefaultMaxBytes);
    std::string result;
    char chunk[64 * 1024];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    size_t remaining = in.size();
    bool ok = false;
    for (;;) {
        // Feed at most UINT_MAX bytes at a time (avail_in is 32-bit).
        if (zs.avail_in == 0 && remaining > 0) {
            // avail_in is only refilled once zlib has consumed the previous slice.
            zs.avail_in = static_cast<uInt>(std::min<size_t>(remaining, UINT_MAX));
            remaining -= zs.avail_in;
        }
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        int rc = inflate(&zs, Z_SYNC_FLUSH);
        size_t produced = sizeof chunk - zs.avail_out;
        // result.size() never exceeds limit, so the subtraction cannot wrap; output that would
        // cross the limit ends the loop with ok still false.
        if (produced > limit - result.size()) break;  // the output would pass its limit
        result.append(chunk, produced);
        // The stream is complete only when a member ends and no input remains; otherwise the
        // stream is reset to read the next member.
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0 && remaining == 0) {
                ok = true;
                break;
            }
            // Another gzip member follows.
            if (inflateReset(&zs) != Z_OK) break;
            continue;
        }
        if (rc == Z_OK) continue;
        // Z_BUF_ERROR only means zlib could not make progress; it is retried while input is still
        // waiting to be fed.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && remaining > 0) continue;
        break;  // data error, memory error, or the input ended before the stream did
    }
    // Runs on every exit path after a successful init, releasing zlib's state.
    inflateEnd(&zs);
    if (!ok) return false;
    out.swap(result);
    return true;
}

bool GetPackageVersionFromPackageVersionString(const std::string& text, PackageVersion& version) {
    std::vector<std::string> pieces;
    SplitStrings(pieces, text, ".");
    // At most five pieces are read and the rest are ignored; components that are not present keep
    // whatever value version already held.
    for (size_t i = 0; i < pieces.size() && i < 5; ++i) version.components[i] = NativeStringToInt(pieces[i]);
    return true;
}

bool GetPackageVersionStringFromPackageVersion(const PackageVersion& version, std::string& out) {
    std::string s;
    for (int i = 0; i < 5; ++i) {
        if (i) s += '.';
        s += std::to_string(version.components[i]);
    }
    out = s;
    return true;
}

int ComparePackageVersion(const PackageVersion& a, const PackageVersion& b) {
    for (int i = 0; i < 5; ++i) {
        if (a.components[i] < b.components[i]) return -1;
        if (a.components[i] > b.components[i]) return 1;
    }
    return 0;
}

int CompareNumericalVersionStrings(const std::string& a, const std::string& b) {
    std::vector<int64_t> va = GetVersionAsArray(a), vb = GetVersionAsArray(b);
    // Example: "1.2" against "1.2.0" compares equal over two positions, and the shorter array is
    // then lower, so the result is -1.
    size_t common = std::min(va.size(), vb.size());
    for (size_t i = 0; i < common; ++i) {
        if (va[i] < vb[i]) return -1;
        if (va[i] > vb[i]) return 1;
    }
    if (va.size() < vb.size()) return -1;
    if (va.size() > vb.size()) return 1;
    return 0;
}

} // namespace StringUtils

std::vector<int64_t> GetVersionAsArray(const std::string& text) {
    std::vector<std::string> pieces;
    StringUtils::SplitStrings(pieces, text, ".");
    std::vector<int64_t> result;
    result.reserve(pieces.size());
    // Each piece goes through NativeStringToLong, so "0x10" counts as 16 and a piece with no
    // digits counts as 0.
    for (const std::string& piece : pieces) result.push_back(StringUtils::NativeStringToLong(piece));
    return result;
}

namespace TavixUtils::URLUtils {

std::string addQueryParamsToUrl(const std::string& url, const std::multimap<std::string, std::string>& params) {
    std::string base = url, fragment;
    // The fragment is taken off first so the new parameters land before it.
    size_t hash = base.find('#');
    if (hash != std::string::npos) {
        fragment = base.substr(hash);
        base.erase(hash);
    }
    std::map<std::string, std::string> existing;
    StringUtils::GetURLQueryParamsList(base, existing);
    size_t count = existing.size();
    for (const auto& [key, value] : params) {
        base += count == 0 ? "?" : "&";
        base += key;
        base += '=';
        base += value;
        ++count;
    }
    return base + fragment;
}

} // namespace TavixUtils::URLUtils
