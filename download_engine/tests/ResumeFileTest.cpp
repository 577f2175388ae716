// The resume file: byte layout against an independent writer, the record and header parsers, and the
// resume decision on damaged, truncated, oversized and foreign files (always a fresh start).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "FaultyFileSystem.h"
#include "ResumeTestSupport.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/ZRMDFileManager.h"
#include "download_engine/dleUtilities.h"
#include "testing/TestSupport.h"

using namespace resume_test;
using testing_support::ReadFile;
using testing_support::TempDir;

namespace {

// Opens in binary mode with truncation, so embedded zero bytes and line feeds are kept and a
// shorter content fully replaces what was there; the tests use it to plant damaged or foreign
// files.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each byte depends only on its absolute position offset + i, so the slice at k of a longer
// pattern equals Pattern(n, k); position 0 gives 7, 1 gives 138, 2 gives 269 % 251 = 18, and every
// value stays below 251.
std::string Pattern(uint64_t length, uint64_t offset = 0) {
    std::string data(length, '\0');
    for (uint64_t i = 0; i < length; ++i) data[i] = static_cast<char>(((offset + i) * 131 + 7) % 251);
    return data;
}

} // namespace

// The engine's writer, step by step as a download writes it, gives exactly the bytes the independent
// writer gives: magic, records at 18 + 21 i, the header block at 39 + 21 n.
TEST(ResumeFile, LayoutMatchesIndependentWriterByteForByte) {
    // records maps a segment index to the byte count its record claims; indexes missing from the
    // map leave their record area untouched.
    struct Case {
        uint64_t length;
        std::map<uint64_t, uint64_t> records;
    };
    // With n = length / segment there are n + 1 record areas of 21 bytes from offset 18: for 5 MiB
    // in 2 MiB, n = 2, records sit at 18, 39 and 60 and the block starts at 39 + 42 = 81.
    const Case cases[] = {
        {5 * MiB, {}},                                      // fresh: records 0..2 at 18, 39, 60, block at 81
        {5 * MiB, {{0, 2 * MiB}, {2, 1000}}},               // record 0 overwrites the magic's line feed
        {4 * MiB, {{1, 123}}},                              // exact multiple: bytes 60..80 stay zero
        {100, {{0, 100}}},                                  // one short segment: n = 0, block at 39
    };
    for (const Case& c : cases) {
        TempDir dir;
        // FastTiming cuts the file creation and extension waits and the open retry to at most a
        // millisecond, so the retries cost almost nothing in the tests.
        DownloadGlobalData data(DLEFileSystem::posix(), FastTiming());
        // The URL ends in file.bin, so the partial file is file.bin.zrmdownload and the resume
        // file appends ".zrmd" to that name.
        DLEInputStruct input = MakeInput(dir.path(), 2 * MiB);
        ASSERT_TRUE(data.initialize(&input));
        // Prepare fakes the size probe's result and runs initializeFileDownload, which writes the
        // magic and the header block before any record is updated.
        ASSERT_TRUE(Prepare(data, c.length, "\"etag-1\""));
        // Records go through the engine's own update call, in map order, just as a running
        // download would write them.
        for (const auto& [index, bytes] : c.records) ASSERT_TRUE(data.getResumeFile().updateZRMDSegmentData(index, bytes));
        // The engine's file is read only after the download state is closed.
        data.closeDownloadGlobalData();

        std::string expected = dir.file("expected.zrmd");
        // Headers builds the same six keys from the same length, segment size and ETag, so any
        // difference in the bytes comes from the layout.
        WriteResumeFileWithPython(expected, c.length, 2 * MiB, c.records, Headers(c.length, 2 * MiB, "\"etag-1\""));
        std::string engine = ReadFile(dir.file("file.bin.zrmdownload.zrmd"));
        EXPECT_EQ(engine, ReadFile(expected)) << "length " << c.length;
    }

    // The offsets themselves, for 5 MiB in 2 MiB segments with record 0 written.
    TempDir dir;
    std::string path = dir.file("r.zrmd");
    WriteResumeFileWithPython(path, 5 * MiB, 2 * MiB, {{0, 2 * MiB}}, Headers(5 * MiB, 2 * MiB, "e"));
    std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.substr(0, 18), "Orlex_Download_001");
    // 2097152 right-justified to 20 characters is 13 spaces and 7 digits, followed by the record's
    // line feed.
    EXPECT_EQ(bytes.substr(18, 21), "             2097152\n");
    // Record 1 was never written, so Python's zero-filled buffer leaves its 21 bytes as zeros.
    EXPECT_EQ(bytes.substr(39, 21), std::string(21, '\0'));
    // The block sits after n = 5 MiB / 2 MiB = 2 full record areas plus one: 39 + 21 * 2 = 81.
    EXPECT_EQ(bytes.substr(81, 9), "<headers>");
}

