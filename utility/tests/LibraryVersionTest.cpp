/*
 * Tests for reading versions from dynamic libraries and application bundles, with the log of each
 * call captured by a RecordedLog. Mach-O images are assembled byte by byte: machO lays out a
 * header, two load commands and one section pointing at an embedded property list, and universal
 * wraps such an image behind a big-endian header with the slice at offset 4096. Other cases use an
 * ELF copy of the running test binary with a section added by objcopy, a library built by the
 * project, and Info.plist files inside bundle directories. Versions are compared as five
 * dot-joined components.
 */
#include "utility/FileUtils.h"

#include "utility/tests/RecordingLog.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

using TavixUtils::FileUtils;

namespace {

// Builds a minimal property list whose CFBundleVersion string is the given text.
std::string versionPlist(const std::string& version) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>" + version +
           "</string></dict></plist>";
}

// Writes v as four bytes at offset at, growing s with zeros if needed; little-endian by default,
// so 0x01020304 becomes 04 03 02 01, while big-endian writes 01 02 03 04.
void put32(std::string& s, size_t at, uint32_t v, bool bigEndian = false) {
    if (s.size() < at + 4) s.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i));
}
// Low 32 bits first, then the high 32, giving an eight-byte little-endian value.
void put64(std::string& s, size_t at, uint64_t v) {
    put32(s, at, static_cast<uint32_t>(v));
    put32(s, at + 4, static_cast<uint32_t>(v >> 32));
}
// Reserves a 16-byte name field and copies the name without its terminator; bytes past the name
// are zero only where the resize created them.
void putName(std::string& s, size_t at, const char* name) {
    if (s.size() < at + 16) s.resize(at + 16, '\0');
    memcpy(&s[at], name, strlen(name));
}

// A 64-bit Mach-O image: an unrelated load command, then a __TEXT segment whose one section holds the
// property list (or another section when withPlist is false).
std::string machO(const std::string& plist, bool withPlist = true, uint64_t sectionOffsetOverride = 0) {
    std::string m;
    put32(m, 0, 0xFEEDFACF);
    put32(m, 4, 0x01000007);
    put32(m, 12, 6);   // a shared library
    put32(m, 16, 2);   // two load commands
    // The load commands total 176 bytes: 24 for the first, plus 72 for the segment and 80 for its
    // section record.
    put32(m, 20, 24 + 152);
    // Command 1: something else, 24 bytes.
    put32(m, 32, 0x2);
    put32(m, 36, 24);
    // Command 2: 64-bit segment "__TEXT" with one 80-byte section record.
    size_t seg = 56;
    // The segment starts at 56, right after the 32-byte header and the 24-byte first command.
    put32(m, seg, 0x19);
    put32(m, seg + 4, 72 + 80);
    putName(m, seg + 8, "__TEXT");
    put32(m, seg + 64, 1);
    size_t sect = seg + 72;
    putName(m, sect, withPlist ? "__info_plist" : "__text");
    putName(m, sect + 16, "__TEXT");
    // Section data starts at 208 (56 + 72 + 80), directly after the section record; the record
    // stores its size and offset, and a non-zero override points the offset elsewhere, such as
    // past the end of the file.
    size_t dataAt = sect + 80;
    put64(m, sect + 40, plist.size());
    put32(m, sect + 48, static_cast<uint32_t>(sectionOffsetOverride ? sectionOffsetOverride : dataAt));
    // The image is padded with zeros up to 208 so the property list begins exactly at the recorded
    // offset.
    m.resize(dataAt);
    return m + plist;
}

// Builds a big-endian header naming one slice, whose size is the slice length and whose offset is
// 4096; zeros fill up to that offset before the slice is appended.
std::string universal(const std::string& slice) {
    std::string f;
    put32(f, 0, 0xCAFEBABE, true);
    put32(f, 4, 1, true);
    put32(f, 8, 0x01000007, true);
    put32(f, 12, 3, true);
    put32(f, 16, 4096, true);
    put32(f, 20, static_cast<uint32_t>(slice.size()), true);
    put32(f, 24, 12, true);
    f.resize(4096, '\0');
    return f + slice;
}

// Joins all five components with dots, so a version read as 2.3.4 prints as 2.3.4.0.0.
std::string joined(const StringUtils::PackageVersion& v) {
    std::string s;
    for (int i = 0; i < 5; ++i) s += (i ? "." : "") + std::to_string(v.components[i]);
    return s;
}

class LibraryVersionTest : public ::testing::Test {
protected:
    // Writes bytes under the test's temporary directory and returns the full path.
    std::string file(const std::string& name, const std::string& bytes) { return dir_.write(name, bytes); }
    // Each test has one directory and one recorded log, so later checks can search the messages
    // from any earlier call.
    testing_support::TempDir dir_{"versions"};
    utility_test::RecordedLog log_{"versions-test"};
};

