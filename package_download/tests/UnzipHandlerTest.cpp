// Extraction of real archives written by an independent generator: every entry kind, hostile archives,
// damaged archives, resource-fork entries, single-entry extraction from a file that is still changing.
#include "package_download/UnzipHandler.h"

#include "package_download/tests/ZipFixture.h"
#include "platform/PlatformSettings.h"
#include "testing/TestSupport.h"
#include "utility/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

namespace {

// One callback report copied out of ZLibCBData, so it can be checked after the extraction: the
// kind, the entry name, the output path and the byte count.
struct Event {
    int kind;
    std::string name;
    std::string path;
    uint64_t bytes;
};

// Passed as userData to Record, which appends every report here in the order it arrives; skipName
// and failName steer what Record answers for a kind-1 report.
struct Recorder {
    std::vector<Event> events;
    std::string skipName; // answered 2 at kind 1
    std::string failName; // answered 1 at kind 1
    // Sums the bytes of kind-2 reports only. In the first test that is 12 + 10 + 300000 + 700000,
    // the sizes of the written file entries; links and folders add nothing.
    uint64_t bytes() const {
        uint64_t total = 0;
        for (const auto& e : events) {
            total += e.kind == 2 ? e.bytes : 0;
        }
        return total;
    }
};

// The callback handed to setCallback. It records every report first, then answers only at kind 1:
// 2 when the entry name equals skipName, 1 when it equals failName, and 0 otherwise. Skip is
// tested before fail, so a name set in both is skipped.
ZLibCallbackAction Record(ZLibCBData* data) {
    auto* recorder = static_cast<Recorder*>(data->userData);
    recorder->events.push_back({data->kind, data->entryName, data->outputPath, data->bytes});
    if (data->kind == 1 && recorder->skipName == data->entryName) {
        return 2;
    }
    if (data->kind == 1 && recorder->failName == data->entryName) {
        return 1;
    }
    return 0;
}

// Collects the library's log lines while it lives (the process-wide log function).
class CapturedLines {
public:
    // Installs the static Sink as the library's logger. The destructor removes it, so lines are
    // only collected while an instance exists.
    CapturedLines() { TavixUtils::SetLogger(&CapturedLines::Sink, nullptr); }
    ~CapturedLines() { TavixUtils::SetLogger(nullptr, nullptr); }
    void clear() { Lines().clear(); }
    // Counts lines that contain text at least once, not the total number of occurrences. Five
    // lines each holding the text twice give 5.
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& line : Lines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    // A function-local static, because Sink is a plain function with no instance to write to;
    // every instance shares this one list, so clear() it before each measurement.
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    // Only the format and its variadic arguments are used; the five leading arguments are ignored.
    // vsnprintf cuts a line at 1023 characters, which is enough for the prefix match in count().
    static int Sink(int, const char*, const char*, const char*, const char*, const char* format, ...) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        Lines().push_back(text);
        return 0;
    }
};

// Uses lstat, so a link yields its own mode rather than its target's. A failed call records a
// non-fatal failure and returns the zeroed mode, which passes no S_IS check.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// The error is swallowed, so a path that is not a link gives an empty string instead of throwing.
std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

std::string Attribute(const std::string& path, const char* name) {
    char value[256];
    ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(size));
}

// Every path below root (relative), links not followed.
std::set<std::string> Tree(const std::string& root) {
    // The error_code constructor leaves the end iterator on failure, so a root that does not exist
    // yields an empty set; several tests use that to show dest was never made. Links to folders
    // are listed but not descended into.
    std::set<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        found.insert(fs::relative(it->path(), root).string());
    }
    return found;
}

// The events' names of one kind, in order.
std::vector<std::string> Names(const Recorder& recorder, int kind) {
    // Keeps the recorder's order and any duplicates, so callers can check sequences such as the
    // order in which links finish.
    std::vector<std::string> names;
    for (const auto& e : recorder.events) {
        if (e.kind == kind) {
            names.push_back(e.name);
        }
    }
    return names;
}

} // namespace

