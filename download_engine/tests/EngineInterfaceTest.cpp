// The public interface: the four plain functions, the facade's guarded operations, the records' defaults
// and the event callbacks, as a client uses them (no network: the transfer stage reports its absence).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_engine/DownloadEngine.h"
#include "download_engine/DLEGlobalSessionsContainer.h"
#include "download_engine/DownloadGlobalData.h"
#include "platform/PlatformSettings.h"
#include "download_engine/dleLogger.h"
#include "testing/TestSupport.h"

using testing_support::ReadFile;
using testing_support::TempDir;

namespace {

// Counts matches that may overlap, because each search restarts one character past the previous
// match rather than past its end: in "aaaa" the pattern "aa" is counted 3 times.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Intercept that logs each call as its name, numeric type and payload size, then answers a fixed
// result, so a test can read both the order of the calls and which return value the dispatcher
// hands back.
class Recorder : public IDleIntercept {
public:
    Recorder(std::vector<std::string>& log, std::string name, int result) : log_(log), name_(std::move(name)), result_(result) {}
    int execute(InterceptType type, const void*, unsigned int size) override {
        // The type is written as its integer value, which is why the expected strings in the order
        // test read 2 for SEGMENT_DOWNLOADED and 3 for SEGMENT_WRITTEN.
        log_.push_back(name_ + ":" + std::to_string(type) + ":" + std::to_string(size));
        return result_;
    }

private:
    // Held by reference, so the caller's vector must outlive every Recorder that writes to it.
    std::vector<std::string>& log_;
    std::string name_;
    int result_;
};

} // namespace

