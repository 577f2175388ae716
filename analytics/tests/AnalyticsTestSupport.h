// The local web services for the tests that send usage events to them, and what their analytics
// endpoints recorded (GET /_control/analytics/received).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include "testing/BackgroundProcess.h"
#include "testing/TestSupport.h"

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace analytics_test {

struct Received {
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Starts the services on an empty data folder in `dir` (their log and port file go there too) and a
// client for their controls.
inline ::testing::AssertionResult StartLocalServices(testing_support::TempDir& dir,
                                                     std::unique_ptr<testing_support::ServicesServer>& server,
                                                     std::unique_ptr<httplib::Client>& client) {
    dir.write("data/.keep", "");
    server = std::make_unique<testing_support::ServicesServer>(dir.file("data"), dir.path());
    if (!server->ok()) return ::testing::AssertionFailure() << server->process().output();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    return ::testing::AssertionSuccess();
}

// Every request recorded so far, in arrival order; empty when the control endpoint does not answer.
inline std::vector<Received> ReceivedRequests(httplib::Client& client) {
    std::vector<Received> out;
    auto res = client.Get("/_control/analytics/received");
    Json::Value all;
    if (!res || !Json::Reader().parse(res->body, all)) return out;
    for (const auto& r : all) {
        Received one{r["path"].asString(), {}, {}, r["body"].asString()};
        for (const auto& k : r["query"].getMemberNames()) one.query[k] = r["query"][k].asString();
        for (const auto& k : r["headers"].getMemberNames()) {
            std::string lower = k;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            one.headers[lower] = r["headers"][k].asString();
        }
        out.push_back(one);
    }
    return out;
}

} // namespace analytics_test
