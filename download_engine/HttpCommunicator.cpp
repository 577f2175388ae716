/*
 * Runs single HTTP(S) exchanges over libcurl's multi interface: HEAD calls for the size and
 * headers, ranged or open GETs whose body is pulled in chunks into the caller's buffer, and a
 * two-byte probe for range support. sendRequest builds one Transfer (easy and multi handles,
 * header list, callbacks); pump drives it in poll slices; onHeader and onBody fill it; decide
 * judges status, entity tag and Content-Range at the first body byte. Status codes, refused bodies
 * and libcurl results all end in one InternalErrorPacket guarded by errorMutex_, while
 * streamMutex_ serialises the stream calls. cancelCurrentDownload clears initialised_, so init
 * must run again before the next request.
 */
#include "download_engine/HttpCommunicator.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "download_engine/DLEGlobalSessionsContainer.h"
#include "download_engine/DLEPreference.h"
#include "download_engine/dleLogger.h"
#include "platform/CurlTls.h"
#include "utility/StringUtils.h"
#include "platform/PlatformSettings.h"
#include "platform/SystemProxy.h"

namespace {

// Fallback for a null timing pointer, so timing_ is never null.
const TransferTiming kDefaultTiming{};

// NTLM proxy handshakes of the whole process run one at a time.
std::mutex gNtlmLock;
// gNtlmRunning counts the handshakes now holding gNtlmLock; gNtlmMax is the highest value it
// reached and gNtlmCount the total. The two latter are read by ntlmHandshakes and
// ntlmMaxConcurrent.
std::atomic<int> gNtlmRunning{0};
std::atomic<int> gNtlmMax{0};
std::atomic<int> gNtlmCount{0};

// The -1 lets the caller test both digits before decoding anything.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every %XX decoded, then every byte that may not stand in a URL escaped again.
std::string reescape(const std::string& url) {
    // A '%' without two hex digits after it is kept as a literal. For example, "a%zz" stays "a%zz"
    // here, and "%4" at the very end stays as it is.
    std::string plain;
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size() && hexValue(url[i + 1]) >= 0 &&
            hexValue(url[i + 2]) >= 0) {
            plain.push_back(static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2])));
            i += 2;
        } else {
            plain.push_back(url[i]);
        }
    }
    // '%' is listed but excluded in the test below, so every '%' left after decoding is written as
    // %25. Example: "a%20b%" decodes to "a b%" and comes out as "a%20b%25".
    static const char* legal = "-._~:/?#[]@!$&'()*+,;=%";
    std::string out;
    for (unsigned char c : plain) {
        // The c test is needed because strchr matches the terminating NUL of legal. Bytes of 0x80
        // and above are always escaped.
        if (isalnum(c) || (c < 0x80 && c && strchr(legal, c) && c != '%')) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            // Upper-case hex digits; buf holds '%', two digits and the terminator.
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// A download worker keeps the easy and multi handles of its last finished exchange, so that its next
// request reuses the open connection (the multi's connection cache). Only threads that ask for it
// keep one; the handles go when the thread ends.
struct SpareHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool enabled = false;
    // Runs when the owning thread ends, freeing whatever it still keeps.
    ~SpareHandles() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};
// Thread-local, so a worker only ever reuses handles it created or released itself.
thread_local SpareHandles tSpare;

} // namespace

// Only turns reuse on; handles are stored later, by a Transfer that finishes cleanly on this
// thread.
void HttpCommunicator::keepConnectionsOnThisThread() { tSpare.enabled = true; }

