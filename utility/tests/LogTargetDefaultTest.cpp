#include <gtest/gtest.h>

#include <memory>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformSettings.h"
#include "platform/UserAccounts.h"
#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"
#include "utility/LogFileUtils.h"
#include "utility/tests/LogTestRoot.h"
#include "utility/BinaryLock.h"
#include "utility/FileUtils.h"
#include "utility/LogTargetDefault.h"
#include "utility/Logger.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
        size_t next = line.find(" | ", pos);
        fields.push_back(line.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) return fields;
        pos = next + 3;
    }
}

// True when text has the shape: "d" stands for a digit, any other character for itself.
bool MatchesShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// A registered file target in a temporary folder, unregistered on destruction.
struct FileLog {
    explicit FileLog(const TempDir& dir, const char* id, const char* name = "Install.log")
        : target(id), path(dir.file(name)) {
        EXPECT_TRUE(target.setLogFile(name, dir.path().c_str()));
        target.setLockWaitTimeoutMs(2000);
    }
    bool registerIt() { return tavix::LoggingCore::getInstance()->registerTarget(&target); }
    ~FileLog() { tavix::LoggingCore::getInstance()->unregisterTarget(&target); }
    tavix::LogTargetDefault target;
    std::string path;
};

class UtcClock : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

using LogLine = UtcClock;

TEST_F(LogLine, FieldsInOrder) {
    TempDir dir;
    FileLog log(dir, "log-line-fields");
    ASSERT_TRUE(log.registerIt());
    tavix::Logger logger("log-line-fields", "77", "Bootstrapper", "Set-up", "ApplicationContext");
    logger.info("Workflow %s", "started");
    logger.logError("FileUtils", "ctx", "failed %d", 5);
    logger.log(75, nullptr, "t2", "odd level");

    auto lines = Lines(ReadFile(log.path));
    ASSERT_EQ(lines.size(), 3u);
    auto f = Fields(lines[0]);
    ASSERT_EQ(f.size(), 11u) << lines[0];
    EXPECT_TRUE(MatchesShape(f[0], "dd/dd/dd dd:dd:dd:ddd")) << f[0];
    EXPECT_EQ(f[1], "[INFO]");
    EXPECT_EQ(f[2], "77");
    EXPECT_EQ(f[3], "Bootstrapper");
    EXPECT_EQ(f[4], "Set-up");
    EXPECT_EQ(f[5], "ApplicationContext");
    EXPECT_EQ(f[6], "");
    EXPECT_EQ(f[7], "");
    EXPECT_EQ(f[8], std::to_string(gettid()));
    EXPECT_EQ(f[9], std::to_string(geteuid()));
    EXPECT_EQ(f[10], "Workflow started");

    f = Fields(lines[1]);
    EXPECT_EQ(f[1], "[ERROR]");
    EXPECT_EQ(f[5], "FileUtils");
    EXPECT_EQ(f[6], "ctx");
    EXPECT_EQ(f[10], "failed 5");
    f = Fields(lines[2]);
    EXPECT_EQ(f[1], "[ALL]");
    EXPECT_EQ(f[7], "t2");
}

TEST_F(LogLine, GivenTimeNullTextsAndLengthLimit) {
    tavix::LogTargetDefault target("log-line-format");
    std::string line;
    target.formatLog(1710408413058ull, tavix::WARN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "m", line);
    auto f = Fields(line);
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(f[0], "03/14/24 09:26:53:058");
    EXPECT_EQ(f[1], "[WARN]");
    for (int i = 2; i <= 7; ++i) EXPECT_EQ(f[i], "") << i;
    EXPECT_EQ(line.find('\n'), std::string::npos);

    std::string longMessage(5000, 'a');
    target.formatLog(1, tavix::INFO, "", "", "", "", "", "", longMessage.c_str(), line);
    EXPECT_EQ(Fields(line)[10].size(), 4094u);
    EXPECT_EQ(Fields(line)[0], "01/01/70 00:00:00:001");
}

