/*
 * Keeps one process-wide WebKit context and one manager shared by the registered web views,
 * applies the system proxy to that context, and answers proxy authentication challenges with
 * stored credentials. Views register through addWebViewReference, which creates the manager on
 * demand, hooks the view's authenticate signal and reapplies the proxy. removeWebViewReference
 * unhooks it and, when no view remains, deletes the manager and releases the context. Per-view
 * attempt counts cap how often the same credentials are offered, and setProxyCrdentials resets
 * them.
 */
#include "ui/HTMLViewProxyManager.h"

#include "platform/SelfPath.h"
#include "platform/SystemProxy.h"
#include "utility/Logger.h"

#include <webkit2/webkit2.h>

#include <algorithm>

namespace {

// Created by getHTMLViewProxyManagerInstance and deleted by removeWebViewReference when its last
// view goes; the static helpers check it before touching members.
HTMLViewProxyManager* gInstance = nullptr;
// Created lazily by sharedWebContext and released with the last view, so the next call builds a
// fresh ephemeral context.
WebKitWebContext* gContext = nullptr;
std::string gExtensionFolder;

} // namespace

HTMLViewProxyManager* HTMLViewProxyManager::getHTMLViewProxyManagerInstance() {
    if (!gInstance) gInstance = new HTMLViewProxyManager();
    return gInstance;
}

bool HTMLViewProxyManager::hasInstance() { return gInstance != nullptr; }

// Clearing the counts gives every view a fresh allowance of kMaxProxyAuthAttempts with the new
// credentials.
void HTMLViewProxyManager::setProxyCrdentials(const std::string& userName, const std::string& password) {
    userName_ = userName;
    password_ = password;
    attempts_.clear();
}

WebKitWebContext* HTMLViewProxyManager::sharedWebContext() {
    if (!gContext) {
        gContext = webkit_web_context_new_ephemeral();
        // The extension folder must be set before any web process starts, which is why it is set
        // on the new context right away.
        webkit_web_context_set_web_extensions_directory(gContext, webProcessExtensionFolder().c_str());
        applyProxySetting();
    }
    return gContext;
}

// Only read when the context is created, so it takes effect only if set before the first
// sharedWebContext call.
void HTMLViewProxyManager::setWebProcessExtensionFolder(const std::string& folder) { gExtensionFolder = folder; }

std::string HTMLViewProxyManager::webProcessExtensionFolder() {
    if (!gExtensionFolder.empty()) return gExtensionFolder;
    return tavix::platform::SelfBundlePath() + "/Contents/PlugIns/WebProcess";
}

void HTMLViewProxyManager::applyProxySetting() {
    // Does nothing until sharedWebContext has created the context; that call then applies the
    // setting itself.
    if (!gContext) return;
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(gContext);
    tavix::platform::SystemProxyConfig config = tavix::platform::CurrentSystemProxy();
    std::string http = tavix::platform::ProxyUrl(config.http);
    std::string https = tavix::platform::ProxyUrl(config.https);
    // With no http or https proxy, the context switches to direct connections, replacing any
    // earlier custom setting.
    if (http.empty() && https.empty()) {
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return;
    }
    // WebKit takes a null-terminated array of hosts; the pointers borrow from config, which is
    // still alive during the call.
    std::vector<const char*> ignore;
    for (const auto& host : config.bypass) ignore.push_back(host.c_str());
    ignore.push_back(nullptr);
    // The default proxy serves anything not listed; http and https get theirs explicitly.
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(!http.empty() ? http.c_str() : https.c_str(), ignore.data());
    if (!http.empty()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", http.c_str());
    if (!https.empty()) webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", https.c_str());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    // Freed right after being handed to the data manager.
    webkit_network_proxy_settings_free(settings);
}

void HTMLViewProxyManager::addWebViewReference(WebKitWebView* view) {
    if (!view) return;
    HTMLViewProxyManager* m = getHTMLViewProxyManagerInstance();
    // A view registered twice keeps one handler and one entry.
    if (std::find(m->views_.begin(), m->views_.end(), view) != m->views_.end()) return;
    m->views_.push_back(view);
    // The unary plus turns the capture-less lambda into a plain function pointer for G_CALLBACK;
    // the handler id is kept so removal can disconnect it.
    m->handlers_[view] = g_signal_connect(view, "authenticate", G_CALLBACK(+[](WebKitWebView* v, WebKitAuthenticationRequest* r, gpointer) -> gboolean {
        return onAuthenticate(v, r, nullptr);
    }), nullptr);
    applyProxySetting();
}

void HTMLViewProxyManager::removeWebViewReference(WebKitWebView* view) {
    if (!gInstance) return;
    HTMLViewProxyManager* m = gInstance;
    auto it = std::find(m->views_.begin(), m->views_.end(), view);
    if (it != m->views_.end()) {
        m->views_.erase(it);
        auto h = m->handlers_.find(view);
        if (h != m->handlers_.end()) {
            g_signal_handler_disconnect(view, h->second);
            m->handlers_.erase(h);
        }
        m->attempts_.erase(view);
    }
    // Also reached when the view was not registered, as long as the list is empty.
    if (m->views_.empty()) {
        delete gInstance;
        gInstance = nullptr;
        // The engine keeps answered proxy credentials for its session: a new context forgets them too.
        if (gContext) {
            g_object_unref(gContext);
            gContext = nullptr;
        }
    }
}

void HTMLViewProxyManager::resetAttempts(WebKitWebView* view) { attempts_.erase(view); }

bool HTMLViewProxyManager::onAuthenticate(WebKitWebView* view, void* requestPtr, void*) {
    auto* request = static_cast<WebKitAuthenticationRequest*>(requestPtr);
    if (!gInstance || !webkit_authentication_request_is_for_proxy(request)) return false;  // the view's own way
    // operator[] starts a view's count at zero on its first challenge.
    int& tries = gInstance->attempts_[view];
    if (tries >= kMaxProxyAuthAttempts) {
        TavixUtils::LibLog(nullptr, 40, "HTMLViewProxyManager",
                           "Proxy authentication refused %d times; not answering again", tries);
        // The page load ends as a proxy failure (the view reports it as the host not reached).
        g_object_set_data(G_OBJECT(view), kProxyRefusedKey, GINT_TO_POINTER(1));
        webkit_authentication_request_cancel(request);
        webkit_web_view_stop_loading(view);
        return true;
    }
    // Counted before answering, so a view gets at most kMaxProxyAuthAttempts answers until its
    // count is reset.
    ++tries;
    WebKitCredential* credential =
        webkit_credential_new(gInstance->userName_.c_str(), gInstance->password_.c_str(),
                              WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return true;
}
