// The local web services as a client sees them: byte ranges, entity tags, HEAD, faults switched on
// the command line and through the control endpoint, throttling, the JSON request log and HTTPS with
// a test CA.
#include "testing/BackgroundProcess.h"
#include "testing/TestPki.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <chrono>
#include <thread>

using testing_support::ServicesServer;
using testing_support::TempDir;

namespace {

// Repeats the alphabet, so a range can be checked by position: bytes 0-1 are "ab" and bytes 0-2
// are "abc".
std::string content(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

// A 1000-byte file inside the data folder and outside.txt one level above it, which the traversal
// requests below must not reach.
struct Fixture {
    TempDir dir;
    std::string data = dir.path() + "/data";
    std::string body = content(1000);
    Fixture() {
        dir.write("data/files/a.bin", body);
        dir.write("data/secret-outside", "x");
        dir.write("outside.txt", "must not be served");
    }
};

TEST(Services, RangesEntityTagsAndHead) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path());
    ASSERT_TRUE(server.ok()) << server.process().output();
    httplib::Client cli("127.0.0.1", server.port());

    auto full = cli.Get("/files/a.bin");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(full->body, f.body);
    std::string etag = full->get_header_value("ETag");
    // The tag is reused below for If-Range and If-None-Match.
    ASSERT_FALSE(etag.empty());

    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
        std::string body;
        std::string contentRange;
    };
    // Each row follows parseRange on the 1000-byte file: a suffix of 5 starts at 995, an end past
    // the file is clamped to 999, a start at 1000 is unsatisfiable, and a stale If-Range drops the
    // range for a full 200.
    const Case cases[] = {
        {"middle", {{"Range", "bytes=10-19"}}, 206, f.body.substr(10, 10), "bytes 10-19/1000"},
        {"open end", {{"Range", "bytes=990-"}}, 206, f.body.substr(990), "bytes 990-999/1000"},
        {"suffix", {{"Range", "bytes=-5"}}, 206, f.body.substr(995), "bytes 995-999/1000"},
        {"end past the file", {{"Range", "bytes=998-5000"}}, 206, f.body.substr(998), "bytes 998-999/1000"},
        {"start past the file", {{"Range", "bytes=1000-"}}, 416, "", "bytes */1000"},
        {"matching If-Range", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "ab", "bytes 0-1/1000"},
        {"stale If-Range", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, f.body, ""},
        {"If-None-Match", {{"If-None-Match", etag}}, 304, "", ""},
    };
    for (const auto& c : cases) {
        auto r = cli.Get("/files/a.bin", c.headers);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->body, c.body) << c.name;
        EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange) << c.name;
    }

    // HEAD announces the full length and the same tag without sending a body.
    auto head = cli.Head("/files/a.bin");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
    EXPECT_EQ(head->get_header_value("ETag"), etag);
    EXPECT_TRUE(head->body.empty());

    // "/../outside.txt" and "/files/../../outside.txt" contain ".." segments, "/files" is a
    // directory and "/missing" does not exist; each is a plain 404.
    for (const char* path : {"/missing", "/../outside.txt", "/files/../../outside.txt", "/files"}) {
        auto r = cli.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }

    // The request log: one JSON object per request, with what the client sent.
    // 1 + 8 cases + HEAD + 4 not found.
    auto lines = server.logLines(14);
    ASSERT_EQ(lines.size(), 14u);
    bool sawRange = false;
    for (const auto& line : lines) {
        Json::Value v;
        Json::CharReaderBuilder rb;
        std::string errors;
        std::istringstream in(line);
        // Each log line must parse on its own as a JSON object.
        ASSERT_TRUE(Json::parseFromStream(rb, in, &v, &errors)) << line;
        EXPECT_TRUE(v.isMember("method") && v.isMember("path") && v.isMember("status")) << line;
        // Request headers are logged under their own names, and the answer's Content-Range as a
        // top-level key.
        if (v["headers"].get("Range", "").asString() == "bytes=10-19") {
            sawRange = true;
            EXPECT_EQ(v["status"].asInt(), 206);
            EXPECT_EQ(v["Content-Range"].asString(), "bytes 10-19/1000");
        }
    }
    EXPECT_TRUE(sawRange);
}

