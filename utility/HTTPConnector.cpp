/*
 * Sends HTTP and HTTPS requests through libcurl over the system proxy, masking secrets in its log
 * lines and answering proxy and server authentication challenges. sendHTTPRequest checks its
 * arguments, then calls executeHTTPRequest, which builds the curl handle once per Call, sets the
 * proxy and timeout on each attempt, runs the attempt through its own multi handle and maps the
 * outcome to a result code. A result of 190 (a proxy 407) makes applyAuthenticationCredentials set
 * credentials for the scheme the challenge offers before the request is retried on the same
 * handle. Attempt gathers headers and body from curl's callbacks and keeps only the last answer of
 * a transfer. Each attempt registers a cancel port named from a fresh GUID in a process-wide map,
 * so SendCancelPortMessage can flag that attempt and wake its poll loop.
 */
#include "utility/HTTPConnector.h"

#include "platform/CurlTls.h"
#include "platform/PlatformSettings.h"
#include "platform/SystemProxy.h"
#include "utility/Logger.h"
#include "utility/OSUtils.h"
#include "utility/StringUtils.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace TavixUtils {
namespace {

// The component tag passed to every LibLog call in this file.
const char* const kComponent = "HTTPConnector";
// The largest answer body kept in memory unless the platform setting `http_body_limit` (bytes) says
// otherwise: far above any answer of the services this client talks to.
constexpr uint64_t kDefaultBodyLimit = 64ull << 20;
// A port's name is this prefix followed by the attempt's GUID; SendCancelPortMessage looks up that
// full name.
const char* const kPortPrefix = "Cancel Port";

// Set by the first cancel message of the process and never reset.
std::atomic<unsigned char> gCancelled{0};

// std::call_once runs curl_global_init exactly once, even when connectors are built on several
// threads.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- masking of secrets in log lines -------------------------------------------------------------

bool sensitiveName(const std::string& name) {
    // The match ignores case. A name is sensitive if it contains any listed part (for example
    // "X-Auth-Token" or "sessionId"), is exactly "code", "key" or "pwd", or ends in "_key" or
    // "-key". "monkey" is therefore not masked.
    std::string n = StringUtils::ToLower(name);
    static const char* const parts[] = {"token", "secret", "password", "passwd", "apikey", "api_key", "api-key",
                                        "authorization", "cookie", "session", "signature", "credential"};
    for (const char* p : parts)
        if (n.find(p) != std::string::npos) return true;
    return n == "code" || n == "key" || n == "pwd" ||
           (n.size() > 4 && (n.compare(n.size() - 4, 4, "_key") == 0 || n.compare(n.size() - 4, 4, "-key") == 0));
}

const char* const kMask = "****";

// The address with user information and the values of sensitive query parameters masked.
std::string maskUrl(const std::string& url) {
    std::string out = url;
    size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        size_t hostStart = scheme + 3;
        size_t hostEnd = out.find_first_of("/?#", hostStart);
        size_t at = out.rfind('@', hostEnd == std::string::npos ? out.size() : hostEnd);
        if (at != std::string::npos && at >= hostStart) out.replace(hostStart, at - hostStart, kMask);
    }
    // Each '&'-separated query item with a sensitive name keeps "name=" and has its value masked;
    // "?a=1&token=x#f" becomes "?a=1&token=****#f". Items without '=' and the fragment are kept
    // unchanged.
    size_t q = out.find('?');
    if (q == std::string::npos) return out;
    size_t hash = out.find('#', q);
    std::string query = out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    std::string rest = hash == std::string::npos ? std::string() : out.substr(hash);
    std::string masked;
    size_t start = 0;
    // The <= bound also emits the empty item after a trailing '&', so "a=1&" is rebuilt as "a=1&".
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        std::string item = query.substr(start, amp - start);
        size_t eq = item.find('=');
        if (eq != std::string::npos && sensitiveName(item.substr(0, eq))) item = item.substr(0, eq + 1) + kMask;
        masked += (start == 0 ? "" : "&") + item;
        start = amp + 1;
    }
    return out.substr(0, q + 1) + masked + rest;
}

