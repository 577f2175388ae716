// Package workflows with a manifest against the local web services: each workflow type downloads the
// manifest (type 0) or takes its text (types 2 and 3), fetches the validation data and the asset, and
// unpacks it; the unpacked tree is compared with the tree that was packed. Also: a corrupted range
// refused and fetched again, a segment refused eleven times ending in its error, the manifest and
// validation errors, an asset already present, a disk-image asset, and archives that try to write
// outside their destination.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "package_download/AssetDownloadManager.h"
#include "package_download/tests/PDMTestSupport.h"
#include "package_download/tests/PackageFixture.h"
#include "platform/DiskImage.h"
#include "testing/BackgroundProcess.h"
#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"
#include "utility/HTTPConnector.h"

using namespace pdm_test;
using namespace orlex::PackageDownloadManager;
using pdm_fixture::ListTree;
using testing_support::ServicesServer;
using testing_support::TempDir;

namespace {

// Records every percentage the progress intercept is given.
class PercentageRecorder final : public IPDMIntercept {
public:
    // Only intercepts that are progress records of exactly the size of PDMProgressStruct are
    // recorded; every other intercept is ignored, and 0 is returned for all of them.
    int32_t execute(PDMInterceptType* type, void* record, uint32_t size) override {
        if (*type == PDM_INTERCEPT_PROGRESS && size == sizeof(PDMProgressStruct)) {
            // The lock guards `seen` between execute, which the workflow calls while it runs, and
            // percentages, which the test calls to read it.
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(static_cast<PDMProgressStruct*>(record)->percentage);
        }
        return 0;
    }
    // Returns a copy taken under the lock, so the caller can go through it while more percentages
    // are still being recorded.
    std::vector<int32_t> percentages() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }

private:
    std::mutex lock;
    std::vector<int32_t> seen;
};

class ManifestWorkflow : public ::testing::Test {
protected:
    // Creates the folder the services serve from before any server exists; the result of mkdir is
    // not checked.
    ManifestWorkflow() { mkdir(data.c_str(), 0700); }

    // Starts the local services over the data folder with extra arguments such as --fault. The
    // ASSERT returns only from serve, so a test goes on after a failed start unless it checks too.
    void serve(std::vector<std::string> args = {}) {
        server = std::make_unique<ServicesServer>(data, dir.path(), ServicesServer::Options{std::move(args), false});
        ASSERT_TRUE(server->ok());
    }

    // One package of the source tree "src" (packed once), written for the running server.
    Json::Value package(const std::string& name, const Json::Value& manifestOptions = Json::Value(Json::objectValue),
                        uint32_t segmentSize = 1048576, const std::string& algorithm = "TYPE2") {
        // The source tree is made only on the first call, so every package of one test packs the
        // same entries and source() describes all of them.
        if (!sourceMade) {
            entries = pdm_fixture::MakeSourceTree(dir, "src", 60, 300000, 7);
            sourceMade = true;
        }
        // The recipe needs server->base(), so serve() must run before package(); otherwise server
        // is still null.
        Json::Value recipe;
        recipe["data"] = data;
        recipe["base"] = server->base();
        Json::Value p;
        p["name"] = name;
        p["zip"]["entries"] = entries;
        p["segment_size"] = segmentSize;
        p["algorithm"] = algorithm;
        p["manifest"] = manifestOptions;
        recipe["packages"].append(p);
        // One package is written per call, so only the first element of the returned packages
        // array is used.
        return pdm_fixture::WritePackages(dir, recipe)["packages"][0];
    }

    // Builds the workflow input: the remote manifest type gets the manifest's URL, and the other
    // types get the manifest text itself. Signature validation is always off here.
    PDMInputStruct input(int32_t type, const Json::Value& package, const std::string& location) const {
        PDMInputStruct in;
        in.assetInfo.workflowType = type;
        in.assetInfo.validateSignature = false;
        in.assetInfo.operationLocation = location;
        if (type == RemoteManifestWorkflow)
            in.assetInfo.initiatorURL = package["manifest_url"].asString();
        else
            in.assetInfo.initiatorData = package["manifest"].asString();
        in.downloadPreferences.threadCount = 4;
        return in;
    }

