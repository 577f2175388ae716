// Whole downloads against the local web services on loopback, with the server's faults switched on:
// each case ends with the file's SHA-256 (or the expected error) and what the server's request log
// shows the engine asked for.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>

#include <filesystem>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "FaultyFileSystem.h"
#include "TransferSupport.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/dleLogger.h"
#include "download_engine/dleUtilities.h"
#include "platform/PlatformSettings.h"
#include "testing/SquidProxy.h"
#include "testing/TestPki.h"

using namespace transfer_test;
using testing_support::ServicesServer;
using testing_support::SquidProxy;
using testing_support::TempDir;

namespace {

constexpr size_t kFileSize = 1024 * 1024 + 12345;  // 16 full segments of 64 KiB and a remainder

struct Fixture {
    TempDir dir;
    std::string data = dir.path() + "/data";
    std::string out = dir.path() + "/out";
    std::string hash;
    Fixture() {
        mkdir(data.c_str(), 0700);
        WriteRandomFile(data + "/file.bin", kFileSize, 7);
        hash = Sha256OfFile(data + "/file.bin");
    }
    bool leftovers() const {
        return dleUtilities::isFilePresent(out + "/file.bin.zrmdownload") ||
               dleUtilities::isFilePresent(out + "/file.bin.zrmdownload.zrmd");
    }
};

bool FaultSeen(const ServicesServer& server, std::chrono::milliseconds limit = 6s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        for (const Request& r : Requests(server))
            if (!r.fault.empty()) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The manager's state once it settles on the given value (it is set just after the events).
bool WaitForState(const FileDownloadManager& manager, int32_t state) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (manager.state() != state && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return manager.state() == state;
}

size_t CountEntries(const char* folder) {
    size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// ---- faults the engine recovers from ------------------------------------------------------------

struct RecoverCase {
    const char* name;
    std::vector<std::string> serverArgs;
    bool singleStream;
    std::chrono::seconds silence;  // a worker (or a single stream) this silent gives up its request
};

void RunRecover(const RecoverCase& c) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path(), {c.serverArgs, false});
    ASSERT_TRUE(server.ok());
    DownloadTiming timing = ShortTiming();
    timing.transfer.deadConnection = c.silence;
    timing.transfer.singleStreamStall = c.silence;
    FileDownloadManager manager(DLEFileSystem::posix(), timing);
    Events events;
    for (auto t : {IDleIntercept::DOWNLOAD_STARTED, IDleIntercept::DOWNLOAD_PROGRESS, IDleIntercept::DOWNLOAD_COMPLETE,
                   IDleIntercept::DOWNLOAD_ERROR})
        manager.registerIntercept(t, &events);
    DLEInputStruct input = Input(server.base() + "/file.bin", f.out);
    input.preferences.isSingleStreamFileDownload = c.singleStream;
    ASSERT_EQ(manager.initFileDownloader(input), DLE_STATUS_SUCCESS);
    ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
    ASSERT_TRUE(events.waitEnd());
    for (const ErrorStruct& e : events.errorList())
        EXPECT_NE(e.errorAction, DLE_ACTION_PAUSE) << e.errorType << " " << e.extendedErrorCode << " " << e.errorMessage;
    EXPECT_EQ(events.completePath(), f.out + "/file.bin");
    EXPECT_EQ(Sha256OfFile(f.out + "/file.bin"), f.hash);
    EXPECT_FALSE(f.leftovers());
    EXPECT_TRUE(WaitForState(manager, DLE_STATE_COMPLETE));
    EXPECT_EQ(events.started, 1);
    manager.closeDownloader();
    if (::testing::Test::HasFailure()) std::cerr << "server: " << server.process().output().substr(0, 6000) << "\n";

    if (!c.serverArgs.empty()) {
        EXPECT_TRUE(FaultSeen(server)) << "the fault never applied";
    }
    std::vector<Request> log = SettledRequests(server);
    if (c.singleStream) {
        for (const Request& r : log) EXPECT_TRUE(r.range.empty()) << "a single stream asks for no range";
        return;
    }
    // Every body came from a range the engine asked for; each faulty answer costs one segment again.
    size_t faulty = 0;
    for (const Request& r : log) faulty += r.fault.empty() ? 0 : 1;
    uint64_t asked = RangeBytes(log);
    EXPECT_GE(asked, kFileSize);
    EXPECT_LE(asked, kFileSize + faulty * 0x10000);
    for (const Request& r : log) {
        if (r.method == "GET" && r.fault.empty()) {
            EXPECT_EQ(r.status, 206) << r.range;
        }
    }
}

constexpr std::chrono::seconds kDefaultDead{101};

TEST(RecoverTest, Clean) { RunRecover({"clean", {}, false, kDefaultDead}); }
TEST(RecoverTest, CloseMidBody) { RunRecover({"close", {"--fault", "drop=20000,skip=2,count=1"}, false, kDefaultDead}); }
TEST(RecoverTest, CleanShort206) { RunRecover({"short", {"--fault", "short206=1000,skip=2,count=1"}, false, kDefaultDead}); }
TEST(RecoverTest, RangeIgnored) { RunRecover({"ignored", {"--fault", "ignore_range,skip=2,count=1"}, false, kDefaultDead}); }
TEST(RecoverTest, Status503) { RunRecover({"503", {"--fault", "status=503,skip=2,count=3"}, false, kDefaultDead}); }
// A connection that stops sending: the worker's job is cancelled after the (shortened) silence.
TEST(RecoverTest, Stall) {
    RunRecover({"stall", {"--fault", "stall=20000,stall_ms=4000,skip=2,count=1"}, false, std::chrono::seconds(1)});
}
TEST(RecoverTest, SingleStream503WithRetryAfter) {
    RunRecover({"ss503ra", {"--fault", "status=503,retry_after=1,count=1"}, true, kDefaultDead});
}
TEST(RecoverTest, SingleStream503WithoutRetryAfter) {
    RunRecover({"ss503", {"--fault", "status=503,count=1"}, true, kDefaultDead});
}
TEST(RecoverTest, SingleStreamDropped) { RunRecover({"ssdrop", {"--fault", "drop=300000,count=1"}, true, kDefaultDead}); }
// A back-off, then a stall of the next request: the stall is retried like any other (the back-off is
// over), instead of leaving the single stream waiting for a wake-up that never comes.
TEST(RecoverTest, SingleStreamBackoffThenStall) {
    RunRecover({"ss503stall",
                {"--fault", "status=503,count=1", "--fault", "stall=100000,stall_ms=4000,count=1"},
                true,
                std::chrono::seconds(1)});
}

// ---- faults that end the download ---------------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::vector<std::string> serverArgs;
    bool singleStream;
    bool startFails;        // the start itself fails (size probe); otherwise DOWNLOAD_ERROR ends it
    int32_t errorType;
    int32_t errorAction;
};

