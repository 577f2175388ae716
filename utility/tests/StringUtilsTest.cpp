/*
 * Unit tests for the StringUtils helpers: splitting and joining, replacement, number parsing and
 * formatting, GUIDs, errno text, Base64, URL encoding and query handling, gunzip, and version
 * comparison. Most tests run a table of cases through one helper and check the returned value, the
 * output argument and sometimes the log. The Base64 tests capture the decoder's log through
 * RecordedLog, either as the logger passed in or as the process-wide logger. The gunzip tests
 * build real gzip input with the local Gzip helper. The output-limit test sets the
 * "gunzip_max_bytes" setting for each case with a ScopedSetting.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <vector>

#include "platform/PlatformSettings.h"
#include "utility/StringUtils.h"
#include "utility/tests/RecordingLog.h"

namespace {

using utility_test::RecordedLog;

// A real gzip stream of `data` made with zlib's deflate (window bits 31 = gzip wrapper).
std::string Gzip(const std::string& data) {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
    // return void.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case compressed size, and the 32 extra bytes leave room for the
    // gzip header and trailer. With that room, one Z_FINISH call can finish the whole stream.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Shrinks the buffer to the bytes deflate actually wrote, so callers get exactly one gzip
    // member and nothing after it.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Each case expects one more piece than there are delimiters, so a leading or trailing delimiter
// yields an empty piece. Joining the pieces must give back the exact input.
TEST(SplitCombine, PiecesAndRoundTrip) {
    struct Case {
        std::string text, delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a{|}b", "{|}", {"a", "b"}},
        {"a{|}b{|}", "{|}", {"a", "b", ""}},
        {"{|}a", "{|}", {"", "a"}},
        {"abc", "{|}", {"abc"}},
        {"x#@#", "#@#", {"x", ""}},
        {"#@##@#", "#@#", {"", "", ""}},
        {"1..2", ".", {"1", "", "2"}},
    };
    for (const auto& c : cases) {
        // Starts non-empty to check that SplitStrings replaces the vector's contents rather than
        // appending to them.
        std::vector<std::string> out{"stale"};
        EXPECT_EQ(StringUtils::SplitStrings(out, c.text, c.delimiter), int(c.pieces.size())) << c.text;
        EXPECT_EQ(out, c.pieces) << c.text;
        EXPECT_EQ(StringUtils::CombineStrings(out, c.delimiter), c.text) << c.text;
    }
    std::vector<std::string> out{"stale"};
    // Empty text is the exception to the pieces-equals-delimiters-plus-one rule: it gives zero
    // pieces, not one empty piece.
    EXPECT_EQ(StringUtils::SplitStrings(out, "", "#@#"), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(StringUtils::CombineStrings({}, ","), "");
    // An empty delimiter must not loop forever.
    EXPECT_EQ(StringUtils::SplitStrings(out, "abc", ""), 1);
}

// Replacement resumes scanning after the inserted text. For example, "aaa" with "a"→"aa" gives six
// a's, not endless growth. An empty pattern leaves the text unchanged.
TEST(Replace, ScansOnAfterTheReplacement) {
    struct Case {
        std::string text, pattern, replacement, expected;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"a.b.c", ".", "", "abc"},
        {"xyz", "q", "w", "xyz"},
        {"abab", "ab", "b", "bb"},
        {"text", "", "x", "text"},
    };
    for (auto c : cases) {
        StringUtils::Replace(c.text, c.pattern, c.replacement);
        EXPECT_EQ(c.text, c.expected);
    }
    // Only ASCII letters change case; the multibyte bytes and the punctuation pass through
    // unchanged.
    EXPECT_EQ(StringUtils::ToUpper("aZ\xc3\xa9-1"), "AZ\xc3\xa9-1");
    EXPECT_EQ(StringUtils::ToLower("aZ\xc3\x89-1"), "az\xc3\x89-1");
}

// The long reader accepts a 0x or 0X hex prefix and reads "010" as decimal 10. The int reader
// returns 0 for hex input. Both stop at the first non-digit and skip leading spaces and a sign.
// The int reader clamps to INT_MAX/INT_MIN when the value does not fit.
TEST(Numbers, ReadersAndFormatters) {
    struct Case {
        const char* text;
        int64_t asLong;
        int asInt;
    } cases[] = {
        {"0x1F", 31, 0},   {"0X10", 16, 0},      {"010", 10, 10},   {"12abc", 12, 12}, {"abc", 0, 0},
        {"", 0, 0},        {"  -42", -42, -42},  {"+7", 7, 7},      {"0x", 0, 0},      {"0xZZ", 0, 0},
        {"99999999999", 99999999999, INT_MAX},   {"-99999999999", -99999999999, INT_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::NativeStringToLong(c.text), c.asLong) << c.text;
        EXPECT_EQ(StringUtils::NativeStringToInt(c.text), c.asInt) << c.text;
    }
    EXPECT_EQ(StringUtils::UTF8ToLong("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(StringUtils::UTF8ToLong("99999999999999999999"), INT64_MAX);  // saturates, no overflow

    std::string out;
    EXPECT_TRUE(StringUtils::IntToNativeString(-5, out));
    EXPECT_EQ(out, "-5");
    EXPECT_EQ(StringUtils::IntToUTF8(INT_MIN), "-2147483648");
    EXPECT_TRUE(StringUtils::LongToNativeString(INT64_MIN, out));
    EXPECT_EQ(out, "-9223372036854775808");
    EXPECT_TRUE(StringUtils::DoubleToNativeString(2.5, out));
    EXPECT_EQ(out, "2.500000");
    // Fixed notation of 1e300 has 301 integer digits, plus the point and six decimals, which makes
    // 308 characters.
    EXPECT_TRUE(StringUtils::DoubleToNativeString(1e300, out));  // longer than any fixed buffer
    EXPECT_EQ(out.size(), 301u + 7u);
    // A null source counts as success and yields an empty string.
    EXPECT_TRUE(StringUtils::UTF8ToNative(static_cast<const char*>(nullptr), out));
    EXPECT_EQ(out, "");
}

// Each GUID must be 36 characters, with dashes at 8, 13, 18 and 23 and uppercase hex digits
// everywhere else. All 50 generated values must be distinct.
TEST(Guid, CanonicalUpperCaseAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id;
        ASSERT_TRUE(StringUtils::GUIDString(id));
        ASSERT_EQ(id.size(), 36u);
        for (size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-');
            else
                EXPECT_TRUE(isdigit(id[k]) || (id[k] >= 'A' && id[k] <= 'F')) << id;
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// Passing -1 makes the helper read the current errno, which the failed open just set to ENOENT.
// Any other value is formatted directly.
TEST(LastError, ReportsCurrentErrno) {
    errno = 0;
    ASSERT_EQ(open("/nonexistent/tavix/file", O_RDONLY), -1);
    std::string expected = "Error " + std::to_string(ENOENT) + " " + strerror(ENOENT);
    EXPECT_EQ(StringUtils::GetLastErrorString(-1), expected);
    EXPECT_EQ(StringUtils::GetLastErrorString(EACCES), "Error " + std::to_string(EACCES) + " " + strerror(EACCES));
}

// Whitespace anywhere is skipped, and a padded quantum may be followed by more data ("QQ==QUJD").
// Lengths that are not a multiple of four, or misplaced padding, fail.
TEST(Base64, DecodesAndRejects) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"QUJD", true, "ABC"},
        {"QUI=", true, "AB"},
        {"QQ==", true, "A"},
        {"QU JD", true, "ABC"},
        {"QU\r\nJD\t", true, "ABC"},
        {"QQ==QUJD", true, "AABC"},
        {"", true, ""},
        {"AP8A", true, std::string("\x00\xff\x00", 3)},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"QUJ", false, ""},
        {"Q===", false, ""},
        {"=QQQ", false, ""},
        {"QQ=A", false, ""},
        {"QUJDQ", false, ""},
    };
    for (const auto& c : cases) {
        // A fresh log for each case, so the failure message check only sees that case's lines.
        RecordedLog log("b64-table");
        std::string out = "untouched";
        // The empty text is passed with length 1 because a zero length counts as an invalid
        // argument, as the next test shows.
        int length = c.text[0] ? int(strlen(c.text)) : 1;  // the empty text with a non-zero length
        EXPECT_EQ(StringUtils::DecodeBase64Data(c.text, length, out, log.logger()), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.bytes : "untouched") << c.text;
        EXPECT_EQ(log.target().contains("Failed to decode from base 64."), !c.ok) << c.text;

        // On failure the buffer form leaves n at -1 and the buffer null. On success with no bytes
        // it returns a length of 0 and no buffer. The test frees whatever buffer it gets.
        unsigned char* buffer = nullptr;
        int n = -1;
        EXPECT_EQ(StringUtils::DecodeBase64Data(c.text, length, &buffer, n, log.logger()), c.ok);
        if (c.ok) {
            ASSERT_EQ(n, int(c.bytes.size()));
            if (n > 0) {
                ASSERT_NE(buffer, nullptr);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), c.bytes);
            } else {
                EXPECT_EQ(buffer, nullptr);
            }
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(buffer, nullptr);
        }
        delete[] buffer;
    }
}

// Each of the three invalid calls must log exactly one WARN line, with the component text
// "StringUtils", and must leave `out` unchanged.
TEST(Base64, InvalidArgumentsAndLoggingRule) {
    // Without an own logger the decoder logs through the process-wide logger.
    RecordedLog log("b64-args", /*processWide=*/true);
    std::string out = "keep";
    EXPECT_FALSE(StringUtils::DecodeBase64Data("QUJD", 0, out));
    EXPECT_FALSE(StringUtils::DecodeBase64Data(nullptr, 4, out));
    int n = 0;
    EXPECT_FALSE(StringUtils::DecodeBase64Data("QUJD", 0, nullptr, n));
    EXPECT_EQ(out, "keep");
    auto lines = log.target().lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.level, tavix::WARN);
        EXPECT_EQ(l.message, "Invalid arguments to utilDecodeBase64Data.");
        EXPECT_EQ(l.text2, "StringUtils");
    }
    // Only the length's zero-ness counts; the text is read to its end.
    EXPECT_TRUE(StringUtils::DecodeBase64Data("QUJD", 1, out));
    EXPECT_EQ(out, "ABC");
    // The buffer form only reports the length when no buffer is asked for.
    EXPECT_TRUE(StringUtils::DecodeBase64Data("QUJD", 4, nullptr, n));
    EXPECT_EQ(n, 3);
}

