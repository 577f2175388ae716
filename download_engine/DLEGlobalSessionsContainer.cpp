#include "download_engine/DLEGlobalSessionsContainer.h"

#include <new>

bool ProxyManager::obtainProxySettings() {
    proxy_.clear();
    return true;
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