// The archive lists b_link before a_link, names one file with a backslash, and gives two link
// records the same name "dup". The checks show that the backslash acts as a separator, that links
// are made after all files, and that the first record for a path is the one kept.
TEST(UnzipHandler, PlainEntriesRoundTripWithModesAndDeferredLinks) {
    TempDir dir;
    auto archive = zipfixture::Make(dir, "plain.zip", R"({"entries": [
        {"name": "b_link", "kind": "symlink", "target": "docs/zfile.txt"},
        {"name": "a_link", "kind": "symlink", "target": "bin/tool"},
        {"name": "docs/"},
        {"name": "docs/zfile.txt", "data": "points here\n"},
        {"name": "bin\\tool", "data": "#!/bin/sh\n", "mode": 33261},
        {"name": "blob.bin", "method": "store", "random": {"size": 300000, "seed": 7}},
        {"name": "text.txt", "random": {"size": 700000, "seed": 8, "text": true}},
        {"name": "empty.txt", "data": ""},
        {"name": "docs/private/", "mode": 16832},
        {"name": "dup", "kind": "symlink", "target": "docs/zfile.txt"},
        {"name": "dup", "kind": "symlink", "target": "bin/tool"}]})");
    // dir.file only builds a path inside the temporary folder; unzip creates dest itself.
    std::string dest = dir.file("dest");
    UnzipHandler handler;
    Recorder recorder;
    handler.setCallback(Record, &recorder);
    // The third argument is the flatten flag; false keeps the entries' folders, as
    // FlattenAndEntriesWithoutUnixModes shows by contrast.
    ASSERT_TRUE(handler.unzip(archive.path.c_str(), dest.c_str(), false, UnzipHandler::kEntryMode));

    EXPECT_EQ(ReadFile(dest + "/docs/zfile.txt"), "points here\n");
    EXPECT_EQ(ReadFile(dest + "/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(ReadFile(dest + "/blob.bin").size(), 300000u);
    EXPECT_EQ(ReadFile(dest + "/text.txt").size(), 700000u);
    EXPECT_EQ(ReadFile(dest + "/empty.txt"), "");
    // Mode 33261 is octal 0100755: a regular file with permissions 0755, which is what is left
    // after masking with 07777.
    EXPECT_EQ(ModeOf(dest + "/bin/tool") & 07777, 0755u);
    // Mode 16832 is octal 040700, a folder with 0700; the folder keeps it even though docs/private
    // was written after docs/.
    EXPECT_EQ(ModeOf(dest + "/docs/private") & 07777, 0700u);
    EXPECT_TRUE(S_ISLNK(ModeOf(dest + "/b_link")));
    EXPECT_EQ(LinkTarget(dest + "/b_link"), "docs/zfile.txt");
    // ReadFile follows a_link to bin/tool. This only works because the link is made after the file
    // it points to, even though the archive lists the link first.
    EXPECT_EQ(ReadFile(dest + "/a_link"), "#!/bin/sh\n");
    EXPECT_EQ(LinkTarget(dest + "/dup"), "docs/zfile.txt"); // the first record of a path wins
    // The generator's own content for the binary and text entries, compared byte for byte.
    auto again = zipfixture::Make(dir, "again.zip", R"({"entries": [
        {"name": "blob.bin", "method": "store", "random": {"size": 300000, "seed": 7}},
        {"name": "text.txt", "random": {"size": 700000, "seed": 8, "text": true}}]})");
    std::string check = dir.file("check");
    // A second, independent extraction of the same seeds gives a reference, so blob.bin and
    // text.txt are compared byte for byte, not only by size.
    ASSERT_TRUE(UnzipHandler().unzip(again.path.c_str(), check.c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_EQ(ReadFile(check + "/blob.bin"), ReadFile(dest + "/blob.bin"));
    EXPECT_EQ(ReadFile(check + "/text.txt"), ReadFile(dest + "/text.txt"));

    // Links come last, in byte order of their paths; every written byte was reported.
    std::vector<std::string> finished = Names(recorder, 3);
    ASSERT_GE(finished.size(), 3u);
    EXPECT_EQ(finished[finished.size() - 3], "a_link");
    EXPECT_EQ(finished[finished.size() - 2], "b_link");
    EXPECT_EQ(finished.back(), "dup");
    // "points here\n" is 12 bytes and "#!/bin/sh\n" is 10; empty.txt reports 0 and the links
    // report no kind-2 bytes.
    EXPECT_EQ(recorder.bytes(), 12u + 10u + 300000u + 700000u);
    // One kind-1 report for each of the five file entries (zfile.txt, tool, blob.bin, text.txt,
    // empty.txt); folders and links give none.
    EXPECT_EQ(Names(recorder, 1).size(), 5u);
}

// Each LZMA2 entry is checked against the same seed extracted from an ordinary archive, so the
// decoder must reproduce the generator's bytes exactly.
TEST(UnzipHandler, Lzma2EntriesRoundTrip) {
    TempDir dir;
    auto archive = zipfixture::Make(dir, "lzma.zip", R"({"entries": [
        {"name": "big.txt", "method": "store", "lzma2": true, "random": {"size": 1500000, "seed": 3, "text": true}},
        {"name": "sub/", "mode": 16877},
        {"name": "sub/deflated.bin", "method": "deflate", "lzma2": true, "lzma_dict": 65536,
         "random": {"size": 200000, "seed": 4}},
        {"name": "sub/none.txt", "method": "store", "lzma2": true, "data": ""},
        {"name": "zero-size-field.txt", "method": "store", "lzma2": true, "lzma_size": "0",
         "random": {"size": 1000, "seed": 5, "text": true}},
        {"name": "tool", "method": "store", "lzma2": true, "data": "run", "mode": 33261},
        {"name": "tool-link", "kind": "symlink", "target": "tool"}]})");
    // The reference archive uses plain entries with the same seeds and sizes, so its extraction
    // gives the expected content.
    auto plain = zipfixture::Make(dir, "plain.zip", R"({"entries": [
        {"name": "big.txt", "random": {"size": 1500000, "seed": 3, "text": true}},
        {"name": "deflated.bin", "random": {"size": 200000, "seed": 4}},
        {"name": "zero.txt", "random": {"size": 1000, "seed": 5, "text": true}}]})");
    std::string dest = dir.file("dest");
    std::string reference = dir.file("reference");
    // The reference is extracted with the default entry mode and needs no LZMA2 support.
    ASSERT_TRUE(UnzipHandler().unzip(plain.path.c_str(), reference.c_str(), false, UnzipHandler::kEntryMode));

    UnzipHandler handler;
    // Entry mode 1 turns on LZMA2 decoding; DamagedArchivesFailWithTheirCode and the limits test
    // pass 1 for every LZMA2 case as well.
    handler.setZipEntryMode(1);
    Recorder recorder;
    handler.setCallback(Record, &recorder);
    ASSERT_TRUE(handler.unzip(archive.path.c_str(), dest.c_str(), false, UnzipHandler::kEntryMode))
        << handler.lastError();
    EXPECT_EQ(ReadFile(dest + "/big.txt"), ReadFile(reference + "/big.txt"));
    EXPECT_EQ(ReadFile(dest + "/sub/deflated.bin"), ReadFile(reference + "/deflated.bin"));
    // This entry's size field is "0", yet all 1000 bytes must come out, equal to the reference.
    EXPECT_EQ(ReadFile(dest + "/zero-size-field.txt"), ReadFile(reference + "/zero.txt"));
    EXPECT_EQ(ReadFile(dest + "/sub/none.txt"), "");
    // tool-link is read through the link, so the link must exist and point at the decoded "run".
    EXPECT_EQ(ReadFile(dest + "/tool-link"), "run");
    EXPECT_EQ(ModeOf(dest + "/tool") & 07777, 0755u);
    // 1500000 + 200000 + 1000 + 3 bytes; "run" is the 3, while none.txt and the link add nothing.
    EXPECT_EQ(recorder.bytes(), 1500000u + 200000u + 1000u + 3u);

    // Any other entry mode reads no data: file entries are made empty and count as extracted.
    UnzipHandler empty;
    // Mode 7 stands for any value other than 0 and 1; unzip still succeeds, but each file is
    // created empty.
    empty.setZipEntryMode(7);
    ASSERT_TRUE(empty.unzip(plain.path.c_str(), dir.file("empty").c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_EQ(ReadFile(dir.file("empty/big.txt")), "");
    EXPECT_EQ(ReadFile(dir.file("empty/zero.txt")), "");
}

// Each hostile archive is extracted into dir/dest, which already holds two links leading out of it;
// afterwards nothing outside dest has changed, nothing inside has a setuid/setgid bit, and every link
// inside resolves inside.
TEST(UnzipHandler, HostileArchivesLeaveNothingOutsideTheDestination) {
    // succeeds is the expected return of unzip; entryMode 1 is used only for the LZMA2 cases.
    struct Case {
        const char* label;
        std::string entries; // %OUT% is the outside folder's absolute path
        bool succeeds;
        int entryMode;
    };
    // Every case is placed in a fresh temporary folder. "pre" points at ../outside and "prefile"
    // at ../outside/target, so entries that go through those links would land outside dest.
    const std::vector<Case> cases = {
        {"parent name", R"({"name": "../evil.txt", "data": "x"})", false, 0},
        {"parent inside name", R"({"name": "a/../../evil.txt", "data": "x"})", false, 0},
        {"backslash parents", R"({"name": "..\\..\\evil.txt", "data": "x"})", false, 0},
        {"absolute name", R"({"name": "%OUT%/abs.txt", "data": "x"})", false, 0},
        {"absolute folder", R"({"name": "%OUT%/absdir/"})", false, 0},
        {"lzma2 parent name", R"({"name": "../evil.txt", "lzma2": true, "method": "store", "data": "x"})", false, 1},
        {"absolute link", R"({"name": "etc", "kind": "symlink", "target": "/etc"})", false, 0},
        {"climbing link", R"({"name": "up", "kind": "symlink", "target": "sub/../../.."})", false, 0},
        {"link above destination", R"({"name": "a/up", "kind": "symlink", "target": "../../outside"})", false, 0},
        // x leads back to the destination; ".." after it would leave, though counting looks fine.
        {"link through link", R"({"name": "p/a/b/x", "kind": "symlink", "target": "../../.."},
                                 {"name": "p/y", "kind": "symlink", "target": "a/b/x/.."})", false, 0},
        {"link name outside", R"({"name": "../l", "kind": "symlink", "target": "dest"})", false, 0},
        {"write through existing folder link", R"({"name": "pre/evil.txt", "data": "x"})", false, 0},
        {"folder through existing link", R"({"name": "pre/newdir/"})", false, 0},
        {"resource fork outside", R"({"name": "__MACOSX/../._evil", "kind": "appledouble", "resource_fork": "r"})",
         false, 0},
        {"resource fork onto a link", R"({"name": "__MACOSX/._prefile", "kind": "appledouble",
                                          "attrs": {"k": "v"}})", false, 0},
        {"file replaces existing link", R"({"name": "prefile", "data": "new"})", true, 0},
        {"setuid and setgid modes", R"({"name": "suid", "data": "x", "mode": 36333},
                                       {"name": "sgid/", "mode": 18431},
                                       {"name": "sgid/f", "data": "y", "mode": 35309})", true, 0},
        {"setuid lzma2 entry", R"({"name": "suid2", "lzma2": true, "method": "store", "data": "x",
                                   "mode": 36333})", true, 1},
        {"link inside is kept", R"({"name": "a/b/ok", "kind": "symlink", "target": "../../prefile"})", true, 0},
    };
    // Each case gets its own TempDir, so what one case leaves behind never affects the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string outside = dir.file("outside");
        std::string dest = dir.file("dest");
        dir.write("outside/target", "keep");
        fs::create_directories(dest);
        // The two planted links are relative to dest, so both resolve into the outside folder next
        // to it.
        fs::create_symlink("../outside", dest + "/pre");
        fs::create_symlink("../outside/target", dest + "/prefile");
        std::string entries = c.entries;
        // at is set in the loop condition and every "%OUT%" (5 characters) is replaced, so a case
        // may name the outside folder more than once.
        for (size_t at; (at = entries.find("%OUT%")) != std::string::npos;) {
            entries.replace(at, 5, outside);
        }
        auto archive = zipfixture::Make(dir, "hostile.zip", "{\"entries\": [" + entries + "]}");
        // Snapshot taken after the archive is written, so the archive file itself does not count
        // as something that appeared.
        std::set<std::string> before = Tree(dir.path());

        UnzipHandler handler;
        handler.setZipEntryMode(c.entryMode);
        // With {20, 1}, FolderCreationRules sees 20 attempts for a folder that cannot be made; the
        // small first value here keeps refused folder creations short.
        handler.setTiming({2, 1});
        EXPECT_EQ(handler.unzip(archive.path.c_str(), dest.c_str(), false, UnzipHandler::kEntryMode), c.succeeds)
            << handler.lastError();
        if (!c.succeeds) {
            // Every refused case must leave a nonzero error code, not only a false return.
            EXPECT_NE(handler.lastError(), 0);
        }

        // The outside folder must still hold only target, with its content and no user.k
        // attribute; that attribute would come from the resource-fork case written through
        // prefile.
        EXPECT_EQ(Tree(outside), (std::set<std::string>{"target"}));
        EXPECT_EQ(ReadFile(outside + "/target"), "keep");
        EXPECT_EQ(Attribute(outside + "/target", "user.k"), "<none>");
        // rfind(prefix, 0) == 0 is a prefix test. Any path outside dest must already be in the
        // earlier snapshot.
        for (const std::string& path : Tree(dir.path())) {
            if (path.rfind("dest", 0) != 0) {
                EXPECT_TRUE(before.count(path)) << "appeared outside the destination: " << path;
            }
        }
        // Links are resolved against the canonical form of dest, so any symlinks in the temporary
        // path itself do not break the prefix comparison.
        std::string realDest = fs::canonical(dest).string();
        for (const std::string& relative : Tree(dest)) {
            std::string path = dest + "/" + relative;
            // 06000 is the setuid and setgid bits; none may survive on anything made inside dest,
            // folders included.
            EXPECT_EQ(ModeOf(path) & 06000, 0u) << relative;
            // The two planted links are excluded because they point outside on purpose. In the
            // "file replaces existing link" case prefile has become a regular file and fails
            // S_ISLNK anyway.
            if (S_ISLNK(ModeOf(path)) && relative != "pre" && relative != "prefile") {
                std::error_code ec;
                // weakly_canonical follows every link along the path, so a chain such as p/y
                // through x is judged by where it really ends.
                fs::path resolved = fs::weakly_canonical(path, ec);
                EXPECT_EQ(resolved.string().rfind(realDest, 0), 0u) << relative << " -> " << resolved;
            }
        }
    }
}