void RunError(const ErrorCase& c) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path(), {c.serverArgs, false});
    ASSERT_TRUE(server.ok());
    FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
    Events events;
    manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
    manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
    DLEInputStruct input = Input(server.base() + "/file.bin", f.out);
    input.preferences.isSingleStreamFileDownload = c.singleStream;
    ASSERT_EQ(manager.initFileDownloader(input), DLE_STATUS_SUCCESS);
    ErrorStruct error;
    if (c.startFails) {
        EXPECT_EQ(manager.startDownload(), DLE_STATUS_FAILURE);
    } else {
        ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
        ASSERT_TRUE(events.waitEnd());
        ASSERT_FALSE(events.errorList().empty());
        EXPECT_EQ(events.errorList().back().errorType, c.errorType);
        EXPECT_EQ(events.errorList().back().errorAction, c.errorAction);
    }
    manager.getLastError(error);
    EXPECT_EQ(error.errorType, c.errorType) << error.errorMessage;
    manager.closeDownloader();
    EXPECT_TRUE(events.completePath().empty());
    EXPECT_FALSE(dleUtilities::isFilePresent(f.out + "/file.bin"));
    EXPECT_TRUE(FaultSeen(server));
}

TEST(ErrorTest, NotFound404) {
    RunError({"404", {"--fault", "status=404"}, false, true, DLE_ERROR_FILE_NOT_FOUND, DLE_ACTION_FATAL});
}
TEST(ErrorTest, ServerAuth401) {
    RunError({"401", {"--fault", "status=401"}, false, true, DLE_ERROR_SERVER_AUTH, DLE_ACTION_FATAL});
}
TEST(ErrorTest, RetryAfterAboveTheLimit) {
    RunError({"ra120", {"--fault", "status=503,retry_after=120"}, true, false, DLE_ERROR_HTTP, DLE_ACTION_FATAL});
}
// The file changes while it downloads: the partial download is removed and reported as changed.
TEST(ErrorTest, EntityTagChangedMidRun) {
    RunError({"etag", {"--fault", "etag_changed,skip=4"}, false, false, DLE_ERROR_FILE_CHANGED, DLE_ACTION_FILE_CHANGED});
}

