// The error policy: each error kind and count gives retry, wait, pause or fatal with its public code,
// and the queue hands the policy the packets of the lowest kind first.
#include <gtest/gtest.h>

#include <cerrno>

#include "download_engine/DLEErrorHandler.h"
#include "download_engine/DownloadGlobalData.h"

namespace {

// Also sets retryAfter and segmentIndex, which the back-off and segment-validation tests vary;
// every packet carries the same message.
InternalErrorPacket Packet(InternalErrorTypes type, int64_t code = 0, uint64_t retryAfter = 0, uint64_t segment = 0) {
    InternalErrorPacket packet;
    packet.type = type;
    packet.code = code;
    packet.retryAfter = retryAfter;
    packet.message = "m";
    packet.segmentIndex = segment;
    return packet;
}

// Fixes the policy's random source, so the jitter added to back-off waits is a known number.
ErrorPolicyTiming FixedRandom(uint32_t value) {
    ErrorPolicyTiming timing;
    timing.random = [value] { return value; };
    return timing;
}

} // namespace

// Kinds decided on their first occurrence.
TEST(ErrorPolicy, FirstOccurrenceOfEachKind) {
    const struct {
        InternalErrorTypes kind;
        int64_t code;
        int32_t errorType;
        int32_t action;
        bool resumable;
    } cases[] = {
        {ERROR_NONE, 0, DLE_ERROR_NONE, DLE_ACTION_NONE, true},
        {ERROR_ACCESS_DENIED, 0, DLE_ERROR_ACCESS_DENIED, DLE_ACTION_PAUSE, true},
        {ERROR_DISK_FULL, 0, DLE_ERROR_DISK_FULL, DLE_ACTION_PAUSE, true},
        {ERROR_HTTP_FATAL, 500, DLE_ERROR_HTTP, DLE_ACTION_FATAL, false},
        {ERROR_HTTP_NOT_FOUND, 404, DLE_ERROR_FILE_NOT_FOUND, DLE_ACTION_FATAL, false},
        {ERROR_HTTP_SERVER_UNREACHABLE, 0, DLE_ERROR_SERVER_UNREACHABLE, DLE_ACTION_RETRY, true},
        {ERROR_HTTP_CONNECTION_ERR, 0, DLE_ERROR_CONNECTION, DLE_ACTION_RETRY, true},
        {ERROR_HTTP_TIMEOUT, 60, DLE_ERROR_CONNECTION, DLE_ACTION_RETRY, true},
        {ERROR_HTTP_SERVER_AUTH, 401, DLE_ERROR_SERVER_AUTH, DLE_ACTION_FATAL, false},
        {ERROR_HTTP_PROXY_AUTH, 407, DLE_ERROR_PROXY_AUTH, DLE_ACTION_PAUSE, true},
        {ERROR_HTTP_INTERMITTENT, 503, DLE_ERROR_HTTP, DLE_ACTION_RETRY, true},
        {ERROR_HTTP_BACKOFF, 429, DLE_ERROR_HTTP, DLE_ACTION_WAIT, true},
        {ERROR_HTTP_PARSE_FAILURE, 0, DLE_ERROR_HTTP, DLE_ACTION_RETRY, true},
        {ERROR_HTTP_REDIRECT_LOOP, 0, DLE_ERROR_HTTP, DLE_ACTION_FATAL, false},
        {ERROR_DEAD_CONNECTIONS, 503, DLE_ERROR_CONNECTION, DLE_ACTION_PAUSE, true},
        {ERROR_HTTP_UNKNOWN, 0, DLE_ERROR_HTTP, DLE_ACTION_FATAL, false},
        {ERROR_SEGMENT_VALIDATION_FAILURE, 417, DLE_ERROR_SEGMENT_VALIDATION, DLE_ACTION_RETRY, true},
        {ERROR_NOT_INITIALIZED, 0, DLE_ERROR_HTTP, DLE_ACTION_FATAL, false},
        {static_cast<InternalErrorTypes>(4), 0, DLE_ERROR_HTTP, DLE_ACTION_FATAL, false},
        {static_cast<InternalErrorTypes>(99), 0, DLE_ERROR_HTTP, DLE_ACTION_FATAL, false},
    };
    // A fresh handler per case keeps the count of one kind out of the next. The returned action
    // must equal the record's action and the code must pass through as extendedErrorCode; in this
    // table only fatal actions are non-resumable. Kinds 4 and 99, given only as integers, end as
    // fatal HTTP errors, like the unknown and not-initialized kinds.
    for (const auto& c : cases) {
        DLEErrorHandler handler(FixedRandom(0));
        int action = handler.processErrorPacket(Packet(c.kind, c.code));
        ErrorStruct record;
        handler.getLastErrorPacket(record);
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(record.errorAction, c.action);
        EXPECT_EQ(record.errorType, c.errorType);
        EXPECT_EQ(record.isResumable, c.resumable);
        EXPECT_EQ(record.extendedErrorCode, c.code);
    }
}

