// Single-file package downloads end to end against the local web services with their fault switches:
// a complete download with rising progress, a server error, a close from another thread, a final name
// that is taken (resumed without hanging), segment validation with SHA-256 and MD5 data (a corrupted
// range fetched again, a file that never validates), and the code-signature check of the file.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sys/stat.h>
#include <zlib.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "package_download/AssetDownloadManager.h"
#include "package_download/FileDownloader.h"
#include "package_download/MD5Validator.h"
#include "package_download/SHA256Validator.h"
#include "package_download/tests/PDMTestSupport.h"
#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/SquidProxy.h"
#include "testing/TestPki.h"
#include "testing/TestSupport.h"

using namespace pdm_test;
using namespace orlex::PackageDownloadManager;
using testing_support::ServicesServer;
using testing_support::TempDir;

namespace {

// Every test compares its result with the SHA-256 of a file this size; ResumeAfterAKilledProcess
// bounds its second run's fetched bytes by three quarters of it, 1,573,641 * 3 / 4 = 1,180,230
// bytes.
constexpr size_t kFileSize = 1536 * 1024 + 777;  // 24 segments of 64 KiB and a remainder
// 65,536 bytes, the segment size input() gives every handle; the validated downloads pass no size
// and take theirs from the validation data instead.
constexpr uint64_t kSegment = 0x10000;


// Each test gets a fresh temporary folder whose data folder is served by the local services server
// and holds file.bin, kFileSize random bytes from seed 11, with its digest kept in hash; downloads
// go to out, which does not exist at the start.
class SingleFileDownload : public ::testing::Test {
protected:
    // The served file and its digest are ready before any test starts a server, so every server
    // sees the same bytes.
    SingleFileDownload() {
        mkdir(data.c_str(), 0700);
        WriteRandomFile(data + "/file.bin", kFileSize, 11);
        hash = Sha256OfFile(data + "/file.bin");
    }

    // Returns the server instead of keeping it, so a test can start a new one per case and each
    // lives as long as its pointer; EXPECT_TRUE is used because gtest's ASSERT macros only work in
    // functions returning void.
    std::unique_ptr<ServicesServer> serve(std::vector<std::string> args = {}) {
        auto server = std::make_unique<ServicesServer>(data, dir.path(), ServicesServer::Options{std::move(args), false});
        EXPECT_TRUE(server->ok());
        return server;
    }

    // A single-file workflow for server.base()/name saved in out, without the signature check, 64
    // KiB segments and four threads; tests change single fields of the result before initialize.
    PDMInputStruct input(const ServicesServer& server, const std::string& name = "file.bin") const {
        PDMInputStruct in;
        in.assetInfo.workflowType = SingleFileWorkflow;
        in.assetInfo.initiatorURL = server.base() + "/" + name;
        in.assetInfo.operationLocation = out;
        in.assetInfo.validateSignature = false;
        in.downloadPreferences.segmentSize = kSegment;
        in.downloadPreferences.threadCount = 4;
        return in;
    }

    // True while either partial file of the name is still there; a download that completed or
    // ended in its error is expected to leave neither.
    bool leftovers(const std::string& name = "file.bin") const {
        return Exists(out + "/" + name + ".zrmdownload") || Exists(out + "/" + name + ".zrmdownload.zrmd");
    }

