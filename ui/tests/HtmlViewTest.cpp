// The page view and its bridge in a real WebKitGTK view under Xvfb.
#include "ui/HtmlView.h"

#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/TestSupport.h"
#include "ui/HTMLViewProxyManager.h"
#include "ui/MainThread.h"
#include "ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

using namespace TavixUtils::UIUtils;
using namespace std::chrono_literals;
using testing_support::TempDir;

namespace {

// Collects every callback in arrival order; the static functions find the recorder through the
// context pointer given at creation. Errors and warnings share one record, with an empty page for
// errors.
struct Recorder {
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::string> loaded;
    struct Failure {
        int type;
        std::string page, url;
        int code;
    };
    std::vector<Failure> errors, warnings;

    // documentReady arrives before any echo because openTestPage waits for it, so later tests
    // count it as message 0.
    static bool onMessage(const std::string& n, const std::string& d, void* c) {
        static_cast<Recorder*>(c)->messages.emplace_back(n, d);
        return true;
    }
    static void onLoaded(const std::string& url, void* c) { static_cast<Recorder*>(c)->loaded.push_back(url); }
    static void onError(HtmlLoadErrorType t, const std::string& url, int32_t code, void* c) {
        static_cast<Recorder*>(c)->errors.push_back({t, "", url, code});
    }
    static void onWarning(HtmlLoadErrorType t, const std::string& page, const std::string& url, int32_t code, void* c) {
        static_cast<Recorder*>(c)->warnings.push_back({t, page, url, code});
    }
    // True if any recorded page message has this name, whatever its data.
    bool has(const std::string& name) const {
        for (const auto& m : messages)
            if (m.first == name) return true;
        return false;
    }
};

// The test page: reports documentReady, echoes every native message back, and runs script the test
// puts into the page through "run" messages.
const char* const kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: #ffffff; }
#block { position: absolute; left: 20px; top: 20px; width: 200px; height: 100px; background: #ff0000; }
</style><script>
function messageFromNative(name, data) {
  if (name === "run") { var r; try { r = String(eval(data)); } catch (e) { r = "error:" + e.name; }
    JSObject.messageFromHtml("ran", r); return; }
  JSObject.messageFromHtml("echo:" + name, data);
}
document.addEventListener("DOMContentLoaded", function () { JSObject.messageFromHtml("documentReady", ""); });
</script></head><body><div id="block"></div>Installer test page</body></html>
)";

// Each test gets an offscreen 640x480 window whose box is the view's parent, and the page written
// into its own temp folder.
class HtmlViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = ui_test::NewOffscreenWindow(640, 480, &box_);
        pagePath_ = dir_.write("page/main.html", kPage);
    }
    void TearDown() override {
        // The view is deleted before the window holding its parent box is destroyed.
        view_.deleteHtmlView();
        gtk_widget_destroy(window_);
    }

    // Builds init data for the given URL that sends all four callbacks to rec_.
    HtmlViewInitData record(const std::string& url) {
        HtmlViewInitData d;
        d.parentView = box_;
        d.url = url;
        d.context = &rec_;
        d.messageCallback = Recorder::onMessage;
        d.loadedCallback = Recorder::onLoaded;
        d.loadErrorCallback = Recorder::onError;
        d.loadWarningCallback = Recorder::onWarning;
        return d;
    }

    void openTestPage() {
        ASSERT_TRUE(view_.createHtmlView(record("file://" + pagePath_)));
        // documentReady comes through the bridge, so once it arrives the page's script and
        // JSObject are ready for messages.
        ASSERT_TRUE(ui_test::SpinUntil([&] { return rec_.has("documentReady"); })) << "the page never reported";
    }

    // Runs script in the page through the bridge and returns its result as text.
    std::string run(const std::string& script) {
        // Only a "ran" reply after this point counts, so an earlier run's answer is not taken
        // again.
        size_t before = rec_.messages.size();
        view_.sendMessageToView("run", script);
        std::string result;
        // On timeout the expectation fails and an empty string is returned, so the caller's
        // comparison fails too.
        EXPECT_TRUE(ui_test::SpinUntil([&] {
            for (size_t i = before; i < rec_.messages.size(); ++i)
                if (rec_.messages[i].first == "ran") {
                    result = rec_.messages[i].second;
                    return true;
                }
            return false;
        }));
        return result;
    }

    TempDir dir_{"tavix-ui-view"};
    std::string pagePath_;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    Recorder rec_;
    HtmlView view_;
};

