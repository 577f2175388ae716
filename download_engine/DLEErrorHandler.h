// The error policy of one download. Each InternalErrorPacket is classified into a public ErrorTypes
// code and a decision: retry, wait for the server and go on, pause for the user, or end. Retry counts
// are kept per kind (and per segment for validation failures); the counts of the intermittent kinds
// are cleared whenever a whole segment has arrived (progress that no retry discards). The back-off waits and the random source are injected
// (ErrorPolicyTiming) so that the decisions can be tested quickly; the defaults are the product's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "download_engine/DLEFileSystem.h"
#include "download_engine/DownloadEngine.h"
#include "download_engine/InternalErrorPacket.h"

struct ErrorPolicyTiming {
    // First back-off: base + random % spread seconds; every later one: laterBase + random % laterSpread.
    uint64_t firstBackoffBaseSeconds = 10;
    uint64_t firstBackoffSpread = 5;
    uint64_t laterBackoffBaseSeconds = 30;
    uint64_t laterBackoffSpread = 10;
    // The random source; the default is seeded with the current time at each use.
    std::function<uint32_t()> random;
};

class DLEErrorHandler {
public:
    explicit DLEErrorHandler(ErrorPolicyTiming timing = {});

    // Classifies one packet into the last record and returns its action (ErrorActions).
    int processErrorPacket(const InternalErrorPacket& packet);
    void getLastErrorPacket(ErrorStruct& out) const { out = lastRecord_; }
    // Clears every retry count (each time the output file is opened).
    void resetErrorStates();
    // Clears the counts of the intermittent kinds (each time a whole segment has arrived).
    void resetIntermitentErrors();

    // Kinds after which a download job is never run again.
    static bool IsErrorCategoryFatal(int kind);
    // Maps an errno or engine file code into a record (errors compared by name).
    static void getErrorPktFromPlatformErrorCodes(int64_t code, ErrorStruct& out, const std::string& path);
    // The code of a failed file operation: disk full when errno says so or the volume lacks room for
    // size bytes, the errno itself when there is one, else the engine's general file-system code.
    static int64_t mapMacExceptionIntoFileHandleZAZErrorCodes(const std::string& path, const std::string& message,
                                                              uint64_t size, int errnoValue = 0,
                                                              DLEFileSystem& fs = DLEFileSystem::posix());

    const std::map<int, uint64_t>& retryCounts() const { return retryCounts_; }

    static constexpr uint64_t kRetryLimit = 13;           // connection, time-out, intermittent, unreachable
    static constexpr uint64_t kBackoffLimit = 3;
    static constexpr uint64_t kSegmentValidationLimit = 11;

private:
    uint64_t backoffWait(uint64_t previousCount, uint64_t retryAfter) const;
    int retryOrPause(int kind, uint64_t count, const char* overshootLine);

    std::vector<int> intermittentKinds_;
    ErrorStruct lastRecord_;
    std::map<int, uint64_t> retryCounts_;
    std::map<uint64_t, uint64_t> segmentFailureCounts_;
    ErrorPolicyTiming timing_;
};
