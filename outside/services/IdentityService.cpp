// The identity and delegation services of the local web services, and the sign-in endpoints the
// local sign-in broker talks to. Tokens are issued in the shape of real ones ("eyJ...eyJ...") so the
// installer's log masking is exercised.
//   GET  /vorn/delegation/browser/v1/urls    {"internal_url":..,"external_url":..} for client_id,
//                                            redirect_uri, scope and locale (all required)
//   GET  /vorn/delegation/browser/v1/signin  the browser sign-in: with user=GUID it redirects to
//                                            redirect_uri with "?code=" and a new one-time code
//   POST /aurid/token/v1                     form body grant_type=bearer_authorization_code_device,
//                                            device_id, code, client_id (= header X-Aurid-ClientId),
//                                            client_secret: {"device_token":..}; a field given twice
//                                            or a wrong or used code answers 400
//   POST /zorvik/v1/workflows                a new sign-in workflow {"id","entryUrl","version",
//                                            "instanceId","type","interceptUrl"}
//   GET  /zorvik/v1/signin                   the workflow's entry page
//   POST /zorvik/v1/authorize                JSON {"id","resultUrl"}: the result address carries
//                                            "?device_token=": {"userId":..}, 401 for an unknown token
//   POST /zorvik/v1/continue                 JSON {"id","resultUrl"} ("?workflow_completed=true")
//   POST /zorvik/v1/profile                  JSON {"device_token"}: the user's profile with a new
//                                            "access_token"; 401 for an unknown token
//   GET  /installer/done/                    the fixed redirect address page
// Every endpoint honours the switchable fault "status". Controls:
//   POST /_control/identity               body lines: "urls=full|internal_only", "token=full|empty"
//   POST /_control/identity/code          body: a user GUID (empty: the built-in user); answers a code
//   POST /_control/identity/device_token  body: a user GUID (empty: the built-in user); answers a token
//   POST /_control/identity/users         body: a profile JSON with "userId": adds or replaces the user
//   GET  /_control/identity/received      JSON array of the recorded requests: path, query, headers, body
#include "outside/common/StandInText.h"
#include "outside/services/ServiceContext.h"

#include <json/json.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

namespace tavix::services {
namespace {

using tavix::standin::ParseJson;
using tavix::standin::QueryValue;
using tavix::standin::WriteJson;

constexpr const char* kBuiltInUser = "7A1C2E90-4B3D-4F6A-9E21-00C0FFEE0001";

struct IdentityState {
    std::mutex mutex;
    std::map<std::string, Json::Value> users;          // by user GUID
    std::map<std::string, std::string> codes;          // one-time code -> user
    std::map<std::string, std::string> deviceTokens;   // device token -> user
    std::map<std::string, std::string> workflowUsers;  // workflow id -> authorised user
    bool internalOnly = false;
    bool emptyToken = false;
    Json::Value received{Json::arrayValue};
    uint64_t counter = 0;
};

IdentityState& State() {
    static IdentityState* state = [] {
        auto* s = new IdentityState;
        Json::Value user;
        user["userId"] = kBuiltInUser;
        user["authId"] = "auth-0001@orlex.test";
        user["email"] = "demo.user@example.test";
        user["countryCode"] = "US";
        user["account_type"] = "type2";
        Json::Value account;
        account["serviceCode"] = "orlex_installer";
        account["serviceLevel"] = "CS_LVL_2";
        account["serviceStatus"] = "ACTIVE";
        user["serviceAccounts"].append(account);
        s->users[kBuiltInUser] = user;
        return s;
    }();
    return *state;
}

std::string Random(size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % 64];
    return s;
}

// A token shaped like a signed JSON web token.
std::string Token(const char* kind) {
    return std::string("eyJhbGciOiJSUzI1NiJ9.eyJ") + kind + Random(24) + "." + Random(43);
}

std::string Base(const ServiceContext& ctx, const httplib::Request& req) {
    return std::string(ctx.https ? "https://" : "http://") + req.get_header_value("Host");
}

void Answer(httplib::Response& res, int status, const Json::Value& value) {
    res.status = status;
    res.set_content(WriteJson(value), "application/json");
}

void Record(const httplib::Request& req) {
    Json::Value entry = DescribeRequest(req);
    std::lock_guard<std::mutex> lock(State().mutex);
    State().received.append(entry);
}

// Records the request and applies a status fault; true when the fault answered.
bool Prepare(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    Record(req);
    Fault fault = ctx.faults.take(req.path);
    if (fault.kind != Fault::Kind::Status) return false;
    ServiceContext::markFault(res, fault.text);
    res.status = static_cast<int>(fault.value);
    res.set_content("fault\n", "text/plain");
    return true;
}

// Form fields; false when a field is given twice.
bool ParseForm(const std::string& body, std::map<std::string, std::string>& fields) {
    std::istringstream in(body);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        size_t eq = pair.find('=');
        std::string key = httplib::detail::decode_url(pair.substr(0, eq), true);
        std::string value = eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
        if (!fields.emplace(key, value).second) return false;
    }
    return true;
}