// Unreserved characters stay as they are. Reserved characters, space, non-ASCII bytes and an
// embedded NUL become %XX escapes with uppercase hex. Decoding each result must give back the
// original bytes.
TEST(UrlEncoding, EncodeAndDecode) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"a b/c", "a%20b%2Fc"},
        {"\xc3\xa9", "%C3%A9"},
        {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
        {":/?#[]@$&+,;= ", "%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%20"},
        {"", ""},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& c : cases) {
        std::string s = c.plain;
        EXPECT_TRUE(StringUtils::GetURLEncodedString(s));
        EXPECT_EQ(s, c.encoded);
        EXPECT_TRUE(StringUtils::GetURLDecodedString(s));
        EXPECT_EQ(s, c.plain);
    }

    // '+' is not treated as a space when decoding; only %20 becomes one.
    std::string plus = "a%20b+c";
    EXPECT_TRUE(StringUtils::GetURLDecodedString(plus));
    EXPECT_EQ(plus, "a b+c");

    // Failures leave the text as it was.
    for (std::string bad : {"%", "%4", "%zz", "ab%2", "%C3", "%FF%FE", "%ED%A0%80", "%C0%AF"}) {
        std::string s = bad;
        EXPECT_FALSE(StringUtils::GetURLDecodedString(s)) << bad;
        EXPECT_EQ(s, bad);
    }
    // Encoding also checks its input is valid UTF-8 and refuses without changing anything.
    for (std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        std::string s = bad;
        EXPECT_FALSE(StringUtils::GetURLEncodedString(s));
        EXPECT_EQ(s, bad);
    }
}

