#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TestSupport.h"
#include "utility/tests/LogTestRoot.h"
#include "utility/LogFileUtils.h"
#include "utility/LogTargetDefault.h"
#include "utility/Logger.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

constexpr uint64_t kMiB = 1024 * 1024;

void Grow(const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

uint64_t SizeOf(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Names in the folder (not below it), sorted.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Copies(const std::string& folder, const std::string& base) {
    std::vector<std::string> copies;
    for (const auto& name : Names(folder))
        if (name.rfind(base + " ", 0) == 0) copies.push_back(name);
    return copies;
}

std::string Date(int daysFromToday) {
    std::string date;
    tavix::getOffSetDate(daysFromToday, date);
    return date;
}

struct Target {
    Target(const TempDir& dir, const char* id, int level) : target(id), path(dir.file("Setup.log")) {
        EXPECT_TRUE(target.setLogFile("Setup.log", dir.path().c_str()));
        target.setLogLevel(level);
    }
    bool registerIt() { return tavix::LoggingCore::getInstance()->registerTarget(&target); }
    ~Target() { tavix::LoggingCore::getInstance()->unregisterTarget(&target); }
    tavix::LogTargetDefault target;
    std::string path;
};

TEST(LogRotation, SizeLimitDependsOnLevel) {
    struct Case {
        int level;
        uint64_t size;
        bool rotated;
    } cases[] = {
        {tavix::INFO, 10 * kMiB, true},
        {tavix::INFO, 10 * kMiB - 1, false},
        {tavix::DEBUG, 10 * kMiB, false},
        {tavix::DEBUG, 20 * kMiB, true},
        {tavix::TRACE, 20 * kMiB, false},
        {tavix::TRACE, 50 * kMiB, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Grow(dir.file("Setup.log"), c.size);
        Target t(dir, "log-rotation-limit", c.level);
        ASSERT_TRUE(t.registerIt());  // registration runs one check
        auto copies = Copies(dir.path(), "Setup");
        EXPECT_EQ(copies.size(), c.rotated ? 1u : 0u) << c.level << " " << c.size;
        EXPECT_EQ(SizeOf(t.path), c.rotated ? 0 : c.size);
        if (c.rotated && !copies.empty()) {
            EXPECT_EQ(SizeOf(dir.file(copies[0])), c.size);
            EXPECT_TRUE(t.target.isHeaderPending());
        }
    }
}

TEST(LogRotation, CheckAfterQuarterHourEmptiesTheLiveFileAndWritesTheHeaderFirst) {
    TempDir dir;
    Target t(dir, "log-rotation-period", tavix::INFO);
    ASSERT_TRUE(t.registerIt());
    tavix::Logger logger("log-rotation-period");
    logger.info("before");
    Grow(t.path, 10 * kMiB + 100);  // the file grew meanwhile (other processes)
    uint64_t later = (static_cast<uint64_t>(time(nullptr)) + 1000) * 1000;
    // A line stamped 1000 s later moves the time of the last line; the next line runs the check.
    t.target.writeLog(tavix::INFO, "", "", "", "", "", "", "stamped", nullptr, later, true);
    EXPECT_TRUE(Copies(dir.path(), "Setup").empty());
    logger.info("trigger");

    ASSERT_EQ(Copies(dir.path(), "Setup").size(), 1u);
    std::istringstream in(ReadFile(t.path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto& header = t.target.header();
    ASSERT_EQ(lines.size(), header.entries.size() + 3);
    EXPECT_NE(lines.front().find(std::string(78, '*')), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find(std::string(78, '*')), std::string::npos);
    EXPECT_NE(lines.back().find("| trigger"), std::string::npos);
    // Other processes' append streams stay valid: the live file was emptied in place.
    struct stat st{};
    ASSERT_EQ(stat(t.path.c_str(), &st), 0);
}

TEST(LogRotation, CleanUpKeepsLiveLogAndTwoNewestRecentCopies) {
    TempDir dir;
    const std::string today = Date(0), yesterday = Date(-1), lastWeek = Date(-7);
    for (const std::string& name : std::vector<std::string>
         {"Setup " + today + " 08-00-00.log", "Setup " + today + " 09-00-00.log", "Setup " + today + " 10-00-00.log",
          "Setup " + yesterday + " 23-00-00.log", "Setup " + lastWeek + " 10-00-00.log",
          "Setup " + lastWeek + " 11-00-00.log", "Setup-old.txt", "Setup.log", "Other.log"})
        dir.write(name, "x");
    // A link named after the log is removed itself; the folder it points to is not entered.
    std::string foreign = dir.write("foreign/Setup-keep.txt", "mine");
    ASSERT_EQ(symlink(dir.file("foreign").c_str(), dir.file("Setup-link").c_str()), 0);

    tavix::LogTargetDefault target("log-cleanup");
    ASSERT_TRUE(target.setLogFile("Setup.log", dir.path().c_str()));
    target.removeLogFilesExceptLastN(0);
    EXPECT_EQ(Names(dir.path()).size(), 11u);  // N = 0 deletes nothing

    target.removeLogFilesExceptLastN(2);
    std::vector<std::string> expected = {"Other.log", "Setup " + today + " 09-00-00.log",
                                         "Setup " + today + " 10-00-00.log", "Setup.log", "foreign"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir.path()), expected);
    EXPECT_EQ(ReadFile(foreign), "mine");
}

TEST(LogRotation, KeepLogsMarkerBesideTheLog) {
    struct Case {
        const char* marker;
        bool kept;
    } cases[] = {{"keeplogs", true}, {"keeplogs\n", false}, {"", false}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string old = "Setup " + Date(-7) + " 10-00-00.log";
        dir.write(old, "x");
        if (*c.marker) dir.write("osu.trace", c.marker);
        Grow(dir.file("Setup.log"), 10 * kMiB);
        Target t(dir, "log-keeplogs", tavix::INFO);
        ASSERT_TRUE(t.registerIt());
        EXPECT_EQ(fs::exists(dir.file(old)), c.kept) << c.marker;
        EXPECT_EQ(Copies(dir.path(), "Setup").size(), c.kept ? 2u : 1u);
    }
}

TEST(LogRotation, CopyFailsOnWriteErrorAndRefusesLinkedDestinations) {
    TempDir dir;
    std::string source = dir.write("src.log", std::string(10000, 'a'));
    EXPECT_TRUE(tavix::copyContentOfFileToFile(source, dir.file("dst.log"), false));
    EXPECT_EQ(ReadFile(dir.file("dst.log")), std::string(10000, 'a'));
    // A full disk is a failure, so the rotation keeps the live file's content.
    EXPECT_FALSE(tavix::copyContentOfFileToFile(source, "/dev/full", true));
    EXPECT_FALSE(tavix::copyContentOfFileToFile(dir.file("missing"), dir.file("d2"), false));

    std::string victim = dir.write("victim", "keep");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("sym").c_str()), 0);
    EXPECT_TRUE(tavix::copyContentOfFileToFile(source, dir.file("sym"), false));  // the link is replaced
    EXPECT_EQ(ReadFile(victim), "keep");
    ASSERT_EQ(link(victim.c_str(), dir.file("hard").c_str()), 0);
    EXPECT_FALSE(tavix::copyContentOfFileToFile(source, dir.file("hard"), false));
    EXPECT_EQ(ReadFile(victim), "keep");
}

TEST(LogFileUtils, CopyNameAndPathTexts) {
    std::string path = "/var/log/Setup.log";
    ASSERT_TRUE(tavix::appendTimeStampToFile(path));
    std::string stamp;
    tavix::getDatetime(stamp);
    EXPECT_TRUE(path.rfind("/var/log/Setup " + stamp.substr(0, 10), 0) == 0) << path;
    EXPECT_EQ(path.size(), std::string("/var/log/Setup 2024-03-14 09-26-53.log").size());

    std::string ext;
    EXPECT_FALSE(tavix::getFileExtension("/a.b/file", ext));
    EXPECT_TRUE(tavix::getFileExtension("/a/Tavix.log", ext));
    EXPECT_EQ(ext, "log");
    std::string marker = "Tavix.log";
    tavix::changeFileExtension(marker, "trace");
    EXPECT_EQ(marker, "Tavix.trace");
    std::string base;
    tavix::getFilePathBaseName("/a/ROZ.ozu", base);
    EXPECT_EQ(base, "ROZ");
    EXPECT_TRUE(tavix::isFileName("x.log"));
    EXPECT_FALSE(tavix::isFileName("a/x.log"));
}

} // namespace
