// Both pipelines against the local web services on loopback: the wire forms (checked with parsers of
// their own: libxml2 for the XML body, jsoncpp for the JSON body, and byte order in the text itself),
// acknowledgements and retries, batching, and draining at shut-down.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "analytics/AnalyticsLibrary.h"
#include "analytics/tests/AnalyticsTestSupport.h"
#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/SquidProxy.h"
#include "testing/TestSupport.h"

using tavix::platform::PlatformSettings;
using testing_support::ServicesServer;
using testing_support::TempDir;

namespace {

using analytics_test::Received;

class AnalyticsPipelineTest : public ::testing::Test {
protected:
    // Both base URLs point at the local server. Retries wait 50 ms, and requests time out after
    // the given number of seconds.
    void SetUp() override {
        ASSERT_TRUE(analytics_test::StartLocalServices(dir, server, client));
        writeSettings(30);
    }
    void TearDown() override {
        // Shutting both pipelines down destroys their singletons, so each test starts from
        // managers that have not been initialised.
        etsShutDown();
        ingestShutDown();
        PlatformSettings::instance().reset();
    }
    void writeSettings(int timeoutSeconds, const std::string& extra = "") {
        // extra is placed before the root line; the proxy test uses it to add a "proxy=" entry.
        dir.write("platform.conf", extra + "root=" + dir.file("root") + "\nets_base_url=" + server->base() +
                                       "\ningest_base_url=" + server->base() +
                                       "\nanalytics_retry_delay_ms=50\nanalytics_timeout_s=" +
                                       std::to_string(timeoutSeconds) + "\n");
        PlatformSettings::instance().reset();
        PlatformSettings::instance().useFile(dir.file("platform.conf"));
    }
    // These post to the local server's control endpoints. Fault specs combine keys such as status,
    // path, count and stall.
    void control(const std::string& body) { client->Post("/_control/analytics", body, "text/plain"); }
    void fault(const std::string& spec) { client->Post("/_control/faults", spec, "text/plain"); }
    std::vector<Received> received() { return analytics_test::ReceivedRequests(*client); }
    // Polls every 10 ms, up to 500 times, which gives the server about 5 s.
    bool waitForRequests(size_t n) {
        for (int i = 0; i < 500; ++i) {
            if (received().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    const char* descriptor() {
        const char* cad = nullptr;
        EXPECT_EQ(etsCreateCAD(&cad, "RORIV_client", "5.7.0.1307", "RORIV"), ANALYTICS_SUCCESS);
        return cad;
    }

    TempDir dir;
    std::unique_ptr<ServicesServer> server;
    std::unique_ptr<httplib::Client> client;
};

// Returns the text content of every match in document order; an attribute gives its value, and a
// node without content gives "". The text, the result and the context are all freed.
std::vector<std::string> XPathTexts(xmlDocPtr doc, const char* query) {
    std::vector<std::string> out;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query), ctx);
    if (result && result->nodesetval) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlChar* text = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
            out.emplace_back(text ? reinterpret_cast<char*>(text) : "");
            xmlFree(text);
        }
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(ctx);
    return out;
}

// Only element children of the first match are listed, so the whitespace text between elements
// does not disturb the order checks.
std::vector<std::string> ChildNames(xmlDocPtr doc, const char* query) {
    std::vector<std::string> out;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query), ctx);
    if (result && result->nodesetval && result->nodesetval->nodeNr > 0)
        for (xmlNodePtr c = result->nodesetval->nodeTab[0]->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) out.emplace_back(reinterpret_cast<const char*>(c->name));
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(ctx);
    return out;
}

