// The supervisor's error check carries out the policy: a retry changes nothing, a back-off waits and
// wakes the workers, a pause stops them and reports the record, a fatal end stops the download and,
// when the file changed on the server, removes the partial download and reports -55.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "FaultyFileSystem.h"
#include "ResumeTestSupport.h"
#include "download_engine/FileDownloadManager.h"
#include "download_engine/dleUtilities.h"
#include "testing/TestSupport.h"

using namespace resume_test;
using testing_support::TempDir;

namespace {

// A manager whose transfer stage only records what it is asked to do.
class ScriptedManager : public FileDownloadManager {
public:
    // Uses the real posix file system, so the temporary and resume files exist on disk, while the
    // overrides below replace the transfer and worker control with recorders that let one call to
    // detectAndFixZAZErrors be watched without network or threads.
    explicit ScriptedManager(DownloadTiming timing) : FileDownloadManager(DLEFileSystem::posix(), std::move(timing)) {}
    ~ScriptedManager() override = default;

    std::vector<std::string> calls;
    bool fileChanged = false;

protected:
    // Answers success without starting any transfer, so startDownload reaches RUNNING with no
    // workers behind it.
    dle_status startTransfer() override { return DLE_STATUS_SUCCESS; }
    void pauseWorkers() override { calls.push_back("pause"); }
    void resumeAllActiveThreads() override { calls.push_back("resume"); }
    void terminateWorkers() override { calls.push_back("terminate"); }
    // Logs "etag" and answers the fileChanged flag set by the test; the fatal cases expect this
    // call right after "terminate".
    bool checkForBitsSwapOnServer() override {
        calls.push_back("etag");
        return fileChanged;
    }
};

// Copies every DOWNLOAD_ERROR payload whose size matches ErrorStruct and ignores other types and
// sizes; it always answers 0.
class ErrorEvents : public IDleIntercept {
public:
    int execute(InterceptType type, const void* data, unsigned int size) override {
        if (type == DOWNLOAD_ERROR && size == sizeof(ErrorStruct)) records.push_back(*static_cast<const ErrorStruct*>(data));
        return 0;
    }
    std::vector<ErrorStruct> records;
};

// Sets only kind, code and message; the other packet fields keep their default values.
InternalErrorPacket Packet(InternalErrorTypes type, int64_t code = 0) {
    InternalErrorPacket packet;
    packet.type = type;
    packet.code = code;
    packet.message = "from the job";
    return packet;
}

// What one error check left behind: its return value, the state, the overridden calls in order,
// the recorded waits, the reported records and whether each of the two files still exists.
struct Outcome {
    bool ended;
    int32_t state;
    std::vector<std::string> calls;
    std::vector<uint64_t> sleeps;
    std::vector<ErrorStruct> events;
    bool partialFileLeft;
    bool resumeFileLeft;
};

// Starts a download of 1 MiB on the local disk, queues the packets, runs one error check.
Outcome RunCheck(const std::vector<InternalErrorPacket>& packets, bool fileChanged, bool singleStream = false) {
    TempDir dir;
    std::vector<uint64_t> sleeps;
    DownloadTiming timing = FastTiming();
    // The random source fixed at 3 makes a back-off wait 10 + 3 % 5 = 13 seconds, and the sleep
    // hook records each wait in whole seconds instead of blocking.
    timing.errorPolicy.random = [] { return 3u; };
    timing.backoffSleep = [&sleeps](std::chrono::seconds wait) { sleeps.push_back(static_cast<uint64_t>(wait.count())); };
    ScriptedManager manager(timing);
    ErrorEvents events;
    manager.registerIntercept(IDleIntercept::DOWNLOAD_ERROR, &events);
    DLEInputStruct input = MakeInput(dir.path(), 0x40000);
    input.preferences.isSingleStreamFileDownload = singleStream;
    EXPECT_EQ(manager.initFileDownloader(input), DLE_STATUS_SUCCESS);
    // Remote size and ETag are filled in by hand because the scripted transfer never talks to a
    // server; single stream gets a size of 0 and the others 1 << 20, that is 1 MiB.
    manager.downloadData().isRemoteSizeKnown = true;
    manager.downloadData().remoteFileSize = singleStream ? 0 : 1 << 20;
    manager.downloadData().responseHeaders["ETag"] = "e";
    EXPECT_EQ(manager.startDownload(), DLE_STATUS_SUCCESS);
    EXPECT_EQ(manager.state(), DLE_STATE_RUNNING);
    manager.fileChanged = fileChanged;
    // Calls made during the start are dropped, so only those of the error check are compared.
    manager.calls.clear();

    // All packets are queued before the single check, so packets of one kind are handed to the
    // policy as one group.
    for (const auto& packet : packets) manager.downloadData().addErrorPacket(packet);
    Outcome outcome;
    outcome.ended = manager.detectAndFixZAZErrors();
    outcome.state = manager.state();
    outcome.calls = manager.calls;
    outcome.sleeps = sleeps;
    outcome.events = events.records;
    outcome.partialFileLeft = dleUtilities::isFilePresent(dir.file("file.bin.zrmdownload"));
    outcome.resumeFileLeft = dleUtilities::isFilePresent(dir.file("file.bin.zrmdownload.zrmd"));
    // When a record was reported, the manager's last error must carry the same type as the last
    // record reported.
    if (!outcome.events.empty()) {
        ErrorStruct last;
        manager.getLastError(last);
        EXPECT_EQ(last.errorType, outcome.events.back().errorType);
    }
    return outcome;
}

using Calls = std::vector<std::string>;

} // namespace