// Repeated kinds: the action of each occurrence, in order.
TEST(ErrorPolicy, RepeatedKindsRetryThenPause) {
    using A = std::vector<int>;
    // Feeds the same kind to one handler the given number of times and collects each action in
    // order.
    auto run = [](InternalErrorTypes kind, int times) {
        DLEErrorHandler handler(FixedRandom(0));
        A actions;
        for (int i = 0; i < times; ++i) actions.push_back(handler.processErrorPacket(Packet(kind)));
        return actions;
    };
    // Twelve retries, then a pause: the thirteenth occurrence of a kind pauses.
    A twelveRetriesThenPause(12, DLE_ACTION_RETRY);
    twelveRetriesThenPause.push_back(DLE_ACTION_PAUSE);
    for (InternalErrorTypes kind :
         {ERROR_HTTP_CONNECTION_ERR, ERROR_HTTP_TIMEOUT, ERROR_HTTP_INTERMITTENT, ERROR_HTTP_PARSE_FAILURE}) {
        // After the pause the count starts again: twelve more retries.
        A expected = twelveRetriesThenPause;
        // 26 occurrences make two full rounds of thirteen, because the count restarts after each
        // pause.
        expected.insert(expected.end(), twelveRetriesThenPause.begin(), twelveRetriesThenPause.end());
        EXPECT_EQ(run(kind, 26), expected) << kind;
    }
    // Unreachable keeps its count: every later occurrence pauses at once.
    A unreachable = twelveRetriesThenPause;
    unreachable.push_back(DLE_ACTION_PAUSE);
    unreachable.push_back(DLE_ACTION_PAUSE);
    EXPECT_EQ(run(ERROR_HTTP_SERVER_UNREACHABLE, 15), unreachable);
    // A back-off is honoured twice; the third pauses, then the count starts again.
    EXPECT_EQ(run(ERROR_HTTP_BACKOFF, 4), (A{DLE_ACTION_WAIT, DLE_ACTION_WAIT, DLE_ACTION_PAUSE, DLE_ACTION_WAIT}));
}

// Both counts reach twelve retries; resetIntermitentErrors then clears only the connection count,
// so connection errors get twelve more retries while the next unreachable error pauses at once.
// resetErrorStates clears both, and unreachable retries again.
TEST(ErrorPolicy, DataReachingTheWriterClearsOnlyTheIntermittentCounts) {
    DLEErrorHandler handler(FixedRandom(0));
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_CONNECTION_ERR)), DLE_ACTION_RETRY);
        ASSERT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_SERVER_UNREACHABLE)), DLE_ACTION_RETRY);
    }
    handler.resetIntermitentErrors();  // one chunk written
    for (int i = 0; i < 12; ++i) EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_CONNECTION_ERR)), DLE_ACTION_RETRY);
    EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_CONNECTION_ERR)), DLE_ACTION_PAUSE);
    EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_SERVER_UNREACHABLE)), DLE_ACTION_PAUSE);
    handler.resetErrorStates();  // a new start clears everything
    EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_SERVER_UNREACHABLE)), DLE_ACTION_RETRY);
}

