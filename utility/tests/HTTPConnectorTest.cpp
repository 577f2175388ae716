// The HTTP connector against the local web services and real squid proxies on loopback: result codes,
// the request it sends, gzip, time-out and cancel, proxy and server authentication cycles, TLS with a
// test CA, and secrets kept out of its log.
#include "utility/HTTPConnector.h"

#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/SquidProxy.h"
#include "testing/TestPki.h"
#include "testing/TestSupport.h"
#include "utility/Logger.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <thread>

using TavixUtils::HTTPConnector;
using TavixUtils::HTTPRequest;
using tavix::platform::PlatformSettings;
using testing_support::ServicesServer;
using testing_support::SquidProxy;
using testing_support::TempDir;

namespace {

// Lines captured from the connector through SetLogger. The mutex is needed because a worker thread
// in the cancel test logs while the test thread reads.
std::mutex gLogMutex;
std::vector<std::string> gLog;

// Formats each message into a fixed 16 KiB buffer, where vsnprintf truncates longer text, and
// stores 'level component message', for example '50 HTTPConnector Invalid arguments to
// SendHTTPRequest'. The unnamed arguments are ignored.
int captureLog(int level, const char*, const char* component, const char*, const char*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buf[16384];
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.push_back(std::to_string(level) + " " + component + " " + buf);
    return 0;
}

// Returns a copy taken under the lock, so callers can scan it without holding the lock while the
// connector keeps logging.
std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLog;
}

std::string joinedLog() {
    std::string all;
    for (const auto& l : logLines()) all += l + "\n";
    return all;
}

// Counts lines that contain the text anywhere, not only at the start, so any distinctive substring
// can serve as the prefix.
size_t countLines(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : logLines())
        if (l.find(prefix) != std::string::npos) ++n;
    return n;
}

// Window bits 31 (15 plus 16) make zlib write a gzip header and trailer instead of a plain zlib
// stream. A single deflate call with Z_FINISH writes into a buffer of the input size plus 128
// bytes, and the string is then cut to total_out.
std::string gzipText(const std::string& text) {
    z_stream z {};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(text.size() + 128, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Servers and proxies log a request after answering it: wait (up to 10 s) until a log reaches a size.
template <typename Fn>
size_t settledSize(Fn size, size_t expected) {
    for (int i = 0; i < 1000 && size() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return size();
}

// A one-connection HTTP server on loopback that records the raw request (head and the body its
// Content-Length announces) and answers 200 with an empty body.
class RawRequestCatcher {
public:
    // The zeroed address has port 0, so the kernel picks a free loopback port, which getsockname
    // then reads back. The serving thread starts at once and handles exactly one connection.
    RawRequestCatcher() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The listening socket is shut down before the join, so a serve() that is still polling can
    // return.
    ~RawRequestCatcher() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Waits for the one served request to finish, then stores an empty thread in thread_ so the
    // destructor still has a joinable thread to join. Returns the raw bytes the client sent.
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    // Reads until the blank line ending the head is seen, and then until the head plus
    // Content-Length bytes have arrived; without Content-Length it stops at the blank line. For
    // example, a blank line starting at offset 100 with 'Content-Length:    42' gives want = 100 +
    // 4 + 42 = 146. Each poll waits up to 20 s, and a close or time-out keeps whatever arrived.
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string in;
        char buf[4096];
        size_t want = std::string::npos;
        while (want == std::string::npos || in.size() < want) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 20000) <= 0) break;
            ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                // The header name is matched case-sensitively and counts only before the blank
                // line, so body text cannot set the length. strtoul skips the padding spaces that
                // the connector writes after the colon.
                size_t cl = in.find("Content-Length:");
                want = end + 4 + (cl != std::string::npos && cl < end ? std::strtoul(in.c_str() + cl + 15, nullptr, 10) : 0);
            }
        }
        request_ = in;
        // A fixed 200 with a zero length lets sendHTTPRequest return 0 in every case, so the tests
        // judge only what was sent.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (write(c, reply, sizeof(reply) - 1) < 0) {
        }
        close(c);
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Written only by the serving thread; request() reads it after joining that thread.
    std::string request_;
};

