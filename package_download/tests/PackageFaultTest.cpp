// Broken and hostile packages end in their errors, never in a hang or in bad data left behind: the
// package driver against the local web services with packages written by testing/pdmfixture.py.
// - An archive that is complete on disk but cannot be opened, or whose entry reaches beyond its end,
//   fails overlapped extraction (64) instead of being waited for.
// - A served file that ends at a segment boundary, shorter than its description, fails with -60 in
//   every manifest workflow, and the short file is removed.
// - A zip entry that fails its CRC leaves no file under its name and keeps an earlier good copy,
//   also when the validation segments cannot be checked in memory.
// - A fatal download error stops the overlapped extractor (its thread joined) and leaves no partial entry.
// - A relative asset path without a base address is a manifest error.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "package_download/AssetDownloadManager.h"
#include "package_download/FileExtractManager.h"
#include "package_download/tests/PDMTestSupport.h"
#include "package_download/tests/PackageFixture.h"
#include "testing/TestSupport.h"

using namespace pdm_test;
using namespace orlex::PackageDownloadManager;
using pdm_fixture::ListTree;
using testing_support::ServicesServer;
using testing_support::TempDir;

namespace {

// What the package driver printed last: its final status and its error code (0 when it printed none).
struct DriverEnd {
    int result = -1;
    int error = 0;
    std::string output;
};

DriverEnd ParseDriver(const std::string& output) {
    DriverEnd end;
    end.output = output;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "RESULT") words >> end.result;
        if (word == "ERROR") words >> end.error;
    }
    return end;
}

class PackageFaults : public ::testing::Test {
protected:
    PackageFaults() { mkdir(data.c_str(), 0700); }

    void serve(std::vector<std::string> args = {}) {
        server = std::make_unique<ServicesServer>(data, dir.path(), ServicesServer::Options{std::move(args), false});
        ASSERT_TRUE(server->ok());
    }

    // A file of random bytes in the test's folder, packed by its path.
    Json::Value entry(const std::string& name, size_t size, unsigned seed, const char* method) {
        const std::string path = dir.file("src/" + name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        testing_support::WriteRandomFile(path, size, seed);
        Json::Value e;
        e["name"] = name;
        e["data_file"] = path;
        e["method"] = method;
        return e;
    }

    // One package for the running server: `zip` and `extra` merged into the package object.
    Json::Value package(const std::string& name, const Json::Value& zip, const Json::Value& extra = Json::Value()) {
        Json::Value recipe;
        recipe["data"] = data;
        recipe["base"] = server->base();
        Json::Value p = extra.isObject() ? extra : Json::Value(Json::objectValue);
        p["name"] = name;
        p["zip"] = zip;
        recipe["packages"].append(p);
        return pdm_fixture::WritePackages(dir, recipe)["packages"][0];
    }

    // Runs the package driver on a package: type 0 fetches the manifest, types 2 and 3 are given its text.
    DriverEnd drive(int type, const Json::Value& pkg, const std::string& folder, const std::string& extractFolder,
                    std::vector<std::string> more = {}) {
        std::filesystem::create_directories(folder);
        std::vector<std::string> argv = {testing_support::BinDir() + "/pdm_driver", "--type", std::to_string(type),
                                         "--folder", folder, "--threads", "4", "--log-folder", dir.file("driver-logs"),
                                         "--timeout-seconds", "60"};
        if (type == 0) {
            argv.insert(argv.end(), {"--url", pkg["manifest_url"].asString()});
        } else {
            const std::string manifest = dir.write("manifest-" + std::to_string(++manifests) + ".xml",
                                                   pkg["manifest"].asString());
            argv.insert(argv.end(), {"--manifest-file", manifest});
        }
        if (!extractFolder.empty()) argv.insert(argv.end(), {"--extract-folder", extractFolder});
        argv.insert(argv.end(), more.begin(), more.end());
        auto child = testing_support::RunChild(argv, 120s);
        EXPECT_TRUE(child.started && !child.timedOut) << child.output;
        return ParseDriver(child.output);
    }

    // Package options for overlapped extraction alone: no actions, so the run ends in the extraction's
    // own status (128 or 64).
    static Json::Value NoActions() {
        Json::Value extra;
        extra["manifest"]["actions"] = Json::Value(Json::arrayValue);
        return extra;
    }

    // The names below folder, files and folders alike.
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> out;
        for (const auto& [name, kind] : ListTree(folder)) out.push_back(name);
        return out;
    }

