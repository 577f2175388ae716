// The host of one HTML page view and its script bridge.
//
// `HtmlView` is the facade the HTML mediator owns (one each for the main page, the embedded sign-in page
// and the page of the separate sign-in window); `WebViewDelegate` is the object behind it that owns the
// WebKitGTK view, receives its load, resource, policy and interface signals, and carries the bridge.
//
// Bridge, page to native: the page sees the object "JSObject" (name from the creation record) with the
// methods `messageFromHtml(name, data)` (message callback) and `logError`/`logWarn`/`logInfo`/
// `logDebug`/`logTrace(text)` (log levels 50/40/30/20/10, component "JS", the text never used as a
// format, cut to kMaxPageLogText bytes and with line breaks replaced by blanks). Any other method name
// does nothing and returns undefined. Every call returns undefined.
// The object is a document-start user script injected into the top frame of local ("file:") pages
// only; it posts to a script message handler with a token made for each view. A message is accepted
// only with that token and while the view shows a local page: child frames and remote pages (which do
// not get the object, and cannot learn the token) are refused. A view made with `scriptBridge` false
// (the sign-in views, which show remote pages) has no object and no handler at all. A view with the
// bridge never leaves its own page: a main-frame load of any address other than the one `setUrl` asked
// for (a fragment aside) is refused before it commits, and messages are heard only while the view shows
// that address. Child frames and new windows are not affected by this rule.
//
// Bridge, native to page: `sendMessageToView(name, data)` calls the page function "messageFromNative"
// with the two texts passed as real script strings (no text is spliced into script source), so quotes,
// line breaks and "</script>" arrive unchanged. It may be called from any thread, does not wait, and
// messages reach the page in the order they were sent.
//
// Load callbacks: a failure of the page itself calls the load error callback (type 1 with code -1004
// when the host could not be reached: connection refused, host unreachable, proxy failure; otherwise
// type 2 with a negative code, see `MapLoadError`); a cancelled page load (-999) and failures of
// resources inside the page call the load warning callback; a page whose response has status 401 or
// more calls the load error callback with (2, URL, status), or the warning callback when the response
// came from another address than asked (after a redirect); a status of 400 or less reports nothing.
// The loaded callback fires when the main frame finished loading without failure (WebKitGTK's UI
// process sees main-frame loads only).
//
// Policy: a new window the page asks for is refused; an http or https address is opened in the
// default browser instead (other schemes are dropped). The context menu appears only when the file
// "webview.debug" exists in the kOrlexCommon folder (which also switches developer extras on).
// Nothing can be dropped onto the page.
//
// Every view shares one private (ephemeral) web context, whose proxy the proxy manager sets from the
// `proxy` platform setting (see HTMLViewProxyManager.h). There is no back-forward navigation.
// Request headers are never rewritten: the forced origin is kept in the record and not applied, and no
// "Proxy-Authorization" header is added by hand (proxy challenges are answered instead).
//
// Hooks for the page test library (the program itself never calls them; see HTMLViewTester.h):
// - `executeScript(dictionary)` runs dictionary["script"] and stores its result, as text (String(result)),
//   under "retVal". When dictionary["index"] is "0" (or absent, or not a number) the script runs in the
//   page's main frame; otherwise in the window of the main frame's first child frame (window.frames[0],
//   of any origin), which the web-process extension does (WebProcessExtension.h). Both run in the page's
//   own script world, as the page's script would. It returns when the result is there: on the main thread
//   it runs the loop meanwhile, from another thread it waits. When the script throws, the page has no
//   child frame, the view is gone or kExecuteScriptTimeoutSeconds pass, "retVal" is left out, the reason
//   is stored under "error" and the result is false.
// - `ResizeView(rect)` places the view at rect in its parent and gives it that size. The rectangle is
//   in top-left coordinates of the parent, which is how GTK places widgets, so x and y are used as they
//   are (no flip to a bottom-left origin is needed). A GtkFixed or GtkLayout parent moves the view
//   there; any other container places it at its top left with margins x and y. From then on the view
//   keeps that size instead of filling its parent. Negative values count as 0.
// Both are virtual, so the page test library, which is loaded at run time and links none of the
// program, reaches them through the view's delegate.
//
// Threads: createHtmlView, deleteHtmlView and the page callbacks run on the main thread; setUrl,
// showView, hideView and ResizeView hop there and wait (inline on it); sendMessageToView posts without
// waiting. Every operation on a view not yet created (or deleted) returns false and does nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace TavixUtils::UIUtils {

enum HtmlLoadErrorType : int32_t {
    kHtmlLoadErrorCannotConnect = 1,  // the host could not be reached (-1004)
    kHtmlLoadErrorOther = 2,
};

// Error codes compared by the callers.
constexpr int32_t kLoadErrorCannotConnect = -1004;
constexpr int32_t kLoadErrorCancelled = -999;
constexpr int32_t kLoadErrorTimedOut = -1001;
constexpr int32_t kLoadErrorCannotFindHost = -1003;
constexpr int32_t kLoadErrorSecureConnectionFailed = -1200;
constexpr int32_t kLoadErrorUnknown = -1;