// One libcurl transfer and what its callbacks collected.
struct HttpCommunicator::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // Taken at construction, so the destructor can tell whether it runs on the thread whose spare
    // slot it would fill.
    std::thread::id owner = std::this_thread::get_id();
    curl_slist* headerList = nullptr;
    std::string caBundle;
    bool attached = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    bool head = false;
    bool ranged = false;
    // first and last are the inclusive byte range asked for; they are used only when ranged is
    // set.
    uint64_t first = 0;
    uint64_t last = 0;
    std::string expectedETag;
    std::string url;
    // Counts the proxy-credential resends of this transfer; checkAuthFailAndRetry stops at two.
    int authResends = 0;
    // True while this transfer holds gNtlmLock; closeStream releases it if the transfer goes
    // first.
    bool ntlmHeld = false;

    // The response being received: status, headers (lower-case names), the proxy's challenges.
    long status = 0;
    // A later header of the same name overwrites an earlier one.
    std::map<std::string, std::string> headers;
    std::vector<std::string> proxyChallenges;
    // Not cleared when a new response starts, so cookies set by a redirect or an authentication
    // round are stored too.
    std::vector<std::string> setCookies;

    // Body delivery: decided at the first body byte (or at the end for an empty body).
    bool decided = false;
    bool accepted = false;
    bool rejected = false;
    InternalErrorTypes rejectKind = ERROR_NONE;
    int64_t rejectCode = 0;
    std::string rejectMessage;
    // target, room and got describe the caller's buffer for the current read only; bytes beyond
    // room go to spill.
    unsigned char* target = nullptr;
    uint64_t room = 0;
    uint64_t got = 0;
    std::string spill;
    // Counts every body byte taken, across reads, for the range-overflow check.
    uint64_t accepted_bytes = 0;

    ~Transfer() {
        // The handle leaves the multi before it is handed on or freed.
        if (easy && multi && attached) curl_multi_remove_handle(multi, easy);
        // A cleanly finished exchange on its own thread leaves its handles (and connection) for the next.
        if (easy && multi && done && result == CURLE_OK && owner == std::this_thread::get_id() && tSpare.enabled &&
            !tSpare.easy) {
            tSpare.easy = easy;
            tSpare.multi = multi;
            easy = nullptr;
            multi = nullptr;
        }
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headerList) curl_slist_free_all(headerList);
    }

    // Used before a resend with credentials. The request settings, authResends and ntlmHeld are
    // kept, as are target and got.
    void resetResponse() {
        done = false;
        result = CURLE_OK;
        status = 0;
        headers.clear();
        proxyChallenges.clear();
        setCookies.clear();
        decided = accepted = rejected = false;
        rejectKind = ERROR_NONE;
        spill.clear();
        accepted_bytes = 0;
    }

    // libcurl passes one header line at a time. Returning anything but n makes libcurl abort the
    // transfer, so every line is acknowledged.
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        std::string line(data, n);
        // Example: "HTTP/1.1 206 Partial Content" has its first space at 8, so strtol reads 206.
        if (line.compare(0, 5, "HTTP/") == 0) {
            // A new response (an interim one, a redirect or an authentication round) starts over.
            t->headers.clear();
            t->proxyChallenges.clear();
            size_t sp = line.find(' ');
            t->status = sp == std::string::npos ? 0 : strtol(line.c_str() + sp + 1, nullptr, 10);
            return n;
        }
        size_t colon = line.find(':');
        // Lines without a colon, such as the blank line ending the headers, are skipped.
        if (colon == std::string::npos) return n;
        std::string name = StringUtils::ToLower(StringUtils::Trim(line.substr(0, colon)));
        std::string value = StringUtils::Trim(line.substr(colon + 1));
        if (name == "proxy-authenticate") t->proxyChallenges.push_back(value);
        if (name == "set-cookie") t->setCookies.push_back(value);
        t->headers[name] = value;
        return n;
    }

    // Whether the body of the response may go into the caller's buffer.
    void decide() {
        decided = true;
        const bool ok = (status >= 200 && status <= 206) || status == 100 || status == 304;
        // A HEAD answer never sets accepted, since it has no body to deliver.
        if (!ok || head) return;  // an error status: the body is read and dropped, the status is mapped
        auto etag = headers.find("etag");
        // The check runs only when both tags are present; an answer without an ETag passes.
        if (!expectedETag.empty() && etag != headers.end() && etag->second != expectedETag) {
            reject(ERROR_HTTP_FATAL, status, "The file has changed on the server");
            return;
        }
        if (ranged) {
            if (status != 206) {
                reject(ERROR_HTTP_INTERMITTENT, status, "The server answered a range request with another range or the whole file");
                return;
            }
            auto range = headers.find("content-range");
            unsigned long long a = 0, b = 0;
            if (range == headers.end() || sscanf(range->second.c_str(), "bytes %llu-%llu", &a, &b) != 2 || a != first ||
                b > last || b < a) {
                reject(ERROR_HTTP_INTERMITTENT, status, "The server answered a range request with another range");
                return;
            }
        }
        accepted = true;
    }

    // Only records the verdict; onBody then returns 0, and parseHeadersAndSaveCookies turns the
    // record into the current error.
    void reject(InternalErrorTypes kind, int64_t code, const char* message) {
        rejected = true;
        rejectKind = kind;
        rejectCode = code;
        rejectMessage = message;
    }

    // Returning less than n makes libcurl end the exchange with a write error, which is how a
    // refused or oversize body is stopped.
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (!t->decided) t->decide();
        if (t->rejected) return 0;  // abort: nothing of this answer is used
        if (!t->accepted) return n;  // an error answer's body is dropped
        // Example: for a range of 100-199 (100 bytes), with 90 taken, a 20-byte piece is refused.
        if (t->ranged && t->accepted_bytes + n > t->last - t->first + 1) {
            t->reject(ERROR_HTTP_INTERMITTENT, t->status, "The server sent more than the range asked for");
            return 0;
        }
        t->accepted_bytes += n;
        size_t direct = 0;
        // Bytes go straight to the buffer only while spill is empty, so the order is kept.
        // Example: with room 64 KiB and 60 KiB already copied, a 16 KiB piece puts 4 KiB in the
        // buffer and 12 KiB in spill.
        if (t->spill.empty() && t->target && t->room > t->got) {
            direct = static_cast<size_t>(std::min<uint64_t>(n, t->room - t->got));
            memcpy(t->target + t->got, data, direct);
            t->got += direct;
        }
        if (direct < n) t->spill.append(data + direct, n - direct);
        return n;
    }
};

HttpCommunicator::HttpCommunicator(DLEGlobalSessionsContainer* sessions, DLEPreference* preference,
                                   const TransferTiming* timing)
    : sessions_(sessions), preference_(preference), timing_(timing ? timing : &kDefaultTiming) {}

// The destructor takes streamMutex_, so it never frees a transfer while a stream call is using it.
HttpCommunicator::~HttpCommunicator() {
    std::lock_guard<std::mutex> guard(streamMutex_);
    closeStream();
}

void HttpCommunicator::setTiming(const TransferTiming* timing) { timing_ = timing ? timing : &kDefaultTiming; }

// After the first call this changes nothing, not even sessions or preference. Once a cancel has
// cleared initialised_, it closes any stream and resets the flags.
bool HttpCommunicator::init(DLEGlobalSessionsContainer* sessions, DLEPreference* preference) {
    std::lock_guard<std::mutex> guard(streamMutex_);
    if (initialised_) return true;
    sessions_ = sessions;
    preference_ = preference;
    closeStream();
    requestActive_ = false;
    cancelled_ = false;
    readInProgress_ = false;
    initialised_ = true;
    return true;
}

int HttpCommunicator::ntlmHandshakes() { return gNtlmCount; }
int HttpCommunicator::ntlmMaxConcurrent() { return gNtlmMax; }