// Mode 36333 is 0106755 and 18431 is 043777; only the setuid and setgid bits are cleared, and the
// rest of the permissions stay.
TEST(UnzipHandler, SetuidBitsAreMaskedButPermissionsKept) {
    TempDir dir;
    auto archive = zipfixture::Make(dir, "modes.zip", R"({"entries": [
        {"name": "suid", "data": "x", "mode": 36333}, {"name": "sgid/", "mode": 18431}]})");
    std::string dest = dir.file("dest");
    ASSERT_TRUE(UnzipHandler().unzip(archive.path.c_str(), dest.c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_EQ(ModeOf(dest + "/suid") & 07777, 0755u);   // from 06755
    EXPECT_EQ(ModeOf(dest + "/sgid") & 07777, 0777u);   // from 043777
}

TEST(UnzipHandler, DamagedArchivesFailWithTheirCode) {
    struct Case {
        const char* label;
        std::string recipe;
        int entryMode;
        // A set, because some damage is legitimately caught by different checks depending on where
        // it lands, for example inflate failing or the CRC not matching.
        std::set<int> codes;
    };
    // Two stored five-byte entries give the small, predictable layout that the truncate and
    // flip_abs cases cut or damage.
    const std::string two = R"({"name": "a.txt", "method": "store", "data": "hello"},
                               {"name": "b.txt", "method": "store", "data": "hello"})";
    // 200000 bytes of generated text, spliced into several recipes as the payload of one entry.
    const std::string text = R"("random": {"size": 200000, "seed": 9, "text": true})";
    const std::vector<Case> cases = {
        {"cut before the directory", "{\"entries\": [" + two + "], \"truncate\": 60}", 0, {UNZ_BADZIPFILE}},
        {"end record cut", "{\"entries\": [" + two + "], \"truncate\": -10}", 0, {UNZ_BADZIPFILE}},
        {"no entries", R"({"entries": []})", 0, {UNZ_BADZIPFILE}},
        // Second central record's signature damaged: the directory cannot be read to its end.
        {"damaged directory", "{\"entries\": [" + two + "], \"flip_abs\": [131]}", 0, {UNZ_BADZIPFILE}},
        {"stored CRC mismatch", R"({"entries": [{"name": "a", "method": "store", "data": "hello", "crc": 1}]})", 0,
         {UNZ_CRCERROR}},
        {"deflated byte flipped",
         R"({"entries": [{"name": "a", )" + text + R"(}], "flip": [{"entry": 0, "offset": 200}]})",
         0, {Z_DATA_ERROR, UNZ_CRCERROR}},
        {"lzma2 stream cut short", R"({"entries": [{"name": "a", "method": "store", "lzma2": true, "lzma_cut": 3, )" +
                                       text + "}]}", 1, {UnzipHandler::kErrorLzma}},
        {"lzma2 byte flipped", R"({"entries": [{"name": "a", "method": "store", "lzma2": true, )" + text +
                                   R"(}], "flip": [{"entry": 0, "offset": 300}]})", 1,
         {UnzipHandler::kErrorLzma, UNZ_CRCERROR}},
        {"lzma2 larger than its size", R"({"entries": [{"name": "a", "method": "store", "lzma2": true,
                                           "lzma_size": "10", )" + text + "}]}", 1, {UnzipHandler::kErrorLzma}},
        {"lzma2 without size field", R"({"entries": [{"name": "a", "method": "store", "lzma2": true, "extra": "",
                                         "data": "abc"}]})", 1, {UnzipHandler::kErrorFormat}},
        {"lzma2 bad property byte", R"({"entries": [{"name": "a", "method": "store", "lzma2": true,
                                        "lzma_property": 41, "data": "abc"}]})", 1, {UnzipHandler::kErrorLzma}},
        {"lzma2 CRC mismatch", R"({"entries": [{"name": "a", "method": "store", "lzma2": true, "crc": 5,
                                   "data": "abc"}]})", 1, {UNZ_CRCERROR}},
        // Data that ends before the declared size, with a CRC that does not match either: the reader
        // stops there without checking the CRC, so only the byte count shows it.
        {"stored data short of its size",
         R"({"entries": [{"name": "a", "method": "store", "data": "hello", "size": 9, "crc": 1}]})", 0,
         {UnzipHandler::kErrorSize}},
        {"deflated data short of its size",
         R"({"entries": [{"name": "a", )" + text + R"(, "size": 300000, "crc": 1}]})", 0, {UnzipHandler::kErrorSize}},
        {"link short of its size",
         R"({"entries": [{"name": "l", "kind": "symlink", "target": "x", "size": 4, "crc": 1}]})", 0,
         {UnzipHandler::kErrorSize}},
        {"lzma2 data short of its size", R"({"entries": [{"name": "a", "method": "store", "lzma2": true,
                                             "size": 90000, "crc": 1, )" + text + "}]}", 1,
         {UnzipHandler::kErrorSize}},
        // Local records that overlap: two entries on one record, data running into the next record or
        // into the central directory.
        {"two entries on one record", R"({"entries": [{"name": "a", "data": "hello"},
                                          {"name": "b", "same_record_as": 0}]})", 0, {UnzipHandler::kErrorOverlap}},
        {"data into the next record", R"({"entries": [{"name": "a", "method": "store", "data": "hello",
                                          "stored_size": 12}, {"name": "b", "data": "x"}]})", 0,
         {UnzipHandler::kErrorOverlap}},
        {"data into the directory", R"({"entries": [{"name": "a", "method": "store", "data": "hello",
                                        "stored_size": 6}]})", 0, {UnzipHandler::kErrorOverlap}},
        // An LZMA2 entry is decoded whole in memory: a size field beyond the default memory limit is
        // refused before anything is allocated.
        {"lzma2 size beyond the memory limit", R"({"entries": [{"name": "a", "method": "store", "lzma2": true,
                                                  "lzma_size": "1073741824", "data": "abc"}]})", 1,
         {UnzipHandler::kErrorMemory}},
    };
    // Each case is built in its own folder. unzip must fail, and lastError must be one of the
    // codes listed for that case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto archive = zipfixture::Make(dir, "damaged.zip", c.recipe);
        UnzipHandler handler;
        handler.setZipEntryMode(c.entryMode);
        EXPECT_FALSE(handler.unzip(archive.path.c_str(), dir.file("dest").c_str(), false, UnzipHandler::kEntryMode));
        EXPECT_TRUE(c.codes.count(handler.lastError())) << handler.lastError();
    }
}

