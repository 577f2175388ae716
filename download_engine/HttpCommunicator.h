// The engine's HTTP client for one job or one probe at a time, on libcurl's multi interface with pull
// reads: a request is sent (HEAD, ranged GET or plain GET) and the body is then read chunk by chunk
// with downloadRemainingData on the owner's thread, straight into the caller's buffer. Every HTTP
// status and transport error becomes an InternalErrorPacket (getCurrentError) whose kind the error
// policy acts on; the transport never retries on its own, except the resends that answer a proxy's
// 407 with the configured proxy credentials (Basic, Digest or NTLM; NTLM handshakes of the whole
// process run one at a time) and the attempts of the two-byte range probe.
//
// Transport settings: HTTP/1.1, no automatic decoding, the system proxy set explicitly ("" for none,
// so no proxy variable of the environment counts), at most 5 redirects and only to http or https,
// TLS always verified (system roots plus the `ca_bundle` platform setting). Cookies of a response are
// kept in the download's session and sent back on its later requests. Proxy credentials are only
// sent after a 407 challenge; a server's 401 is never answered (ERROR_HTTP_SERVER_AUTH).
//
// A body is written into the caller's buffer only when it is what was asked for: a ranged GET must be
// answered by a 206 whose range starts at the first byte asked and whose entity tag equals the expected
// one (setExpectedETag; it is also sent as If-Range). A 200 answering a range, a range that starts
// elsewhere or runs past the end asked, and a changed entity tag end the read with an error instead.
//
// Threads: a communicator is used by one thread at a time, except cancelCurrentDownload, which any
// thread may call; it returns once the owner has left its current read (within one poll slice), and
// every later read returns 0. A transfer's easy and multi handles belong to its communicator, so a job
// and its transport may move between worker threads; a download worker keeps the handles of its last
// clean exchange and lends them to its next request, which then reuses the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/InternalErrorPacket.h"

class DLEGlobalSessionsContainer;
class DLEPreference;

// Waits of the transport; the defaults are the product's, tests pass shorter ones.
struct TransferTiming {
    std::chrono::milliseconds readWait{1000};            // one wait for data inside a read (10 per read)
    std::chrono::milliseconds droppedConnectionPause{700};  // after a dropped connection
    std::chrono::seconds rangeProbeTimeout{5};            // the two-byte probe's wait for its byte
    std::chrono::milliseconds probeRetryWait{100};        // between attempts of the probes
    std::chrono::seconds rangeProbeTotal{120};
    std::chrono::seconds sizeProbeTotal{121};
    std::chrono::seconds headTimeout{60};                 // one HEAD request, whole exchange
    std::chrono::seconds deadConnection{101};             // a worker this silent has its job cancelled
    std::chrono::seconds singleStreamStall{60};           // no byte this long ends a whole-file download
    std::chrono::milliseconds renameRetryWait{1000};
    std::chrono::milliseconds workerStartGap{10};
};

class HttpCommunicator {
public:
    enum ReadResult { READ_FAILED = 0, HTTP_MORE_DATA_AVAILABLE = 1, READ_COMPLETE = 2, READ_NOT_INITIALIZED = 3 };

    HttpCommunicator(DLEGlobalSessionsContainer* sessions = nullptr, DLEPreference* preference = nullptr,
                     const TransferTiming* timing = nullptr);
    ~HttpCommunicator();
    HttpCommunicator(const HttpCommunicator&) = delete;
    HttpCommunicator& operator=(const HttpCommunicator&) = delete;

    bool init(DLEGlobalSessionsContainer* sessions, DLEPreference* preference);
    void setTiming(const TransferTiming* timing);
    // The entity tag the file had when the download began ("" when unknown): ranged answers must carry it.
    void setExpectedETag(const std::string& etag) { expectedETag_ = etag; }

    bool getRemoteFileSize(uint64_t& size);
    bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool sendHeadAgain);
    bool createAndSendRequest(const std::string& path);
    bool initHttpDownload(uint64_t first, uint64_t last);
    bool initIndefiniteHttpDownload();
    int downloadRemainingData(unsigned char* buffer, uint64_t& bytesRead, bool flag, uint64_t maxBytes);
    int downloadRemainingDataWithSize(unsigned char* buffer, uint64_t& bytesRead, bool flag, uint64_t maxBytes,
                                      uint64_t chunkSize);
    // Always true; the value is empty when the last response lacks the header (names without case).
    bool getResponseHeader(const std::string& name, std::string& value) const;
    InternalErrorPacket getCurrentError() const;
    int32_t lastStatusCode() const { return lastStatusCode_; }
    bool cancelCurrentDownload();

    // The request URL for a host and path ("" selects the download's own).
    std::string getUrlNativeString(const std::string& host, const std::string& path) const;

    // From now on the calling thread keeps the handles of its last cleanly finished exchange, so that its
    // next request reuses the open connection (download workers call it; the handles go with the thread).
    static void keepConnectionsOnThisThread();

    // Statistics of the process's NTLM proxy handshakes (tests): how many ran, and the most that ever
    // ran at the same time.
    static int ntlmHandshakes();
    static int ntlmMaxConcurrent();

    struct Transfer;  // one libcurl transfer (implementation)

private:
    enum class Method { Head, Get };
    bool sendRequest(const std::string& url, Method method, const std::vector<std::pair<std::string, std::string>>& headers,
                     bool ranged, uint64_t first, uint64_t last);
    // Runs the transfer until the response headers are in (or it ends); false on a transport error.
    bool waitForHeaders(std::chrono::milliseconds limit);
    // Pumps the transfer once, waiting at most slice for activity.
    void pump(std::chrono::milliseconds slice);
    bool checkAuthFailAndRetry();
    bool checkForHttpResponseErrors(int64_t status);
    void handleTransportError(int curlCode, long osErrno);
    void handleHttpError(int64_t code);
    void handleErrorDomainPosixError(int64_t error);
    void handleNetDBError(int64_t code);
    void setCurrentError(InternalErrorTypes type, int64_t code, const std::string& message);
    // Checks a finished or header-complete response; false with the packet filled on an error.
    bool parseHeadersAndSaveCookies();
    void closeStream();
    bool vortaneHttpsSwitch();

    std::mutex cancelLock_;       // serialises cancelCurrentDownload
    std::mutex streamMutex_;      // held around every use of the transfer
    DLEGlobalSessionsContainer* sessions_ = nullptr;
    DLEPreference* preference_ = nullptr;
    const TransferTiming* timing_ = nullptr;
    std::atomic<bool> initialised_{false};
    bool requestActive_ = false;
    mutable std::mutex errorMutex_;
    InternalErrorPacket error_;
    std::map<std::string, std::string> responseHeaders_;  // lower-case names
    bool proxyAuthRequested_ = false;
    int32_t lastStatusCode_ = 0;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> readInProgress_{false};
    std::string expectedETag_;
    Transfer* transfer_ = nullptr;
};
