// The download engine's public interface: fetches one file over HTTP into a local folder.
//
// Callers use only what this header declares: four plain functions that create and free the engine
// library reference and one downloader (DLEFileDownloadHandle) per file, the records that cross the
// interface, and the IDleIntercept callback interface for events. Every function and every operation of
// the handle returns a dle_status (0 success); details of a failure are read with getLastError. No
// exception ever leaves this interface.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The result of the plain functions and of the handle's operations.
using dle_status = int32_t;

enum DLEStatusCodes : dle_status {
    DLE_STATUS_SUCCESS = 0,
    DLE_STATUS_NOT_RUNNING = 10,         // pause refused: the download is not running
    DLE_STATUS_RUNNING = 20,             // preference change refused while running
    DLE_STATUS_ALREADY = 30,             // already created, initialised or running
    DLE_STATUS_NOT_INITIALIZED_PAUSE = 252,  // pause or size probe before initialisation
    DLE_STATUS_SIZE_PROBE_FAILED = 254,
    DLE_STATUS_INIT_FAILED = 255,
    DLE_STATUS_FAILURE = -1,             // allocation failure, or a start step failed
    DLE_STATUS_JOBS_FAILED = -2,         // jobs not created, or the ETag not fetched on resume
    DLE_STATUS_INVALID_PARAM = -3,
    DLE_STATUS_NOT_INITIALIZED = -4,     // start, resume or preference change before initialisation
    DLE_STATUS_FILE_CHANGED = -999,      // the file changed on the server (resume)
};

// Public error codes, in ErrorStruct::errorType.
enum ErrorTypes : int32_t {
    DLE_ERROR_NONE = 0,
    DLE_ERROR_FILE_NOT_FOUND = -4,        // the file is not on the server
    DLE_ERROR_SERVER_AUTH = -7,
    DLE_ERROR_PROXY_AUTH = -8,
    DLE_ERROR_JOB_CREATION = -9,
    DLE_ERROR_INVALID_INPUT = -10,        // bad input or call: preferences, not initialised, running, ...
    DLE_ERROR_FILE_PART_UNSUPPORTED = -15,  // a file part asked of a server without byte ranges
    DLE_ERROR_ACCESS_DENIED = -20,
    DLE_ERROR_DISK_FULL = -30,
    DLE_ERROR_HTTP = -40,                 // intermittent, back-off or any other HTTP error
    DLE_ERROR_CONNECTION = -45,           // connection failure, time-out, too many dead connections
    DLE_ERROR_SERVER_UNREACHABLE = -50,
    DLE_ERROR_FILE_CHANGED = -55,
    DLE_ERROR_SEGMENT_VALIDATION = -60,
    DLE_ERROR_FILE_SYSTEM = -70,          // other file-system error
    DLE_ERROR_INVALID_PATH = -80,
    DLE_ERROR_FILE_EXISTS = -100,         // the final file already exists
};

// The error policy's decision, in ErrorStruct::errorAction.
enum ErrorActions : int32_t {
    DLE_ACTION_PAUSE = 0,         // paused for the user; the client may resume
    DLE_ACTION_RETRY = 1,
    DLE_ACTION_FATAL = 2,
    DLE_ACTION_FILE_CHANGED = 4,  // fatal: the file changed on the server
    DLE_ACTION_WAIT = 5,          // wait retryAfterSeconds, then go on
    DLE_ACTION_NONE = 7,          // nothing was queued
};

// The state of one download, as the DOWNLOAD_PROGRESS event carries it.
enum DownloadState : int32_t {
    DLE_STATE_PAUSE_REQUESTED = 0,
    DLE_STATE_PAUSED = 1,
    DLE_STATE_STOPPING = 2,
    DLE_STATE_IDLE = 3,
    DLE_STATE_RUNNING = 4,
    DLE_STATE_COMPLETE = 5,
    DLE_STATE_FAILED_AT_END = 6,
    DLE_STATE_STOPPED_BY_ERROR = 7,
};

// The opaque library reference; it only proves that createDLELibRef ran.
struct DLELibraryStruct {
    uint64_t reserved = 0;
};

// Download preferences; the engine clamps what is out of range (see DLEPreference).
struct DLEPrefStruct {
    bool useNewAdaptiveAlgorithm = false;
    bool vortaneDownload = false;
    bool isOverlappedExtraction = false;
    uint64_t partialChunkSize = 0x20000;
    std::string proxyUserName;
    std::string proxyPassword;
    std::string serverUserName;
    std::string serverPassword;
    uint64_t segmentSize = 0x200000;
    uint64_t threadCount = 0;
    uint64_t startAddress = 0;
    uint64_t bytesToDownload = 0;
    bool isSingleStreamFileDownload = false;
    bool addCompressionHeader = true;
    std::map<std::string, std::string> customHTTPHeaders;  // ordered by key bytes
    bool noRetrialOnSpecificHTTPErrors = false;
    uint64_t maxRetryAfterValue = 60;  // seconds
    bool replaceCustomHTTPHeaders = false;
    bool useURLAsIs = false;
};