TEST(Services, Faults) {
    Fixture f;
    ServicesServer server(f.data, f.dir.path(),
                          {{"--fault", "status=503,retry_after=7,path=/files/a.bin,count=1"}});
    ASSERT_TRUE(server.ok()) << server.process().output();
    httplib::Client cli("127.0.0.1", server.port());
    // Long enough to outlast the 300 ms stall below.
    cli.set_read_timeout(10, 0);

    auto first = cli.Get("/files/a.bin");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 503);
    EXPECT_EQ(first->get_header_value("Retry-After"), "7");
    auto second = cli.Get("/files/a.bin");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    // Kept for the etag_changed case, where the server's tag must differ from it.
    std::string etag = second->get_header_value("ETag");

    auto control = [&](const std::string& spec) {
        auto r = cli.Post("/_control/faults", spec, "text/plain");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        // Each fault below applies once.
    };
    control("short206=10,count=1");
    // short206=10 leaves the start at 100 and sends 10 bytes, so Content-Range reads 100-109.
    auto shortAnswer = cli.Get("/files/a.bin", {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(shortAnswer);
    EXPECT_EQ(shortAnswer->status, 206);
    EXPECT_EQ(shortAnswer->body, f.body.substr(100, 10));
    EXPECT_EQ(shortAnswer->get_header_value("Content-Range"), "bytes 100-109/1000");

    control("ignore_range,count=1");
    auto ignored = cli.Get("/files/a.bin", {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->status, 200);
    // ignore_range makes the server skip the Range header, so the whole file comes with 200.
    EXPECT_EQ(ignored->body, f.body);

    // One changed byte at the given offset of the body sent, whole or ranged; the length stays.
    control("corrupt=5,count=2");
    auto corrupted = cli.Get("/files/a.bin", {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(corrupted);
    EXPECT_EQ(corrupted->status, 206);
    ASSERT_EQ(corrupted->body.size(), 100u);
    // Offset 5 counts from the start of each body sent: file byte 105 in the ranged answer, file
    // byte 5 in the whole one; count=2 covers both requests.
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(corrupted->body[i] != f.body[100 + i], i == 5) << i;
    auto corruptedWhole = cli.Get("/files/a.bin");
    ASSERT_TRUE(corruptedWhole);
    ASSERT_EQ(corruptedWhole->body.size(), f.body.size());
    EXPECT_NE(corruptedWhole->body[5], f.body[5]);
    EXPECT_EQ(corruptedWhole->body.substr(6), f.body.substr(6));

    control("etag_changed,count=1");
    auto changed = cli.Get("/files/a.bin", {{"Range", "bytes=0-9"}, {"If-Range", etag}});
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->get_header_value("ETag"), etag);
    EXPECT_EQ(changed->status, 200);  // the stored tag no longer matches: the whole file

    // A dropped connection and a stall: the client gets fewer bytes than announced.
    control("drop=100,count=1");
    std::string got;
    // The receiver collects each piece as it arrives, so what came before the cut can be checked
    // even though the request fails.
    auto dropped = cli.Get("/files/a.bin", [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    });
    // The answer announced 1000 bytes but the stream ended after 100, so the client reports
    // failure yet holds exactly those bytes.
    EXPECT_FALSE(dropped);
    EXPECT_EQ(got, f.body.substr(0, 100));

    // Two hundred bytes, a 300 ms pause, then the connection closes; the 10-second read timeout
    // set above keeps the client waiting through the pause.
    control("stall=200,stall_ms=300,count=1");
    got.clear();
    auto stalled = cli.Get("/files/a.bin", [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    });
    EXPECT_FALSE(stalled);
    EXPECT_EQ(got, f.body.substr(0, 200));

    auto bad = cli.Post("/_control/faults", "explode=1", "text/plain");
    ASSERT_TRUE(bad);
    // An unknown fault name is refused with 400 by the control endpoint.
    EXPECT_EQ(bad->status, 400);

    // Without count the fault stays on until DELETE clears the faults.
    control("status=500");
    ASSERT_EQ(cli.Get("/files/a.bin")->status, 500);
    ASSERT_EQ(cli.Delete("/_control/faults")->status, 200);
    EXPECT_EQ(cli.Get("/files/a.bin")->status, 200);

    // The log names the fault that was applied (lines are written after each answer: wait for it).
    const std::string wanted = "\"X-Fault\":\"short206=10,count=1\"";
    bool logged = false;
    // Polls for at most about 10 s: 1000 tries, 10 ms apart.
    for (int i = 0; i < 1000 && !logged; ++i) {
        logged = testing_support::ReadFile(server.logFile()).find(wanted) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logged);
}

TEST(Services, ThrottleSlowsEachStream) {
    Fixture f;
    f.dir.write("data/big.bin", content(40000));
    ServicesServer server(f.data, f.dir.path(), {{"--throttle", "100000"}});
    ASSERT_TRUE(server.ok()) << server.process().output();
    httplib::Client cli("127.0.0.1", server.port());
    auto start = std::chrono::steady_clock::now();
    // The first chunk goes at once, so the server's own pacing of 40,000 bytes at 100,000 B/s
    // comes to about 0.35 s, which the 300 ms bound sits under.
    auto r = cli.Get("/big.bin");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), 40000u);
    // 40,000 bytes at 100,000 B/s cannot arrive in much less than 0.4 s (a lower bound only).
    EXPECT_GE(took, std::chrono::milliseconds(300));

    // Throttle 0 turns pacing off for streams from now on, so the same file now comes unpaced.
    ASSERT_EQ(cli.Post("/_control/throttle", "0", "text/plain")->status, 200);
    ASSERT_EQ(cli.Get("/big.bin")->body.size(), 40000u);
}

TEST(Services, HttpsWithATestCa) {
    Fixture f;
    testing_support::TestPki pki(f.dir.path());
    auto ca = pki.root("ca", "Services Test CA");
    auto cert = pki.server("server", &ca);
    ServicesServer server(f.data, f.dir.path(),
                          {{"--tls-cert", cert.certFile, "--tls-key", cert.keyFile}, /*https=*/true});
    ASSERT_TRUE(server.ok()) << server.process().output();
    EXPECT_EQ(server.base().rfind("https://127.0.0.1:", 0), 0u);

    // A client that trusts the test CA verifies the server certificate and gets a ranged answer
    // over TLS.
    httplib::SSLClient trusting("127.0.0.1", server.port());
    trusting.set_ca_cert_path(ca.certFile.c_str());
    trusting.enable_server_certificate_verification(true);
    auto r = trusting.Get("/files/a.bin", {{"Range", "bytes=0-2"}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, "abc");

    auto other = pki.root("other", "Other CA");
    httplib::SSLClient stranger("127.0.0.1", server.port());
    stranger.set_ca_cert_path(other.certFile.c_str());
    stranger.enable_server_certificate_verification(true);
    // A client trusting only an unrelated CA cannot verify the certificate, so no answer comes
    // back.
    EXPECT_FALSE(stranger.Get("/files/a.bin"));
}

} // namespace
