// The HTTP transport against the local web services: how statuses become error kinds, the request
// headers it sends (cookies, user agent, custom headers), the two-byte range probe, and a cancel from
// another thread while the owner reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "TransferSupport.h"
#include "download_engine/DLEGlobalSessionsContainer.h"
#include "download_engine/DLEPreference.h"
#include "download_engine/HttpCommunicator.h"
#include <curl/curl.h>

using namespace transfer_test;
using testing_support::ServicesServer;
using testing_support::TempDir;

namespace {

// Session bundles what one transport needs for a URL: the preference is initialized from the input
// first, because the sessions container is initialized from that preference.
struct Session {
    DLEPreference preference;
    DLEGlobalSessionsContainer sessions;
    TransferTiming timing;
    explicit Session(const std::string& url, std::map<std::string, std::string> headers = {}) {
        DLEInputStruct input;
        input.serverfullpath = url;
        input.targetDirectory = "/tmp";
        input.preferences.customHTTPHeaders = std::move(headers);
        EXPECT_TRUE(preference.init(&input));
        ErrorStruct error;
        EXPECT_TRUE(sessions.init(&preference, error));
        // The short read wait and the one-millisecond pause keep each test's waits small.
        timing.readWait = std::chrono::milliseconds(100);
        timing.droppedConnectionPause = std::chrono::milliseconds(1);
    }
};

// Switches the server's faults: the spec is added, or every fault cleared when it is empty.
void SetFault(const ServicesServer& server, const std::string& spec) {
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url = server.base() + "/_control/faults";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl use no proxy, so proxy settings in the environment
    // cannot divert the control request away from the local server.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    // The body is discarded, but the callback returns the full byte count so curl does not treat
    // it as a write error; the unary plus turns the captureless lambda into the plain function
    // pointer that the C setopt call needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t a, size_t b, void*) { return a * b; });
    if (spec.empty()) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        // Setting POSTFIELDS makes this a POST; libcurl keeps only the pointer, which stays valid
        // because spec outlives curl_easy_perform.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, spec.c_str());
    }
    long status = 0;
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    // status stays 0 when no response arrived, so the check below fails in that case too.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    curl_easy_cleanup(curl);
}

class TransportTest : public ::testing::Test {
protected:
    TempDir dir;
    // This relies on dir being declared before data, so the temporary directory exists when this
    // path is built.
    std::string data = dir.path() + "/data";
    void SetUp() override {
        mkdir(data.c_str(), 0700);
        // The 200000-byte size is the one that the size check and the range probes below expect.
        WriteRandomFile(data + "/file.bin", 200000, 3);
    }
};

