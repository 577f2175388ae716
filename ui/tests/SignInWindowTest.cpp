// Sign-in in a real window (under Xvfb) against the identity pages of the local web services: the
// embedded sign-in view ends with the device token the service issued; a "type3" redirect opens the
// sign-in window, whose partner page ends the sign-in; a delegation shows the service's waiting page
// while the default browser (a recording opener, driven by the test as the user's browser) signs in;
// the browser path ends with the code, the cancel or the failure the service's redirect carries; an
// error answer of the sign-in page reports "signInError". The intercept prefix is the services' own
// redirect page.
#include "core/ConfigXml.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/TestSupport.h"
#include "ui/ApplicationShell.h"
#include "ui/ViewMediatorWindow.h"
#include "ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>
#include <json/json.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

using namespace TavixUtils::UIUtils;

namespace {

constexpr const char* kUser = "7A1C2E90-4B3D-4F6A-9E21-00C0FFEE0001";  // the identity service's built-in user

using Messages = std::vector<std::pair<std::string, std::string>>;
std::mutex gMutex;
Messages gToWorkflow;

void Deliver(MessageTarget target, const std::string& envelope) {
    std::string name, data;
    if (MessageGateway::ParseEnvelope(envelope, name, data) && target == WORKFLOW) {
        std::lock_guard<std::mutex> lock(gMutex);
        gToWorkflow.emplace_back(name, data);
    }
}

// The data of the first message of that name after the first `skip` ones, when it has arrived.
bool Received(const std::string& name, std::string* data = nullptr, size_t skip = 0) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto& [n, d] : gToWorkflow) {
        if (n != name) continue;
        if (skip-- > 0) continue;
        if (data) *data = d;
        return true;
    }
    return false;
}

void ClearReceived() {
    std::lock_guard<std::mutex> lock(gMutex);
    gToWorkflow.clear();
}

std::string Value(const std::string& key, const std::string& value) {
    std::string data;
    getMessageXMLForData(data, key, value);
    return data;
}

std::string ValueOf(const std::string& data, const std::string& key) {
    const std::string open = "<" + key + ">", close = "</" + key + ">";
    const size_t start = data.find(open);
    const size_t end = data.find(close);
    if (start == std::string::npos || end == std::string::npos) return {};
    return data.substr(start + open.size(), end - start - open.size());
}

std::string Encoded(const std::string& text) { return httplib::detail::encode_query_param(text); }

// The web view below the widget whose page address begins with `start`.
WebKitWebView* PageView(GtkWidget* widget, const std::string& start) {
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget));
        return uri && std::string(uri).rfind(start, 0) == 0 ? WEBKIT_WEB_VIEW(widget) : nullptr;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l && !found; l = l->next) found = PageView(GTK_WIDGET(l->data), start);
    g_list_free(children);
    return found;
}

class SignInWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ClearReceived();
        ViewMediatorBase::SetTempBaseFolder(dir.path() + "/ui");
        ASSERT_EQ(mkdir((dir.path() + "/ui").c_str(), 0700), 0);
        const std::string folder = ViewMediatorBase::getTempLocation();
        {
            std::ifstream in(TAVIX_UI_TESTS_DIR "/mediator_page/main.html");
            std::ofstream out(folder + "/main.html");
            out << in.rdbuf();
        }
        ASSERT_EQ(mkdir((folder + "/Dictionary").c_str(), 0700), 0);
        {
            // The dictionary as the page's files are stored: UTF-16 with a byte-order mark.
            const std::string json = R"({"Type3WindowTitle":{"message":"Sign in"}})";
            std::ofstream out(folder + "/Dictionary/en_US.json", std::ios::binary);
            out << '\xFF' << '\xFE';
            for (char c : json) out << c << '\0';
        }
        dir.write("data/.keep", "");
        server = std::make_unique<testing_support::ServicesServer>(dir.file("data"), dir.path());
        ASSERT_TRUE(server->ok()) << server->process().output();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        prefix = server->base() + "/installer/done/";
        prefixSetting = std::make_unique<tavix::platform::ScopedSetting>("signin_intercept_prefix", prefix);
        // The default browser: a script that notes each address it is asked to open.
        record = dir.file("opened.txt");
        const std::string opener = dir.write("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
        chmod(opener.c_str(), 0755);
        openerSetting = std::make_unique<tavix::platform::ScopedSetting>("opener", opener);

        gateway.initialize("", Deliver);
        view = std::make_unique<ViewMediatorWindow>(&gateway, &config, ESDProductMode, nullptr, nullptr, "", [] {});
        ASSERT_TRUE(view->mapResources());
        std::string error;
        controller = AppController::load(TAVIX_UI_SOURCE_DIR "/resources/Application.ui", view.get(), error);
        ASSERT_TRUE(controller) << error;
        controller->setExitFunctionForTesting([](int) {});
        AppController::setCurrentForTesting(controller.get());
        controller->applicationDidFinishLaunching();
        ASSERT_TRUE(ui_test::SpinUntil([] { return Received("UILoaded"); }));
    }

    void TearDown() override {
        if (view) view->applicationWillTerminate();
        AppController::setCurrentForTesting(nullptr);
        ui_test::SpinFor(std::chrono::milliseconds(50));
        ViewMediatorBase::SetTempBaseFolder("");
    }

    // A workflow message, delivered from a thread of its own as the workflow does.
    void fromWorkflow(const std::string& name, const std::string& data) {
        std::thread workflow([&] { view->handleMessage(name, data); });
        workflow.join();
    }

    // The addresses the default browser was asked to open, once there are `count`.
    std::vector<std::string> opened(size_t count) {
        std::vector<std::string> lines;
        ui_test::SpinUntil([&] {
            lines.clear();
            std::istringstream in(testing_support::ReadFile(record));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines.size() >= count;
        });
        return lines;
    }

    // The user clicks the link of that id on the service's page shown below the widget, once the
    // page has it.
    bool click(GtkWidget* widget, const std::string& id) {
        const std::string script =
            "(function () { var a = document.getElementById('" + id + "'); if (!a) return 'missing'; a.click(); "
            "return 'clicked'; })()";
        struct Call {
            bool done = false;
            std::string result;
        };
        return ui_test::SpinUntil([&] {
            WebKitWebView* page = PageView(widget, server->base() + "/zorvik/");
            if (!page) return false;
            // The answer may come after this wait gives up: the call's record lives until it does.
            auto call = std::make_shared<Call>();
            webkit_web_view_evaluate_javascript(
                page, script.c_str(), -1, nullptr, nullptr, nullptr,
                [](GObject* view, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<std::shared_ptr<Call>> c(static_cast<std::shared_ptr<Call>*>(data));
                    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                        gchar* text = jsc_value_to_string(value);
                        (*c)->result = text ? text : "";
                        g_free(text);
                        g_object_unref(value);
                    }
                    (*c)->done = true;
                },
                new std::shared_ptr<Call>(call));
            ui_test::SpinUntil([&] { return call->done; }, std::chrono::seconds(5));
            if (call->done && call->result == "clicked") return true;
            ui_test::SpinFor(std::chrono::milliseconds(50));
            return false;
        });
    }

    // The user's browser goes to the address; the answer's redirect target (empty when none).
    std::string browse(const std::string& url) {
        auto res = client->Get(url.substr(server->base().size()));
        return res && res->status / 100 == 3 ? res->get_header_value("Location") : std::string();
    }

    // Whether the identity service accepts the device token (its broker profile endpoint answers).
    bool tokenKnown(const std::string& token) {
        Json::Value body;
        body["device_token"] = token;
        auto res = client->Post("/zorvik/v1/profile", Json::FastWriter().write(body), "application/json");
        return res && res->status == 200;
    }

    bool type3WindowVisible() { return gtk_widget_get_visible(GTK_WIDGET(controller->auridType3Window())); }

    testing_support::TempDir dir{"tavix-ui-signin"};
    std::unique_ptr<testing_support::ServicesServer> server;
    std::unique_ptr<httplib::Client> client;
    std::string prefix;
    std::string record;
    std::unique_ptr<tavix::platform::ScopedSetting> prefixSetting;
    std::unique_ptr<tavix::platform::ScopedSetting> openerSetting;
    ConfigXml config;
    MessageGateway gateway;
    std::unique_ptr<ViewMediatorWindow> view;
    std::unique_ptr<AppController> controller;
};

TEST_F(SignInWindow, EmbeddedViewAndSignInWindowEndWithTheServicesDeviceToken) {
    const std::string entry = server->base() + "/zorvik/v1/signin?workflow=w1";
    // The user signs in on the entry page, which ends at the intercept prefix with the token.
    fromWorkflow("showAuridScreen", Value("loginURL", entry));
    ASSERT_TRUE(click(controller->mainView(), "signin"));
    std::string data;
    ASSERT_TRUE(ui_test::SpinUntil([&] { return Received("signInComplete", &data); }));
    const std::string embedded = ValueOf(data, "deviceToken");
    EXPECT_EQ(embedded.rfind("eyJ", 0), 0u) << data;
    EXPECT_TRUE(tokenKnown(embedded));

    // The entry page's organisation sign-in opens the partner page in the sign-in window, shown once it
    // has loaded; the sign-in there hides the window and ends with another token.
    fromWorkflow("showAuridScreen", Value("loginURL", entry));
    ASSERT_TRUE(click(controller->mainView(), "type3"));
    ASSERT_TRUE(ui_test::SpinUntil([&] { return type3WindowVisible(); }));
    EXPECT_STREQ(gtk_window_get_title(controller->auridType3Window()), "Sign in");
    ASSERT_TRUE(click(controller->auridType3MainView(), "signin"));
    ASSERT_TRUE(ui_test::SpinUntil([&] { return Received("signInComplete", &data, 1); }));
    EXPECT_TRUE(tokenKnown(ValueOf(data, "deviceToken"))) << data;
    EXPECT_NE(ValueOf(data, "deviceToken"), embedded);
    EXPECT_TRUE(ui_test::SpinUntil([&] { return !type3WindowVisible(); }));

    // Closing the sign-in window while its page is shown asks the workflow to start again.
    const std::string partner = server->base() + "/zorvik/v1/type3?workflow=w1";
    fromWorkflow("showAuridScreen", Value("loginURL", prefix + "type3?redirect_uri=" + Encoded(partner)));
    ASSERT_TRUE(ui_test::SpinUntil([&] { return type3WindowVisible(); }));
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(controller->auridType3Window()))));
    gtk_main_do_event(event);
    gdk_event_free(event);
    EXPECT_TRUE(ui_test::SpinUntil([&] { return Received("retryClicked"); }));
    EXPECT_TRUE(ui_test::SpinUntil([&] { return !type3WindowVisible(); }));

    // An error answer of the sign-in page fails the view with "networkError".
    ASSERT_TRUE(client->Post("/_control/faults", "status=500,path=/zorvik/v1/signin,count=1\n", "text/plain"));
    fromWorkflow("showAuridScreen", Value("loginURL", server->base() + "/zorvik/v1/signin?workflow=w2"));
    EXPECT_TRUE(ui_test::SpinUntil([&] { return Received("signInError", &data); }));
    EXPECT_EQ(data, Value("errorType", "networkError"));
}

