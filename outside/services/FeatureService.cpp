// The feature-flag service of the local web services:
//   GET /orlex-ondra-external/core/v3/features   the flags as
//       <feature-response><feature-entry id=".." state="ENABLED|DISABLED"><data>..</data></feature-entry>..
//       </feature-response>; the data of each entry is the escaped text
//       "<platforms><mac>LIST</mac></platforms>" (LIST "ALL" or product codes). The request must carry
//       the expected "x-api-key" (else 403); every request is recorded, "Authorization" included.
// Honours the switchable fault "status". Built-in flags: lvd.ks.vortane.download (ALL),
// lvd.ks.vortane.extraction.v2 (ALL) and lvd.ks.rollback.v2 (ALL), all enabled. Controls:
//   POST   /_control/features            body lines: "api_key=KEY" (the expected key),
//                                        "flag=ID:STATE:LIST" (adds or replaces a flag), "clear"
//                                        (no flags), "reset" (the built-in key and flags)
//   GET    /_control/features/received   JSON array of the recorded requests: path, query, headers, body
//   DELETE /_control/features/received   forgets them
#include "outside/common/StandInText.h"
#include "outside/common/StandInXml.h"
#include "outside/services/ServiceContext.h"

#include <json/json.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tavix::services {
namespace {

using tavix::standin::EscapeXml;

// The key this installer was issued; the installer's built-in default of its `feature_api_key` setting.
constexpr const char* kBuiltInApiKey = "ZT_WR_KLM_6_2";

struct Flag {
    std::string id;
    std::string state;
    std::string platforms;
};

struct FeatureState {
    std::mutex mutex;
    std::string apiKey = kBuiltInApiKey;
    std::vector<Flag> flags;
    Json::Value received{Json::arrayValue};
    FeatureState() { reset(); }
    void reset() {
        apiKey = kBuiltInApiKey;
        flags = {{"lvd.ks.vortane.download", "ENABLED", "ALL"},
                 {"lvd.ks.vortane.extraction.v2", "ENABLED", "ALL"},
                 {"lvd.ks.rollback.v2", "ENABLED", "ALL"}};
    }
};

FeatureState& State() {
    static FeatureState state;
    return state;
}

std::string Answer(const std::vector<Flag>& flags) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><feature-response>";
    for (const auto& f : flags)
        xml += "<feature-entry id=\"" + EscapeXml(f.id) + "\" state=\"" + EscapeXml(f.state) + "\"><data>" +
               EscapeXml("<platforms><mac>" + EscapeXml(f.platforms) + "</mac></platforms>") +
               "</data></feature-entry>";
    return xml + "</feature-response>";
}

// "ID:STATE:LIST" (LIST may hold ":" no more).
bool ParseFlag(const std::string& text, Flag& flag) {
    size_t a = text.find(':');
    size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos || a == 0) return false;
    flag = {text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1)};
    return true;
}

} // namespace

void RegisterFeatureService(httplib::Server& server, ServiceContext& ctx) {
    server.Get("/orlex-ondra-external/core/v3/features", [&ctx](const httplib::Request& req, httplib::Response& res) {
        {
            Json::Value entry = DescribeRequest(req);
            std::lock_guard<std::mutex> lock(State().mutex);
            State().received.append(entry);
        }
        Fault fault = ctx.faults.take(req.path);
        if (fault.kind == Fault::Kind::Status) {
            ServiceContext::markFault(res, fault.text);
            res.status = static_cast<int>(fault.value);
            res.set_content("fault\n", "text/plain");
            return;
        }
        std::lock_guard<std::mutex> lock(State().mutex);
        if (req.get_header_value("x-api-key") != State().apiKey) {
            res.status = 403;
            res.set_content("<error>invalid api key</error>", "application/xml");
            return;
        }
        res.set_content(Answer(State().flags), "application/xml");
    });
    server.Post("/_control/features", [](const httplib::Request& req, httplib::Response& res) {
        std::istringstream in(req.body);
        std::string line;
        std::lock_guard<std::mutex> lock(State().mutex);
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Flag flag;
            if (line.rfind("api_key=", 0) == 0) {
                State().apiKey = line.substr(8);
            } else if (line.rfind("flag=", 0) == 0 && ParseFlag(line.substr(5), flag)) {
                auto& flags = State().flags;
                auto it = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.id == flag.id; });
                if (it == flags.end()) flags.push_back(flag);
                else *it = flag;
            } else if (line == "clear") {
                State().flags.clear();
            } else if (line == "reset") {
                State().reset();
            } else if (!line.empty()) {
                res.status = 400;
                res.set_content("unknown control line\n", "text/plain");
                return;
            }
        }
        res.set_content("ok\n", "text/plain");
    });
    server.Get("/_control/features/received", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(State().mutex);
        res.set_content(tavix::standin::WriteJson(State().received), "application/json");
    });
    server.Delete("/_control/features/received", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().received = Json::Value(Json::arrayValue);
        res.set_content("ok\n", "text/plain");
    });
}

} // namespace tavix::services
