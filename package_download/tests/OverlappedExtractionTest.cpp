// Overlapped extraction: the extractor against an archive whose segments arrive one by one in any
// order (an entry waits for every segment up to its real end, local extra field included; a close
// before the central directory ends it without helpers; folder-only, two-segment and one-segment
// archives; hostile entries), and the overlapped workflow against the local web services: bytes are
// extracted while the download runs, and the workflow ends cleanly on a close and a new start, on a
// resume after the download gave up, and after a killed process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "package_download/AssetDownloadManager.h"
#include "package_download/FileExtractManager.h"
#include "package_download/tests/PDMTestSupport.h"
#include "package_download/tests/PackageFixture.h"
#include "package_download/tests/ZipFixture.h"
#include "testing/BackgroundProcess.h"
#include "testing/TestSupport.h"

using namespace pdm_test;
using namespace orlex::PackageDownloadManager;
using pdm_fixture::ListTree;
using testing_support::ServicesServer;
using testing_support::TempDir;

namespace {

// Polls the condition every 5 ms. Returns true as soon as it holds, or false once the limit (10 s
// unless given) has passed.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The engine's part, simulated: a temporary file at full size that holds zeros until a segment is
// written; each written segment is reported to the extractor.
class SimulatedDownload {
public:
    // data_ is declared before extractor_, so it is built before the extractor takes its address.
    // The global data is set up as an overlapped workflow with a minimal manifest text and the
    // archive's full size.
    SimulatedDownload(const TempDir& dir, const zipfixture::Archive& archive, uint64_t segment, int32_t zipEntryMode)
        : bytes_(testing_support::ReadFile(archive.path)), segment_(segment), data_(), extractor_(&data_) {
        PDMInputStruct in;
        in.assetInfo.workflowType = LocalManifestOverlappedWorkflow;
        in.assetInfo.initiatorData = "<manifest/>";
        in.assetInfo.operationLocation = dir.path();
        in.assetInfo.extractionLocation = dir.file("extracted");
        in.assetInfo.zipEntryMode = zipEntryMode;
        EXPECT_EQ(data_.initialize(in), 0);
        data_.setTotalSize(bytes_.size());
        const std::string path = dir.file("archive.zip.zrmdownload");
        // O_TRUNC starts every simulated download from an empty file.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        // Extending the file to the archive's size leaves every unwritten range reading as zeros,
        // like a partly downloaded file.
        EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(bytes_.size())), 0);
        extractor_.initialize("http://unused/archive.zip", dir.path(), "archive.zip");
        extractor_.setSegmentSize(segment);
    }
    // The extractor is closed before the file descriptor it reads through is released.
    ~SimulatedDownload() {
        extractor_.closeExtractor();
        if (fd_ >= 0) close(fd_);
    }
    void start() { extractor_.startManager(); }
    // Writes segment n at its offset, then announces it, so the extractor never hears of bytes
    // that are not yet on disk. With 10000 bytes and 4096-byte segments, segment 2 starts at 8192
    // and is 1808 bytes long. n must be below segments().
    void write(uint64_t n) {
        const uint64_t start = n * segment_;
        const uint64_t length = std::min<uint64_t>(segment_, bytes_.size() - start);
        ASSERT_EQ(pwrite(fd_, bytes_.data() + start, length, static_cast<off_t>(start)), static_cast<ssize_t>(length));
        extractor_.addSegmentInfo(n);
    }
    // Rounds up: 10000 bytes in 4096-byte segments make 3 segments.
    uint64_t segments() const { return (bytes_.size() + segment_ - 1) / segment_; }
    FileExtractManager& extractor() { return extractor_; }

private:
    std::string bytes_;
    uint64_t segment_;
    AssetGlobalData data_;
    FileExtractManager extractor_;
    int fd_ = -1;
};