// Many central records on one small local record of highly compressible data: without the overlap
// check every record writes the whole entry again. Nothing is written at all.
TEST(UnzipHandler, OverlappingRecordsWriteNothing) {
    TempDir dir;
    // 2 << 20 hex digits is 2097152 characters, so the entry holds 1048576 zero bytes. The 49
    // copies each point their central record at record 0, 50 records in all.
    std::string entries = R"({"name": "zeros", "data_hex": ")" + std::string(2 << 20, '0') + "\"}";
    for (int i = 1; i < 50; ++i) {
        entries += R"(, {"name": "copy)" + std::to_string(i) + R"(", "same_record_as": 0})";
    }
    auto archive = zipfixture::Make(dir, "overlap.zip", "{\"entries\": [" + entries + "]}");
    // The zero bytes compress well, so fifty names for one megabyte each still fit in under 16
    // KiB.
    EXPECT_LT(fs::file_size(archive.path), 16384u);
    UnzipHandler handler;
    std::string dest = dir.file("dest");
    // The whole extraction is refused before any entry is written; Tree(dest) being empty shows
    // that dest itself was not made.
    EXPECT_FALSE(handler.unzip(archive.path.c_str(), dest.c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_EQ(handler.lastError(), UnzipHandler::kErrorOverlap);
    EXPECT_EQ(Tree(dest), std::set<std::string>{});

    // One entry at a time, by position, as the overlapped extraction does: each one is refused.
    ASSERT_TRUE(handler.openZip2(archive.path.c_str()));
    int refused = 0;
    for (bool more = handler.gotoFirstFile(nullptr); more; more = handler.gotoNextFile(nullptr)) {
        // A bool added to an int counts 1 for each entry that failed with the overlap code
        // specifically.
        refused += !handler.unzipFile(dest.c_str(), false, UnzipHandler::kEntryMode, true) &&
                   handler.lastError() == UnzipHandler::kErrorOverlap;
    }
    EXPECT_EQ(refused, 50);
    EXPECT_EQ(Tree(dest), std::set<std::string>{});
}

// The output and memory limits come from the platform settings and hold over the whole extraction;
// an entry that would pass the output limit is refused before its file is made.
TEST(UnzipHandler, OutputAndMemoryLimitsFromTheSettings) {
    TempDir dir;
    auto plain = zipfixture::Make(dir, "plain.zip", R"({"entries": [
        {"name": "one", "random": {"size": 40000, "seed": 1}}, {"name": "two", "random": {"size": 40000, "seed": 2}},
        {"name": "three", "random": {"size": 40000, "seed": 3}}]})");
    auto lzma = zipfixture::Make(dir, "lzma.zip", R"({"entries": [
        {"name": "small", "method": "store", "lzma2": true, "random": {"size": 10000, "seed": 4}},
        {"name": "large", "method": "store", "lzma2": true, "random": {"size": 200000, "seed": 5}}]})");
    {
        // ScopedSetting sets the value only for this block, so the default-limit checks after it
        // run with the defaults back in place.
        tavix::platform::ScopedSetting output("extract_max_output", "100000");
        tavix::platform::ScopedSetting memory("extract_max_memory", "150000");
        UnzipHandler handler;
        // Three 40000-byte entries under a 100000-byte limit: one and two reach 80000, and three
        // would reach 120000. So three is refused before its file is made, and the tree holds only
        // one and two.
        EXPECT_FALSE(handler.unzip(plain.path.c_str(), dir.file("plain").c_str(), false, UnzipHandler::kEntryMode));
        EXPECT_EQ(handler.lastError(), UnzipHandler::kErrorOutputLimit);
        EXPECT_EQ(Tree(dir.file("plain")), (std::set<std::string>{"one", "two"}));
        // Each run is an extraction of its own.
        EXPECT_FALSE(handler.unzip(plain.path.c_str(), dir.file("again").c_str(), false, UnzipHandler::kEntryMode));
        EXPECT_EQ(Tree(dir.file("again")), (std::set<std::string>{"one", "two"}));

        handler.setZipEntryMode(1);
        // Under a 150000-byte memory limit, the 10000-byte LZMA2 entry decodes and is kept, while
        // the 200000-byte one is refused with kErrorMemory.
        EXPECT_FALSE(handler.unzip(lzma.path.c_str(), dir.file("lzma").c_str(), false, UnzipHandler::kEntryMode));
        EXPECT_EQ(handler.lastError(), UnzipHandler::kErrorMemory);
        EXPECT_EQ(ReadFile(dir.file("lzma/small")).size(), 10000u);
    }
    // The defaults leave real archives alone.
    UnzipHandler handler;
    ASSERT_TRUE(handler.unzip(plain.path.c_str(), dir.file("whole").c_str(), false, UnzipHandler::kEntryMode));
    handler.setZipEntryMode(1);
    ASSERT_TRUE(handler.unzip(lzma.path.c_str(), dir.file("lzma-whole").c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_EQ(ReadFile(dir.file("lzma-whole/large")).size(), 200000u);
}

// A FIFO where a file, or the file of a resource-fork entry, is to go is replaced, never opened (an
// open would wait for a peer for ever). Should the extraction block all the same, the test opens the
// other end so that it ends, and fails.
TEST(UnzipHandler, FifosAtOutputPathsAreReplacedWithoutOpening) {
    TempDir dir;
    auto archive = zipfixture::Make(dir, "fifo.zip", R"({"entries": [
        {"name": "data.txt", "data": "content"}, {"name": "sub/fork.txt", "data": "fork"},
        {"name": "__MACOSX/sub/._fork.txt", "kind": "appledouble", "attrs": {"k": "v"}},
        {"name": "__MACOSX/._bare", "kind": "appledouble", "attrs": {"k": "w"}}]})");
    std::string dest = dir.file("dest");
    fs::create_directories(dest + "/sub");
    // data.txt and sub/fork.txt sit where file entries go; bare sits where the resource-fork entry
    // "._bare" will make its file even though the archive has no data entry for it.
    const std::vector<std::string> fifos = {dest + "/data.txt", dest + "/sub/fork.txt", dest + "/bare"};
    for (const std::string& fifo : fifos) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    }
    // The extraction runs on its own thread, so a blocked open can be noticed by a timeout here
    // instead of hanging the whole test run.
    std::promise<bool> done;
    std::future<bool> finished = done.get_future();
    std::thread extraction([&] {
        UnzipHandler handler;
        done.set_value(handler.unzip(archive.path.c_str(), dest.c_str(), false, UnzipHandler::kEntryMode));
    });
    // blocked is true only if unzip has not returned within 20 seconds.
    bool blocked = finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    std::vector<int> ends;
    // Opens are attempted only when blocked. O_RDONLY comes first because a non-blocking O_WRONLY
    // open of a FIFO fails unless a reader already exists.
    for (size_t i = 0; blocked && i < fifos.size(); ++i) {
        // Both ends, so that neither a reader's nor a writer's open can wait any longer.
        for (int flags : {O_RDONLY, O_WRONLY}) {
            int fd = ::open(fifos[i].c_str(), flags | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ends.push_back(fd);
            }
        }
    }
    // join comes before the ends are closed, so the peer stays open until the extraction thread
    // has finished.
    extraction.join();
    for (int fd : ends) {
        ::close(fd);
    }
    // Checked after join, so a failing assertion never leaves the thread running.
    ASSERT_FALSE(blocked) << "the extraction waited on a FIFO";
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(ReadFile(dest + "/data.txt"), "content");
    EXPECT_EQ(ReadFile(dest + "/sub/fork.txt"), "fork");
    EXPECT_EQ(Attribute(dest + "/sub/fork.txt", "user.k"), "v");
    // bare had no data entry, yet it must now be a regular file that carries the attribute.
    EXPECT_TRUE(S_ISREG(ModeOf(dest + "/bare")));
    EXPECT_EQ(Attribute(dest + "/bare", "user.k"), "w");
}