constexpr size_t kMaxPageLogText = 4096;
constexpr int kExecuteScriptTimeoutSeconds = 30;

// The mutable dictionary of executeScript: "script", "index" in; "retVal" or "error" out.
using ScriptDictionary = std::map<std::string, std::string>;

// A view's place in its parent, top-left coordinates.
struct ViewRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

using HtmlMessageCallback = bool (*)(const std::string& name, const std::string& data, void* context);
using HtmlLoadedCallback = void (*)(const std::string& url, void* context);
using HtmlLoadErrorCallback = void (*)(HtmlLoadErrorType type, const std::string& url, int32_t code, void* context);
using HtmlLoadWarningCallback = void (*)(HtmlLoadErrorType type, const std::string& pageUrl,
                                         const std::string& failingUrl, int32_t code, void* context);

struct HtmlViewInitData {
    GtkWidget* parentView = nullptr;  // a GtkContainer that receives the view (borrowed)
    std::string url;
    bool visible = true;
    bool privateBrowsing = true;  // every view is private: the shared context keeps nothing on disk
    bool useInterfaceDelegate = true;
    void* context = nullptr;
    HtmlMessageCallback messageCallback = nullptr;
    HtmlLoadedCallback loadedCallback = nullptr;
    HtmlLoadErrorCallback loadErrorCallback = nullptr;
    HtmlLoadWarningCallback loadWarningCallback = nullptr;
    std::string scriptObjectName = "JSObject";
    std::string messageMethodName = "messageFromHtml";
    std::string pageFunctionName = "messageFromNative";
    std::string proxyUserName;
    std::string proxyPassword;
    std::string forcedOrigin;  // kept; not applied (see above)
    std::string connectingText = "Connecting to {0}";
    std::string titleText = "Orlex Installer";
    bool scriptBridge = true;  // false for views that show remote pages (the sign-in views)
};

// The load error mapping: a GLib error domain and code of a failed load to (type, code).
void MapLoadError(uint32_t domain, int code, HtmlLoadErrorType& type, int32_t& mapped);

class WebViewDelegate;

class HtmlView {
public:
    HtmlView();
    ~HtmlView();
    HtmlView(const HtmlView&) = delete;
    HtmlView& operator=(const HtmlView&) = delete;

    bool createHtmlView(const HtmlViewInitData& data);
    bool setUrl(const std::string& url);
    bool sendMessageToView(const std::string& name, const std::string& data);
    bool showView();
    bool hideView();
    bool setAuthProxy(const std::string& userName, const std::string& password);
    bool deleteHtmlView();

    // The delegate (null before createHtmlView and after deleteHtmlView): the page test library
    // reaches the view through it.
    WebViewDelegate* delegate() { return delegate_.get(); }

private:
    std::unique_ptr<WebViewDelegate> delegate_;
};

class WebViewDelegate {
public:
    WebViewDelegate();
    virtual ~WebViewDelegate();
    WebViewDelegate(const WebViewDelegate&) = delete;
    WebViewDelegate& operator=(const WebViewDelegate&) = delete;

    bool createWebView(const HtmlViewInitData& data);
    bool deleteWebView();
    bool setUrl(const std::string& url);
    bool sendMessageToView(const std::string& name, const std::string& data);
    bool showView();
    bool hideView();
    bool setAuthProxy(const std::string& userName, const std::string& password);
    virtual bool executeScript(ScriptDictionary& dictionary);
    virtual bool ResizeView(const ViewRect& frame);
    WebKitWebView* getWebView() { return webView_; }
    bool isDebugMode() const { return isDebugMode_; }
    // The name of the script message handler the bridge posts to (empty without a bridge). Knowing it
    // is not enough to be heard: a message also needs the view's token, which only the object has.
    const std::string& bridgeHandlerName() const { return handlerName_; }

    // The bridge's entry (main thread): one posted page message as JSON text.
    void handleBridgeMessage(const std::string& json);

    struct Signals;

private:
    void sendToPage(const std::string& name, const std::string& data);

    bool isDebugMode_ = false;
    HtmlViewInitData initData_;
    WebKitWebView* webView_ = nullptr;  // owned (a reference is held)
    std::string token_;
    std::string handlerName_;
    std::string requestedUrl_;  // the address of the page load in progress
    std::string committedUrl_;  // the address of the page it committed to
    // A view with the bridge stays on its own page: the address setUrl last asked for (as the engine
    // writes it, without a fragment). A main-frame load to any other address is stopped.
    std::string ownUrl_;
    bool ownLoadPending_ = false;  // setUrl asked for a load that has not started yet
    bool ownLoadActive_ = false;   // that load has started and not yet committed
    bool refusedLoad_ = false;     // a main-frame load was refused; its failure is not reported
    bool mainLoadFailed_ = false;
    std::shared_ptr<bool> alive_;  // cleared when the view goes; posted work checks it
};

} // namespace TavixUtils::UIUtils
