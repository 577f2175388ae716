// The engine's internal error vocabulary: every failure inside a download is described by one
// InternalErrorPacket of one InternalErrorTypes kind and queued for the error policy (DLEErrorHandler),
// which alone decides whether the download retries, waits, pauses or ends.
#pragma once

#include <cstdint>
#include <string>

enum InternalErrorTypes : int32_t {
    ERROR_NONE = 0,
    ERROR_FILE_SYSTEM = 1,               // output file access, with an errno or engine code
    ERROR_ACCESS_DENIED = 2,
    ERROR_DISK_FULL = 3,
    ERROR_HTTP_FATAL = 5,                // statuses without a retry rule, Retry-After above the maximum
    ERROR_HTTP_NOT_FOUND = 6,
    ERROR_HTTP_SERVER_UNREACHABLE = 7,
    ERROR_HTTP_CONNECTION_ERR = 8,
    ERROR_HTTP_TIMEOUT = 9,
    ERROR_HTTP_SERVER_AUTH = 10,
    ERROR_HTTP_PROXY_AUTH = 11,
    ERROR_HTTP_INTERMITTENT = 12,
    ERROR_HTTP_BACKOFF = 13,             // the server asks to wait (retryAfter)
    ERROR_HTTP_PARSE_FAILURE = 14,
    ERROR_HTTP_REDIRECT_LOOP = 15,
    ERROR_DEAD_CONNECTIONS = 16,
    ERROR_HTTP_UNKNOWN = 17,
    ERROR_SEGMENT_VALIDATION_FAILURE = 18,  // a validation callback rejected a segment
    ERROR_NOT_INITIALIZED = 19,
};

// Engine codes of file errors that carry no errno of their own.
constexpr int64_t kDLECodeDiskFull = 10020;
constexpr int64_t kDLECodeFileSystem = 10030;

struct InternalErrorPacket {
    InternalErrorTypes type = ERROR_NONE;
    int64_t code = 0;          // HTTP status, errno, or an engine code
    uint64_t retryAfter = 0;   // seconds from a Retry-After header, 0 when absent
    std::string message;
    uint64_t reserved = 0;     // carried unchanged
    uint64_t segmentIndex = 0; // for ERROR_SEGMENT_VALIDATION_FAILURE
};
