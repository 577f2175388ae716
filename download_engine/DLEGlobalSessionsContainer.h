// The network session state of one download: its ProxyManager (owned) and the download's preference
// (not owned), and the cookies its server set. Every transport of the download is handed this container.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/DownloadEngine.h"
#include "download_engine/ProxyManager.h"

class DLEPreference;

class DLEGlobalSessionsContainer {
public:
    // A null preference fills error with -10 "Input preference is null" and fails.
    bool init(DLEPreference* preference, ErrorStruct& error);
    // Replaces the proxy manager by a new one (a reconnect reads the proxy settings again).
    bool openHTTPConnection();
    ProxyManager* getProxyManager() const { return proxyManager_.get(); }
    DLEPreference* getPreference() const { return preference_; }
    bool close();

    // The cookies the download's server set ("name=value;" each, in the order first set), sent back on
    // every later request of the download.
    std::string cookieText() const;
    // Takes the values of Set-Cookie headers; a cookie set again keeps its place and gets the new value.
    void storeCookies(const std::vector<std::string>& setCookieValues);

private:
    std::unique_ptr<ProxyManager> proxyManager_;
    DLEPreference* preference_ = nullptr;
    mutable std::mutex cookieMutex_;
    std::vector<std::pair<std::string, std::string>> cookies_;
};
