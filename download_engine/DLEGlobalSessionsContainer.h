// The network session state of one download: its ProxyManager (owned) and the download's preference
// (not owned), and the cookies its server set. Every transport of the download is handed this container.
//
// A reconnect (openHTTPConnection) may run while download workers send requests: the proxy manager is
// handed out as a shared reference under the container's lock, so a worker keeps reading the settings
// it took even when a reconnect replaces them meanwhile.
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
    // The proxy manager in force (null before init and after close); the caller's reference stays valid.
    std::shared_ptr<const ProxyManager> getProxyManager() const;
    DLEPreference* getPreference() const { return preference_; }
    bool close();

    // The cookies the download's server set ("name=value;" each, in the order first set), sent back on
    // every later request of the download.
    std::string cookieText() const;
    // Takes the values of Set-Cookie headers; a cookie set again keeps its place and gets the new value.
    void storeCookies(const std::vector<std::string>& setCookieValues);

private:
    mutable std::mutex proxyMutex_;
    std::shared_ptr<const ProxyManager> proxyManager_;
    DLEPreference* preference_ = nullptr;
    mutable std::mutex cookieMutex_;
    std::vector<std::pair<std::string, std::string>> cookies_;
};