// An empty queue and a single connection error must both leave the download running with no worker
// call, no report and both files in place, since a first connection error is only a retry.
TEST(ErrorDecisions, NothingQueuedOrARetryChangesNothing) {
    for (const auto& packets : {std::vector<InternalErrorPacket>{}, std::vector<InternalErrorPacket>{Packet(ERROR_HTTP_CONNECTION_ERR)}}) {
        Outcome o = RunCheck(packets, false);
        EXPECT_FALSE(o.ended);
        EXPECT_EQ(o.state, DLE_STATE_RUNNING);
        EXPECT_TRUE(o.calls.empty());
        EXPECT_TRUE(o.events.empty());
        EXPECT_TRUE(o.partialFileLeft && o.resumeFileLeft);
    }
}

// A 503 back-off waits once for 13 seconds, then wakes the workers; nothing is reported and the
// state stays RUNNING.
TEST(ErrorDecisions, BackoffWaitsThenWakesTheWorkers) {
    Outcome o = RunCheck({Packet(ERROR_HTTP_BACKOFF, 503)}, false);
    EXPECT_FALSE(o.ended);
    EXPECT_EQ(o.sleeps, std::vector<uint64_t>{13});  // 10 + 3 % 5
    EXPECT_EQ(o.calls, Calls{"resume"});
    EXPECT_EQ(o.state, DLE_STATE_RUNNING);
    EXPECT_TRUE(o.events.empty());
}

TEST(ErrorDecisions, PauseForTheUserReportsTheRecord) {
    // Both 407 packets form one group: the first pauses and the second goes with it, so only one
    // pause call and one report are expected, and both files stay for a later resume.
    Outcome o = RunCheck({Packet(ERROR_HTTP_PROXY_AUTH, 407), Packet(ERROR_HTTP_PROXY_AUTH, 407)}, false);
    EXPECT_FALSE(o.ended);
    EXPECT_EQ(o.state, DLE_STATE_PAUSED);
    EXPECT_EQ(o.calls, Calls{"pause"});
    ASSERT_EQ(o.events.size(), 1u);
    EXPECT_EQ(o.events[0].errorType, DLE_ERROR_PROXY_AUTH);
    EXPECT_EQ(o.events[0].errorAction, DLE_ACTION_PAUSE);
    EXPECT_EQ(o.events[0].extendedErrorCode, 407);
    EXPECT_TRUE(o.events[0].isResumable);
    EXPECT_TRUE(o.partialFileLeft && o.resumeFileLeft);
}