// The time keeps its own format whatever the process locale is. The test builds a small locale of
// its own in its folder, whose date reads "14.03.2024" and whose time "09.26.53 AM".
TEST_F(LogLine, TimeFormatDoesNotFollowTheLocale) {
    TempDir dir;
    dir.write("xx.src", "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\nLC_TIME\n"
                        "abday \"So\";\"Mo\";\"Di\";\"Mi\";\"Do\";\"Fr\";\"Sa\"\n"
                        "day \"So\";\"Mo\";\"Di\";\"Mi\";\"Do\";\"Fr\";\"Sa\"\n"
                        "abmon \"1\";\"2\";\"3\";\"4\";\"5\";\"6\";\"7\";\"8\";\"9\";\"10\";\"11\";\"12\"\n"
                        "mon \"1\";\"2\";\"3\";\"4\";\"5\";\"6\";\"7\";\"8\";\"9\";\"10\";\"11\";\"12\"\n"
                        "am_pm \"AM\";\"PM\"\nd_t_fmt \"%d.%m.%Y %T\"\nd_fmt \"%d.%m.%Y\"\n"
                        "t_fmt \"%I.%M.%S %p\"\nt_fmt_ampm \"%I.%M.%S %p\"\nEND LC_TIME\n");
    auto built = testing_support::RunChild({"/usr/bin/localedef", "-c", "-i", dir.file("xx.src"), "-f",
                                            "ANSI_X3.4-1968", dir.file("xx_TEST")},
                                           std::chrono::seconds(60));
    setenv("LOCPATH", dir.path().c_str(), 1);
    const char* set = setlocale(LC_TIME, "xx_TEST");
    unsetenv("LOCPATH");
    ASSERT_NE(set, nullptr) << "the test locale could not be built: " << built.output;
    char probe[64];
    time_t when = 1710408413;
    struct tm utc{};
    gmtime_r(&when, &utc);
    strftime(probe, sizeof probe, "%x %X", &utc);
    std::string inEffect = probe;

    tavix::LogTargetDefault target("log-line-locale");
    std::string line;
    target.formatLog(1710408413058ull, tavix::INFO, "", "", "", "", "", "", "m", line);
    setlocale(LC_TIME, "C");
    EXPECT_EQ(inEffect, "14.03.2024 09.26.53 AM") << "the test locale was in effect";
    EXPECT_EQ(Fields(line)[0], "03/14/24 09:26:53:058");
}