TEST_F(LibraryVersionTest, MachOThinAndUniversal) {
    struct {
        const char* name;
        std::string bytes;
        bool ok;
        const char* logged;
    } cases[] = {
        {"thin", machO(versionPlist("5.7.0.1307")), true, "Version for the dylib %s successfully obtained"},
        {"fat", universal(machO(versionPlist("5.7.0.1307"))), true, "Dynamic library is universal"},
        {"no section", machO(versionPlist("1.2"), false), false, "Error Failed to get the dylib %s  version"},
        {"section outside", machO(versionPlist("1.2"), true, 1u << 30), false, "Error Failed to get the dylib %s  version"},
        {"thin 32-bit", std::string("\xCE\xFA\xED\xFE", 4) + std::string(60, '\0'), false,
         "Error Failed to get the dylib %s  version"},
        {"fat with 32-bit first slice", universal(std::string("\xCE\xFA\xED\xFE", 4) + std::string(60, '\0')), false,
         "magic value of dylib not matched feedface"},
        {"plist without the key", machO("<plist><dict><key>Other</key><string>1</string></dict></plist>"), false,
         "Error Failed to get the dylib %s  version"},
        {"empty", "", false, "Error Failed map the dylib %s while getting its version"},
    };
    // Each case writes its bytes to a file named after the case, checks the result and, on
    // success, the version, then looks for the expected message with its first %s replaced by that
    // file's path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file(c.name, c.bytes);
        StringUtils::PackageVersion v;
        EXPECT_EQ(FileUtils::GetDynamicLibraryVersion(path, v, log_.logger()), c.ok);
        if (c.ok) {
            EXPECT_EQ(joined(v), "5.7.0.1307.0");
        }
        std::string expected = c.logged;
        auto at = expected.find("%s");
        if (at != std::string::npos) expected.replace(at, 2, path);
        EXPECT_TRUE(log_.target().contains(expected)) << log_.target().all();
    }
    // These come from the walk over the load commands of the good images, so they are checked once
    // after the loop.
    EXPECT_TRUE(log_.target().contains("Type of load command 0x2"));
    EXPECT_TRUE(log_.target().contains("Segment loaded: __TEXT and it contains sections: 1"));
    StringUtils::PackageVersion v;
    // A file that does not exist fails at the open step, with its own message, before any mapping.
    EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(dir_.file("missing"), v, log_.logger()));
    EXPECT_TRUE(log_.target().contains("Error Failed open the dylib " + dir_.file("missing") + " while getting its version"));
}

TEST_F(LibraryVersionTest, ElfSectionOfThisPlatform) {
    // Skipped rather than failed where objcopy is not installed.
    if (access("/usr/bin/objcopy", X_OK) != 0) GTEST_SKIP() << "objcopy is missing";
    std::string plist = file("info.plist", versionPlist("2.3.4"));
    std::string library = dir_.file("libengine.so");
    // Copies the running test executable to libengine.so, adding a section named __info_plist that
    // holds the plist file's bytes.
    auto r = testing_support::RunChild(
        {"/usr/bin/objcopy", "--add-section", "__info_plist=" + plist, "/proc/self/exe", library}, std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    StringUtils::PackageVersion v;
    ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(library, v, log_.logger()));
    EXPECT_EQ(joined(v), "2.3.4.0.0");
    // The same binary without the section.
    EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion("/proc/self/exe", v, log_.logger()));
}

// A library built by this project with its version section.
TEST_F(LibraryVersionTest, BuiltLibraryCarriesItsVersion) {
    // The fixture library sits in the build's binary directory and carries version 4.5.6.7.
    StringUtils::PackageVersion v;
    ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(testing_support::BinDir() + "/libutility_versioned_fixture.so", v,
                                                    log_.logger()));
    EXPECT_EQ(joined(v), "4.5.6.7.0");
}

TEST_F(LibraryVersionTest, ApplicationVersionFromBundle) {
    // Only A.app's CFBundleShortVersionString succeeds; B.app has only CFBundleVersion, C.app has
    // no dict and D.app does not exist, and each of these failures leaves version as it was.
    file("A.app/Contents/Info.plist",
         "<plist><dict><key>CFBundleShortVersionString</key><string>6.1</string></dict></plist>");
    file("B.app/Contents/Info.plist", "<plist><dict><key>CFBundleVersion</key><string>6.1</string></dict></plist>");
    file("C.app/Contents/Info.plist", "<plist><array/></plist>");
    std::string version = "unchanged";
    EXPECT_TRUE(FileUtils::getApplicationVersion(dir_.file("A.app"), version));
    EXPECT_EQ(version, "6.1");
    version = "unchanged";
    for (const char* bundle : {"B.app", "C.app", "D.app"}) {
        EXPECT_FALSE(FileUtils::getApplicationVersion(dir_.file(bundle), version)) << bundle;
        EXPECT_EQ(version, "unchanged");
    }
}

} // namespace
