/*
 * Tests the property-list reader and writer. It covers parsing XML text into a PlistValue tree,
 * refusing malformed, too deeply nested or oversized input, and round-tripping a tree through a
 * file. Most failing cases pre-fill the output value and then check that it is unchanged, so
 * ParsePlist must assign its result only on success. The entity tests cover an external entity and
 * a set of expansion bombs from testing_support. The bombs are fed both as text and through
 * ReadPlistFile.
 */
#include "platform/PropertyList.h"

#include "testing/TestSupport.h"
#include "testing/XmlBombs.h"

#include <gtest/gtest.h>

using tavix::platform::PlistValue;

namespace {

TEST(PropertyListTest, ReadsEveryKindAndWritesItBack) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleVersion</key><string>5.7.0.1307</string>
  <key>Count</key><integer>-42</integer>
  <key>Ratio</key><real>0.25</real>
  <key>On</key><true/>
  <key>Off</key><false/>
  <key>When</key><date>2024-01-02T03:04:05Z</date>
  <key>Blob</key><data>AAEC
  /w==</data>
  <key>List</key><array><string>a &amp; b</string><dict/></array>
  <key>Count</key><integer>0x10</integer>
</dict>
</plist>)";
    PlistValue v;
    ASSERT_TRUE(tavix::platform::ParsePlist(xml, v));
    ASSERT_EQ(v.type, PlistValue::Dictionary);
    EXPECT_EQ(v.stringFor("CFBundleVersion"), "5.7.0.1307");
    // The dictionary holds Count twice. The later entry, 0x10, gives 16 rather than -42, so a
    // duplicate key keeps its last value and integers accept a 0x prefix.
    EXPECT_EQ(v.find("Count")->integer, 16);  // the later of two equal keys
    EXPECT_DOUBLE_EQ(v.find("Ratio")->real, 0.25);
    EXPECT_TRUE(v.find("On")->boolean);
    EXPECT_FALSE(v.find("Off")->boolean);
    EXPECT_EQ(v.find("When")->text, "2024-01-02T03:04:05Z");
    // The base64 text spans a line break and decodes to bytes that include a NUL, so the expected
    // string is built with an explicit length of 4.
    EXPECT_EQ(v.find("Blob")->text, std::string("\x00\x01\x02\xff", 4));
    ASSERT_EQ(v.find("List")->items.size(), 2u);
    EXPECT_EQ(v.find("List")->items[0].text, "a & b");
    EXPECT_EQ(v.stringFor("Missing", "fallback"), "fallback");
    // stringFor returns the fallback both when the key is absent and when it holds a value that is
    // not a string.
    EXPECT_EQ(v.stringFor("Count", "not a string"), "not a string");

    testing_support::TempDir dir("plist");
    ASSERT_TRUE(tavix::platform::WritePlistFile(dir.file("out.plist"), v));
    PlistValue again;
    ASSERT_TRUE(tavix::platform::ReadPlistFile(dir.file("out.plist"), again));
    // Comparing the written text of both trees checks the whole round trip at once rather than
    // field by field.
    EXPECT_EQ(tavix::platform::WritePlist(again), tavix::platform::WritePlist(v));
    EXPECT_EQ(again.find("Blob")->text, v.find("Blob")->text);
}

TEST(PropertyListTest, RefusesWhatIsNotAPropertyList) {
    const char* bad[] = {
        "",
        "not xml",
        "<plist><dict><key>a</key></dict></plist>",                  // key without value
        "<plist><dict><string>x</string></dict></plist>",            // value without key
        "<plist><integer>x</integer></plist>",
        "<plist><data>@@@</data></plist>",
        "<plist><unknown/></plist>",
        "<plist></plist>",
    };
    for (const char* text : bad) {
        // Pre-filling the output lets each case check that a refused parse left it untouched.
        PlistValue v = PlistValue::makeString("kept");
        EXPECT_FALSE(tavix::platform::ParsePlist(text, v)) << text;
        EXPECT_EQ(v.text, "kept") << text;
    }
    // Deep nesting is refused instead of exhausting the stack.
    std::string deep;
    // 2000 nested arrays, each closed in turn, so only the depth makes the document unacceptable.
    for (int i = 0; i < 2000; ++i) deep += "<array>";
    for (int i = 0; i < 2000; ++i) deep += "</array>";
    PlistValue v;
    EXPECT_FALSE(tavix::platform::ParsePlist("<plist>" + deep + "</plist>", v));
}

TEST(PropertyListTest, NoExternalEntities) {
    testing_support::TempDir dir("plist-xxe");
    std::string secret = dir.write("secret", "TOPSECRET");
    std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" + secret +
                      "\">]><plist><string>&x;</string></plist>";
    PlistValue v;
    // The parser may refuse such a document or accept it; either way, the file's contents must
    // never appear in the value.
    if (tavix::platform::ParsePlist(xml, v)) {
        EXPECT_EQ(v.text.find("TOPSECRET"), std::string::npos);
    }
}

// Entities that stand for far more text than the property list holds: refused, from text and from a file.
TEST(PropertyListTest, EntityExpansionBeyondTheBoundIsRefused) {
    testing_support::TempDir dir("plist-bomb");
    for (const auto& bomb : testing_support::XmlEntityBombs()) {
        SCOPED_TRACE(bomb.name);
        const std::string xml = testing_support::Arm(
            bomb, "<?xml version=\"1.0\"?><plist><dict><key>k</key><string>@REFS@</string></dict></plist>", "plist");
        PlistValue v = PlistValue::makeString("kept");
        EXPECT_FALSE(tavix::platform::ParsePlist(xml, v));
        EXPECT_EQ(v.text, "kept");
        // The same text written to disk must be refused by the file reader as well.
        EXPECT_FALSE(tavix::platform::ReadPlistFile(dir.write("bomb.plist", xml), v));
    }
    // A short entity used a few times still reads.
    PlistValue v;
    // A small entity used twice stays within the bound, so ordinary internal entities still
    // expand.
    ASSERT_TRUE(tavix::platform::ParsePlist(
        "<!DOCTYPE plist [<!ENTITY n \"name\">]><plist><string>&n;-&n;</string></plist>", v));
    EXPECT_EQ(v.text, "name-name");
}

} // namespace