// Produces one "name : value" line per header, with the values of sensitive names masked. With
// dropAuthorization, the Authorization header (any case) is left out entirely; logRequest uses
// that form.
std::string headerText(const std::map<std::string, std::string>& headers, bool dropAuthorization) {
    std::string text;
    for (const auto& [name, value] : headers) {
        std::string lower = StringUtils::ToLower(name);
        if (dropAuthorization && lower == "authorization") continue;
        text += name + " : " + (sensitiveName(name) ? std::string(kMask) : value) + "\n";
    }
    return text;
}

// ---- the cancel ports of the process -------------------------------------------------------------

struct PortEntry {
    // cancelled points at a local in executeHTTPRequest and multi at that attempt's multi handle.
    // Both are valid only while the entry is in the map, and executeHTTPRequest erases it before
    // they go out of scope.
    std::atomic<bool>* cancelled;
    CURLM* multi;
};

// Guards the port map and the use of an entry's pointers in SendCancelPortMessage.
std::mutex gPortsMutex;
// The map is built on first use and shared by all connectors in the process.
std::map<std::string, PortEntry>& ports() {
    static std::map<std::string, PortEntry> map;
    return map;
}

// ---- small helpers -------------------------------------------------------------------------------

} // namespace

// One attempt's transfer state, filled by curl's callbacks.
struct HTTPConnector::Attempt {
    // A later header with the same name (exact case) overwrites the earlier one.
    std::map<std::string, std::string> headers;
    std::vector<std::string> proxyChallenges;
    std::vector<std::string> serverChallenges;
    std::string body;
    // The number after the status line's first space: "HTTP/1.1 407 ..." gives 407. It is 0 if no
    // status line arrived.
    long status = 0;
    bool headerComplete = false;
    uint64_t bodyLimit = kDefaultBodyLimit;
    bool bodyTooLarge = false;  // the body passed bodyLimit: the transfer was stopped

    // curl calls this once per header line, CRLF included. Returning n keeps the transfer going.
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* a = static_cast<Attempt*>(self);
        size_t n = size * count;
        std::string line(data, n);
        if (line.compare(0, 5, "HTTP/") == 0) {
            // A new answer (after a 100, a proxy's CONNECT answer or an authentication round):
            // only the last one counts.
            a->headers.clear();
            a->proxyChallenges.clear();
            a->serverChallenges.clear();
            a->body.clear();
            a->headerComplete = false;
            size_t sp = line.find(' ');
            a->status = sp == std::string::npos ? 0 : strtol(line.c_str() + sp + 1, nullptr, 10);
            return n;
        }
        std::string t = StringUtils::Trim(line);
        // A line that is empty after trimming ends the header block.
        if (t.empty()) {
            a->headerComplete = true;
            return n;
        }
        size_t colon = t.find(':');
        if (colon == std::string::npos) return n;
        std::string name = StringUtils::Trim(t.substr(0, colon)), value = StringUtils::Trim(t.substr(colon + 1));
        if (name.empty()) return n;
        // The name is stored as sent, and lookups into this map compare case exactly.
        a->headers[name] = value;
        std::string lower = StringUtils::ToLower(name);
        // Unlike the map, every challenge header is kept, in arrival order.
        if (lower == "proxy-authenticate") a->proxyChallenges.push_back(value);
        if (lower == "www-authenticate") a->serverChallenges.push_back(value);
        return n;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* a = static_cast<Attempt*>(self);
        const size_t n = size * count;
        // The room left is computed as limit minus min(size, limit), so the subtraction never
        // wraps. With a limit of 100 and 90 bytes held, a 20-byte chunk stops the transfer.
        if (n > a->bodyLimit - std::min<uint64_t>(a->body.size(), a->bodyLimit)) {
            a->bodyTooLarge = true;
            a->body.clear();
            return 0;  // stops the transfer (a write error)
        }
        a->body.append(data, n);
        return n;
    }
};