InternalErrorPacket HttpCommunicator::getCurrentError() const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return error_;
}

// Always true; value is empty when the header is missing. Names match because onHeader stores them
// in lower case.
bool HttpCommunicator::getResponseHeader(const std::string& name, std::string& value) const {
    value.clear();
    if (responseHeaders_.empty()) {
        dleLogger::logError("Response Header found Empty in Dictionary");
        return true;
    }
    auto it = responseHeaders_.find(StringUtils::ToLower(name));
    if (it != responseHeaders_.end()) value = it->second;
    return true;
}

std::string HttpCommunicator::getUrlNativeString(const std::string& host, const std::string& path) const {
    if (!preference_) return {};
    const bool https = preference_->schemeType == 1;
    std::string url = https ? "https://" : "http://";
    url += host.empty() ? preference_->serverHost : host;
    const uint64_t port = preference_->serverPort;
    if (!((!https && port == 80) || (https && port == 443))) url += ":" + std::to_string(port);
    url += "/" + (path.empty() ? preference_->serverPath : path);
    return preference_->preferences.useURLAsIs ? url : reescape(url);
}

// Replaces the whole packet. For a back-off, the wait comes from the Retry-After header of the
// last parsed response. Example: with a limit of 60, "30" stays a back-off of 30 s, while "120"
// becomes fatal. Without preferences the limit is 60.
void HttpCommunicator::setCurrentError(InternalErrorTypes type, int64_t code, const std::string& message) {
    std::lock_guard<std::mutex> guard(errorMutex_);
    error_ = InternalErrorPacket{};
    error_.type = type;
    error_.code = code;
    error_.message = message;
    if (type != ERROR_HTTP_BACKOFF) return;
    auto it = responseHeaders_.find("retry-after");
    uint64_t seconds = 0;
    if (it != responseHeaders_.end() && !it->second.empty()) {
        // The leading signed decimal number; a date reads as 0.
        long long parsed = strtoll(it->second.c_str(), nullptr, 10);
        seconds = static_cast<uint64_t>(parsed);
    }
    error_.retryAfter = seconds;
    const uint64_t limit = preference_ ? preference_->maxRetryAfterEffective : 60;
    if (seconds > limit) {
        dleLogger::logInfo("Value in Retry-After Header (%d) is greater than the Maximum Retryable value (%d). Treating it "
                           "as a Fatal error.",
                           static_cast<int>(seconds), static_cast<int>(limit));
        error_.type = ERROR_HTTP_FATAL;
    }
}

// False means a success status. Example for 503: retries allowed on a single stream give a
// back-off, several streams give an intermittent error, and no retrial gives fatal. 429 is
// retryable only as a single-stream back-off; any unlisted status such as 500 is fatal.
bool HttpCommunicator::checkForHttpResponseErrors(int64_t status) {
    if (status == 100 || (status >= 200 && status <= 206) || status == 304) return false;
    const bool single = preference_ && preference_->isSingleStreamEffective;
    const bool noRetrial = preference_ && preference_->noRetrialEffective;
    InternalErrorTypes kind = ERROR_HTTP_FATAL;
    switch (status) {
    case 401: kind = ERROR_HTTP_SERVER_AUTH; break;
    case 404: kind = ERROR_HTTP_NOT_FOUND; break;
    case 407: kind = ERROR_HTTP_PROXY_AUTH; break;
    case 408: kind = noRetrial ? ERROR_HTTP_FATAL : single ? ERROR_HTTP_BACKOFF : ERROR_HTTP_TIMEOUT; break;
    case 429: kind = single && !noRetrial ? ERROR_HTTP_BACKOFF : ERROR_HTTP_FATAL; break;
    case 503:
    case 504: kind = noRetrial ? ERROR_HTTP_FATAL : single ? ERROR_HTTP_BACKOFF : ERROR_HTTP_INTERMITTENT; break;
    default: dleLogger::logError("Http error has occured - %d", static_cast<int>(status)); break;
    }
    setCurrentError(kind, status, "");
    dleLogger::logError("The error has come and the http error code is - %d", static_cast<int>(status));
    return true;
}

// The -4 and -2094 cases return early, skipping the generic log line. The -4 pause sleeps on the
// calling thread; in the read path, that thread holds streamMutex_ during the pause.
void HttpCommunicator::handleHttpError(int64_t code) {
    switch (code) {
    case -1000: setCurrentError(ERROR_HTTP_SERVER_AUTH, code, "The type of authentication to be applied to a request is not supported."); break;
    case -1: setCurrentError(ERROR_HTTP_PARSE_FAILURE, code, "Could not parse the request/response."); break;
    case -2: setCurrentError(ERROR_HTTP_REDIRECT_LOOP, code, "A loop was detected during redirection."); break;
    case -3: setCurrentError(ERROR_HTTP_NOT_FOUND, code, "Could not retreive url for request/response."); break;
    case -4:
        setCurrentError(ERROR_HTTP_CONNECTION_ERR, code, "Connection Dropped");
        dleLogger::logError("Http connection dropped (-4 ISSUE encountered)");
        std::this_thread::sleep_for(timing_->droppedConnectionPause);
        return;
    case -2094:
        setCurrentError(ERROR_HTTP_SERVER_UNREACHABLE, code, "http 2094 error (http proxy may be set)");
        dleLogger::logError("Http -2094 encoutered: mapping it to server not reachable (this may be due to http proxy set by user)");
        return;
    default: setCurrentError(ERROR_HTTP_UNKNOWN, code, "An unknown error has occured."); break;
    }
    dleLogger::logError("Http error has occured - %ld", static_cast<long>(code));
}