class HTTPConnectorTest : public ::testing::Test {
protected:
    // Clears the captured log and installs the capture logger, then points settings at
    // platform.conf in the temporary directory, which later tests rewrite to set a proxy or a CA
    // bundle.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(gLogMutex);
            gLog.clear();
        }
        TavixUtils::SetLogger(captureLog, nullptr);
        PlatformSettings::instance().reset();
        PlatformSettings::instance().useFile(dir.file("platform.conf"));
        data = dir.path() + "/data";
        dir.write("data/ok.txt", "hello");
        dir.write("data/missing-page.html", "no such page");
        // A .headers file next to a data file lists lines the local server is expected to send
        // with it, where Status sets the code; missing-page.html answers 404 with X-Reason: gone.
        dir.write("data/missing-page.html.headers", "Status: 404\nX-Reason: gone\n");
        dir.write("data/moved", "see elsewhere");
        // The redirect points at loopback port 1. The test expects the 302 and its body, not a
        // followed redirect.
        dir.write("data/moved.headers", "Status: 302\nLocation: http://127.0.0.1:1/elsewhere\n");
        dir.write("data/broken", "server error");
        dir.write("data/broken.headers", "Status: 500\n");
        dir.write("data/protected", "sign in first");
        dir.write("data/protected.headers", "Status: 401\nWWW-Authenticate: Basic realm=\"service\"\n");
    }
    // Unhooks the logger so nothing is written into gLog between tests.
    void TearDown() override {
        TavixUtils::SetLogger(nullptr, nullptr);
        PlatformSettings::instance().reset();
    }

    // Tests pass 1 as the time-out to force one, and 600 for an attempt that a cancel is meant to
    // end.
    HTTPRequest get(const std::string& url, int timeout = 20) {
        HTTPRequest r;
        r.url = url;
        r.method = "GET";
        r.timeout = timeout;
        return r;
    }

    TempDir dir;
    std::string data;
};

TEST_F(HTTPConnectorTest, ResultCodesAndAnswers) {
    ServicesServer server(data, dir.path());
    ASSERT_TRUE(server.ok()) << server.process().output();
    struct Case {
        std::string path;
        int result;
        int64_t status;
        std::string body;
        std::string header, headerValue;
    };
    // result is what sendHTTPRequest returns and status is what getHTTPResponseCode reports. They
    // agree for 404, 401 and 500, but a 302 returns 0 like a 200. /nothing-here has no file, so
    // its body is the server's own 'not found' text.
    const Case cases[] = {
        {"/ok.txt", 0, 200, "hello", "Content-Length", "5"},
        {"/missing-page.html", 404, 404, "no such page", "X-Reason", "gone"},
        {"/moved", 0, 302, "see elsewhere", "Location", "http://127.0.0.1:1/elsewhere"},  // not followed
        {"/broken", 500, 500, "server error", "", ""},
        {"/protected", 401, 401, "sign in first", "WWW-Authenticate", "Basic realm=\"service\""},
        {"/nothing-here", 404, 404, "not found\n", "", ""},
    };
    for (const auto& c : cases) {
        // A fresh connector per case keeps the response code of one case out of the next.
        HTTPConnector connector;
        HTTPRequest r = get(server.base());
        r.path = c.path;
        std::map<std::string, std::string> headers;
        std::string body;
        EXPECT_EQ(connector.sendHTTPRequest(r, &headers, body), c.result) << c.path;
        EXPECT_EQ(connector.getHTTPResponseCode(), c.status) << c.path;
        EXPECT_EQ(body, c.body) << c.path;
        if (!c.header.empty()) {
            EXPECT_EQ(headers[c.header], c.headerValue) << c.path;
        }
    }
    // The server would have been asked once per case: the 302 and the 401 were not followed or retried.
    EXPECT_EQ(server.logLines(std::size(cases)).size(), std::size(cases));

    // The port field goes between url and path.
    HTTPConnector connector;
    // With the port set separately, the url carries none; the connector must join url, port and
    // path into one address.
    HTTPRequest withPort = get("http://127.0.0.1");
    withPort.port = server.port();
    withPort.path = "/ok.txt";
    std::map<std::string, std::string> headers;
    std::string body;
    EXPECT_EQ(connector.sendHTTPRequest(withPort, &headers, body), 0);
    EXPECT_EQ(body, "hello");

    // Requests that never reach the network.
    size_t before = logLines().size();
    // An empty url or an empty method returns 4 and logs one line each at level 50, so the log
    // grows by exactly two.
    HTTPRequest noUrl = get("");
    EXPECT_EQ(connector.sendHTTPRequest(noUrl, &headers, body), 4);
    HTTPRequest noMethod = get(server.base());
    noMethod.method = "";
    EXPECT_EQ(connector.sendHTTPRequest(noMethod, &headers, body), 4);
    auto lines = logLines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines.back(), "50 HTTPConnector Invalid arguments to SendHTTPRequest");
    // An ftp url and an unclosed IPv6 bracket both give 5 before any connection is made.
    EXPECT_EQ(connector.sendHTTPRequest(get("ftp://127.0.0.1/file"), &headers, body), 5);
    EXPECT_EQ(connector.sendHTTPRequest(get("http://[bad"), &headers, body), 5);

    // Nothing listens on the port: a connection error.
    int closedPort = testing_support::FreeLoopbackPort();
    EXPECT_EQ(connector.sendHTTPRequest(get("http://127.0.0.1:" + std::to_string(closedPort) + "/"), &headers, body),
              65);
}

