// The identity and delegation services of the local web services, the sign-in endpoints the local
// sign-in broker talks to, and the sign-in pages the installer's sign-in views show. Tokens are issued
// in the shape of real ones ("eyJ...eyJ...") so the installer's log masking is exercised.
//   GET  /vorn/delegation/browser/v1/urls    {"internal_url":..,"external_url":..} for client_id,
//                                            redirect_uri, scope and locale (all required): the
//                                            browser sign-in below with a new "state", "view=internal"
//                                            and "view=external"
//   GET  /vorn/delegation/browser/v1/signin  view=internal: the installer's waiting page, which goes to
//                                            redirect_uri with the result of its state once the browser
//                                            has one. Otherwise the browser's page: with user=GUID it
//                                            redirects to redirect_uri with "?code=" and a new one-time
//                                            code, with error=E to redirect_uri with "?error=E" (both
//                                            with "&state=" when the address has a state, which keeps
//                                            the result for the waiting page); without either it is a
//                                            page whose links do one of them ("user_cancelled": the user
//                                            signs in in the installer instead; "access_denied")
//   GET  /vorn/delegation/browser/v1/result  JSON {"query":..} of a state's result, {} while none
//   POST /aurid/token/v1                     form body grant_type=bearer_authorization_code_device,
//                                            device_id, code, client_id (= header X-Aurid-ClientId),
//                                            client_secret: {"device_token":..}; a field given twice
//                                            or a wrong or used code answers 400
//   POST /zorvik/v1/workflows                a new sign-in workflow {"id","entryUrl","version",
//                                            "instanceId","type","interceptUrl"}
//   GET  /zorvik/v1/signin                   the workflow's entry page (the embedded sign-in): with
//                                            user=GUID it issues a device token and redirects to
//                                            P?device_token=; otherwise a page whose links sign the
//                                            built-in user in (id "signin"), go through the sign-in
//                                            window (P "type3?redirect_uri=" the partner page, id
//                                            "type3") or delegate to the browser (P "delegation_start",
//                                            id "delegate")
//   GET  /zorvik/v1/type3                    the partner page of the sign-in window: with user=GUID as
//                                            the entry page; otherwise a page whose link ("signin")
//                                            does that
//   GET  /zorvik/v1/delegation/wait          the sign-in view's page while the browser signs in
//                                            (session=S): once the browser is done it goes to P
//                                            "delegation_end?internal_url=" the done page, or to P
//                                            "delegation_error?internal_url=" the entry page when the
//                                            user cancelled in the browser
//   GET  /zorvik/v1/delegation/browser       the browser's page of a session: user=GUID signs that
//                                            user in, cancel=1 cancels; otherwise links that do either
//   GET  /zorvik/v1/delegation/state         JSON {"state":"waiting"|"done"|"cancelled"} of a session
//   GET  /zorvik/v1/delegation/done          a device token for the session's user, redirecting to
//                                            P?device_token=; 404 for a session not signed in
//   POST /zorvik/v1/authorize                JSON {"id","resultUrl"}: the result address carries
//                                            "?device_token=": {"userId":..}, 401 for an unknown token
//   POST /zorvik/v1/continue                 JSON {"id","resultUrl"} ("?workflow_completed=true")
//   POST /zorvik/v1/profile                  JSON {"device_token"}: the user's profile with a new
//                                            "access_token"; 401 for an unknown token
//   GET  /installer/done/...                 the fixed redirect address page, and every address below it
// P, the installer's intercept prefix, is this service's "/installer/done/": the sign-in pages end
// there with a real 200 page, as the installer's sign-in views expect. Pages carry outside values as
// escaped markup text or as JSON strings in script.
// Every endpoint honours the switchable fault "status". Controls:
//   POST /_control/identity               body lines: "urls=full|internal_only", "token=full|empty"
//   POST /_control/identity/code          body: a user GUID (empty: the built-in user); answers a code
//   POST /_control/identity/device_token  body: a user GUID (empty: the built-in user); answers a token
//   POST /_control/identity/users         body: a profile JSON with "userId": adds or replaces the user
//   GET  /_control/identity/received      JSON array of the recorded requests: path, query, headers, body
#include "outside/common/StandInText.h"
#include "outside/common/StandInXml.h"
#include "outside/services/ServiceContext.h"

#include <json/json.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