TEST(LogLevel, FilterAndNames) {
    TempDir dir;
    FileLog log(dir, "log-level-filter");
    ASSERT_TRUE(log.registerIt());
    tavix::Logger logger("log-level-filter");
    logger.debug("dropped");
    EXPECT_EQ(ReadFile(log.path), "");
    logger.warn("w", "kept");
    EXPECT_EQ(Lines(ReadFile(log.path)).size(), 1u);

    log.target.setLogLevel(tavix::NONE);
    logger.fatal("f", "below NONE");
    logger.log(tavix::NONE, "", "", "at NONE");
    auto lines = Lines(ReadFile(log.path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Fields(lines[1])[1], "[NONE]");

    const std::pair<int, const char*> names[] = {{10, "TRACE"}, {20, "DEBUG"}, {30, "INFO"}, {40, "WARN"},
                                                 {50, "ERROR"}, {60, "FATAL"}, {70, "NONE"},  {0, "ALL"}, {31, "ALL"}};
    for (const auto& [level, name] : names) EXPECT_STREQ(tavix::LogTargetDefault::getLogLevelString(level), name);
}

// ---- Masking

std::string Masked(const std::string& message) {
    tavix::LogTargetDefault target("log-mask");
    std::string line;
    target.formatLog(0, tavix::INFO, "", "", "", "", "", "", message.c_str(), line);
    return Fields(line).back();
}

TEST(LogMasking, XmlElementsEveryOccurrence) {
    struct Case {
        const char* message;
        const char* expected;
    } cases[] = {
        {"<ProxyUser>alice</ProxyUser><x>1</x><Password>x1</Password>",
         "<ProxyUser>****</ProxyUser><x>1</x><Password>****</Password>"},
        // Every occurrence is masked, not only the first one of each element.
        {"<user>a</user><user>b</user>", "<user>****</user><user>****</user>"},
        {"<password></password>", "<password></password>"},
        {"</user>x<user>y", "</user>x<user>y"},  // a closing tag before the opening one does not count
        {"<username>bob</username><user-id>7</user-id>", "<username>****</username><user-id>7</user-id>"},
        {"<password type=\"plain\">s3</password><password/>", "<password type=\"plain\">****</password><password/>"},
        {"<PROXY-PASSWORD>p</proxy-password>", "<PROXY-PASSWORD>****</proxy-password>"},
        {"no secrets here", "no secrets here"},
        // Elements named like secrets, also inside a request that carries other data.
        {"<RequestInfo><InstallLanguage>en</InstallLanguage><userAuthenticationToken>t0k</userAuthenticationToken>"
         "</RequestInfo>",
         "<RequestInfo><InstallLanguage>en</InstallLanguage><userAuthenticationToken>****</userAuthenticationToken>"
         "</RequestInfo>"},
        {"<clientSecret a=\"1\">s</clientSecret><AdminPassword>p</AdminPassword><tokenType>Bearer</tokenType>",
         "<clientSecret a=\"1\">****</clientSecret><AdminPassword>****</AdminPassword><tokenType>Bearer</tokenType>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Masked(c.message), c.expected) << c.message;
}

TEST(LogMasking, HeadersUrlsJsonAndCommandLines) {
    struct Case {
        const char* message;
        const char* expected;
    } cases[] = {
        {"Authorization: Basic dXNlcjpwYXNz\r\nHost: a", "Authorization: ****\r\nHost: a"},
        {"proxy-authorization:NTLM abc", "proxy-authorization:****"},
        {"Cookie: sid=1; k=2", "Cookie: ****"},
        {"x-api-key: k123", "x-api-key: ****"},
        {"https://h/cb?code=abc&state=1", "https://h/cb?code=****&state=1"},
        {"exit code=1", "exit code=1"},  // "code" is a secret only as a URL parameter
        {"https://h/?api_key=K&device_token=D#f", "https://h/?api_key=****&device_token=****#f"},
        {"{\"access_token\": \"A\\\"B\", \"name\": \"n\", \"code\":\"C\"}",
         "{\"access_token\": \"****\", \"name\": \"n\", \"code\":\"****\"}"},
        {"{\"code\": 105}", "{\"code\": 105}"},
        {"--proxyUserName=bob --proxyPassword=pw --mode=1", "--proxyUserName=**** --proxyPassword=**** --mode=1"},
        {"sending Bearer abc.def", "sending Bearer ****"},
        // The password of an address's user part, up to its last "@"; user, host and port stay.
        {"GET https://bob:s3cret@host/path", "GET https://bob:****@host/path"},
        {"proxy http://u:a@b@proxy:3128 ok", "proxy http://u:****@proxy:3128 ok"},
        {"ftp://user@host:21/x https://host:8443/y", "ftp://user@host:21/x https://host:8443/y"},
        {"Path not found: https://u:pw@h/f.zip?key=K1&v=2", "Path not found: https://u:****@h/f.zip?key=****&v=2"},
        {"--key=abc monkey=1 hotkey=2 key=3", "--key=**** monkey=1 hotkey=2 key=3"},
        {"<custom-entry key=\"autoInstall\">", "<custom-entry key=\"autoInstall\">"},
        {"X-Proxy-Authorization: Basic x\nfoo-api-key: y", "X-Proxy-Authorization: ****\nfoo-api-key: ****"},
    };
    for (const auto& c : cases) EXPECT_EQ(Masked(c.message), c.expected) << c.message;
}

TEST(LogMasking, TokenShapedMessageIsReplaced) {
    tavix::LogTargetDefault target("log-mask-token");
    std::string line;
    target.formatLog(0, tavix::ERROR, "", "", "", "", "", "", "token eyJhbGciOi.eyJzdWIiOi.sig", line);
    auto f = Fields(line);
    EXPECT_EQ(f[1], "[WARN]");
    EXPECT_EQ(f[10], "Found access/device token. Log skipped.");

    target.formatLog(0, tavix::ERROR, "", "", "", "", "", "", ".eyJ before eyJ", line);
    f = Fields(line);
    EXPECT_EQ(f[1], "[ERROR]");
    EXPECT_EQ(f[10], ".eyJ before eyJ");
}

TEST(LogMasking, CanaryNeverReachesTheFile) {
    const std::string canary = "CANARY-7f3a9c";
    TempDir dir;
    FileLog log(dir, "log-canary");
    ASSERT_TRUE(log.registerIt());
    tavix::Logger logger("log-canary", "1", "d", "s", "c");
    const std::string forms[] = {
        "<proxyPassword>" + canary + "</proxyPassword> and again <PROXYPASSWORD>" + canary + "</PROXYPASSWORD>",
        "<user>u</user><user>" + canary + "</user>",
        "GET /x\r\nAuthorization: Bearer " + canary + "\r\nCookie: s=" + canary,
        "redirect https://h/cb?state=1&code=" + canary,
        "{\"device_token\":\"" + canary + "\",\"api_key\":\"" + canary + "\"}",
        "args --proxyPassword=" + canary + " --proxyUserName=" + canary,
        "eyJ" + canary + ".eyJ" + canary,
        std::string(4090, 'p') + "<password>" + canary + "</password>",  // the value lies past the cut
        std::string(4084, 'p') + "<password>" + canary + "</password>",  // the value runs into the cut
        "get https://user:" + canary + "@host/x?key=" + canary,
    };
    for (const auto& form : forms) logger.error("ctx", "%s", form.c_str());
    std::string text = ReadFile(log.path);
    size_t written = 0;
    for (size_t at = text.find("| ctx |"); at != std::string::npos; at = text.find("| ctx |", at + 1)) ++written;
    EXPECT_EQ(written, std::size(forms));
    EXPECT_EQ(text.find(canary), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("<proxyPassword>****</proxyPassword>"), std::string::npos);
}

// A message is cut to its limit before it is masked; a secret that runs into the cut is masked as
// far as it is shown, also when what would have told it apart (closing tag, "@", end of the value)
// lies past the cut.
TEST(LogMasking, CutFirstAndSecretsRunningIntoTheCut) {
    struct Case {
        const char* shown;  // what stands right before the cut
        const char* cutOff; // what follows it
        const char* expected;
    } cases[] = {
        {"password=abcd", "ef&x=1", "password=****"},
        {"<Password>abcd", "ef</Password>", "<Password>****"},
        {"<user id=\"1\">abcd", "</user>", "<user id=\"1\">****"},
        {"https://user:pwpw", "pw@host/", "https://user:****"},
        {"https://host:8080", "/", "https://host:****"},  // could be a password: masked
        {"https://us", "er:pw@host/", "https://us"},
        {"Authorization: Basic abc", "def\r\nHost: h", "Authorization: ****"},
        {"{\"access_token\": \"abcd", "ef\"}", "{\"access_token\": \"****"},
        {"Bearer abcd", "ef", "Bearer ****"},
        {"?key=abcd", "ef", "?key=****"},
        {"<passw", "ord>secret</password>", "<passw"},
        {"no secret", " here", "no secret"},
    };
    // Each secret shown is at least as long as the mask, so the line keeps its length.
    for (const auto& c : cases) {
        std::string pad(4094 - strlen(c.shown), ' ');
        std::string masked = Masked(pad + c.shown + c.cutOff);
        EXPECT_EQ(masked, pad + c.expected) << c.shown << "|" << c.cutOff;
    }
    // The part of a long value past the cut, and what follows it, never reach the line.
    std::string masked = Masked(std::string(4000, ' ') + "password=" + std::string(100000, 's') + " tail");
    EXPECT_EQ(masked, std::string(4000, ' ') + "password=****");
    // Short messages keep an element without its closing tag as it is.
    EXPECT_EQ(Masked("<password>abc"), "<password>abc");
}

// ---- File choice and links

TEST(LogFile, NameAndLinkChecks) {
    TempDir dir;
    {
        tavix::LogTargetDefault target("log-file-name");
        EXPECT_FALSE(target.setLogFile("sub/x.log", dir.path().c_str()));
        EXPECT_FALSE(tavix::LoggingCore::getInstance()->registerTarget(&target));
    }
    {
        tavix::LogTargetDefault target("log-file-missing-folder");
        EXPECT_FALSE(target.setLogFile("x.log", dir.file("missing").c_str()));
    }
    // A symbolic link at the log path is replaced by a plain 0644 file; its target is left alone.
    std::string victim = dir.write("victim.txt", "keep");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.log").c_str()), 0);
    {
        FileLog log(dir, "log-file-symlink", "link.log");
        ASSERT_TRUE(log.registerIt());
        tavix::Logger("log-file-symlink").info("line");
        struct stat st{};
        ASSERT_EQ(lstat(log.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    EXPECT_EQ(ReadFile(victim), "keep");
    // A hard-linked log and a log below a linked folder are refused.
    std::string original = dir.write("orig.log", "");
    ASSERT_EQ(link(original.c_str(), dir.file("hard.log").c_str()), 0);
    tavix::LogTargetDefault hard("log-file-hard");
    EXPECT_FALSE(hard.setLogFile("hard.log", dir.path().c_str()));
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("linked").c_str()), 0);
    tavix::LogTargetDefault below("log-file-below-link");
    EXPECT_FALSE(below.setLogFile("x.log", dir.file("linked").c_str()));
    EXPECT_FALSE(tavix::LoggingCore::getInstance()->registerTarget(&below));
}

// ---- Level markers and the default folder

// Marker files in the console user's log folder, removed again at the end of the scope.
class MarkerFolder {
public:
    MarkerFolder() {
        tavix::platform::UserAccount me;
        EXPECT_TRUE(tavix::platform::LookupUserById(geteuid(), me));
        console_ = std::make_unique<tavix::platform::ScopedSetting>("console_user", me.name);
        EXPECT_TRUE(tavix::getMarkerLogsPath(folder_));
        EXPECT_EQ(folder_.rfind(log_test::RootEnvironment::Root(), 0), 0u) << folder_;
    }
    ~MarkerFolder() {
        for (const auto& name : made_) unlink((folder_ + "/" + name).c_str());
    }
    void put(const std::string& name) {
        FILE* f = fopen((folder_ + "/" + name).c_str(), "w");
        if (f) fclose(f);
        made_.push_back(name);
    }
    const std::string& folder() const { return folder_; }

private:
    std::unique_ptr<tavix::platform::ScopedSetting> console_;
    std::string folder_;
    std::vector<std::string> made_;
};

TEST(LogMarkers, RaiseTheLevelInTheirOrder) {
    struct Case {
        std::vector<std::string> markers;
        int requested;
        int level;
    } cases[] = {
        {{}, tavix::INFO, tavix::INFO},
        {{"osu.trace"}, tavix::INFO, tavix::TRACE},
        {{"osu.debug"}, tavix::INFO, tavix::DEBUG},
        {{"osu.debug"}, tavix::TRACE, tavix::TRACE},  // a debug marker never raises past the request
        {{"osu.debug"}, tavix::ERROR, tavix::DEBUG},
        {{"Tavix.debug", "osu.trace"}, tavix::INFO, tavix::DEBUG},  // the first marker that exists decides
        {{"Tavix.trace", "osu.debug"}, tavix::WARN, tavix::TRACE},
    };
    for (const auto& c : cases) {
        MarkerFolder markers;
        for (const auto& m : c.markers) markers.put(m);
        tavix::LogTargetDefault target("log-markers");
        target.setLogLevel(c.requested);
        EXPECT_EQ(target.getLogLevel(), c.level) << (c.markers.empty() ? "" : c.markers[0]) << " " << c.requested;
    }
}

TEST(LogMarkers, NamedAfterTheLogOnlyOnceItsFileIsSet) {
    TempDir dir;
    MarkerFolder markers;
    markers.put("ROZ.trace");
    tavix::LogTargetDefault target("log-markers-named");
    EXPECT_EQ(target.getLogLevel(), tavix::INFO);  // the constructor looked for "Tavix.trace"
    ASSERT_TRUE(target.setLogFile("ROZ.ozu", dir.path().c_str()));
    EXPECT_EQ(target.getLogLevel(), tavix::INFO);
    target.setLogLevel(tavix::INFO);
    EXPECT_EQ(target.getLogLevel(), tavix::TRACE);

    // A level marker beside the log (where "keeplogs" lies) does not count.
    dir.write("osu.trace", "keeplogs");
    tavix::LogTargetDefault other("log-markers-beside");
    ASSERT_TRUE(other.setLogFile("Other.log", dir.path().c_str()));
    other.setLogLevel(tavix::INFO);
    EXPECT_EQ(other.getLogLevel(), tavix::INFO);
}

TEST(LogFile, DefaultFolderBelowTheUserLogFolder) {
    tavix::LogTargetDefault target("log-default-folder");
    ASSERT_TRUE(target.setLogFile("DLM.log", nullptr));
    std::string logs;
    ASSERT_TRUE(tavix::getTempPath(logs));
    EXPECT_EQ(logs.rfind(log_test::RootEnvironment::Root(), 0), 0u) << logs;
    EXPECT_EQ(target.getLogPath(), logs + "/Lumivex/OLV/DLM.log");
    struct stat st{};
    ASSERT_EQ(stat((logs + "/Lumivex/OLV").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(target.getLogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Registering without a file chosen uses the user log folder and the default name.
    tavix::LogTargetDefault unnamed("log-default-name");
    ASSERT_TRUE(tavix::LoggingCore::getInstance()->registerTarget(&unnamed));
    EXPECT_EQ(unnamed.getLogPath(), logs + "/Tavix.log");
    tavix::LoggingCore::getInstance()->unregisterTarget(&unnamed);
}

TEST(LogHeader, OwnMergedAndOneOff) {
    TempDir dir;
    FileLog log(dir, "log-header");
    ASSERT_TRUE(log.registerIt());
    const auto& own = log.target.header();
    EXPECT_EQ(own.banner, std::string(78, '*'));
    for (const char* key : {"OS Name: ", "OS Version: ", "OS Locale: ", "Bit: "}) EXPECT_EQ(own.entries.count(key), 1u);

    tavix::stLogHeader oneOff;
    oneOff.banner = "==";
    oneOff.entries = {{"b: ", "2"}, {"a: ", "1"}};
    log.target.logHeader(tavix::INFO, "s", "d", "sd", "c", &oneOff, true);
    auto lines = Lines(ReadFile(log.path));
    ASSERT_EQ(lines.size(), 3u);  // banner, two entries in key order, no footer
    EXPECT_EQ(Fields(lines[0])[10], "==");
    EXPECT_EQ(Fields(lines[1])[10], "a: 1");
    EXPECT_EQ(Fields(lines[2])[10], "b: 2");
    EXPECT_EQ(Fields(lines[2])[2], "s");
    EXPECT_EQ(log.target.header().banner, std::string(78, '*'));  // the own header is unchanged

    tavix::stLogHeader merge;
    merge.merge = true;
    merge.entries = {{"Bit: ", "128"}, {"Extra: ", "x"}};
    log.target.logHeader(tavix::INFO, "", "", "", "", &merge, true);
    EXPECT_EQ(log.target.header().entries.at("Bit: "), "128");
    EXPECT_EQ(log.target.header().entries.at("Extra: "), "x");
    EXPECT_EQ(log.target.header().banner, std::string(78, '*'));
    lines = Lines(ReadFile(log.path));
    EXPECT_EQ(Fields(lines.back())[10], std::string(78, '*'));
    EXPECT_EQ(lines.size(), 3u + 2u + own.entries.size());
}

TEST(LogHeader, DesktopApplicationVersionWhenInstalled) {
    std::string folder;
    ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kLumivexUtilities, folder));
    ASSERT_EQ(folder.rfind(log_test::RootEnvironment::Root(), 0), 0u) << folder;
    EXPECT_EQ(tavix::LogTargetDefault("log-header-no-olv").header().entries.count("OLV Version: "), 0u);

    std::string bundle = folder + "/OLV/Lumivex.app";
    std::filesystem::create_directories(bundle + "/Contents");
    FILE* plist = fopen((bundle + "/Contents/Info.plist").c_str(), "w");
    ASSERT_NE(plist, nullptr);
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>CFBundleShortVersionString</key><string>5.7.0</string></dict></plist>\n",
          plist);
    fclose(plist);
    tavix::LogTargetDefault target("log-header-olv");
    EXPECT_EQ(target.header().entries.at("OLV Version: "), "5.7.0");
    std::filesystem::remove_all(folder + "/OLV");
}

// ---- The cross-process lock

// Log targets key their sets with the id 11. Keys come from the file's inode, and /tmp hands freed
// inodes out again at once, so a test that looks at one set's life uses an id no log target uses:
// another test's log file can then never share its set.
constexpr int kTestLockId = 0x7b;

// Whether a set with no user attached is left for the path's key. Log targets key their sets with the
// inode's low 16 bits, so a set found there may belong to another test's live log file: one that still
// has users is not ours to judge.
bool SetLeftWithoutUsers(const std::string& path) {
    key_t key = ftok(path.c_str(), 11);
    int id = key == -1 ? -1 : semget(key, 2, 0);
    return id != -1 && semctl(id, 0, GETVAL) == 0;  // semaphore 0 counts the attached users
}

bool SetExists(const std::string& path, int id = 11) {
    key_t key = ftok(path.c_str(), id);
    return key != -1 && semget(key, 2, 0) != -1;
}

TEST(BinaryLock, SharedSetLivesUntilTheLastUserDetaches) {
    TempDir dir;
    std::string path = dir.write("lock.log", "");
    tavix::BinaryLock first, second;
    EXPECT_FALSE(first.create(dir.file("missing").c_str(), kTestLockId));
    ASSERT_TRUE(first.create(path.c_str(), kTestLockId));
    ASSERT_TRUE(second.create(path.c_str(), kTestLockId));
    second.setWaitTimeout(std::chrono::milliseconds(50));

    ASSERT_TRUE(first.wait());
    EXPECT_FALSE(second.wait());  // held: the bounded wait runs out
    EXPECT_TRUE(first.release());
    EXPECT_TRUE(second.wait());
    EXPECT_TRUE(second.release());

    EXPECT_TRUE(first.finalize());
    EXPECT_TRUE(SetExists(path, kTestLockId));
    EXPECT_TRUE(second.finalize());
    EXPECT_FALSE(SetExists(path, kTestLockId));
}

// A child that attaches to the lock of a path, takes the mutex and then waits to be killed.
testing_support::HoldingChild HoldMutexInAChild(const std::string& path) {
    return testing_support::HoldingChild([&path] {
        auto* inChild = new tavix::BinaryLock;  // kept until the child is killed
        return inChild->create(path.c_str(), kTestLockId) && inChild->wait();
    });
}

// A process killed while attached and holding the mutex frees the mutex and stops counting, so the set
// goes with the last process that detaches; a set whose only user was killed goes with the next one.
TEST(BinaryLock, KilledUserFreesTheMutexAndStopsCounting) {
    TempDir dir;
    std::string path = dir.write("lock.log", "");
    tavix::BinaryLock lock;
    ASSERT_TRUE(lock.create(path.c_str(), kTestLockId));
    {
        auto child = HoldMutexInAChild(path);
        ASSERT_TRUE(child.ready());
        lock.setWaitTimeout(std::chrono::milliseconds(50));
        EXPECT_FALSE(lock.wait());
        ASSERT_TRUE(child.kill());
    }
    lock.setWaitTimeout(std::chrono::milliseconds(2000));
    EXPECT_TRUE(lock.wait());
    EXPECT_TRUE(lock.release());
    EXPECT_TRUE(lock.finalize());
    EXPECT_FALSE(SetExists(path, kTestLockId)) << "the killed child still counts as a user";

    {
        auto only = HoldMutexInAChild(path);
        ASSERT_TRUE(only.ready());
        ASSERT_TRUE(only.kill());
    }
    EXPECT_TRUE(SetExists(path, kTestLockId));
    tavix::BinaryLock next;
    ASSERT_TRUE(next.create(path.c_str(), kTestLockId));
    EXPECT_TRUE(next.wait());
    EXPECT_TRUE(next.release());
    EXPECT_TRUE(next.finalize());
    EXPECT_FALSE(SetExists(path, kTestLockId));
}

// A lock object copied into a child by fork is not attached there: the child's finalize leaves the
// parent's attachment counted.
TEST(BinaryLock, InheritedLockDoesNotDetachTheParent) {
    TempDir dir;
    std::string path = dir.write("lock.log", "");
    tavix::BinaryLock lock, other;
    ASSERT_TRUE(lock.create(path.c_str(), kTestLockId));
    ASSERT_TRUE(other.create(path.c_str(), kTestLockId));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(lock.finalize() && other.finalize() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(lock.finalize());
    EXPECT_TRUE(SetExists(path, kTestLockId)) << "one user is still attached";
    EXPECT_TRUE(other.finalize());
    EXPECT_FALSE(SetExists(path, kTestLockId));
}

// A registered target given another file takes that file's lock, so it is ordered with that file's
// other writers; the old file's set goes with its last user.
TEST(BinaryLock, RegisteredTargetMovesToTheNewFilesLock) {
    TempDir dir;
    FileLog log(dir, "log-lock-move", "first.log");
    ASSERT_TRUE(log.registerIt());
    EXPECT_TRUE(SetExists(dir.file("first.log")));
    ASSERT_TRUE(log.target.setLogFile("second.log", dir.path().c_str()));
    EXPECT_FALSE(SetExists(dir.file("first.log")));
    EXPECT_TRUE(SetExists(dir.file("second.log")));
    tavix::Logger("log-lock-move").info("into the second file");
    EXPECT_NE(ReadFile(dir.file("second.log")).find("into the second file"), std::string::npos);
}

// Several processes append to one file at once: every line arrives whole, none is lost.
TEST(LogConcurrency, ProcessesAppendWholeLines) {
    TempDir dir;
    const std::string path = dir.file("shared.log");
    const int kProcesses = 4, kLines = 400;
    const std::string payload(1500, 'x');
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            tavix::LogTargetDefault target("log-processes");
            bool ok = target.setLogFile("shared.log", dir.path().c_str()) &&
                      tavix::LoggingCore::getInstance()->registerTarget(&target);
            {
                tavix::Logger logger("log-processes", std::to_string(p).c_str(), "d", "s", "c");
                for (int i = 0; ok && i < kLines; ++i) logger.info("%d:%d:%s:end", p, i, payload.c_str());
            }
            tavix::LoggingCore::getInstance()->unregisterTarget(&target);
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (pid_t pid : children) {
        int status = -1;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kLines));
    std::vector<std::vector<bool>> seen(kProcesses, std::vector<bool>(kLines, false));
    for (const auto& line : lines) {
        auto f = Fields(line);
        ASSERT_EQ(f.size(), 11u) << line.substr(0, 200);
        // "<process>:<index>:<payload>:end"
        int p = -1, i = -1, used = 0;
        ASSERT_EQ(sscanf(f[10].c_str(), "%d:%d:%n", &p, &i, &used), 2) << line.substr(0, 200);
        ASSERT_EQ(f[10].substr(static_cast<size_t>(used)), payload + ":end") << line.substr(0, 200);
        ASSERT_GE(p, 0);
        ASSERT_GE(i, 0);
        ASSERT_LT(p, kProcesses);
        ASSERT_LT(i, kLines);
        EXPECT_FALSE(seen[p][i]);
        seen[p][i] = true;
        EXPECT_EQ(f[2], std::to_string(p));
    }
    EXPECT_FALSE(SetLeftWithoutUsers(path));  // the last process removed the set
}

// Threads of one process take the same mutex: their lines do not interleave either.
TEST(LogConcurrency, ThreadsAppendWholeLines) {
    TempDir dir;
    FileLog log(dir, "log-threads");
    ASSERT_TRUE(log.registerIt());
    const int kThreads = 4, kLines = 300;
    const std::string payload(3000, 'y');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            tavix::Logger logger("log-threads", std::to_string(t).c_str(), "", "", "");
            for (int i = 0; i < kLines; ++i) logger.info("%d:%s:end", i, payload.c_str());
        });
    for (auto& thread : threads) thread.join();
    auto lines = Lines(ReadFile(log.path));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        auto f = Fields(line);
        ASSERT_EQ(f.size(), 11u);
        ASSERT_EQ(f[10].size(), payload.size() + 4 + std::to_string(std::stoi(f[10])).size() + 1) << f[10].substr(0, 40);
    }
}

// A root process that creates the log in a user's folder gives the file to that user, so the user's own
// processes can append to the same log; the file is never world-writable.
TEST(LogFile, RootCreatesTheLogForTheFolderOwner) {
    TAVIX_SKIP_UNLESS_ROOT("the log is made for another account, the folder's owner");
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string folder = dir.file("user-logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    tavix::LogTargetDefault target("log-root-owner");
    ASSERT_TRUE(target.setLogFile("Install.log", folder.c_str()));
    struct stat st{};
    ASSERT_EQ(stat(target.getLogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // That user's process can now append to it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        tavix::LogTargetDefault user("log-root-owner-user");
        bool ok = user.setLogFile("Install.log", folder.c_str()) &&
                  tavix::LoggingCore::getInstance()->registerTarget(&user);
        tavix::Logger("log-root-owner-user").info("from the user");
        tavix::LoggingCore::getInstance()->unregisterTarget(&user);
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(ReadFile(target.getLogPath()).find("from the user"), std::string::npos);
}

} // namespace
