// The installer's synchronous client for small HTTP(S) exchanges (network probe, feature data, identity
// service, analytics events). One request runs on the calling thread and ends in one integer result:
//
//   0        the answer was read and its status is below 400 (redirects are not followed)
//   400..599 the answer's status (except 407)
//   2        the attempt's time-out passed (5 once any request of the process was cancelled)
//   4        url or method empty
//   5        cancelled, or the address cannot be used, or credentials cannot be applied
//   65..70   transport errors: 65 connection (system call) errors, 66 name resolution, 67 network
//            services, 68 HTTP protocol errors, 69 proxy configuration, 70 any other (TLS included,
//            and a body larger than the platform setting `http_body_limit`, default 64 MiB, which is
//            then not read)
//   97 / 98 / 99  TLS: unknown (self-signed) root / no root for the chain / an expired certificate
//   190      the proxy asks for authentication (407); 191: it still does after our credentials
//
// Transport: libcurl, HTTP/1.1, no automatic decoding (a gzip body is decoded when the answer says
// "gzip"), the system proxy set explicitly on every attempt (no proxy environment variables), only
// http and https, TLS always verified against the system's roots plus the `ca_bundle` platform
// setting. Proxy and server challenges are answered with Basic, Digest or NTLM (a user name
// "DOMAIN\user" gives NTLM its domain); proxy credentials are sent only after a 407.
// Log lines never hold secrets: query values and headers that carry tokens, keys, passwords, cookies
// or authorisation are masked.
//
// Cancel port: every attempt opens a process-local endpoint named "Cancel Port" followed by a new GUID
// (getCancelPortGUID). SendCancelPortMessage(name, 1) from any thread ends that attempt at once and
// marks the process as having cancelled a request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tavix {
class Logger;
}

namespace TavixUtils {

struct HTTPRequest {
    std::string url;    // scheme and host, or the whole address
    std::string path;   // path and query appended to url (after ":port" when port is set)
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;   // sent only for POST and PUT
    int32_t timeout = 0;  // seconds, for one attempt
    int32_t port = 0;     // 0: none in the address
    bool compression = false;
};

class HTTPConnector {
public:
    HTTPConnector();
    ~HTTPConnector();
    HTTPConnector(const HTTPConnector&) = delete;
    HTTPConnector& operator=(const HTTPConnector&) = delete;

    void setLogger(tavix::Logger* logger);
    bool setProxyCredentials(const std::string& userName, const std::string& password);
    int sendHTTPRequest(const HTTPRequest& request, std::map<std::string, std::string>* responseHeaders,
                        std::string& responseBody);
    int64_t getHTTPResponseCode();
    static std::string AddQueryParamsToUrl(const std::string& url,
                                           const std::multimap<std::string, std::string>& params);
    std::string getCancelPortGUID();

    // Sends a message to the cancel port of that name ("Cancel Port" + GUID). Message id 1 cancels
    // the attempt; other ids are ignored. False when no such port is open.
    static bool SendCancelPortMessage(const std::string& portName, int32_t messageId);

    struct Attempt;  // one attempt's transfer state (implementation)

private:
    struct Call;
    int executeHTTPRequest(Call& call, const HTTPRequest& request, std::map<std::string, std::string>& headers,
                           std::string& body);
    bool applyAuthenticationCredentials(Call& call, bool proxy, const std::string& userName,
                                        const std::string& password);
    void logRequest(const HTTPRequest& request);
    void logResponse(const HTTPRequest& request, const std::map<std::string, std::string>& headers);
    void logProxyConfiguration();

    std::string proxyUserName_;
    std::string proxyPassword_;
    tavix::Logger* logger_ = nullptr;
    std::mutex guidMutex_;  // the GUID may be read from another thread while a request runs
    std::string cancelPortGUID_;
    std::string serverUserName_;
    std::string serverPassword_;
    int64_t lastStatus_ = 0;
};

} // namespace TavixUtils

namespace orlex::Lumivex {

class HTTPUserAgent {
public:
    // "Lumivex/5.7.0.1307/Mac-MAJOR.MINOR" with the running system's version numbers.
    static std::string getHTTPUserAgentForOndra();
};

} // namespace orlex::Lumivex