namespace tavix::services {
namespace {

using tavix::standin::EscapeXml;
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
    std::map<std::string, std::string> browserResults;  // browser sign-in state -> result query
    std::map<std::string, std::string> delegations;     // delegation session -> user ("" cancelled)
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


// A device token for the user, known to the broker endpoints from now on.
std::string IssueDeviceToken(const std::string& user) {
    const std::string token = Token("kZXZpY2");
    std::lock_guard<std::mutex> lock(State().mutex);
    State().deviceTokens[token] = user;
    return token;
}

bool KnownUser(const std::string& user) {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().users.count(user) > 0;
}

std::string Encoded(const std::string& text) { return httplib::detail::encode_query_param(text); }

// Text as a JSON string literal that can stand inside a script element.
std::string Script(const std::string& text) {
    std::string json = WriteJson(Json::Value(text));
    std::string out;
    for (size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') out += "<\\";
        else out += json[i];
    }
    return out;
}

// The installer's intercept prefix: this service's redirect address page.
std::string InterceptPrefix(const ServiceContext& ctx, const httplib::Request& req) {
    return Base(ctx, req) + "/installer/done/";
}

void SendPage(httplib::Response& res, const std::string& title, const std::string& body,
              const std::string& script = "") {
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + EscapeXml(title) +
                       "</title></head>\n<body><h1>" + EscapeXml(title) + "</h1>\n" + body + "\n";
    if (!script.empty()) page += "<script>\n" + script + "\n</script>\n";
    res.set_content(page + "</body></html>\n", "text/html; charset=utf-8");
}

std::string Link(const char* id, const std::string& href, const char* text) {
    return "<p><a id=\"" + std::string(id) + "\" href=\"" + EscapeXml(href) + "\">" + text + "</a></p>";
}

// Script that asks `url` for JSON every 200 ms and hands it to the function `then` (script text),
// which returns true when it has moved on.
std::string PollScript(const std::string& url, const std::string& then) {
    return "var next = function (answer) {" + then + "};\n"
           "function poll() {\n"
           "  fetch(" + Script(url) + ", {cache: 'no-store'}).then(function (r) { return r.json(); })\n"
           "    .then(function (answer) { if (!next(answer)) setTimeout(poll, 200); })\n"
           "    .catch(function () { setTimeout(poll, 500); });\n"
           "}\n"
           "poll();";
}

// Signs the user of the page's address in: a device token and the redirect to P?device_token=.
void SignInWithDeviceToken(const ServiceContext& ctx, const httplib::Request& req, httplib::Response& res,
                           const std::string& user) {
    if (!KnownUser(user)) return Answer(res, 404, Json::Value("unknown user"));
    res.set_redirect(InterceptPrefix(ctx, req) + "?device_token=" + IssueDeviceToken(user));
}

} // namespace

void RegisterIdentityService(httplib::Server& server, ServiceContext& ctx) {
    server.Get("/vorn/delegation/browser/v1/urls", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        for (const char* key : {"client_id", "redirect_uri", "scope", "locale"})
            if (req.get_param_value(key).empty()) return Answer(res, 400, Json::Value("missing " + std::string(key)));
        const std::string signin = Base(ctx, req) + "/vorn/delegation/browser/v1/signin?client_id=" +
                                   Encoded(req.get_param_value("client_id")) +
                                   "&redirect_uri=" + Encoded(req.get_param_value("redirect_uri")) +
                                   "&state=" + Random(16);
        Json::Value out;
        out["internal_url"] = signin + "&view=internal";
        std::lock_guard<std::mutex> lock(State().mutex);
        if (!State().internalOnly) out["external_url"] = signin + "&view=external";
        Answer(res, 200, out);
    });
    server.Get("/vorn/delegation/browser/v1/signin", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        const std::string redirect = req.get_param_value("redirect_uri");
        const std::string state = req.get_param_value("state");
        const bool webRedirect = redirect.rfind("http://", 0) == 0 || redirect.rfind("https://", 0) == 0;
        if (req.get_param_value("view") == "internal") {
            // The installer waits here while the user signs in in the browser.
            if (!webRedirect) return Answer(res, 400, Json::Value("redirect_uri must be a web address"));
            const std::string result = Base(ctx, req) + "/vorn/delegation/browser/v1/result?state=" + Encoded(state);
            return SendPage(res, "Continue in your browser",
                            "<p>Sign in in the browser window that opened. This page goes on by itself.</p>",
                            PollScript(result, "if (!answer.query) return false;\n"
                                               "  location.replace(" + Script(redirect) + " + '?' + answer.query);\n"
                                               "  return true;"));
        }
        const std::string user = req.get_param_value("user");
        const std::string error = req.get_param_value("error");
        if ((user.empty() && error.empty()) || !webRedirect) {
            const std::string self = Base(ctx, req) + req.path + "?redirect_uri=" + Encoded(redirect) +
                                     (state.empty() ? "" : "&state=" + Encoded(state));
            return SendPage(res, "Sign in to Orlex",
                            Link("signin", self + "&user=" + kBuiltInUser, "Sign in") +
                                Link("cancel", self + "&error=user_cancelled", "Sign in in the installer instead") +
                                Link("deny", self + "&error=access_denied", "Do not allow"));
        }
        std::string query;
        if (!user.empty()) {
            const std::string code = Random(32);
            std::lock_guard<std::mutex> lock(State().mutex);
            if (!State().users.count(user)) return Answer(res, 404, Json::Value("unknown user"));
            State().codes[code] = user;
            query = "code=" + code;
        } else {
            query = "error=" + Encoded(error);
        }
        if (!state.empty()) {
            query += "&state=" + Encoded(state);
            std::lock_guard<std::mutex> lock(State().mutex);
            State().browserResults[state] = query;
        }
        res.set_redirect(redirect + "?" + query);
    });
    server.Get("/vorn/delegation/browser/v1/result", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        Json::Value out(Json::objectValue);
        std::lock_guard<std::mutex> lock(State().mutex);
        auto it = State().browserResults.find(req.get_param_value("state"));
        if (it != State().browserResults.end()) out["query"] = it->second;
        Answer(res, 200, out);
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
        const std::string user = req.get_param_value("user");
        if (!user.empty()) return SignInWithDeviceToken(ctx, req, res, user);
        const std::string base = Base(ctx, req);
        const std::string prefix = InterceptPrefix(ctx, req);
        const std::string workflow = Encoded(req.get_param_value("workflow"));
        const std::string session = Random(16);
        const std::string type3 = base + "/zorvik/v1/type3?workflow=" + workflow;
        const std::string wait = base + "/zorvik/v1/delegation/wait?session=" + session + "&workflow=" + workflow;
        const std::string browser = base + "/zorvik/v1/delegation/browser?session=" + session;
        SendPage(res, "Orlex sign-in",
                 Link("signin", base + req.path + "?workflow=" + workflow + "&user=" + kBuiltInUser, "Sign in") +
                     Link("type3", prefix + "type3?redirect_uri=" + Encoded(type3), "Sign in with your organisation") +
                     Link("delegate",
                          prefix + "delegation_start?internal_url=" + Encoded(wait) + "&external_url=" + Encoded(browser),
                          "Sign in with your browser"));
    });
    server.Get("/zorvik/v1/type3", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        const std::string user = req.get_param_value("user");
        if (!user.empty()) return SignInWithDeviceToken(ctx, req, res, user);
        SendPage(res, "Your organisation's sign-in",
                 Link("signin",
                      Base(ctx, req) + req.path + "?workflow=" + Encoded(req.get_param_value("workflow")) +
                          "&user=" + kBuiltInUser,
                      "Sign in"));
    });
    server.Get("/zorvik/v1/delegation/wait", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        const std::string base = Base(ctx, req);
        const std::string prefix = InterceptPrefix(ctx, req);
        const std::string session = Encoded(req.get_param_value("session"));
        const std::string done =
            prefix + "delegation_end?internal_url=" + Encoded(base + "/zorvik/v1/delegation/done?session=" + session);
        const std::string cancelled =
            prefix + "delegation_error?internal_url=" +
            Encoded(base + "/zorvik/v1/signin?workflow=" + Encoded(req.get_param_value("workflow")));
        SendPage(res, "Continue in your browser",
                 "<p>Sign in in the browser window that opened. This page goes on by itself.</p>",
                 PollScript(base + "/zorvik/v1/delegation/state?session=" + session,
                            "if (answer.state === 'waiting') return false;\n"
                            "  location.replace(answer.state === 'done' ? " + Script(done) + " : " + Script(cancelled) +
                                ");\n  return true;"));
    });
    server.Get("/zorvik/v1/delegation/browser", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        const std::string session = req.get_param_value("session");
        const std::string user = req.get_param_value("user");
        if (!session.empty() && (!user.empty() || req.get_param_value("cancel") == "1")) {
            if (!user.empty() && !KnownUser(user)) return Answer(res, 404, Json::Value("unknown user"));
            {
                std::lock_guard<std::mutex> lock(State().mutex);
                State().delegations[session] = user;
            }
            return SendPage(res, user.empty() ? "Sign-in cancelled" : "You are signed in",
                            "<p>You may close this page and return to the installer.</p>");
        }
        const std::string self = Base(ctx, req) + req.path + "?session=" + Encoded(session);
        SendPage(res, "Sign in to Orlex",
                 Link("signin", self + "&user=" + kBuiltInUser, "Sign in") + Link("cancel", self + "&cancel=1", "Cancel"));
    });
    server.Get("/zorvik/v1/delegation/state", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        Json::Value out;
        std::lock_guard<std::mutex> lock(State().mutex);
        auto it = State().delegations.find(req.get_param_value("session"));
        out["state"] = it == State().delegations.end() ? "waiting" : it->second.empty() ? "cancelled" : "done";
        Answer(res, 200, out);
    });
    server.Get("/zorvik/v1/delegation/done", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        std::string user;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            auto it = State().delegations.find(req.get_param_value("session"));
            if (it != State().delegations.end()) user = it->second;
        }
        if (user.empty()) return Answer(res, 404, Json::Value("the session is not signed in"));
        SignInWithDeviceToken(ctx, req, res, user);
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
    server.Get("/installer/done/.*", [&ctx](const httplib::Request& req, httplib::Response& res) {
        if (Prepare(ctx, req, res)) return;
        SendPage(res, "Orlex sign-in", "<p>You are signed in. You may close this page.</p>");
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