    // Runs a handle to its end; the last progress record and the error record.
    PDMProgressStruct run(AssetDownloadHandle& handle, const PDMInputStruct& in, PDMErrorStruct& error,
                          std::chrono::seconds limit = 60s) {
        // EXPECT rather than ASSERT, so a failed initialize or start still reaches the wait. The
        // wait then ends at the time limit and returns whatever progress is shown.
        EXPECT_EQ(handle.initialize(in), 0);
        EXPECT_EQ(handle.startWorkflow(), 0);
        // Waits until the status is one of the values in the mask, the ones the tests treat as
        // final, or until the limit passes.
        PDMProgressStruct progress = WaitForStatus(handle, 2 | 4 | 32 | 64 | 128, limit);
        handle.getCurrentError(error);
        return progress;
    }

    // ListTree maps each relative path to a kind string; a kind starting with 'F' is counted below
    // as a regular file.
    std::map<std::string, std::string> source() const { return ListTree(dir.file("src")); }

    // The tree below folder without the workflow's own files.
    std::map<std::string, std::string> unpacked(const std::string& folder) const {
        std::map<std::string, std::string> tree = ListTree(folder);
        // erase matches whole keys only, so these three names are dropped just at the top level of
        // folder and nowhere deeper.
        for (const char* own : {"asset.zip", "validation.xml", "manifest.xml"}) tree.erase(own);
        return tree;
    }

    // dir is declared first, so it is built before logs and data, which both take paths from it.
    TempDir dir;
    EngineLogFolder logs{dir.file("logs")};
    std::string data = dir.path() + "/data";
    std::unique_ptr<ServicesServer> server;
    Json::Value entries;
    // Set once the source tree exists, so later package() calls reuse `entries`.
    bool sourceMade = false;
};

TEST_F(ManifestWorkflow, EachTypeUnpacksTheSourceTree) {
    serve();
    const Json::Value pkg = package("pkg");
    struct Case {
        const char* name;
        int32_t type;
        bool catalogueAgent;
        int32_t finalStatus;
    };
    // Only the remote manifest case asks for the catalogue user agent. The overlapped type is
    // expected to end in 128 rather than 32.
    const Case cases[] = {{"remote manifest", RemoteManifestWorkflow, true, 32},
                          {"local manifest", LocalManifestWorkflow, false, 32},
                          {"local manifest, overlapped", LocalManifestOverlappedWorkflow, false, 128}};
    for (const Case& c : cases) {
        // Each type gets its own output folder, so no case finds files left by another.
        const std::string location = dir.file(std::string("out-") + std::to_string(c.type));
        mkdir(location.c_str(), 0700);
        // The recorder is declared before the manager's block, so it outlives the manager that
        // holds a pointer to it.
        PercentageRecorder recorder;
        PDMInputStruct in = input(c.type, pkg, location);
        in.assetInfo.addCatalogueUserAgent = c.catalogueAgent;
        in.assetInfo.interceptCallback = &recorder;
        in.assetInfo.extractionLocation = dir.file(std::string("extracted-") + std::to_string(c.type));
        // The request count before this case, so the log checks below see only this case's
        // requests.
        const size_t before = Requests(*server).size();
        std::string guidFolder;
        {
            AssetDownloadManager manager;
            PDMErrorStruct error;
            ASSERT_EQ(manager.initialize(in), 0);
            ASSERT_EQ(manager.startWorkflow(), 0);
            // The operation folder is read right after the start, while the manager exists, so its
            // removal can be checked once the manager is gone.
            guidFolder = manager.getAssetGlobalData().operationFolder;
            PDMProgressStruct progress = WaitForStatus(manager, 2 | 4 | 32 | 64 | 128, 60s);
            manager.getCurrentError(error);
            ASSERT_EQ(progress.status, c.finalStatus) << c.name << " " << error.componentErrors;
            EXPECT_EQ(progress.percentage, 100) << c.name;
            EXPECT_EQ(progress.totalSize, pkg["asset_size"].asUInt64()) << c.name;
            if (c.type == LocalManifestOverlappedWorkflow) {
                // Expected extracted bytes are the sum of the sizes of the regular files in the
                // source tree. The lambda is called at once, and 0u + keeps the comparison
                // unsigned.
                EXPECT_EQ(progress.extractedBytes, 0u + [&] {
                    uint64_t total = 0;
                    for (const auto& [path, kind] : source())
                        if (kind[0] == 'F') {
                            struct stat st {};
                            stat((dir.file("src/" + path)).c_str(), &st);
                            total += static_cast<uint64_t>(st.st_size);
                        }
                    return total;
                }()) << c.name;
                EXPECT_EQ(ListTree(in.assetInfo.extractionLocation), source()) << c.name;
                // The file took its name once the extraction ended, and the actions unpacked it again.
                EXPECT_TRUE(Exists(location + "/asset.zip"));
                EXPECT_FALSE(Exists(location + "/asset.zip.zrmdownload"));
            }
        }
        // Checked after the manager is destroyed, so this is the tree the workflow leaves behind.
        EXPECT_EQ(unpacked(location), source()) << c.name;
        std::vector<int32_t> seen = recorder.percentages();
        // Each reported percentage must be strictly above the previous one; a repeated value fails
        // too.
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << c.name;
        auto saw = [&](int32_t p) { return std::find(seen.begin(), seen.end(), p) != seen.end(); };
        // Only the remote type must pass through 10 and 80 and remove its operation folder; the
        // local types must report only 5 and 100.
        if (c.type == RemoteManifestWorkflow) {
            for (int32_t p : {5, 10, 80, 100}) EXPECT_TRUE(saw(p)) << c.name << " never reported " << p;
            EXPECT_FALSE(Exists(guidFolder)) << "the operation folder outlived the handle";
        } else {
            for (int32_t p : {5, 100}) EXPECT_TRUE(saw(p)) << c.name << " never reported " << p;
        }
        // The validation data comes in one stream, with the catalogue's agent only when asked for.
        std::vector<Request> log = Requests(*server);
        // Only GET requests for this package's validation file are checked; the test fails if
        // there is none.
        bool sawValidation = false;
        for (size_t i = before; i < log.size(); ++i) {
            if (log[i].path != "/pkg/validation.xml" || log[i].method != "GET") continue;
            sawValidation = true;
            // An empty range means the validation file was asked for whole, not in ranges.
            EXPECT_EQ(log[i].range, "") << c.name;
            const std::string agent = orlex::Lumivex::HTTPUserAgent::getHTTPUserAgentForOndra();
            EXPECT_EQ(log[i].userAgent == agent, c.catalogueAgent) << c.name << " " << log[i].userAgent;
        }
        EXPECT_TRUE(sawValidation) << c.name;
    }
}

