// The package download handle without a server: input rules, result codes of the handle's operations,
// the status word, state lists, weighted progress, the error mapping, and the adapter's handling of
// engine events and of the shared engine library reference.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "package_download/AssetDownloadManager.h"
#include "package_download/AssetGlobalData.h"
#include "package_download/FileDownloader.h"
#include "package_download/LoggerBridge.h"
#include "package_download/SHA256Validator.h"
#include "package_download/tests/PDMTestSupport.h"
#include "testing/TestSupport.h"
#include "utility/Logger.h"

using namespace pdm_test;
using namespace orlex::PackageDownloadManager;
using testing_support::TempDir;

namespace {

// Builds an input with only the four asset fields the tests vary; every other field of
// PDMInputStruct keeps its default. Leaving data out gives an empty initiatorData, which types 2
// and 3 refuse.
PDMInputStruct Input(int32_t type, const std::string& url, const std::string& location,
                     const std::string& data = std::string()) {
    PDMInputStruct input;
    input.assetInfo.workflowType = type;
    input.assetInfo.initiatorURL = url;
    input.assetInfo.operationLocation = location;
    input.assetInfo.initiatorData = data;
    return input;
}

TEST(PackageDownloadHandle, InitializeRules) {
    struct Case {
        const char* name;
        int32_t type;
        const char* url;
        const char* location;
        const char* data;
        const char* fileName;
        int32_t expected;
    };
    const Case cases[] = {
        {"single file", 1, "http://h/f.bin", "/tmp/x", "", "", 0},
        {"no location", 1, "http://h/f.bin", "", "", "", -10},
        {"no URL type 0", 0, "", "/tmp/x", "", "", -10},
        {"no URL type 1", 1, "", "/tmp/x", "", "", -10},
        {"no URL type 2", 2, "", "/tmp/x", "<m/>", "", 0},
        {"no URL type 3", 3, "", "/tmp/x", "<m/>", "", 0},
        {"no data type 2", 2, "", "/tmp/x", "", "", -10},
        {"no data type 3", 3, "http://h/m.xml", "/tmp/x", "", "", -10},
        {"no location type 2", 2, "", "", "<m/>", "", -10},
        {"unknown type", 7, "http://h/f", "/tmp/x", "", "", 0},
        // File names from outside stay one path component inside the operation folder.
        {"URL ends in /", 1, "http://h/dir/", "/tmp/x", "", "", -10},
        {"name ..", 1, "http://h/f.bin", "/tmp/x", "", "..", -10},
        {"name .", 1, "http://h/f.bin", "/tmp/x", "", ".", -10},
        {"name with /", 1, "http://h/f.bin", "/tmp/x", "", "a/b", -10},
        {"URL ..", 1, "http://h/..", "/tmp/x", "", "", -10},
        {"given name rescues URL", 1, "http://h/dir/", "/tmp/x", "", "ondra.xml", 0},
    };
    // A fresh handle per row keeps one row's accepted state from hiding the next row's refusal.
    for (const Case& c : cases) {
        AssetDownloadHandle handle;
        PDMInputStruct input = Input(c.type, c.url, c.location, c.data);
        input.assetInfo.fileName = c.fileName;
        EXPECT_EQ(handle.initialize(input), c.expected) << c.name;
        // A refused input leaves the handle uninitialised.
        EXPECT_EQ(handle.resumeWorkflow(), c.expected == 0 ? -1 : -40) << c.name;
    }
}

// Formats each message into a 512-byte buffer, which vsnprintf truncates, and stores it as
// "component: text" so the test can check which class logged it.
class CapturingLogger : public tavix::Logger {
public:
    CapturingLogger() : tavix::Logger("pdm-test") {}
    void logit(int, const char*, const char* component, const char* format, va_list args) override {
        char text[512];
        vsnprintf(text, sizeof text, format, args);
        lines.push_back(std::string(component) + ": " + text);
    }
    std::vector<std::string> lines;
};

// Messages go nowhere until a logger is set, then through it with the class as component.
TEST(PackageDownloadHandle, MessagesOnlyThroughASetLogger) {
    AssetDownloadHandle handle;
    // This refusal happens before any logger is set, so its message must not appear in the
    // captured lines.
    EXPECT_EQ(handle.initialize(Input(1, "", "/tmp/x")), -10);
    CapturingLogger logger;
    LoggerBridge::GetInstance().setLoggerPtr(&logger);
    EXPECT_EQ(handle.initialize(Input(1, "", "/tmp/x")), -10);
    // With both data and location empty, only the location message is logged: each refused call
    // adds one line, not one per missing field.
    EXPECT_EQ(handle.initialize(Input(2, "", "")), -10);
    // Clearing the pointer before the local logger is destroyed keeps the bridge from holding its
    // address after this test.
    LoggerBridge::GetInstance().setLoggerPtr(nullptr);
    EXPECT_EQ(logger.lines, (std::vector<std::string>{
                                "AssetGlobalData: Failed to Init PDM instance as the initiator URL is empty",
                                "AssetGlobalData: Failed to Init PDM instance as the operation URL is empty"}));
}

// Before initialize, start, resume and close all return -40. Progress reports -1 percent with
// status 8.
TEST(PackageDownloadHandle, ResultCodesBeforeInitialisation) {
    AssetDownloadHandle handle;
    EXPECT_EQ(handle.startWorkflow(), -40);
    EXPECT_EQ(handle.resumeWorkflow(), -40);
    EXPECT_EQ(handle.closeWorkflow(), -40);
    PDMProgressStruct progress;
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.percentage, -1);
    EXPECT_EQ(progress.status, 8);
    // The preset values differ from every default, so the expectations show that getCurrentError
    // overwrites each field rather than leaving the caller's values.
    PDMErrorStruct error(5, false, "x");
    handle.getCurrentError(error);
    EXPECT_EQ(error.errorCode, 0);
    EXPECT_TRUE(error.isResumable);
    EXPECT_EQ(error.componentErrors, "");
    EXPECT_EQ(error.failedURL, "");
}