// A view that was never created refuses every operation except deletion. A delegate without a view
// reports "the view is gone" and leaves no retVal.
TEST_F(HtmlViewTest, OperationsOnAViewNotCreatedReturnFalse) {
    HtmlView empty;
    EXPECT_FALSE(empty.sendMessageToView("a", "b"));
    EXPECT_FALSE(empty.setUrl("file:///"));
    EXPECT_FALSE(empty.showView());
    EXPECT_FALSE(empty.hideView());
    EXPECT_FALSE(empty.setAuthProxy("u", "p"));
    EXPECT_TRUE(empty.deleteHtmlView());
    // The page test library's hooks on a delegate without a view.
    WebViewDelegate bare;
    ScriptDictionary d{{"script", "1"}, {"index", "0"}};
    EXPECT_FALSE(bare.executeScript(d));
    EXPECT_EQ(d.count("retVal"), 0u);
    EXPECT_EQ(d["error"], "the view is gone");
    EXPECT_FALSE(bare.ResizeView({0, 0, 10, 10}));
}

TEST_F(HtmlViewTest, MessagesTravelBothWaysIntactAndInOrder) {
    openTestPage();
    ASSERT_TRUE(ui_test::SpinUntil([&] { return !rec_.loaded.empty(); }));
    // The cases cover quotes, newlines and tabs, a closing script tag, non-ASCII UTF-8 bytes,
    // literal backslash sequences, and an empty name and data. Each must come back as "echo:" plus
    // the name, with the data unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "{\"a\":1}"},
        {"quo\"te's", "line one\nline two\r\n\ttabbed"},
        {"script", "</script><script>JSObject.messageFromHtml('injected','')</script>"},
        {"unicode", "Gr\xc3\xbc\xc3\x9f""e \xe2\x80\xa8 \xf0\x9f\x98\x80 \\u0041 \\"},
        {"", ""},
    };
    for (const auto& c : cases) view_.sendMessageToView(c.first, c.second);
    // Messages sent from another thread arrive after those sent before, in their order.
    std::thread sender([&] {
        for (int i = 0; i < 20; ++i) view_.sendMessageToView("seq", std::to_string(i));
    });
    // The count is one documentReady, one echo per case and twenty seq echoes. Waiting for it
    // before joining lets the sender run while the main loop delivers.
    ASSERT_TRUE(ui_test::SpinUntil([&] { return rec_.messages.size() >= 1 + cases.size() + 20; }));
    sender.join();
    // Offset 1 skips documentReady.
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rec_.messages[1 + i].first, "echo:" + cases[i].first);
        EXPECT_EQ(rec_.messages[1 + i].second, cases[i].second);
    }
    // The seq echoes follow all earlier cases and keep their order from 0 to 19.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rec_.messages[1 + cases.size() + i].second, std::to_string(i));
    // The closing-script case arrived as data, so its markup never ran.
    EXPECT_FALSE(rec_.has("injected"));
}

// Page log calls write their text literally: format signs are not expanded, a newline becomes a
// space, long text is cut to kMaxPageLogText, and the calls return undefined. The expected levels
// are 30 for logInfo, 50 for logError, 40 for logWarn, 20 for logDebug and 10 for logTrace.
TEST_F(HtmlViewTest, PageLogCallsAreLiteralCappedAndSingleLine) {
    openTestPage();
    ui_test::LogCapture log;
    EXPECT_EQ(run("JSObject.logInfo('%d %s %n\\nsecond line'); 'done'"), "done");
    EXPECT_EQ(run("String(JSObject.logError('x'.repeat(10000)))"), "undefined");
    EXPECT_EQ(run("[JSObject.logWarn('w'), JSObject.logDebug('d'), JSObject.logTrace('t')].join(',')"), ",,");
    // Another method name does nothing, logs nothing and returns undefined.
    EXPECT_EQ(run("String(JSObject.openEverything('/etc/passwd'))"), "undefined");
    std::vector<std::pair<int, std::string>> js;
    for (const auto& l : log.lines())
        if (l.component == "JS") js.emplace_back(l.level, l.text);
    // Five JS lines, one per log call; the unknown method adds none.
    ASSERT_EQ(js.size(), 5u);
    EXPECT_EQ(js[0], std::make_pair(30, std::string("%d %s %n second line")));
    EXPECT_EQ(js[1].first, 50);
    EXPECT_EQ(js[1].second.size(), kMaxPageLogText);
    EXPECT_EQ(js[2], std::make_pair(40, std::string("w")));
    EXPECT_EQ(js[3], std::make_pair(20, std::string("d")));
    EXPECT_EQ(js[4], std::make_pair(10, std::string("t")));
}

