// The two analytics endpoints of the local web services, with what tests need to look at them:
//   POST /hsmessaging/rest   hosted-services events (XML): answers
//                            <EventListAck><EventAck eventGuid="GUID"/></EventListAck> with the GUID of
//                            the posted event, or as the acknowledgement mode says
//   POST /ingest/            ingest events (JSON): answers 200 with "{}"
// Both record every request they receive and honour the switchable faults "status" (an answer with
// that code) and "stall" (the answer waits stall_ms first). Controls:
//   POST   /_control/analytics            body lines: "ets_ack=echo|wrong|none" (acknowledgement mode),
//                                         "hold=1" (answers wait until "hold=0", at most 30 s)
//   GET    /_control/analytics/received   JSON array of the recorded requests: path, query, headers, body
//   DELETE /_control/analytics/received   forgets them
#include "outside/services/ServiceContext.h"

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace tavix::services {
namespace {

struct AnalyticsState {
    std::mutex mutex;
    std::condition_variable released;
    bool hold = false;
    std::string ackMode = "echo";
    Json::Value received{Json::arrayValue};
};

AnalyticsState& State() {
    static AnalyticsState state;
    return state;
}

void Record(const httplib::Request& req) {
    Json::Value entry = DescribeRequest(req);
    std::lock_guard<std::mutex> lock(State().mutex);
    State().received.append(entry);
}

// Waits while held; applies a status or stall fault. True when the fault already answered.
bool Prepare(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    {
        std::unique_lock<std::mutex> lock(State().mutex);
        State().released.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return !State().hold || ctx.stopping.load(); });
    }
    Fault fault = ctx.faults.take(req.path);
    if (fault.kind == Fault::Kind::Stall) {
        ServiceContext::markFault(res, fault.text);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.stallMs);
        while (std::chrono::steady_clock::now() < until && !ctx.stopping.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fault.kind == Fault::Kind::Status) {
        ServiceContext::markFault(res, fault.text);
        res.status = static_cast<int>(fault.value);
        if (fault.retryAfter >= 0) res.set_header("Retry-After", std::to_string(fault.retryAfter));
        res.set_content("fault\n", "text/plain");
        return true;
    }
    return false;
}

} // namespace

void RegisterAnalyticsService(httplib::Server& server, ServiceContext& ctx) {
    server.Post("/hsmessaging/rest", [&ctx](const httplib::Request& req, httplib::Response& res) {
        Record(req);
        if (Prepare(ctx, req, res)) return;
        std::smatch match;
        std::string guid;
        static const std::regex eventGuid("<eventGuid>([^<]*)</eventGuid>");
        if (std::regex_search(req.body, match, eventGuid)) guid = match[1];
        std::string mode;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            mode = State().ackMode;
        }
        if (mode == "none") {
            res.set_content("", "text/xml");
            return;
        }
        if (mode == "wrong") guid = "00000000-0000-0000-0000-000000000000";
        res.set_content("<?xml version=\"1.0\"?><EventListAck><EventAck eventGuid=\"" + guid + "\"/></EventListAck>",
                        "text/xml");
    });
    server.Post("/ingest/", [&ctx](const httplib::Request& req, httplib::Response& res) {
        Record(req);
        if (Prepare(ctx, req, res)) return;
        res.set_content("{}", "application/json");
    });
    server.Post("/_control/analytics", [](const httplib::Request& req, httplib::Response& res) {
        std::istringstream in(req.body);
        std::string line;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            while (std::getline(in, line)) {
                if (line.rfind("ets_ack=", 0) == 0) State().ackMode = line.substr(8);
                else if (line == "hold=1") State().hold = true;
                else if (line == "hold=0") State().hold = false;
            }
        }
        State().released.notify_all();
        res.set_content("ok\n", "text/plain");
    });
    server.Get("/_control/analytics/received", [](const httplib::Request&, httplib::Response& res) {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        std::lock_guard<std::mutex> lock(State().mutex);
        res.set_content(Json::writeString(builder, State().received), "application/json");
    });
    server.Delete("/_control/analytics/received", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().received = Json::Value(Json::arrayValue);
        res.set_content("ok\n", "text/plain");
    });
}

} // namespace tavix::services