    TempDir dir;
    EngineLogFolder logs{dir.file("logs")};
    std::string data = dir.path() + "/data";
    std::unique_ptr<ServicesServer> server;
    int manifests = 0;
};

// Complete on disk, published with matching validation data, but unusable: the end record cut, the
// archive cut inside an entry's data (no central directory), one entry claiming 500 MiB of stored data.
// Overlapped extraction fails (64) once the download has ended instead of waiting for bytes that
// never come; download-then-extract, and the extract action after the overlapped extraction, refuse
// the same archives (-230).
TEST_F(PackageFaults, UnusableArchiveFailsTheOverlappedExtraction) {
    serve();
    Json::Value entries(Json::arrayValue);
    entries.append(entry("big.bin", 3500000, 1, "store"));
    entries.append(entry("d/small.bin", 40000, 2, "deflate"));
    entries.append(entry("d/last.txt", 1000, 3, "store"));
    struct Case {
        const char* name;
        const char* key;
        Json::Value value;
    };
    Json::Value claimed = entries;
    claimed[1]["stored_size"] = Json::UInt64(500ull << 20);
    const Case cases[] = {
        {"end record cut", "truncate", -30},
        {"cut at 3,000,000 bytes", "truncate", 3000000},
        {"entry stored size 500 MiB", "entries", claimed},
    };
    for (const Case& c : cases) {
        Json::Value zip;
        zip["entries"] = entries;
        zip[c.key] = c.value;
        const std::string name = "unusable" + std::to_string(&c - cases);
        const Json::Value pkg = package(name, zip);
        const DriverEnd overlapped =
            drive(3, package(name + "-overlapped", zip, NoActions()), dir.file(name + "/out3"), dir.file(name + "/extracted"));
        EXPECT_EQ(overlapped.result, 64) << c.name << "\n" << overlapped.output;
        // With the extract action the failed overlapped extraction is followed by the action, which
        // refuses the archive as download-then-extract does.
        const DriverEnd withAction = drive(3, pkg, dir.file(name + "/out3a"), dir.file(name + "/extracted-a"));
        EXPECT_EQ(withAction.result, 4) << c.name << "\n" << withAction.output;
        EXPECT_EQ(withAction.error, -230) << c.name;
        const DriverEnd then = drive(2, pkg, dir.file(name + "/out2"), "");
        EXPECT_EQ(then.result, 4) << c.name << "\n" << then.output;
        EXPECT_EQ(then.error, -230) << c.name;
    }
}

