/*
 * Turns the engine's internal error packets into the public error record and the next action. It
 * keeps retry counts per kind and, for validation failures, per segment. processErrorPacket resets
 * the shared last record to a resumable pause and counts the packet's kind. Each case then
 * overrides the type, action and resumability, and retryOrPause and backoffWait serve the kinds
 * that retry. The static helpers map errno values and failed file operations into records and
 * codes without touching handler state.
 */
#include "download_engine/DLEErrorHandler.h"

#include <cerrno>
#include <ctime>
#include <random>

#include "download_engine/dleLogger.h"
#include "download_engine/dleUtilities.h"

// These four kinds are exactly the ones resetIntermitentErrors clears; the back-off and
// unreachable counts are not among them.
DLEErrorHandler::DLEErrorHandler(ErrorPolicyTiming timing)
    : intermittentKinds_{ERROR_HTTP_TIMEOUT, ERROR_HTTP_PARSE_FAILURE, ERROR_HTTP_INTERMITTENT,
                         ERROR_HTTP_CONNECTION_ERR},
      timing_(std::move(timing)) {
    if (!timing_.random) {
        // Without an injected source, each call builds a fresh minimal-standard generator seeded
        // with the current second and returns its first output.
        timing_.random = [] {
            std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
            return static_cast<uint32_t>(generator());
        };
    }
}

// previousCount 0 selects the first range and any other value the later one; a zero spread adds
// nothing instead of dividing by zero. With the defaults and r = 17, the first wait is 10 + 17 % 5
// = 12 s and a later one 30 + 17 % 10 = 37 s; a server retryAfter of 60 would win over either.
uint64_t DLEErrorHandler::backoffWait(uint64_t previousCount, uint64_t retryAfter) const {
    uint64_t r = timing_.random();
    uint64_t wait = previousCount == 0
                        ? timing_.firstBackoffBaseSeconds + (timing_.firstBackoffSpread ? r % timing_.firstBackoffSpread : 0)
                        : timing_.laterBackoffBaseSeconds + (timing_.laterBackoffSpread ? r % timing_.laterBackoffSpread : 0);
    return wait > retryAfter ? wait : retryAfter;
}

// Counts 1 to 12 retry; the 13th pauses and clears the kind's count, so the next error of that
// kind gets a fresh run of 12 retries. The action is stored in the last record as well as
// returned, so callers may ignore the return value.
int DLEErrorHandler::retryOrPause(int kind, uint64_t count, const char* overshootLine) {
    if (count < kRetryLimit) {
        lastRecord_.errorAction = DLE_ACTION_RETRY;
    } else {
        retryCounts_[kind] = 0;
        lastRecord_.errorAction = DLE_ACTION_PAUSE;
        dleLogger::logWarn(overshootLine, static_cast<int>(count));
    }
    return lastRecord_.errorAction;
}

