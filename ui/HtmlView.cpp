/*
 * Builds and drives the engine page views behind HtmlView, which forwards each call to a
 * WebViewDelegate. The delegate owns a TavixPageView on the proxy manager's shared context and
 * turns load, resource and policy signals into its HtmlViewInitData callbacks. With a script
 * bridge, a script injected into file: pages gives the page a window object that posts JSON with a
 * per-view random token. The main frame is then kept on its own address unless setUrl asked for
 * the load. Calls run on the main thread, either waited for or posted, and executeScript waits for
 * the engine's answer with a time limit.
 */
#include "ui/HtmlView.h"

#include "platform/Spawn.h"
#include "ui/HTMLViewProxyManager.h"
#include "ui/MainThread.h"
#include "ui/WebProcessExtension.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"
#include "utility/StringUtils.h"

#include <gtk/gtk.h>
#include <json/json.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace TavixUtils::UIUtils {

namespace {

const char* const kComponent = "HtmlView";
const char* const kDelegateKey = "tavix-web-view-delegate";

// Each of the four g_random_int values is printed as 8 hex digits, giving a 32-character token.
// The handler name uses the first 8 characters of a separate call.
std::string randomToken() {
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[16];
        snprintf(part, sizeof part, "%08x", g_random_int());
        token += part;
    }
    return token;
}

// A script text literal of a text that comes from our own record (names), as JSON.
std::string jsonText(const std::string& text) {
    // Serialising a lone JSON string gives a quoted, escaped literal that can be spliced into the
    // bridge script: a"b becomes "a\"b". Empty indentation keeps it on one line.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, Json::Value(text));
}

// The Proxy returns the bridge's own functions. Any other string property yields a no-op function,
// so the page can call unknown methods without an exception. 'then' and 'toJSON' give undefined so
// the object is not taken for a promise or given custom serialisation. Every argument is coerced
// to text, with null and undefined becoming empty.
std::string bridgeScript(const std::string& handler, const std::string& token, const std::string& objectName,
                         const std::string& methodName) {
    // Everything the object needs is captured before any script of the page runs; the token lives in a
    // closure, so page script cannot read it from the object or its functions.
    return "(function () {\n"
           "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
           "  var h = handlers && handlers[" + jsonText(handler) + "];\n"
           "  if (!h) return;\n"
           "  var post = h.postMessage.bind(h), stringify = JSON.stringify, S = String;\n"
           "  var token = " + jsonText(token) + ";\n"
           "  var text = function (v) { return v === undefined || v === null ? '' : S(v); };\n"
           "  var send = function (kind, args) { post(stringify({token: token, kind: kind, args: args})); };\n"
           "  var target = {};\n"
           "  target[" + jsonText(methodName) + "] = function (name, data) { send('message', [text(name), text(data)]); };\n"
           "  ['logError', 'logWarn', 'logInfo', 'logDebug', 'logTrace'].forEach(function (k) {\n"
           "    target[k] = function (t) { send(k, [text(t)]); };\n"
           "  });\n"
           "  var nothing = function () {};\n"
           "  var own = Object.prototype.hasOwnProperty;\n"
           "  var object = new Proxy(target, {get: function (t, k) {\n"
           "    if (own.call(t, k)) return t[k];\n"
           "    return typeof k === 'string' && k !== 'then' && k !== 'toJSON' ? nothing : undefined;\n"
           "  }});\n"
           "  Object.defineProperty(window, " + jsonText(objectName) + ", {value: object, writable: true, configurable: true});\n"
           "})();\n";
}

// Only file: addresses count as local pages; a null address does not.
bool isLocalPage(const char* uri) { return uri && g_str_has_prefix(uri, "file:"); }

std::string withoutFragment(const char* uri) {
    std::string text = uri ? uri : "";
    return text.substr(0, text.find('#'));
}