// A server that cuts every ranged answer short, or drops every connection mid-body, after more than
// the 256 KiB a segment hands to the writer while it arrives: the failed segment is fetched again from
// its first byte, so those chunks are no progress. The retry limit is reached and the download pauses
// with the connection error after a bounded number of requests.
TEST(ErrorTest, EveryAnswerCutShortReachesTheRetryLimit) {
    const struct {
        const char* name;
        const char* fault;
    } cases[] = {{"short 206", "short206=400000"}, {"dropped", "drop=400000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Throttled, so that a chunk reaches the writer before each cut, as it does over a real network.
        ServicesServer server(f.data, f.dir.path(), {{"--throttle", "2000000", "--fault", c.fault}, false});
        ASSERT_TRUE(server.ok());
        FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
        Events events;
        manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
        manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
        // One segment of 512 KiB, so that failures queue no faster than one job makes them.
        DLEInputStruct input = Input(server.base() + "/file.bin", f.out, 4, 0x80000);
        input.preferences.bytesToDownload = 0x80000;
        ASSERT_EQ(manager.initFileDownloader(input), DLE_STATUS_SUCCESS);
        ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
        ASSERT_TRUE(events.waitEnd(20s)) << "still retrying";
        ASSERT_FALSE(events.errorList().empty());
        EXPECT_EQ(events.errorList().back().errorType, DLE_ERROR_CONNECTION);
        EXPECT_EQ(events.errorList().back().errorAction, DLE_ACTION_PAUSE);
        EXPECT_TRUE(WaitForState(manager, DLE_STATE_PAUSED));
        EXPECT_TRUE(events.completePath().empty());
        manager.closeDownloader();
        size_t gets = 0;
        for (const Request& r : SettledRequests(server)) gets += r.method == "GET" ? 1 : 0;
        EXPECT_LE(gets, 30u);
    }
}

TEST(TransferTest, ConnectionRefusedFailsTheStart) {
    Fixture f;
    const int port = testing_support::FreeLoopbackPort();  // nothing listens there
    FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
    ASSERT_EQ(manager.initFileDownloader(Input("http://127.0.0.1:" + std::to_string(port) + "/file.bin", f.out)),
              DLE_STATUS_SUCCESS);
    EXPECT_EQ(manager.startDownload(), DLE_STATUS_FAILURE);
    ErrorStruct error;
    manager.getLastError(error);
    EXPECT_EQ(error.errorType, DLE_ERROR_CONNECTION);
    EXPECT_FALSE(dleUtilities::isFilePresent(f.out + "/file.bin.zrmdownload"));
}

// The final name is taken: the download ends with -100, state 6, and the file there is left alone.
TEST(TransferTest, FinalFileAlreadyPresent) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path());
    ASSERT_TRUE(server.ok());
    mkdir(f.out.c_str(), 0700);
    std::ofstream(f.out + "/file.bin") << "mine";
    FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
    Events events;
    manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
    manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
    ASSERT_EQ(manager.initFileDownloader(Input(server.base() + "/file.bin", f.out)), DLE_STATUS_SUCCESS);
    ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
    ASSERT_TRUE(events.waitEnd());
    ASSERT_FALSE(events.errorList().empty());
    EXPECT_EQ(events.errorList().back().errorType, DLE_ERROR_FILE_EXISTS);
    EXPECT_TRUE(WaitForState(manager, DLE_STATE_FAILED_AT_END));
    EXPECT_EQ(testing_support::ReadFile(f.out + "/file.bin"), "mine");
    EXPECT_EQ(Sha256OfFile(f.out + "/file.bin.zrmdownload"), f.hash);  // the download itself is whole
    manager.closeDownloader();
}

// A full disk pauses the download for the user; once there is room again it resumes to the right file.
TEST(TransferTest, DiskFullPausesAndResumes) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path());
    ASSERT_TRUE(server.ok());
    FaultyFileSystem fs;
    fs.failCall(FaultyFileSystem::Pwrite, ENOSPC, 3);
    dleLogger::setLogFolderOverride(f.dir.path() + "/logs");
    dleLogger::initLogger();
    FileDownloadManager manager(fs, ShortTiming());
    Events events;
    manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
    manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
    ASSERT_EQ(manager.initFileDownloader(Input(server.base() + "/file.bin", f.out)), DLE_STATUS_SUCCESS);
    ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
    ASSERT_TRUE(events.waitEnd());
    ASSERT_FALSE(events.errorList().empty()) << events.completePath() << " " << fs.uses(FaultyFileSystem::Pwrite);
    EXPECT_EQ(events.errorList().back().errorType, DLE_ERROR_DISK_FULL);
    EXPECT_EQ(events.errorList().back().errorAction, DLE_ACTION_PAUSE);
    EXPECT_EQ(manager.state(), DLE_STATE_PAUSED);
    fs.clear();
    ASSERT_EQ(manager.resumeDownload(), DLE_STATUS_SUCCESS);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (events.completePath().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(events.completePath(), f.out + "/file.bin");
    EXPECT_EQ(Sha256OfFile(f.out + "/file.bin"), f.hash);
    manager.closeDownloader();
    dleLogger::closeLogger();
    if (HasFailure()) std::cerr << testing_support::ReadFile(f.dir.path() + "/logs/DLM.log").substr(0, 20000);
}

// Pause while bytes flow, resume, and the file is whole; progress is reported on the way.
TEST(TransferTest, PauseAndResume) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path(), {{"--throttle", "400000"}, false});
    ASSERT_TRUE(server.ok());
    FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
    Events events;
    for (auto t : {IDleIntercept::DOWNLOAD_PROGRESS, IDleIntercept::DOWNLOAD_COMPLETE, IDleIntercept::DOWNLOAD_ERROR})
        manager.registerIntercept(t, &events);
    ASSERT_EQ(manager.initFileDownloader(Input(server.base() + "/file.bin", f.out)), DLE_STATUS_SUCCESS);
    ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
    ASSERT_TRUE(events.waitProgress(0x10000));
    ASSERT_EQ(manager.pauseDownload(), DLE_STATUS_SUCCESS);
    EXPECT_EQ(manager.state(), DLE_STATE_PAUSED);
    EXPECT_EQ(manager.pauseDownload(), DLE_STATUS_NOT_RUNNING);
    ASSERT_EQ(manager.resumeDownload(), DLE_STATUS_SUCCESS);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(Sha256OfFile(f.out + "/file.bin"), f.hash);
    EXPECT_TRUE(events.waitLastState(DLE_STATE_COMPLETE));
    EXPECT_EQ(events.progress, kFileSize);
    manager.closeDownloader();
}