// What lives for one sendHTTPRequest call: the request "message" (the curl handle with its options,
// credentials included) and its header list.
struct HTTPConnector::Call {
    // Created on the first executeHTTPRequest and reused by every retry of the call, so options
    // and credentials set on it persist.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    // The final header list is kept so buildHeaderList can rebuild it when ntlmProxy changes.
    std::vector<std::pair<std::string, std::string>> headers;
    bool https = false;
    bool ntlmProxy = false;
    // Handed to ApplyTlsVerification when the handle is built.
    std::string caBundle;
    Attempt attempt;

    // The header list for curl. NTLM authenticates a connection, not a request: while an NTLM proxy
    // is answered for an http address, "Connection: close" would end the proxy connection between the
    // handshake's legs, so it is left out then (each attempt has its own connection cache, closed when the attempt ends).
    void buildHeaderList() {
        // The old list is freed and the option repointed at the new one, so curl never holds a
        // freed list.
        if (headerList) curl_slist_free_all(headerList);
        headerList = nullptr;
        bool hasAccept = false;
        for (const auto& h : headers) {
            std::string lower = StringUtils::ToLower(h.first);
            if (lower == "connection" && ntlmProxy && !https) continue;
            headerList = curl_slist_append(headerList, (h.first + ": " + h.second).c_str());
            if (lower == "accept") hasAccept = true;
        }
        // No headers of curl's own beyond Host.
        if (!hasAccept) headerList = curl_slist_append(headerList, "Accept:");
        headerList = curl_slist_append(headerList, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    }
    ~Call() {
        if (headerList) curl_slist_free_all(headerList);
        if (easy) curl_easy_cleanup(easy);
    }
};

// Ensures global initialisation happens before any handle exists.
HTTPConnector::HTTPConnector() { initCurl(); }

HTTPConnector::~HTTPConnector() = default;

void HTTPConnector::setLogger(tavix::Logger* logger) { logger_ = logger; }

bool HTTPConnector::setProxyCredentials(const std::string& userName, const std::string& password) {
    // An empty user name is rejected and the earlier credentials are kept; an empty password is
    // accepted.
    if (userName.empty()) {
        LibLog(logger_, tavix::TRACE, kComponent, "Empty userName while setting proxy credentials for HTTP request");
        return false;
    }
    proxyUserName_ = userName;
    proxyPassword_ = password;
    return true;
}

// lastStatus_ changes only when an attempt ends with a status line, so after a network failure it
// still holds an earlier status.
int64_t HTTPConnector::getHTTPResponseCode() { return lastStatus_; }

std::string HTTPConnector::AddQueryParamsToUrl(const std::string& url,
                                               const std::multimap<std::string, std::string>& params) {
    return URLUtils::addQueryParamsToUrl(url, params);
}

std::string HTTPConnector::getCancelPortGUID() {
    // cancelPortGUID_ is replaced before each attempt. The value read here, with kPortPrefix,
    // names the port of the attempt currently running.
    std::lock_guard<std::mutex> lock(guidMutex_);
    return cancelPortGUID_;
}

bool HTTPConnector::SendCancelPortMessage(const std::string& portName, int32_t messageId) {
    std::lock_guard<std::mutex> lock(gPortsMutex);
    auto it = ports().find(portName);
    if (it == ports().end()) return false;
    // Ids other than 1 are acknowledged and have no effect.
    if (messageId != 1) return true;
    // gCancelled is never reset, so every later unfinished attempt in the process reports 5
    // instead of 2.
    gCancelled = 1;
    it->second.cancelled->store(true);
    // Waking the poll lets the loop see the flag without waiting out its one-second timeout.
    curl_multi_wakeup(it->second.multi);
    // A second message to the same name then returns false.
    ports().erase(it);  // the port is invalidated by the message
    return true;
}

void HTTPConnector::logRequest(const HTTPRequest& request) {
    std::string address = request.url + (request.port ? ":" + std::to_string(request.port) : "") + request.path;
    LibLog(logger_, tavix::INFO, kComponent,
           "Sending HTTP request message: Method: %s || URL: %s || Timeout: %d || Compression: %s || Request "
           "headers: %s",
           request.method.c_str(), maskUrl(address).c_str(), request.timeout, request.compression ? "true" : "false",
           headerText(request.headers, true).c_str());
}

void HTTPConnector::logResponse(const HTTPRequest& request, const std::map<std::string, std::string>& headers) {
    std::string address = request.url + (request.port ? ":" + std::to_string(request.port) : "") + request.path;
    // lastStatus_ may belong to an earlier request if this one got no status line.
    LibLog(logger_, tavix::INFO, kComponent, "Received HTTP response:\nURL = %s\nResponse code = %d\nResponse headers:\n%s",
           maskUrl(address).c_str(), static_cast<int>(lastStatus_), headerText(headers, false).c_str());
}

void HTTPConnector::logProxyConfiguration() {
    // The system proxy settings are read afresh each time.
    tavix::platform::SystemProxyConfig config = tavix::platform::CurrentSystemProxy();
    const std::pair<const tavix::platform::ProxyEntry*, const char*> kinds[] = {{&config.http, "http"},
                                                                                {&config.https, "https"}};
    for (const auto& [entry, name] : kinds) {
        if (!entry->enabled) continue;
        LibLog(logger_, tavix::INFO, kComponent, "Proxy Detected - Direct (%s)", name);
        if (!entry->host.empty() && entry->port)
            LibLog(logger_, tavix::INFO, kComponent, "Proxy URL: %s:%d", entry->host.c_str(), entry->port);
    }
    // When both are on, only WPAD is logged, not PAC.
    if (config.autoDiscovery) {
        LibLog(logger_, tavix::INFO, kComponent, "Proxy Detected - WPAD");
    } else if (config.autoConfig) {
        LibLog(logger_, tavix::INFO, kComponent, "Proxy Detected - PAC");
        if (!config.autoConfigAddress.empty())
            LibLog(logger_, tavix::INFO, kComponent, "Proxy URL: %s", maskUrl(config.autoConfigAddress).c_str());
    }
    if (!config.http.enabled && !config.https.enabled && !config.autoDiscovery && !config.autoConfig)
        LibLog(logger_, tavix::INFO, kComponent, "No default proxy present on machine");
}

bool HTTPConnector::applyAuthenticationCredentials(Call& call, bool proxy, const std::string& userName,
                                                   const std::string& password) {
    // The challenges come from the latest attempt's answer: Proxy-Authenticate for a proxy,
    // WWW-Authenticate otherwise.
    const std::vector<std::string>& challenges = proxy ? call.attempt.proxyChallenges : call.attempt.serverChallenges;
    if (challenges.empty() || !call.easy) {
        LibLog(logger_, tavix::ERROR, kComponent,
               "Failed to create authentication object from response in applyAuthenticationCredentials");
        return false;
    }
    // The strongest scheme the challenge offers.
    long scheme = 0;
    // The scheme is the text before the first space, lowercased. NTLM outranks Digest, which
    // outranks Basic, whatever the order: "Basic realm=x" plus "NTLM" gives NTLM. Other schemes
    // are ignored.
    for (const auto& c : challenges) {
        std::string name = StringUtils::ToLower(c.substr(0, c.find(' ')));
        if (name == "ntlm") scheme = CURLAUTH_NTLM;
        else if (name == "digest" && scheme != CURLAUTH_NTLM) scheme = CURLAUTH_DIGEST;
        else if (name == "basic" && scheme == 0) scheme = CURLAUTH_BASIC;
    }
    if (scheme == 0) {
        LibLog(logger_, tavix::ERROR, kComponent,
               "Failed to create proxy authentication object. Stream error: %d, %d in applyAuthenticationCredentials",
               68, 0);
        return false;
    }
    // "DOMAIN\user": the domain only goes to a scheme that has one.
    std::string user = userName;
    size_t backslash = userName.find('\\');
    // "CORP\alice" is kept whole for NTLM and becomes "alice" for Digest or Basic.
    if (backslash != std::string::npos && scheme != CURLAUTH_NTLM) user = userName.substr(backslash + 1);
    CURLcode rc;
    if (proxy) {
        // Switching to an NTLM proxy rebuilds the header list once, dropping "Connection: close"
        // for http addresses.
        if (scheme == CURLAUTH_NTLM && !call.ntlmProxy) {
            call.ntlmProxy = true;
            call.buildHeaderList();
        }
        // These options stay on the handle for the next executeHTTPRequest with the same Call.
        rc = curl_easy_setopt(call.easy, CURLOPT_PROXYAUTH, scheme);
        if (rc == CURLE_OK) rc = curl_easy_setopt(call.easy, CURLOPT_PROXYUSERNAME, user.c_str());
        if (rc == CURLE_OK) rc = curl_easy_setopt(call.easy, CURLOPT_PROXYPASSWORD, password.c_str());
    } else {
        rc = curl_easy_setopt(call.easy, CURLOPT_HTTPAUTH, scheme);
        if (rc == CURLE_OK) rc = curl_easy_setopt(call.easy, CURLOPT_USERNAME, user.c_str());
        if (rc == CURLE_OK) rc = curl_easy_setopt(call.easy, CURLOPT_PASSWORD, password.c_str());
    }
    if (rc != CURLE_OK) {
        LibLog(logger_, tavix::ERROR, kComponent,
               "Failed to apply credentials to authenticate. Stream error: %d, %d in applyAuthenticationCredentials",
               70, static_cast<int>(rc));
        return false;
    }
    return true;
}

// Returns 0 on success. Otherwise it returns 5 for an unusable address, setup failure or a cancel;
// 2 for an unfinished or timed-out transfer; a mapped curl or TLS code; 190 for a proxy 407; or
// the HTTP status itself for 400 to 599.
int HTTPConnector::executeHTTPRequest(Call& call, const HTTPRequest& request,
                                      std::map<std::string, std::string>& responseHeaders, std::string& responseBody) {
    std::string address = request.url + (request.port ? ":" + std::to_string(request.port) : "") + request.path;
    LibLog(logger_, tavix::DEBUG, kComponent, "URL: %s", maskUrl(address).c_str());
    logProxyConfiguration();

    // The request message: made once per call; later attempts reuse it with what was applied to it.
    if (!call.easy) {
        // curl's URL parser must accept the address with an http or https scheme and no line
        // break. Otherwise 5 is returned before any handle exists, so call.easy stays null.
        std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
        char* scheme = nullptr;
        bool usable = parsed && curl_url_set(parsed.get(), CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
                      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
        std::string s = scheme ? StringUtils::ToLower(scheme) : std::string();
        if (scheme) curl_free(scheme);
        if (!usable || (s != "http" && s != "https") || StringUtils::HasLineBreak(address)) return 5;
        call.easy = curl_easy_init();
        if (!call.easy) return 5;
        CURL* e = call.easy;
        curl_easy_setopt(e, CURLOPT_URL, address.c_str());
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // 3xx answers are returned as they are and end with result 0.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Redirects are not followed; the bound also limits the rounds of one authentication handshake.
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        tavix::platform::ApplyTlsVerification(e, call.caBundle);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Attempt::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &call.attempt);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Attempt::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &call.attempt);

        // Method and body: a body goes only with POST and PUT, with its length right-aligned in five.
        bool withBody = (request.method == "POST" || request.method == "PUT") && !request.body.empty();
        if (request.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (withBody) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // CURLOPT_POSTFIELDS keeps only the pointer, so request.body must stay unchanged
            // across retries; sendHTTPRequest passes the same request to each one.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        // Headers: the defaults the map lacks (exact names), then the map in key order; a later header
        // replaces an earlier one of the same name (names compared without case).
        std::vector<std::pair<std::string, std::string>> list;
        auto setHeader = [&](const std::string& name, const std::string& value) {
            // Empty names or values are dropped without a log. A name holding a colon, or any line
            // break, is logged (masked if sensitive) and skipped.
            if (name.empty() || value.empty()) return;
            if (StringUtils::HasLineBreak(name) || StringUtils::HasLineBreak(value) || name.find(':') != std::string::npos) {
                LibLog(logger_, tavix::WARN, kComponent, "Header %s with a line break or colon in its name skipped",
                       sensitiveName(name) ? kMask : name.c_str());
                return;
            }
            for (auto& h : list)
                if (StringUtils::ToLower(h.first) == StringUtils::ToLower(name)) {
                    h = {name, value};
                    return;
                }
            list.emplace_back(name, value);
        };
        const std::pair<const char*, const char*> defaults[] = {
            {"User-Agent", "Lumivex"}, {"Content-Type", "text/xml; charset=utf-8"}, {"Connection", "close"}};
        // A default is added only when the map lacks that exact name. A caller's "user-agent" then
        // still replaces "User-Agent" in place, through the case-insensitive match in setHeader.
        for (const auto& [name, value] : defaults)
            if (!request.headers.count(name)) setHeader(name, value);
        // Compression only asks for encodings; the decoding below handles gzip alone.
        if (request.compression && !request.headers.count("Accept-Encoding")) setHeader("Accept-Encoding", "compress, gzip");
        for (const auto& [name, value] : request.headers) setHeader(name, value);
        if (withBody) {
            char length[32];
            // 42 bytes give "   42"; larger lengths print in full. This replaces any
            // Content-Length the caller set.
            snprintf(length, sizeof(length), "%5d", static_cast<int>(request.body.size()));
            setHeader("Content-Length", length);
        }
        call.headers = list;
        call.https = StringUtils::ToLower(address.substr(0, 8)) == "https://";
        call.buildHeaderList();
    }
    CURL* e = call.easy;

    // The system proxy, set explicitly every attempt ("" for none, so no environment variable counts).
    tavix::platform::SystemProxyConfig proxy = tavix::platform::CurrentSystemProxy();
    bool https = StringUtils::ToLower(address.substr(0, 8)) == "https://";
    std::string proxyUrl = tavix::platform::ProxyUrl(https ? proxy.https : proxy.http);
    std::string bypass = tavix::platform::ProxyBypassList(proxy);
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, bypass.c_str());
    // A timeout of 0 or less becomes 1 ms, so the transfer times out at once and is reported as 2.
    long timeoutMs = request.timeout > 0 ? static_cast<long>(request.timeout) * 1000L : 1L;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);

    // The reset keeps the previous answer's headers and body out of this attempt; the callbacks
    // still point at call.attempt.
    call.attempt = Attempt{};
    // 0 or a negative setting keeps the default limit.
    const long long limit = tavix::platform::PlatformSettings::instance().getInt("http_body_limit", 0);
    if (limit > 0) call.attempt.bodyLimit = static_cast<uint64_t>(limit);
    // A fresh multi handle is used for each attempt; the easy handle is added and then removed so
    // the next attempt can reuse it.
    CURLM* multi = curl_multi_init();
    if (!multi) return 5;
    curl_multi_add_handle(multi, e);
    std::atomic<bool> cancelled{false};
    std::string guid;
    {
        std::lock_guard<std::mutex> lock(guidMutex_);
        guid = cancelPortGUID_;
    }
    std::string portName = std::string(kPortPrefix) + guid;
    {
        std::lock_guard<std::mutex> lock(gPortsMutex);
        // The entry is registered before the transfer loop, so a cancel can arrive at any point
        // while the transfer runs.
        ports()[portName] = PortEntry{&cancelled, multi};
    }

    bool finished = false;
    CURLcode code = CURLE_OK;
    while (!finished && !cancelled) {
        int running = 0;
        // A failure of the multi interface counts as CURLE_FAILED_INIT and ends in the default
        // result, 70.
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            finished = true;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                finished = true;
            }
        }
        if (finished || cancelled) break;
        // Waits up to 1000 ms for activity or for curl_multi_wakeup from a cancel.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(gPortsMutex);
        // The entry may already be gone after a cancel; erasing a missing key does nothing.
        ports().erase(portName);
    }
    curl_multi_remove_handle(multi, e);
    curl_multi_cleanup(multi);

    // Stream states as the log reports them: 2 open (not finished), 5 at end, 7 error.
    long connectCode = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // When the proxy answers CONNECT with 407, curl ends with an error, yet the attempt counts as
    // at end. The 407 status line has reached onHeader, so the 190 path and its credential retry
    // still run.
    bool proxyRefusedTunnel = finished && code != CURLE_OK && connectCode == 407;
    bool atEnd = finished && (code == CURLE_OK || proxyRefusedTunnel);
    bool stillOpen = !finished || code == CURLE_OPERATION_TIMEDOUT;
    // For example, a cancel before completion leaves finished false, giving stream status 2 and
    // result 5.
    int streamStatus = stillOpen ? 2 : atEnd ? 5 : 7;
    LibLog(logger_, tavix::DEBUG, kComponent, "HTTP stream status received: %d.", streamStatus);

    int result = 0;
    if (stillOpen) {
        result = gCancelled ? 5 : 2;
    } else if (!atEnd) {
        switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: result = 66; break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: result = 65; break;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP_RETURNED_ERROR:
        case CURLE_TOO_MANY_REDIRECTS: result = 68; break;
        case CURLE_PROXY: result = 69; break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: result = 5; break;
        // The TLS verification result decides the code: an expired certificate gives 99,
        // self-signed 97, an unknown issuer 98, and anything else 70.
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = 0;
            curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
            if (verify == X509_V_ERR_CERT_HAS_EXPIRED)
                result = 99;
            else if (verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)
                result = 97;
            else if (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                     verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE)
                result = 98;
            else
                result = 70;
            break;
        }
        default: result = 70; break;
        }
        LibLog(logger_, tavix::ERROR, kComponent, "Stream error: %d, %d", result, static_cast<int>(code));
        if (call.attempt.bodyTooLarge)
            LibLog(logger_, tavix::ERROR, kComponent, "The response body is larger than %llu bytes; it was not read",
                   static_cast<unsigned long long>(call.attempt.bodyLimit));
    } else {
        Attempt& a = call.attempt;
        // Reaching the end without a status line leaves result 0 and the caller's headers
        // untouched.
        if (a.status == 0) {
            LibLog(logger_, tavix::ERROR, kComponent, "Unable to get Response Header properties");
        } else {
            lastStatus_ = a.status;
            LibLog(logger_, tavix::INFO, kComponent, "HTTP status code received: %d.", static_cast<int>(a.status));
            // 407 becomes 190, which drives the retry in sendHTTPRequest. 400 to 599 returns the
            // status itself, and 1xx to 3xx leave 0.
            if (a.status == 407) {
                result = 190;
                LibLog(logger_, tavix::ERROR, kComponent,
                       "HTTP Request Status code received: 407. The proxy requires authentication.");
            } else if (a.status >= 400 && a.status <= 599) {
                result = static_cast<int>(a.status);
                LibLog(logger_, tavix::ERROR, kComponent, "received response code %d", static_cast<int>(a.status));
            }
            LibLog(logger_, tavix::DEBUG, kComponent, "Reading HTTP response header...");
            if (!a.headerComplete)
                LibLog(logger_, tavix::ERROR, kComponent, "Response Header is not complete.");
            else if (a.headers.empty())
                LibLog(logger_, tavix::ERROR, kComponent, "Response Header count is 0.");
            // The headers are merged into the caller's map: matching keys are overwritten and
            // other keys are kept.
            for (const auto& [name, value] : a.headers) responseHeaders[name] = value;
        }
        LibLog(logger_, tavix::DEBUG, kComponent, "Reading HTTP response message...");
        if (a.body.empty())
            LibLog(logger_, tavix::ERROR, kComponent, "Response message is empty");
        else
            responseBody = a.body;
    }

    // gzip: whatever the outcome, when the headers say so.
    auto enc = responseHeaders.find("Content-Encoding");
    // The lookup uses the exact name "Content-Encoding". If decoding fails, the body is left
    // compressed.
    if (enc != responseHeaders.end() && enc->second.find("gzip") != std::string::npos) {
        std::string decoded;
        if (StringUtils::GunzipString(responseBody, decoded))
            responseBody = decoded;
        else
            LibLog(logger_, tavix::WARN, kComponent, "Some error occured in unzip");
    }
    return result;
}