    TempDir dir;
    EngineLogFolder logs{dir.file("logs")};
    std::string data = dir.path() + "/data";
    std::string out = dir.path() + "/out/nested";  // created by the workflow
    std::string hash;
};

// Every wait takes status 2, 4 or 32 as the end; only 32 counts as success here.
TEST_F(SingleFileDownload, CompletesWithRisingProgress) {
    struct Case {
        const char* name;
        bool singleStream;
        uint64_t assetSize;
        const char* fileName;
    };
    // The file name overrides the saved name only: the URL stays file.bin, so ondra.xml and
    // applications.xml end up holding file.bin's bytes.
    const Case cases[] = {
        {"segmented", false, 0, ""},
        {"single stream with asset size", true, kFileSize, "ondra.xml"},
        {"single stream without size", true, 0, "applications.xml"},
    };
    auto server = serve({"--throttle", "1000000"});  // slow enough for several progress ticks
    for (const Case& c : cases) {
        AssetDownloadHandle handle;
        PDMInputStruct in = input(*server);
        in.assetInfo.fileName = c.fileName;
        in.assetInfo.assetSize = c.assetSize;
        in.downloadPreferences.isSingleStreamFileDownload = c.singleStream;
        in.downloadPreferences.customHTTPHeaders["x-api-key"] = "test-key";
        ASSERT_EQ(handle.initialize(in), 0) << c.name;
        ASSERT_EQ(handle.startWorkflow(), 0) << c.name;
        std::vector<int32_t> seen;
        // The callback records a percentage only when it differs from the last one, so seen is the
        // sequence of distinct values in the order they were reported.
        PDMProgressStruct last = WaitForStatus(handle, 2 | 4 | 32, 60s, [&](const PDMProgressStruct& p) {
            if (seen.empty() || seen.back() != p.percentage) seen.push_back(p.percentage);
        });
        PDMErrorStruct error;
        handle.getCurrentError(error);
        ASSERT_EQ(last.status, 32) << c.name << " error " << error.errorCode << " " << error.componentErrors;
        EXPECT_EQ(last.percentage, 100);
        EXPECT_EQ(last.totalSize, 0u);
        // Any fall in the recorded percentages fails here, case by case.
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << c.name;
        if (c.singleStream && c.assetSize == 0) {
            // Without a size the percentage cannot move before the end.
            for (int32_t p : seen) EXPECT_TRUE(p == -1 || p == 0 || p == 100) << p;
        } else {
            // More than three distinct values means at least two percentages between the first
            // report and 100.
            EXPECT_GT(seen.size(), 3u) << c.name << ": no progress between start and end";
        }
        EXPECT_EQ(error.errorCode, 0);
        EXPECT_EQ(error.componentErrors, "");
        // An empty file name (first character zero) falls back to the name in the URL.
        const std::string name = *c.fileName ? c.fileName : "file.bin";
        EXPECT_EQ(Sha256OfFile(out + "/" + name), hash) << c.name;
        EXPECT_FALSE(leftovers(name)) << c.name;
    }
}

// The fault carries no path or count here, and the expected end is a fatal 404 on file.bin.
TEST_F(SingleFileDownload, ServerErrorEndsFatalAndARestartReportsItAgain) {
    auto server = serve({"--fault", "status=404"});
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(input(*server)), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    EXPECT_EQ(WaitForStatus(handle, 2 | 4 | 32, 30s).status, 4);
    PDMErrorStruct error;
    handle.getCurrentError(error);
    EXPECT_EQ(error.errorCode, -4);
    EXPECT_FALSE(error.isResumable);
    // Parts are P, PS and G, joined by commas; for a plain HTTP error PS holds the status code.
    EXPECT_EQ(error.componentErrors, "P:-4,PS:404,G:-4");
    EXPECT_EQ(error.failedURL, server->base() + "/file.bin");
    // A fatal end refuses a resume (-1), while closeWorkflow still returns 0.
    EXPECT_EQ(handle.resumeWorkflow(), -1);
    EXPECT_EQ(handle.closeWorkflow(), 0);  // nothing to do after a fatal end

    // A new start runs the failed state again: its downloader still holds the fatal error.
    const size_t requests = Requests(*server).size();
    // The request count was taken before this start; an equal count afterward shows the restart
    // reported the stored error without asking the server again.
    ASSERT_EQ(handle.startWorkflow(), 0);
    EXPECT_EQ(WaitForStatus(handle, 2 | 4 | 32, 10s).status, 4);
    handle.getCurrentError(error);
    EXPECT_EQ(error.componentErrors, "P:-4,PS:404,G:-4");
    EXPECT_EQ(Requests(*server).size(), requests);
}

TEST_F(SingleFileDownload, CloseAndDeleteFromAnotherThreadWhileDownloading) {
    auto server = serve({"--throttle", "200000"});
    auto handle = std::make_unique<AssetDownloadHandle>();
    ASSERT_EQ(handle->initialize(input(*server)), 0);
    ASSERT_EQ(handle->startWorkflow(), 0);
    // Status 16 has to be reported within 5 s before the test waits for progress.
    EXPECT_EQ(WaitForStatus(*handle, 16, 5s).status, 16);
    // Wait for the download to move, then close it from another thread.
    PDMProgressStruct progress;
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Polls every 20 ms for at most 20 s until at least 5 % has arrived, so the close lands in a
    // running download.
    do {
        std::this_thread::sleep_for(20ms);
        handle->getCurrentProgress(progress);
    } while (progress.percentage < 5 && std::chrono::steady_clock::now() < until);
    ASSERT_GE(progress.percentage, 5);
    // Starts at 1 so a closeWorkflow that never ran cannot read as the expected 0.
    std::atomic<int32_t> closed{1};
    std::thread closer([&] { closed = handle->closeWorkflow(); });
    closer.join();
    EXPECT_EQ(closed.load(), 0);
    handle->getCurrentProgress(progress);
    // After the close the status is 8 and the percentage stays below 100, and a resume is refused.
    EXPECT_EQ(progress.status, 8);
    EXPECT_LT(progress.percentage, 100);
    EXPECT_EQ(handle->resumeWorkflow(), -1);
    // A type 1 handle leaves what it downloaded; deleting it returns once its thread has ended.
    const auto started = std::chrono::steady_clock::now();
    handle.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The close came before completion, so no file was ever given the final name.
    EXPECT_FALSE(Exists(out + "/file.bin"));

    // Deleting a handle whose download runs cancels it.
    auto running = std::make_unique<AssetDownloadHandle>();
    ASSERT_EQ(running->initialize(input(*server)), 0);
    ASSERT_EQ(running->startWorkflow(), 0);
    // Gives the download time to start before the handle is deleted from another thread.
    std::this_thread::sleep_for(400ms);
    std::thread deleter([&] { running.reset(); });
    deleter.join();
    EXPECT_EQ(running, nullptr);
}

TEST_F(SingleFileDownload, FinalNameTakenIsReportedAndAResumeNeverHangs) {
    auto server = serve();
    // out is two levels below the temporary folder, so its parent is made first.
    mkdir(dir.file("out").c_str(), 0700);
    mkdir(out.c_str(), 0700);
    {
        // Written in its own scope so the stream is flushed and closed before the workflow looks
        // at the name.
        std::ofstream taken(out + "/file.bin");
        taken << "someone else's file";
    }
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(input(*server)), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    PDMProgressStruct progress = WaitForStatus(handle, 2 | 4 | 32, 30s);
    PDMErrorStruct error;
    handle.getCurrentError(error);
    // rfind(prefix, 0) == 0 is a starts-with test: P:-190 with some PS part, and G:-100 somewhere
    // after it.
    EXPECT_EQ(error.errorCode, -190);
    EXPECT_EQ(error.componentErrors.rfind("P:-190,PS:", 0), 0u) << error.componentErrors;
    EXPECT_NE(error.componentErrors.find(",G:-100"), std::string::npos) << error.componentErrors;
    // The file that took the name is left as it was.
    EXPECT_EQ(testing_support::ReadFile(out + "/file.bin"), "someone else's file");

    // The engine counts a taken name as resumable, though its download has ended.
    ASSERT_EQ(progress.status, 2);
    // A resume starts a new download, which meets the same name.
    ASSERT_EQ(handle.resumeWorkflow(), 0);
    handle.getCurrentError(error);
    EXPECT_EQ(error.errorCode, 0);
    EXPECT_TRUE(error.isResumable);
    EXPECT_EQ(error.componentErrors, "");
    // Without the pause the wait could return on the status 2 left from before the resume instead
    // of the resumed download's end.
    std::this_thread::sleep_for(150ms);
    progress = WaitForStatus(handle, 2 | 4 | 32, 30s);
    ASSERT_EQ(progress.status, 2) << "resume hung or ended otherwise";
    handle.getCurrentError(error);
    EXPECT_EQ(error.errorCode, -190);

    // Once the name is free, a resume completes the file.
    ASSERT_EQ(unlink((out + "/file.bin").c_str()), 0);
    ASSERT_EQ(handle.resumeWorkflow(), 0);
    EXPECT_EQ(WaitForStatus(handle, 2 | 4 | 32, 30s).status, 32);
    EXPECT_EQ(Sha256OfFile(out + "/file.bin"), hash);
}

// Wrong proxy credentials stop the workflow with a resumable -8; corrected preferences and a resume
// finish the same download.
TEST_F(SingleFileDownload, ProxyCredentialsCorrectedByResume) {
    auto server = serve();
    // Needs a local proxy with basic authentication; the test is skipped when the proxy cannot run
    // there.
    testing_support::SquidProxy proxy(dir.file("squid"), testing_support::SquidProxy::Auth::Basic);
    if (!proxy.skipReason().empty()) GTEST_SKIP() << proxy.skipReason();
    ASSERT_TRUE(proxy.ok()) << proxy.cacheLog();
    auto& settings = tavix::platform::PlatformSettings::instance();
    // The proxy is set in the process-wide settings; the Unset destructor removes it at scope end,
    // also when an ASSERT leaves the test early.
    settings.set("proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    struct Unset {
        ~Unset() { tavix::platform::PlatformSettings::instance().unset("proxy"); }
    } unset;

    // The same wrong-then-corrected sequence runs for segmented and single-stream transfers.
    for (bool singleStream : {false, true}) {
        AssetDownloadHandle handle;
        PDMInputStruct in = input(*server);
        in.downloadPreferences.isSingleStreamFileDownload = singleStream;
        in.downloadPreferences.proxyUserName = "alice";
        in.downloadPreferences.proxyPassword = "wrong";
        ASSERT_EQ(handle.initialize(in), 0);
        ASSERT_EQ(handle.startWorkflow(), 0);
        ASSERT_EQ(WaitForStatus(handle, 2 | 4 | 32, 30s).status, 2) << singleStream;
        PDMErrorStruct error;
        handle.getCurrentError(error);
        EXPECT_EQ(error.errorCode, -8);
        EXPECT_TRUE(error.isResumable);
        EXPECT_EQ(error.componentErrors.rfind("P:-8,PS:", 0), 0u) << error.componentErrors;
        EXPECT_NE(error.componentErrors.find(",G:-8"), std::string::npos) << error.componentErrors;

        // A copy of the failed preferences with only the password changed, handed over before the
        // resume.
        DLEPrefStruct corrected = in.downloadPreferences;
        corrected.proxyPassword = "s3cret";
        handle.setDownloadPreference(corrected);
        ASSERT_EQ(handle.resumeWorkflow(), 0);
        PDMProgressStruct progress = WaitForStatus(handle, 2 | 4 | 32, 60s);
        handle.getCurrentError(error);
        ASSERT_EQ(progress.status, 32) << singleStream << " " << error.componentErrors;
        EXPECT_EQ(Sha256OfFile(out + "/file.bin"), hash);
        // Frees the name so the next case does not end in the taken-name error -190.
        ASSERT_EQ(unlink((out + "/file.bin").c_str()), 0);
    }
}

// The package download driver killed halfway: a second run goes on from the resume file and asks
// only for what is missing.
TEST_F(SingleFileDownload, ResumeAfterAKilledProcess) {
    auto server = serve({"--throttle", "250000"});
    std::vector<std::string> argv = {testing_support::BinDir() + "/pdm_driver", "--url", server->base() + "/file.bin",
                                     "--folder", out, "--threads", "2", "--segment-size", "65536",
                                     "--log-folder", dir.file("driver-logs"), "--timeout-seconds", "60"};
    testing_support::BackgroundProcess first;
    // Runs the driver in the background until it reports progress; the asserts need 40 to 99 so
    // the kill lands mid-download.
    const int reached = StartDriverUntil(first, argv, dir.file("first.txt"), 40);
    ASSERT_GE(reached, 40) << first.output();
    ASSERT_LT(reached, 100);
    // SIGKILL gives the driver no chance to clean up, so its partial file and resume data stay for
    // the second run.
    kill(first.pid(), SIGKILL);
    first.stop();
    std::this_thread::sleep_for(500ms);  // the cut answers reach the log
    // Only requests logged after this count belong to the second run.
    const size_t before = Requests(*server).size();
    EXPECT_TRUE(leftovers()) << "the killed run left no partial file";

    auto second = testing_support::RunChild(argv, 60s);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("RESULT 32"), std::string::npos) << second.output;
    EXPECT_EQ(Sha256OfFile(out + "/file.bin"), hash);
    EXPECT_FALSE(leftovers());
    std::vector<Request> log = Requests(*server);
    uint64_t asked = 0;
    for (size_t i = before; i < log.size(); ++i) {
        unsigned long long a = 0, b = 0;
        // Adds the length of each range of more than two bytes, b - a + 1: bytes=65536-131071 adds
        // 65,536; ranges that do not parse add nothing.
        if (sscanf(log[i].range.c_str(), "bytes=%llu-%llu", &a, &b) == 2 && b > a + 1) asked += b - a + 1;
        EXPECT_NE(log[i].range.rfind("bytes=0-", 0), 0u) << "the first segment was fetched again";
    }
    EXPECT_GT(asked, 0u);
    // With at least 40 % on disk at most 944,184 bytes were missing; the bound of 1,180,230 leaves
    // room for a few segments fetched again.
    EXPECT_LT(asked, kFileSize * 3 / 4) << "the second run fetched more than was missing";
}