// A first run stops half-way; the file then changes on the server: the second run starts again from
// byte 0 instead of mixing the two versions.
TEST(TransferTest, EntityTagChangedBetweenRuns) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path(), {{"--throttle", "400000"}, false});
    ASSERT_TRUE(server.ok());
    {
        FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
        Events events;
        manager.registerIntercept(IDleIntercept::DOWNLOAD_PROGRESS, &events);
        ASSERT_EQ(manager.initFileDownloader(Input(server.base() + "/file.bin", f.out)), DLE_STATUS_SUCCESS);
        ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
        ASSERT_TRUE(events.waitProgress(0x20000));
        manager.closeDownloader();
    }
    ASSERT_TRUE(dleUtilities::isFilePresent(f.out + "/file.bin.zrmdownload.zrmd"));
    struct stat resumeStat {};
    ASSERT_EQ(stat((f.out + "/file.bin.zrmdownload.zrmd").c_str(), &resumeStat), 0);
    EXPECT_EQ(resumeStat.st_mode & 0777, 0600u) << "the resume file holds the address with its query";
    WriteRandomFile(f.data + "/file.bin", kFileSize, 8);  // new content, new entity tag
    const std::string newHash = Sha256OfFile(f.data + "/file.bin");
    const size_t firstRun = SettledRequests(server).size();

    FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
    Events events;
    manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
    manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
    ASSERT_EQ(manager.initFileDownloader(Input(server.base() + "/file.bin", f.out)), DLE_STATUS_SUCCESS);
    ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(Sha256OfFile(f.out + "/file.bin"), newHash);
    manager.closeDownloader();
    EXPECT_EQ(RangeBytes(SettledRequests(server), firstRun), kFileSize) << "the whole file is fetched again";
}

// Closing while workers read leaves no thread and no descriptor behind, and returns promptly.
TEST(TransferTest, CloseDuringActivityLeavesNothingRunning) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path(), {{"--throttle", "100000"}, false});
    ASSERT_TRUE(server.ok());
    {
        // A first short download, so that threads the runtime makes once (sanitizers) exist before the count.
        FileDownloadManager warmUp(DLEFileSystem::posix(), ShortTiming());
        DLEInputStruct input = Input(server.base() + "/file.bin", f.dir.path() + "/warm");
        input.preferences.startAddress = 0;
        input.preferences.bytesToDownload = 0x10000;
        Events events;
        warmUp.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
        ASSERT_EQ(warmUp.initFileDownloader(input), DLE_STATUS_SUCCESS);
        ASSERT_EQ(warmUp.startDownload(), DLE_STATUS_SUCCESS);
        ASSERT_TRUE(events.waitEnd());
        warmUp.closeDownloader();
    }
    const size_t threadsBefore = CountEntries("/proc/self/task");
    const size_t fdsBefore = CountEntries("/proc/self/fd");
    {
        FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
        Events events;
        manager.registerIntercept(IDleIntercept::DOWNLOAD_PROGRESS, &events);
        ASSERT_EQ(manager.initFileDownloader(Input(server.base() + "/file.bin", f.out, 6)), DLE_STATUS_SUCCESS);
        ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
        ASSERT_TRUE(events.waitProgress(1));
        EXPECT_GT(CountEntries("/proc/self/task"), threadsBefore);
        EXPECT_EQ(manager.closeDownloader(), DLE_STATUS_SUCCESS);
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threadsBefore);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
}

// ---- through a proxy ----------------------------------------------------------------------------

class ProxyTransferTest : public ::testing::Test {
protected:
    void TearDown() override { tavix::platform::PlatformSettings::instance().unset("proxy"); }
    void useProxy(const SquidProxy& proxy) {
        tavix::platform::PlatformSettings::instance().set("proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    }
};

#define START_SQUID(var, auth)                                                          \
    SquidProxy var(f.dir.path() + "/squid", SquidProxy::Auth::auth);                    \
    if (!var.skipReason().empty()) GTEST_SKIP() << var.skipReason();                    \
    ASSERT_TRUE(var.ok()) << var.cacheLog();                                            \
    useProxy(var)

// Wrong proxy credentials stop the start with -8; corrected ones let the same download go through.
TEST_F(ProxyTransferTest, WrongProxyCredentialsThenCorrected) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path());
    ASSERT_TRUE(server.ok());
    START_SQUID(proxy, Basic);
    FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
    Events events;
    manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
    manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
    DLEInputStruct input = Input(server.base() + "/file.bin", f.out);
    input.preferences.proxyUserName = "alice";
    input.preferences.proxyPassword = "wrong";
    ASSERT_EQ(manager.initFileDownloader(input), DLE_STATUS_SUCCESS);
    EXPECT_EQ(manager.startDownload(), DLE_STATUS_FAILURE);
    ErrorStruct error;
    manager.getLastError(error);
    EXPECT_EQ(error.errorType, DLE_ERROR_PROXY_AUTH);
    EXPECT_TRUE(server.logLines().empty()) << "nothing reached the server";