// Existing map entries are kept, and a later duplicate key wins ("a" ends as "5"). A piece without
// "=" is skipped, and a value stops at a second "=" ("c=3=4" gives "3").
TEST(UrlQuery, ParseAndAppend) {
    std::map<std::string, std::string> params{{"old", "1"}};
    EXPECT_TRUE(StringUtils::GetURLQueryParamsList("p?a=1&b&c=3=4&a=5", params));
    EXPECT_EQ(params, (std::map<std::string, std::string>{{"a", "5"}, {"c", "3"}, {"old", "1"}}));

    std::map<std::string, std::string> none;
    // A URL without "?" succeeds and adds nothing, while an empty URL fails.
    EXPECT_TRUE(StringUtils::GetURLQueryParamsList("https://h/p", none));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(StringUtils::GetURLQueryParamsList("", none));
    // Neither decoded nor cut at a fragment.
    EXPECT_TRUE(StringUtils::GetURLQueryParamsList("p?k=a%20b#f&x=1", none));
    EXPECT_EQ(none["k"], "a%20b#f");
    EXPECT_EQ(none["x"], "1");

    using MM = std::multimap<std::string, std::string>;
    // A multimap iterates keys in sorted order and equal keys in insertion order, so the expected
    // result is "a=0&x=1&x=2".
    MM ordered;
    ordered.emplace("x", "1");
    ordered.emplace("x", "2");
    ordered.emplace("a", "0");
    struct Case {
        std::string url;
        MM params;
        std::string expected;
    } cases[] = {
        {"p", ordered, "p?a=0&x=1&x=2"},
        {"p?a=1#top", MM{{"b", "2"}}, "p?a=1&b=2#top"},
        {"", MM{{"k", "v"}}, "?k=v"},
        {"p?", MM{{"k", "v"}}, "p??k=v"},          // a bare "?" holds no parameter
        {"p?flag", MM{{"k", "v"}}, "p?flag?k=v"},  // nor does a piece without "="
        {"p#f", MM{}, "p#f"},
        {"p?q=1", MM{{"k", "a b"}}, "p?q=1&k=a b"},  // appended as given
    };
    // Parameters are inserted before any fragment. They are joined with "&" only when the URL
    // already has a key=value query; otherwise a new "?" starts them.
    for (const auto& c : cases) EXPECT_EQ(TavixUtils::URLUtils::addQueryParamsToUrl(c.url, c.params), c.expected);
}