TEST_F(AnalyticsPipelineTest, HostedServicesBodyAndAcknowledgement) {
    etsInit(nullptr, 7, nullptr, nullptr);
    const char* cad = descriptor();
    const char* id = nullptr;
    ASSERT_EQ(etsCreateEvent(&id, "Install.Started", "NULL_SUB_CODE", nullptr, nullptr, nullptr, nullptr), 0);
    const std::string guid = id;
    etsSetEventProperty(id, "a", "1");
    // The value holds "<" and "&", so reading it back through the parser checks that it was
    // escaped.
    etsSetEventProperty(id, "b", "<2 & more>");
    etsSetEventProperty(id, "a", "3");
    // Mode 1 has completed the request by the time it returns, which is why the single request can
    // be read immediately.
    ASSERT_EQ(etsSendEvent(cad, id, 1), ANALYTICS_SUCCESS);

    auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/hsmessaging/rest");
    EXPECT_EQ(requests[0].headers.at("content-type"), "text/xml");
    xmlDocPtr doc = xmlReadMemory(requests[0].body.data(), static_cast<int>(requests[0].body.size()), nullptr,
                                  nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << requests[0].body;
    EXPECT_EQ(ChildNames(doc, "/eventList"), std::vector<std::string>{"HostedServicesEvent"});
    EXPECT_EQ(ChildNames(doc, "/eventList/HostedServicesEvent"),
              (std::vector<std::string>{"eventGuid", "eventDts", "eventCode", "eventSubCode", "eventSource",
                                        "eventParamData"}));
    EXPECT_EQ(XPathTexts(doc, "//eventGuid")[0], guid);
    EXPECT_EQ(XPathTexts(doc, "//eventSource")[0], "RORIV.RORIV_client.5.7.0.1307");
    const auto dts = XPathTexts(doc, "//eventDts")[0];
    EXPECT_TRUE(std::regex_match(dts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"))) << dts;
    // The properties come first, in their final order ("a" moved behind "b" when it was set
    // again), followed by four parameters the pipeline adds. The TimeStamp value equals eventDts.
    EXPECT_EQ(XPathTexts(doc, "//eventParam/@name"),
              (std::vector<std::string>{"b", "a", "TimeStamp", "brekWorkflowID", "event.guid", "event.dts_end"}));
    const auto values = XPathTexts(doc, "//eventParam");
    EXPECT_EQ(values[0], "<2 & more>");
    EXPECT_EQ(values[1], "3");
    EXPECT_EQ(values[2], dts);
    EXPECT_TRUE(std::regex_match(values[3], std::regex(R"(\{[0-9A-F-]{36}\})"))) << values[3];
    EXPECT_EQ(values[4], guid);
    xmlFreeDoc(doc);

    // A wrong acknowledgement gives exactly one more attempt with the same body; the result stays 0.
    control("ets_ack=wrong");
    ASSERT_EQ(etsCreateEvent(&id, "Install.Ended", "NULL_SUB_CODE", nullptr, nullptr, nullptr, nullptr), 0);
    etsSetEventProperty(id, "brekWorkflowID", "");
    ASSERT_EQ(etsSendEvent(cad, id, 1), ANALYTICS_SUCCESS);
    requests = received();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body, requests[2].body);
    // An empty workflow id property gets the id, appended at the end of the list.
    EXPECT_NE(requests[1].body.find("brekWorkflowID\">{"), std::string::npos);

    // A transport failure is not retried.
    control("ets_ack=echo");
    // Every POST to the messaging path gets status 500. Only one more request arrives, and the
    // send fails.
    fault("status=500,path=/hsmessaging");
    ASSERT_EQ(etsCreateEvent(&id, "Install.Failed", "NULL_SUB_CODE", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(etsSendEvent(cad, id, 1), ANALYTICS_FAILED);
    EXPECT_EQ(received().size(), 4u);

    // A copy of the descriptor id text works (descriptors are found by text); an unknown one does not.
    client->Delete("/_control/faults");
    const std::string cadCopy = cad;
    // Descriptors are looked up by their text, whereas events are looked up by the address of
    // their id.
    ASSERT_EQ(etsCreateEvent(&id, "Install.Copy", "NULL_SUB_CODE", "user-7", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(etsSendEvent(cadCopy.c_str(), id, 1), ANALYTICS_SUCCESS);
    // An event with a user GUID carries it as an element and as the last parameter.
    const std::string withUser = received().back().body;
    doc = xmlReadMemory(withUser.data(), static_cast<int>(withUser.size()), nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << withUser;
    EXPECT_EQ(XPathTexts(doc, "//userGuid"), std::vector<std::string>{"user-7"});
    EXPECT_EQ(XPathTexts(doc, "//eventParam/@name").back(), "event.user_guid");
    EXPECT_EQ(XPathTexts(doc, "//eventParam").back(), "user-7");
    xmlFreeDoc(doc);
    ASSERT_EQ(etsCreateEvent(&id, "Install.Unknown", "NULL_SUB_CODE", nullptr, nullptr, nullptr, nullptr), 0);
    // The send fails before any request goes out, so the count stays at 5.
    EXPECT_EQ(etsSendEvent("not-a-descriptor", id, 1), ANALYTICS_UNKNOWN_DESCRIPTOR);
    EXPECT_EQ(received().size(), 5u);
}

TEST_F(AnalyticsPipelineTest, IngestBodyHeadersAndToken) {
    // Environment 2 is not 1, so the body reports "PROD".
    ingestInit(nullptr, 2, nullptr, nullptr);
    const char* id = nullptr;
    ASSERT_EQ(ingestCreateEvent(&id, "ksbs", "orvanti"), 0);
    const std::string guid = id;
    ingestSetEventProperty(id, "b", "two");
    ingestSetEventProperty(id, "A", "one");
    // This name differs from "event.guid" only in case, so it replaces that member's value under
    // the lower-case spelling.
    ingestSetEventProperty(id, "EVENT.GUID", "replaced");
    ASSERT_EQ(ingestSendEvent("qmvz", id, 1), ANALYTICS_SUCCESS);

    auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.path, "/ingest/");
    EXPECT_EQ(r.query.at("api_key"), "qmvz");
    EXPECT_EQ(r.headers.at("x-api-key"), "qmvz");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    // No token has been set yet, so there is no Authorization header.
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    // Compact, one line feed at the end, members ordered without regard to case.
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(r.body.find_first_of(" \t"), std::string::npos) << r.body;
    Json::Value body;
    ASSERT_TRUE(Json::Reader().parse(r.body, body));
    const Json::Value& event = body["events"][0];
    EXPECT_EQ(event.getMemberNames(), (std::vector<std::string>{"data", "environment", "ingesttype", "project", "time"}));
    EXPECT_EQ(event["environment"].asString(), "PROD");
    EXPECT_EQ(event["ingesttype"].asString(), "orvanti");
    EXPECT_EQ(event["project"].asString(), "ksbs");
    const Json::Value& data = event["data"];
    EXPECT_EQ(data["event.guid"].asString(), "replaced");
    EXPECT_FALSE(data.isMember("EVENT.GUID"));
    EXPECT_EQ(data["event.dts_start"].asString(), event["time"].asString());
    // 36 characters is the workflow id without its braces, and both GUIDs share it.
    EXPECT_EQ(data["event.device_guid"].asString().size(), 36u);
    EXPECT_EQ(data["event.device_guid"].asString(), data["event.session_guid"].asString());
    // Byte order in the text: "A" before "b", "b" before the "event." members.
    const auto a = r.body.find("\"A\":"), b = r.body.find("\"b\":"), e = r.body.find("\"event.device_guid\":");
    EXPECT_LT(a, b);
    EXPECT_LT(b, e);
    (void)guid;

    // A token set between sends applies to the next request.
    ASSERT_EQ(ingestSetAccessToken("token-123"), 0);
    ASSERT_EQ(ingestCreateEvent(&id, "ksbs", "orvanti"), 0);
    ASSERT_EQ(ingestSendEvent("qmvz", id, 1), ANALYTICS_SUCCESS);
    EXPECT_EQ(received()[1].headers["authorization"], "Bearer token-123");
}

TEST_F(AnalyticsPipelineTest, IngestRetriesByFailureKind) {
    // Environment 1 makes every body report "STAGE".
    ingestInit(nullptr, 1, nullptr, nullptr);
    struct Case {
        const char* what;
        std::string faultSpec;
        int expected;
        size_t posts;
    };
    // "count=1" fails only the first POST, so the retry succeeds. Without a count both attempts
    // fail, and a 400 is retried just like a 503.
    const Case cases[] = {
        {"one failure then success", "status=503,path=/ingest/,count=1", ANALYTICS_SUCCESS, 2},
        {"failing twice", "status=503,path=/ingest/", ANALYTICS_FAILED, 2},
        {"client error", "status=400,path=/ingest/", ANALYTICS_FAILED, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client->Delete("/_control/analytics/received");
        client->Delete("/_control/faults");
        fault(c.faultSpec);
        const char* id = nullptr;
        ASSERT_EQ(ingestCreateEvent(&id, "ksbs", "orvanti"), 0);
        EXPECT_EQ(ingestSendEvent("qmvz", id, 1), c.expected);
        auto requests = received();
        ASSERT_EQ(requests.size(), c.posts);
        // The first and the last attempt must carry the same bytes.
        EXPECT_EQ(requests.front().body, requests.back().body);
        Json::Value body;
        Json::Reader().parse(requests.front().body, body);
        EXPECT_EQ(body["events"][0]["environment"].asString(), "STAGE");
    }

    // A request still open at its time-out (-5) is tried once more.
    client->Delete("/_control/analytics/received");
    client->Delete("/_control/faults");
    // Only the settings change here, with no new init; the test expects the 1 s time-out to apply
    // to the next send.
    writeSettings(1);
    fault("stall=0,stall_ms=3000,path=/ingest/,count=2");
    const char* id = nullptr;
    ASSERT_EQ(ingestCreateEvent(&id, "ksbs", "orvanti"), 0);
    EXPECT_EQ(ingestSendEvent("qmvz", id, 1), ANALYTICS_TIMED_OUT);
    // Both stalled attempts must still reach the server; the second may be recorded only after the
    // send has returned.
    EXPECT_TRUE(waitForRequests(2));
}

// The connector answers a proxy's challenge itself and reports a proxy that still refuses as a failure
// (not as a challenge that could not be answered), so the batch is tried twice and nothing gets through.
TEST_F(AnalyticsPipelineTest, ProxyRefusingTheRequestFailsTheBatch) {
    testing_support::SquidProxy proxy(dir.file("squid"), testing_support::SquidProxy::Auth::Basic);
    // The test is skipped when no proxy can be started on this machine.
    if (!proxy.skipReason().empty()) GTEST_SKIP() << proxy.skipReason();
    ASSERT_TRUE(proxy.ok());
    // No proxy credentials are given to ingestInit.
    writeSettings(30, "proxy=127.0.0.1:" + std::to_string(proxy.port()) + "\n");
    ingestInit(nullptr, 2, nullptr, nullptr);
    const char* id = nullptr;
    ASSERT_EQ(ingestCreateEvent(&id, "ksbs", "orvanti"), 0);
    EXPECT_EQ(ingestSendEvent("qmvz", id, 1), ANALYTICS_FAILED);
    size_t challenged = 0;
    for (const auto& line : proxy.accessLog()) challenged += line.find("/407") != std::string::npos;
    // At least one 407 per attempt shows up in the proxy's access log, and no request reaches the
    // server.
    EXPECT_GE(challenged, 2u);
    EXPECT_TRUE(received().empty());
}

TEST_F(AnalyticsPipelineTest, IngestBatchesByKeyInQueueOrder) {
    ingestInit(nullptr, 2, nullptr, nullptr);
    static const char* k1 = "qmvz";
    static const char* k2 = "other";
    // With hold=1 the server keeps the first request open, so the later events wait in the queue.
    control("hold=1");
    std::vector<std::string> guids;
    auto queue = [&](const char* key) {
        const char* id = nullptr;
        ASSERT_EQ(ingestCreateEvent(&id, "ksbs", "orvanti"), 0);
        guids.push_back(id);
        ASSERT_EQ(ingestSendEvent(key, id, kEventSendAsync), ANALYTICS_SUCCESS);
    };
    queue(k1);
    ASSERT_TRUE(waitForRequests(1));  // the worker is busy with the first request
    queue(k1);
    queue(k2);
    queue(k1);
    control("hold=0");
    ASSERT_EQ(ingestShutDown(), ANALYTICS_SUCCESS);  // drains the queue

    auto requests = received();
    ASSERT_EQ(requests.size(), 3u);
    // Collects the event.guid of every event in one body, in body order.
    auto guidsOf = [](const Received& r) {
        Json::Value body;
        Json::Reader().parse(r.body, body);
        std::vector<std::string> out;
        for (const auto& e : body["events"]) out.push_back(e["data"]["event.guid"].asString());
        return out;
    };
    // The events queued behind it are grouped by key in order of each key's first appearance: both
    // "qmvz" events go in one POST, then the "other" event goes alone.
    EXPECT_EQ(guidsOf(requests[0]), (std::vector<std::string>{guids[0]}));
    EXPECT_EQ(guidsOf(requests[1]), (std::vector<std::string>{guids[1], guids[3]}));
    EXPECT_EQ(requests[1].query.at("api_key"), k1);
    EXPECT_EQ(guidsOf(requests[2]), (std::vector<std::string>{guids[2]}));
    EXPECT_EQ(requests[2].headers["x-api-key"], k2);
}

TEST_F(AnalyticsPipelineTest, ShutDownSendsEverythingQueuedOnce) {
    etsInit(nullptr, 7, nullptr, nullptr);
    const char* cad = descriptor();
    // All 20 events are queued while the server holds the first request.
    control("hold=1");
    std::set<std::string> guids;
    const int n = 20;
    for (int i = 0; i < n; ++i) {
        const char* id = nullptr;
        ASSERT_EQ(etsCreateEvent(&id, "Install.Step", "NULL_SUB_CODE", nullptr, nullptr, nullptr, nullptr), 0);
        guids.insert(id);
        ASSERT_EQ(etsSendEvent(cad, id, kEventSendAsync), ANALYTICS_SUCCESS);
    }
    ASSERT_EQ(guids.size(), static_cast<size_t>(n));
    control("hold=0");
    ASSERT_EQ(etsShutDown(), ANALYTICS_SUCCESS);

    std::multiset<std::string> sent;
    for (const auto& r : received()) {
        std::smatch m;
        // Each body carries one event, so its first eventGuid identifies it.
        ASSERT_TRUE(std::regex_search(r.body, m, std::regex("<eventGuid>([^<]*)</eventGuid>")));
        sent.insert(m[1]);
    }
    EXPECT_EQ(sent.size(), static_cast<size_t>(n));
    // Shut-down must send every queued event exactly once, with nothing lost and nothing repeated.
    for (const auto& g : guids) EXPECT_EQ(sent.count(g), 1u) << g;

    // After shut-down a fresh pipeline refuses asynchronous sends.
    const char* id = nullptr;
    // etsCreateEvent reaches a fresh manager that was never initialised and has no worker, so the
    // asynchronous send that follows is refused.
    ASSERT_EQ(etsCreateEvent(&id, "Late", "NULL_SUB_CODE", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(etsSendEvent(cad, id, kEventSendAsync), ANALYTICS_FAILED);
}

} // namespace