void HttpCommunicator::handleErrorDomainPosixError(int64_t error) {
    const std::string message = strerror(static_cast<int>(error));
    // Every errno not named here, such as ENETUNREACH, is reported as server unreachable.
    if (error == ENETRESET || error == ECONNREFUSED) {
        setCurrentError(ERROR_HTTP_CONNECTION_ERR, error, message);
        dleLogger::logError("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_CONNECTION_ERR", static_cast<long>(error));
    } else if (error == ETIMEDOUT) {
        setCurrentError(ERROR_HTTP_TIMEOUT, error, message);
        dleLogger::logError("handleErrorDomainPosixError error has occured - %ld HTTP Request Timeout", static_cast<long>(error));
    } else {
        setCurrentError(ERROR_HTTP_SERVER_UNREACHABLE, error, message);
        dleLogger::logError("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_SERVER_UNREACHABLE", static_cast<long>(error));
    }
}

void HttpCommunicator::handleNetDBError(int64_t code) {
    // Any code other than 8 is fatal.
    if (code == 8) setCurrentError(ERROR_HTTP_SERVER_UNREACHABLE, code, "Network unavailable.");
    else setCurrentError(ERROR_HTTP_FATAL, code, "An unknown error has occured.");
    dleLogger::logError("NetDBError error has occured - %ld", static_cast<long>(code));
}

// libcurl's results sorted into the stream-error domains: system call errors (with the errno of the
// connection), name resolution, HTTP protocol failures and TLS.
void HttpCommunicator::handleTransportError(int curlCode, long osErrno) {
    const CURLcode code = static_cast<CURLcode>(curlCode);
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        // The connection's own errno decides the kind, so a connect that timed out maps to a
        // timeout. An errno of 0 is treated as refused.
        handleErrorDomainPosixError(osErrno ? osErrno : ECONNREFUSED);
        return;
    case CURLE_OPERATION_TIMEDOUT:
        handleErrorDomainPosixError(ETIMEDOUT);
        return;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        handleNetDBError(8);
        return;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        handleHttpError(-4);
        return;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
        handleHttpError(-1);
        return;
    case CURLE_TOO_MANY_REDIRECTS:
        handleHttpError(-2);
        return;
    case CURLE_URL_MALFORMAT:
        handleHttpError(-3);
        return;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
        handleHttpError(-1000);
        return;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        // TLS failures are fatal and carry the libcurl code.
        setCurrentError(ERROR_HTTP_FATAL, curlCode, curl_easy_strerror(code));
        dleLogger::logError("TLS error (%d, %ld)", curlCode, osErrno);
        return;
    default:
        setCurrentError(ERROR_HTTP_UNKNOWN, curlCode, curl_easy_strerror(code));
        dleLogger::logError("transport error (%d, %ld): %s", curlCode, osErrno, curl_easy_strerror(code));
        return;
    }
}

// Gives back the NTLM lock if the transfer still holds it, then deletes the transfer; its
// destructor may move the handles into this thread's spare slot.
void HttpCommunicator::closeStream() {
    if (transfer_ && transfer_->ntlmHeld) {
        transfer_->ntlmHeld = false;
        --gNtlmRunning;
        gNtlmLock.unlock();
    }
    delete transfer_;
    transfer_ = nullptr;
}

