// Small, stateless text helpers used across the tree: number and pointer formatting and parsing, new
// GUID texts, lists carried inside one string, replacement and case changes, Base64 decoding, URL
// percent-encoding and query parameters, gunzip of a gzip body, and the two version comparisons.
//
// All text is UTF-8 in std::string; a native string is the same bytes, so the native/UTF-8
// conversions are copies. Functions that take a trailing `void* logger` accept a tavix::Logger* (or
// null); only the Base64 decoders log, through the library's logging rule with component
// "StringUtils". Nothing here throws on bad input and every function is reentrant.
//
// Decisions of this implementation:
// - GunzipString succeeds only when every gzip member in the input reaches its end: a truncated or
//   damaged stream is a failure and the out string is left empty. Concatenated members are inflated
//   one after the other, as gunzip does. The output is bounded: a stream that inflates to more than
//   the platform setting "gunzip_max_bytes" (default kGunzipDefaultMaxBytes, 256 MiB, far above any
//   body this system receives) is a failure, so a small hostile body cannot exhaust memory.
// - The number readers never overflow: a value outside the result type's range saturates at its
//   limit.
// - SplitStrings with an empty delimiter gives the whole text as one piece (no piece for empty
//   text); Replace with an empty pattern changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace StringUtils {

// Five components, most significant first; default-constructed all zero.
struct PackageVersion {
    int64_t components[5] = {0, 0, 0, 0, 0};
};

// Conversions and formatting.
bool NativeToUTF8(const std::string& text, std::string& out, void* logger = nullptr);
std::string NativeToUTF8(const std::string& text, void* logger = nullptr);
bool UTF8ToNative(const std::string& text, std::string& out, void* logger = nullptr);
bool UTF8ToNative(const char* text, std::string& out, void* logger = nullptr);  // null gives ""
std::string UTF8ToNative(const std::string& text, void* logger = nullptr);

bool IntToNativeString(int value, std::string& out, void* logger = nullptr);
std::string IntToNativeString(int value);
std::string IntToUTF8(int value);
bool LongToNativeString(int64_t value, std::string& out);
bool DoubleToNativeString(double value, std::string& out);  // "%f"
bool PtrToNativeStr(const void* pointer, std::string& out, void* logger = nullptr);  // "%p"

// Leading decimal number after optional blanks and sign; 0 when there is none.
int NativeStringToInt(const std::string& text, void* logger = nullptr);
int64_t UTF8ToLong(const std::string& text, void* logger = nullptr);
// "0x"/"0X" prefix: hexadecimal; otherwise decimal as above; 0 for empty text or no number.
int64_t NativeStringToLong(const std::string& text, void* logger = nullptr);

// A new random UUID: 36 upper-case characters, 8-4-4-4-12, no braces.
bool GUIDString(std::string& out);
// "Error <number> <system text>"; -1 takes the calling thread's current errno.
std::string GetLastErrorString(int errorNumber = -1);

// Lists inside one string, replacement and case.
// Clears `out`, splits `text` at every `delimiter` keeping empty pieces (also a trailing one); empty
// text gives no piece. Returns the number of pieces.
int SplitStrings(std::vector<std::string>& out, const std::string& text, const std::string& delimiter);
std::string CombineStrings(const std::vector<std::string>& pieces, const std::string& separator);
// Replaces every occurrence left to right; the search goes on after each inserted replacement.
void Replace(std::string& text, const std::string& pattern, const std::string& replacement);
std::string ToLower(const std::string& text);  // ASCII letters only
std::string ToUpper(const std::string& text);
// Without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string Trim(const std::string& text);
// True when the text holds a carriage return or a line feed (header values must not).
bool HasLineBreak(const std::string& text);

// Base64 (RFC 4648 alphabet, "=" padding). Blanks, line breaks and other bytes outside "0".."z"
// (except "+" and "/") are skipped; padded groups may be followed by further groups. On failure the
// out-arguments are untouched and a line is logged at level 40.
bool DecodeBase64Data(const char* text, int length, std::string& out, void* logger = nullptr);
// outLength receives the number of bytes; when it is above 0 and `buffer` is given, *buffer receives
// a new[] array holding them, which the caller releases with delete[].
bool DecodeBase64Data(const char* text, int length, unsigned char** buffer, int& outLength,
                      void* logger = nullptr);

// URLs. Both fail (false, text unchanged) on text that is not valid UTF-8 or, for decoding, on a
// malformed "%" escape. Encoding keeps ASCII letters, digits and - _ . ! ~ * ' ( ).
bool GetURLEncodedString(std::string& text);
bool GetURLDecodedString(std::string& text);  // "+" stays "+"
// Adds key=value pairs of the part after the first "?" (not decoded; a later key wins; pieces
// without "=" skipped). False only for an empty URL.
bool GetURLQueryParamsList(const std::string& url, std::map<std::string, std::string>& params);

// Inflates a gzip body. Empty input: true, empty out. See the decisions above.
inline constexpr long long kGunzipDefaultMaxBytes = 256LL * 1024 * 1024;
bool GunzipString(const std::string& in, std::string& out);

// Versions.
bool GetPackageVersionFromPackageVersionString(const std::string& text, PackageVersion& version);
bool GetPackageVersionStringFromPackageVersion(const PackageVersion& version, std::string& out);
int ComparePackageVersion(const PackageVersion& a, const PackageVersion& b);
// Compares dot-separated numbers position by position; with equal common positions the longer
// array is higher (1.2 < 1.2.0).
int CompareNumericalVersionStrings(const std::string& a, const std::string& b);

} // namespace StringUtils

// One number per dot-separated component (through NativeStringToLong); empty text gives none.
std::vector<int64_t> GetVersionAsArray(const std::string& text);

namespace TavixUtils::URLUtils {

// Appends the parameters in the multimap's order as key=value (not encoded), with "?" before the
// first unless the URL already holds a key=value parameter; a "#" fragment is kept at the end.
std::string addQueryParamsToUrl(const std::string& url, const std::multimap<std::string, std::string>& params);

} // namespace TavixUtils::URLUtils