    DLEPrefStruct corrected = input.preferences;
    corrected.proxyPassword = "s3cret";
    ASSERT_EQ(manager.setPreference(corrected), DLE_STATUS_SUCCESS);
    ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(Sha256OfFile(f.out + "/file.bin"), f.hash);
    manager.closeDownloader();
    bool authenticated = false;
    for (const std::string& line : proxy.accessLog()) authenticated = authenticated || line.find(" alice ") != std::string::npos;
    EXPECT_TRUE(authenticated);
}

// Two downloads meet an NTLM proxy at once: their handshakes run one after the other.
TEST_F(ProxyTransferTest, NtlmHandshakesAreSerialised) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path());
    ASSERT_TRUE(server.ok());
    START_SQUID(proxy, Ntlm);
    const int before = HttpCommunicator::ntlmHandshakes();
    FileDownloadManager a(DLEFileSystem::posix(), ShortTiming()), b(DLEFileSystem::posix(), ShortTiming());
    Events ea, eb;
    for (auto* p : {&a, &b}) {
        Events* e = p == &a ? &ea : &eb;
        p->registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, e);
        p->registerIntercept(IDleIntercept::DOWNLOAD_ERROR, e);
        DLEInputStruct input = Input(server.base() + "/file.bin", f.dir.path() + (p == &a ? "/a" : "/b"));
        input.preferences.proxyUserName = "DOMAIN\\alice";
        input.preferences.proxyPassword = "s3cret";
        ASSERT_EQ(p->initFileDownloader(input), DLE_STATUS_SUCCESS);
    }
    std::thread other([&] { EXPECT_EQ(b.startDownload(), DLE_STATUS_SUCCESS); });
    EXPECT_EQ(a.startDownload(), DLE_STATUS_SUCCESS);
    other.join();
    ASSERT_TRUE(ea.waitEnd());
    ASSERT_TRUE(eb.waitEnd());
    EXPECT_EQ(Sha256OfFile(f.dir.path() + "/a/file.bin"), f.hash);
    EXPECT_EQ(Sha256OfFile(f.dir.path() + "/b/file.bin"), f.hash);
    EXPECT_GE(HttpCommunicator::ntlmHandshakes() - before, 2);
    EXPECT_EQ(HttpCommunicator::ntlmMaxConcurrent(), 1);
    a.closeDownloader();
    b.closeDownloader();
}

// ---- the driver killed mid-download -------------------------------------------------------------

// SIGKILL of the driver mid-download, then a second run: only what the resume file does not claim is
// asked for again, the file is whole and the resume file is gone.
TEST(DriverTest, KilledMidDownloadResumesWithTheMissingRanges) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path(), {{"--throttle", "150000"}, false});
    ASSERT_TRUE(server.ok());
    const std::vector<std::string> argv{testing_support::BinDir() + "/download_driver", "--url", server.base() + "/file.bin",
                                        "--folder", f.out, "--threads", "4", "--segment-size", "65536", "--adaptive", "off",
                                        "--log-folder", f.dir.path() + "/logs"};
    {
        testing_support::BackgroundProcess driver;
        ASSERT_TRUE(driver.start(argv, f.dir.path() + "/run1.out"));
        // Progress counts whole segments on disk: wait for a few, then kill without warning.
        const auto until = std::chrono::steady_clock::now() + 15s;
        bool enough = false;
        while (!enough && std::chrono::steady_clock::now() < until) {
            std::istringstream lines(driver.output());
            std::string line;
            while (std::getline(lines, line)) {
                unsigned long long bytes = 0;
                int state = 0;
                if (sscanf(line.c_str(), "PROGRESS %llu %d", &bytes, &state) == 2 && bytes >= 3 * 0x10000) enough = true;
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(enough) << driver.output();
        kill(driver.pid(), SIGKILL);
        driver.stop();
    }
    // What the resume file claims is on disk.
    ZRMDFileManager resume;
    ASSERT_TRUE(resume.init(f.out + "/file.bin.zrmdownload.zrmd"));
    ZRMDHeaderMap headers;
    std::vector<uint64_t> records;
    ASSERT_TRUE(resume.loadForResume(ResumeLayout{kFileSize, 0x10000}, headers, records));
    resume.close();
    uint64_t claimed = 0;
    for (uint64_t r : records) claimed += r;
    ASSERT_GT(claimed, 0u);
    const size_t firstRun = SettledRequests(server).size();

    testing_support::ChildResult second = testing_support::RunChild(argv, 30s);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("COMPLETE "), std::string::npos);
    EXPECT_EQ(Sha256OfFile(f.out + "/file.bin"), f.hash);
    EXPECT_FALSE(f.leftovers());
    EXPECT_EQ(RangeBytes(SettledRequests(server), firstRun), kFileSize - claimed) << "only the missing ranges are asked for";

    // The killed driver could not detach from its log's cross-process lock, so the lock's set would
    // outlive the test: remove the sets of the log files it wrote.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.dir.path() + "/logs", ec)) {
        if (!entry.is_regular_file(ec)) continue;
        key_t key = ftok(entry.path().c_str(), 11);
        int set = key == -1 ? -1 : semget(key, 2, 0);
        if (set != -1) semctl(set, 0, IPC_RMID);
    }
}

} // namespace