// A relative asset path: after the caller's cdnPath, or joined to the manifest's folder with one "/".
TEST_F(ManifestWorkflow, RelativeAssetPathFindsTheAsset) {
    // Two runs: an empty cdnPath, where the asset path is joined to the manifest's folder, and a
    // cdnPath that already points at the package folder.
    serve();
    Json::Value options(Json::objectValue);
    options["path_key"] = "asset_rel_path";
    const Json::Value pkg = package("pkg", options);
    for (const std::string& cdnPath : {std::string(), server->base() + "/pkg/"}) {
        // Separate output folders per cdnPath, so the second run cannot find the first run's
        // asset.
        const std::string location = dir.file(cdnPath.empty() ? "joined" : "cdn");
        PDMInputStruct in = input(RemoteManifestWorkflow, pkg, location);
        in.assetInfo.cdnPath = cdnPath;
        AssetDownloadHandle handle;
        PDMErrorStruct error;
        ASSERT_EQ(run(handle, in, error).status, 32) << cdnPath << " " << error.componentErrors << " " << error.failedURL;
        EXPECT_EQ(unpacked(location), source()) << cdnPath;
    }
}

// One byte of one range is changed once: the segment is refused and fetched again; the package
// unpacks whole. Changed in every answer: one segment refused eleven times ends the download with -60.
TEST_F(ManifestWorkflow, CorruptedRangeFetchedAgainAndEleventhRejectionEndsIt) {
    // The first fault hits the pkg asset only once, after skipping some answers. The second hits
    // every answer for the bad asset, so each of its segments keeps being refused.
    serve({"--fault", "corrupt=1000,path=/pkg/asset.zip,skip=3,count=1", "--fault", "corrupt=7,path=/bad/asset.zip"});
    // Segments of 256 KiB, so the asset is fetched in several ranges and a refused range can be
    // told apart from the rest.
    const Json::Value pkg = package("pkg", Json::Value(Json::objectValue), 262144);
    const Json::Value bad = package("bad", Json::Value(Json::objectValue), 262144);
    {
        AssetDownloadHandle handle;
        PDMErrorStruct error;
        PDMProgressStruct progress = run(handle, input(RemoteManifestWorkflow, pkg, dir.file("out")), error);
        ASSERT_EQ(progress.status, 32) << error.componentErrors;
        EXPECT_EQ(unpacked(dir.file("out")), source());
        // Counts how often each range of the pkg asset was asked for. Exactly one range must
        // appear two or more times.
        std::map<std::string, int> asked;
        for (const Request& r : Requests(*server))
            if (r.path == "/pkg/asset.zip" && !r.range.empty()) ++asked[r.range];
        int twice = 0;
        for (const auto& [range, count] : asked) twice += count >= 2 ? 1 : 0;
        EXPECT_EQ(twice, 1) << "exactly the corrupted range is asked for again";
    }
    {
        AssetDownloadHandle handle;
        PDMInputStruct in = input(RemoteManifestWorkflow, bad, dir.file("bad-out"));
        // A single download thread and a 120 s limit are used for the run whose segments are
        // always refused.
        in.downloadPreferences.threadCount = 1;
        PDMErrorStruct error;
        PDMProgressStruct progress = run(handle, in, error, 120s);
        // Either of the two non-success statuses 2 and 4 is accepted, as long as the error code is
        // -60.
        EXPECT_TRUE(progress.status == 2 || progress.status == 4) << progress.status;
        EXPECT_EQ(error.errorCode, -60) << error.componentErrors;
        EXPECT_EQ(error.failedURL, bad["asset_url"].asString());
        std::map<std::string, int> asked;
        for (const Request& r : Requests(*server))
            if (r.path == "/bad/asset.zip" && !r.range.empty()) ++asked[r.range];
        // The largest request count over all ranges of the bad asset must reach eleven.
        int most = 0;
        for (const auto& [range, count] : asked) most = std::max(most, count);
        // Eleven refusals of one segment end the download (a slow machine may add a retry of the
        // connection itself to the count).
        EXPECT_GE(most, 11) << "the download ended before one segment was refused eleven times";
        // The failed download leaves nothing at its operation location.
        EXPECT_FALSE(Exists(dir.file("bad-out")));
    }
}