TEST(UnzipHandler, ResourceForkEntriesBecomeExtendedAttributes) {
    TempDir dir;
    // "._top.txt" carries two attributes, Finder info and a resource fork; "._readme.txt" names a
    // file that is not in the archive; notes.txt sits under __MACOSX but is not an AppleDouble
    // entry.
    auto archive = zipfixture::Make(dir, "fork.zip", R"({"entries": [
        {"name": "top.txt", "data": "top"},
        {"name": "__MACOSX/"},
        {"name": "__MACOSX/._top.txt", "kind": "appledouble", "attrs": {"x.y": "v1", "other": "v2"},
         "finder_info_hex": "54455854414243440000000000000000000000000000000000000000000000ff",
         "resource_fork": "RSRC"},
        {"name": "__MACOSX/docs/._readme.txt", "kind": "appledouble", "attrs": {"k": "v"}},
        {"name": "__MACOSX/notes.txt", "data": "not metadata"}]})");
    std::string dest = dir.file("dest");
    UnzipHandler handler;
    Recorder recorder;
    handler.setCallback(Record, &recorder);
    ASSERT_TRUE(handler.unzip(archive.path.c_str(), dest.c_str(), false, UnzipHandler::kEntryMode))
        << handler.lastError();

    EXPECT_EQ(ReadFile(dest + "/top.txt"), "top");
    // Each AppleDouble attribute is stored on the file with the "user." prefix added to its name.
    EXPECT_EQ(Attribute(dest + "/top.txt", "user.x.y"), "v1");
    EXPECT_EQ(Attribute(dest + "/top.txt", "user.other"), "v2");
    EXPECT_EQ(Attribute(dest + "/top.txt", "user.ResourceFork"), "RSRC");
    // Only the size of the Finder info is checked, not its bytes.
    EXPECT_EQ(Attribute(dest + "/top.txt", "user.FinderInfo").size(), 32u);
    // docs/readme.txt had no data entry, so it is created empty to hold its attribute.
    EXPECT_EQ(ReadFile(dest + "/docs/readme.txt"), "");
    EXPECT_EQ(Attribute(dest + "/docs/readme.txt", "user.k"), "v");
    EXPECT_EQ(Attribute(dest + "/docs/readme.txt", "user.FinderInfo"), "<none>"); // all zero
    // No "._" name and no __MACOSX/notes.txt may appear anywhere, so entries under __MACOSX are
    // not written as files.
    for (const std::string& path : Tree(dest)) {
        EXPECT_EQ(path.find("._"), std::string::npos) << path;
        EXPECT_NE(path, "__MACOSX/notes.txt");
    }
    // Only top.txt gets a kind-1 report; the resource-fork entries and the skipped notes.txt get
    // none.
    EXPECT_EQ(Names(recorder, 1), (std::vector<std::string>{"top.txt"}));
}