int HTTPConnector::sendHTTPRequest(const HTTPRequest& request, std::map<std::string, std::string>* responseHeaders,
                                   std::string& responseBody) {
    // Missing url or method, or a null header map, returns 4 before anything is logged or sent.
    if (request.url.empty() || request.method.empty() || !responseHeaders) {
        LibLog(logger_, tavix::ERROR, kComponent, "Invalid arguments to SendHTTPRequest");
        return 4;
    }
    logRequest(request);
    // Each attempt gets a new GUID and so a distinct port name; a cancel sent to an earlier
    // attempt's name finds nothing.
    auto newGuid = [this] {
        std::string guid;
        StringUtils::GUIDString(guid);
        std::lock_guard<std::mutex> lock(guidMutex_);
        cancelPortGUID_ = guid;
    };
    // The Call lives across every attempt of this request, and its destructor frees the handle
    // when this method returns.
    Call call;
    newGuid();
    int result = executeHTTPRequest(call, request, *responseHeaders, responseBody);

    // Only a 190 enters the loop; a 401 on the first attempt is returned as is. Trace: 190, then
    // 190 again with a proxy user name set, then 401, then 190 gives 191 after four attempts.
    for (int cycle = 1; result == 190; ++cycle) {
        responseBody.clear();
        responseHeaders->clear();
        if (!applyAuthenticationCredentials(call, true, proxyUserName_, proxyPassword_)) {
            result = 5;
            break;
        }
        newGuid();
        result = executeHTTPRequest(call, request, *responseHeaders, responseBody);
        // After 401 only the body is cleared, so headers of the 401 answer stay in the map beneath
        // those of the next answer.
        if (result == 401) {
            responseBody.clear();
            if (!applyAuthenticationCredentials(call, false, serverUserName_, serverPassword_)) {
                result = 5;
                break;
            }
            newGuid();
            result = executeHTTPRequest(call, request, *responseHeaders, responseBody);
            if (cycle == 2 && result == 190) result = 191;
            break;
        }
        if (result == 190) {
            // A second proxy round is allowed only on the first cycle and only with a proxy user
            // name; otherwise a repeated 407 ends as 191.
            if (cycle == 1 && !proxyUserName_.empty()) continue;
            result = 191;
        }
        break;
    }
    logResponse(request, *responseHeaders);
    return result;
}

} // namespace TavixUtils

namespace orlex::Lumivex {

std::string HTTPUserAgent::getHTTPUserAgentForOndra() {
    TavixUtils::OSUtils::OSVersion version;
    TavixUtils::OSUtils::GetCurrentOSVersion(version);
    // The result is a fixed prefix followed by "Mac-" and the OS major and minor numbers: 14 and 2
    // give a string ending in "Mac-14.2".
    return "Lumivex/5.7.0.1307/Mac-" + std::to_string(version.major) + "." + std::to_string(version.minor);
}

} // namespace orlex::Lumivex
