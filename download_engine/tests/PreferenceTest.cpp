// Download preferences: the URL split, the derived names, and the clamping and merging rules.
#include <gtest/gtest.h>

#include "download_engine/DLEPreference.h"

namespace {

DLEInputStruct Input(const std::string& url, const std::string& name = "", const std::string& folder = "") {
    DLEInputStruct input;
    input.serverfullpath = url;
    input.targetFileName = name;
    input.targetDirectory = folder;
    return input;
}

} // namespace

TEST(Preferences, UrlSplit) {
    const struct {
        std::string url;
        int32_t scheme;
        std::string host;
        uint64_t port;
        std::string path;
        std::string finalName;
    } cases[] = {
        {"https://h/dir/file.zip", 1, "h", 443, "dir/file.zip", "file.zip"},
        {"HTTPS://h/dir/file.zip", 0, "h", 80, "dir/file.zip", "file.zip"},  // scheme compared case-sensitively
        {"http://h:8080/f?x=1", 0, "h", 8080, "f?x=1", "f?x=1"},
        {"h/a/b.bin", 0, "h", 80, "a/b.bin", "b.bin"},                        // no scheme: http, port 80
        {"https://h:/f", 1, "h", 443, "f", "f"},                              // empty port text keeps the default
        {"http://h:abc/f", 0, "h", 0, "f", "f"},                               // letters read as 0
        {"http://[::1]:8443/x/y", 0, "[::1]", 8443, "x/y", "y"},
        {"https://h", 1, "h", 443, "", ""},
    };
    for (const auto& c : cases) {
        DLEPreference preference;
        ASSERT_TRUE(preference.validateAndSetServerPath(c.url)) << c.url;
        EXPECT_EQ(preference.schemeType, c.scheme) << c.url;
        EXPECT_EQ(preference.serverHost, c.host) << c.url;
        EXPECT_EQ(preference.serverPort, c.port) << c.url;
        EXPECT_EQ(preference.serverPath, c.path) << c.url;
        EXPECT_EQ(preference.finalFileName, c.finalName) << c.url;
        EXPECT_EQ(preference.temporaryFileName, c.finalName + ".zrmdownload") << c.url;
    }
    DLEPreference preference;
    EXPECT_FALSE(preference.validateAndSetServerPath(""));
}

TEST(Preferences, InitDerivesNamesFolderAndDefaults) {
    DLEPreference preference;
    DLEInputStruct input = Input("http://h/dir/file.zip", "", "/tmp/out/");
    input.isResumeFileEnabled = false;
    input.serverfullpathForHeadCall = "https://other/size/probe";
    ASSERT_TRUE(preference.init(&input));
    EXPECT_EQ(preference.outputFolder, "/tmp/out//");  // no check for a trailing "/"
    EXPECT_EQ(preference.finalFileName, "file.zip");
    EXPECT_EQ(preference.userAgent, "Lumivex");
    EXPECT_EQ(preference.referer, "Orlex.referer");
    EXPECT_FALSE(preference.isResumeFileEnabled);
    // The probe keeps the main URL's host, port and scheme and takes only the path.
    EXPECT_EQ(preference.headCallPath, "size/probe");
    EXPECT_EQ(preference.serverHost, "h");
    EXPECT_EQ(preference.schemeType, 0);

    DLEPreference named;
    DLEInputStruct withName = Input("http://h/dir/", "target.pkg");
    withName.userAgent = "Agent/1";
    ASSERT_TRUE(named.init(&withName));
    EXPECT_EQ(named.finalFileName, "target.pkg");
    EXPECT_EQ(named.temporaryFileName, "target.pkg.zrmdownload");
    EXPECT_EQ(named.outputFolder, "");
    EXPECT_EQ(named.userAgent, "Agent/1");

    // No file name anywhere, or no URL: refused.
    DLEPreference nameless;
    DLEInputStruct noName = Input("http://h/dir/");
    EXPECT_FALSE(nameless.init(&noName));
    DLEPreference empty;
    DLEInputStruct noUrl = Input("", "x");
    EXPECT_FALSE(empty.init(&noUrl));
}