// Two posts are tried: one straight to the handler with a guessed token, and one from a child
// frame, which has no JSObject and so logs through its parent. Both must be refused and logged,
// and none of their messages may reach the recorder.
TEST_F(HtmlViewTest, MessagesWithoutTheTokenOrFromAnotherPageAreRefused) {
    openTestPage();
    ui_test::LogCapture log;
    const std::string handler = view_.delegate()->bridgeHandlerName();
    ASSERT_FALSE(handler.empty());
    // Page script that reaches the handler itself, without the object's token.
    std::string forged = "window.webkit.messageHandlers['" + handler +
                         "'].postMessage(JSON.stringify({token: 'guess', kind: 'message', args: ['forged', '']})); 'posted'";
    EXPECT_EQ(run(forged), "posted");
    // A frame of the page (no object there) posting to the handler.
    std::string frame = "var f = document.createElement('iframe'); f.srcdoc = \"<script>try { "
                        "window.webkit.messageHandlers['" + handler + "'].postMessage(JSON.stringify({kind: 'message', "
                        "args: ['fromFrame', '']})) } catch (e) {}; try { JSObject.messageFromHtml('frameObject', '') } "
                        "catch (e) { parent.JSObject.logInfo('frame has no object') }</script>\"; "
                        "document.body.appendChild(f); 'added'";
    EXPECT_EQ(run(frame), "added");
    // Waits for at least two refusal lines and the frame's fallback log line, so the absence
    // checks below run after both posts were handled.
    ASSERT_TRUE(ui_test::SpinUntil([&] {
        int refused = 0;
        for (const auto& l : log.lines())
            if (l.text.find("Refused a page message") != std::string::npos) ++refused;
        return refused >= 2 && log.contains("JS", "frame has no object");
    }));
    EXPECT_FALSE(rec_.has("forged"));
    EXPECT_FALSE(rec_.has("fromFrame"));
    EXPECT_FALSE(rec_.has("frameObject"));
}

TEST_F(HtmlViewTest, RemotePagesGetNoBridge) {
    openTestPage();
    ui_test::LogCapture log;
    const std::string handler = view_.delegate()->bridgeHandlerName();
    // A remote page in the view has no object; posting to the handler with a token of its own (it
    // cannot learn the real one) is not heard.
    dir_.write("www/post.html", "<html><body><script>var h = window.webkit && window.webkit.messageHandlers['" + handler +
                                "']; document.title = typeof JSObject + ',' + typeof h; if (h) h.postMessage("
                                "JSON.stringify({token: 'x', kind: 'message', args: ['remote', '']}));</script></body></html>");
    ui_test::PageServer server(dir_.file("www"), dir_.path());
    ASSERT_TRUE(server.ok());
    size_t loads = rec_.loaded.size();
    view_.setUrl(server.base() + "/post.html");
    ASSERT_TRUE(ui_test::SpinUntil([&] { return rec_.loaded.size() > loads; }));
    WebKitWebView* web = view_.delegate()->getWebView();
    ASSERT_TRUE(ui_test::SpinUntil([&] { return webkit_web_view_get_title(web) && *webkit_web_view_get_title(web); }));
    std::string title = webkit_web_view_get_title(web);
    // The remote page sees no JSObject. Whether the handler itself is visible depends on the
    // engine, so only the first part of the title is fixed.
    EXPECT_EQ(title.substr(0, 10), "undefined,");
    if (title == "undefined,object") {  // the engine exposes the handler here: then the refusal is ours
        EXPECT_TRUE(ui_test::SpinUntil([&] { return log.contains("HtmlView", "Refused a page message"); }));
    }
    // The extra wait gives a late message time to arrive before its absence is checked.
    ui_test::SpinFor(300ms);
    EXPECT_FALSE(rec_.has("remote"));
}