TEST_F(ManifestWorkflow, BadManifestsAndPackagesEndInTheirErrors) {
    serve();
    // Builds a manifest option object with one key set.
    auto options = [](const char* key, const Json::Value& value) {
        Json::Value o(Json::objectValue);
        o[key] = value;
        return o;
    };
    Json::Value binaryExtract = options("asset_type", "BINARY");
    // Differs from binaryExtract only by an empty actions array, and that case is expected to
    // succeed.
    Json::Value noActions = options("asset_type", "BINARY");
    noActions["actions"] = Json::Value(Json::arrayValue);
    struct Case {
        const char* name;
        Json::Value manifest;
        int32_t code;
        int32_t percentage;  // where the workflow stopped
    };
    // Each case pairs a manifest change with the expected error code and the percentage the final
    // progress must show.
    const Case cases[] = {
        {"size differs from the validation data", options("asset_size", "12345"), -3, 5},
        {"unknown asset type", options("asset_type", "TAR"), -3, -1},
        {"no manifest version", options("version", Json::Value()), -3, -1},
        // The download's share (type 2) is the whole: the actions fail at 100.
        {"extract on a BINARY asset", binaryExtract, -230, 100},
        {"BINARY asset without actions", noActions, 0, 100},
    };
    for (const Case& c : cases) {
        // The case's index, taken from its address in the array, names its package, so URLs and
        // folders never collide between cases.
        const std::string name = "case" + std::to_string(&c - cases);
        const Json::Value pkg = package(name, c.manifest);
        const std::string location = dir.file("out-" + name);
        mkdir(location.c_str(), 0700);
        AssetDownloadHandle handle;
        PDMErrorStruct error;
        PDMProgressStruct progress = run(handle, input(LocalManifestWorkflow, pkg, location), error);
        EXPECT_EQ(error.errorCode, c.code) << c.name;
        // A zero code must end in status 32 and any other code in status 4; a failing case must
        // also report its code in componentErrors.
        EXPECT_EQ(progress.status, c.code == 0 ? 32 : 4) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(error.componentErrors, "P:" + std::to_string(c.code)) << c.name;
        }
        EXPECT_EQ(progress.percentage, c.percentage) << c.name;
    }
}