// The server's file ends exactly at a segment boundary (6 x 1 MiB) while the manifest and validation
// data describe 7,111,417 bytes: every segment the engine fetched passes, yet the file is not the
// described one. Each manifest workflow fails with -60, and the short file is not kept.
TEST_F(PackageFaults, FileShortAtASegmentBoundaryFailsItsValidation) {
    serve();
    constexpr uint64_t kDescribed = 7111417;
    Json::Value zip;
    zip["entries"].append(entry("big.bin", 7000000, 4, "store"));
    zip["entries"].append(entry("tail.txt", 100, 5, "store"));
    Json::Value extra;
    extra["served"]["truncate"] = 6291456;
    // Packed once to learn the records' size, then with the entry grown to give the described size.
    const uint64_t first = package("short", zip, extra)["asset_size"].asUInt64();
    zip["entries"][0] = entry("big.bin", static_cast<size_t>(7000000 + kDescribed - first), 4, "store");
    const Json::Value pkg = package("short", zip, extra);
    ASSERT_EQ(pkg["asset_size"].asUInt64(), kDescribed);
    ASSERT_EQ(std::filesystem::file_size(pkg["asset_path"].asString()), 6291456u);
    for (int type : {0, 2, 3}) {
        const std::string out = dir.file("out" + std::to_string(type));
        const std::string extracted = dir.file("extracted" + std::to_string(type));
        const DriverEnd end = drive(type, pkg, out, type == 3 ? extracted : "");
        EXPECT_EQ(end.result, 4) << "type " << type << "\n" << end.output;
        EXPECT_EQ(end.error, -60) << "type " << type;
        if (type != 0) {
            EXPECT_FALSE(Exists(out + "/asset.zip")) << "type " << type;
            EXPECT_FALSE(Exists(out + "/asset.zip.zrmdownload")) << "type " << type;
        }
    }
    // The same file described as a plain binary asset is not reported complete either.
    Json::Value binary;
    binary["served"]["truncate"] = 6291456;
    binary["manifest"]["asset_type"] = "BINARY";
    binary["manifest"]["actions"] = Json::Value(Json::arrayValue);
    const Json::Value plain = package("short-binary", zip, binary);
    const DriverEnd end = drive(2, plain, dir.file("out-binary"), "");
    EXPECT_EQ(end.result, 4) << end.output;
    EXPECT_EQ(end.error, -60);
    EXPECT_FALSE(Exists(dir.file("out-binary/asset.zip")));
}

// One flipped byte in a 300,000-byte entry. Published that way (validation data matching), the entry
// fails its CRC; served that way (validation data of the good archive) with segments the engine cannot
// check in memory (32 KiB, 8 MiB), the overlapped extraction may unpack the entry before the whole
// file fails its check. Either way no file is left under the entry's name, and a good copy already
// there stays as it was. (Relies on the zip reader writing each entry under a temporary name.)
TEST_F(PackageFaults, EntryFailingItsCheckLeavesNoFileAndKeepsTheGoodCopy) {
    serve();
    Json::Value zip;
    zip["entries"].append(entry("a/first.txt", 5000, 6, "deflate"));
    zip["entries"].append(entry("a/entry.bin", 300000, 7, "store"));
    zip["entries"].append(entry("a/after.bin", 20000, 8, "deflate"));
    const std::string good = testing_support::ReadFile(dir.file("src/a/entry.bin"));
    const std::string goodDigest = testing_support::Sha256OfFile(dir.file("src/a/entry.bin"));
    struct Case {
        const char* name;
        int type;
        bool published;  // the flipped byte is in the archive the validation data describes
        uint32_t segment;
        int result;
        int error;
    };
    const Case cases[] = {
        {"CRC, type 2", 2, true, 1048576, 4, -230},
        {"CRC, type 3", 3, true, 1048576, 64, 0},
        {"unchecked 32 KiB segments, type 3", 3, false, 32768, 4, -60},
        {"unchecked 8 MiB segments, type 3", 3, false, 8388608, 4, -60},
        {"unchecked 32 KiB segments, type 2", 2, false, 32768, 4, -60},
    };
    for (const Case& c : cases) {
        const std::string name = "crc" + std::to_string(&c - cases);
        Json::Value recipe = zip;
        Json::Value extra;
        Json::Value flip;
        flip["entry"] = 1;
        flip["offset"] = 150000;
        if (c.type == 3) extra = NoActions();
        if (c.published)
            recipe["flip"].append(flip);
        else
            extra["served"]["flip"].append(flip);
        extra["segment_size"] = c.segment;
        const Json::Value pkg = package(name, recipe, extra);
        const std::string out = dir.file(name + "/out");
        const std::string extracted = c.type == 3 ? dir.file(name + "/extracted") : out;
        std::filesystem::create_directories(extracted + "/a");
        std::ofstream(extracted + "/a/entry.bin", std::ios::binary) << good;
        const DriverEnd end = drive(c.type, pkg, out, c.type == 3 ? extracted : "");
        EXPECT_EQ(end.result, c.result) << c.name << "\n" << end.output;
        if (c.error != 0) {
            EXPECT_EQ(end.error, c.error) << c.name;
        }
        EXPECT_EQ(testing_support::Sha256OfFile(extracted + "/a/entry.bin"), goodDigest) << c.name;
        for (const std::string& left : Names(extracted + "/a"))
            EXPECT_TRUE(left == "entry.bin" || left == "first.txt" || left == "after.bin") << c.name << ": " << left;
        if (!c.published) {
            EXPECT_FALSE(Exists(out + "/asset.zip")) << c.name;
        }
    }
}

