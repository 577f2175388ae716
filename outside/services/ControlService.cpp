// Test controls of the local web services, under /_control/ (the server listens on loopback only):
//   POST   /_control/faults      body: fault specs, one per line, added to the active ones
//   DELETE /_control/faults      clears every fault
//   POST   /_control/throttle    body: bytes per second of each answer stream (0: unlimited)
//   any    /_control/echo        answers 200 with a JSON object of the request: method, path, query,
//                                headers and body (for clients that must show what they sent)
#include "outside/common/StandInText.h"
#include "outside/services/RequestLog.h"
#include "outside/services/ServiceContext.h"

#include <json/json.h>

#include <sstream>

namespace tavix::services {
namespace {

void echo(const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(tavix::standin::WriteJson(DescribeRequest(req)), "application/json");
}

} // namespace

void RegisterControlService(httplib::Server& server, ServiceContext& ctx) {
    server.Post("/_control/faults", [&ctx](const httplib::Request& req, httplib::Response& res) {
        std::istringstream in(req.body);
        std::string line;
        std::vector<Fault> parsed;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            Fault f;
            std::string error;
            if (!ParseFault(line, f, error)) {
                res.status = 400;
                res.set_content(error + "\n", "text/plain");
                return;
            }
            parsed.push_back(f);
        }
        for (const auto& f : parsed) ctx.faults.add(f);
        res.set_content("ok\n", "text/plain");
    });
    server.Delete("/_control/faults", [&ctx](const httplib::Request&, httplib::Response& res) {
        ctx.faults.clear();
        res.set_content("ok\n", "text/plain");
    });
    server.Post("/_control/throttle", [&ctx](const httplib::Request& req, httplib::Response& res) {
        ctx.bytesPerSecond = std::strtoull(req.body.c_str(), nullptr, 10);
        res.set_content("ok\n", "text/plain");
    });
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        auto handler = [](const httplib::Request& req, httplib::Response& res) { echo(req, res); };
        std::string m = method;
        if (m == "GET") server.Get("/_control/echo", handler);
        else if (m == "POST") server.Post("/_control/echo", handler);
        else if (m == "PUT") server.Put("/_control/echo", handler);
        else if (m == "DELETE") server.Delete("/_control/echo", handler);
        else server.Patch("/_control/echo", handler);
    }
}

} // namespace tavix::services