TEST(ResumeFile, RecordsReadBackAsWrittenAndUnwrittenAsZero) {
    TempDir dir;
    std::string path = dir.file("r.zrmd");
    uint64_t code = 0;
    // The manager is given an existing, empty file; createFile reports a failure reason through
    // code.
    ASSERT_TRUE(dleUtilities::createFile(path, code));
    ZRMDFileManager manager(DLEFileSystem::posix(), std::chrono::milliseconds(1));
    ASSERT_TRUE(manager.init(path));
    // The magic goes first; the header block is written after it, and the test then reads records
    // 0 and 1 back.
    ASSERT_TRUE(manager.writeZRMDMetaInfoString());
    ASSERT_TRUE(manager.writeHeaders({{"ETAG", "x"}}, 2));
    ASSERT_TRUE(manager.validateZRMDFile());

    // Before record 0 is written its first byte is the magic's line feed and it counts 0.
    EXPECT_EQ(ReadFile(path)[18], '\n');
    // Seeded with 99 so that a read leaving the value untouched would not pass as a zero.
    uint64_t bytes = 99;
    ASSERT_TRUE(manager.getBytesDownloadedForSegment(0, bytes));
    EXPECT_EQ(bytes, 0u);
    ASSERT_TRUE(manager.getBytesDownloadedForSegment(1, bytes));
    EXPECT_EQ(bytes, 0u);

    ASSERT_TRUE(manager.updateZRMDSegmentData(0, 2097152));
    // An explicit zero must read back as zero, the same as a record that was never written.
    ASSERT_TRUE(manager.updateZRMDSegmentData(1, 0));
    ASSERT_TRUE(manager.getBytesDownloadedForSegment(0, bytes));
    EXPECT_EQ(bytes, 2097152u);
    ASSERT_TRUE(manager.getBytesDownloadedForSegment(1, bytes));
    EXPECT_EQ(bytes, 0u);

    ZRMDHeaderMap headers;
    ASSERT_TRUE(manager.readHeaders(headers));
    // The header block round-trips through the writer and the parser unchanged.
    EXPECT_EQ(headers, (ZRMDHeaderMap{{"ETAG", "x"}}));
}

// Only the full magic including its line feed passes; a different version digit, a cut-short
// magic, an empty file and a PNG signature all fail.
TEST(ResumeFile, MagicCheckAndDeleteOfAnUnopenedManager) {
    TempDir dir;
    const struct {
        std::string head;
        bool valid;
    } cases[] = {{"Orlex_Download_001\n", true}, {"Orlex_Download_002\n", false}, {"Orlex_Download_00", false},
                 {"", false}, {"\x89PNG\r\n\x1a\n0000000000", false}};
    for (const auto& c : cases) {
        std::string path = dir.file("m.zrmd");
        WriteBytes(path, c.head);
        // A default-constructed manager is enough to check the magic of an existing file.
        ZRMDFileManager manager;
        ASSERT_TRUE(manager.init(path));
        EXPECT_EQ(manager.validateZRMDFile(), c.valid) << c.head;
    }
    ZRMDFileManager never;
    // Deleting through a manager that never had init called succeeds and must not touch the file
    // left at m.zrmd by the last case.
    EXPECT_TRUE(never.deleteZRMDFile());
    EXPECT_TRUE(dleUtilities::isFilePresent(dir.file("m.zrmd")));
}