TEST_F(TransportTest, StatusesBecomeErrorKinds) {
    ServicesServer server(data, dir.path());
    ASSERT_TRUE(server.ok());
    struct Case {
        int status;
        int retryAfter;  // -1: no header
        bool singleStream;
        bool noRetrial;
        InternalErrorTypes kind;
        uint64_t retryAfterSeconds;
    } cases[] = {
        {404, -1, false, false, ERROR_HTTP_NOT_FOUND, 0},
        {401, -1, false, false, ERROR_HTTP_SERVER_AUTH, 0},
        {402, -1, false, false, ERROR_HTTP_FATAL, 0},
        {403, -1, false, false, ERROR_HTTP_FATAL, 0},
        {405, -1, false, false, ERROR_HTTP_FATAL, 0},
        {302, -1, false, false, ERROR_HTTP_FATAL, 0},  // a redirect without a target is not followed
        {408, -1, false, false, ERROR_HTTP_TIMEOUT, 0},
        {408, -1, true, false, ERROR_HTTP_BACKOFF, 0},
        {429, -1, false, false, ERROR_HTTP_FATAL, 0},
        {429, 5, true, false, ERROR_HTTP_BACKOFF, 5},
        {503, -1, false, false, ERROR_HTTP_INTERMITTENT, 0},
        {503, 60, true, false, ERROR_HTTP_BACKOFF, 60},
        {503, 61, true, false, ERROR_HTTP_FATAL, 61},  // above the longest wait the download accepts
        {503, -1, false, true, ERROR_HTTP_FATAL, 0},
        {504, -1, true, false, ERROR_HTTP_BACKOFF, 0},
    };
    // Each case gets a fresh Session and transport, so the flags and errors of one case cannot
    // leak into the next; for {503, 60, true, ...} the spec sent is
    // "status=503,retry_after=60,count=1".
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " single=" << c.singleStream << " noRetrial=" << c.noRetrial);
        Session s(server.base() + "/file.bin");
        // These flags change the mapping: 408 is a timeout normally but a backoff for a single
        // stream, and 503 becomes fatal when no retrial is allowed.
        s.preference.isSingleStreamEffective = c.singleStream;
        s.preference.noRetrialEffective = c.noRetrial;
        SetFault(server, "status=" + std::to_string(c.status) +
                             (c.retryAfter >= 0 ? ",retry_after=" + std::to_string(c.retryAfter) : "") + ",count=1");
        HttpCommunicator transport(&s.sessions, &s.preference, &s.timing);
        ASSERT_TRUE(transport.init(&s.sessions, &s.preference));
        uint64_t size = 0;
        EXPECT_FALSE(transport.getRemoteFileSize(size));
        InternalErrorPacket packet = transport.getCurrentError();
        EXPECT_EQ(packet.type, c.kind);
        EXPECT_EQ(packet.code, c.status);
        // The wait is compared only for backoff, so the fatal 503 with 61 seconds is checked by
        // kind and code alone.
        if (c.kind == ERROR_HTTP_BACKOFF) {
            EXPECT_EQ(packet.retryAfter, c.retryAfterSeconds);
        }
        // Clearing the fault lets the next case start from a normal server.
        SetFault(server, "");
    }
    // Without a fault: the size and a strong entity tag.
    Session s(server.base() + "/file.bin");
    HttpCommunicator transport(&s.sessions, &s.preference, &s.timing);
    ASSERT_TRUE(transport.init(&s.sessions, &s.preference));
    uint64_t size = 0;
    ASSERT_TRUE(transport.getRemoteFileSize(size));
    EXPECT_EQ(size, 200000u);
    std::string etag;
    // The return value is ignored; an empty tag fails the check below.
    transport.getResponseHeader("ETag", etag);
    EXPECT_FALSE(etag.empty());
}