namespace {

// Refuses one segment once after download and another once after it was written: both are fetched
// again and the file is whole.
class RefuseOnce : public IDleIntercept {
public:
    int execute(InterceptType type, const void* data, unsigned int size) override {
        if (size != sizeof(SegmentInterceptRecord)) return 0;
        const auto* r = static_cast<const SegmentInterceptRecord*>(data);
        std::lock_guard<std::mutex> guard(mutex);
        if (type == SEGMENT_DOWNLOADED && r->segmentIndex == 3 && !refusedDownloaded) {
            refusedDownloaded = true;
            return 1;
        }
        if (type == SEGMENT_WRITTEN && r->segmentIndex == 5 && !refusedWritten) {
            refusedWritten = true;
            return 1;
        }
        return 0;
    }
    std::mutex mutex;
    bool refusedDownloaded = false;
    bool refusedWritten = false;
};

TEST(TransferTest, RefusedSegmentsAreFetchedAgain) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path());
    ASSERT_TRUE(server.ok());
    FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
    Events events;
    RefuseOnce refuse;
    manager.registerIntercept(IDleIntercept::SEGMENT_DOWNLOADED, &refuse);
    manager.registerIntercept(IDleIntercept::SEGMENT_WRITTEN, &refuse);
    manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
    manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
    DLEInputStruct input = Input(server.base() + "/file.bin", f.out);
    input.isAdaptiveThreadControl = true;  // half the workers at first, the controller may add more
    ASSERT_EQ(manager.initFileDownloader(input), DLE_STATUS_SUCCESS);
    ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(Sha256OfFile(f.out + "/file.bin"), f.hash);
    EXPECT_TRUE(refuse.refusedDownloaded);
    EXPECT_TRUE(refuse.refusedWritten);
    manager.closeDownloader();
    size_t segment3 = 0, segment5 = 0;
    for (const Request& r : SettledRequests(server)) {
        segment3 += r.range == "bytes=196608-262143" ? 1 : 0;
        segment5 += r.range == "bytes=327680-393215" ? 1 : 0;
    }
    EXPECT_EQ(segment3, 2u);
    EXPECT_EQ(segment5, 2u);
}

// A body the server sends gzip-encoded (single stream) is decoded into the final file as a stream;
// a cut gzip stream is a failure at the end (state 6), never a short file.
TEST(TransferTest, GzipBodyIsDecodedAtTheEnd) {
    Fixture f;
    const std::string plain = f.data + "/file.bin";
    for (const char* name : {"z.gz", "cut.gz"}) {
        const std::string command = "gzip -c -n '" + plain + "' > '" + f.data + "/" + name + "'";
        testing_support::ChildResult zipped = testing_support::RunChild({"/bin/sh", "-c", command}, 10s);
        ASSERT_EQ(zipped.exitCode, 0) << zipped.output;
        std::ofstream(f.data + "/" + name + ".headers") << "Content-Encoding: gzip\n";
    }
    ASSERT_EQ(truncate((f.data + "/cut.gz").c_str(), 500000), 0);
    ServicesServer server(f.data, f.dir.path());
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        bool decoded;
    } cases[] = {{"z.gz", true}, {"cut.gz", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
        Events events;
        manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
        manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
        DLEInputStruct input = Input(server.base() + "/" + c.name, f.out);
        input.targetFileName = "plain.bin";
        input.preferences.isSingleStreamFileDownload = true;
        input.preferences.addCompressionHeader = true;
        ASSERT_EQ(manager.initFileDownloader(input), DLE_STATUS_SUCCESS);
        ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
        ASSERT_TRUE(events.waitEnd());
        if (c.decoded) {
            EXPECT_EQ(Sha256OfFile(f.out + "/plain.bin"), f.hash);
            EXPECT_TRUE(WaitForState(manager, DLE_STATE_COMPLETE));
        } else {
            EXPECT_FALSE(dleUtilities::isFilePresent(f.out + "/plain.bin"));
            EXPECT_TRUE(WaitForState(manager, DLE_STATE_FAILED_AT_END));
            ASSERT_FALSE(events.errorList().empty());
            EXPECT_EQ(events.errorList().back().errorType, DLE_ERROR_HTTP);
            ErrorStruct error;
            manager.getLastError(error);
            EXPECT_EQ(error.errorType, DLE_ERROR_HTTP) << error.errorMessage;
        }
        EXPECT_FALSE(dleUtilities::isFilePresent(f.out + "/plain.bin.zrmdownload"));
        EXPECT_FALSE(dleUtilities::isFilePresent(f.out + "/plain.bin.gunzip"));
        manager.closeDownloader();
        std::remove((f.out + "/plain.bin").c_str());
    }
    for (const Request& r : SettledRequests(server)) {
        if (r.method == "GET") {
            EXPECT_TRUE(r.range.empty());
        }
    }
}

} // namespace