TEST(UnzipHandler, CallbackSkipsOrFailsEntries) {
    TempDir dir;
    auto archive = zipfixture::Make(dir, "cb.zip", R"({"entries": [
        {"name": "keep.txt", "data": "k"}, {"name": "skip.txt", "data": "s"}, {"name": "last.txt", "data": "l"}]})");
    // An answer of 2 skips that entry alone; the extraction goes on, and the later last.txt is
    // still written.
    Recorder skip;
    skip.skipName = "skip.txt";
    UnzipHandler handler;
    handler.setCallback(Record, &skip);
    ASSERT_TRUE(handler.unzip(archive.path.c_str(), dir.file("a").c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_FALSE(fs::exists(dir.file("a/skip.txt")));
    EXPECT_EQ(ReadFile(dir.file("a/last.txt")), "l");

    // The same handler gets a new callback. An answer of 1 stops the whole extraction, so unzip
    // returns false and last.txt, which comes after the failing entry, is never written.
    Recorder fail;
    fail.failName = "skip.txt";
    handler.setCallback(Record, &fail);
    EXPECT_FALSE(handler.unzip(archive.path.c_str(), dir.file("b").c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_FALSE(fs::exists(dir.file("b/last.txt")));
}

TEST(UnzipHandler, FlattenAndEntriesWithoutUnixModes) {
    TempDir dir;
    auto archive = zipfixture::Make(dir, "flat.zip", R"({"entries": [
        {"name": "dir/sub/file", "data": "first"}, {"name": "other/", "no_unix": true},
        {"name": "other/file", "data": "second", "no_unix": true}]})");
    // With flatten set, dir/sub/file and other/file both land at "file"; the later entry
    // overwrites the earlier one, and no folders are made.
    ASSERT_TRUE(UnzipHandler().unzip(archive.path.c_str(), dir.file("flat").c_str(), true, UnzipHandler::kEntryMode));
    EXPECT_EQ(Tree(dir.file("flat")), (std::set<std::string>{"file"}));
    EXPECT_EQ(ReadFile(dir.file("flat/file")), "second");

    // Without Unix modes, files and folders keep what creation gave them.
    ASSERT_TRUE(UnzipHandler().unzip(archive.path.c_str(), dir.file("tree").c_str(), false, UnzipHandler::kEntryMode));
    // umask can only be read by setting it, so it is set to 0 and the old value is put back at
    // once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(ModeOf(dir.file("tree/other/file")) & 0777, 0666u & ~mask);
    // A folder without a Unix mode gets 0775 under the umask, not 0777.
    EXPECT_EQ(ModeOf(dir.file("tree/other")) & 0777, 0775u & ~mask);
}

TEST(UnzipHandler, SingleEntriesByPositionReadWhatIsOnDiskNow) {
    TempDir dir;
    // The 12-byte prefix before the archive shifts every offset, so the checks below show that the
    // handler reports positions in the file as a whole.
    auto archive = zipfixture::Make(dir, "single.zip", R"({"prefix": "0123456789AB", "entries": [
        {"name": "one.txt", "method": "store", "data": "first"},
        {"name": "two.dat", "method": "store", "random": {"size": 5000, "seed": 2}},
        {"name": "three.TXT", "data": "third"}]})");
    UnzipHandler handler;
    ASSERT_TRUE(handler.openZip2(archive.path.c_str()));
    // The central directory offset must match the generator's figure, which includes the prefix.
    EXPECT_EQ(handler.getcentralOffset(), zipfixture::Field(archive.description, "central_offset"));
    // The default destination is the archive's path without ".zip".
    EXPECT_EQ(std::string(handler.defaultDestination()), dir.file("single"));

    UZ_FileInfo info;
    // The "txt" filter matches the extension without regard to case: three.TXT is found, and
    // two.dat is passed over.
    ASSERT_TRUE(handler.gotoFirstFile("txt"));
    ASSERT_TRUE(handler.getFileInfo(&info));
    EXPECT_STREQ(info.name, "one.txt");
    ASSERT_TRUE(handler.gotoNextFile("txt"));
    ASSERT_TRUE(handler.getFileInfo(&info));
    EXPECT_STREQ(info.name, "three.TXT");
    EXPECT_FALSE(handler.gotoNextFile("txt"));

    // Each (position, number) pair from getFileOffset is saved so that gotoFile can jump straight
    // back to that entry later, even after the archive is reopened.
    std::vector<std::pair<uint64_t, uint64_t>> positions;
    ASSERT_TRUE(handler.gotoFirstFile(nullptr));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(handler.getFileInfo(&info));
        EXPECT_EQ(info.localHeaderOffset, zipfixture::Field(archive.description, "local_offset", i));
        uint64_t end = 0;
        ASSERT_TRUE(handler.getEntryEndOffset(&end));
        // The entry ends where its stored data ends: data_offset plus data_size, as the generator
        // reports them.
        EXPECT_EQ(end, zipfixture::Field(archive.description, "data_offset", i) +
                           zipfixture::Field(archive.description, "data_size", i));
        uint64_t position = 0;
        uint64_t number = 0;
        ASSERT_TRUE(handler.getFileOffset(&position, &number));
        positions.emplace_back(position, number);
        // gotoNextFile returns true after entries 0 and 1 and false after entry 2, the last one.
        EXPECT_EQ(handler.gotoNextFile(nullptr), i < 2);
    }
    std::string dest = dir.file("dest");
    // The third entry is reached directly by its saved position, with no walk through the first
    // two.
    ASSERT_TRUE(handler.gotoFile(positions[2].first, positions[2].second));
    ASSERT_TRUE(handler.unzipFile(dest.c_str(), false, UnzipHandler::kEntryMode, true));
    EXPECT_EQ(ReadFile(dest + "/three.TXT"), "third");
    // The handler is closed and then reused for another file.
    handler.closeZip();

    // The same archive with two.dat's bytes not yet written: the entry fails, and once the bytes are
    // on disk the same open handler extracts it.
    std::string whole = ReadFile(archive.path);
    uint64_t dataOffset = zipfixture::Field(archive.description, "data_offset", 1);
    std::string partial = whole;
    // two.dat's 5000 stored bytes are zeroed, as if that part of the archive were not yet written.
    std::fill(partial.begin() + static_cast<long>(dataOffset), partial.begin() + static_cast<long>(dataOffset) + 5000,
              '\0');
    std::string growing = dir.write("growing.zip", partial);
    // The layout matches the first archive byte for byte, so the saved positions are still valid
    // here.
    ASSERT_TRUE(handler.openZip2(growing.c_str()));
    ASSERT_TRUE(handler.gotoFile(positions[1].first, positions[1].second));
    EXPECT_FALSE(handler.unzipFile(dest.c_str(), false, UnzipHandler::kEntryMode, true));
    // The zeroed bytes do not match the entry's CRC, so the entry is refused instead of being
    // written with wrong content.
    EXPECT_EQ(handler.lastError(), UNZ_CRCERROR);
    int fd = ::open(growing.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // pwrite puts the real bytes back at their offset while the handler keeps the file open.
    ASSERT_EQ(::pwrite(fd, whole.data() + dataOffset, 5000, static_cast<off_t>(dataOffset)), 5000);
    ::close(fd);
    // gotoFile is called again before the retry so that the entry starts from its record. Success
    // shows the handler rereads from disk instead of reusing the zeros.
    ASSERT_TRUE(handler.gotoFile(positions[1].first, positions[1].second));
    EXPECT_TRUE(handler.unzipFile(dest.c_str(), false, UnzipHandler::kEntryMode, true)) << handler.lastError();
    EXPECT_EQ(ReadFile(dest + "/two.dat"), whole.substr(dataOffset, 5000));
}

// Three handlers, each on its own thread, extract the entries of one archive by position (entry number
// mod 3) into one destination, as the overlapped extraction does; each creates its own links at the end.
TEST(UnzipHandler, ThreeHandlersShareOneArchiveAndDestination) {
    TempDir dir;
    std::string entries;
    // The 60 files share four folders, d0 to d3, each with sub below it, so the threads create the
    // same folders at the same time.
    for (int i = 0; i < 60; ++i) {
        entries += "{\"name\": \"shared/d" + std::to_string(i % 4) + "/sub/f" + std::to_string(i) +
                   "\", \"data\": \"content " + std::to_string(i) + "\"},";
    }
    // The link is entry 60 and its target f0 is entry 0; both are numbers that divide by 3, so
    // helper 0 writes f0 before it makes its links.
    entries += R"({"name": "shared/link", "kind": "symlink", "target": "d0/sub/f0"})";
    auto archive = zipfixture::Make(dir, "shared.zip", "{\"entries\": [" + entries + "]}");
    std::vector<std::pair<uint64_t, uint64_t>> positions;
    {
        // Constructing the handler with a path opens the archive; the block closes it before the
        // helpers start.
        UnzipHandler reader(archive.path.c_str());
        for (bool more = reader.gotoFirstFile(nullptr); more; more = reader.gotoNextFile(nullptr)) {
            uint64_t position = 0;
            uint64_t number = 0;
            ASSERT_TRUE(reader.getFileOffset(&position, &number));
            positions.emplace_back(position, number);
        }
    }
    ASSERT_EQ(positions.size(), 61u);
    std::string dest = dir.file("dest");
    // Each helper writes only its own slot, and the slots are read only after every join.
    bool ok[3] = {false, false, false};
    std::vector<std::thread> helpers;
    for (int h = 0; h < 3; ++h) {
        helpers.emplace_back([&, h] {
            UnzipHandler handler;
            ok[h] = handler.openZip2(archive.path.c_str());
            for (const auto& [position, number] : positions) {
                // number % 3 gives each entry to exactly one of the three helpers.
                if (static_cast<int>(number % 3) == h) {
                    // Because of the short circuit, once a helper fails it attempts none of its
                    // later entries.
                    ok[h] = ok[h] && handler.gotoFile(position, number) &&
                            handler.unzipFile(dest.c_str(), false, UnzipHandler::kEntryMode, true);
                }
            }
            // unzipFile defers links, and each handler makes its own deferred links here; only
            // helper 0 has one.
            handler.handleSymlinks();
        });
    }
    for (auto& t : helpers) {
        t.join();
    }
    EXPECT_TRUE(ok[0] && ok[1] && ok[2]);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(ReadFile(dest + "/shared/d" + std::to_string(i % 4) + "/sub/f" + std::to_string(i)),
                  "content " + std::to_string(i));
    }
    EXPECT_EQ(ReadFile(dest + "/shared/link"), "content 0");
}

