// The page's requests through an authenticating proxy (squid with Basic authentication): answered with
// the stored credentials, a bounded number of times; the proxy comes from the proxy setting only.
#include "ui/HTMLViewProxyManager.h"
#include "ui/HtmlView.h"

#include "platform/PlatformSettings.h"
#include "testing/SquidProxy.h"
#include "testing/TestSupport.h"
#include "ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

using namespace TavixUtils::UIUtils;
using testing_support::TempDir;

namespace {

// Collects what the view reports, in arrival order, so a test can wait on either list and then
// compare whole vectors; a code and its type are pushed together, so errors[i] and types[i] come
// from the same report.
struct Outcome {
    std::vector<std::string> loaded;
    std::vector<int32_t> errors;
    std::vector<int> types;
    // The void pointer is the context that record() puts in the init data, which is always this
    // fixture's outcome_; the casts rely on that.
    static void onLoaded(const std::string& url, void* c) { static_cast<Outcome*>(c)->loaded.push_back(url); }
    static void onError(HtmlLoadErrorType type, const std::string&, int32_t code, void* c) {
        static_cast<Outcome*>(c)->errors.push_back(code);
        static_cast<Outcome*>(c)->types.push_back(type);
    }
};

class PageProxyTest : public ::testing::Test {
protected:
    // The page server starts before the proxy, and the proxy setting is made last, once the
    // proxy's port is known; the setting stays in force until the fixture is destroyed, so every
    // view the test creates sees it.
    void SetUp() override {
        dir_.write("www/remote.html", "<html><head><title>through the proxy</title></head><body>remote</body></html>");
        server_ = std::make_unique<ui_test::PageServer>(dir_.file("www"), dir_.path());
        ASSERT_TRUE(server_->ok());
        proxy_ = std::make_unique<testing_support::SquidProxy>(dir_.file("squid"), testing_support::SquidProxy::Auth::Basic,
                                                               "alice", "s3cret");
        // A proxy that cannot run here skips the test instead of failing it; GTEST_SKIP returns
        // from SetUp and the test body is not run.
        if (!proxy_->skipReason().empty()) GTEST_SKIP() << proxy_->skipReason();
        ASSERT_TRUE(proxy_->ok());
        setting_ = std::make_unique<tavix::platform::ScopedSetting>("proxy", "127.0.0.1:" + std::to_string(proxy_->port()));
    }
    void TearDown() override { view_.deleteHtmlView(); }

    // Init data for one view: the callbacks write into outcome_, the given pair is what the view
    // answers the proxy with, and the page script bridge is off.
    HtmlViewInitData record(const std::string& user, const std::string& password) {
        HtmlViewInitData d;
        d.context = &outcome_;
        d.loadedCallback = Outcome::onLoaded;
        d.loadErrorCallback = Outcome::onError;
        d.proxyUserName = user;
        d.proxyPassword = password;
        d.scriptBridge = false;
        return d;
    }

    // Counts the proxy's access-log lines with a 407 status, one per refused request: two refused
    // requests and one served request give 2.
    int authRequired() const {
        int n = 0;
        for (const auto& line : proxy_->accessLog())
            if (line.find("/407 ") != std::string::npos) ++n;
        return n;
    }
    // Counts 200 lines that name the user between spaces, so a line for alice2 is not counted for
    // alice.
    int servedTo(const std::string& user) const {
        int n = 0;
        for (const auto& line : proxy_->accessLog())
            if (line.find("/200 ") != std::string::npos && line.find(" " + user + " ") != std::string::npos) ++n;
        return n;
    }

    // Members are destroyed in reverse order: the view goes first, then the setting, the proxy and
    // the page server, and the temporary folder they use goes last.
    TempDir dir_{"tavix-ui-proxy"};
    std::unique_ptr<ui_test::PageServer> server_;
    std::unique_ptr<testing_support::SquidProxy> proxy_;
    std::unique_ptr<tavix::platform::ScopedSetting> setting_;
    Outcome outcome_;
    HtmlView view_;
};

TEST_F(PageProxyTest, StoredCredentialsAnswerTheProxy) {
    ASSERT_TRUE(view_.createHtmlView(record("alice", "s3cret")));
    view_.setUrl(server_->base() + "/remote.html");
    // Waits for whichever report comes first, so a failed load ends the wait at once instead of
    // running into the time-out.
    ASSERT_TRUE(ui_test::SpinUntil([&] { return !outcome_.loaded.empty() || !outcome_.errors.empty(); }));
    EXPECT_TRUE(outcome_.errors.empty());
    WebKitWebView* web = view_.delegate()->getWebView();
    EXPECT_TRUE(ui_test::SpinUntil([&] { return g_strcmp0(webkit_web_view_get_title(web), "through the proxy") == 0; }));
    EXPECT_TRUE(ui_test::SpinUntil([&] { return servedTo("alice") >= 1; }));
}

TEST_F(PageProxyTest, WrongCredentialsStopAfterTheBound) {
    ASSERT_TRUE(view_.createHtmlView(record("alice", "wrong")));
    view_.setUrl(server_->base() + "/remote.html");
    // Squid answers 407 again each time; the view gives up instead of asking for ever.
    ASSERT_TRUE(ui_test::SpinUntil([&] { return !outcome_.loaded.empty() || !outcome_.errors.empty(); }));
    // Gives any further retries time to reach the proxy's log before the refusals are counted.
    ui_test::SpinFor(std::chrono::milliseconds(500));
    const int refusals = authRequired();
    EXPECT_EQ(servedTo("alice"), 0);
    EXPECT_GE(refusals, 1);
    // The first request and one per answer; the engine may send a request once more on a fresh
    // connection, which the proxy refuses as well. A view that kept answering would go far beyond.
    EXPECT_LE(refusals, 2 * (kMaxProxyAuthAttempts + 1));
    ASSERT_EQ(outcome_.errors, std::vector<int32_t>{-1004});  // the proxy failed: type 1
    EXPECT_EQ(outcome_.types, std::vector<int>{1});
}

// The proxy manager is shared by all views: it holds the credentials the latest view handed over,
// counts the views, and exists only while at least one view does.
TEST_F(PageProxyTest, CredentialsAreForgottenWithTheLastView) {
    ASSERT_TRUE(view_.createHtmlView(record("alice", "s3cret")));
    EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getProxyUsername(), "alice");
    HtmlView second;
    ASSERT_TRUE(second.createHtmlView(record("", "")));  // every view hands over its own (empty) ones
    EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getProxyUsername(), "");
    EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getWebViewInstances().size(), 2u);
    view_.setAuthProxy("bob", "pw");
    EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getProxyPassword(), "pw");
    // Deleting one of two views keeps the manager; deleting the last one removes it, and the
    // stored credentials with it, as the third view's empty user name shows.
    second.deleteHtmlView();
    EXPECT_TRUE(HTMLViewProxyManager::hasInstance());
    view_.deleteHtmlView();
    EXPECT_FALSE(HTMLViewProxyManager::hasInstance());
    HtmlView third;
    ASSERT_TRUE(third.createHtmlView(record("", "")));
    EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->getProxyUsername(), "");
}

} // namespace