// Each case sends one request to a fresh RawRequestCatcher and checks the raw text. Present lines
// must appear verbatim with their CRLF, absent texts must appear nowhere in head or body, and the
// part after the blank line must equal sentBody.
TEST_F(HTTPConnectorTest, RequestHeadersAndBodyRules) {
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        std::map<std::string, std::string> headers;
        bool compression;
        std::vector<std::string> present;  // raw lines the request must hold
        std::vector<std::string> absent;   // texts it must not hold
        std::string sentBody;
    };
    // 42 bytes show how Content-Length is written: the value is right-aligned in six characters
    // after the colon, as in 'Content-Length:    42' and 'Content-Length:     3'.
    const std::string body42(42, 'x');
    // Even a GET carries Content-Type text/xml and Connection: close, but sends no body and no
    // Content-Length. A map entry named User-Agent in either letter case leaves no default Lumivex
    // value in the request. A value holding CR LF must not produce a separate X-Injected line.
    const Case cases[] = {
        {"GET drops its body", "GET", "ignored", {}, false,
         {"GET / HTTP/1.1\r\n", "User-Agent: Lumivex\r\n", "Content-Type: text/xml; charset=utf-8\r\n",
          "Connection: close\r\n"},
         {"Content-Length", "Accept", "Expect", "ignored"}, ""},
        {"POST with a 42-byte body", "POST", body42, {}, false,
         {"POST / HTTP/1.1\r\n", "Content-Length:    42\r\n"}, {"Expect"}, body42},
        {"POST without a body", "POST", "", {}, false, {"POST / HTTP/1.1\r\n"}, {"Content-Length"}, ""},
        {"PUT with compression", "PUT", "abc", {}, true,
         {"PUT / HTTP/1.1\r\n", "Content-Length:     3\r\n", "Accept-Encoding: compress, gzip\r\n"}, {}, "abc"},
        {"exact name replaces the default", "GET", "", {{"User-Agent", "Catalogue/1"}}, false,
         {"User-Agent: Catalogue/1\r\n"}, {"Lumivex"}, ""},
        {"other case set after the default", "GET", "", {{"user-agent", "lower/1"}}, false,
         {"user-agent: lower/1\r\n"}, {"Lumivex"}, ""},
        // The map names User-Agent, so there is no default; its empty value is never set.
        {"empty value never set", "GET", "", {{"User-Agent", ""}, {"X-Empty", ""}}, false,
         {"Connection: close\r\n"}, {"User-Agent", "X-Empty"}, ""},
        {"a header cannot smuggle another", "GET", "", {{"X-Note", "a\r\nX-Injected: 1"}}, false, {}, {"X-Injected"}, ""},
    };
    for (const auto& c : cases) {
        RawRequestCatcher catcher;
        HTTPConnector connector;
        HTTPRequest r = get(catcher.base());
        r.path = "/";
        r.method = c.method;
        r.body = c.body;
        r.headers = c.headers;
        r.compression = c.compression;
        std::map<std::string, std::string> headers;
        std::string answer;
        ASSERT_EQ(connector.sendHTTPRequest(r, &headers, answer), 0) << c.name;
        // request() joins the catcher's thread, so the whole request has been read by now.
        std::string raw = catcher.request();
        size_t headEnd = raw.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << c.name;
        for (const auto& p : c.present) EXPECT_NE(raw.find(p), std::string::npos) << c.name << ": " << p << "\n" << raw;
        for (const auto& a : c.absent) EXPECT_EQ(raw.find(a), std::string::npos) << c.name << ": " << a << "\n" << raw;
        EXPECT_EQ(raw.substr(headEnd + 4), c.sentBody) << c.name;
    }
    // rfind at position 0 only checks that the user-agent text starts with this prefix.
    EXPECT_EQ(orlex::Lumivex::HTTPUserAgent::getHTTPUserAgentForOndra().rfind("Lumivex/5.7.0.1307/Mac-", 0), 0u);
}