// Each fatal case terminates the workers and then, except for single stream, asks whether the file
// changed on the server. A change turns a 404 or a 401 into FILE_CHANGED and removes both files;
// without it the record keeps its own type and the files stay. Single stream skips the question,
// so its 401 stays SERVER_AUTH although fileChanged is set.
TEST(ErrorDecisions, FatalEndsAndAChangedFileIsRemoved) {
    const struct {
        const char* name;
        InternalErrorPacket packet;
        bool fileChanged;
        bool singleStream;
        int32_t errorType;
        int32_t action;
        bool filesLeft;
        Calls calls;
    } cases[] = {
        {"404, same file", Packet(ERROR_HTTP_NOT_FOUND, 404), false, false, DLE_ERROR_FILE_NOT_FOUND, DLE_ACTION_FATAL, true,
         {"terminate", "etag"}},
        {"404, changed file", Packet(ERROR_HTTP_NOT_FOUND, 404), true, false, DLE_ERROR_FILE_CHANGED,
         DLE_ACTION_FILE_CHANGED, false, {"terminate", "etag"}},
        {"401, changed file", Packet(ERROR_HTTP_SERVER_AUTH, 401), true, false, DLE_ERROR_FILE_CHANGED,
         DLE_ACTION_FILE_CHANGED, false, {"terminate", "etag"}},
        {"401, single stream: no check", Packet(ERROR_HTTP_SERVER_AUTH, 401), true, true, DLE_ERROR_SERVER_AUTH,
         DLE_ACTION_FATAL, true, {"terminate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = RunCheck({c.packet}, c.fileChanged, c.singleStream);
        EXPECT_TRUE(o.ended);
        EXPECT_EQ(o.state, DLE_STATE_STOPPED_BY_ERROR);
        EXPECT_EQ(o.calls, c.calls);
        ASSERT_EQ(o.events.size(), 1u);
        EXPECT_EQ(o.events[0].errorType, c.errorType);
        EXPECT_EQ(o.events[0].errorAction, c.action);
        EXPECT_FALSE(o.events[0].isResumable);
        EXPECT_EQ(o.partialFileLeft, c.filesLeft);
        if (!c.singleStream) {
            EXPECT_EQ(o.resumeFileLeft, c.filesLeft);
        }
        if (c.errorType == DLE_ERROR_FILE_CHANGED) {
            EXPECT_EQ(o.events[0].errorMessage, "Bits have changed on the server. All files should be downloaded again now");
        }
    }
}

// The end of a download: the temporary file takes its final name, never over an existing file.
TEST(ErrorDecisions, FinalRenameNeverReplacesAFile) {
    // The injected errno makes the rename itself fail: EEXIST there gives the same record as a
    // destination present beforehand, and EACCES gives access denied. With overlapped extraction
    // the call succeeds but the temporary file keeps its name.
    const struct {
        const char* name;
        bool destinationThere;
        int renameError;  // injected failure of the rename, 0 for none
        bool overlapped;
        bool ok;
        int32_t errorType;
        bool renamed;
    } cases[] = {
        {"plain", false, 0, false, true, DLE_ERROR_NONE, true},
        {"destination there", true, 0, false, false, DLE_ERROR_FILE_EXISTS, false},
        {"destination appears meanwhile", false, EEXIST, false, false, DLE_ERROR_FILE_EXISTS, false},
        {"refused", false, EACCES, false, false, DLE_ERROR_ACCESS_DENIED, false},
        {"overlapped extraction keeps the name", false, 0, true, true, DLE_ERROR_NONE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FaultyFileSystem fs;
        // The global data is built on the faulty file system so that the injected rename failure
        // reaches renameTemporaryDownloadedFile.
        DownloadGlobalData data(fs, FastTiming());
        DLEInputStruct input = MakeInput(dir.path(), 0x10000);
        input.preferences.isOverlappedExtraction = c.overlapped;
        ASSERT_TRUE(data.initialize(&input));
        ASSERT_TRUE(Prepare(data, 100, "e"));
        if (c.destinationThere) dir.write("file.bin", "someone else's");
        if (c.renameError) fs.failCall(FaultyFileSystem::Rename, c.renameError);
        EXPECT_EQ(data.renameTemporaryDownloadedFile(), c.ok);
        ErrorStruct record = data.lastError();
        EXPECT_EQ(record.errorType, c.errorType);
        if (c.errorType == DLE_ERROR_FILE_EXISTS) {
            EXPECT_EQ(record.errorMessage, "Failed to rename the file as there is already another file with that name present");
            EXPECT_EQ(record.errorAction, DLE_ACTION_PAUSE);
            EXPECT_TRUE(record.isResumable);
        }
        if (c.errorType == DLE_ERROR_ACCESS_DENIED) {
            // The access-denied message must end with the full path of the temporary file, the
            // source of the rename.
            const std::string source = dir.file("file.bin.zrmdownload");
            ASSERT_GE(record.errorMessage.size(), source.size());
            EXPECT_EQ(record.errorMessage.substr(record.errorMessage.size() - source.size()), source);
        }
        EXPECT_EQ(dleUtilities::isFilePresent(dir.file("file.bin.zrmdownload")), !c.renamed);
        if (c.destinationThere) {
            // A file already at the destination must keep its content after the refused rename.
            EXPECT_EQ(testing_support::ReadFile(dir.file("file.bin")), "someone else's");
        } else {
            EXPECT_EQ(dleUtilities::isFilePresent(dir.file("file.bin")), c.renamed);
        }
    }
}
