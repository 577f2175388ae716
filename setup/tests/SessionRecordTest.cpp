#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "setup/KSPIMInterface.h"
#include "setup/SessionRecord.h"
#include "testing/TestSupport.h"

namespace {

TEST(SessionRecord, DigestIsUpperCaseSha1OfSaltedData) {
    // SHA-1("abc") is a published test vector; the salts are checked through a record written below.
    EXPECT_EQ(sha1HexDigest("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(sha1HexDigest(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(SessionRecord, ValidityTable) {
    testing_support::TempDir dir;
    const std::string base = dir.file("KSPIMSession");
    SessionRecord record(base);
    EXPECT_EQ(record.dataPath(), base + "/_data");
    const std::string data = "session data\nline two";
    const std::string digest = sha1HexDigest(std::string(kspim::kSessionSaltHead) + data + kspim::kSessionSaltTail);
    ASSERT_EQ(record.computeDigest(data), digest);

    std::string lower = digest;
    for (auto& c : lower) c = static_cast<char>(tolower(c));

    struct Case {
        const char* what;
        const char* dataText;  // null: no data file
        std::string metadata;  // "<none>": no metadata file
        bool valid;
    };
    const Case cases[] = {
        {"right", data.c_str(), digest, true},
        {"no data file", nullptr, digest, false},
        {"no metadata file", data.c_str(), "<none>", false},
        {"trailing line feed", data.c_str(), digest + "\n", false},
        {"lower case", data.c_str(), lower, false},
        {"data changed by one byte", "session data\nline twO", digest, false},
        {"empty metadata", data.c_str(), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(base);
        if (c.dataText) dir.write("KSPIMSession/_data", c.dataText);
        if (c.metadata != "<none>") dir.write("KSPIMSession/_metadata", c.metadata);
        EXPECT_EQ(record.isValid(), c.valid);
        EXPECT_EQ(record.readData(), c.valid ? data : "");
    }

    // An unreadable data file (a folder in its place) fails the check.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "/_data");
    dir.write("KSPIMSession/_metadata", digest);
    EXPECT_FALSE(record.isValid());

    // An empty data file with its digest is valid but reads as empty.
    std::filesystem::remove_all(base);
    dir.write("KSPIMSession/_data", "");
    dir.write("KSPIMSession/_metadata", record.computeDigest(""));
    EXPECT_TRUE(record.isValid());
    EXPECT_EQ(record.readData(), "");
}

} // namespace