// Any earlier stream is closed and its headers are dropped first, so a response check never sees a
// previous exchange.
bool HttpCommunicator::sendRequest(const std::string& url, Method method,
                                   const std::vector<std::pair<std::string, std::string>>& extra, bool ranged,
                                   uint64_t first, uint64_t last) {
    closeStream();
    responseHeaders_.clear();
    // Every exchange starts without an error: a job decides on what its own request met, never on an
    // earlier one's (a back-off long over must not make a later stall look like one).
    {
        std::lock_guard<std::mutex> errorGuard(errorMutex_);
        error_ = InternalErrorPacket{};
    }
    // A URL containing a line break is refused as not found before any handle is made.
    if (!preference_ || StringUtils::HasLineBreak(url)) {
        setCurrentError(ERROR_HTTP_NOT_FOUND, -3, "Could not retreive url for request/response.");
        return false;
    }
    auto* t = new (std::nothrow) Transfer();
    if (!t) return false;
    transfer_ = t;
    if (tSpare.easy && tSpare.multi) {
        t->easy = tSpare.easy;
        t->multi = tSpare.multi;
        tSpare.easy = nullptr;
        tSpare.multi = nullptr;
        // curl_easy_reset clears the previous options but keeps the handle's caches. The reused
        // multi also keeps its connection cache, so the next request can use the open connection.
        curl_easy_reset(t->easy);
    } else {
        t->easy = curl_easy_init();
        t->multi = curl_multi_init();
    }
    if (!t->easy || !t->multi) {
        closeStream();
        setCurrentError(ERROR_HTTP_UNKNOWN, CURLE_OUT_OF_MEMORY, "An unknown error has occured.");
        return false;
    }
    t->head = method == Method::Head;
    t->ranged = ranged;
    t->first = first;
    t->last = last;
    // Only ranged requests carry the expected tag, so HEAD calls and open GETs are never refused
    // for a changed ETag.
    t->expectedETag = ranged ? expectedETag_ : std::string();
    t->url = url;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Decoding is off, so a compressed body arrives as sent and byte counts match the server's
    // ranges.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    tavix::platform::ApplyTlsVerification(e, t->caBundle);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
    if (t->head) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timing_->headTimeout.count() * 1000));
    } else {
        // A GET has no overall libcurl timeout; its reads are bounded by the wait loops in
        // downloadRemainingData.
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    // The system proxy, always set explicitly ("" for none).
    const std::shared_ptr<const ProxyManager> proxies = sessions_ ? sessions_->getProxyManager() : nullptr;
    const tavix::platform::SystemProxyConfig proxy = proxies ? proxies->gProxyDict() : tavix::platform::CurrentSystemProxy();
    // The scheme of the URL itself chooses between the https and http proxy entries.
    const bool https = StringUtils::ToLower(url.substr(0, 8)) == "https://";
    const std::string proxyUrl = tavix::platform::ProxyUrl(https ? proxy.https : proxy.http);
    const std::string bypass = tavix::platform::ProxyBypassList(proxy);
    // With libcurl, an empty proxy string also stops it from taking a proxy from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, bypass.c_str());

    // Headers: Cookie (also when empty), User-Agent, then the given ones and the custom ones in order; a
    // later header of the same name replaces an earlier one.
    std::vector<std::pair<std::string, std::string>> list;
    // Names are compared without case, and the first spelling and position are kept. A name with a
    // colon or a line break, or a value with a line break, is dropped silently. Example: extra
    // "Range" followed by a custom "range" keeps "Range" with the custom value.
    auto set = [&](const std::string& name, const std::string& value) {
        if (name.empty() || StringUtils::HasLineBreak(name) || StringUtils::HasLineBreak(value) || name.find(':') != std::string::npos) return;
        for (auto& h : list)
            if (StringUtils::ToLower(h.first) == StringUtils::ToLower(name)) {
                h.second = value;
                return;
            }
        list.emplace_back(name, value);
    };
    set("Cookie", sessions_ ? sessions_->cookieText() : std::string());
    set("User-Agent", preference_->userAgent);
    for (const auto& [name, value] : extra) set(name, value);
    // Custom headers come last, so they override Cookie, User-Agent and the Range given by the
    // caller.
    if (const auto* custom = preference_->getCustomHTTPHeaders())
        for (const HTTPHeader& h : *custom) set(h.headerName, h.headerValue);
    for (const auto& [name, value] : list) {
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string text = value.empty() ? name + ";" : name + ": " + value;
        t->headerList = curl_slist_append(t->headerList, text.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

    if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
        // closeStream frees the handles, so a failed add leaves no transfer behind.
        closeStream();
        setCurrentError(ERROR_HTTP_UNKNOWN, CURLE_FAILED_INIT, "An unknown error has occured.");
        return false;
    }
    t->attached = true;
    return true;
}

// First a non-blocking step. Only if nothing finished, no byte reached the buffer and no cancel
// came does it wait up to slice ms on the sockets and step again. A slice of 0 makes this a pure
// drain step.
void HttpCommunicator::pump(std::chrono::milliseconds slice) {
    Transfer* t = transfer_;
    if (!t || t->done) return;
    int running = 0;
    curl_multi_perform(t->multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
            t->done = true;
            t->result = msg->data.result;
        }
    }
    if (t->done || t->got > 0 || cancelled_) return;
    curl_multi_poll(t->multi, nullptr, 0, static_cast<int>(slice.count()), nullptr);
    curl_multi_perform(t->multi, &running);
    while (CURLMsg* msg = curl_multi_info_read(t->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
            t->done = true;
            t->result = msg->data.result;
        }
    }
}

// decided is set only at the first body byte, so a HEAD exchange ends this wait only when done.
// Pumping in 100 ms slices lets a cancel end the wait within one slice.
bool HttpCommunicator::waitForHeaders(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (transfer_ && !transfer_->done && !transfer_->decided && !cancelled_ &&
           std::chrono::steady_clock::now() < until) {
        pump(std::chrono::milliseconds(100));
    }
    return transfer_ && (transfer_->done || transfer_->decided);
}

// The response check after a read: headers, status and cookies. False with the packet filled on an
// error status, a refused body, or a transport failure.
bool HttpCommunicator::parseHeadersAndSaveCookies() {
    Transfer* t = transfer_;
    if (!t) {
        dleLogger::logWarn("parseHeadersAndSaveCookies : no valid stream available");
        return false;
    }
    if (t->done && !t->decided) t->decide();
    responseHeaders_ = t->headers;
    lastStatusCode_ = static_cast<int32_t>(t->status);
    // Cookies are stored once and cleared, so a second check on the same transfer does not store
    // them again.
    if (sessions_ && !t->setCookies.empty()) {
        sessions_->storeCookies(t->setCookies);
        t->setCookies.clear();
    }
    if (t->rejected) {
        dleLogger::logError("%s (status %d)", t->rejectMessage.c_str(), static_cast<int>(t->status));
        setCurrentError(t->rejectKind, t->rejectCode, t->rejectMessage);
        return false;
    }
    if (t->done && t->result != CURLE_OK) {
        // For a tunnelled HTTPS request, a proxy's 407 arrives as the CONNECT code, not as the
        // status, so it is read from there.
        long connectCode = 0;
        curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode == 407) {
            lastStatusCode_ = 407;
            checkForHttpResponseErrors(407);
            return false;
        }
        if (t->status >= 400) {  // the answer was an error status that ended the exchange
            checkForHttpResponseErrors(t->status);
            return false;
        }
        long osErrno = 0;
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErrno);
        handleTransportError(t->result, osErrno);
        return false;
    }
    // A transfer still running with no status line yet is not an error.
    if (t->status == 0) return true;  // nothing received yet
    return !checkForHttpResponseErrors(t->status);
}

// Turns the preference off only when it is on and the scheme is HTTPS; true only when it changed
// it.
bool HttpCommunicator::vortaneHttpsSwitch() {
    if (preference_ && preference_->isVortaneDownload() && preference_->schemeType == 1) {
        preference_->switchVortaneDownloadOff();
        return true;
    }
    return false;
}