// The parser is static and works on text alone: a later duplicate key wins, an entry without "{|}"
// is skipped, the value keeps any later separators, and a wrong or missing closing tag refuses the
// whole block.
TEST(ResumeFile, HeaderBlockParser) {
    const struct {
        std::string text;
        bool ok;
        ZRMDHeaderMap expected;
    } cases[] = {
        {"<headers>@START@ETAG{|}x@END@@START@ETAG{|}y@END@</headers>", true, {{"ETAG", "y"}}},
        {"</headers><headers>@START@A{|}1@END@", false, {}},
        {"<headers>@START@A{|}1@END@", false, {}},
        {"<headers></headers>", true, {}},
        {"<headers>@START@novalue@END@@START@K{|}v{|}w@END@</headers>", true, {{"K", "v{|}w"}}},
        {"<headers>@END@@START@A{|}1@END@</headers>", true, {}},  // an end before the start stops the scan
        {"<headers>@START@A{|}1@END</headers>", true, {}},
    };
    for (const auto& c : cases) {
        ZRMDHeaderMap headers;
        EXPECT_EQ(ZRMDFileManager::populateHeadersDictFromHeadersXml(c.text, headers), c.ok) << c.text;
        // On refusal the map must also stay empty, so nothing half-parsed leaks out.
        EXPECT_EQ(headers, c.expected) << c.text;
    }
}

// A download started again over its own partial file and a resume file from the independent writer
// resumes: complete segments are counted, a partly written one gets exactly its bytes on disk back.
TEST(ResumeFile, ResumeRestoresTheBytesOnDisk) {
    TempDir dir;
    const uint64_t length = 5 * MiB, segment = 2 * MiB;
    std::string partial = dir.file("file.bin.zrmdownload");
    // The partial file holds real bytes for segment 0 and the first 300000 bytes of segment 1,
    // then zeros up to the full 5 MiB.
    std::string content = Pattern(2 * MiB + 300000);
    content.resize(length, '\0');
    WriteBytes(partial, content);
    // Records claim segment 0 fully and 300000 bytes of segment 1; segment 2 has no record.
    WriteResumeFileWithPython(partial + ".zrmd", length, segment, {{0, 2 * MiB}, {1, 300000}},
                              Headers(length, segment, "e1"));

    DownloadGlobalData data(DLEFileSystem::posix(), FastTiming());
    DLEInputStruct input = MakeInput(dir.path(), segment);
    ASSERT_TRUE(data.initialize(&input));
    ASSERT_TRUE(Prepare(data, length, "e1"));
    // createJobsFromServer false is how the start shows the resume was accepted; the fresh-start
    // test expects true.
    EXPECT_FALSE(data.getDLEPreference().createJobsFromServer);

    SegmentRestoreResult restored;
    ASSERT_TRUE(data.restoreSegmentsFromResumeFile(restored));
    // Only the fully recorded segment 0 counts as complete, both in the result and in
    // bytesDownloaded.
    EXPECT_EQ(restored.bytesComplete, 2 * MiB);
    EXPECT_EQ(data.bytesDownloaded.load(), 2 * MiB);
    // Pending segments come back in index order, each with the bytes its record claims.
    ASSERT_EQ(restored.pending.size(), 2u);
    EXPECT_EQ(restored.pending[0].index, 1u);
    EXPECT_EQ(restored.pending[0].bytesOnDisk, 300000u);
    EXPECT_EQ(restored.pending[1].index, 2u);
    EXPECT_EQ(restored.pending[1].bytesOnDisk, 0u);

    DataSegment* one = data.getSegmentPool().segmentAt(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->startOffset, 2 * MiB);
    EXPECT_EQ(one->size, 2 * MiB);
    EXPECT_EQ(one->bytesDone, 300000u);
    // The buffer of segment 1 is filled from the partial file at its start offset, so the download
    // can continue from byte 300000.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(one->data()), 300000), content.substr(2 * MiB, 300000));
    DataSegment* last = data.getSegmentPool().segmentAt(2);
    ASSERT_NE(last, nullptr);
    // The last segment is 5 MiB minus 4 MiB = 1 MiB, and with nothing on disk it gets no buffer.
    EXPECT_EQ(last->size, 1 * MiB);
    EXPECT_EQ(last->data(), nullptr);
    // A complete segment needs no work and gets no pool slot.
    EXPECT_EQ(data.getSegmentPool().segmentAt(0), nullptr);

    // The partial file was left as it was: no new length, no new content.
    EXPECT_EQ(ReadFile(partial), content);
}

