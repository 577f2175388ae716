// Proxy authentication for the page views of the process.
//
// One manager per process (created on first use) holds the proxy user name and password that the user
// typed into the installer and the list of live page views. While the list is not empty:
// - the shared web context's proxy is set explicitly from the `proxy` platform setting (a custom proxy
//   for http and https with its bypass list, or none); the environment and desktop proxy settings are
//   never consulted;
// - a proxy's authentication challenge (407) of a listed view is answered with the stored credentials,
//   kept for the session, at most kMaxProxyAuthAttempts times in a row for one view (counted again
//   after new credentials or a new page load); beyond that the challenge is cancelled and the page
//   load stopped, and the view reports a load error of type 1 (-1004, the proxy failed), so wrong
//   credentials end in an error instead of a loop. The engine then does not ask again for that proxy
//   while the shared context lives (it lives until the last view goes);
// - a server's challenge (401) is left to the view as it would be without the manager.
// Credentials are replaced, never merged, empty texts included. When the last view is removed the
// manager forgets its credentials and list; the next view starts afresh.
//
// The credentials never go to a server other than the proxy that asked for them: no request gets a
// "Proxy-Authorization" header by hand.
//
// All operations run on the main thread, like the views they serve.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

constexpr int kMaxProxyAuthAttempts = 3;
// Set on a view whose page load was stopped because the proxy refused the credentials.
constexpr const char* kProxyRefusedKey = "tavix-proxy-refused";

class HTMLViewProxyManager {
public:
    static HTMLViewProxyManager* getHTMLViewProxyManagerInstance();
    // True while a manager exists (from the first view's registration to the last view's removal).
    static bool hasInstance();

    void setProxyCrdentials(const std::string& userName, const std::string& password);
    std::string getProxyUsername() const { return userName_; }
    std::string getProxyPassword() const { return password_; }
    const std::vector<WebKitWebView*>& getWebViewInstances() const { return views_; }

    static void addWebViewReference(WebKitWebView* view);
    static void removeWebViewReference(WebKitWebView* view);

    // The one private web context every page view uses, made on first use; its proxy is set here, and
    // its web process loads the page views' extension (WebProcessExtension.h) from the extension folder.
    static WebKitWebContext* sharedWebContext();
    // The folder holding the web-process extension, for contexts made from now on. By default
    // "Contents/PlugIns/WebProcess" of the program's bundle, which its signature covers; tests and tools
    // outside the bundle name theirs. Empty: the default.
    static void setWebProcessExtensionFolder(const std::string& folder);
    static std::string webProcessExtensionFolder();
    // Sets the shared context's proxy from the `proxy` platform setting.
    static void applyProxySetting();

    // A new main-frame load of a view starts: its challenge count starts again.
    void resetAttempts(WebKitWebView* view);

private:
    HTMLViewProxyManager() = default;
    static bool onAuthenticate(WebKitWebView* view, void* request, void* data);

    std::string userName_;
    std::string password_;
    std::vector<WebKitWebView*> views_;
    std::map<WebKitWebView*, unsigned long> handlers_;
    std::map<WebKitWebView*, int> attempts_;
};