TEST_F(SignInWindow, DelegationWaitsForTheBrowserAndEndsWithItsUser) {
    // The entry page's browser sign-in: the service's waiting page in the view, its sign-in page in
    // the default browser (with the installer's parameters).
    const std::string entry = server->base() + "/zorvik/v1/signin?workflow=w1";
    const std::string wait = server->base() + "/zorvik/v1/delegation/wait";
    const std::string external = server->base() + "/zorvik/v1/delegation/browser?session=";
    auto delegate = [&](size_t count) {
        fromWorkflow("showAuridScreen", Value("loginURL", entry));
        EXPECT_TRUE(click(controller->mainView(), "delegate"));
        const auto lines = opened(count);
        EXPECT_EQ(lines.size(), count);
        EXPECT_TRUE(ui_test::SpinUntil([&] { return PageView(controller->mainView(), wait) != nullptr; }));
        if (lines.size() != count) return std::string();
        EXPECT_EQ(lines.back().rfind(external, 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find("&mv=product&mv2=ruza"), std::string::npos) << lines.back();
        return lines.back();
    };

    // A cancel in the browser brings the entry page back, with nothing for the workflow.
    std::string browser = delegate(1);
    ASSERT_FALSE(browser.empty());
    EXPECT_EQ(browse(browser + "&cancel=1"), "");
    EXPECT_TRUE(ui_test::SpinUntil([&] { return PageView(controller->mainView(), entry) != nullptr; }));

    // A sign-in in the browser ends the sign-in in the view with the user's device token.
    browser = delegate(2);
    ASSERT_FALSE(browser.empty());
    ui_test::SpinFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(Received("signInComplete"));
    EXPECT_EQ(browse(browser + "&user=" + kUser), "");
    std::string data;
    ASSERT_TRUE(ui_test::SpinUntil([&] { return Received("signInComplete", &data); }));
    EXPECT_TRUE(tokenKnown(ValueOf(data, "deviceToken"))) << data;
    EXPECT_FALSE(Received("signInError"));
}

TEST_F(SignInWindow, BrowserPathEndsWithTheServicesRedirect) {
    struct Case {
        const char* answer;  // what the user does in the browser
        const char* message;
        const char* expected;  // the error type; empty: the code of the redirect
    };
    const Case cases[] = {
        {"&user=", "browserSignInComplete", ""},
        {"&error=user_cancelled", "browserSignInError", "browserSignInFail"},
        {"&error=access_denied", "browserSignInError", "networkError"},
    };
    size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The addresses the workflow gets from the delegation service for its redirect address.
        auto urls = client->Get("/vorn/delegation/browser/v1/urls?client_id=web&scope=openid&locale=en_US&redirect_uri=" +
                                Encoded(prefix));
        ASSERT_TRUE(urls && urls->status == 200);
        Json::Value json;
        ASSERT_TRUE(Json::Reader().parse(urls->body, json));
        std::string data;
        getMessageXMLForData(data, {{"auridScreenURL", json["internal_url"].asString()},
                                    {"auridBrowserURL", json["external_url"].asString()}});
        fromWorkflow("showBrowserAuridScreen", data);
        const auto lines = opened(++count);
        ASSERT_EQ(lines.size(), count);
        EXPECT_EQ(lines.back(), json["external_url"].asString());
        std::string answer = c.answer;
        if (answer == "&user=") answer += kUser;
        const std::string location = browse(lines.back() + answer);
        ASSERT_EQ(location.rfind(prefix + "?", 0), 0u) << location;
        std::string result;
        ASSERT_TRUE(ui_test::SpinUntil([&] { return Received(c.message, &result); }));
        if (*c.expected) {
            EXPECT_EQ(result, Value("errorType", c.expected));
        } else {
            std::string code;
            ASSERT_TRUE(ViewMediatorUI::QueryParameter(location, "code", code));
            EXPECT_EQ(result, Value("code", code));
        }
        ClearReceived();
    }
}

} // namespace
