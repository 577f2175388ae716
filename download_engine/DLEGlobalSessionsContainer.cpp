#include "download_engine/DLEGlobalSessionsContainer.h"

#include <new>

namespace {

bool sameEntry(const tavix::platform::ProxyEntry& a, const tavix::platform::ProxyEntry& b) {
    return a.enabled == b.enabled && a.host == b.host && a.port == b.port;
}

} // namespace

bool ProxyManager::obtainProxySettings() {
    proxy_ = tavix::platform::CurrentSystemProxy();
    return true;
}

bool ProxyManager::proxyHasChanged() const {
    tavix::platform::SystemProxyConfig now = tavix::platform::CurrentSystemProxy();
    return !sameEntry(now.http, proxy_.http) || !sameEntry(now.https, proxy_.https) || now.bypass != proxy_.bypass;
}

bool DLEGlobalSessionsContainer::init(DLEPreference* preference, ErrorStruct& error) {
    if (!preference) {
        error.errorType = DLE_ERROR_INVALID_INPUT;
        error.isResumable = true;
        error.errorMessage = "Input preference is null";
        return false;
    }
    preference_ = preference;
    proxyManager_.reset(new (std::nothrow) ProxyManager());
    return proxyManager_ != nullptr;
}

bool DLEGlobalSessionsContainer::openHTTPConnection() {
    proxyManager_.reset(new (std::nothrow) ProxyManager());
    return true;
}

bool DLEGlobalSessionsContainer::close() {
    proxyManager_.reset();
    return true;
}