// Archives inside a package that try to write outside their destination are refused by the
// extraction; nothing appears outside the destination, whichever way the package is unpacked.
TEST_F(ManifestWorkflow, HostileArchivesLeaveNothingOutsideTheDestination) {
    serve();
    // Each recipe is a JSON array of zip entries that escapes in its own way: by a parent path, by
    // an absolute path, through a symlink pointing upward, or by ".." inside a folder name.
    const char* recipes[] = {
        R"([{"name":"fine.txt","data":"fine"},{"name":"../escaped.txt","data":"out"}])",
        R"([{"name":"/tmp/absolute-escape.txt","data":"out"}])",
        R"([{"name":"up","kind":"symlink","target":"../.."},{"name":"up/escaped.txt","data":"out"}])",
        R"([{"name":"dir/../../escaped.txt","data":"out"}])",
    };
    for (size_t index = 0; index < std::size(recipes); ++index) {
        const char* recipe = recipes[index];
        const std::string name = "hostile" + std::to_string(index);
        Json::Value r;
        r["data"] = data;
        r["base"] = server->base();
        Json::Value p;
        p["name"] = name;
        std::istringstream in(recipe);
        Json::Value list;
        // The recipe must parse, or the package would be built with no entries.
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &list, nullptr));
        p["zip"]["entries"] = list;
        r["packages"].append(p);
        const Json::Value pkg = pdm_fixture::WritePackages(dir, r)["packages"][0];
        // Both local types are tried, so the plain extraction and the overlapped one each meet
        // every recipe.
        for (int32_t type : {LocalManifestWorkflow, LocalManifestOverlappedWorkflow}) {
            const std::string base = dir.file(name + "-" + std::to_string(type));
            // Output and extraction sit two folders below base, so an entry that climbs up one or
            // two levels lands inside base, where the tree check below sees it.
            const std::string location = base + "/a/b";
            std::filesystem::create_directories(location);
            AssetDownloadHandle handle;
            PDMInputStruct input = this->input(type, pkg, location);
            input.assetInfo.extractionLocation = base + "/x/y";
            PDMErrorStruct error;
            PDMProgressStruct progress = run(handle, input, error);
            EXPECT_EQ(progress.status, 4) << recipe << " type " << type;
            EXPECT_EQ(error.errorCode, -230) << recipe << " type " << type;
            std::map<std::string, std::string> tree = ListTree(base);
            // rfind(prefix, 0) == 0 is a starts-with test: only a, x and paths under a/b or x/y
            // are allowed below base.
            for (const auto& [path, kind] : tree)
                EXPECT_TRUE(path == "a" || path == "x" || path.rfind("a/b", 0) == 0 || path.rfind("x/y", 0) == 0)
                    << recipe << ": " << path;
            // An entry that climbs further would land in dir or at the absolute path; both are
            // checked to be absent.
            EXPECT_FALSE(Exists(dir.file("escaped.txt")));
            EXPECT_FALSE(Exists("/tmp/absolute-escape.txt"));
        }
    }
}

// Type 2 with the asset already present and valid: no asset request, 5 then 100. A present file
// that does not match is deleted and fetched again.
TEST_F(ManifestWorkflow, AssetAlreadyPresentIsNotFetchedAgain) {
    serve();
    const Json::Value pkg = package("pkg");
    // Two runs: the asset copied exactly, and the asset with one bit of its middle byte flipped.
    for (bool valid : {true, false}) {
        const std::string location = dir.file(valid ? "valid" : "invalid");
        mkdir(location.c_str(), 0700);
        std::string bytes = testing_support::ReadFile(pkg["asset_path"].asString());
        // Flipping one bit keeps the size the same, so only the content differs from the
        // validation data.
        if (!valid) bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
        std::ofstream(location + "/asset.zip", std::ios::binary) << bytes;
        const size_t before = Requests(*server, true).size();
        PercentageRecorder recorder;
        PDMInputStruct in = input(LocalManifestWorkflow, pkg, location);
        in.assetInfo.interceptCallback = &recorder;
        AssetDownloadHandle handle;
        PDMErrorStruct error;
        ASSERT_EQ(run(handle, in, error).status, 32) << error.componentErrors;
        EXPECT_EQ(unpacked(location), source());
        // In both runs the asset left on disk must hash the same as the served one, so a bad copy
        // must have been replaced.
        EXPECT_EQ(testing_support::Sha256OfFile(location + "/asset.zip"), testing_support::Sha256OfFile(pkg["asset_path"].asString()));
        size_t assetRequests = 0;
        std::vector<Request> log = Requests(*server, true);
        for (size_t i = before; i < log.size(); ++i) assetRequests += log[i].path == "/pkg/asset.zip" ? 1 : 0;
        if (valid) {
            EXPECT_EQ(assetRequests, 0u);
            // The validation download may report its start (0) first; from 5 on, state 4 goes to 100.
            std::vector<int32_t> seen = recorder.percentages();
            // Percentages below 5 are dropped, so what remains must be exactly 5 then 100.
            seen.erase(std::remove_if(seen.begin(), seen.end(), [](int32_t p) { return p < 5; }), seen.end());
            EXPECT_EQ(seen, (std::vector<int32_t>{5, 100}));
        } else {
            EXPECT_GT(assetRequests, 0u);
        }
    }
}