// A 403 switched on in the middle of an overlapped download is fatal (status 4): by the time the
// status says so the extractor is closed with its thread ended, and every file it left is whole.
TEST_F(PackageFaults, FatalErrorMidDownloadStopsTheExtractor) {
    serve({"--throttle", "600000", "--fault", "status=403,path=/pkg/asset.zip,skip=6"});
    Json::Value entries = pdm_fixture::MakeSourceTree(dir, "tree", 80, 80000, 11);
    Json::Value zip;
    zip["entries"] = entries;
    Json::Value extra = NoActions();
    extra["segment_size"] = 262144;
    const Json::Value pkg = package("pkg", zip, extra);
    const std::string out = dir.file("out");
    const std::string extracted = dir.file("extracted");
    std::filesystem::create_directories(out);
    PDMInputStruct in;
    in.assetInfo.workflowType = LocalManifestOverlappedWorkflow;
    in.assetInfo.validateSignature = false;
    in.assetInfo.initiatorData = pkg["manifest"].asString();
    in.assetInfo.operationLocation = out;
    in.assetInfo.extractionLocation = extracted;
    in.downloadPreferences.threadCount = 2;
    AssetDownloadManager manager;
    ASSERT_EQ(manager.initialize(in), 0);
    ASSERT_EQ(manager.startWorkflow(), 0);
    bool extractedBefore = false;
    PDMProgressStruct progress = WaitForStatus(manager, 2 | 4 | 32 | 64 | 128, 90s, [&](const PDMProgressStruct& p) {
        extractedBefore = extractedBefore || p.extractedBytes > 0;
    });
    // Read at once: the status is set only after the extractor was stopped.
    const bool stopped = manager.getFileExtractManager().isStopped();
    PDMErrorStruct error;
    manager.getCurrentError(error);
    ASSERT_EQ(progress.status, 4) << error.componentErrors;
    EXPECT_FALSE(error.isResumable);
    EXPECT_TRUE(stopped) << "the extractor still runs after the fatal error";
    EXPECT_TRUE(extractedBefore) << "the error came before any entry was extracted";
    const std::map<std::string, std::string> source = ListTree(dir.file("tree"));
    for (const auto& [name, kind] : ListTree(extracted)) {
        const auto found = source.find(name);
        ASSERT_NE(found, source.end()) << "left behind: " << name;
        EXPECT_EQ(kind, found->second) << "partly extracted: " << name;
    }
}

// A relative asset path in a manifest given as text, with no address to join it to, is a manifest
// error: nothing a resume could mend.
TEST_F(PackageFaults, RelativeAssetPathWithoutABaseIsAManifestError) {
    serve();
    Json::Value zip;
    zip["entries"].append(entry("one.txt", 100, 9, "store"));
    Json::Value extra;
    extra["manifest"]["path_key"] = "asset_rel_path";
    const Json::Value pkg = package("relative", zip, extra);
    for (int type : {2, 3}) {
        const DriverEnd end = drive(type, pkg, dir.file("out" + std::to_string(type)),
                                    type == 3 ? dir.file("extracted") : "");
        EXPECT_EQ(end.result, 4) << "type " << type << "\n" << end.output;
        EXPECT_EQ(end.error, -3) << "type " << type;
    }
}

} // namespace
