// Sign-in in a real window (under Xvfb) against local identity pages: the embedded sign-in view ends
// with the device token the last page's address carries; a "type3" redirect opens the sign-in window,
// whose own page ends the sign-in; an error answer of the sign-in page reports "signInError". The
// browser path answers through the local pages while the default browser is a recording opener. The
// intercept prefix points at the local page server's 200 pages.
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "platform/PlatformSettings.h"
#include "testing/TestSupport.h"
#include "ui/ApplicationShell.h"
#include "ui/ViewMediatorWindow.h"
#include "ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

using namespace TavixUtils::UIUtils;

namespace {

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

bool Received(const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto& [n, d] : gToWorkflow)
        if (n == name && d == data) return true;
    return false;
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

std::string Redirecting(const std::string& script) {
    return "<html><body>identity<script>window.addEventListener('load', function () { setTimeout(function () {" +
           script + "}, 50); });</script></body></html>";
}

std::string Value(const std::string& key, const std::string& value) {
    std::string data;
    getMessageXMLForData(data, key, value);
    return data;
}

TEST(SignInWindow, EmbeddedViewAndSignInWindowEndWithTheToken) {
    gToWorkflow.clear();
    testing_support::TempDir dir("tavix-ui-signin");
    ViewMediatorBase::SetTempBaseFolder(dir.path() + "/ui");
    mkdir((dir.path() + "/ui").c_str(), 0700);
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

    const std::string site = dir.path() + "/site";
    ASSERT_EQ(mkdir(site.c_str(), 0700), 0);
    ui_test::PageServer server(site, dir.path());
    ASSERT_TRUE(server.ok());
    const std::string prefix = server.base() + "/status/200/";
    Write(site + "/login.html", Redirecting("location.replace('" + prefix + "?device_token=T&x=1');"));
    Write(site + "/type3.html",
          Redirecting("location.replace('" + prefix + "type3?redirect_uri=' + encodeURIComponent('" + server.base() +
                      "/idp.html'));"));
    Write(site + "/idp.html", Redirecting("location.replace('" + prefix + "?device_token=W');"));

    ConfigXml config;
    config.setValueForKey("signInInterceptPrefix", prefix);
    MessageGateway gateway;
    gateway.initialize("", Deliver);
    ViewMediatorWindow view(&gateway, &config, ESDProductMode, nullptr, nullptr, "", [] {});
    ASSERT_TRUE(view.mapResources());
    std::string error;
    auto controller = AppController::load(TAVIX_UI_SOURCE_DIR "/resources/Application.ui", &view, error);
    ASSERT_TRUE(controller) << error;
    controller->setExitFunctionForTesting([](int) {});
    AppController::setCurrentForTesting(controller.get());
    controller->applicationDidFinishLaunching();
    ASSERT_TRUE(ui_test::SpinUntil([] { return Received("UILoaded", ""); }));

    auto fromWorkflow = [&](const std::string& name, const std::string& data) {
        std::thread workflow([&] { view.handleMessage(name, data); });
        workflow.join();
    };
    fromWorkflow("showAuridScreen", Value("loginURL", server.base() + "/login.html"));
    EXPECT_TRUE(ui_test::SpinUntil([] { return Received("signInComplete", Value("deviceToken", "T")); }));

    fromWorkflow("showAuridScreen", Value("loginURL", server.base() + "/type3.html"));
    EXPECT_TRUE(ui_test::SpinUntil([] { return Received("signInComplete", Value("deviceToken", "W")); }));

    // The browser path: the sign-in address goes to the desktop's opener, the view waits on the screen
    // page, and the identity service's redirect answers with a code or the user's cancel.
    const std::string record = dir.path() + "/opened.txt";
    const std::string opener = dir.path() + "/opener.sh";
    Write(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
    chmod(opener.c_str(), 0755);
    tavix::platform::ScopedSetting openerSetting("opener", opener);
    Write(site + "/code.html", Redirecting("location.replace('" + prefix + "?code=abc&state=x');"));
    Write(site + "/cancel.html", Redirecting("location.replace('" + prefix + "?error=user_cancelled');"));
    auto browser = [&](const std::string& page) {
        std::string data;
        getMessageXMLForData(data, {{"auridScreenURL", server.base() + page},
                                    {"auridBrowserURL", server.base() + "/browser?client=installer"}});
        fromWorkflow("showBrowserAuridScreen", data);
    };
    browser("/code.html");
    EXPECT_TRUE(ui_test::SpinUntil([] { return Received("browserSignInComplete", Value("code", "abc")); }));
    browser("/cancel.html");
    EXPECT_TRUE(ui_test::SpinUntil([] { return Received("browserSignInError", Value("errorType", "browserSignInFail")); }));
    const std::string opened = server.base() + "/browser?client=installer\n";
    ui_test::SpinUntil([&] { return testing_support::ReadFile(record).size() >= 2 * opened.size(); });
    EXPECT_EQ(testing_support::ReadFile(record), opened + opened);

    // An error answer of the sign-in page fails the view with "networkError".
    fromWorkflow("showAuridScreen", Value("loginURL", server.base() + "/status/500"));
    EXPECT_TRUE(ui_test::SpinUntil([] { return Received("signInError", Value("errorType", "networkError")); }))
        << testing::PrintToString(gToWorkflow);

    view.applicationWillTerminate();
    AppController::setCurrentForTesting(nullptr);
    ui_test::SpinFor(std::chrono::milliseconds(50));
    ViewMediatorBase::SetTempBaseFolder("");
}

} // namespace