TEST(OverlappedExtractor, EntryWaitsForItsLastSegmentIncludingTheLocalExtraField) {
    TempDir dir;
    // Two raw-LZMA2 entries: the first ends, by the central directory's numbers, just before a segment
    // boundary; its local extra field (the decimal size) carries it past the boundary.
    zipfixture::Archive archive = zipfixture::Make(
        dir, "lzma.zip",
        R"({"entries":[{"name":"first.bin","lzma2":true,"random":{"size":20000,"seed":4,"text":true}},)"
        R"({"name":"second.bin","lzma2":true,"random":{"size":30000,"seed":5}}]})");
    // The 30-byte fixed part of a zip local header, plus the name and the compressed size, gives
    // where the first entry would end without a local extra field.
    const uint64_t dataSize = zipfixture::Field(archive.description, "data_size", 0);
    const uint64_t estimatedEnd = 30 + std::string("first.bin").size() + dataSize;
    // Two bytes past that estimate: by the estimate the entry ends in segment 0, but its extra
    // field pushes its real end into segment 1.
    const uint64_t segment = estimatedEnd + 2;  // the real end lies in segment 1
    SimulatedDownload download(dir, archive, segment, 1);
    ASSERT_GE(download.segments(), 3u);
    download.start();
    // Writes every segment from the last down to 0 except segment 1, so only the bytes of the
    // first entry's real end are missing.
    for (uint64_t n = download.segments(); n-- > 0;)
        if (n != 1) download.write(n);
    // Gives the extractor time to run; it must still be running and must not have created
    // first.bin.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(download.extractor().state(), EXTRACTOR_RUNNING) << "an entry was handed out before its bytes";
    EXPECT_FALSE(Exists(dir.file("extracted/first.bin")));
    // Once segment 1 arrives, both entries are extracted: 20000 + 30000 = 50000 bytes.
    download.write(1);
    ASSERT_TRUE(WaitUntil([&] { return download.extractor().isFinished(); }));
    EXPECT_EQ(download.extractor().state(), EXTRACTOR_FINISHED);
    EXPECT_EQ(download.extractor().extractedBytes(), 50000u);
    EXPECT_EQ(std::filesystem::file_size(dir.file("extracted/first.bin")), 20000u);
    EXPECT_EQ(std::filesystem::file_size(dir.file("extracted/second.bin")), 30000u);
}