// A finished 407 answered with the proxy credentials: the request is sent again (at most twice) with the
// strongest scheme the proxy offers. For NTLM the process-wide handshake lock is held until the resent
// request's answer has begun. True when nothing was needed or a resend's answer is in.
bool HttpCommunicator::checkAuthFailAndRetry() {
    Transfer* t = transfer_;
    if (!t) return false;
    long connectCode = 0;
    if (t->done && t->result != CURLE_OK) curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const bool is407 = t->done && (t->status == 407 || connectCode == 407);
    if (!is407) {
        proxyAuthRequested_ = false;
        return true;
    }
    proxyAuthRequested_ = true;
    const std::string user = preference_ ? preference_->preferences.proxyUserName : std::string();
    const std::string password = preference_ ? preference_->preferences.proxyPassword : std::string();
    // Returning true here leaves the 407 to the response check, which reports it as a proxy
    // authentication error.
    if (user.empty() || t->authResends >= 2) return true;  // the response check reports the 407

    long scheme = 0;
    for (const auto& c : t->proxyChallenges) {
        // A challenge without a space, such as "NTLM", is taken whole. Example: "Basic realm=x"
        // and "Digest ..." choose digest; any NTLM offer wins over both.
        std::string name = StringUtils::ToLower(c.substr(0, c.find(' ')));
        if (name == "ntlm") scheme = CURLAUTH_NTLM;
        else if (name == "digest" && scheme != CURLAUTH_NTLM) scheme = CURLAUTH_DIGEST;
        else if (name == "basic" && scheme == 0) scheme = CURLAUTH_BASIC;
    }
    if (scheme == 0) {
        dleLogger::logTrace("Inside checkAuthFailAndRetry: AuthError");
        setCurrentError(ERROR_HTTP_PROXY_AUTH, 407, "The proxy asks for an authentication scheme that is not supported.");
        return false;
    }
    if (vortaneHttpsSwitch())
        dleLogger::logInfo("Switching VortaneDownload to Off as we are downloading over HTTPS and proxy is available");
    const bool ntlm = scheme == CURLAUTH_NTLM;
    if (ntlm && !t->ntlmHeld) {
        gNtlmLock.lock();
        t->ntlmHeld = true;
        const int now = ++gNtlmRunning;
        ++gNtlmCount;
        int seen = gNtlmMax;
        // compare_exchange_weak reloads seen on failure, so the loop ends once gNtlmMax is at
        // least now.
        while (now > seen && !gNtlmMax.compare_exchange_weak(seen, now)) {}
        dleLogger::logTrace("Inside checkAuthFailAndRetry: NTLM detected, acquired critical section");
    }
    // "DOMAIN\user": the domain goes to NTLM only, the other schemes get the plain user name.
    std::string name = user;
    size_t backslash = user.find('\\');
    if (backslash != std::string::npos && !ntlm) name = user.substr(backslash + 1);

    bool answered = true;
    while (t->authResends < 2) {
        ++t->authResends;
        // The handle is removed and added again, so the exchange restarts with the new
        // credentials.
        curl_multi_remove_handle(t->multi, t->easy);
        t->attached = false;
        curl_easy_setopt(t->easy, CURLOPT_PROXYAUTH, scheme);
        curl_easy_setopt(t->easy, CURLOPT_PROXYUSERNAME, name.c_str());
        curl_easy_setopt(t->easy, CURLOPT_PROXYPASSWORD, password.c_str());
        t->resetResponse();
        if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
            dleLogger::logTrace("Inside checkAuthFailAndRetry: AuthFail, readStream=NULL");
            answered = false;
            break;
        }
        t->attached = true;
        // Returns at the first body byte or at the end, so the loop below only sees a finished 407
        // when the answer was complete.
        waitForHeaders(timing_->headTimeout);
        long code = 0;
        if (t->done && t->result != CURLE_OK) curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &code);
        if (!(t->done && (t->status == 407 || code == 407))) break;
    }
    // The NTLM lock is released once the resend's answer has begun, or the resends have run out.
    if (t->ntlmHeld) {
        dleLogger::logTrace("Inside checkAuthFailAndRetry: Releasing NTLM critical section");
        t->ntlmHeld = false;
        --gNtlmRunning;
        gNtlmLock.unlock();
    }
    // False only when the handle could not be added again; the scheme check above is the other
    // false path.
    return answered;
}

// The size is read from Content-Length. A success without that header yields size 0 with true; for
// example "1048576" gives 1048576.
bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
    size = 0;
    if (!initialised_) {
        setCurrentError(ERROR_NOT_INITIALIZED, 0, "");
        return false;
    }
    std::lock_guard<std::mutex> guard(streamMutex_);
    std::string url = getUrlNativeString("", "");
    if (!preference_->headCallPath.empty()) {
        url = getUrlNativeString("", preference_->headCallPath);
        dleLogger::logInfo("setting head call url as %s", url.c_str());
    }
    if (!sendRequest(url, Method::Head, {}, false, 0, 0)) return false;
    // This waits one second longer than the limit given to libcurl for the HEAD request.
    waitForHeaders(timing_->headTimeout + std::chrono::seconds(1));
    // The result is not checked; the response check below reports the last answer or error.
    checkAuthFailAndRetry();
    // A HEAD call still running at this point is reported as a timeout.
    if (!transfer_ || !transfer_->done) {
        handleErrorDomainPosixError(ETIMEDOUT);
        closeStream();
        return false;
    }
    const bool ok = parseHeadersAndSaveCookies();
    if (ok) {
        std::string length;
        getResponseHeader("Content-Length", length);
        size = strtoull(length.c_str(), nullptr, 10);
    }
    closeStream();
    return ok;
}