// The catalogue's download: single stream, its own headers, a gzip-encoded body stored decoded; over
// HTTPS with the test's certificate authority trusted through the ca_bundle setting.
TEST_F(SingleFileDownload, GzipCatalogueOverHttps) {
    testing_support::TestPki pki(dir.path());
    testing_support::TestCert ca = pki.root("ca", "Test CA");
    testing_support::TestCert cert = pki.server("localhost", &ca);
    std::string catalogue = "<catalogue>";
    // About 20,000 repeated elements make a body of several hundred kilobytes.
    for (int i = 0; i < 20000; ++i) catalogue += "<product id=\"" + std::to_string(i) + "\"/>";
    catalogue += "</catalogue>\n";
    gzFile gz = gzopen((data + "/ondra.xml").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    // gzwrite returns the number of uncompressed bytes it took, so the whole catalogue must be
    // accepted in one call.
    ASSERT_EQ(gzwrite(gz, catalogue.data(), static_cast<unsigned>(catalogue.size())), static_cast<int>(catalogue.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
    // The file is stored compressed with a gzip Content-Encoding header, so a saved file equal to
    // the plain catalogue shows the body was decoded.
    std::ofstream(data + "/ondra.xml.headers") << "Content-Encoding: gzip\n";

    // The server presents a certificate for localhost signed by the test's own root.
    ServicesServer server(data, dir.path(), {{"--tls-cert", cert.certFile, "--tls-key", cert.keyFile}, true});
    ASSERT_TRUE(server.ok());
    // Trusting the test root through the ca_bundle setting; the Unset destructor clears it again
    // at scope end.
    tavix::platform::PlatformSettings::instance().set("ca_bundle", ca.certFile);
    struct Unset {
        ~Unset() { tavix::platform::PlatformSettings::instance().unset("ca_bundle"); }
    } unset;

    AssetDownloadHandle handle;
    PDMInputStruct in = input(server, "ondra.xml");
    in.assetInfo.fileName = "ondra.xml";
    in.downloadPreferences.isSingleStreamFileDownload = true;
    in.downloadPreferences.customHTTPHeaders["x-orlex-app-id"] = "installer";
    in.downloadPreferences.customHTTPHeaders["x-api-key"] = "test-key";
    ASSERT_EQ(handle.initialize(in), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    PDMProgressStruct progress = WaitForStatus(handle, 2 | 4 | 32, 30s);
    PDMErrorStruct error;
    handle.getCurrentError(error);
    ASSERT_EQ(progress.status, 32) << error.componentErrors;
    EXPECT_EQ(testing_support::ReadFile(out + "/ondra.xml"), catalogue);
    EXPECT_FALSE(leftovers("ondra.xml"));
}

// Every call of the handle returns within a tick's work while the download runs, from any thread.
TEST_F(SingleFileDownload, HandleCallsNeverWait) {
    auto server = serve({"--throttle", "300000"});
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(input(*server)), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    std::atomic<bool> stop{false};
    // Progress and error are read in a tight loop from a second thread the whole time, so every
    // call below competes with it.
    std::thread poller([&] {
        PDMProgressStruct progress;
        PDMErrorStruct error;
        while (!stop) {
            handle.getCurrentProgress(progress);
            handle.getCurrentError(error);
        }
    });
    auto timed = [](const char* name, const std::function<void()>& call) {
        const auto started = std::chrono::steady_clock::now();
        call();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << name << " waited";
    };
    for (int i = 0; i < 10; ++i) {
        // While the download runs, a start answers 30 and a resume -1; each call must return
        // within 5 s.
        timed("startWorkflow", [&] { EXPECT_EQ(handle.startWorkflow(), 30); });
        timed("resumeWorkflow", [&] { EXPECT_EQ(handle.resumeWorkflow(), -1); });
        timed("setDownloadPreference", [&] { handle.setDownloadPreference(DLEPrefStruct{}); });
        // Initializing again mid-download still returns 0.
        timed("initialize", [&] { EXPECT_EQ(handle.initialize(input(*server)), 0); });
        std::this_thread::sleep_for(50ms);
    }
    timed("closeWorkflow", [&] { EXPECT_EQ(handle.closeWorkflow(), 0); });
    stop = true;
    poller.join();
}

// A remote-manifest workflow downloads into a private folder of its own under the temporary folder;
// every folder its starts made goes with the handle.
TEST_F(SingleFileDownload, ManifestWorkflowFoldersArePrivateAndRemoved) {
    // The served manifest is minimal, and both runs are expected to end in status 4.
    std::ofstream(data + "/manifest.xml") << "<manifest><version>1</version></manifest>";
    auto server = serve();
    std::vector<std::string> folders;
    {
        AssetDownloadManager manager;
        PDMInputStruct in = input(*server, "manifest.xml");
        in.assetInfo.workflowType = RemoteManifestWorkflow;
        in.assetInfo.operationLocation = dir.file("package");
        ASSERT_EQ(manager.initialize(in), 0);
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(manager.startWorkflow(), 0);
            // Each start gets a new operation folder; both must exist with mode 0700 under /tmp/
            // and differ from each other.
            folders.push_back(manager.getAssetGlobalData().operationFolder);
            EXPECT_EQ(WaitForStatus(manager, 2 | 4 | 32, 30s).status, 4);
            struct stat st {};
            ASSERT_EQ(stat(folders.back().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(folders.back().rfind("/tmp/", 0), 0u) << folders.back();
        }
        EXPECT_NE(folders[0], folders[1]);
        EXPECT_TRUE(Exists(folders[0] + "/manifest.xml"));
        // The failed runs leave the percentage at 5.
        EXPECT_EQ(manager.getAssetGlobalData().progress().percentage, 5);
    }
    // Leaving the scope destroys the manager, which must take every folder its starts made with
    // it.
    for (const std::string& folder : folders) EXPECT_FALSE(Exists(folder)) << folder;
}

// A busy server answers 503 without a time: the engine backs off for the time of the platform
// settings (the product waits ten seconds or more) and the download goes on.
TEST_F(SingleFileDownload, ServerBackOffUsesTheTimingSetting) {
    auto& settings = tavix::platform::PlatformSettings::instance();
    // One second, so the back-off fits within the 8 s wait below.
    settings.set("dle_backoff_seconds", "1");
    struct Unset {
        ~Unset() { tavix::platform::PlatformSettings::instance().unset("dle_backoff_seconds"); }
    } unset;
    for (bool singleStream : {true, false}) {
        // A new server per case because the fault answers only one request, and each case needs
        // its own 503.
        auto server = serve({"--fault", "status=503,path=/file.bin,count=1"});
        AssetDownloadHandle handle;
        PDMInputStruct in = input(*server);
        in.downloadPreferences.isSingleStreamFileDownload = singleStream;
        ASSERT_EQ(handle.initialize(in), 0);
        ASSERT_EQ(handle.startWorkflow(), 0);
        // Well inside the product's shortest back-off.
        PDMProgressStruct progress = WaitForStatus(handle, 2 | 4 | 32, 8s);
        PDMErrorStruct error;
        handle.getCurrentError(error);
        EXPECT_EQ(progress.status, 32) << singleStream << " " << error.componentErrors;
        EXPECT_EQ(Sha256OfFile(out + "/file.bin"), hash);
        // Frees the name for the next case.
        unlink((out + "/file.bin").c_str());
    }
}

// ---- segment validation through the adapter ----------------------------------------------------

class ValidatedDownload : public SingleFileDownload {
protected:
    // Drives one FileDownloader as the download states do, one step per 20 ms, until it ends.
    int32_t drive(FileDownloader& downloader, std::chrono::seconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const int32_t state = downloader.getCurrentState();
            // States up to input accepted take the pre-download steps, ready starts the transfer,
            // complete is decided by the finished-file check, and either error state is returned
            // as it is.
            if (state <= FD_STATE_INPUT_ACCEPTED) {
                if (!downloader.performPreDownloadSteps()) return -1;
            } else if (state == FD_STATE_READY) {
                if (!downloader.start()) return -1;
            } else if (state == FD_STATE_COMPLETE) {
                return downloader.validateFinishedFile() ? FD_STATE_COMPLETE : FD_STATE_FATAL_ERROR;
            } else if (state == FD_STATE_RESUMABLE_ERROR || state == FD_STATE_FATAL_ERROR) {
                return state;
            }
            std::this_thread::sleep_for(20ms);
        }
        // -1 means a step call returned false, -2 that the limit passed before an end.
        return -2;
    }

    // Takes ownership of the new validator at once, writes validation data for the served file
    // with the given segment size and loads it back.
    std::unique_ptr<ValidatorBase> validatorFor(ValidatorBase* validator, uint32_t segment) {
        std::unique_ptr<ValidatorBase> owned(validator);
        EXPECT_TRUE(owned->createSignatureFile(data + "/file.bin", dir.file("validation.xml"), segment));
        EXPECT_TRUE(owned->initialize(dir.file("validation.xml")));
        return owned;
    }

    // Sets only the thread count, so the segment size comes from the validator; the downloader
    // gets a non-owning pointer, and the caller's unique_ptr must outlive it.
    void setUp(FileDownloader& downloader, const ServicesServer& server, ValidatorBase* validator) {
        mkdir(dir.file("out").c_str(), 0700);
        mkdir(out.c_str(), 0700);
        ASSERT_TRUE(downloader.initialize(server.base() + "/file.bin", out, "file.bin", ""));
        DLEPrefStruct preferences;
        preferences.threadCount = 4;
        downloader.setDownloadPreferences(preferences);
        downloader.setValidator(validator);
    }
};

TEST_F(ValidatedDownload, CorruptedRangeIsRefusedAndFetchedAgain) {
    struct Case {
        const char* name;
        bool sha256;
        uint32_t segment;
    };
    const Case cases[] = {{"SHA-256, 64 KiB", true, 0x10000}, {"MD5, 256 KiB", false, 0x40000}};
    for (const Case& c : cases) {
        // The third range the server sends has one byte changed.
        auto server = serve({"--fault", "corrupt=1000,path=/file.bin,skip=2,count=1"});
        // The cast gives both branches of the conditional the base pointer type.
        std::unique_ptr<ValidatorBase> validator =
            validatorFor(c.sha256 ? static_cast<ValidatorBase*>(new SHA256Validator) : new MD5Validator, c.segment);
        FileDownloader downloader;
        setUp(downloader, *server, validator.get());
        // The validator's segment size replaces the default.
        EXPECT_EQ(downloader.getSegmentSize(), c.segment);
        ASSERT_EQ(drive(downloader), FD_STATE_COMPLETE) << c.name << " error " << downloader.getErrorType();
        EXPECT_EQ(Sha256OfFile(out + "/file.bin"), hash) << c.name;
        EXPECT_FALSE(leftovers());
        downloader.closeDownloader();
        // The corrupted range was asked for again.
        std::vector<Request> log = Requests(*server);
        // The last request marked with a fault names the corrupted range; two or more requests for
        // that range show it was fetched again.
        std::string corrupted;
        for (const Request& r : log)
            if (!r.fault.empty()) corrupted = r.range;
        ASSERT_FALSE(corrupted.empty()) << c.name << ": the fault never applied";
        size_t asked = 0;
        for (const Request& r : log) asked += r.range == corrupted ? 1 : 0;
        EXPECT_GE(asked, 2u) << c.name;
        // Frees the name for the next case.
        unlink((out + "/file.bin").c_str());
    }
}

TEST_F(ValidatedDownload, FileThatNeverValidatesEndsInItsErrorWithNothingComplete) {
    // Every answer for the file carries the same changed byte.
    auto server = serve({"--fault", "corrupt=5,path=/file.bin"});
    std::unique_ptr<ValidatorBase> validator = validatorFor(new SHA256Validator, 0x10000);
    FileDownloader downloader;
    setUp(downloader, *server, validator.get());
    const int32_t end = drive(downloader, 90s);
    // The engine gives up on the segment: its download has ended, whatever its resumable flag says.
    EXPECT_EQ(end, FD_STATE_FATAL_ERROR);
    EXPECT_EQ(downloader.getErrorType(), DLE_ERROR_SEGMENT_VALIDATION);
    // A file that never validates is never given its final name.
    EXPECT_FALSE(Exists(out + "/file.bin"));
}

TEST_F(ValidatedDownload, WorkflowWithValidationDataNeverReportsABadFileComplete) {
    auto server = serve({"--fault", "corrupt=5,path=/file.bin"});
    AssetDownloadManager manager;
    ASSERT_EQ(manager.initialize(input(*server)), 0);
    // MD5 data with 64 KiB segments, installed in the manager before the start so the single-file
    // download checks its segments against it.
    manager.getAssetGlobalData().validator = validatorFor(new MD5Validator, 0x10000);
    ASSERT_EQ(manager.startWorkflow(), 0);
    PDMProgressStruct progress = WaitForStatus(manager, 2 | 4 | 32, 90s);
    // The status does not reach 100 %, the error is -60 with a P:-60,PS: prefix, and no file has
    // the final name.
    EXPECT_LT(progress.percentage, 100);
    PDMErrorStruct error;
    manager.getCurrentError(error);
    EXPECT_EQ(error.errorCode, -60);
    EXPECT_EQ(error.componentErrors.rfind("P:-60,PS:", 0), 0u) << error.componentErrors;
    EXPECT_FALSE(Exists(out + "/file.bin"));
    // Resumable as the engine reports it; a resume sets up a new download (the old one has ended)
    // and fails the same way, never hangs.
    ASSERT_EQ(progress.status, 2);
    ASSERT_EQ(manager.resumeWorkflow(), 0);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(WaitForStatus(manager, 2 | 4 | 32, 90s).status, 2);
    EXPECT_FALSE(Exists(out + "/file.bin"));
}

// ---- the code-signature check of the downloaded file -------------------------------------------

class SignedDownload : public SingleFileDownload {
protected:
    // Builds root, intermediate and code-signing certificates, a chain of intermediate and root,
    // and settings naming the codesign tool and the root as anchor.
    void SetUp() override {
        mkdir(dir.file("pki").c_str(), 0700);
        root = pki.root("root", "Test Root");
        inter = pki.intermediate("inter", "Test Intermediate", root);
        chain = pki.bundle("chain.pem", {inter.certFile, root.certFile});
        maker = pki.codeSigner("maker", "Orlex Systems, Inc.", inter);
        std::string conf = dir.write("platform.conf", "codesign_tool=" + testing_support::BinDir() +
                                                          "/codesign\ncodesign_anchor=" + root.certFile + "\n");
        tavix::platform::PlatformSettings::instance().useFile(conf);
    }
    // Resets the process-wide settings so later tests do not inherit the codesign configuration.
    void TearDown() override { tavix::platform::PlatformSettings::instance().reset(); }

    // Signs the served file in place with the signer's certificate, key and chain.
    void sign(const std::string& name) {
        auto r = testing_support::RunChild({testing_support::BinDir() + "/codesign-sign", "--cert", maker.certFile,
                                            "--key", maker.keyFile, "--chain", chain, data + "/" + name},
                                           std::chrono::seconds(20));
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    testing_support::TestPki pki{dir.file("pki")};
    testing_support::TestCert root, inter, maker;
    std::string chain;
};

TEST_F(SignedDownload, SignedFileAcceptedTamperedAndUnsignedRefused) {
    WriteRandomFile(data + "/signed.bin", 200000, 21);
    sign("signed.bin");
    std::string bytes = testing_support::ReadFile(data + "/signed.bin");
    // One bit changed after signing: the tampered copy still carries the signature, but its
    // content no longer matches it.
    bytes[1000] = static_cast<char>(bytes[1000] ^ 1);
    std::ofstream(data + "/tampered.bin", std::ios::binary) << bytes;
    WriteRandomFile(data + "/unsigned.bin", 200000, 22);
    auto server = serve();

    // The signed file passes; the tampered and unsigned files both end in -220.
    const std::pair<const char*, int32_t> cases[] = {{"signed.bin", 0}, {"tampered.bin", -220}, {"unsigned.bin", -220}};
    for (const auto& [name, code] : cases) {
        AssetDownloadHandle handle;
        PDMInputStruct in = input(*server, name);
        in.assetInfo.validateSignature = true;
        ASSERT_EQ(handle.initialize(in), 0);
        ASSERT_EQ(handle.startWorkflow(), 0);
        PDMProgressStruct progress = WaitForStatus(handle, 2 | 4 | 32, 30s);
        PDMErrorStruct error;
        handle.getCurrentError(error);
        EXPECT_EQ(progress.status, code == 0 ? 32 : 4) << name;
        EXPECT_EQ(error.errorCode, code) << name;
        // A refused signature reports only P:-220, with no PS or G part and no failed URL.
        EXPECT_EQ(error.componentErrors, code == 0 ? "" : "P:-220") << name;
        EXPECT_EQ(error.failedURL, "") << name;
        // The file itself was downloaded whole either way.
        EXPECT_EQ(Sha256OfFile(out + "/" + name), Sha256OfFile(data + "/" + name)) << name;
    }
}

} // namespace
