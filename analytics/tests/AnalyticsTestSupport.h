// What the local analytics endpoints recorded (GET /_control/analytics/received), for the tests that
// send events to them.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace analytics_test {

struct Received {
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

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