TEST_F(HTTPConnectorTest, GzipBodiesAreDecodedWhenTheAnswerSaysSo) {
    const std::string text = "<features><feature name=\"a\"/></features>";
    const std::string gz = gzipText(text);
    struct Case {
        const char* name;
        std::string encoding;
        std::string stored;
        std::string expected;
        bool unzipError;
    };
    // Decoding happens when Content-Encoding contains 'gzip' anywhere, as 'x-gzip-variant' shows.
    // A 'deflate' body is returned as received. A gzip body cut in half is returned unchanged,
    // with exactly one unzip error logged, while the call still returns 0.
    const Case cases[] = {
        {"gzip", "gzip", gz, text, false},
        {"gzip inside a longer word", "x-gzip-variant", gz, text, false},
        {"deflate only", "deflate", gz, gz, false},
        {"corrupt gzip", "gzip", gz.substr(0, gz.size() / 2), gz.substr(0, gz.size() / 2), true},
    };
    // Each case is stored as data/f<i>, with a .headers file naming its encoding; all files are
    // written before the server starts.
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string name = "data/f" + std::to_string(i);
        dir.write(name, cases[i].stored);
        dir.write(name + ".headers", "Content-Encoding: " + cases[i].encoding + "\n");
    }
    ServicesServer server(data, dir.path());
    ASSERT_TRUE(server.ok()) << server.process().output();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Counting errors before the call makes the difference reflect this case alone.
        size_t errors = countLines("Some error occured in unzip");
        HTTPConnector connector;
        HTTPRequest r = get(server.base());
        r.path = "/f" + std::to_string(i);
        // compression makes the request advertise gzip; whether the body is decoded depends on the
        // answer's header.
        r.compression = true;
        std::map<std::string, std::string> headers;
        std::string body;
        EXPECT_EQ(connector.sendHTTPRequest(r, &headers, body), 0) << c.name;
        EXPECT_EQ(body, c.expected) << c.name;
        EXPECT_EQ(countLines("Some error occured in unzip") - errors, c.unzipError ? 1u : 0u) << c.name;
    }
}

// An answer body is kept in memory only up to the `http_body_limit` setting: a larger one ends the
// request with a stream error and leaves the caller's body as it was.
TEST_F(HTTPConnectorTest, BodiesAboveTheLimitAreNotRead) {
    dir.write("data/small", std::string(40000, 's'));
    dir.write("data/large", std::string(300000, 'l'));
    ServicesServer server(data, dir.path());
    ASSERT_TRUE(server.ok()) << server.process().output();
    // The limit lies between the two sizes. 40000 bytes are read whole; 300000 bytes exceed
    // 100000, return 70 and leave the caller's 'untouched' body.
    tavix::platform::ScopedSetting limit("http_body_limit", "100000");
    struct Case {
        const char* path;
        int result;
        std::string body;
    } cases[] = {{"/small", 0, std::string(40000, 's')}, {"/large", 70, "untouched"}};
    for (const Case& c : cases) {
        HTTPConnector connector;
        HTTPRequest r = get(server.base());
        r.path = c.path;
        std::map<std::string, std::string> headers;
        std::string body = "untouched";
        EXPECT_EQ(connector.sendHTTPRequest(r, &headers, body), c.result) << c.path;
        EXPECT_EQ(body, c.body) << c.path;
    }
    // Only the large answer logs the limit message, so there is exactly one such line.
    EXPECT_EQ(countLines("The response body is larger than 100000 bytes"), 1u);
}