// A disk-image asset: downloaded, copied out of the attached image, and the image detached when the
// handle goes. Skipped, with the reason, where images cannot be attached.
TEST_F(ManifestWorkflow, DiskImageAssetCopiedOutAndDetached) {
    // Needs root, mksquashfs, and either a writable loop-control device or both squashfuse and a
    // writable /dev/fuse; otherwise the test is skipped with its reason.
    TAVIX_SKIP_UNLESS_ROOT("attaching disk images (loop devices, /dev/fuse)");
    if (access("/usr/bin/mksquashfs", X_OK) != 0) GTEST_SKIP() << "mksquashfs is missing";
    if (access("/dev/loop-control", W_OK) != 0 &&
        (access("/usr/bin/squashfuse", X_OK) != 0 || access("/dev/fuse", W_OK) != 0))
        GTEST_SKIP() << "neither loop devices nor squashfuse work here";
    serve();
    // A smaller tree than the fixture's default one, packed into the image rather than into a zip.
    pdm_fixture::MakeSourceTree(dir, "src", 20, 100000, 3);
    const std::string image = dir.file("package.dmg");
    // The image is built from the source tree by a helper binary, which has 60 seconds to finish.
    auto made = testing_support::RunChild({testing_support::BinDir() + "/tavix-mkimage", dir.file("src"), image},
                                          std::chrono::seconds(60));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    Json::Value r;
    r["data"] = data;
    r["base"] = server->base();
    Json::Value p;
    p["name"] = "image";
    p["file"] = image;
    p["asset_name"] = "package.dmg";
    p["segment_size"] = 65536;
    p["manifest"]["asset_type"] = "DMG";
    r["packages"].append(p);
    const Json::Value pkg = pdm_fixture::WritePackages(dir, r)["packages"][0];
    // The images attached from the workflow's own folder.
    auto attachedFrom = [](const std::string& folder) {
        size_t n = 0;
        for (const auto& m : tavix::platform::ListMountedImages()) n += m.imagePath.rfind(folder + "/", 0) == 0 ? 1 : 0;
        return n;
    };
    std::string folder;
    {
        AssetDownloadManager manager;
        ASSERT_EQ(manager.initialize(input(RemoteManifestWorkflow, pkg, dir.file("installed"))), 0);
        ASSERT_EQ(manager.startWorkflow(), 0);
        folder = manager.getAssetGlobalData().operationFolder;
        // This wait's mask leaves out 64 and 128; the test expects 32.
        PDMProgressStruct progress = WaitForStatus(manager, 2 | 4 | 32, 60s);
        PDMErrorStruct error;
        manager.getCurrentError(error);
        ASSERT_EQ(progress.status, 32) << error.componentErrors;
        EXPECT_EQ(ListTree(dir.file("installed")), ListTree(dir.file("src")));
        // The image must stay attached while the manager lives.
        EXPECT_EQ(attachedFrom(folder), 1u) << "the image is attached while the handle lives";
    }
    // After the manager is destroyed, no image from its folder may stay mounted and the folder
    // must be gone.
    EXPECT_EQ(attachedFrom(folder), 0u) << "the image was not detached";
    EXPECT_FALSE(Exists(folder));
}

} // namespace