// The page with the bridge never leaves its own address at top level: another local page (which would
// get the bridge and its token), a remote page, a form sent elsewhere. A fragment change stays.
TEST_F(HtmlViewTest, TheMainFrameStaysOnItsOwnPage) {
    const std::string intruder = "<html><head><script>document.addEventListener('DOMContentLoaded', function () {"
                                 " JSObject.messageFromHtml('intruder', location.href); });</script></head>"
                                 "<body>other</body></html>";
    const std::string local = dir_.write("page/other.html", intruder);
    dir_.write("www/away.html", intruder);
    ui_test::PageServer server(dir_.file("www"), dir_.path());
    ASSERT_TRUE(server.ok());
    openTestPage();
    WebKitWebView* web = view_.delegate()->getWebView();
    // The address after loading; it is compared after each attempt to show the main frame did not
    // move.
    const std::string own = webkit_web_view_get_uri(web);
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        {"another local page", "location.href = 'file://" + local + "'; 'went'"},
        {"a remote page", "location.assign('" + server.base() + "/away.html'); 'went'"},
        {"a form sent to another page",
         "var f = document.createElement('form'); f.action = 'file://" + local + "'; document.body.appendChild(f); "
         "f.submit(); 'went'"},
        {"a link followed", "var a = document.createElement('a'); a.href = '" + server.base() +
                                "/away.html'; document.body.appendChild(a); a.click(); 'went'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so one case's refusal line cannot satisfy the next.
        ui_test::LogCapture log;
        EXPECT_EQ(run(c.script), "went");
        EXPECT_TRUE(ui_test::SpinUntil([&] { return log.contains("HtmlView", "Refused to leave the page"); }));
        ui_test::SpinFor(300ms);
        EXPECT_FALSE(rec_.has("intruder"));
        EXPECT_TRUE(rec_.errors.empty()) << "a refused load is not a failed page";
        EXPECT_EQ(webkit_web_view_get_uri(web), own);
        // The bridge still answers, and the test page's text is still in the body.
        EXPECT_EQ(run("document.body.textContent.indexOf('Installer test page') >= 0"), "true");
    }
    // A fragment of its own address is the same page: the bridge still answers.
    EXPECT_EQ(run("location.hash = 'part'; location.hash"), "#part");
    EXPECT_EQ(run("'still here'"), "still here");
}