TEST(ErrorPolicy, BackoffWaits) {
    const struct {
        uint32_t random;
        uint64_t firstRetryAfter, secondRetryAfter;
        uint64_t firstWait, secondWait;
    } cases[] = {
        {0, 5, 35, 10, 35},    // Retry-After 5 < 10 s; 35 > 30 s
        {4, 0, 0, 14, 34},     // 10 + 4 % 5; 30 + 4 % 10
        {9, 0, 0, 14, 39},     // 10 + 9 % 5 = 14; 30 + 9 % 10 = 39
        {7, 20, 0, 20, 37},
    };
    // Traces: random 0 with Retry-After 5 waits 10 + 0 % 5 = 10, and the second Retry-After of 35
    // is taken as it stands, being above 30. Random 7 with Retry-After 20 waits 20, then 30 + 7 %
    // 10 = 37. In each case the third back-off pauses and its record carries no wait.
    for (const auto& c : cases) {
        DLEErrorHandler handler(FixedRandom(c.random));
        ErrorStruct record;
        ASSERT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_BACKOFF, 503, c.firstRetryAfter)), DLE_ACTION_WAIT);
        handler.getLastErrorPacket(record);
        EXPECT_EQ(record.retryAfterSeconds, c.firstWait);
        ASSERT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_BACKOFF, 503, c.secondRetryAfter)), DLE_ACTION_WAIT);
        handler.getLastErrorPacket(record);
        EXPECT_EQ(record.retryAfterSeconds, c.secondWait);
        ASSERT_EQ(handler.processErrorPacket(Packet(ERROR_HTTP_BACKOFF, 503, 1)), DLE_ACTION_PAUSE);
        handler.getLastErrorPacket(record);
        EXPECT_EQ(record.errorType, DLE_ERROR_HTTP);
        EXPECT_EQ(record.retryAfterSeconds, 0u);  // a pause carries no wait
    }
    // The default random source stays inside the bands.
    DLEErrorHandler handler;
    ErrorStruct record;
    handler.processErrorPacket(Packet(ERROR_HTTP_BACKOFF));
    handler.getLastErrorPacket(record);
    // With the default random source the first wait is expected between 10 and 14 seconds, the
    // band that 10 + random % 5 allows.
    EXPECT_GE(record.retryAfterSeconds, 10u);
    EXPECT_LE(record.retryAfterSeconds, 14u);
}

// Failures are counted per segment index: segments 3 and 4 interleave ten retries each, and the
// eleventh failure of each segment is fatal on its own, with a segment-validation record.
TEST(ErrorPolicy, SegmentValidationCountsPerSegment) {
    DLEErrorHandler handler;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(handler.processErrorPacket(Packet(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 3)), DLE_ACTION_RETRY);
        ASSERT_EQ(handler.processErrorPacket(Packet(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 4)), DLE_ACTION_RETRY);
    }
    EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 3)), DLE_ACTION_FATAL);
    ErrorStruct record;
    handler.getLastErrorPacket(record);
    EXPECT_EQ(record.errorType, DLE_ERROR_SEGMENT_VALIDATION);
    EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 4)), DLE_ACTION_FATAL);
}

// File errors carry errno values (compared by name) or the engine's own codes.
TEST(ErrorPolicy, FileErrorCodes) {
    const struct {
        int64_t code;
        int32_t errorType;
        bool resumable;
        const char* messageStart;
    } cases[] = {
        {EACCES, DLE_ERROR_ACCESS_DENIED, true, "Access is denied to read or write the file (or directory) at the given location: "},
        {EPERM, DLE_ERROR_ACCESS_DENIED, true, "Access is denied"},
        {EROFS, DLE_ERROR_ACCESS_DENIED, true, "Access is denied"},
        {ENOENT, DLE_ERROR_INVALID_PATH, true, "The path used is invalid or unavailable"},
        {ENAMETOOLONG, DLE_ERROR_INVALID_PATH, true, "The path used is invalid or unavailable"},
        {kDLECodeDiskFull, DLE_ERROR_DISK_FULL, true, "The disk is full to create file at:"},
        {ENOSPC, DLE_ERROR_DISK_FULL, true, "The disk is full"},
        {EDQUOT, DLE_ERROR_DISK_FULL, true, "The disk is full"},
        {EEXIST, DLE_ERROR_FILE_EXISTS, true, "Failed to rename the file as there is already another file"},
        {EIO, DLE_ERROR_FILE_SYSTEM, false, "There is some error in handling the file system."},
        {kDLECodeFileSystem, DLE_ERROR_FILE_SYSTEM, false, "There is some error"},
    };
    // Every case pauses, and only EIO and kDLECodeFileSystem are non-resumable. rfind with
    // position 0 tests that the message starts with the expected text, so the path passed in may
    // follow.
    for (const auto& c : cases) {
        ErrorStruct record;
        DLEErrorHandler::getErrorPktFromPlatformErrorCodes(c.code, record, "/x/y");
        SCOPED_TRACE(c.code);
        EXPECT_EQ(record.errorType, c.errorType);
        EXPECT_EQ(record.isResumable, c.resumable);
        EXPECT_EQ(record.extendedErrorCode, c.code);
        EXPECT_EQ(record.errorAction, DLE_ACTION_PAUSE);
        EXPECT_EQ(record.errorMessage.rfind(c.messageStart, 0), 0u) << record.errorMessage;
    }
    // Through the policy a write error with EACCES pauses, resumable, with an empty path at the end.
    DLEErrorHandler handler;
    // Through the policy no path is supplied, so the EACCES message ends right after its colon and
    // space.
    EXPECT_EQ(handler.processErrorPacket(Packet(ERROR_FILE_SYSTEM, EACCES)), DLE_ACTION_PAUSE);
    ErrorStruct record;
    handler.getLastErrorPacket(record);
    EXPECT_EQ(record.errorType, DLE_ERROR_ACCESS_DENIED);
    EXPECT_TRUE(record.isResumable);
    EXPECT_EQ(record.errorMessage, "Access is denied to read or write the file (or directory) at the given location: ");
}