std::string UserOf(const std::string& body) {
    std::string user = body;
    while (!user.empty() && (user.back() == '\n' || user.back() == '\r')) user.pop_back();
    return user.empty() ? kBuiltInUser : user;
}

} // namespace

void RegisterIdentityService(httplib::Server& server, ServiceContext& ctx) {
    server.Get("/vorn/delegation/browser/v1/urls", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        for (const char* key : {"client_id", "redirect_uri", "scope", "locale"})
            if (req.get_param_value(key).empty()) return Answer(res, 400, Json::Value("missing " + std::string(key)));
        const std::string signin = Base(ctx, req) + "/vorn/delegation/browser/v1/signin?client_id=" +
                                   httplib::detail::encode_query_param(req.get_param_value("client_id")) +
                                   "&redirect_uri=" +
                                   httplib::detail::encode_query_param(req.get_param_value("redirect_uri"));
        Json::Value out;
        out["internal_url"] = signin + "&view=internal";
        std::lock_guard<std::mutex> lock(State().mutex);
        if (!State().internalOnly) out["external_url"] = signin + "&view=external";
        Answer(res, 200, out);
    });
    server.Get("/vorn/delegation/browser/v1/signin", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        const std::string redirect = req.get_param_value("redirect_uri");
        const std::string user = req.get_param_value("user");
        if (user.empty() || redirect.rfind("http", 0) != 0) {
            res.set_content("<html><body>Sign in to Orlex</body></html>\n", "text/html");
            return;
        }
        const std::string code = Random(32);
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            if (!State().users.count(user)) return Answer(res, 404, Json::Value("unknown user"));
            State().codes[code] = user;
        }
        res.set_redirect(redirect + "?code=" + code);
    });
    server.Post("/aurid/token/v1", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        std::map<std::string, std::string> form;
        Json::Value error;
        error["error"] = "invalid_request";
        if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" || !ParseForm(req.body, form) ||
            form["grant_type"] != "bearer_authorization_code_device" || form["client_secret"].empty() ||
            form["client_id"].empty() || form["client_id"] != req.get_header_value("X-Aurid-ClientId"))
            return Answer(res, 400, error);
        std::lock_guard<std::mutex> lock(State().mutex);
        auto code = State().codes.find(form["code"]);
        if (code == State().codes.end()) {
            error["error"] = "invalid_grant";
            return Answer(res, 400, error);
        }
        const std::string user = code->second;
        State().codes.erase(code);
        Json::Value out(Json::objectValue);
        if (!State().emptyToken) {
            const std::string token = Token("kZXZpY2");
            State().deviceTokens[token] = user;
            out["device_token"] = token;
        }
        Answer(res, 200, out);
    });
    server.Post("/zorvik/v1/workflows", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        std::string id;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            id = "wf-" + std::to_string(++State().counter) + "-" + Random(8);
        }
        Json::Value out;
        out["id"] = id;
        out["entryUrl"] = Base(ctx, req) + "/zorvik/v1/signin?workflow=" + id;
        out["version"] = "1";
        out["instanceId"] = "inst-" + id;
        out["type"] = "signin";
        out["interceptUrl"] = Base(ctx, req) + "/zorvik/v1/intercept/" + id;
        Answer(res, 200, out);
    });
    server.Get("/zorvik/v1/signin", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        res.set_content("<html><body>Orlex sign-in</body></html>\n", "text/html");
    });
    server.Post("/zorvik/v1/authorize", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        Json::Value in;
        if (!ParseJson(req.body, in)) return Answer(res, 400, Json::Value("not JSON"));
        const std::string token = QueryValue(in["resultUrl"].asString(), "device_token");
        std::lock_guard<std::mutex> lock(State().mutex);
        auto it = State().deviceTokens.find(token);
        if (token.empty() || it == State().deviceTokens.end()) return Answer(res, 401, Json::Value("unknown token"));
        State().workflowUsers[in["id"].asString()] = it->second;
        Json::Value out;
        out["userId"] = it->second;
        Answer(res, 200, out);
    });
    server.Post("/zorvik/v1/continue", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        Json::Value in;
        if (!ParseJson(req.body, in)) return Answer(res, 400, Json::Value("not JSON"));
        std::lock_guard<std::mutex> lock(State().mutex);
        if (!State().workflowUsers.count(in["id"].asString()) ||
            QueryValue(in["resultUrl"].asString(), "workflow_completed") != "true")
            return Answer(res, 409, Json::Value("workflow not authorised"));
        Json::Value out;
        out["status"] = "completed";
        Answer(res, 200, out);
    });
    server.Post("/zorvik/v1/profile", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        Json::Value in;
        if (!ParseJson(req.body, in)) return Answer(res, 400, Json::Value("not JSON"));
        std::lock_guard<std::mutex> lock(State().mutex);
        auto it = State().deviceTokens.find(in["device_token"].asString());
        if (it == State().deviceTokens.end() || !State().users.count(it->second))
            return Answer(res, 401, Json::Value("unknown token"));
        Json::Value profile = State().users[it->second];
        profile["access_token"] = Token("hY2Nlc3");
        Answer(res, 200, profile);
    });
    server.Get("/installer/done/", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        res.set_content("<html><body>You are signed in. You may close this page.</body></html>\n", "text/html");
    });

    server.Post("/_control/identity", [](const httplib::Request& req, httplib::Response& res) {
        std::istringstream in(req.body);
        std::string line;
        std::lock_guard<std::mutex> lock(State().mutex);
        while (std::getline(in, line)) {
            if (line == "urls=internal_only") State().internalOnly = true;
            else if (line == "urls=full") State().internalOnly = false;
            else if (line == "token=empty") State().emptyToken = true;
            else if (line == "token=full") State().emptyToken = false;
        }
        res.set_content("ok\n", "text/plain");
    });
    server.Post("/_control/identity/code", [](const httplib::Request& req, httplib::Response& res) {
        const std::string code = Random(32);
        std::lock_guard<std::mutex> lock(State().mutex);
        State().codes[code] = UserOf(req.body);
        res.set_content(code, "text/plain");
    });
    server.Post("/_control/identity/device_token", [](const httplib::Request& req, httplib::Response& res) {
        const std::string token = Token("kZXZpY2");
        std::lock_guard<std::mutex> lock(State().mutex);
        State().deviceTokens[token] = UserOf(req.body);
        res.set_content(token, "text/plain");
    });
    server.Post("/_control/identity/users", [](const httplib::Request& req, httplib::Response& res) {
        Json::Value user;
        if (!ParseJson(req.body, user) || user["userId"].asString().empty())
            return Answer(res, 400, Json::Value("a profile with userId is needed"));
        std::lock_guard<std::mutex> lock(State().mutex);
        State().users[user["userId"].asString()] = user;
        res.set_content("ok\n", "text/plain");
    });
    server.Get("/_control/identity/received", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(State().mutex);
        res.set_content(WriteJson(State().received), "application/json");
    });
}

} // namespace tavix::services