// Type 9 has no states, so the workflow completes with status 32 without opening the URL. Port 1
// is given only to make the URL valid.
TEST(PackageDownloadHandle, UnknownTypeCompletesWithoutWork) {
    TempDir dir;
    AssetDownloadHandle handle;
    ASSERT_EQ(handle.initialize(Input(9, "http://127.0.0.1:1/nothing", dir.file("op"))), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    // Waits up to 5 s for the completion bit 32; WaitForStatus returns the last record even on
    // timeout, so the equality check is what fails if 32 never comes.
    EXPECT_EQ(WaitForStatus(handle, 32, 5s).status, 32);
    // Resume after completion returns -1, the same code it gives on a handle that is running.
    EXPECT_EQ(handle.resumeWorkflow(), -1);
    EXPECT_EQ(handle.closeWorkflow(), 0);  // nothing done after completion
    PDMProgressStruct progress;
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.status, 32);
    // A start after completion ends at once with 32 again.
    ASSERT_EQ(handle.startWorkflow(), 0);
    EXPECT_EQ(WaitForStatus(handle, 32, 5s).status, 32);
}

TEST(PackageDownloadHandle, SecondStartWhileRunningAndCloseRightAfterStart) {
    TempDir dir;
    EngineLogFolder logs(dir.file("logs"));
    // An address nothing listens on: the download fails, but a single stream touches the network only
    // from its second tick on.
    AssetDownloadHandle handle;
    // Port 9 has no listener here. The test does not depend on the download failing, because close
    // comes before any network tick.
    PDMInputStruct input = Input(1, "http://127.0.0.1:9/file.bin", dir.file("op"));
    // Turning off signature validation keeps the workflow to the single-file download.
    input.assetInfo.validateSignature = false;
    input.downloadPreferences.isSingleStreamFileDownload = true;
    ASSERT_EQ(handle.initialize(input), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    // A second start while the first workflow is live returns 30, not 0.
    EXPECT_EQ(handle.startWorkflow(), 30);
    EXPECT_EQ(handle.resumeWorkflow(), -1);
    // Closed before the thread's first tick: the workflow stops and the status stays 8.
    EXPECT_EQ(handle.closeWorkflow(), 0);
    PDMProgressStruct progress;
    handle.getCurrentProgress(progress);
    // Status 8 both at once and after 300 ms shows the closed workflow never reported progress.
    EXPECT_EQ(progress.status, 8);
    std::this_thread::sleep_for(300ms);
    handle.getCurrentProgress(progress);
    EXPECT_EQ(progress.status, 8);
    EXPECT_EQ(progress.percentage, -1);
    // The operation folder was made by the start.
    struct stat st {};
    // stat returning 0 proves the start created the operation folder even though nothing was
    // downloaded.
    EXPECT_EQ(stat(dir.file("op").c_str(), &st), 0);
}

// Each type maps to a fixed list of states, and types 4 and -1 map to an empty one. The executor
// walks the list in order and, once it is exhausted, returns 1 from both getCurrentState and
// execute.
TEST(PackageDownloadHandle, StateListsPerType) {
    const std::pair<int32_t, std::vector<int32_t>> lists[] = {
        {0, {0, 1, 2, 3, 6, 9, 10}}, {1, {6, 8, 10}}, {2, {1, 2, 3, 4, 6, 9, 10}},
        {3, {1, 2, 3, 4, 5, 6, 7, 9, 10}}, {4, {}}, {-1, {}}};
    for (const auto& [type, states] : lists) {
        AssetDownloadManager manager;
        // The "<m/>" data lets types 2 and 3 pass initialize. The location is never created
        // because no workflow starts.
        ASSERT_EQ(manager.initialize(Input(type, "http://h/x", "/tmp/unused", "<m/>")), 0);
        PDMWorkflowGenerator generator;
        // Generating without a manager fails rather than producing an empty list.
        EXPECT_FALSE(generator.generateWorkflow(nullptr));
        ASSERT_TRUE(generator.generateWorkflow(&manager));
        EXPECT_EQ(generator.getStateMachineForExecution(), states) << type;
        StateExecutor executor(generator);
        int32_t state = -1;
        for (int32_t expected : states) {
            ASSERT_EQ(executor.getCurrentState(state), 0);
            EXPECT_EQ(state, expected);
            executor.moveToNextStateForOutput();
        }
        // 1 means no current state: the walk has passed the last entry.
        EXPECT_EQ(executor.getCurrentState(state), 1);
        EXPECT_EQ(executor.execute(nullptr, nullptr), 1);
    }
}

// Receives intercept callbacks, checks that the size matches the record type, and keeps each
// progress percentage or error code in arrival order. Returning 0 lets the caller go on.
class ProgressRecorder : public IPDMIntercept {
public:
    int32_t execute(PDMInterceptType* type, void* record, uint32_t size) override {
        if (*type == PDM_INTERCEPT_PROGRESS) {
            EXPECT_EQ(size, sizeof(PDMProgressStruct));
            percentages.push_back(static_cast<PDMProgressStruct*>(record)->percentage);
        } else {
            EXPECT_EQ(size, sizeof(PDMErrorStruct));
            errors.push_back(static_cast<PDMErrorStruct*>(record)->errorCode);
        }
        return 0;
    }
    std::vector<int32_t> percentages;
    std::vector<int32_t> errors;
};

// The percentage is a weighted sum of state shares, and the callback fires only when the sum
// rises. For type 0, completing states 0, 2 and 6 gives 5, 10 and 80, and the last shares bring it
// to 100.
TEST(PackageDownloadHandle, WeightedProgressAddsUpTo100) {
    struct Case {
        int32_t type;
        std::vector<int32_t> states;  // completed in this order
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {0, {0, 1, 2, 3, 6, 9, 10}, {5, 10, 80, 100}},
        {1, {6, 8, 10}, {100}},
        {2, {1, 2, 3, 4, 6, 9, 10}, {0, 5, 100}},  // -1 to 0 is a rise
        {3, {1, 2, 3, 4, 5, 6, 7, 9, 10}, {0, 5, 100}},
    };
    for (const Case& c : cases) {
        ProgressRecorder recorder;
        AssetGlobalData data;
        PDMInputStruct input = Input(c.type, "http://h/x", "/tmp/unused", "<m/>");
        input.assetInfo.interceptCallback = &recorder;
        ASSERT_EQ(data.initialize(input), 0);
        // Each state is reported complete at 100 percent, in list order.
        for (int32_t state : c.states) data.updateProgressForState(state, 100, true);
        EXPECT_EQ(recorder.percentages, c.expected) << c.type;
        EXPECT_EQ(data.progress().percentage, 100);
    }
    // Running values truncate and never lower the percentage; a completed state's share is kept.
    ProgressRecorder recorder;
    AssetGlobalData data;
    PDMInputStruct input = Input(0, "http://h/x", "/tmp/unused");
    input.assetInfo.interceptCallback = &recorder;
    ASSERT_EQ(data.initialize(input), 0);
    // Worked trace: state 0 has a share of 5 and state 2 has 5, so 39 percent of state 2 adds
    // 5*39/100=1.95, truncated to 1, giving 6. State 6 has a share of 70, so 99 percent adds 69.3,
    // truncated to 69, giving 79.
    data.updateProgressForState(0, 100, true);  // 5
    data.updateProgressForState(2, 39, false);  // 5 + 1
    data.updateProgressForState(2, 10, false);  // lower: no change
    data.updateProgressForState(2, 100, true);  // 10
    data.updateProgressForState(6, 99, false);  // 10 + 69
    // State 3 adds nothing, so no callback follows and the list ends at 79.
    data.updateProgressForState(3, 100, true);  // 0 share
    EXPECT_EQ(recorder.percentages, (std::vector<int32_t>{5, 6, 10, 79}));
}

// Engine codes -100 to -70 collapse to -190. The listed codes from -60 to -4 pass through
// unchanged. Every other code, including 0 and positive values, becomes -210.
TEST(PackageDownloadHandle, EngineErrorMapping) {
    const std::pair<int32_t, int32_t> table[] = {
        {-100, -190}, {-90, -190}, {-80, -190}, {-70, -190}, {-60, -60}, {-50, -50}, {-45, -45},
        {-30, -30},   {-20, -20},  {-15, -15},  {-10, -10},  {-8, -8},   {-4, -4},   {-7, -210},
        {-40, -210},  {-55, -210}, {-9, -210},  {0, -210},   {12, -210}};
    // MapEngineError is static, so no manager or engine is needed.
    for (const auto& [engine, pdmCode] : table) EXPECT_EQ(AssetDownloadManager::MapEngineError(engine), pdmCode) << engine;
}

// The result is the text after the last '/', empty when the URL ends in '/', and the whole string
// when there is no '/'. Each call overwrites out, including with an empty string.
TEST(PackageDownloadHandle, FileNameFromURL) {
    std::string out;
    AssetGlobalData::getFileNameFromURL("http://h/a/b.zip", out);
    EXPECT_EQ(out, "b.zip");
    AssetGlobalData::getFileNameFromURL("http://h/a/", out);
    EXPECT_EQ(out, "");
    AssetGlobalData::getFileNameFromURL("plain", out);
    EXPECT_EQ(out, "plain");
}

TEST(PackageDownloadHandle, SignatureCheckSkippedWhenNotAsked) {
    AssetGlobalData data;
    PDMInputStruct input = Input(1, "http://h/f", "/tmp/unused");
    input.assetInfo.validateSignature = false;
    ASSERT_EQ(data.initialize(input), 0);
    data.assetLocalPath = "/nonexistent/file";
    // With validateSignature off, passing true returns true even for a path that does not exist.
    EXPECT_TRUE(data.validateAssetSignature(true));
    EXPECT_FALSE(data.validateAssetSignature(false));  // a real check of a missing file fails
}

// ---- the adapter --------------------------------------------------------------------------------

TEST(FileDownloaderAdapter, OneLibraryReferenceClosedByTheLastOne) {
    TempDir dir;
    // Initializing a downloader touches the engine, so its log is kept inside the temporary
    // folder.
    EngineLogFolder logs(dir.file("logs"));
    // Assumes no FileDownloader holds a reference when the test begins.
    ASSERT_EQ(FileDownloader::libraryReferenceCount(), 0);
    {
        FileDownloader first;
        {
            FileDownloader second;
            // Repeated initialize calls on the same object add no second reference.
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.initialize("http://h/f", dir.path(), "f", ""));
            EXPECT_EQ(FileDownloader::libraryReferenceCount(), 1);
            ASSERT_TRUE(second.initialize("http://h/g", dir.path(), "g", ""));
            EXPECT_EQ(FileDownloader::libraryReferenceCount(), 2);
            // A downloader that was never initialised takes no reference, and destroying it
            // releases none.
            FileDownloader never;
        }
        // Leaving the scope destroys second and never, dropping the count from 2 to 1.
        EXPECT_EQ(FileDownloader::libraryReferenceCount(), 1);
    }
    EXPECT_EQ(FileDownloader::libraryReferenceCount(), 0);
    // A new reference can be made after the last one went.
    FileDownloader again;
    EXPECT_TRUE(again.initialize("http://h/f", dir.path(), "f", ""));
    EXPECT_EQ(FileDownloader::libraryReferenceCount(), 1);
}