// Clips to kMaxPageLogText bytes. If the first dropped byte is a UTF-8 continuation byte
// (10xxxxxx), the cut steps back to that character's lead byte so the whole character goes; a
// 3-byte character straddling the limit is dropped entirely. Line breaks then become spaces, so
// one page message stays one log line.
std::string pageLogText(std::string text) {
    if (text.size() > kMaxPageLogText) {
        size_t cut = kMaxPageLogText;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        text.resize(cut);
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// A resource without an address gives an empty text.
std::string resourceUri(WebKitWebResource* resource) {
    const char* uri = webkit_web_resource_get_uri(resource);
    return uri ? uri : "";
}

// One executeScript run, shared by the caller and the engine's answer (which may come after the caller
// gave up waiting).
struct ScriptRun {
    std::mutex mutex;
    std::condition_variable done;
    // Set once, under the mutex, by whichever comes first: the engine's answer through finish, or
    // the caller's timeout in executeScript. The later one then has no effect.
    bool finished = false;
    bool ok = false;
    std::string text;
    GMainLoop* nested = nullptr;  // the caller's loop while the main thread itself waits

    // Only the first outcome is kept. The notification wakes a caller waiting on another thread.
    // The loop is quit after the lock is released, which wakes a caller on the main thread that is
    // running its own nested loop.
    void finish(bool success, std::string value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (finished) return;
            ok = success;
            text = std::move(value);
            finished = true;
            done.notify_all();
        }
        if (nested) g_main_loop_quit(nested);
    }
};

// Engine answers hold the run until they arrive.
using HeldRun = std::shared_ptr<ScriptRun>;

// The engine's answer to one run: the main frame's value, or the extension's reply for a child frame.
template <bool childFrame>
void onScriptDone(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes back the heap HeldRun made with the request, so the run stays valid even if the caller
    // has already timed out and returned. It is released when this handler ends.
    std::unique_ptr<HeldRun> held(static_cast<HeldRun*>(data));
    GError* error = nullptr;
    bool ok = false;
    std::string text;
    // A child-frame run is answered by a user message whose parameters must be (bs): a success
    // flag and the text. Any other shape gives a failure with a fixed text. With no answer at all,
    // only an error can supply the text.
    if (childFrame) {
        WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
        GVariant* parameters = answer ? webkit_user_message_get_parameters(answer) : nullptr;
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
            gboolean succeeded = FALSE;
            const char* value = nullptr;
            g_variant_get(parameters, "(b&s)", &succeeded, &value);
            ok = succeeded;
            text = value ? value : "";
        } else if (answer) {
            text = "the web process gave no result";
        }
        if (answer) g_object_unref(answer);
    } else if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
        char* valueText = jsc_value_to_string(value);
        ok = true;
        text = valueText ? valueText : "";
        g_free(valueText);
        g_object_unref(value);
    }
    // A reported error's message replaces the text. ok stays false, because no value or answer was
    // read in that case.
    if (error) {
        text = error->message ? error->message : "the script failed";
        g_error_free(error);
    }
    (*held)->finish(ok, text);
}

} // namespace

// The page view's widget: the engine's view, except that once ResizeView gave it a size it asks its
// container for that size (the engine's own natural size is the page's width, which would make a
// container that sizes itself to its content grow past the rectangle).
struct TavixPageView {
    WebKitWebView parent;
    int fixedWidth;   // -1: the engine's own size
    int fixedHeight;
};
struct TavixPageViewClass {
    WebKitWebViewClass parent;
};

// Registers TavixPageView as a subtype of the engine's view. This supplies
// tavix_page_view_get_type, used to create views, and tavix_page_view_parent_class, used for the
// engine's own size queries.
G_DEFINE_TYPE(TavixPageView, tavix_page_view, WEBKIT_TYPE_WEB_VIEW)

namespace {

// Asks the engine's class first and then replaces only the natural size, never going below the
// minimum. With minimum 100: fixed 40 gives natural 100, and fixed 600 gives 600. A fixed value of
// -1 keeps the engine's natural size. The template flag picks width or height.
template <bool width>
void pageViewPreferredSize(GtkWidget* widget, int* minimum, int* natural) {
    GtkWidgetClass* engine = GTK_WIDGET_CLASS(tavix_page_view_parent_class);
    (width ? engine->get_preferred_width : engine->get_preferred_height)(widget, minimum, natural);
    const auto* view = reinterpret_cast<TavixPageView*>(widget);
    const int fixed = width ? view->fixedWidth : view->fixedHeight;
    if (fixed >= 0) *natural = std::max(*minimum, fixed);
}

} // namespace

// Both sizes stay -1, the engine's own size, until ResizeView sets them.
static void tavix_page_view_init(TavixPageView* view) {
    view->fixedWidth = -1;
    view->fixedHeight = -1;
}

// Only the two size queries are overridden; every other behaviour is the engine's view's.
static void tavix_page_view_class_init(TavixPageViewClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->get_preferred_width = pageViewPreferredSize<true>;
    widget->get_preferred_height = pageViewPreferredSize<false>;
}