TEST_F(HtmlViewTest, LoadFailuresReachTheCallbacks) {
    dir_.write("www/ok.html", "<html><body>ok<img src='/missing.png'></body></html>");
    ui_test::PageServer server(dir_.file("www"), dir_.path());
    ASSERT_TRUE(server.ok());
    // The view is created with an empty URL, so the first load is the failing one below.
    ASSERT_TRUE(view_.createHtmlView(record("")));

    // 404 on the page itself: error (2, 404).
    view_.setUrl(server.base() + "/status/404");
    ASSERT_TRUE(ui_test::SpinUntil([&] { return !rec_.errors.empty(); }));
    EXPECT_EQ(rec_.errors[0].type, 2);
    EXPECT_EQ(rec_.errors[0].code, 404);
    EXPECT_EQ(rec_.errors[0].url, server.base() + "/status/404");

    auto loadedUrl = [&](const std::string& url) {
        return std::find(rec_.loaded.begin(), rec_.loaded.end(), url) != rec_.loaded.end();
    };
    // The 404 page still counts as loaded: its load callback fires as well as the error.
    ASSERT_TRUE(ui_test::SpinUntil([&] { return loadedUrl(server.base() + "/status/404"); }));

    // 400 reports nothing; a failed picture inside a page is a warning.
    rec_ = Recorder();
    view_.setUrl(server.base() + "/status/400");
    // The 400 page loads without any error; the errors check after the next load covers both
    // pages.
    ASSERT_TRUE(ui_test::SpinUntil([&] { return loadedUrl(server.base() + "/status/400"); }));
    view_.setUrl(server.base() + "/ok.html");
    ASSERT_TRUE(ui_test::SpinUntil([&] { return loadedUrl(server.base() + "/ok.html") && !rec_.warnings.empty(); }));
    EXPECT_TRUE(rec_.errors.empty());
    EXPECT_EQ(rec_.warnings[0].type, 2);
    EXPECT_EQ(rec_.warnings[0].code, 404);
    // The warning names both the page it belongs to and the failed picture.
    EXPECT_EQ(rec_.warnings[0].page, server.base() + "/ok.html");
    EXPECT_EQ(rec_.warnings[0].url, server.base() + "/missing.png");

    // Nothing listening: error (1, -1004).
    rec_ = Recorder();
    // A loopback port with nothing listening, so the connection is refused.
    std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()) + "/x.html";
    view_.setUrl(refused);
    ASSERT_TRUE(ui_test::SpinUntil([&] { return !rec_.errors.empty(); }));
    EXPECT_EQ(rec_.errors[0].type, 1);
    EXPECT_EQ(rec_.errors[0].code, -1004);
    EXPECT_EQ(rec_.errors[0].url, refused);
    // A refused connection never fires the load callback.
    EXPECT_TRUE(rec_.loaded.empty());

    // A page load cancelled by the next one: a warning with -999, not an error.
    rec_ = Recorder();
    view_.setUrl(server.base() + "/slow/page.html");
    // The pause lets the slow load start, so the next setUrl cancels it partway.
    ui_test::SpinFor(300ms);
    view_.setUrl("file://" + pagePath_);
    ASSERT_TRUE(ui_test::SpinUntil([&] { return !rec_.warnings.empty(); }));
    EXPECT_EQ(rec_.warnings[0].code, -999);
    EXPECT_EQ(rec_.warnings[0].url, server.base() + "/slow/page.html");
    EXPECT_TRUE(rec_.errors.empty());
}