// Whatever lies in the resume file, a damaged or foreign one means a fresh start: the old file is
// replaced by a new one (magic and header block only) and the partial file is pre-sized again.
TEST(ResumeFile, DamagedTruncatedOversizedAndForeignFilesStartAfresh) {
    const uint64_t length = 5 * MiB, segment = 2 * MiB;
    struct Case {
        const char* name;
        std::function<void(const std::string& resume, const std::string& partial)> damage;
    };
    // Reads the whole file, applies the change in memory and writes it back through the truncating
    // writer.
    auto rewrite = [](const std::string& path, const std::function<void(std::string&)>& change) {
        std::string bytes = ReadFile(path);
        change(bytes);
        WriteBytes(path, bytes);
    };
    const Case cases[] = {
        {"empty", [&](auto& r, auto&) { WriteBytes(r, ""); }},
        {"cut in the magic", [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b.resize(10); }); }},
        {"cut in the records", [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b.resize(50); }); }},
        {"cut in the header block", [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b.resize(b.size() - 5); }); }},
        {"one byte more", [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b += "X"; }); }},
        {"a second block appended", [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b += b.substr(81); }); }},
        {"two MiB of garbage appended",
         [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b += std::string(2 * MiB, 'g'); }); }},
        {"a sparse file of three GiB",
         [&](auto& r, auto&) { ASSERT_EQ(truncate(r.c_str(), static_cast<off_t>(3072) * MiB), 0); }},
        {"another version", [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b[17] = '2'; }); }},
        {"a foreign file", [&](auto& r, auto&) { WriteBytes(r, "\x89PNG\r\n\x1a\n" + std::string(200, '\x01')); }},
        {"a record beyond its segment",
         [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b.replace(60, 21, "             1048577\n"); }); }},
        {"a record with a letter",
         [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b.replace(39, 21, "             10x0000\n"); }); }},
        {"a record of twenty digits",
         [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b.replace(39, 21, "99999999999999999999\n"); }); }},
        {"a record without its line feed",
         [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b.replace(39, 21, "                  100"); }); }},
        {"a zero byte in the block", [&](auto& r, auto&) { rewrite(r, [](std::string& b) { b[95] = '\0'; }); }},
        {"closing tag first",
         [&](auto& r, auto&) { WriteResumeFileWithPython(r, length, segment, {}, {}); rewrite(r, [](std::string& b) {
             // Everything from the block start at 81 is replaced by the two tags in the wrong
             // order.
             b.replace(81, std::string::npos, "</headers><headers>");
         }); }},
        {"another ETag",
         [&](auto& r, auto&) { WriteResumeFileWithPython(r, length, segment, {{0, 5}}, Headers(length, segment, "e2")); }},
        {"another URL",
         [&](auto& r, auto&) {
             // Same layout and ETag, but SERVER_PATH names another URL.
             WriteResumeFileWithPython(r, length, segment, {{0, 5}}, Headers(length, segment, "e1", "https://h/other"));
         }},
        {"another segment size",
         [&](auto& r, auto&) {
             // The SEGMENT_SIZE header says 1 MiB while the record layout and the start use 2 MiB.
             WriteResumeFileWithPython(r, length, segment, {{0, 5}}, Headers(length, 1 * MiB, "e1"));
         }},
        {"a missing key",
         [&](auto& r, auto&) {
             auto headers = Headers(length, segment, "e1");
             // FILE_SIZE is dropped, so the header check finds a key missing.
             headers.erase("FILE_SIZE");
             WriteResumeFileWithPython(r, length, segment, {{0, 5}}, headers);
         }},
        {"a partial file shorter than the download",
         [&](auto&, auto& p) { ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(length - 1)), 0); }},
        {"no partial file", [&](auto&, auto& p) { ASSERT_EQ(unlink(p.c_str()), 0); }},
    };

    for (const Case& c : cases) {
        // SCOPED_TRACE tags every failure below with the case name.
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string partial = dir.file("file.bin.zrmdownload");
        std::string resume = partial + ".zrmd";
        WriteBytes(partial, Pattern(length));
        // Before damage the pair is valid: a full-length partial file and records for all of
        // segment 0 and 4096 bytes of segment 1.
        WriteResumeFileWithPython(resume, length, segment, {{0, 2 * MiB}, {1, 4096}}, Headers(length, segment, "e1"));
        c.damage(resume, partial);

        DownloadGlobalData data(DLEFileSystem::posix(), FastTiming());
        DLEInputStruct input = MakeInput(dir.path(), segment);
        ASSERT_TRUE(data.initialize(&input));
        ASSERT_TRUE(Prepare(data, length, "e1"));
        // Each damaged case must lead to a fresh start, with the jobs built from the server's
        // facts.
        EXPECT_TRUE(data.getDLEPreference().createJobsFromServer);
        SegmentRestoreResult restored;
        // After a fresh start there is nothing to restore, so the call reports false.
        EXPECT_FALSE(data.restoreSegmentsFromResumeFile(restored));
        data.closeDownloadGlobalData();

        std::string fresh = dir.file("fresh.zrmd");
        WriteResumeFileWithPython(fresh, length, segment, {}, Headers(length, segment, "e1"));
        // The replacing resume file must match one with no records at all: magic, zeroed record
        // areas and the block.
        EXPECT_EQ(ReadFile(resume), ReadFile(fresh));
        struct stat st {};
        ASSERT_EQ(stat(partial.c_str(), &st), 0);
        // The partial file is pre-sized to the full length again, even where the damage shortened
        // or removed it.
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), length);
    }
}