// Starts from type other and code unknown, and only the listed domains and codes change them. Only
// connection and proxy failures get the cannot-connect type. For example, G_IO_ERROR with
// G_IO_ERROR_PROXY_AUTH_FAILED gives kHtmlLoadErrorCannotConnect and kLoadErrorCannotConnect. A
// resolver error gives kLoadErrorCannotFindHost but keeps type other. Callers pass domain and code
// 0 when there is no error, which keeps the defaults.
void MapLoadError(uint32_t domain, int code, HtmlLoadErrorType& type, int32_t& mapped) {
    type = kHtmlLoadErrorOther;
    mapped = kLoadErrorUnknown;
    if (domain == WEBKIT_NETWORK_ERROR && code == WEBKIT_NETWORK_ERROR_CANCELLED) {
        mapped = kLoadErrorCancelled;
    } else if (domain == G_IO_ERROR) {
        switch (code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_PROXY_FAILED:
        case G_IO_ERROR_PROXY_AUTH_FAILED:
        case G_IO_ERROR_PROXY_NEED_AUTH:
        case G_IO_ERROR_PROXY_NOT_ALLOWED:
            type = kHtmlLoadErrorCannotConnect;
            mapped = kLoadErrorCannotConnect;
            break;
        case G_IO_ERROR_TIMED_OUT: mapped = kLoadErrorTimedOut; break;
        case G_IO_ERROR_CANCELLED: mapped = kLoadErrorCancelled; break;
        default: break;
        }
    } else if (domain == G_RESOLVER_ERROR) {
        mapped = kLoadErrorCannotFindHost;
    } else if (domain == G_TLS_ERROR) {
        mapped = kLoadErrorSecureConnectionFailed;
    }
}

// ---- signal handlers ----