// Every window.open returns null, and only the https address is passed to the program in the
// opener setting; the file and javascript addresses open nothing.
TEST_F(HtmlViewTest, NewWindowsOpenOnlyWebAddressesInTheBrowser) {
    std::string record = dir_.file("opened.txt");
    // The opener script appends each argument on its own line, so the file shows exactly which
    // addresses were passed.
    std::string opener = dir_.write("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
    chmod(opener.c_str(), 0755);
    tavix::platform::ScopedSetting setting("opener", opener);
    openTestPage();
    EXPECT_EQ(run("String(window.open('file:///etc/passwd'))"), "null");
    EXPECT_EQ(run("String(window.open('javascript:1'))"), "null");
    EXPECT_EQ(run("String(window.open('https://example.invalid/help?a=1'))"), "null");
    ASSERT_TRUE(ui_test::SpinUntil([&] { return testing_support::ReadFile(record).size() > 0; }));
    // After the first line appears, the wait lets any other open call show up before the file is
    // compared.
    ui_test::SpinFor(300ms);
    EXPECT_EQ(testing_support::ReadFile(record), "https://example.invalid/help?a=1\n");
}

// executeScript reads script and index from the dictionary and writes either retVal or error.
// Index 0 and a missing index run in the main frame's own script context, and index 1 selects the
// first child frame. A thrown error's message appears in error.
TEST_F(HtmlViewTest, ExecuteScriptRunsInThePageOrItsFirstChildFrame) {
    dir_.write("www/frame.html", "<html><body><script>var marker = 'remote';</script></body></html>");
    ui_test::PageServer server(dir_.file("www"), dir_.path());
    ASSERT_TRUE(server.ok());
    openTestPage();
    WebViewDelegate* delegate = view_.delegate();
    auto execute = [&](const std::string& script, const char* index, std::string& out) {
        ScriptDictionary d{{"script", script}, {"retVal", "stale"}};
        if (index) d["index"] = index;
        bool ok = delegate->executeScript(d);
        // Success must leave no error and failure no retVal, so the "stale" value put in must be
        // gone after a failure.
        EXPECT_EQ(d.count(ok ? "error" : "retVal"), 0u) << script;
        out = ok ? d["retVal"] : d["error"];
        return ok;
    };
    std::string out;
    // The main frame, in the page's own script (its functions and variables); a missing index is 0.
    EXPECT_TRUE(execute("document.title = 'set by the tester'; typeof messageFromNative + ' ' + 6 * 7", "0", out));
    EXPECT_EQ(out, "function 42");
    EXPECT_TRUE(execute("document.title", nullptr, out));
    EXPECT_EQ(out, "set by the tester");
    EXPECT_FALSE(execute("throw new Error('tester boom')", "0", out));
    EXPECT_NE(out.find("tester boom"), std::string::npos) << out;
    // With no child frame, index 1 fails with a fixed message.
    EXPECT_FALSE(execute("1", "1", out));
    EXPECT_EQ(out, "the page has no child frame");
    // A frame with no page or script of its own.
    ASSERT_TRUE(execute("var e = document.createElement('iframe'); e.name = 'empty'; document.body.appendChild(e); "
                        "frames.length", "0", out));
    // An empty iframe still counts as a child frame: index 1 runs in it and sees its name.
    EXPECT_TRUE(execute("name", "1", out)) << out;
    EXPECT_EQ(out, "empty");
    ASSERT_TRUE(execute("e.remove(); frames.length", "0", out));

    // Child frames: the first is another origin's page (its script is out of the main page's reach),
    // the second a frame of the page's own.
    const std::string remote = server.base() + "/frame.html";
    ASSERT_TRUE(execute("var a = document.createElement('iframe'); a.id = 'a'; a.src = '" + remote +
                            "'; document.body.appendChild(a); var b = document.createElement('iframe'); "
                            "b.srcdoc = '<script>var marker = \\'own\\';</script>'; document.body.appendChild(b); "
                            "'added'", "0", out)) << out;
    // The remote frame loads later, so the call is repeated until it succeeds. Index 1 reaches
    // that frame's own script even though the main page cannot.
    ASSERT_TRUE(ui_test::SpinUntil([&] { return execute("marker + ' ' + location.href", "1", out); })) << out;
    EXPECT_EQ(out, "remote " + remote);
    // The frame is of another origin, so the main page's access to its variable throws and
    // executeScript fails.
    EXPECT_FALSE(execute("frames[0].marker", "0", out)) << "the remote frame should be out of the page's reach";
    EXPECT_FALSE(execute("undefinedName", "1", out));
    EXPECT_NE(out.find("undefinedName"), std::string::npos) << out;

    // From another thread the call waits for the answer while the main loop runs; once the first frame
    // is gone, the next one is first.
    ASSERT_TRUE(execute("document.getElementById('a').remove(); frames.length", "0", out));
    EXPECT_EQ(out, "1");
    ScriptDictionary fromThread{{"script", "marker"}, {"index", "2"}};
    std::atomic<bool> done{false};
    bool ok = false;
    // Called from a worker thread, executeScript blocks until the answer arrives, while SpinUntil
    // keeps the main loop running on this thread.
    std::thread caller([&] {
        ok = delegate->executeScript(fromThread);
        done = true;
    });
    EXPECT_TRUE(ui_test::SpinUntil([&] { return done.load(); }));
    caller.join();
    EXPECT_TRUE(ok) << fromThread["error"];
    EXPECT_EQ(fromThread["retVal"], "own");
}

// With the extension folder pointed at a missing folder, the view is made without its web-process
// extension, and a child-frame script fails at once with an error and no retVal. The folder is
// restored right after creation so later views get it.
TEST_F(HtmlViewTest, WithoutItsExtensionAChildFrameScriptFailsAtOnce) {
    HTMLViewProxyManager::setWebProcessExtensionFolder(dir_.file("no-extension"));
    openTestPage();
    HTMLViewProxyManager::setWebProcessExtensionFolder(TAVIX_WEB_PROCESS_FOLDER);
    ScriptDictionary d{{"script", "1"}, {"index", "1"}};
    EXPECT_FALSE(view_.delegate()->executeScript(d));
    EXPECT_FALSE(d["error"].empty());
    EXPECT_EQ(d.count("retVal"), 0u);
}

TEST_F(HtmlViewTest, ResizeViewPlacesTheViewInItsParent) {
    openTestPage();
    WebViewDelegate* delegate = view_.delegate();
    GtkWidget* web = GTK_WIDGET(delegate->getWebView());
    // The view first fills the 640-pixel window; waiting for that allocation makes the size check
    // after the resize start from a known state.
    ASSERT_TRUE(ui_test::SpinUntil([&] { return gtk_widget_get_allocated_width(web) == 640; }));
    // Top-left coordinates of the parent, as given.
    ASSERT_TRUE(delegate->ResizeView({30, 40, 320, 200}));
    int x = -1, y = -1;
    ASSERT_TRUE(ui_test::SpinUntil([&] {
        gtk_widget_translate_coordinates(web, box_, 0, 0, &x, &y);
        return gtk_widget_get_allocated_width(web) == 320 && gtk_widget_get_allocated_height(web) == 200 && x == 30 &&
               y == 40;
    })) << x << "," << y << " " << gtk_widget_get_allocated_width(web) << "x" << gtk_widget_get_allocated_height(web);
    ScriptDictionary d{{"script", "innerWidth + 'x' + innerHeight"}};
    std::string size;
    // The page sees the new size later than GTK does, so the script is polled.
    EXPECT_TRUE(ui_test::SpinUntil([&] { return delegate->executeScript(d) && (size = d["retVal"]) == "320x200"; }))
        << size;

    // In a GtkFixed parent the view is moved there.
    GtkWidget* other = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(other), 400, 300);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(other), fixed);
    gtk_widget_show_all(other);
    HtmlView placed;
    HtmlViewInitData data = record("");
    data.parentView = fixed;
    ASSERT_TRUE(placed.createHtmlView(data));
    GtkWidget* second = GTK_WIDGET(placed.delegate()->getWebView());
    // In the GtkFixed parent the negative x ends up as 0, while y, width and height are kept.
    ASSERT_TRUE(placed.delegate()->ResizeView({-5, 50, 100, 80}));
    EXPECT_TRUE(ui_test::SpinUntil([&] {
        gtk_widget_translate_coordinates(second, fixed, 0, 0, &x, &y);
        return gtk_widget_get_allocated_width(second) == 100 && gtk_widget_get_allocated_height(second) == 80 &&
               x == 0 && y == 50;
    })) << x << "," << y;
    placed.deleteHtmlView();
    gtk_widget_destroy(other);
}