namespace {

// HTTPS through a proxy that asks for Basic credentials on the tunnel: the 407 on CONNECT is answered
// and the file arrives whole when the test CA is trusted through the `ca_bundle` setting; without it
// the certificate is refused and nothing is written.
TEST_F(ProxyTransferTest, HttpsThroughAnAuthenticatingProxy) {
    Fixture f;
    testing_support::TestPki pki(f.dir.path());
    testing_support::TestCert ca = pki.root("ca", "Test CA");
    testing_support::TestCert cert = pki.server("server", &ca);
    ServicesServer server(f.data, f.dir.path(), {{"--tls-cert", cert.certFile, "--tls-key", cert.keyFile}, true});
    ASSERT_TRUE(server.ok());
    START_SQUID(proxy, Basic);
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        auto& settings = tavix::platform::PlatformSettings::instance();
        if (trusted) {
            settings.set("ca_bundle", ca.certFile);
        } else {
            settings.unset("ca_bundle");
        }
        FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
        Events events;
        manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
        manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
        const std::string out = f.out + (trusted ? "/trusted" : "/untrusted");
        DLEInputStruct input = Input(server.base() + "/file.bin", out);
        input.preferences.proxyUserName = "alice";
        input.preferences.proxyPassword = "s3cret";
        ASSERT_EQ(manager.initFileDownloader(input), DLE_STATUS_SUCCESS);
        if (trusted) {
            ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
            ASSERT_TRUE(events.waitEnd());
            EXPECT_EQ(Sha256OfFile(out + "/file.bin"), f.hash);
        } else {
            EXPECT_EQ(manager.startDownload(), DLE_STATUS_FAILURE);
            ErrorStruct error;
            manager.getLastError(error);
            EXPECT_EQ(error.errorType, DLE_ERROR_HTTP);
            EXPECT_FALSE(dleUtilities::isFilePresent(out + "/file.bin"));
            EXPECT_FALSE(dleUtilities::isFilePresent(out + "/file.bin.zrmdownload"));
        }
        manager.closeDownloader();
    }
    tavix::platform::PlatformSettings::instance().unset("ca_bundle");
}

} // namespace

namespace {

// Holds the supervisor for a moment at each progress event that reports every byte while the download
// still runs (the end is due), and tells the racing client so, which then pauses right into the end.
class EndIsDue : public IDleIntercept {
public:
    explicit EndIsDue(uint64_t total) : total_(total) {}
    int execute(InterceptType type, const void* data, unsigned int size) override {
        if (type != DOWNLOAD_PROGRESS || size != sizeof(ProgressInterceptRecord)) return 0;
        const auto* p = static_cast<const ProgressInterceptRecord*>(data);
        if (p->bytesDownloaded == total_ && p->downloadState == DLE_STATE_RUNNING) {
            due = true;
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }
    std::atomic<bool> due{false};

private:
    uint64_t total_;
};

// Pause and resume from the client race the end of each download (the writer and the workers being
// ended), and resumes of the running download replace the proxy settings that workers read while they
// send requests: no call may use a member another thread destroyed (run under the sanitizers), and
// every download still ends whole.
TEST(TransferTest, PauseAndResumeRaceTheEndOfTheDownload) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path());
    ASSERT_TRUE(server.ok());
    const auto until = std::chrono::steady_clock::now() + 25s;
    int runs = 0;
    for (; runs < 12 && std::chrono::steady_clock::now() < until; ++runs) {
        SCOPED_TRACE(runs);
        const std::string out = f.out + "/" + std::to_string(runs);
        FileDownloadManager manager(DLEFileSystem::posix(), ShortTiming());
        Events events;
        EndIsDue endIsDue(kFileSize);
        manager.registerIntercept(IDleIntercept::DOWNLOAD_COMPLETE, &events);
        manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
        manager.registerIntercept(IDleIntercept::DOWNLOAD_PROGRESS, &endIsDue);
        ASSERT_EQ(manager.initFileDownloader(Input(server.base() + "/file.bin", out, 8)), DLE_STATUS_SUCCESS);
        ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
        std::atomic<bool> ended{false};
        std::thread racer([&] {
            while (!ended) {
                for (int wait = 0; wait < 5 && !endIsDue.due; ++wait) std::this_thread::sleep_for(1ms);
                const bool due = endIsDue.due.exchange(false);
                manager.pauseDownload();
                manager.resumeDownload();
                if (!due) manager.resumeDownload();  // on the running download
            }
        });
        const bool done = events.waitEnd(20s);
        ended = true;
        racer.join();
        ASSERT_TRUE(done);
        EXPECT_EQ(events.completePath(), out + "/file.bin");
        EXPECT_EQ(Sha256OfFile(out + "/file.bin"), f.hash);
        EXPECT_TRUE(WaitForState(manager, DLE_STATE_COMPLETE));
        manager.closeDownloader();
    }
    EXPECT_GE(runs, 3);
}