TEST(FileDownloaderAdapter, EngineEvents) {
    TempDir dir;
    const std::string file = dir.file("data.bin");
    // 3*64 KiB + 100 bytes makes four 64 KiB-signature segments: indexes 0 to 2 are full and index
    // 3 holds 100 bytes.
    WriteRandomFile(file, 3 * 0x10000 + 100, 3);
    SHA256Validator validator;
    ASSERT_TRUE(validator.createSignatureFile(file, dir.file("v.xml"), 0x10000));
    ASSERT_TRUE(validator.initialize(dir.file("v.xml")));
    std::string bytes = testing_support::ReadFile(file);
    auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());

    FileDownloader downloader;
    int dummy = 0;
    // A null record or a zero size is refused with -7 before the event type is looked at.
    EXPECT_EQ(downloader.execute(IDleIntercept::DOWNLOAD_PROGRESS, nullptr, 16), -7);
    EXPECT_EQ(downloader.execute(IDleIntercept::DOWNLOAD_PROGRESS, &dummy, 0), -7);

    // Segments: no validator accepts anything; with one, a good segment 0, a bad one -5.
    SegmentInterceptRecord good{0x10000, 1, raw + 0x10000};
    // Index 2 paired with segment 1's bytes, so its digest cannot match.
    SegmentInterceptRecord bad{0x10000, 2, raw + 0x10000};
    SegmentInterceptRecord last{100, 3, raw + 3 * 0x10000};
    // With no validator set, even the mismatched segment is accepted.
    EXPECT_EQ(downloader.execute(IDleIntercept::SEGMENT_DOWNLOADED, &bad, sizeof bad), 0);
    downloader.setValidator(&validator);
    // The downloader's segment size comes from the validator's signature file.
    EXPECT_EQ(downloader.getSegmentSize(), 0x10000u);
    EXPECT_EQ(downloader.execute(IDleIntercept::SEGMENT_DOWNLOADED, &good, sizeof good), 0);
    // The short last segment is checked against its 100-byte digest.
    EXPECT_EQ(downloader.execute(IDleIntercept::SEGMENT_DOWNLOADED, &last, sizeof last), 0);
    EXPECT_EQ(downloader.execute(IDleIntercept::SEGMENT_DOWNLOADED, &bad, sizeof bad), -5);
    // Without initialize the state is FD_STATE_NO_HANDLE, and a refused segment does not change
    // it.
    EXPECT_EQ(downloader.getCurrentState(), FD_STATE_NO_HANDLE);  // a refused segment moves nothing

    // Progress: only engine state 5 completes; the ended states stop the downloader.
    ProgressInterceptRecord running{1u << 30, 0, DLE_STATE_RUNNING};
    // A running record, even with 1 GiB reported, leaves the state alone.
    EXPECT_EQ(downloader.execute(IDleIntercept::DOWNLOAD_PROGRESS, &running, sizeof running), 0);
    EXPECT_EQ(downloader.getCurrentState(), FD_STATE_NO_HANDLE);
    ProgressInterceptRecord complete{10, 0, DLE_STATE_COMPLETE};
    downloader.execute(IDleIntercept::DOWNLOAD_PROGRESS, &complete, sizeof complete);
    EXPECT_EQ(downloader.getCurrentState(), FD_STATE_COMPLETE);

    // Errors: a pause for the user is resumable in place; an error after which the engine's download
    // has ended stops the downloader (8) but keeps the engine's resumable flag for the record.
    struct ErrorCase {
        // A pause action leads to a resumable error. A fatal or file-changed action leads to a
        // fatal error whatever the record's resumable flag says, while isErrorResumable still
        // reports that flag unchanged.
        int32_t type;
        int32_t action;
        bool resumable;
        int32_t expectedState;
    };
    const ErrorCase errors[] = {
        {DLE_ERROR_PROXY_AUTH, DLE_ACTION_PAUSE, true, FD_STATE_RESUMABLE_ERROR},
        {DLE_ERROR_FILE_NOT_FOUND, DLE_ACTION_FATAL, false, FD_STATE_FATAL_ERROR},
        {DLE_ERROR_SEGMENT_VALIDATION, DLE_ACTION_FATAL, true, FD_STATE_FATAL_ERROR},
        {DLE_ERROR_FILE_CHANGED, DLE_ACTION_FILE_CHANGED, false, FD_STATE_FATAL_ERROR},
    };
    for (const ErrorCase& c : errors) {
        ErrorStruct record;
        record.errorType = c.type;
        // 407 is carried through unchanged so the test can check that the extended code is stored
        // as given.
        record.extendedErrorCode = 407;
        record.isResumable = c.resumable;
        record.errorAction = c.action;
        EXPECT_EQ(downloader.execute(IDleIntercept::DOWNLOAD_ERROR, &record, sizeof record), 0);
        EXPECT_EQ(downloader.getCurrentState(), c.expectedState) << c.type;
        EXPECT_EQ(downloader.getErrorType(), c.type);
        EXPECT_EQ(downloader.getExtendedErrorCode(), 407);
        EXPECT_EQ(downloader.isErrorResumable(), c.resumable);
    }
    ProgressInterceptRecord failedAtEnd{10, 0, DLE_STATE_FAILED_AT_END};
    ErrorStruct renameFailed;
    renameFailed.errorType = DLE_ERROR_FILE_EXISTS;
    renameFailed.errorAction = DLE_ACTION_PAUSE;
    // A pause first puts the downloader into the resumable state.
    downloader.execute(IDleIntercept::DOWNLOAD_ERROR, &renameFailed, sizeof renameFailed);
    EXPECT_EQ(downloader.getCurrentState(), FD_STATE_RESUMABLE_ERROR);
    // The engine's failed-at-end state then overrides the pause and makes the state fatal.
    downloader.execute(IDleIntercept::DOWNLOAD_PROGRESS, &failedAtEnd, sizeof failedAtEnd);
    EXPECT_EQ(downloader.getCurrentState(), FD_STATE_FATAL_ERROR);
    EXPECT_TRUE(downloader.isErrorResumable());
}

