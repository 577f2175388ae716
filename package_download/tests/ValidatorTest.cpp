// Validation data written and read back, checked against digests computed by an independent tool
// (Python's hashlib), and the validation files a reader must refuse.
#include "package_download/MD5Validator.h"
#include "package_download/SHA256Validator.h"
#include "package_download/ValidatorFactory.h"

#include "testing/TestSupport.h"
#include "testing/XmlBombs.h"
#include "utility/XMLParser1.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using testing_support::ReadFile;
using testing_support::TempDir;

namespace {

// Fills size bytes from a Mersenne twister seeded with seed, so each case gets the same bytes on
// every run and the two TYPE2 cases, seeded 3000 and 999, get different contents; each byte keeps
// one byte of a 32-bit draw.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

// The per-segment digests of a file as Python computes them, one per line.
std::vector<std::string> HashlibDigests(const std::string& path, const std::string& algorithm, size_t segment) {
    // The script cuts the file into segment-byte pieces, the last one shorter when the size is not
    // a multiple, and prints one lower-case hex digest per piece; algorithm must be the name of a
    // hashlib constructor, such as md5 or sha256.
    std::string script = "import hashlib,sys\n"
                         "d=open(sys.argv[1],'rb').read()\n"
                         "for i in range(0,len(d)," + std::to_string(segment) + "):\n"
                         " print(hashlib." + algorithm + "(d[i:i+" + std::to_string(segment) + "]).hexdigest())\n";
    // The child gets 30 seconds; a nonzero exit records a failure with the child's output, but the
    // lines it did print are still returned and compared.
    auto result = testing_support::RunChild({"/usr/bin/python3", "-c", script, path}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// An empty argument leaves that element out entirely, which is how the refusal cases build files
// lacking a field; the version is always written, and each pair becomes one segment element in the
// given order, with duplicates and non-numeric numbers kept as written.
std::string ValidationXml(const std::string& segmentSize, const std::string& algorithm, const std::string& count,
                          const std::string& last, const std::vector<std::pair<std::string, std::string>>& segments) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<validationInfo>";
    if (!segmentSize.empty()) xml += "<segmentSize>" + segmentSize + "</segmentSize>";
    xml += "<version>1.0</version>";
    if (!algorithm.empty()) xml += "<algorithm>" + algorithm + "</algorithm>";
    if (!count.empty()) xml += "<segmentCount>" + count + "</segmentCount>";
    if (!last.empty()) xml += "<lastSegmentSize>" + last + "</lastSegmentSize>";
    xml += "<segments>";
    for (const auto& [number, digest] : segments) {
        xml += "<segment segmentNumber=\"" + number + "\">" + digest + "</segment>";
    }
    return xml + "</segments></validationInfo>";
}

} // namespace

// Each case writes validation data for a file and reads it back twice: once with a separate XML
// parser, checked against Python's digests, and once through the factory, whose validator must
// pass the file and its segments and refuse altered or missing files.
TEST(Validator, WrittenDataReadsBackAndChecksFilesAndSegments) {
    struct Case {
        const char* algorithm;
        const char* hashlibName;
        size_t digestLength;
        size_t fileSize;
    };
    // The sizes give a short last segment (2500 leaves 500), an exact multiple (3000 leaves a full
    // 1000) and a file smaller than one segment (999).
    for (const Case& c : std::vector<Case>{{"TYPE1", "md5", 32, 2500},
                                            {"TYPE2", "sha256", 64, 3000},
                                            {"TYPE2", "sha256", 64, 999}}) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.fileSize));
        TempDir dir;
        const uint32_t segment = 1000;
        std::string content = RandomBytes(c.fileSize, static_cast<unsigned>(c.fileSize));
        std::string file = dir.write("asset.bin", content);
        std::string xml = dir.file("validation.xml");

        ValidatorFactory factory;
        std::unique_ptr<ValidatorBase> writer(factory.createFromType(c.algorithm));
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->createSignatureFile(file, xml, segment));

        // The file as another reader sees it.
        TavixUtils::XMLParser1 parser;
        ASSERT_TRUE(parser.initWithXMLPath(xml));
        std::string value;
        std::vector<std::string> digests;
        // The digests are compared as a whole ordered list, so the count, the order and the
        // lower-case hex must all match hashlib.
        ASSERT_TRUE(parser.stringValueListForXQuery("/validationInfo/segments/segment", digests));
        EXPECT_EQ(digests, HashlibDigests(file, c.hashlibName, segment));
        EXPECT_EQ(digests[0].size(), c.digestLength);
        ASSERT_TRUE(parser.stringValueForXQuery("/validationInfo/segmentCount", value));
        // Ceiling division: 2500 gives (2500 + 999) / 1000 = 3 segments, and 999 gives 1.
        EXPECT_EQ(value, std::to_string((c.fileSize + segment - 1) / segment));
        ASSERT_TRUE(parser.stringValueForXQuery("/validationInfo/lastSegmentSize", value));
        // An exact multiple reports a full last segment: 3000 gives 1000, not 0, while 2500 gives
        // 500.
        EXPECT_EQ(value, std::to_string(c.fileSize % segment == 0 ? segment : c.fileSize % segment));
        // Segment numbers in the file start at 1, while isSegmentValid below takes indices that
        // start at 0.
        ASSERT_TRUE(parser.stringValueForXQuery("/validationInfo/segments/segment[1]/@segmentNumber", value));
        EXPECT_EQ(value, "1");
        ASSERT_TRUE(parser.stringValueForXQuery("/validationInfo/algorithm", value));
        EXPECT_EQ(value, c.algorithm);

        // The reader gets only the XML path, so its algorithm, size and segment size all come from
        // the validation data.
        std::unique_ptr<ValidatorBase> reader(factory.createFromPath(xml));
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->algorithm(), c.algorithm);
        EXPECT_EQ(reader->getFileSize(), static_cast<int64_t>(c.fileSize));
        EXPECT_EQ(reader->getSegmentSize(), segment);
        EXPECT_TRUE(reader->isAssetValid(file));
        const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
        // The 0-based index of the last segment: 2500 and 3000 give 2, and 999 gives 0. The length
        // passed is what remains: 500, 1000 or 999.
        uint32_t lastIndex = static_cast<uint32_t>((c.fileSize - 1) / segment);
        EXPECT_TRUE(reader->isSegmentValid(bytes + lastIndex * segment,
                                           static_cast<uint32_t>(c.fileSize - lastIndex * segment), lastIndex));
        // An index one past the last segment must fail even with full-length data.
        EXPECT_FALSE(reader->isSegmentValid(bytes, segment, lastIndex + 1)); // no such segment

        // One flipped byte fails its segment and the file; the other segments still pass.
        std::string flipped = content;
        // The lowest bit of the middle byte is flipped: for 2500 this is byte 1250 in segment 1,
        // and for 999 it is byte 499 in segment 0.
        flipped[c.fileSize / 2] ^= 0x01;
        const auto* flippedBytes = reinterpret_cast<const unsigned char*>(flipped.data());
        uint32_t bad = static_cast<uint32_t>((c.fileSize / 2) / segment);
        // min keeps the length inside the file when the bad segment is also the last one; for 999
        // it passes 999, not 1000.
        EXPECT_FALSE(reader->isSegmentValid(flippedBytes + bad * segment,
                                            std::min<uint32_t>(segment,
                                                               static_cast<uint32_t>(c.fileSize - bad * segment)),
                                            bad));
        // Segment 0 still passes unless the flip landed in it. For 999 the bad segment is 0, so
        // this check must fail; for the other sizes it must pass.
        EXPECT_TRUE(reader->isSegmentValid(flippedBytes, std::min<uint32_t>(segment, c.fileSize), 0) == (bad != 0));
        EXPECT_FALSE(reader->isAssetValid(dir.write("flipped.bin", flipped)));
        // Files one byte short, one byte long and absent are all refused, so the whole-file check
        // covers length as well as the digests of the bytes present.
        EXPECT_FALSE(reader->isAssetValid(dir.write("short.bin", content.substr(0, c.fileSize - 1))));
        EXPECT_FALSE(reader->isAssetValid(dir.write("long.bin", content + "x")));
        EXPECT_FALSE(reader->isAssetValid(dir.file("missing.bin")));
    }
}