// Cookies the server set come back on later requests of the download (a=1;b=2;), a custom
// User-Agent replaces the default one, custom headers are sent.
TEST_F(TransportTest, RequestHeaders) {
    std::ofstream(data + "/c.txt") << "cookies";
    // This file carries the two Set-Cookie headers that the test expects the server to send with
    // c.txt.
    std::ofstream(data + "/c.txt.headers") << "Set-Cookie: a=1; Path=/\nSet-Cookie: b=2\n";
    ServicesServer server(data, dir.path());
    ASSERT_TRUE(server.ok());
    Session first(server.base() + "/c.txt", {{"User-Agent", "Custom"}, {"X-Extra", "1"}});
    HttpCommunicator head(&first.sessions, &first.preference, &first.timing);
    ASSERT_TRUE(head.init(&first.sessions, &first.preference));
    uint64_t size = 0;
    ASSERT_TRUE(head.getRemoteFileSize(size));
    // Each cookie is stored as name=value followed by a semicolon, in the order the server set
    // them.
    EXPECT_EQ(first.sessions.cookieText(), "a=1;b=2;");

    // The echo service answers with the request it received; the same session's cookies go along.
    Session echo(server.base() + "/_control/echo", {{"User-Agent", "Custom"}, {"X-Extra", "1"}});
    // The echo request uses the first download's sessions container with the echo URL's
    // preference, so the cookies gathered by the first request are the ones sent.
    HttpCommunicator get(&first.sessions, &echo.preference, &echo.timing);
    ASSERT_TRUE(get.init(&first.sessions, &echo.preference));
    // An indefinite download reads until the server ends the body, with no size known in advance.
    ASSERT_TRUE(get.initIndefiniteHttpDownload());
    std::string body;
    unsigned char buffer[4096];
    int result = HttpCommunicator::HTTP_MORE_DATA_AVAILABLE;
    // Chunks are appended until the result is anything other than more data; the result is then
    // required to be a complete read.
    while (result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE) {
        uint64_t got = 0;
        result = get.downloadRemainingData(buffer, got, false, sizeof buffer);
        body.append(reinterpret_cast<char*>(buffer), got);
    }
    ASSERT_EQ(result, HttpCommunicator::READ_COMPLETE);
    Json::Value v;
    std::istringstream in(body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << body;
    EXPECT_EQ(v["headers"]["Cookie"].asString(), "a=1;b=2;");
    EXPECT_EQ(v["headers"]["User-Agent"].asString(), "Custom");
    EXPECT_EQ(v["headers"]["X-Extra"].asString(), "1");
    EXPECT_FALSE(v["headers"].isMember("Accept-Encoding")) << "no automatic decoding is asked for";
}

TEST_F(TransportTest, TwoByteRangeProbe) {
    ServicesServer server(data, dir.path());
    ASSERT_TRUE(server.ok());
    Session s(server.base() + "/file.bin");
    HttpCommunicator transport(&s.sessions, &s.preference, &s.timing);
    ASSERT_TRUE(transport.init(&s.sessions, &s.preference));
    // For 200000 bytes the probe asks for the last two bytes, size-2 to size-1, which gives
    // bytes=199998-199999.
    EXPECT_TRUE(transport.checkByteRangeAcceptanceByServer(200000, false));
    // With one byte there are no two bytes to ask for, so no request is sent; that is why only the
    // three 200000-byte calls count as probes below.
    EXPECT_TRUE(transport.checkByteRangeAcceptanceByServer(1, false));  // nothing to ask for
    SetFault(server, "ignore_range");
    EXPECT_FALSE(transport.checkByteRangeAcceptanceByServer(200000, false)) << "a 200 with the whole file";
    SetFault(server, "");
    SetFault(server, "short206=1");
    EXPECT_FALSE(transport.checkByteRangeAcceptanceByServer(200000, false)) << "one byte of the two";
    SetFault(server, "");
    // Only requests carrying exactly the probe range are counted.
    std::vector<Request> log = SettledRequests(server);
    size_t probes = 0;
    for (const Request& r : log) probes += r.range == "bytes=199998-199999" ? 1 : 0;
    EXPECT_EQ(probes, 3u);
}

// A cancel from another thread ends the owner's read within one poll slice; later reads return 0.
// A second range request without a cancel sends nothing.
TEST_F(TransportTest, CancelDuringARead) {
    // The server starts with a stall fault, so the owner's read blocks long enough for the cancel
    // to arrive mid-read.
    ServicesServer server(data, dir.path(), {{"--fault", "stall=1000,stall_ms=20000"}, false});
    ASSERT_TRUE(server.ok());
    Session s(server.base() + "/file.bin");
    // Even with a one-second read wait, the cancel below must return in under two seconds.
    s.timing.readWait = std::chrono::milliseconds(1000);
    HttpCommunicator transport(&s.sessions, &s.preference, &s.timing);
    ASSERT_TRUE(transport.init(&s.sessions, &s.preference));
    ASSERT_TRUE(transport.initHttpDownload(0, 199999));
    // The same range is asked for twice without a cancel in between; the GET count at the end
    // allows at most one request.
    ASSERT_TRUE(transport.initHttpDownload(0, 199999));
    std::vector<unsigned char> buffer(200000);
    // lastResult is written on the owner thread and read after the join, so it is atomic.
    std::atomic<int> lastResult{-1};
    std::atomic<bool> reading{true};
    std::thread owner([&] {
        uint64_t done = 0;
        int result = HttpCommunicator::HTTP_MORE_DATA_AVAILABLE;
        while (result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE) {
            uint64_t got = 0;
            // Offsetting the pointer and shrinking the capacity by the bytes already read makes
            // successive chunks fill the buffer back to back.
            result = transport.downloadRemainingData(buffer.data() + done, got, false, buffer.size() - done);
            done += got;
        }
        lastResult = result;
        reading = false;
    });
    // The pause gives the owner thread time to enter its blocking read before the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(transport.cancelCurrentDownload());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    owner.join();
    // A cancelled read reports failure, not completion.
    EXPECT_EQ(lastResult, HttpCommunicator::READ_FAILED);
    uint64_t got = 0;
    // After the cancel, a later read fails at once instead of reopening the transfer.
    EXPECT_EQ(transport.downloadRemainingData(buffer.data(), got, false, 10), HttpCommunicator::READ_FAILED);
    server.process().stop();
    size_t gets = 0;
    for (const Request& r : Requests(server)) gets += r.method == "GET" ? 1 : 0;
    EXPECT_LE(gets, 1u);
}

} // namespace