// The strict reader on its own, for records that are only wrong in relation to the layout.
TEST(ResumeFile, StrictReaderRefusesImpossibleLayouts) {
    TempDir dir;
    std::string path = dir.file("r.zrmd");
    // For 4 MiB in 2 MiB segments n = 2, the block starts at 81 and records 0 and 1 each claim a
    // full segment.
    WriteResumeFileWithPython(path, 4 * MiB, 2 * MiB, {{0, 2 * MiB}, {1, 2 * MiB}}, {{"ETAG", "x"}});
    std::string image = ReadFile(path);
    // A refusal maps to the sentinel {999}, so a single comparison checks both the result and the
    // records.
    auto parse = [&](uint64_t length, uint64_t segment) {
        ZRMDHeaderMap headers;
        std::vector<uint64_t> records;
        bool ok = ZRMDFileManager::parseResumeImage(reinterpret_cast<const unsigned char*>(image.data()), image.size(),
                                                    {length, segment}, headers, records);
        return ok ? records : std::vector<uint64_t>{999};
    };
    EXPECT_EQ(parse(4 * MiB, 2 * MiB), (std::vector<uint64_t>{2 * MiB, 2 * MiB}));
    // With 1 MiB segments n = 4 and the block would have to start at 39 + 84 = 123, not 81.
    EXPECT_EQ(parse(4 * MiB, 1 * MiB), std::vector<uint64_t>{999});      // block not where four records end
    EXPECT_EQ(parse(3 * MiB, 2 * MiB), std::vector<uint64_t>{999});      // record 1 beyond a 1 MiB segment
    EXPECT_EQ(parse(0, 2 * MiB), std::vector<uint64_t>{999});
    EXPECT_EQ(parse(4 * MiB, 0), std::vector<uint64_t>{999});
    // With segment 1, n = UINT64_MAX and 21 * n does not fit in 64 bits; the reader must refuse
    // rather than wrap around.
    EXPECT_EQ(parse(UINT64_MAX, 1), std::vector<uint64_t>{999});
}