// A single stream fails after part of the body was written, and the server's file is shorter by the
// time of the retry: the final file is the new body alone, with nothing of the first attempt after it.
TEST(TransferTest, SingleStreamRetryStartsWithAnEmptyFile) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path(), {{"--fault", "stall=700000,stall_ms=8000,count=1"}, false});
    ASSERT_TRUE(server.ok());
    DownloadTiming timing = ShortTiming();
    timing.transfer.singleStreamStall = 2s;
    FileDownloadManager manager(DLEFileSystem::posix(), timing);
    Events events;
    for (auto t : {IDleIntercept::DOWNLOAD_PROGRESS, IDleIntercept::DOWNLOAD_COMPLETE, IDleIntercept::DOWNLOAD_ERROR})
        manager.registerIntercept(t, &events);
    DLEInputStruct input = Input(server.base() + "/file.bin", f.out);
    input.preferences.isSingleStreamFileDownload = true;
    ASSERT_EQ(manager.initFileDownloader(input), DLE_STATUS_SUCCESS);
    ASSERT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
    // Ten buffers of the first request are written; it now waits at its 700,000th byte.
    ASSERT_TRUE(events.waitProgress(600000));
    WriteRandomFile(f.data + "/shorter.tmp", 200000, 9);
    ASSERT_EQ(rename((f.data + "/shorter.tmp").c_str(), (f.data + "/file.bin").c_str()), 0);
    const std::string shorterHash = Sha256OfFile(f.data + "/file.bin");
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(events.completePath(), f.out + "/file.bin");
    EXPECT_EQ(Sha256OfFile(f.out + "/file.bin"), shorterHash);
    manager.closeDownloader();
    EXPECT_TRUE(FaultSeen(server));
}

// Runs the driver with its output in a file; SIGINT once a progress line is out when asked. The exit
// status, or -1 when it did not exit within the limit (it is killed then).
int RunDriver(const std::vector<std::string>& args, const std::string& outputFile, bool interrupt, std::string& output) {
    std::vector<std::string> argv{testing_support::BinDir() + "/download_driver"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::BackgroundProcess driver;
    if (!driver.start(argv, outputFile)) return -1;
    if (interrupt && driver.waitForOutput("PROGRESS", 15s)) kill(driver.pid(), SIGINT);
    // The status is read without reaping: the process object reaps it (or ends it) when it goes.
    siginfo_t info{};
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(driver.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
        std::this_thread::sleep_for(20ms);
    }
    output = driver.output();
    return info.si_pid != 0 && info.si_code == CLD_EXITED ? info.si_status : -1;
}

// What the driver reports: a body that cannot be decoded, a name that is not one path component, and an
// interrupt before the end are failures with their own result, never "RESULT 0".
TEST(DriverTest, FailuresAreNeverReportedAsSuccess) {
    Fixture f;
    const std::string command = "gzip -c -n '" + f.data + "/file.bin' | head -c 500000 > '" + f.data + "/cut.gz'";
    ASSERT_EQ(testing_support::RunChild({"/bin/sh", "-c", command}, 10s).exitCode, 0);
    std::ofstream(f.data + "/cut.gz.headers") << "Content-Encoding: gzip\n";
    ServicesServer server(f.data, f.dir.path(), {{"--throttle", "300000"}, false});
    ASSERT_TRUE(server.ok());
    const std::string logs = f.dir.path() + "/logs";
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool interrupt;
        int result;
    } cases[] = {
        {"cut gzip", {"--url", server.base() + "/cut.gz", "--name", "plain.bin", "--single-stream"}, false, DLE_ERROR_HTTP},
        {"name outside the folder", {"--url", server.base() + "/file.bin", "--name", "../escaped"}, false,
         DLE_ERROR_INVALID_INPUT},
        {"interrupted", {"--url", server.base() + "/file.bin", "--threads", "2"}, true, 128 + SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--folder", f.out, "--log-folder", logs});
        std::string output;
        const int exitCode = RunDriver(args, f.dir.path() + "/driver.out", c.interrupt, output);
        EXPECT_EQ(exitCode, c.result & 0xff) << output;
        EXPECT_NE(output.find("RESULT " + std::to_string(c.result) + "\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("COMPLETE"), std::string::npos) << output;
    }
    EXPECT_FALSE(dleUtilities::isFilePresent(f.dir.path() + "/escaped"));
    EXPECT_FALSE(dleUtilities::isFilePresent(f.dir.path() + "/escaped.zrmdownload"));
    EXPECT_FALSE(dleUtilities::isFilePresent(f.out + "/plain.bin"));
    EXPECT_FALSE(dleUtilities::isFilePresent(f.out + "/file.bin"));
}

} // namespace