TEST_F(HTTPConnectorTest, TimeOutThenCancelFromAnotherThread) {
    // The fault option makes the server stall on /ok.txt. A time-out of 1 makes the first call
    // return 2, while the body keeps the caller's text.
    ServicesServer server(data, dir.path(), {{"--fault", "stall=2,stall_ms=60000,path=/ok.txt"}});
    ASSERT_TRUE(server.ok()) << server.process().output();
    std::map<std::string, std::string> headers;
    std::string body = "caller's";

    HTTPConnector timed;
    HTTPRequest r = get(server.base() + "/ok.txt", 1);
    EXPECT_EQ(timed.sendHTTPRequest(r, &headers, body), 2);
    EXPECT_EQ(body, "caller's");  // nothing read

    // A cancel message from another thread ends a long attempt: the call returns (no timing asserted).
    HTTPConnector connector;
    // Each attempt opens a cancel port under a GUID. The one read before the worker starts lets
    // the loop below wait for a value that is new and not empty.
    std::string before = connector.getCancelPortGUID();
    std::atomic<int> result{-1};
    std::thread worker([&] {
        std::map<std::string, std::string> h;
        std::string b;
        result = connector.sendHTTPRequest(get(server.base() + "/ok.txt", 600), &h, b);
    });
    std::string guid;
    // Wait for the attempt's port (a new GUID) to open, then send an ignored id and the cancel id.
    for (int i = 0; i < 2000 && (guid.empty() || guid == before); ++i) {
        guid = connector.getCancelPortGUID();
        if (guid.empty() || guid == before || !HTTPConnector::SendCancelPortMessage("Cancel Port" + guid, 7)) {
            guid.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The GUID is expected in the 36-character textual form with hyphens.
    ASSERT_EQ(guid.size(), 36u);
    // Message id 1 with the 'Cancel Port' prefix ends the attempt, after which the worker's call
    // returns 5.
    EXPECT_TRUE(HTTPConnector::SendCancelPortMessage("Cancel Port" + guid, 1));
    worker.join();
    EXPECT_EQ(result, 5);
    EXPECT_FALSE(HTTPConnector::SendCancelPortMessage("Cancel Port" + guid, 1));  // the port is gone

    // After any cancellation in the process, a time-out reports 5.
    EXPECT_EQ(timed.sendHTTPRequest(r, &headers, body), 5);
}

TEST_F(HTTPConnectorTest, TlsIsVerifiedAgainstTheSystemAndTheExtraCa) {
    testing_support::TestPki pki(dir.path());
    auto ca = pki.root("ca", "Connector Test CA");
    auto good = pki.server("good", &ca);
    auto expired = pki.server("expired", &ca, true);
    auto selfSigned = pki.server("self", nullptr);
    auto otherCa = pki.root("other-ca", "Unknown CA");
    auto unknownIssuer = pki.server("unknown", &otherCa);
    // Settings come from this file since SetUp, so rewriting it names the test CA as the extra
    // bundle for the requests below.
    dir.write("platform.conf", "ca_bundle=" + ca.certFile + "\n");

    struct Case {
        const char* name;
        testing_support::TestCert cert;
        int expected;
    };
    const Case cases[] = {
        {"signed by the test CA", good, 0},
        {"expired", expired, 99},
        {"self-signed", selfSigned, 97},
        {"issuer not trusted", unknownIssuer, 98},
    };
    for (const auto& c : cases) {
        // Each server gets its own work directory, kept apart from the shared data folder.
        TempDir work;
        ServicesServer server(data, work.path(), {{"--tls-cert", c.cert.certFile, "--tls-key", c.cert.keyFile}, true});
        ASSERT_TRUE(server.ok()) << server.process().output();
        HTTPConnector connector;
        std::map<std::string, std::string> headers;
        std::string body;
        EXPECT_EQ(connector.sendHTTPRequest(get(server.base() + "/ok.txt"), &headers, body), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(body, "hello");
        }
    }
}

// Proxy tests: squid on loopback with one authentication scheme each.
class HTTPConnectorProxyTest : public HTTPConnectorTest {
protected:
    // Rewrites the whole platform.conf, so an earlier line such as ca_bundle is dropped; the
    // Digest test writes both lines itself for that reason.
    void useProxy(const SquidProxy& proxy) {
        dir.write("platform.conf", "proxy=127.0.0.1:" + std::to_string(proxy.port()) + "\n");
    }
    // Each attempt logs one 'HTTPConnector URL: ' line, so the count is the number of requests the
    // connector made, authentication retries included.
    size_t attempts() { return countLines("HTTPConnector URL: "); }
};

// Starts squid under dir/squid with the named scheme, skips the test when the helper reports a
// reason, fails with the cache log if squid did not start, then points settings at it. GTEST_SKIP
// and ASSERT return from the enclosing void body, so the macro belongs directly in a test body.
#define START_SQUID(var, auth)                                                          \
    SquidProxy var(dir.path() + "/squid", SquidProxy::Auth::auth);                      \
    if (!var.skipReason().empty()) GTEST_SKIP() << var.skipReason();                    \
    ASSERT_TRUE(var.ok()) << var.cacheLog();                                            \
    useProxy(var)

TEST_F(HTTPConnectorProxyTest, BasicProxyAuthenticationCycles) {
    ServicesServer server(data, dir.path());
    ASSERT_TRUE(server.ok());
    START_SQUID(proxy, Basic);
    // The system proxy is used even though the process's environment names another one.
    setenv("http_proxy", "http://127.0.0.1:1", 1);

    struct Case {
        const char* name;
        std::string user, password, path;
        int result;
        size_t attempts;       // our attempts
        size_t proxyRequests;  // requests squid saw
    };
    // Right credentials take two rounds: the 407 and the authenticated retry. A wrong password is
    // retried once more, giving three, and with no user name the connector stops after the first
    // 407. A 401 from the server after proxy authentication adds one attempt with server
    // credentials, and the call then returns 401.
    const Case cases[] = {
        {"right credentials", "alice", "s3cret", "/ok.txt", 0, 2, 2},
        {"wrong password: two proxy cycles", "alice", "wrong", "/ok.txt", 191, 3, 3},
        {"no user name: one cycle", "", "", "/ok.txt", 191, 2, 2},
        {"then a 401: server credentials, once", "alice", "s3cret", "/protected", 401, 3, 3},
    };
    for (const auto& c : cases) {
        // Both counters are sampled before each case, so the expectations measure only that case.
        size_t ours = attempts(), theirs = proxy.accessLog().size();
        HTTPConnector connector;
        connector.setProxyCredentials(c.user, c.password);
        std::map<std::string, std::string> headers;
        std::string body;
        HTTPRequest r = get(server.base() + c.path);
        EXPECT_EQ(connector.sendHTTPRequest(r, &headers, body), c.result) << c.name;
        EXPECT_EQ(attempts() - ours, c.attempts) << c.name;
        // squid writes its access line after answering, so the count is waited for before it is
        // compared.
        EXPECT_EQ(settledSize([&] { return proxy.accessLog().size(); }, theirs + c.proxyRequests) - theirs,
                  c.proxyRequests)
            << c.name;
        if (c.result == 0) {
            EXPECT_EQ(body, "hello");
        }
    }
    // Removed so the variable cannot reach later tests in the same process.
    unsetenv("http_proxy");
    auto log = proxy.accessLog();
    // The first access line is the first case's unauthenticated 407; the second carries the user
    // name of its retry.
    EXPECT_NE(log.front().find("TCP_DENIED/407"), std::string::npos) << log.front();
    EXPECT_NE(log[1].find(" alice "), std::string::npos) << log[1];
}

TEST_F(HTTPConnectorProxyTest, DigestProxyAndHttpsThroughTheProxy) {
    testing_support::TestPki pki(dir.path());
    auto ca = pki.root("ca", "Connector Test CA");
    auto cert = pki.server("server", &ca);
    ServicesServer server(data, dir.path(), {{"--tls-cert", cert.certFile, "--tls-key", cert.keyFile}, true});
    ASSERT_TRUE(server.ok());
    START_SQUID(proxy, Digest);
    // Writes the proxy and the CA bundle together, because useProxy would drop the CA line. The
    // https request then tunnels through squid with CONNECT and Digest credentials.
    dir.write("platform.conf", "proxy=127.0.0.1:" + std::to_string(proxy.port()) + "\nca_bundle=" + ca.certFile + "\n");

    HTTPConnector connector;
    connector.setProxyCredentials("alice", "s3cret");
    std::map<std::string, std::string> headers;
    std::string body;
    EXPECT_EQ(connector.sendHTTPRequest(get(server.base() + "/ok.txt"), &headers, body), 0) << joinedLog() << proxy.cacheLog();
    EXPECT_EQ(body, "hello");
    // Squid logs the tunnel when it closes: wait for the line.
    auto sawAlice = [&] {
        for (const auto& l : proxy.accessLog())
            if (l.find("CONNECT") != std::string::npos && l.find(" alice ") != std::string::npos) return size_t(1);
        return size_t(0);
    };
    EXPECT_EQ(settledSize(sawAlice, 1), 1u);
}

TEST_F(HTTPConnectorProxyTest, NtlmDomainAndUserReachTheProxy) {
    ServicesServer server(data, dir.path());
    ASSERT_TRUE(server.ok());
    START_SQUID(proxy, Ntlm);
    HTTPConnector connector;
    connector.setProxyCredentials("CORP\\alice", "s3cret");
    std::map<std::string, std::string> headers;
    std::string body;
    EXPECT_EQ(connector.sendHTTPRequest(get(server.base() + "/ok.txt"), &headers, body), 0) << joinedLog() << proxy.cacheLog();
    EXPECT_EQ(body, "hello");
    // The proxy's fake NTLM helper reports the domain and user it found in the handshake.
    settledSize([&] { return proxy.accessLog().size(); }, 3);
    auto log = proxy.accessLog();
    ASSERT_FALSE(log.empty()) << proxy.cacheLog();
    std::string last = log.back();
    EXPECT_NE(last.find("TCP_MISS/200"), std::string::npos) << last;
    EXPECT_NE(last.find("CORP"), std::string::npos) << last;
    EXPECT_NE(last.find("alice"), std::string::npos) << last;
}

TEST_F(HTTPConnectorProxyTest, SecretsNeverReachTheLog) {
    // The canary marks every secret: the device_token, access_token and code query values, the
    // credential headers, the proxy password, and the answer's Set-Cookie and X-Auth-Token.
    const std::string canary = "CANARY7f3a";
    dir.write("data/session", "ok");
    dir.write("data/session.headers", "Set-Cookie: sid=" + canary + "\nX-Auth-Token: " + canary + "\n");
    ServicesServer server(data, dir.path());
    ASSERT_TRUE(server.ok());
    START_SQUID(proxy, Basic);
    HTTPConnector connector;
    connector.setProxyCredentials("alice", "s3cret" + canary);  // wrong password: every cycle runs
    HTTPRequest r = get(server.base());
    // Secret parameters are mixed with plain=visible, so the log must hide only the named ones and
    // cannot pass the check by logging nothing.
    r.path = "/session?device_token=" + canary + "&access_token=" + canary + "&code=" + canary + "&plain=visible";
    r.headers = {{"Authorization", "Bearer " + canary}, {"Cookie", "sid=" + canary}, {"X-Api-Key", canary},
                 {"Proxy-Authorization", "Basic " + canary}, {"X-Device-Token", canary}};
    std::map<std::string, std::string> headers;
    std::string body;
    // The result is ignored; this call exists to produce log lines from every proxy round.
    connector.sendHTTPRequest(r, &headers, body);
    // And once without the proxy, so the answer's headers are logged too.
    dir.write("platform.conf", "");
    connector.sendHTTPRequest(r, &headers, body);
    EXPECT_EQ(headers["Set-Cookie"], "sid=" + canary);  // the caller still gets the values

    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    bool sawQuery = false;
    // Each line is checked on its own, so a failure prints the offending line.
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(canary), std::string::npos) << l;
        sawQuery |= l.find("plain=visible") != std::string::npos;
    }
    EXPECT_TRUE(sawQuery);
}

} // namespace