int DLEErrorHandler::processErrorPacket(const InternalErrorPacket& packet) {
    lastRecord_.extendedErrorCode = packet.code;
    lastRecord_.errorMessage = packet.message;
    // These defaults stand for the cases that set only a type (access denied, disk full, proxy
    // auth, dead connections), so each of them ends as a resumable pause.
    lastRecord_.isResumable = true;
    lastRecord_.errorAction = DLE_ACTION_PAUSE;
    // A wait belongs to the back-off that chose it; no other record carries one.
    lastRecord_.retryAfterSeconds = 0;

    const int kind = packet.type;
    // Every kind is counted, ERROR_NONE and the fatal ones included; operator[] starts a new entry
    // at zero, so a kind's first packet sees n = 1.
    const uint64_t n = ++retryCounts_[kind];

    switch (kind) {
    case ERROR_NONE:
        lastRecord_.errorType = DLE_ERROR_NONE;
        lastRecord_.errorAction = DLE_ACTION_NONE;
        break;
    case ERROR_FILE_SYSTEM:
        // The packet's code is read as an errno or engine file code; the mapped type, message and
        // resumability replace the packet's.
        getErrorPktFromPlatformErrorCodes(packet.code, lastRecord_, "");
        lastRecord_.errorAction = DLE_ACTION_PAUSE;
        break;
    case ERROR_ACCESS_DENIED:
        lastRecord_.errorType = DLE_ERROR_ACCESS_DENIED;
        break;
    case ERROR_DISK_FULL:
        lastRecord_.errorType = DLE_ERROR_DISK_FULL;
        break;
    case ERROR_HTTP_NOT_FOUND:
        lastRecord_.errorType = DLE_ERROR_FILE_NOT_FOUND;
        lastRecord_.errorAction = DLE_ACTION_FATAL;
        lastRecord_.isResumable = false;
        break;
    case ERROR_HTTP_SERVER_UNREACHABLE:
        lastRecord_.errorType = DLE_ERROR_SERVER_UNREACHABLE;
        if (n < kRetryLimit) {
            lastRecord_.errorAction = DLE_ACTION_RETRY;
        } else {
            // The count stays: every later occurrence in this start pauses at once.
            lastRecord_.errorAction = DLE_ACTION_PAUSE;
            dleLogger::logWarn("Retry count overshoot for ERROR_HTTP_SERVER_UNREACHABLE - %d", static_cast<int>(n));
        }
        break;
    case ERROR_HTTP_CONNECTION_ERR:
        lastRecord_.errorType = DLE_ERROR_CONNECTION;
        retryOrPause(kind, n, "Retry count overshoot for ERROR_HTTP_CONNECTION_ERR - %d");
        break;
    case ERROR_HTTP_TIMEOUT:
        lastRecord_.errorType = DLE_ERROR_CONNECTION;
        retryOrPause(kind, n, "Retry count overshoot for http_timeout_error - %d");
        break;
    case ERROR_HTTP_SERVER_AUTH:
        lastRecord_.errorType = DLE_ERROR_SERVER_AUTH;
        lastRecord_.errorAction = DLE_ACTION_FATAL;
        lastRecord_.isResumable = false;
        dleLogger::logWarn("Setting Fatal error for status code 401");
        break;
    case ERROR_HTTP_PROXY_AUTH:
        lastRecord_.errorType = DLE_ERROR_PROXY_AUTH;
        break;
    case ERROR_HTTP_INTERMITTENT:
    case ERROR_HTTP_PARSE_FAILURE:
        lastRecord_.errorType = DLE_ERROR_HTTP;
        retryOrPause(kind, n, "Retry count overshoot for ERROR_HTTP_INTERMITTENT - %d");
        break;
    case ERROR_HTTP_BACKOFF:
        lastRecord_.errorType = DLE_ERROR_HTTP;
        // The first back-off packet waits in the short range (n - 1 = 0), the second in the long
        // one, and the third pauses, so a cycle holds at most two waits. Clearing the count below
        // makes the next cycle start short again.
        if (n < kBackoffLimit) {
            lastRecord_.retryAfterSeconds = backoffWait(n - 1, packet.retryAfter);
            lastRecord_.errorAction = DLE_ACTION_WAIT;
            dleLogger::logInfo("Retrying in http_backoff_error. Retry Count- %d, Retry Val- %d", static_cast<int>(n),
                               static_cast<int>(lastRecord_.retryAfterSeconds));
        } else {
            retryCounts_[kind] = 0;
            lastRecord_.errorAction = DLE_ACTION_PAUSE;
            dleLogger::logWarn("Retry count overshoot for http_backoff_error - %d", static_cast<int>(n));
        }
        break;
    case ERROR_DEAD_CONNECTIONS:
        lastRecord_.errorType = DLE_ERROR_CONNECTION;
        break;
    case ERROR_SEGMENT_VALIDATION_FAILURE: {
        lastRecord_.errorType = DLE_ERROR_SEGMENT_VALIDATION;
        // Counted per segment index, apart from retryCounts_, and neither reset method touches
        // these counts. Failures 1 to 10 of a segment retry; the 11th is fatal and clears that
        // segment's count.
        const uint64_t m = ++segmentFailureCounts_[packet.segmentIndex];
        if (m < kSegmentValidationLimit) {
            lastRecord_.errorAction = DLE_ACTION_RETRY;
        } else {
            segmentFailureCounts_[packet.segmentIndex] = 0;
            lastRecord_.errorAction = DLE_ACTION_FATAL;
            dleLogger::logWarn("Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %d", static_cast<int>(m));
        }
        break;
    }
    // Any kind without its own case ends the download as a fatal, non-resumable HTTP error.
    default:
        lastRecord_.errorType = DLE_ERROR_HTTP;
        lastRecord_.errorAction = DLE_ACTION_FATAL;
        lastRecord_.isResumable = false;
        break;
    }
    return lastRecord_.errorAction;
}