// The final name lands inside the output folder only as one plain path component, whether it comes
// from the input or from the URL.
TEST(Preferences, FinalNameIsOnePathComponent) {
    const struct {
        std::string url;
        std::string name;
        bool accepted;
    } cases[] = {
        {"http://h/dir/file.zip", "", true},
        {"http://h/dir/file.zip", "..x", true},
        {"http://h/dir/file.zip", "a\\b", true},  // a backslash is an ordinary character here
        {"http://h/dir/file.zip", "../x", false},
        {"http://h/dir/file.zip", "sub/x", false},
        {"http://h/dir/file.zip", "/etc/passwd", false},
        {"http://h/dir/file.zip", "..", false},
        {"http://h/dir/file.zip", ".", false},
        {"http://h/dir/file.zip", std::string("a\0b", 3), false},
        {"http://h/dir/..", "", false},
        {"http://h/dir/.", "", false},
    };
    for (const auto& c : cases) {
        DLEPreference preference;
        DLEInputStruct input = Input(c.url, c.name, "/tmp/out");
        EXPECT_EQ(preference.init(&input), c.accepted) << c.url << " " << c.name;
    }
}

TEST(Preferences, NumbersAreClampedNeverRefused) {
    const struct {
        uint64_t in, out;
    } segments[] = {{0, 0x10000}, {0xFFFF, 0x10000}, {0x10000, 0x10000}, {0x300000, 0x300000},
                    {0x400000, 0x400000}, {0x400001, 0x400000}, {UINT64_MAX, 0x400000}};
    for (const auto& c : segments) {
        DLEPreference preference;
        DLEPrefStruct in;
        in.segmentSize = c.in;
        EXPECT_TRUE(preference.setPreference(in));
        EXPECT_EQ(preference.preferences.segmentSize, c.out) << c.in;
    }
    const struct {
        bool newAlgorithm;
        uint64_t in, out;
    } threads[] = {{false, 0, 12}, {false, 16, 12}, {false, 15, 15}, {false, 1, 1},
                   {true, 50, 50}, {true, 51, 40},  {true, 0, 40},   {true, 7, 7}};
    for (const auto& c : threads) {
        DLEPreference preference;
        DLEPrefStruct in;
        in.useNewAdaptiveAlgorithm = c.newAlgorithm;
        in.threadCount = c.in;
        preference.setPreference(in);
        EXPECT_EQ(preference.preferences.threadCount, c.out) << c.newAlgorithm << " " << c.in;
    }
    // Out of range without the new algorithm keeps what an earlier call set.
    DLEPreference preference;
    DLEPrefStruct in;
    in.threadCount = 5;
    preference.setPreference(in);
    in.threadCount = 99;
    preference.setPreference(in);
    EXPECT_EQ(preference.preferences.threadCount, 5u);
}

TEST(Preferences, CredentialsAndHeadersMerge) {
    DLEPreference preference;
    DLEPrefStruct first;
    first.proxyUserName = "alice";
    first.proxyPassword = "secret";
    first.customHTTPHeaders = {{"A", "0"}, {"B", "2"}};
    first.addCompressionHeader = false;
    preference.setPreference(first);
    ASSERT_NE(preference.getCustomHTTPHeaders(), nullptr);

    DLEPrefStruct second;
    second.customHTTPHeaders = {{"A", "1"}};
    second.vortaneDownload = true;
    preference.setPreference(second);
    EXPECT_EQ(preference.preferences.proxyUserName, "alice");  // empty incoming text keeps the stored one
    EXPECT_EQ(preference.preferences.proxyPassword, "secret");
    EXPECT_TRUE(preference.preferences.addCompressionHeader);   // never taken over
    ASSERT_NE(preference.getCustomHTTPHeaders(), nullptr);
    const auto& headers = *preference.getCustomHTTPHeaders();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].headerName, "A");
    EXPECT_EQ(headers[0].headerValue, "1");
    EXPECT_EQ(headers[1].headerName, "B");
    EXPECT_EQ(headers[1].headerValue, "2");

    // An empty map merges nothing and keeps an object appended by the download.
    preference.appendHeaderObject("Accept-Encoding", "gzip");
    preference.setPreference(DLEPrefStruct{});
    EXPECT_EQ(preference.getCustomHTTPHeaders()->size(), 3u);

    // Replacing with an empty map removes every custom header.
    DLEPrefStruct replace;
    replace.replaceCustomHTTPHeaders = true;
    preference.setPreference(replace);
    EXPECT_EQ(preference.getCustomHTTPHeaders(), nullptr);
    EXPECT_TRUE(preference.preferences.customHTTPHeaders.empty());

    // The vortane switch, once cleared by the transport, stays off.
    EXPECT_FALSE(preference.isVortaneDownload());
    DLEPrefStruct vortane;
    vortane.vortaneDownload = true;
    preference.setPreference(vortane);
    EXPECT_TRUE(preference.isVortaneDownload());
    preference.switchVortaneDownloadOff();
    EXPECT_FALSE(preference.isVortaneDownload());
}