TEST(UnzipHandler, FolderCreationRules) {
    TempDir dir;
    // a-file is a regular file and link-to-folder a link to a real folder; createFolder must
    // refuse both.
    dir.write("a-file", "x");
    fs::create_directories(dir.file("real"));
    fs::create_symlink("real", dir.file("link-to-folder"));
    UnzipHandler handler;
    // {20, 1} gives 20 attempts, as counted further down.
    handler.setTiming({20, 1});
    CapturedLines lines;
    // The process id keeps the name from clashing with another run; it is expected to be refused
    // at once and left uncreated.
    std::string missingBelowRoot = "/tavix-missing-" + std::to_string(::getpid()) + "/sub";
    struct Case {
        std::string path;
        bool created;
    };
    // The cases cover an empty path, a path with no slash (accepted as an existing folder, so
    // nothing is made), an existing file, a link to a folder, a new nested folder made with its
    // parents, and a ".." component, which is refused.
    const std::vector<Case> cases = {
        {"", false},
        {"no-slash-at-all", true}, // counts as an existing folder; nothing made
        {missingBelowRoot, false},
        {dir.file("a-file"), false},
        {dir.file("link-to-folder"), false},
        {dir.file("new/deeper/folder"), true},
        {dir.file("new/../escape"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        lines.clear();
        EXPECT_EQ(handler.createFolder(c.path.c_str()), c.created);
        // A refused case logs no "Failed to create directory" line, so no retry took place.
        EXPECT_EQ(lines.count("Failed to create directory"), 0) << "retried"; // refused at once
    }
    EXPECT_FALSE(handler.createFolder(nullptr));
    // A folder the system will not make is tried 20 times: 19 retries and the final warning.
    lines.clear();
    // A folder under /proc cannot be made, so every one of the 20 attempts logs the failure.
    EXPECT_FALSE(handler.createFolder("/proc/tavix-cannot-exist/sub"));
    EXPECT_EQ(lines.count("Failed to create directory"), 20);
    // The no-slash path returned true, yet nothing was created in the working folder.
    EXPECT_FALSE(fs::exists("no-slash-at-all"));
    EXPECT_FALSE(fs::exists(missingBelowRoot));
    EXPECT_TRUE(fs::is_directory(dir.file("new/deeper/folder")));
    EXPECT_FALSE(fs::exists(dir.file("escape")));
    // createFilePath makes the folders above a file path; a path with no slash is refused.
    EXPECT_TRUE(handler.createFilePath(dir.file("made/for/file.txt").c_str()));
    EXPECT_TRUE(fs::is_directory(dir.file("made/for")));
    EXPECT_FALSE(handler.createFilePath("plain"));

    // Modes: permission bits only, never through a link, nothing for 0 or "all ones".
    fs::permissions(dir.file("real"), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
    // 042700 keeps only its permission bits: the setgid bit is dropped and 0700 remains.
    EXPECT_TRUE(handler.setAttribute(dir.file("new").c_str(), 042700));
    EXPECT_EQ(ModeOf(dir.file("new")) & 07777, 0700u);
    // The call is refused for a link, and the target keeps its 0774.
    EXPECT_FALSE(handler.setAttribute(dir.file("link-to-folder").c_str(), 040700));
    EXPECT_EQ(ModeOf(dir.file("real")) & 07777, 0774u);
    // Both 0 and kEntryMode are refused, and the folder keeps 0700.
    EXPECT_FALSE(handler.setAttribute(dir.file("new").c_str(), 0));
    EXPECT_FALSE(handler.setAttribute(dir.file("new").c_str(), UnzipHandler::kEntryMode));
    EXPECT_EQ(ModeOf(dir.file("new")) & 07777, 0700u);
}

TEST(UnzipHandler, NamesAndLinkTargets) {
    struct Name {
        const char* name;
        bool safe;
    };
    // ".." is unsafe as a whole component, but "a..b" is fine. "./a" is accepted, while "./" alone
    // and "a/.." are not.
    for (const Name& n : std::vector<Name>{{"a/b.txt", true}, {"./a", true}, {"dir/", true}, {"a..b", true},
                                           {"", false}, {"/etc/passwd", false}, {"..", false}, {"a/../b", false},
                                           {"a/..", false}, {"./", false}}) {
        EXPECT_EQ(UnzipHandler::isSafeEntryName(n.name), n.safe) << n.name;
    }
    struct Link {
        const char* link;
        const char* target;
        bool safe;
    };
    // Targets are judged from the link's own folder. "a/b/l" may go up two levels but not three;
    // "../b/../../x" from a ends one level above. "b/.." is refused even though counting stays
    // inside, as in the hostile "link through link" case.
    for (const Link& l : std::vector<Link>{{"a/b/l", "../../x", true},
                                           {"a/b/l", "../../../x", false},
                                           {"l", "Versions/Current/lib", true},
                                           {"a/l", "../b/../../x", false},
                                           {"a/l", "b/..", false},
                                           {"l", "/abs", false},
                                           {"l", "", false}}) {
        EXPECT_EQ(UnzipHandler::isSafeLinkTarget(l.link, l.target), l.safe) << l.link << " -> " << l.target;
    }
}

namespace {

// Answers 1 (stop) at the second written chunk of an entry.
ZLibCallbackAction StopMidway(ZLibCBData* data) {
    // The counter lives in the caller and counts kind-2 reports across the whole run; with the
    // single-entry archives it is used with, the second chunk means midway through that entry.
    int* chunks = static_cast<int*>(data->userData);
    return data->kind == 2 && ++*chunks >= 2 ? 1 : 0;
}

// Collects file data in memory.
struct MemorySink : UnzipDataSink {
    // Every entry's data is appended to one string in extraction order; write always reports
    // success.
    std::string data;
    bool write(const unsigned char* bytes, size_t size) override {
        data.append(reinterpret_cast<const char*>(bytes), size);
        return true;
    }
};

} // namespace

// An entry that fails its checks, or that is stopped midway, leaves no file (and no temporary file)
// and an earlier file of its name as it was, whether the whole archive is extracted or the entry alone
// as the overlapped extraction does; a good entry then replaces the earlier file.
TEST(UnzipHandler, FailedOrStoppedEntriesLeaveNoFileAndKeepAnEarlierCopy) {
    struct Case {
        const char* label;
        std::string entry;
        int entryMode;
        std::set<int> codes;
        bool stop;
    };
    // big is stored random data and text is deflated generated text; both use the same name, so
    // each case replaces the same earlier copy.
    const std::string big = R"("name": "sub/big.bin", "method": "store", "random": {"size": 300000, "seed": 7})";
    const std::string text = R"("name": "sub/big.bin", "random": {"size": 300000, "seed": 8, "text": true})";
    // Each entry string leaves its object and the entries array open or closed so that the recipe
    // completes once "{\"entries\": [" comes before it and "}" after it.
    const std::vector<Case> cases = {
        {"stored CRC-bad (one flipped byte)", "{" + big + R"(}], "flip": [{"entry": 0, "offset": 150000}])", 0,
         {UNZ_CRCERROR}, false},
        {"deflated, one flipped byte", "{" + text + R"(}], "flip": [{"entry": 0, "offset": 20000}])", 0,
         {Z_DATA_ERROR, UNZ_CRCERROR, UnzipHandler::kErrorSize}, false},
        {"lzma2 stream cut short", "{" + big + R"(, "lzma2": true, "lzma_cut": 3}])", 1, {UnzipHandler::kErrorLzma},
         false},
        {"stopped midway", "{" + big + "}]", 0, {UnzipHandler::kErrorCallback}, true},
        {"lzma2 stopped midway", "{" + big + R"(, "lzma2": true}])", 1, {UnzipHandler::kErrorCallback}, true},
    };
    const std::string earlier = "earlier good copy";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto archive = zipfixture::Make(dir, "bad.zip", "{\"entries\": [" + c.entry + "}");
        // Each case runs twice: once as a whole-archive extraction and once as a single entry by
        // position.
        for (bool single : {false, true}) {
            SCOPED_TRACE(single ? "one entry by position" : "whole archive");
            std::string dest = dir.file(single ? "single" : "whole");
            // The earlier copy is written first, and it must survive the failed entry unchanged.
            dir.write((single ? "single" : "whole") + std::string("/sub/big.bin"), earlier);
            int chunks = 0;
            UnzipHandler handler;
            handler.setZipEntryMode(c.entryMode);
            if (c.stop) {
                handler.setCallback(StopMidway, &chunks);
            }
            if (single) {
                ASSERT_TRUE(handler.openZip2(archive.path.c_str()));
                ASSERT_TRUE(handler.gotoFirstFile(nullptr));
                EXPECT_FALSE(handler.unzipFile(dest.c_str(), false, UnzipHandler::kEntryMode, true));
            } else {
                EXPECT_FALSE(handler.unzip(archive.path.c_str(), dest.c_str(), false, UnzipHandler::kEntryMode));
            }
            EXPECT_TRUE(c.codes.count(handler.lastError())) << handler.lastError();
            EXPECT_EQ(ReadFile(dest + "/sub/big.bin"), earlier);
            // Only sub and the earlier big.bin remain, so no temporary file is left behind.
            EXPECT_EQ(Tree(dest), (std::set<std::string>{"sub", "sub/big.bin"}));
        }
        int chunks = 0;
        UnzipHandler handler;
        handler.setZipEntryMode(c.entryMode);
        if (c.stop) {
            handler.setCallback(StopMidway, &chunks);
        }
        // With no earlier copy, the failed entry leaves only the sub folder and no file.
        EXPECT_FALSE(handler.unzip(archive.path.c_str(), dir.file("fresh").c_str(), false, UnzipHandler::kEntryMode));
        EXPECT_EQ(Tree(dir.file("fresh")), std::set<std::string>{"sub"});
    }

    TempDir dir;
    // The good archive has the same stored entry, undamaged.
    auto good = zipfixture::Make(dir, "good.zip", "{\"entries\": [{" + big + "}]}");
    dir.write("dest/sub/big.bin", earlier);
    // A good entry replaces the earlier copy, and again leaves no temporary file beside it.
    ASSERT_TRUE(UnzipHandler().unzip(good.path.c_str(), dir.file("dest").c_str(), false, UnzipHandler::kEntryMode));
    EXPECT_EQ(ReadFile(dir.file("dest/sub/big.bin")).size(), 300000u);
    EXPECT_EQ(Tree(dir.file("dest")), (std::set<std::string>{"sub", "sub/big.bin"}));
}

// With a data sink, file data goes to memory and every check still holds; no file is made.
TEST(UnzipHandler, DataSinkTakesFileDataWithEveryCheck) {
    TempDir dir;
    auto good = zipfixture::Make(dir, "good.zip", R"({"entries": [{"name": "a/one.txt", "data": "first"},
        {"name": "two.txt", "method": "store", "data": "second"}]})");
    auto bad = zipfixture::Make(dir, "bad.zip", R"({"entries": [{"name": "a", "method": "store",
        "random": {"size": 300000, "seed": 7}}], "flip": [{"entry": 0, "offset": 1000}]})");
    auto unsafe = zipfixture::Make(dir, "unsafe.zip", R"({"entries": [{"name": "../out.txt", "data": "x"}]})");
    MemorySink sink;
    UnzipHandler handler;
    // With a sink set, file data goes to the sink instead of to files.
    handler.setDataSink(&sink);
    ASSERT_TRUE(handler.unzip(good.path.c_str(), dir.file("good").c_str(), false, UnzipHandler::kEntryMode));
    // The two entries arrive one after the other, "first" then "second", with nothing between
    // them.
    EXPECT_EQ(sink.data, "firstsecond");
    // Not even the folder a or the destination is made.
    EXPECT_EQ(Tree(dir.file("good")), std::set<std::string>{});
    EXPECT_FALSE(handler.unzip(bad.path.c_str(), dir.file("bad").c_str(), false, UnzipHandler::kEntryMode));
    // The CRC check still applies to data sent to the sink.
    EXPECT_EQ(handler.lastError(), UNZ_CRCERROR);
    EXPECT_FALSE(handler.unzip(unsafe.path.c_str(), dir.file("unsafe").c_str(), false, UnzipHandler::kEntryMode));
    // The name check still applies, and the handler can be reused after each failure.
    EXPECT_EQ(handler.lastError(), UnzipHandler::kErrorUnsafeEntry);
}

