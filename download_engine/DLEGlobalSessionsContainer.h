// The network session state of one download: its ProxyManager (owned) and the download's preference
// (not owned). Every transport of the download is handed this container.
#pragma once

#include <memory>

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

private:
    std::unique_ptr<ProxyManager> proxyManager_;
    DLEPreference* preference_ = nullptr;
};