TEST(ErrorPolicy, FatalCategoriesForJobs) {
    // Among the integer kinds 0 to 19, only 4, 5, 6 and 10 count as fatal for jobs.
    for (int kind = 0; kind < 20; ++kind) {
        bool fatal = kind == 4 || kind == 5 || kind == 6 || kind == 10;
        EXPECT_EQ(DLEErrorHandler::IsErrorCategoryFatal(kind), fatal) << kind;
    }
}

// The queue: the lowest kind first, the whole group at once, stopping after a pause or a fatal end.
TEST(ErrorPolicy, QueueHandsOverTheLowestKindFirst) {
    DownloadGlobalData data;
    ErrorStruct record;
    InternalErrorTypes kind = ERROR_NONE;
    EXPECT_EQ(data.handleNextError(record, kind), DLE_ACTION_NONE);

    // Proxy auth is queued first, yet the connection error is handed over first as the lower kind;
    // the second call then gives the proxy pause and its record, and an empty queue answers
    // DLE_ACTION_NONE.
    data.addErrorPacket(Packet(ERROR_HTTP_PROXY_AUTH, 407));
    data.addErrorPacket(Packet(ERROR_HTTP_CONNECTION_ERR, 0));
    EXPECT_EQ(data.handleNextError(record, kind), DLE_ACTION_RETRY);
    EXPECT_EQ(kind, ERROR_HTTP_CONNECTION_ERR);
    EXPECT_EQ(data.handleNextError(record, kind), DLE_ACTION_PAUSE);
    EXPECT_EQ(kind, ERROR_HTTP_PROXY_AUTH);
    EXPECT_EQ(record.errorType, DLE_ERROR_PROXY_AUTH);

    // Of intermittent and timeout the timeout comes first; the intermittent packet stays queued
    // until it is removed by type.
    data.addErrorPacket(Packet(ERROR_HTTP_INTERMITTENT));
    data.addErrorPacket(Packet(ERROR_HTTP_TIMEOUT));
    EXPECT_EQ(data.handleNextError(record, kind), DLE_ACTION_RETRY);
    EXPECT_EQ(kind, ERROR_HTTP_TIMEOUT);
    EXPECT_EQ(data.queuedErrorPackets(), 1u);

    // A group of thirteen connection errors: the thirteenth pauses and the rest of the group goes.
    data.removeErrorPacketsOfType(ERROR_HTTP_INTERMITTENT);
    data.getErrorHandler().resetErrorStates();
    // With the counts cleared the fifteen packets start from zero, and their codes 0 to 14 show
    // which one paused: code 12 is the thirteenth, and the two after it are dropped with the
    // group, emptying the queue.
    for (int i = 0; i < 15; ++i) data.addErrorPacket(Packet(ERROR_HTTP_CONNECTION_ERR, i));
    EXPECT_EQ(data.handleNextError(record, kind), DLE_ACTION_PAUSE);
    EXPECT_EQ(record.errorType, DLE_ERROR_CONNECTION);
    EXPECT_EQ(record.extendedErrorCode, 12);
    EXPECT_EQ(data.queuedErrorPackets(), 0u);
}