TEST_F(HtmlViewTest, SnapshotShowsTheRenderedPage) {
    openTestPage();
    WebKitWebView* web = view_.delegate()->getWebView();
    cairo_surface_t* surface = nullptr;
    bool done = false;
    // The callback stores the surface and sets the flag through the pair passed as user data.
    webkit_web_view_get_snapshot(
        web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* o, GAsyncResult* r, gpointer data) {
            auto* out = static_cast<std::pair<cairo_surface_t**, bool*>*>(data);
            *out->first = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
            *out->second = true;
        },
        new std::pair<cairo_surface_t**, bool*>(&surface, &done));
    ASSERT_TRUE(ui_test::SpinUntil([&] { return done; }));
    ASSERT_NE(surface, nullptr);
    std::string png = dir_.file("snapshot.png");
    ASSERT_EQ(cairo_surface_write_to_png(surface, png.c_str()), CAIRO_STATUS_SUCCESS);
    // TAVIX_UI_SNAPSHOT, when set, names a file that keeps a copy of the snapshot for inspection.
    if (const char* keep = getenv("TAVIX_UI_SNAPSHOT")) cairo_surface_write_to_png(surface, keep);
    cairo_surface_flush(surface);
    int stride = cairo_image_surface_get_stride(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows are stride bytes apart and pixels are four bytes wide; the mask drops alpha so only the
    // colour is compared.
    auto pixel = [&](int x, int y) {  // ARGB32, native byte order: 0xAARRGGBB
        return *reinterpret_cast<uint32_t*>(data + y * stride + x * 4) & 0xffffff;
    };
    EXPECT_GE(cairo_image_surface_get_width(surface), 400);
    // (120, 70) lies inside the red block at 20,20 sized 200x100, and (400, 300) lies outside it
    // on the white body.
    EXPECT_EQ(pixel(120, 70), 0xff0000u) << "the red block is missing: the page did not render";
    EXPECT_EQ(pixel(400, 300), 0xffffffu);
    cairo_surface_destroy(surface);
}

} // namespace