// A download interrupted by a failing write: the resume file claims exactly the chunks that reached the
// disk, and the next start restores exactly those bytes.
TEST(ResumeFile, RecordsClaimOnlyWrittenChunks) {
    TempDir dir;
    // Four segments: 0 to 2 of 64 KiB each and segment 3 of 5000 bytes; chunks are 16 KiB.
    const uint64_t segment = 0x10000, length = 3 * segment + 5000, chunk = 0x4000;
    const std::string remote = Pattern(length);
    FaultyFileSystem fs;
    {
        DownloadGlobalData data(fs, FastTiming());
        DLEInputStruct input = MakeInput(dir.path(), segment);
        ASSERT_TRUE(data.initialize(&input));
        ASSERT_TRUE(Prepare(data, length, "e"));
        // Segment 0 complete, segment 1 two chunks, segment 3 (the remainder) one chunk, then the disk
        // fails on the next write: that chunk of segment 1 must not be claimed.
        struct Chunk {
            uint64_t index, offset, size;
        };
        // Segment 0 gets 16 + 16 + 32 KiB = 64 KiB, so it is complete; segment 1 gets 32 KiB and
        // segment 3 gets 4096 of its 5000 bytes.
        const Chunk chunks[] = {{0, 0, chunk}, {0, chunk, chunk}, {0, 2 * chunk, 2 * chunk}, {1, 0, chunk},
                                {1, chunk, chunk}, {3, 0, 4096}};
        auto makeSegment = [&](uint64_t index) {
            // Each chunk gets a fresh segment filled with the remote bytes of its range; for index
            // 3 the size is min(64 KiB, 5000) = 5000.
            auto seg = std::make_unique<DataSegment>(index * segment, std::min(segment, length - index * segment), index);
            EXPECT_TRUE(seg->allocateSegmentBuffer());
            std::memcpy(seg->data(), remote.data() + index * segment, seg->size);
            return seg;
        };
        InternalErrorPacket error;
        for (const Chunk& c : chunks) ASSERT_TRUE(data.writeSegmentChunk(*makeSegment(c.index), c.offset, c.size, error));
        // Arms the faulty file system so the very next pwrite fails with ENOSPC.
        fs.failCall(FaultyFileSystem::Pwrite, ENOSPC, fs.uses(FaultyFileSystem::Pwrite) + 1, 1);
        EXPECT_FALSE(data.writeSegmentChunk(*makeSegment(1), 2 * chunk, chunk, error));
        // ENOSPC from the write comes back as kDLECodeDiskFull in the error packet.
        EXPECT_EQ(error.code, kDLECodeDiskFull);
        // A chunk that does not lie inside its segment is refused before anything is written.
        EXPECT_FALSE(data.writeSegmentChunk(*makeSegment(3), 4096, segment, error));
    }

    // The restart uses the plain POSIX file system and reads what the failing run left on disk.
    DownloadGlobalData data(DLEFileSystem::posix(), FastTiming());
    DLEInputStruct input = MakeInput(dir.path(), segment);
    ASSERT_TRUE(data.initialize(&input));
    ASSERT_TRUE(Prepare(data, length, "e"));
    SegmentRestoreResult restored;
    ASSERT_TRUE(data.restoreSegmentsFromResumeFile(restored));
    EXPECT_EQ(restored.bytesComplete, segment);
    ASSERT_EQ(restored.pending.size(), 3u);
    const struct {
        uint64_t index, bytes;
    } expected[] = {{1, 2 * chunk}, {2, 0}, {3, 4096}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(restored.pending[i].index, expected[i].index);
        EXPECT_EQ(restored.pending[i].bytesOnDisk, expected[i].bytes);
        // A segment with no bytes on disk has no buffer to compare.
        if (expected[i].bytes == 0) continue;
        const DataSegment* seg = data.getSegmentPool().segmentAt(expected[i].index);
        ASSERT_NE(seg, nullptr);
        // The restored buffer must equal the remote bytes at the segment's start, proving that
        // only written bytes were claimed.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(seg->data()), expected[i].bytes),
                  remote.substr(expected[i].index * segment, expected[i].bytes));
    }
}