TEST(Gunzip, ValidTruncatedAndCorruptStreams) {
    std::string big;
    // Builds a long, varied string so that its compressed form is long enough to cut in the
    // header, the data and the trailer.
    for (int i = 0; i < 200000; ++i) big += char('a' + (i * 7919) % 26);
    const std::string gz = Gzip(big);
    const std::string small = Gzip("hello");

    std::string out = "stale";
    EXPECT_TRUE(StringUtils::GunzipString("", out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(StringUtils::GunzipString(gz, out));
    EXPECT_EQ(out, big);
    EXPECT_TRUE(StringUtils::GunzipString(Gzip(""), out));
    EXPECT_EQ(out, "");
    // Concatenated gzip members decode to the concatenation of their bodies.
    EXPECT_TRUE(StringUtils::GunzipString(small + Gzip(" world"), out));  // two members
    EXPECT_EQ(out, "hello world");

    std::string flipped = gz;
    flipped[gz.size() / 2] ^= 0x55;
    std::string badCrc = small;
    // The gzip trailer is a 4-byte CRC-32 followed by a 4-byte size, so size-6 falls inside the
    // CRC. Flipping one bit there must fail the check even though the data inflates.
    badCrc[badCrc.size() - 6] ^= 1;
    const std::string bad[] = {
        gz.substr(0, gz.size() / 2),  // cut in the middle of the data
        gz.substr(0, gz.size() - 4),  // cut inside the trailer
        gz.substr(0, 5),              // cut inside the header
        flipped,
        badCrc,
        "plain text, not gzip",
        small + "x",                  // trailing bytes that are no member
    };
    for (const auto& b : bad) {
        out = "stale";
        EXPECT_FALSE(StringUtils::GunzipString(b, out));
        // Every failure clears the output rather than leaving partially decoded text.
        EXPECT_EQ(out, "");  // never a partial body
    }
}

// The output is bounded by the setting "gunzip_max_bytes": a small body that inflates past it is
// refused, whole members or not, and never handed on in part.
TEST(Gunzip, OutputBoundedBySetting) {
    std::string big;
    for (int i = 0; i < 200000; ++i) big += char('a' + (i * 7919) % 26);
    // The limit is compared against the total output across all members: big plus "12345" is
    // big.size()+5, which passes at +5 and fails at +4.
    const std::string gz = Gzip(big);
    // 8 MiB of zeros compresses to under 16 KiB, so the 1 MiB limit has to stop the output as it
    // is produced, not judge by the input size.
    const std::string zeros = Gzip(std::string(8 << 20, '\0'));
    ASSERT_LT(zeros.size(), 16u << 10);
    struct Case {
        std::string limit;
        std::string body;
        bool ok;
    } cases[] = {
        {std::to_string(big.size()), gz, true},
        {std::to_string(big.size() - 1), gz, false},
        {std::to_string(big.size() + 5), gz + Gzip("12345"), true},
        {std::to_string(big.size() + 4), gz + Gzip("12345"), false},  // the second member passes it
        {"1048576", zeros, false},                                     // 8 MiB from a small body
    };
    for (const auto& c : cases) {
        // The setting is scoped to this loop iteration, so each case runs with its own limit.
        tavix::platform::ScopedSetting limit("gunzip_max_bytes", c.limit);
        std::string out = "stale";
        EXPECT_EQ(StringUtils::GunzipString(c.body, out), c.ok) << c.limit;
        EXPECT_EQ(out.empty(), !c.ok) << c.limit;
    }
}

// Components compare as numbers, so "10" > "9" and "02" equals "2". Empty or non-numeric pieces
// count as 0, "0x10" reads as 16, and with equal prefixes the string with more components is
// greater. Each case is also checked with the arguments swapped.
TEST(Versions, CompareBothWays) {
    struct Case {
        std::string a, b;
        int expected;
    } numerical[] = {
        {"10.0", "9.9", 1}, {"1.2", "1.2.0", -1}, {"1.02", "1.2", 0}, {"", "0", -1}, {"", "", 0},
        {"1.0x10", "1.16", 0}, {"1..3", "1.0.3", 0}, {"2.a", "2.0", 0}, {"1.10", "1.9", 1},
    };
    for (const auto& c : numerical) {
        EXPECT_EQ(StringUtils::CompareNumericalVersionStrings(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(StringUtils::CompareNumericalVersionStrings(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
    EXPECT_EQ(GetVersionAsArray("5.7.0x10"), (std::vector<int64_t>{5, 7, 16}));
    EXPECT_TRUE(GetVersionAsArray("").empty());

    // Package versions have five components. Missing ones count as 0, a sixth piece is ignored,
    // and "-1" sorts below "0".
    struct PkgCase {
        std::string a, b;
        int expected;
    } packages[] = {
        {"5.7.0.1307.0", "5.7.0.1400.0", -1}, {"5.7", "5.7.0.0.0", 0}, {"6", "5.99.99", 1},
        {"1.2.3.4.5.9", "1.2.3.4.5", 0},      {"-1", "0", -1},
    };
    for (const auto& c : packages) {
        StringUtils::PackageVersion a, b;
        EXPECT_TRUE(StringUtils::GetPackageVersionFromPackageVersionString(c.a, a));
        EXPECT_TRUE(StringUtils::GetPackageVersionFromPackageVersionString(c.b, b));
        EXPECT_EQ(StringUtils::ComparePackageVersion(a, b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(StringUtils::ComparePackageVersion(b, a), -c.expected);
    }
    StringUtils::PackageVersion v;
    // Parsing four pieces only overwrites the first four components, so the preset fifth value 9
    // survives into the formatted text.
    v.components[4] = 9;  // components without a piece keep their value
    StringUtils::GetPackageVersionFromPackageVersionString("5.7.0.1307", v);
    std::string text;
    EXPECT_TRUE(StringUtils::GetPackageVersionStringFromPackageVersion(v, text));
    EXPECT_EQ(text, "5.7.0.1307.9");
}

} // namespace