struct WebViewDelegate::Signals {
    // Only text messages are accepted, which is what the bridge's post sends after JSON.stringify.
    // The token and page checks are done in handleBridgeMessage.
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<WebViewDelegate*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) {
            LibLog(nullptr, 40, kComponent, "Refused a page message that is not text");
            return;
        }
        char* text = jsc_value_to_string(value);
        std::string json = text ? text : "";
        g_free(text);
        self->handleBridgeMessage(json);
    }

    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebViewDelegate*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_STARTED) {
            // A load setUrl asked for: the address it commits to is the page's own.
            self->ownLoadActive_ = self->ownLoadPending_;
            // The pending flag is consumed by this one load. A later load that setUrl did not ask
            // for starts with ownLoadActive_ false.
            self->ownLoadPending_ = false;
            self->refusedLoad_ = false;
            self->mainLoadFailed_ = false;
            // Clearing the failure flags and the proxy-refused mark at each start keeps an earlier
            // load's state from suppressing this load's loaded callback or retyping its errors.
            g_object_set_data(G_OBJECT(view), kProxyRefusedKey, nullptr);
            self->requestedUrl_ = uri ? uri : "";
            // hasInstance avoids creating a manager just to reset a count for a view it does not
            // list.
            if (HTMLViewProxyManager::hasInstance())
                HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->resetAttempts(view);
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            // At commit the address is final, after any redirects. A load that setUrl asked for
            // fixes ownUrl_ there, without its fragment.
            self->committedUrl_ = uri ? uri : "";
            if (self->ownLoadActive_) {
                self->ownUrl_ = withoutFragment(uri);
                self->ownLoadActive_ = false;
            } else if (!self->token_.empty() && !self->ownUrl_.empty() && withoutFragment(uri) != self->ownUrl_) {
                // Reached without a response to refuse (a page from the history cache): back to its own.
                LibLog(nullptr, 40, kComponent, "Refused to leave the page for %s", uri ? uri : "");
                // The reload is marked as an own load, so onDecidePolicy lets it through and the
                // commit sets ownUrl_ again.
                self->ownLoadPending_ = true;
                webkit_web_view_load_uri(view, self->ownUrl_.c_str());
            }
            WebKitWebResource* main = webkit_web_view_get_main_resource(view);
            WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
            unsigned status = response ? webkit_uri_response_get_status_code(response) : 0;
            const char* responseUri = response ? webkit_uri_response_get_uri(response) : nullptr;
            if (status >= 401 && responseUri) {
                const auto& record = self->initData_;
                if (!self->requestedUrl_.empty() && self->requestedUrl_ != responseUri) {
                    if (record.loadWarningCallback)
                        record.loadWarningCallback(kHtmlLoadErrorOther, self->requestedUrl_, responseUri,
                                                   static_cast<int32_t>(status), record.context);
                } else if (record.loadErrorCallback) {
                    record.loadErrorCallback(kHtmlLoadErrorOther, responseUri, static_cast<int32_t>(status),
                                             record.context);
                }
            }
        } else if (event == WEBKIT_LOAD_FINISHED) {
            // A load that failed or was refused sets mainLoadFailed_ in onLoadFailed before this
            // event, so such a load never also reports loaded.
            if (!self->mainLoadFailed_ && self->initData_.loadedCallback)
                self->initData_.loadedCallback(self->committedUrl_, self->initData_.context);
        }
    }

    static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* failingUri, GError* error, gpointer data) {
        auto* self = static_cast<WebViewDelegate*>(data);
        // Set before the early return as well, so the FINISHED event that follows a refused load
        // does not report it as loaded.
        self->mainLoadFailed_ = true;
        self->ownLoadActive_ = false;
        if (self->refusedLoad_) {  // refused above, already logged: the page stays, nothing failed
            self->refusedLoad_ = false;
            return TRUE;
        }
        HtmlLoadErrorType type;
        int32_t code;
        MapLoadError(error ? error->domain : 0, error ? error->code : 0, type, code);
        // The proxy manager sets this mark when it stopped the load after too many refused logins.
        // The failure is then reported as cannot-connect, whatever error the engine gave.
        if (g_object_get_data(G_OBJECT(view), kProxyRefusedKey)) {  // stopped: the proxy refused the login
            g_object_set_data(G_OBJECT(view), kProxyRefusedKey, nullptr);
            type = kHtmlLoadErrorCannotConnect;
            code = kLoadErrorCannotConnect;
        }
        const auto& record = self->initData_;
        std::string failing = failingUri ? failingUri : "";
        LibLog(nullptr, 40, kComponent, "Page load failed: %s (%s, code %d)", failing.c_str(),
               error ? error->message : "", code);
        // Cancelled loads are only warnings, naming the requested address (or the failing one if
        // none was recorded) and the failing address. Other failures go to loadErrorCallback, but
        // only when the failing address is known.
        if (code == kLoadErrorCancelled) {
            if (record.loadWarningCallback)
                record.loadWarningCallback(type, self->requestedUrl_.empty() ? failing : self->requestedUrl_, failing,
                                           code, record.context);
        } else if (record.loadErrorCallback && !failing.empty()) {
            record.loadErrorCallback(type, failing, code, record.context);
        }
        return TRUE;  // no error page of the engine's own
    }

    // Resources may outlive the delegate: their handlers reach it through the view, which forgets it
    // when the delegate deletes the view.
    static WebViewDelegate* delegateOf(gpointer view) {
        return static_cast<WebViewDelegate*>(g_object_get_data(G_OBJECT(view), kDelegateKey));
    }

    // A failed sub-resource is only a warning against the page's current address, with the
    // resource's address and the mapped code. It is never a load error.
    static void onResourceFailed(WebKitWebResource* resource, GError* error, gpointer view) {
        WebViewDelegate* self = delegateOf(view);
        // No delegate means it has been deleted. A null webView_ means the delegate is deleting
        // its view. Either way there is nothing to report.
        if (!self || !self->webView_) return;
        HtmlLoadErrorType type;
        int32_t code;
        MapLoadError(error ? error->domain : 0, error ? error->code : 0, type, code);
        const auto& record = self->initData_;
        if (record.loadWarningCallback) {
            const char* page = webkit_web_view_get_uri(self->webView_);
            record.loadWarningCallback(type, page ? page : "", resourceUri(resource), code, record.context);
        }
    }

    // Only statuses of 401 and above are reported; a resource without a response counts as 0. Both
    // the page's and the response's addresses must be present.
    static void onResourceFinished(WebKitWebResource* resource, gpointer view) {
        WebViewDelegate* self = delegateOf(view);
        if (!self || !self->webView_) return;
        WebKitURIResponse* response = webkit_web_resource_get_response(resource);
        unsigned status = response ? webkit_uri_response_get_status_code(response) : 0;
        if (status < 401) return;
        const auto& record = self->initData_;
        const char* page = webkit_web_view_get_uri(self->webView_);
        const char* responseUri = webkit_uri_response_get_uri(response);
        if (record.loadWarningCallback && page && responseUri)
            record.loadWarningCallback(kHtmlLoadErrorOther, page, responseUri, static_cast<int32_t>(status),
                                       record.context);
    }

    static void onResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                      gpointer) {
        // The page itself is reported through the load signals above.
        if (resource == webkit_web_view_get_main_resource(view)) return;
        // Connected with the view as the instance, so these connections end when the view is
        // destroyed. The handlers find the delegate through the view's data rather than through a
        // pointer held here.
        g_signal_connect_object(resource, "failed", G_CALLBACK(onResourceFailed), view, GConnectFlags(0));
        g_signal_connect_object(resource, "finished", G_CALLBACK(onResourceFinished), view, GConnectFlags(0));
    }

    // A new window the page asks for (a link with a target, window.open): never made; a web address
    // goes to the default browser.
    static void openOutside(WebKitNavigationAction* action) {
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && (g_ascii_strncasecmp(uri, "http://", 7) == 0 || g_ascii_strncasecmp(uri, "https://", 8) == 0)) {
            if (!tavix::platform::OpenWithDesktop(uri))
                LibLog(nullptr, 40, kComponent, "Could not open a new window's address in the browser");
        } else {
            LibLog(nullptr, 40, kComponent, "Refused a new window for an address that is not http or https");
        }
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType kind,
                                   gpointer data) {
        auto* self = static_cast<WebViewDelegate*>(data);
        if (kind == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // The page with the bridge stays on its own address: the main frame's next page is refused
            // before it commits unless setUrl asked for it. Child frames load as they like.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Passes a response through when the view has no bridge (no token), while a setUrl
            // load is running, and for anything that is not the main frame's main resource.
            if (self->token_.empty() || self->ownLoadActive_ ||
                !webkit_response_policy_decision_is_main_frame_main_resource(response))
                return FALSE;
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            // An address that differs from the page's own only in its fragment is allowed.
            if (withoutFragment(uri) == self->ownUrl_) return FALSE;
            LibLog(nullptr, 40, kComponent, "Refused to leave the page for %s", uri ? uri : "");
            // Ignoring the response makes the engine fail the load. refusedLoad_ tells
            // onLoadFailed to swallow that failure, so the page stays as it was.
            self->refusedLoad_ = true;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Navigation and other decisions keep the engine's default; only new-window requests are
        // refused here.
        if (kind != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        openOutside(webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Returning null tells the engine that no window was made.
    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
        openOutside(action);
        return nullptr;
    }

    // Returning TRUE suppresses the menu, so the menu only appears in debug mode.
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
        auto* self = static_cast<WebViewDelegate*>(data);
        return self->isDebugMode_ ? FALSE : TRUE;
    }
};

// ---- WebViewDelegate ----

WebViewDelegate::WebViewDelegate() : alive_(std::make_shared<bool>(true)) {}

// The flag is cleared before the view goes, so a posted sendMessageToView task that still holds
// the flag does nothing.
WebViewDelegate::~WebViewDelegate() {
    *alive_ = false;
    deleteWebView();
}

bool WebViewDelegate::createWebView(const HtmlViewInitData& data) {
    // Debug mode needs a file named webview.debug in the kOrlexCommon folder. It turns on the
    // developer extras and, with useInterfaceDelegate, the context menu.
    std::string common;
    if (FileUtils::GetDirectoryPath(FileUtils::kOrlexCommon, common) &&
        FileUtils::PathExists(common + "/webview.debug")) {
        isDebugMode_ = true;
    }
    // Kept for the whole life of the view, because every signal handler reads its callbacks and
    // context from it.
    initData_ = data;

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_tabs_to_links(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, isDebugMode_);
    // Lets window.open reach the policy decision below, where it is refused.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // With a bridge, each view gets a fresh token and a handler name with a random suffix. The
    // script goes in at document start, into the top frame of file: pages only, so pages from
    // other schemes get no bridge object.
    if (data.scriptBridge) {
        token_ = randomToken();
        handlerName_ = "tavixBridge" + randomToken().substr(0, 8);
        std::string signal = "script-message-received::" + handlerName_;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(Signals::onScriptMessage), this);
        webkit_user_content_manager_register_script_message_handler(content, handlerName_.c_str());
        const char* const allow[] = {"file:///*", nullptr};
        WebKitUserScript* script = webkit_user_script_new(
            bridgeScript(handlerName_, token_, data.scriptObjectName, data.messageMethodName).c_str(),
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    // Every view uses the proxy manager's shared context. ref_sink takes ownership of the new
    // widget's floating reference, which deleteWebView gives back with its final unref.
    webView_ = WEBKIT_WEB_VIEW(g_object_new(tavix_page_view_get_type(), "web-context",
                                            HTMLViewProxyManager::sharedWebContext(), "settings", settings,
                                            "user-content-manager", content, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_ref_sink(webView_);
    // Lets the resource handlers reach this delegate through the view; deleteWebView clears it
    // again.
    g_object_set_data(G_OBJECT(webView_), kDelegateKey, this);

    g_signal_connect(webView_, "load-changed", G_CALLBACK(Signals::onLoadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(Signals::onLoadFailed), this);
    g_signal_connect(webView_, "resource-load-started", G_CALLBACK(Signals::onResourceLoadStarted), this);
    g_signal_connect(webView_, "decide-policy", G_CALLBACK(Signals::onDecidePolicy), this);
    g_signal_connect(webView_, "create", G_CALLBACK(Signals::onCreate), this);
    // The context menu is filtered and the view stops accepting drops only with
    // useInterfaceDelegate.
    if (data.useInterfaceDelegate) {
        g_signal_connect(webView_, "context-menu", G_CALLBACK(Signals::onContextMenu), this);
        gtk_drag_dest_unset(GTK_WIDGET(webView_));
    }

    gtk_widget_set_hexpand(GTK_WIDGET(webView_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(webView_), TRUE);
    // The view is added only to a GTK container; with any other parent or none, it is left
    // unparented.
    if (data.parentView && GTK_IS_CONTAINER(data.parentView))
        gtk_container_add(GTK_CONTAINER(data.parentView), GTK_WIDGET(webView_));
    if (data.visible) gtk_widget_show(GTK_WIDGET(webView_));
    else gtk_widget_hide(GTK_WIDGET(webView_));

    // Registers the view with the proxy manager and replaces the process-wide credentials with
    // this view's, empty ones included.
    setAuthProxy(data.proxyUserName, data.proxyPassword);
    return true;
}

bool WebViewDelegate::deleteWebView() {
    if (!webView_) return true;
    WebKitWebView* view = webView_;
    // Nulled first, so any handler that still runs sees no view and returns.
    webView_ = nullptr;
    // Removed from the proxy manager before anything else is torn down. Removing the last view
    // makes the manager forget its credentials.
    HTMLViewProxyManager::removeWebViewReference(view);
    g_signal_handlers_disconnect_by_data(view, this);
    g_object_set_data(G_OBJECT(view), kDelegateKey, nullptr);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    if (content) {
        g_signal_handlers_disconnect_by_data(content, this);
        // Unregistering the handler and removing the scripts stops the bridge before the widget is
        // destroyed.
        if (!handlerName_.empty())
            webkit_user_content_manager_unregister_script_message_handler(content, handlerName_.c_str());
        webkit_user_content_manager_remove_all_scripts(content);
    }
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view));
    if (parent) gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view));
    // Destroy first, then drop the reference taken by ref_sink.
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
    return true;
}

// ownLoadPending_ lets the next load to start become the page's own address; the next STARTED
// event consumes it. Returns true even when there is no view.
bool WebViewDelegate::setUrl(const std::string& url) {
    RunOnMainThreadAndWait([&] {
        if (!webView_) return;
        ownLoadPending_ = true;
        webkit_web_view_load_uri(webView_, url.c_str());
    });
    return true;
}

// Returns true at once without waiting. The weak flag makes the posted task do nothing if the
// delegate was destroyed, or its destructor had begun, before the task runs.
bool WebViewDelegate::sendMessageToView(const std::string& name, const std::string& data) {
    std::weak_ptr<bool> alive = alive_;
    PostToMainThread([this, alive, name, data] {
        auto flag = alive.lock();
        if (flag && *flag) sendToPage(name, data);
    });
    return true;
}

// Calls window[pageFunctionName](name, data) with the three values passed as arguments, not
// spliced into the script text. Each is made valid UTF-8 first, as GVariant strings require. A
// missing function does nothing, and no result is collected.
void WebViewDelegate::sendToPage(const std::string& name, const std::string& data) {
    if (!webView_) return;
    auto valid = [](const std::string& s) {
        gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
        std::string out = v;
        g_free(v);
        return out;
    };
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "f", g_variant_new_string(valid(initData_.pageFunctionName).c_str()));
    g_variant_builder_add(&args, "{sv}", "n", g_variant_new_string(valid(name).c_str()));
    g_variant_builder_add(&args, "{sv}", "d", g_variant_new_string(valid(data).c_str()));
    static const char body[] = "if (typeof window[f] === 'function') window[f](n, d);";
    webkit_web_view_call_async_javascript_function(webView_, body, -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

bool WebViewDelegate::showView() {
    RunOnMainThreadAndWait([&] {
        if (webView_) gtk_widget_show(GTK_WIDGET(webView_));
    });
    return true;
}

bool WebViewDelegate::hideView() {
    RunOnMainThreadAndWait([&] {
        if (webView_) gtk_widget_hide(GTK_WIDGET(webView_));
    });
    return true;
}

// Runs on the main thread, like the manager. The credentials apply to every view, so the last call
// wins for all of them.
bool WebViewDelegate::setAuthProxy(const std::string& userName, const std::string& password) {
    RunOnMainThreadAndWait([&] {
        HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->setProxyCrdentials(userName, password);
        HTMLViewProxyManager::addWebViewReference(webView_);
    });
    return true;
}

// Reads "script" and "index" and answers in "retVal" or "error", removing both first. Index 0
// evaluates in the main frame. Any other number sends the script to the web-process extension to
// run in the first child frame. Waits at most kExecuteScriptTimeoutSeconds.
bool WebViewDelegate::executeScript(ScriptDictionary& dictionary) {
    auto find = [&](const char* key) {
        auto it = dictionary.find(key);
        return it == dictionary.end() ? std::string() : it->second;
    };
    const std::string script = find("script");
    const int index = StringUtils::NativeStringToInt(find("index"));
    dictionary.erase("retVal");
    dictionary.erase("error");

    // Shared with the engine's answer through a heap HeldRun, so an answer arriving after the
    // timeout still finds a valid run.
    auto run = std::make_shared<ScriptRun>();
    RunOnMainThreadAndWait([&] {
        if (!webView_) {
            run->finish(false, "the view is gone");
        } else if (index == 0) {
            webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, onScriptDone<false>, new HeldRun(run));
        } else {
            // Made valid UTF-8 because the message carries it as a GVariant string.
            gchar* valid = g_utf8_make_valid(script.c_str(), static_cast<gssize>(script.size()));
            WebKitUserMessage* request =
                webkit_user_message_new(kRunInFirstChildFrameMessage, g_variant_new_string(valid));
            g_free(valid);
            webkit_web_view_send_message_to_page(webView_, request, nullptr, onScriptDone<true>, new HeldRun(run));
        }
    });

    if (IsMainThread()) {
        // The answer arrives through this thread's loop: run it until then.
        if (!run->finished) {
            // A nested loop lets the engine's answer be dispatched on this same thread. finish
            // quits it, or the timer does when the time runs out.
            run->nested = g_main_loop_new(nullptr, FALSE);
            struct Timer {
                GMainLoop* loop;
                bool fired = false;
            } timer{run->nested};
            guint source = g_timeout_add_seconds(kExecuteScriptTimeoutSeconds, +[](gpointer data) {
                auto* t = static_cast<Timer*>(data);
                t->fired = true;
                g_main_loop_quit(t->loop);
                return gboolean(G_SOURCE_REMOVE);
            }, &timer);
            g_main_loop_run(run->nested);
            // A timer that fired has removed itself. Otherwise it is removed here, so it cannot
            // fire later on the stack Timer that no longer exists.
            if (!timer.fired) g_source_remove(source);
            g_main_loop_unref(run->nested);
            run->nested = nullptr;
        }
    } else {
        // The wait checks a predicate, so an answer that came before the wait began, or a spurious
        // wakeup, is handled correctly.
        std::unique_lock<std::mutex> lock(run->mutex);
        run->done.wait_for(lock, std::chrono::seconds(kExecuteScriptTimeoutSeconds), [&] { return run->finished; });
    }

    std::lock_guard<std::mutex> lock(run->mutex);
    if (!run->finished) {
        run->finished = true;  // a late answer is dropped
        dictionary["error"] = "the script did not finish in time";
        LibLog(nullptr, 40, kComponent, "A script of the page test library did not finish in time");
        return false;
    }
    // Success puts the text in retVal, failure in error: evaluating 1+1 gives retVal "2" and true.
    dictionary[run->ok ? "retVal" : "error"] = run->text;
    return run->ok;
}

// Negative coordinates and sizes are clamped to 0: the frame (-5, 10, 300, -1) places the view at
// (0, 10) with size 300 by 0. The fixed sizes also become the natural size in
// pageViewPreferredSize.
bool WebViewDelegate::ResizeView(const ViewRect& frame) {
    bool placed = false;
    RunOnMainThreadAndWait([&] {
        if (!webView_) return;
        GtkWidget* view = GTK_WIDGET(webView_);
        auto* sized = reinterpret_cast<TavixPageView*>(webView_);
        const int x = std::max(0, frame.x), y = std::max(0, frame.y);
        sized->fixedWidth = std::max(0, frame.width);
        sized->fixedHeight = std::max(0, frame.height);
        gtk_widget_set_size_request(view, sized->fixedWidth, sized->fixedHeight);
        GtkWidget* parent = gtk_widget_get_parent(view);
        // In a fixed or layout container the view is moved. In any other parent it is pinned to
        // the top left with margins and stops expanding, so its size request holds.
        if (parent && GTK_IS_FIXED(parent)) {
            gtk_fixed_move(GTK_FIXED(parent), view, x, y);
        } else if (parent && GTK_IS_LAYOUT(parent)) {
            gtk_layout_move(GTK_LAYOUT(parent), view, x, y);
        } else {
            gtk_widget_set_hexpand(view, FALSE);
            gtk_widget_set_vexpand(view, FALSE);
            gtk_widget_set_halign(view, GTK_ALIGN_START);
            gtk_widget_set_valign(view, GTK_ALIGN_START);
            gtk_widget_set_margin_start(view, x);
            gtk_widget_set_margin_top(view, y);
        }
        gtk_widget_queue_resize(view);
        placed = true;
    });
    // False only when there is no view.
    return placed;
}

void WebViewDelegate::handleBridgeMessage(const std::string& json) {
    if (!webView_) return;
    Json::Value message;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Accepted only if the text is a JSON object whose token equals this view's, and the view
    // shows a file: page whose address, without fragment, is the page's own. Anything else is
    // logged and dropped.
    if (!reader->parse(json.data(), json.data() + json.size(), &message, &errors) || !message.isObject() ||
        !message["token"].isString() || message["token"].asString() != token_ ||
        !isLocalPage(webkit_web_view_get_uri(webView_)) ||
        withoutFragment(webkit_web_view_get_uri(webView_)) != ownUrl_) {
        LibLog(nullptr, 40, kComponent, "Refused a page message from outside the installer's own page");
        return;
    }
    const std::string kind = message["kind"].isString() ? message["kind"].asString() : "";
    const Json::Value& args = message["args"];
    // A missing argument, or one that is not text, becomes an empty text.
    auto arg = [&](Json::ArrayIndex i) {
        return args.isArray() && i < args.size() && args[i].isString() ? args[i].asString() : std::string();
    };
    if (kind == "message") {
        if (initData_.messageCallback) initData_.messageCallback(arg(0), arg(1), initData_.context);
        return;
    }
    // The five log kinds map to the levels listed, and the text is clipped and flattened by
    // pageLogText. Any other kind is dropped without a log.
    static const struct {
        const char* kind;
        int level;
    } levels[] = {{"logError", 50}, {"logWarn", 40}, {"logInfo", 30}, {"logDebug", 20}, {"logTrace", 10}};
    for (const auto& l : levels) {
        if (kind == l.kind) {
            LibLog(nullptr, l.level, "JS", "%s", pageLogText(arg(0)).c_str());
            return;
        }
    }
}

// ---- HtmlView ----

HtmlView::HtmlView() = default;

// Destruction deletes the view just as deleteHtmlView does.
HtmlView::~HtmlView() { deleteHtmlView(); }

// The delegate and its widget are made on the main thread, and the delegate is kept only if
// createWebView succeeds. A non-empty url is then loaded through setUrl, so it becomes the bridge
// page's own address.
bool HtmlView::createHtmlView(const HtmlViewInitData& data) {
    bool ok = false;
    RunOnMainThreadAndWait([&] {
        auto created = std::make_unique<WebViewDelegate>();
        if (!created->createWebView(data)) return;
        delegate_ = std::move(created);
        ok = true;
    });
    if (!ok) return false;
    if (!data.url.empty()) return delegate_->setUrl(data.url);
    return true;
}

// This and the forwarders below return false when no view was created.
bool HtmlView::setUrl(const std::string& url) { return delegate_ ? delegate_->setUrl(url) : false; }

bool HtmlView::sendMessageToView(const std::string& name, const std::string& data) {
    return delegate_ ? delegate_->sendMessageToView(name, data) : false;
}

bool HtmlView::showView() { return delegate_ ? delegate_->showView() : false; }

bool HtmlView::hideView() { return delegate_ ? delegate_->hideView() : false; }

bool HtmlView::setAuthProxy(const std::string& userName, const std::string& password) {
    return delegate_ ? delegate_->setAuthProxy(userName, password) : false;
}

bool HtmlView::deleteHtmlView() {
    if (!delegate_) return true;
    // Reset on the main thread, so the destructor's GTK and engine calls run there.
    RunOnMainThreadAndWait([&] { delegate_.reset(); });
    return true;
}

} // namespace TavixUtils::UIUtils