// Each XML text is written to a fresh file and given to createFromPath; only the cases marked
// accepted may yield a validator.
TEST(Validator, UnusableValidationDataIsRefused) {
    // 32 characters, the length of an MD5 hex digest.
    const std::string good = "0123456789abcdef0123456789abcdef";
    const std::vector<std::pair<std::string, std::string>> two = {{"1", good}, {"2", good}};
    struct Case {
        std::string label;
        std::string xml;
        bool accepted;
    };
    // The first three cases set the bound on the last segment size: equal to the segment size is
    // accepted, one more is refused. The algorithm name is matched case by case.
    std::vector<Case> cases = {
        {"valid", ValidationXml("10", "TYPE1", "2", "5", two), true},
        {"last equals segment size", ValidationXml("10", "TYPE1", "2", "10", two), true},
        {"last one more than segment size", ValidationXml("10", "TYPE1", "2", "11", two), false},
        {"not XML", "segmentSize=10", false},
        {"no algorithm", ValidationXml("10", "", "2", "5", two), false},
        {"lower-case algorithm", ValidationXml("10", "type1", "2", "5", two), false},
        {"unknown algorithm", ValidationXml("10", "TYPE3", "2", "5", two), false},
        {"no segment size", ValidationXml("", "TYPE2", "2", "5", two), false},
        {"zero segment size", ValidationXml("0", "TYPE2", "2", "5", two), false},
        {"negative segment size", ValidationXml("-10", "TYPE2", "2", "5", two), false},
        {"text segment size", ValidationXml("ten", "TYPE2", "2", "5", two), false},
        {"no last size", ValidationXml("10", "TYPE2", "2", "", two), false},
        {"zero last size", ValidationXml("10", "TYPE2", "2", "0", two), false},
        {"no count", ValidationXml("10", "TYPE2", "", "5", two), false},
        {"zero count", ValidationXml("10", "TYPE2", "0", "5", {}), false},
        {"count above segments", ValidationXml("10", "TYPE2", "3", "5", two), false},
        {"count below segments", ValidationXml("10", "TYPE2", "1", "5", two), false},
    };
    // Valid data carrying entities that stand for far more text than the file holds, in a value no
    // reader looks at: the file is refused as a whole.
    std::string carrier = ValidationXml("10", "TYPE1", "2", "5", two);
    // 16 is the length of "<validationInfo>", so the root's opening tag gains a note attribute
    // holding the @REFS@ marker, and the rest of the valid data is unchanged.
    carrier.replace(carrier.find("<validationInfo>"), 16, "<validationInfo note=\"@REFS@\">");
    for (const auto& bomb : testing_support::XmlEntityBombs())
        cases.push_back({"entities: " + bomb.name, testing_support::Arm(bomb, carrier, "validationInfo"), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The factory is a temporary; the unique_ptr owns the validator it returns.
        std::unique_ptr<ValidatorBase> validator(ValidatorFactory().createFromPath(dir.write("v.xml", c.xml)));
        EXPECT_EQ(validator != nullptr, c.accepted);
    }
}

// Segment elements that are malformed or repeated are handled one by one, and digest text is
// compared exactly.
TEST(Validator, SegmentNumbersAndDigestTexts) {
    TempDir dir;
    std::string data = "segment data";
    MD5Validator md5;
    std::string digest;
    // The reference digest of the 12-byte text, in the validator's own hex form.
    ASSERT_TRUE(md5.getSignatureStringOfData(reinterpret_cast<const unsigned char*>(data.data()),
                                             static_cast<uint32_t>(data.size()), digest));
    std::string upper = digest;
    for (auto& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // Numbers 0 and "x" are skipped, a repeated number replaces the earlier digest; the upper-case
    // digest of the right data never matches.
    std::string xml = ValidationXml("100", "TYPE1", "5", "12",
                                    {{"0", digest}, {"x", digest}, {"2", upper}, {"1", "0000"}, {"1", digest}});
    std::unique_ptr<ValidatorBase> validator(ValidatorFactory().createFromPath(dir.write("v.xml", xml)));
    ASSERT_TRUE(validator);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // Index 0 is checked against segment number 1, whose later correct digest replaced "0000".
    // Index 1 is segment 2, stored upper-case, so the same data fails there.
    EXPECT_TRUE(validator->isSegmentValid(bytes, static_cast<uint32_t>(data.size()), 0));
    EXPECT_FALSE(validator->isSegmentValid(bytes, static_cast<uint32_t>(data.size()), 1));
    // 112 is one full segment of 100 plus the last size 12, which matches the two numbers kept (1
    // and 2) rather than the five elements written.
    EXPECT_EQ(validator->getFileSize(), 100 + 12);

    // Hex output needs two characters per byte plus a terminating NUL, so 2 bytes need 5; a 4-byte
    // buffer is refused, and the digits come out lower-case.
    unsigned char raw[2] = {0xAB, 0x01};
    char small[4];
    char exact[5];
    EXPECT_FALSE(md5.getHashValueInHex(raw, 2, small, sizeof small));
    ASSERT_TRUE(md5.getHashValueInHex(raw, 2, exact, sizeof exact));
    EXPECT_STREQ(exact, "ab01");
}