TEST(FileDownloaderAdapter, ValidatorSegmentSizeOutsideTheEngineRangeIsCheckedAfterTheDownload) {
    TempDir dir;
    const std::string file = dir.file("data.bin");
    // Three 32 KiB segments, 96 KiB in all.
    WriteRandomFile(file, 0x8000 * 3, 5);
    SHA256Validator validator;  // 32 KiB segments: below what the engine cuts
    ASSERT_TRUE(validator.createSignatureFile(file, dir.file("v.xml"), 0x8000));
    ASSERT_TRUE(validator.initialize(dir.file("v.xml")));
    std::string bytes = testing_support::ReadFile(file);

    FileDownloader downloader;
    downloader.setValidator(&validator);
    // The 32 KiB segment size is raised to 64 KiB, the size the engine cuts.
    EXPECT_EQ(downloader.getSegmentSize(), 0x10000u);
    // The engine's 64 KiB segment does not match a 32 KiB digest: it is not judged in memory.
    SegmentInterceptRecord engineSegment{0x10000, 0, reinterpret_cast<const unsigned char*>(bytes.data())};
    // Segment sizes differ, so the in-memory check is skipped and the segment is accepted with 0,
    // leaving the check to run on the finished file.
    EXPECT_EQ(downloader.execute(IDleIntercept::SEGMENT_DOWNLOADED, &engineSegment, sizeof engineSegment), 0);
    // The same pointer again changes nothing; preferences keep the segment size while it is set.
    DLEPrefStruct preferences;
    // Default preferences must not reset a segment size that the validator has already set.
    downloader.setDownloadPreferences(preferences);
    downloader.setValidator(&validator);
    EXPECT_EQ(downloader.getSegmentSize(), 0x10000u);
}

} // namespace