// Three create calls, including the one answered ALREADY, are expected to leave three start
// banners and version lines in the log, while only the first close and the null close leave end
// banners. The ALREADY answer also leaves the caller's pointer as it was.
TEST(EngineInterface, LibraryReferenceAndLog) {
    TempDir dir;
    dleLogger::setLogFolderOverride(dir.file("logs"));
    DLELibraryStruct* lib = nullptr;
    EXPECT_EQ(createDLELibRef(lib), DLE_STATUS_SUCCESS);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->reserved, 0u);
    DLELibraryStruct* kept = lib;
    EXPECT_EQ(createDLELibRef(lib), DLE_STATUS_ALREADY);
    EXPECT_EQ(lib, kept);
    EXPECT_EQ(closeDLELibRef(lib), DLE_STATUS_SUCCESS);
    EXPECT_EQ(lib, nullptr);
    // A null reference: -3, and the log is still closed with its banner.
    EXPECT_EQ(createDLELibRef(lib), DLE_STATUS_SUCCESS);
    DLELibraryStruct* none = nullptr;
    EXPECT_EQ(closeDLELibRef(none), DLE_STATUS_INVALID_PARAM);
    EXPECT_EQ(dleLogger::getCurrentLogger(), nullptr);
    EXPECT_EQ(closeDLELibRef(lib), DLE_STATUS_SUCCESS);  // the log is closed already: no third end banner

    // The log file is expected directly inside the overridden logs folder, with the folder made by
    // the engine itself.
    std::string log = ReadFile(dir.file("logs/DLM.log"));
    EXPECT_EQ(Count(log, "*******************start of Download****************"), 3u);
    EXPECT_EQ(Count(log, "ZAZ Version is 5.7.0.13"), 3u);
    EXPECT_EQ(Count(log, "*******************End****************\n\n"), 2u);
    // Masking st_mode with 0777 keeps only the permission bits, so the checks ignore the file-type
    // bits that stat also reports there.
    struct stat st {};
    ASSERT_EQ(stat(dir.file("logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(dir.file("logs/DLM.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Clearing the override returns logging to its default folder, so later tests in the same
    // process do not write into this temporary directory.
    dleLogger::setLogFolderOverride("");
}

// Without a library reference no downloader is made and the handle stays null, and closing a null
// handle is refused. Once a handle exists, a second create answers ALREADY and keeps it, and a
// close sets the caller's pointer back to null.
TEST(EngineInterface, DownloaderHandles) {
    TempDir dir;
    dleLogger::setLogFolderOverride(dir.path());
    DLELibraryStruct* lib = nullptr;
    DLEFileDownloadHandle* handle = nullptr;
    EXPECT_EQ(createFileDownloader(lib, handle), DLE_STATUS_INVALID_PARAM);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(closeFileDownloader(handle), DLE_STATUS_INVALID_PARAM);

    ASSERT_EQ(createDLELibRef(lib), DLE_STATUS_SUCCESS);
    ASSERT_EQ(createFileDownloader(lib, handle), DLE_STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    DLEFileDownloadHandle* first = handle;
    EXPECT_EQ(createFileDownloader(lib, handle), DLE_STATUS_ALREADY);
    EXPECT_EQ(handle, first);
    EXPECT_EQ(closeFileDownloader(handle), DLE_STATUS_SUCCESS);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(closeDLELibRef(lib), DLE_STATUS_SUCCESS);
    dleLogger::setLogFolderOverride("");
}

// A default-constructed input asks for adaptive thread control, resume support and the compression
// header, with every path and header string empty and the optional behaviours off; a fresh
// ErrorStruct starts with zero codes and is resumable.
TEST(EngineInterface, RecordDefaults) {
    DLEInputStruct input;
    EXPECT_TRUE(input.serverfullpath.empty() && input.serverfullpathForHeadCall.empty() && input.targetDirectory.empty() &&
                input.targetFileName.empty() && input.userAgent.empty() && input.referer.empty());
    EXPECT_FALSE(input.reservedFlag);
    EXPECT_TRUE(input.isAdaptiveThreadControl);
    EXPECT_TRUE(input.isResumeFileEnabled);
    const DLEPrefStruct& p = input.preferences;
    EXPECT_FALSE(p.useNewAdaptiveAlgorithm || p.vortaneDownload || p.isOverlappedExtraction ||
                 p.isSingleStreamFileDownload || p.noRetrialOnSpecificHTTPErrors || p.replaceCustomHTTPHeaders ||
                 p.useURLAsIs);
    EXPECT_TRUE(p.addCompressionHeader);
    // 0x20000 is 128 KiB per partial chunk and 0x200000 is 2 MiB per segment; the next line
    // expects threadCount, startAddress and bytesToDownload to add up to zero.
    EXPECT_EQ(p.partialChunkSize, 0x20000u);
    EXPECT_EQ(p.segmentSize, 0x200000u);
    EXPECT_EQ(p.threadCount + p.startAddress + p.bytesToDownload, 0u);
    EXPECT_EQ(p.maxRetryAfterValue, 60u);
    ErrorStruct error;
    EXPECT_EQ(error.errorType, 0);
    EXPECT_TRUE(error.isResumable);
    EXPECT_EQ(error.errorAction, 0);
    EXPECT_EQ(error.extendedErrorCode, 0);
}

// The facade through its life: every refusal answers its code and leaves a last error to read.
TEST(EngineInterface, FacadeLifecycleAgainstAClosedPort) {
    TempDir dir;
    dleLogger::setLogFolderOverride(dir.file("logs"));
    DLELibraryStruct* lib = nullptr;
    DLEFileDownloadHandle* handle = nullptr;
    ASSERT_EQ(createDLELibRef(lib), DLE_STATUS_SUCCESS);
    ASSERT_EQ(createFileDownloader(lib, handle), DLE_STATUS_SUCCESS);

    ErrorStruct error;
    unsigned long long size = 0;
    bool ranges = false;
    // Before init the refusals split in two: getFileSize and pause answer NOT_INITIALIZED_PAUSE,
    // while resume, setPreference and start answer NOT_INITIALIZED.
    EXPECT_EQ(handle->getFileSize(size, ranges), DLE_STATUS_NOT_INITIALIZED_PAUSE);
    EXPECT_EQ(handle->pauseDownload(), DLE_STATUS_NOT_INITIALIZED_PAUSE);
    EXPECT_EQ(handle->resumeDownload(), DLE_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(handle->setPreference(DLEPrefStruct{}), DLE_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(handle->startDownload(), DLE_STATUS_NOT_INITIALIZED);
    handle->getLastError(error);
    EXPECT_EQ(error.errorType, DLE_ERROR_INVALID_INPUT);
    EXPECT_EQ(error.errorMessage, "download yet not initialized");

    // A default input carries an empty serverfullpath, so init answers INIT_FAILED and leaves an
    // invalid-input record as the last error.
    DLEInputStruct bad;  // no URL
    EXPECT_EQ(handle->initFileDownloader(bad), DLE_STATUS_INIT_FAILED);
    handle->getLastError(error);
    EXPECT_EQ(error.errorType, DLE_ERROR_INVALID_INPUT);
    EXPECT_EQ(error.errorMessage, "Input parameter structure contains invalid values as preference");

    EXPECT_EQ(handle->registerIntercept(IDleIntercept::DOWNLOAD_ERROR, nullptr), DLE_STATUS_SUCCESS);
    handle->getLastError(error);
    EXPECT_EQ(error.errorMessage, "target object is null");

    DLEInputStruct input;
    input.serverfullpath = "https://127.0.0.1:1/dir/file.bin";
    input.targetDirectory = dir.file("out");
    // With a URL and a target directory init succeeds; from then on a second init answers ALREADY,
    // setPreference is accepted, and pause answers NOT_RUNNING because nothing has started yet.
    ASSERT_EQ(handle->initFileDownloader(input), DLE_STATUS_SUCCESS);
    EXPECT_EQ(handle->initFileDownloader(input), DLE_STATUS_ALREADY);
    EXPECT_EQ(handle->setPreference(DLEPrefStruct{}), DLE_STATUS_SUCCESS);
    EXPECT_EQ(handle->pauseDownload(), DLE_STATUS_NOT_RUNNING);
    EXPECT_EQ(handle->resumeDownload(), DLE_STATUS_SUCCESS);  // not paused: nothing to do

    // Nothing listens on port 1: the size probe and the start fail with the connection error.
    EXPECT_EQ(handle->getFileSize(size, ranges), DLE_STATUS_SIZE_PROBE_FAILED);
    // The start answers the general FAILURE code; which failure it was is only visible through the
    // last-error record read next.
    EXPECT_EQ(handle->startDownload(), DLE_STATUS_FAILURE);
    handle->getLastError(error);
    EXPECT_EQ(error.errorType, DLE_ERROR_CONNECTION);

    EXPECT_EQ(closeFileDownloader(handle), DLE_STATUS_SUCCESS);
    EXPECT_EQ(closeDLELibRef(lib), DLE_STATUS_SUCCESS);
    // The URL given at init must appear in the log, written some time before the library reference
    // was closed.
    std::string log = ReadFile(dir.file("logs/DLM.log"));
    EXPECT_NE(log.find("The file to be downloaded is https://127.0.0.1:1/dir/file.bin"), std::string::npos);
    dleLogger::setLogFolderOverride("");
}

// Callbacks of one type run in registration order; -5 stops the later ones; the result is the last
// one called (0 with none registered).
TEST(EngineInterface, InterceptsRunInOrderAndMinusFiveStops) {
    // a, stop and c are registered in that order for SEGMENT_DOWNLOADED, and other and c also
    // serve SEGMENT_WRITTEN, so one object can listen to several types. Because stop answers -5, c
    // never runs for SEGMENT_DOWNLOADED, while for SEGMENT_WRITTEN c runs last and its 7 becomes
    // the result.
    std::vector<std::string> log;
    Recorder a(log, "a", 0), stop(log, "stop", -5), c(log, "c", 7), other(log, "other", 3);
    DownloadGlobalData data;
    EXPECT_EQ(data.callIntercepts(IDleIntercept::SEGMENT_DOWNLOADED, nullptr, 0), 0);
    ASSERT_TRUE(data.addDLEIntercept(IDleIntercept::SEGMENT_DOWNLOADED, &a));
    ASSERT_TRUE(data.addDLEIntercept(IDleIntercept::SEGMENT_DOWNLOADED, &stop));
    ASSERT_TRUE(data.addDLEIntercept(IDleIntercept::SEGMENT_DOWNLOADED, &c));
    ASSERT_TRUE(data.addDLEIntercept(IDleIntercept::SEGMENT_WRITTEN, &other));
    ASSERT_TRUE(data.addDLEIntercept(IDleIntercept::SEGMENT_WRITTEN, &c));
    // A null intercept is refused with false and not added, so the SEGMENT_WRITTEN list keeps just
    // other and c.
    EXPECT_FALSE(data.addDLEIntercept(IDleIntercept::SEGMENT_WRITTEN, nullptr));

    // The payload goes by pointer and its size is forwarded unchanged to every callback, which is
    // what the size part of each log entry checks.
    SegmentInterceptRecord record{16, 2, nullptr};
    EXPECT_EQ(data.callIntercepts(IDleIntercept::SEGMENT_DOWNLOADED, &record, sizeof record), -5);
    EXPECT_EQ(data.callIntercepts(IDleIntercept::SEGMENT_WRITTEN, &record, sizeof record), 7);
    const std::string size = std::to_string(sizeof record);
    EXPECT_EQ(log, (std::vector<std::string>{"a:2:" + size, "stop:2:" + size, "other:3:" + size, "c:3:" + size}));
}

// The session container keeps the download's preference and a proxy manager with the system proxy as
// it stood when the manager was made; a reconnect reads the settings again.
TEST(EngineInterface, SessionsContainerFollowsTheSystemProxyOnReconnect) {
    // init with a null preference fails and leaves an invalid-input record that still counts as
    // resumable.
    DLEGlobalSessionsContainer sessions;
    ErrorStruct error;
    EXPECT_FALSE(sessions.init(nullptr, error));
    EXPECT_EQ(error.errorType, DLE_ERROR_INVALID_INPUT);
    EXPECT_EQ(error.errorMessage, "Input preference is null");
    EXPECT_TRUE(error.isResumable);

    // The proxy setting is read when init creates the proxy manager: the port 3128 of the first
    // entry is what gProxyDict reports, and the manager sees no change yet.
    tavix::platform::ScopedSetting proxy("proxy", "127.0.0.1:3128;localhost");
    DLEPreference preference;
    ASSERT_TRUE(sessions.init(&preference, error));
    ASSERT_NE(sessions.getProxyManager(), nullptr);
    EXPECT_EQ(sessions.getPreference(), &preference);
    EXPECT_EQ(sessions.getProxyManager()->gProxyDict().http.port, 3128);
    EXPECT_FALSE(sessions.getProxyManager()->proxyHasChanged());
    {
        // While the setting is empty the manager reports a change, and openHTTPConnection reads
        // the settings again, after which no HTTP proxy is enabled.
        tavix::platform::ScopedSetting direct("proxy", "");
        EXPECT_TRUE(sessions.getProxyManager()->proxyHasChanged());
        ASSERT_TRUE(sessions.openHTTPConnection());
        EXPECT_FALSE(sessions.getProxyManager()->gProxyDict().http.enabled);
    }
    // close succeeds and drops the proxy manager, so getProxyManager answers null afterwards.
    EXPECT_TRUE(sessions.close());
    EXPECT_EQ(sessions.getProxyManager(), nullptr);
}