// An archive still being written: the reader keeps only bytes the written check reports, so an entry
// read ahead of its bytes being written is read again from disk once they are. Without the bound the
// read-ahead of the first entry would hold the second entry's unwritten bytes.
TEST(UnzipHandler, GrowingArchiveKeepsOnlyWrittenBytes) {
    TempDir dir;
    auto archive = zipfixture::Make(dir, "growing.zip", R"({"entries": [
        {"name": "one.dat", "method": "store", "random": {"size": 5000, "seed": 1}},
        {"name": "two.dat", "method": "store", "random": {"size": 5000, "seed": 2}}]})");
    const std::string whole = ReadFile(archive.path);
    // The hole covers exactly two.dat's 5000 stored bytes.
    const uint64_t holeStart = zipfixture::Field(archive.description, "data_offset", 1);
    const uint64_t holeEnd = holeStart + 5000;
    std::string partial = whole;
    std::fill(partial.begin() + static_cast<long>(holeStart), partial.begin() + static_cast<long>(holeEnd), '\0');
    std::string path = dir.write("partial.zip", partial);

    std::atomic<bool> holeWritten{false};
    UnzipHandler handler;
    // Returns how far the range [begin, end) is written. A range that misses the hole, or any
    // range after holeWritten is set, is written in full; otherwise the result is max(begin,
    // holeStart). For example, with holeStart 5100, [4000, 12000) gives 5100 and [6000, 8000)
    // gives 6000, which means none of it is written.
    handler.setWrittenCheck([&](uint64_t begin, uint64_t end) -> uint64_t {
        if (holeWritten || end <= holeStart || begin >= holeEnd) {
            return end;
        }
        return std::max(begin, holeStart);
    });
    ASSERT_TRUE(handler.openZip2(path.c_str()));
    std::string dest = dir.file("dest");
    ASSERT_TRUE(handler.gotoFirstFile(nullptr));
    // The first entry extracts; any read-ahead past its end keeps only the bytes below holeStart.
    ASSERT_TRUE(handler.unzipFile(dest.c_str(), false, UnzipHandler::kEntryMode, true)) << handler.lastError();
    uint64_t position = 0;
    uint64_t number = 0;
    ASSERT_TRUE(handler.gotoNextFile(nullptr));
    ASSERT_TRUE(handler.getFileOffset(&position, &number));
    // The zeros read from the hole fail the CRC.
    EXPECT_FALSE(handler.unzipFile(dest.c_str(), false, UnzipHandler::kEntryMode, true));
    EXPECT_EQ(handler.lastError(), UNZ_CRCERROR);

    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, whole.data() + holeStart, 5000, static_cast<off_t>(holeStart)), 5000);
    ::close(fd);
    // The flag is set only after pwrite, so the check never reports the hole as written before its
    // bytes are there.
    holeWritten = true;
    // The saved position returns to two.dat, which is now read from disk again.
    ASSERT_TRUE(handler.gotoFile(position, number));
    EXPECT_TRUE(handler.unzipFile(dest.c_str(), false, UnzipHandler::kEntryMode, true)) << handler.lastError();
    EXPECT_EQ(ReadFile(dest + "/two.dat"), whole.substr(holeStart, 5000));
    // one.dat is still correct, so the bound did not cut its own bytes.
    EXPECT_EQ(ReadFile(dest + "/one.dat"), whole.substr(zipfixture::Field(archive.description, "data_offset", 0), 5000));
}