// After this, every kind counts again from zero, unreachable and back-off included.
void DLEErrorHandler::resetErrorStates() { retryCounts_.clear(); }

void DLEErrorHandler::resetIntermitentErrors() {
    for (int kind : intermittentKinds_) {
        auto it = retryCounts_.find(kind);
        if (it == retryCounts_.end()) continue;
        dleLogger::logTrace("resetting intermitent error %d from to %d to 0", kind, static_cast<int>(it->second));
        retryCounts_.erase(it);
    }
}

bool DLEErrorHandler::IsErrorCategoryFatal(int kind) {
    return kind == 4 || kind == ERROR_HTTP_FATAL || kind == ERROR_HTTP_NOT_FOUND || kind == ERROR_HTTP_SERVER_AUTH;
}

// Every mapped record asks for a pause and stays resumable, except codes outside the four groups,
// which become non-resumable; the engine's own disk-full code is grouped with ENOSPC and EDQUOT.
// EROFS, for example, gives access denied, and EIO gives the general file-system error.
void DLEErrorHandler::getErrorPktFromPlatformErrorCodes(int64_t code, ErrorStruct& out, const std::string& path) {
    out.extendedErrorCode = code;
    out.errorAction = DLE_ACTION_PAUSE;
    out.isResumable = true;
    if (code == EACCES || code == EPERM || code == EROFS) {
        out.errorType = DLE_ERROR_ACCESS_DENIED;
        out.errorMessage = "Access is denied to read or write the file (or directory) at the given location: " + path;
    } else if (code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG || code == ELOOP) {
        out.errorType = DLE_ERROR_INVALID_PATH;
        out.errorMessage =
            "The path used is invalid or unavailable and hence operation is not permitted at this path:" + path;
    } else if (code == kDLECodeDiskFull || code == ENOSPC || code == EDQUOT) {
        out.errorType = DLE_ERROR_DISK_FULL;
        out.errorMessage = "The disk is full to create file at:" + path;
    } else if (code == EEXIST) {
        out.errorType = DLE_ERROR_FILE_EXISTS;
        out.errorMessage = "Failed to rename the file as there is already another file with that name present";
    } else {
        out.errorType = DLE_ERROR_FILE_SYSTEM;
        out.errorMessage = "There is some error in handling the file system.";
        out.isResumable = false;
    }
}

// The checks run in order. A disk-full errno skips the volume query. Otherwise a failed room check
// with a zero spaceCode counts as disk full. After that, a non-zero errno passes through
// unchanged. Only when there is no errno is the message logged and the general code returned.
int64_t DLEErrorHandler::mapMacExceptionIntoFileHandleZAZErrorCodes(const std::string& path, const std::string& message,
                                                                    uint64_t size, int errnoValue, DLEFileSystem& fs) {
    if (errnoValue == ENOSPC || errnoValue == EDQUOT) return kDLECodeDiskFull;
    uint64_t spaceCode = 0;
    bool enough = dleUtilities::utilHaveEnoughSpace(path, size, spaceCode, fs);
    if (!enough && spaceCode == 0) return kDLECodeDiskFull;
    if (errnoValue != 0) return errnoValue;
    dleLogger::logWarn("some exception has come %s", message.c_str());
    return kDLECodeFileSystem;
}