TEST(OverlappedExtractor, SmallArchivesFoldersLinksAndEntriesAcrossSegments) {
    struct Case {
        const char* name;
        const char* recipe;
        // A segment of 0 is replaced by half the archive size rounded up, so 9001 bytes give
        // 4501-byte segments, exactly two.
        uint64_t segment;  // 0: half the archive (exactly two segments)
        std::vector<const char*> present;
    };
    const Case cases[] = {
        {"folders only", R"({"entries":[{"name":"a/"},{"name":"a/b/"},{"name":"c/"}]})", 4096, {"a/b", "c"}},
        {"smaller than a segment", R"({"entries":[{"name":"x/one.txt","data":"one"},{"name":"l","kind":"symlink","target":"x/one.txt"}]})",
         1 << 20, {"x/one.txt", "l"}},
        {"exactly two segments",
         R"({"entries":[{"name":"big.bin","method":"store","random":{"size":9000,"seed":1}},{"name":"d/s.txt","data":"s"}]})", 0,
         {"big.bin", "d/s.txt"}},
        {"entry across segments 3 to 5",
         R"({"entries":[{"name":"head.bin","method":"store","random":{"size":3000,"seed":2}},)"
         R"({"name":"wide.bin","method":"store","random":{"size":2500,"seed":3}}]})",
         1024, {"head.bin", "wide.bin"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        zipfixture::Archive archive = zipfixture::Make(dir, "a.zip", c.recipe);
        uint64_t segment = c.segment;
        if (segment == 0) {
            const uint64_t size = std::filesystem::file_size(archive.path);
            segment = (size + 1) / 2;
        }
        // These cases pass -1 as the zip entry mode; the raw LZMA2 cases pass 1.
        SimulatedDownload download(dir, archive, segment, -1);
        download.start();
        // Last segments first, as the engine sends them, then the rest from the end.
        for (uint64_t n = download.segments(); n-- > 0;) download.write(n);
        ASSERT_TRUE(WaitUntil([&] { return download.extractor().isFinished(); })) << c.name;
        EXPECT_EQ(download.extractor().state(), EXTRACTOR_FINISHED) << c.name;
        for (const char* path : c.present) EXPECT_TRUE(Exists(dir.file(std::string("extracted/") + path))) << c.name << " " << path;
    }
}

// Only segment 0 of a 20000-byte stored entry is written, so the central directory at the end
// never arrives before the close.
TEST(OverlappedExtractor, CloseBeforeTheCentralDirectoryEndsWithoutHelpers) {
    TempDir dir;
    zipfixture::Archive archive = zipfixture::Make(
        dir, "a.zip", R"({"entries":[{"name":"f.bin","method":"store","random":{"size":20000,"seed":9}}]})");
    SimulatedDownload download(dir, archive, 4096, -1);
    download.start();
    download.write(0);
    std::this_thread::sleep_for(150ms);
    download.extractor().closeExtractor();
    // The extractor must stop within 5 s and stay in the close-requested state until failIfStopped
    // moves it to failed.
    ASSERT_TRUE(WaitUntil([&] { return download.extractor().isStopped(); }, 5s));
    EXPECT_EQ(download.extractor().state(), EXTRACTOR_CLOSE_REQUESTED);
    EXPECT_FALSE(Exists(dir.file("extracted/f.bin")));
    EXPECT_TRUE(download.extractor().failIfStopped());
    EXPECT_EQ(download.extractor().state(), EXTRACTOR_FAILED);
}

// Each recipe's segments are written in order, so the extraction sees the whole archive and must
// still end failed.
TEST(OverlappedExtractor, HostileEntriesFailTheExtractionAndStayInside) {
    const char* recipes[] = {
        R"({"entries":[{"name":"ok.txt","data":"ok"},{"name":"../escaped.txt","data":"out"}]})",
        R"({"entries":[{"name":"../escaped/"}]})",
        R"({"entries":[{"name":"up","kind":"symlink","target":"../../.."},{"name":"z.txt","data":"z"}]})",
        R"({"entries":[{"name":"/tmp/overlapped-absolute.txt","data":"out"}]})",
    };
    for (const char* recipe : recipes) {
        TempDir dir;
        zipfixture::Archive archive = zipfixture::Make(dir, "a.zip", recipe);
        SimulatedDownload download(dir, archive, 4096, -1);
        download.start();
        for (uint64_t n = 0; n < download.segments(); ++n) download.write(n);
        ASSERT_TRUE(WaitUntil([&] { return download.extractor().isFinished(); })) << recipe;
        EXPECT_EQ(download.extractor().state(), EXTRACTOR_FAILED) << recipe;
        EXPECT_FALSE(Exists(dir.file("escaped.txt"))) << recipe;
        EXPECT_FALSE(Exists(dir.file("escaped"))) << recipe;
        // The upward symlink itself must not be created inside the extraction folder.
        EXPECT_FALSE(Exists(dir.file("extracted/up"))) << recipe;
        EXPECT_FALSE(Exists("/tmp/overlapped-absolute.txt")) << recipe;
    }
}

// ---- the overlapped workflow against the local services ----------------------------------------

class OverlappedWorkflow : public ::testing::Test {
protected:
    // Creates the folder the services serve from before any server exists.
    OverlappedWorkflow() { mkdir(data.c_str(), 0700); }

    void serve(std::vector<std::string> args) {
        server = std::make_unique<ServicesServer>(data, dir.path(), ServicesServer::Options{std::move(args), false});
        ASSERT_TRUE(server->ok());
    }

    // A package of `files` files (raw LZMA2 entries when lzma), validation segments of 256 KiB.
    Json::Value package(int files, size_t maxSize, bool lzma) {
        Json::Value entries = pdm_fixture::MakeSourceTree(dir, "src", files, maxSize, 5);
        if (lzma)
            for (Json::Value& e : entries) e["lzma2"] = true;
        Json::Value recipe;
        recipe["data"] = data;
        recipe["base"] = server->base();
        Json::Value p;
        p["name"] = "pkg";
        p["zip"]["entries"] = entries;
        p["segment_size"] = 262144;
        recipe["packages"].append(p);
        return pdm_fixture::WritePackages(dir, recipe)["packages"][0];
    }

    // Besides building the input, creates the operation folder out on each call.
    PDMInputStruct input(const Json::Value& pkg, int32_t zipEntryMode) {
        PDMInputStruct in;
        in.assetInfo.workflowType = LocalManifestOverlappedWorkflow;
        in.assetInfo.validateSignature = false;
        in.assetInfo.initiatorData = pkg["manifest"].asString();
        in.assetInfo.operationLocation = out;
        in.assetInfo.extractionLocation = extracted;
        in.assetInfo.zipEntryMode = zipEntryMode;
        in.downloadPreferences.threadCount = 4;
        std::filesystem::create_directories(out);
        return in;
    }

    // dir is declared first, so logs, data, out and extracted can take paths from it.
    TempDir dir;
    EngineLogFolder logs{dir.file("logs")};
    std::string data = dir.path() + "/data";
    std::string out = dir.path() + "/out";
    std::string extracted = dir.path() + "/extracted";
    std::unique_ptr<ServicesServer> server;
};

TEST_F(OverlappedWorkflow, ExtractsWhileTheDownloadRuns) {
    struct Case {
        const char* name;
        int files;
        size_t maxSize;
        bool lzma;
    };
    const Case cases[] = {{"300 small entries", 300, 20000, false}, {"raw LZMA2 entries", 40, 60000, true}};
    for (const Case& c : cases) {
        // package() builds a new source tree each time, so old trees and outputs are removed
        // before each case.
        std::filesystem::remove_all(dir.file("src"));
        std::filesystem::remove_all(out);
        std::filesystem::remove_all(extracted);
        // A throttled server, so the download lasts long enough for extraction to show progress
        // before it ends.
        serve({"--throttle", "400000"});
        const Json::Value pkg = package(c.files, c.maxSize, c.lzma);
        AssetDownloadHandle handle;
        ASSERT_EQ(handle.initialize(input(pkg, c.lzma ? 1 : -1)), 0);
        ASSERT_EQ(handle.startWorkflow(), 0);
        bool extractedDuringDownload = false;
        uint64_t lastExtracted = 0;
        bool neverFell = true;
        // Called with each progress seen: it notes extracted bytes reported while status 16 and
        // below 100, and whether extractedBytes ever went down.
        PDMProgressStruct progress = WaitForStatus(handle, 2 | 4 | 32 | 64 | 128, 90s, [&](const PDMProgressStruct& p) {
            if (p.status == 16 && p.extractedBytes > 0 && p.percentage < 100) extractedDuringDownload = true;
            neverFell = neverFell && p.extractedBytes >= lastExtracted;
            lastExtracted = p.extractedBytes;
        });
        PDMErrorStruct error;
        handle.getCurrentError(error);
        ASSERT_EQ(progress.status, 128) << c.name << " " << error.componentErrors;
        EXPECT_TRUE(extractedDuringDownload) << c.name << ": nothing was extracted before the download ended";
        EXPECT_TRUE(neverFell) << c.name;
        EXPECT_EQ(ListTree(extracted), ListTree(dir.file("src"))) << c.name;
        // The server is dropped at the end of each case, so the next case starts a new one.
        server.reset();
    }
}

// A close during the download ends at once; a new start sets up the download again and starts the
// closed extractor again, so the workflow still ends.
TEST_F(OverlappedWorkflow, CloseAndStartAgainNeverWaitsForAClosedExtractor) {
    serve({"--throttle", "300000"});
    const Json::Value pkg = package(120, 30000, false);
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(input(pkg, -1)), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    PDMProgressStruct progress;
    // Waits until 15 % or until the status leaves 16. It must still be 16, so the close lands
    // while the download runs.
    ASSERT_TRUE(WaitUntil([&] {
        handle.getCurrentProgress(progress);
        return progress.percentage >= 15 || progress.status != 16;
    }, 30s));
    ASSERT_EQ(progress.status, 16);
    const auto closing = std::chrono::steady_clock::now();
    // The close must return within 5 s and leave status 8.
    ASSERT_EQ(handle.closeWorkflow(), 0);
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.status, 8);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);

    // The same handle is started again after the close and must still reach 128 with the full tree
    // extracted.
    ASSERT_EQ(handle.startWorkflow(), 0);
    progress = WaitForStatus(handle, 2 | 4 | 32 | 64 | 128, 60s);
    PDMErrorStruct error;
    handle.getCurrentError(error);
    ASSERT_EQ(progress.status, 128) << error.componentErrors;
    EXPECT_EQ(ListTree(extracted), ListTree(dir.file("src")));
}