bool HttpCommunicator::createAndSendRequest(const std::string& path) {
    if (!initialised_) {
        setCurrentError(ERROR_NOT_INITIALIZED, 0, "");
        return false;
    }
    std::lock_guard<std::mutex> guard(streamMutex_);
    if (!sendRequest(getUrlNativeString("", path), Method::Head, {}, false, 0, 0)) return false;
    waitForHeaders(timing_->headTimeout + std::chrono::seconds(1));
    if (!checkAuthFailAndRetry()) {
        closeStream();
        return false;
    }
    if (!transfer_ || !transfer_->done) {
        handleErrorDomainPosixError(ETIMEDOUT);
        closeStream();
        return false;
    }
    parseHeadersAndSaveCookies();
    // True for any answer, even an error status. The saved response headers survive closeStream,
    // so callers read them afterwards.
    const bool gotHeaders = transfer_->status != 0 || !responseHeaders_.empty();
    closeStream();
    return gotHeaders;
}

// Example: for fileSize 1000 it asks for 998-999 and requires status 206 with Content-Length "2".
// A size of 0 or 1 cannot hold a two-byte range, so it is assumed to be supported.
bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t fileSize, bool sendHeadAgain) {
    if (sendHeadAgain) {
        dleLogger::logTrace("Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
        const std::string path = preference_ && !preference_->headCallPath.empty() ? preference_->headCallPath
                                                                                     : (preference_ ? preference_->serverPath : "");
        if (!createAndSendRequest(path)) {
            dleLogger::logError("Inside checkByteRangeAcceptanceByServer. Unable to send HEAD request again.");
            return false;
        }
    }
    std::string acceptRanges;
    getResponseHeader("Accept-Ranges", acceptRanges);
    dleLogger::logTrace("Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the Firewall/Proxy "
                        "is there in network",
                        acceptRanges.c_str());
    if (fileSize <= 1) {
        dleLogger::logTrace("Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is supported");
        return true;
    }
    const auto start = std::chrono::steady_clock::now();
    int attempts = 0;
    // The probe answer must be a plain 206 of exactly the two bytes; the entity tag is not checked here.
    const std::string savedETag = expectedETag_;
    expectedETag_.clear();
    bool result = false;
    for (;;) {
        // A failed send is only logged; it shows up below as a failed read, because no transfer
        // exists.
        bool sent = initHttpDownload(fileSize - 2, fileSize - 1);
        dleLogger::logTrace("Inside checkByteRangeAcceptanceByServer. initHttpDownload API return status: %d", sent ? 1 : 0);
        unsigned char byte = 0;
        uint64_t got = 0;
        // maxBytes is 1, so one byte is enough to leave the wait. Any further byte waits in spill
        // and goes with the cancel after the loop.
        int status = downloadRemainingData(&byte, got, false, 1);
        const auto readStart = std::chrono::steady_clock::now();
        bool timedOut = false;
        while (status == HTTP_MORE_DATA_AVAILABLE && got == 0) {
            if (std::chrono::steady_clock::now() - readStart > timing_->rangeProbeTimeout) {
                dleLogger::logError("Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from the loop.");
                timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            status = downloadRemainingData(&byte, got, false, 1);
        }
        if (timedOut) {
            dleLogger::logTrace("Inside checkByteRangeAcceptanceByServer. Two byte call failed to succeed. Falling back to single stream.");
            break;
        }
        if (status == READ_FAILED || status == READ_NOT_INITIALIZED) {
            // A 200 or another range is an answer, not an intermittent error: no ranges.
            const InternalErrorPacket packet = getCurrentError();
            const bool transient = packet.type == ERROR_HTTP_CONNECTION_ERR || packet.type == ERROR_HTTP_TIMEOUT ||
                                   packet.type == ERROR_HTTP_INTERMITTENT || packet.type == ERROR_HTTP_SERVER_UNREACHABLE;
            // A transient kind that carries 200 or 206 comes from a refused body, meaning the
            // server answered with the whole file or another range. That is an answer, not an
            // error.
            if (!transient || packet.code == 200 || packet.code == 206) {
                dleLogger::logInfo("Unknown error occurred in 2byte call. Breaking from loop");
                break;
            }
            dleLogger::logWarn("Byte-Range Call: some intermittent error while fetching remote file size. Retrying now. "
                               "Error code is %d and error type is %d",
                               static_cast<int>(packet.code), static_cast<int>(packet.type));
            std::this_thread::sleep_for(timing_->probeRetryWait);
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            // attempts reaches 4 after four failures, so at most five requests are sent unless
            // rangeProbeTotal runs out first.
            if (attempts > 3 || elapsed > timing_->rangeProbeTotal) {
                dleLogger::logWarn("Byte-Range Call: Retry Count: %d reached for byte and total time taken in seconds is %d",
                                   attempts + 1, static_cast<int>(elapsed.count()));
                break;
            }
            ++attempts;
            // cancelCurrentDownload leaves cancelled_ set and initialised_ cleared, so init must
            // follow before the next request.
            cancelCurrentDownload();
            init(sessions_, preference_);
            continue;
        }
        std::string length;
        getResponseHeader("Content-Length", length);
        result = lastStatusCode_ == 206 && length == "2";
        if (!result)
            dleLogger::logWarn("Status Code: %d and Content-Length: %s does not match the criteria of byte range "
                               "acceptance by server",
                               lastStatusCode_, length.c_str());
        break;
    }
    // The closing cancel and init discard the probe's transfer and leave the communicator ready
    // for the download jobs, with the saved tag back in place.
    cancelCurrentDownload();
    init(sessions_, preference_);
    expectedETag_ = savedETag;
    return result;
}

bool HttpCommunicator::initHttpDownload(uint64_t first, uint64_t last) {
    if (!initialised_) {
        setCurrentError(ERROR_NOT_INITIALIZED, 0, "");
        return false;
    }
    std::lock_guard<std::mutex> guard(streamMutex_);
    // While a request is active, further calls return true without starting another one.
    if (requestActive_) return true;
    std::vector<std::pair<std::string, std::string>> headers{
        {"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
    // A strong entity tag makes a changed file answer with the whole file instead of a mixed range.
    if (!expectedETag_.empty() && expectedETag_.compare(0, 2, "W/") != 0) headers.emplace_back("If-Range", expectedETag_);
    if (sendRequest(getUrlNativeString("", ""), Method::Get, headers, true, first, last)) requestActive_ = true;
    return requestActive_;
}

// Without a range, the answer is not checked against an entity tag or for a 206 status.
bool HttpCommunicator::initIndefiniteHttpDownload() {
    if (!initialised_) {
        setCurrentError(ERROR_NOT_INITIALIZED, 0, "");
        return false;
    }
    std::lock_guard<std::mutex> guard(streamMutex_);
    if (requestActive_) return true;
    if (sendRequest(getUrlNativeString("", ""), Method::Get, {}, false, 0, 0)) {
        requestActive_ = true;
        dleLogger::logTrace("Stream status %d", 1);
    }
    return requestActive_;
}

int HttpCommunicator::downloadRemainingDataWithSize(unsigned char* buffer, uint64_t& bytesRead, bool flag,
                                                    uint64_t maxBytes, uint64_t) {
    return downloadRemainingData(buffer, bytesRead, flag, maxBytes);
}

// Returns READ_COMPLETE, HTTP_MORE_DATA_AVAILABLE, READ_FAILED or READ_NOT_INITIALIZED, with
// bytesRead set only for data actually copied. cancelled_ is tested before and after taking the
// lock.
int HttpCommunicator::downloadRemainingData(unsigned char* buffer, uint64_t& bytesRead, bool, uint64_t maxBytes) {
    bytesRead = 0;
    if (cancelled_) return READ_FAILED;
    std::lock_guard<std::mutex> guard(streamMutex_);
    if (cancelled_ || !transfer_) return READ_FAILED;
    if (!initialised_) {
        setCurrentError(ERROR_NOT_INITIALIZED, 0, "");
        return READ_NOT_INITIALIZED;
    }
    readInProgress_ = true;
    // Clears readInProgress_ on every return path.
    struct Leave {
        std::atomic<bool>& flag;
        ~Leave() { flag = false; }
    } leave{readInProgress_};
    Transfer* t = transfer_;

    // Bytes left over from an earlier chunk come first.
    if (!t->spill.empty()) {
        // Example: with 12 KiB in spill and maxBytes of 8 KiB, 8 KiB go out now and 4 KiB on the
        // next call.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(t->spill.size(), maxBytes));
        memcpy(buffer, t->spill.data(), n);
        t->spill.erase(0, n);
        bytesRead = n;
        if (t->spill.empty() && t->done) {
            // The last bytes are handed out; the end counts only when the exchange itself ended well.
            const bool ok = parseHeadersAndSaveCookies();
            closeStream();
            requestActive_ = false;
            return ok ? READ_COMPLETE : READ_FAILED;
        }
        return HTTP_MORE_DATA_AVAILABLE;
    }
    t->target = buffer;
    t->room = maxBytes;
    t->got = 0;
    // Waits up to ten rounds of readWait in 100 ms pumps, and stops at the first byte, at the end
    // or on a cancel.
    for (int wait = 0; wait < 10 && !t->done && t->got == 0 && !cancelled_; ++wait) {
        const auto until = std::chrono::steady_clock::now() + timing_->readWait;
        while (!t->done && t->got == 0 && !cancelled_ && std::chrono::steady_clock::now() < until)
            pump(std::chrono::milliseconds(100));
    }
    // Whatever else is already waiting in the socket is taken too, as long as the buffer has room.
    while (t->got > 0 && !t->done && t->got < t->room && t->spill.empty() && !cancelled_) {
        const uint64_t before = t->got;
        pump(std::chrono::milliseconds(0));
        if (t->got == before) break;
    }
    // With target cleared, bytes that arrive between reads go to spill rather than to a buffer the
    // caller may reuse.
    t->target = nullptr;
    if (cancelled_) return READ_FAILED;
    // A finished 407 is answered with credentials here, before the response is judged.
    if (t->done && !checkAuthFailAndRetry()) {
        closeStream();
        requestActive_ = false;
        return READ_FAILED;
    }
    if (!t->done && t->got == 0) return HTTP_MORE_DATA_AVAILABLE;  // nothing yet; the caller asks again
    if (!parseHeadersAndSaveCookies()) {
        closeStream();
        requestActive_ = false;
        return READ_FAILED;
    }
    bytesRead = t->got;
    // More follows while the exchange runs or spill still holds bytes; the stream is closed only
    // after both are finished.
    if (!t->done || !t->spill.empty()) return HTTP_MORE_DATA_AVAILABLE;
    closeStream();
    requestActive_ = false;
    return READ_COMPLETE;
}

// May be called from another thread. cancelLock_ lets only the first call act, and later calls
// return true until init clears cancelled_. cancelled_ is set before streamMutex_ is taken, so a
// reader inside its wait loops lets go of the lock.
bool HttpCommunicator::cancelCurrentDownload() {
    std::lock_guard<std::mutex> cancelGuard(cancelLock_);
    if (cancelled_) return true;
    initialised_ = false;
    cancelled_ = true;
    // The owner leaves its wait within one poll slice; only then is the transfer released.
    std::lock_guard<std::mutex> guard(streamMutex_);
    requestActive_ = false;
    closeStream();
    return true;
}