// The input of initFileDownloader.
struct DLEInputStruct {
    std::string serverfullpath;             // the URL of the file; required
    std::string serverfullpathForHeadCall;  // optional URL whose path the size probe uses
    std::string targetDirectory;
    std::string targetFileName;             // empty: the last path segment of the URL
    std::string reservedText1;              // not read
    std::string reservedText2;              // not read
    std::string userAgent;                  // empty: the engine's default agent
    std::string referer;                    // kept, never sent
    bool reservedFlag = false;              // not read
    DLEPrefStruct preferences;
    bool isAdaptiveThreadControl = true;
    bool isResumeFileEnabled = true;
};

// The public error record (getLastError and the DOWNLOAD_ERROR event).
struct ErrorStruct {
    int32_t errorType = DLE_ERROR_NONE;
    int64_t extendedErrorCode = 0;   // the HTTP status, errno or engine code behind it
    std::string errorMessage;
    uint64_t retryAfterSeconds = 0;  // the wait chosen for a back-off
    bool isResumable = true;         // the caller may resume after acting
    int32_t errorAction = DLE_ACTION_PAUSE;
};

// Payload of SEGMENT_DOWNLOADED and SEGMENT_WRITTEN.
struct SegmentInterceptRecord {
    uint64_t segmentSize;
    uint64_t segmentIndex;
    const unsigned char* buffer;
};

// Payload of DOWNLOAD_PROGRESS.
struct ProgressInterceptRecord {
    uint64_t bytesDownloaded;
    int32_t reserved;
    int32_t downloadState;
};

// The event callback interface. The data pointer addresses a record owned by the engine, valid only
// during the call. Handlers of one type run in registration order under one lock; a result of -5 stops
// the calls to later handlers of that type.
//
// Handlers run on the engine's own threads (the supervisor, a download worker, the writer) while the
// engine waits for them, so a handler must never call back into the engine: no operation of the
// handle, and no closeFileDownloader, from inside execute. A handler that wants to pause, resume or
// close records the wish and acts on it from its own thread.
class IDleIntercept {
public:
    enum InterceptType : int32_t {
        INTERCEPT_NONE = 0,      // never raised
        ETAG_RECEIVED = 1,
        SEGMENT_DOWNLOADED = 2,  // nonzero result: the segment is invalid and fetched again
        SEGMENT_WRITTEN = 3,     // nonzero result: the segment is reset and fetched again; a download
                                 // resumed from its resume file first raises it for every segment
                                 // already complete on disk (buffer null, result not read)
        DOWNLOAD_COMPLETE = 4,
        INTERCEPT_RESERVED = 5,  // never raised
        DOWNLOAD_STARTED = 6,
        DOWNLOAD_ERROR = 7,
        DOWNLOAD_PROGRESS = 8,
        QUEUE_STATISTICS = 9,
        THREAD_STATISTICS = 10,
        ADAPTIVE_ANALYTICS = 11,
    };

    virtual int execute(InterceptType type, const void* data, unsigned int size) = 0;

protected:
    ~IDleIntercept() = default;
};

class FileDownloadManager;

// The facade of one download: created only by createFileDownloader and destroyed only by
// closeFileDownloader; forwards every call to its download manager.
class DLEFileDownloadHandle {
public:
    DLEFileDownloadHandle(const DLEFileDownloadHandle&) = delete;
    DLEFileDownloadHandle& operator=(const DLEFileDownloadHandle&) = delete;

    dle_status initFileDownloader(const DLEInputStruct& input);
    dle_status getFileSize(unsigned long long& size, bool& usesByteRanges);
    dle_status registerIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept);
    dle_status startDownload();
    dle_status pauseDownload();
    dle_status resumeDownload();
    dle_status setPreference(const DLEPrefStruct& preference);
    dle_status getLastError(ErrorStruct& error);
    dle_status closeDownloader();

private:
    friend dle_status createFileDownloader(DLELibraryStruct*& libRef, DLEFileDownloadHandle*& handle);
    friend dle_status closeFileDownloader(DLEFileDownloadHandle*& handle);

    DLEFileDownloadHandle();
    ~DLEFileDownloadHandle();

    FileDownloadManager* manager_;
};

// Opens the engine log and allocates the library reference. 30 when it is already set.
dle_status createDLELibRef(DLELibraryStruct*& libRef);
// Creates the downloader of one file. -3 without a library reference, 30 when the handle is set, -1
// when it cannot be allocated (the handle stays null).
dle_status createFileDownloader(DLELibraryStruct*& libRef, DLEFileDownloadHandle*& handle);
// Stops and frees one downloader; returns what its closeDownloader returned and sets the handle null.
dle_status closeFileDownloader(DLEFileDownloadHandle*& handle);
// Closes the engine log (always) and frees the library reference; -3 when it is null.
dle_status closeDLELibRef(DLELibraryStruct*& libRef);