// The download gives up on a segment refused again and again (a resumable error); the resume sets up
// a new download from the resume file, whose segments already on disk reach the extractor again.
TEST_F(OverlappedWorkflow, ResumeAfterTheDownloadGaveUpFinishesTheExtraction) {
    // One thread and a fault on a run of answers after the first few, so one segment keeps being
    // refused until the download gives up.
    serve({"--throttle", "2000000", "--fault", "corrupt=3,path=/pkg/asset.zip,skip=6,count=12"});
    const Json::Value pkg = package(150, 30000, false);
    AssetDownloadHandle handle;
    PDMInputStruct in = input(pkg, -1);
    in.downloadPreferences.threadCount = 1;
    ASSERT_EQ(handle.initialize(in), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    PDMProgressStruct progress = WaitForStatus(handle, 2 | 4 | 32 | 64 | 128, 90s);
    PDMErrorStruct error;
    handle.getCurrentError(error);
    ASSERT_EQ(progress.status, 2) << error.componentErrors;
    EXPECT_EQ(error.errorCode, -60);
    ASSERT_EQ(handle.resumeWorkflow(), 0);
    // The pause keeps the wait from returning at once on status 2, still shown from the run that
    // gave up.
    std::this_thread::sleep_for(150ms);
    progress = WaitForStatus(handle, 2 | 4 | 32 | 64 | 128, 90s);
    handle.getCurrentError(error);
    ASSERT_EQ(progress.status, 128) << error.componentErrors;
    EXPECT_EQ(ListTree(extracted), ListTree(dir.file("src")));
}

// The archive already on disk and valid: nothing is downloaded, and the extraction runs over the file.
TEST_F(OverlappedWorkflow, ArchiveAlreadyPresentIsExtractedWithoutADownload) {
    serve({});
    const Json::Value pkg = package(60, 30000, false);
    PDMInputStruct in = input(pkg, -1);
    // The served archive is copied in as the finished asset before the start.
    std::filesystem::copy_file(pkg["asset_path"].asString(), out + "/asset.zip");
    const size_t before = Requests(*server, true).size();
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(in), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    PDMProgressStruct progress = WaitForStatus(handle, 2 | 4 | 32 | 64 | 128, 60s);
    PDMErrorStruct error;
    handle.getCurrentError(error);
    ASSERT_EQ(progress.status, 128) << error.componentErrors;
    EXPECT_EQ(ListTree(extracted), ListTree(dir.file("src")));
    std::vector<Request> log = Requests(*server, true);
    // No request for the asset may follow the start.
    for (size_t i = before; i < log.size(); ++i) EXPECT_NE(log[i].path, "/pkg/asset.zip");
}

// The driver killed during an overlapped download: a second run goes on from the resume file and its
// extraction still ends (the segments of the first run are announced to the new extractor).
TEST_F(OverlappedWorkflow, KilledProcessRunsAgainToTheEnd) {
    serve({"--throttle", "250000"});
    const Json::Value pkg = package(200, 30000, false);
    const std::string manifest = dir.write("manifest.xml", pkg["manifest"].asString());
    std::filesystem::create_directories(out);
    // The driver runs the overlapped type with three threads and a 60 s timeout, reading the
    // manifest from a file.
    std::vector<std::string> argv = {testing_support::BinDir() + "/pdm_driver", "--type", "3", "--manifest-file",
                                     manifest, "--folder", out, "--extract-folder", extracted, "--threads", "3",
                                     "--log-folder", dir.file("driver-logs"), "--timeout-seconds", "60"};
    testing_support::BackgroundProcess first;
    // The driver is run until it reports 40; a value of 95 or more means it ran too far for the
    // kill to land mid-download.
    const int reached = StartDriverUntil(first, argv, dir.file("first.txt"), 40);
    ASSERT_GE(reached, 40) << first.output();
    ASSERT_LT(reached, 95) << first.output();
    // SIGKILL gives the driver no chance to clean up, so only what it wrote so far is left.
    kill(first.pid(), SIGKILL);
    first.stop();
    ASSERT_TRUE(Exists(out + "/asset.zip.zrmdownload.zrmd")) << "the killed run left no resume file";

    // The second run uses the same arguments; it must exit 0 and print RESULT 128 after extracting
    // the whole tree.
    auto second = testing_support::RunChild(argv, 90s);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("RESULT 128"), std::string::npos) << second.output;
    EXPECT_EQ(ListTree(extracted), ListTree(dir.file("src")));
}

} // namespace
