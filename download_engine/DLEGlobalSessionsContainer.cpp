/*
 * Keeps a download's proxy manager and server cookies, each behind its own mutex, so workers can
 * read one while the other changes. init checks the preference and builds the first proxy manager.
 * openHTTPConnection swaps in a new manager, and close drops it. getProxyManager hands out a
 * shared reference, so a worker keeps the manager it took after a swap. Cookies come in through
 * storeCookies and go out as one header text through cookieText.
 */
#include "download_engine/DLEGlobalSessionsContainer.h"

#include <new>

namespace {

// Two entries match when their enabled flag, host and port are all equal.
bool sameEntry(const tavix::platform::ProxyEntry& a, const tavix::platform::ProxyEntry& b) {
    return a.enabled == b.enabled && a.host == b.host && a.port == b.port;
}

} // namespace

bool ProxyManager::obtainProxySettings() {
    proxy_ = tavix::platform::CurrentSystemProxy();
    return true;
}

// Reads the system setting again and compares it with the stored one. A change in the http entry,
// the https entry or the bypass list reports true.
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
    // The preference is stored before the connection step, so it is kept even when building the
    // proxy manager fails.
    preference_ = preference;
    return openHTTPConnection();
}

bool DLEGlobalSessionsContainer::openHTTPConnection() {
    // The settings are read before the lock is taken; the old manager goes when its last user lets go.
    std::shared_ptr<const ProxyManager> fresh(new (std::nothrow) ProxyManager());
    std::lock_guard<std::mutex> guard(proxyMutex_);
    // If the nothrow allocation failed, fresh is null and the old manager is dropped anyway; the
    // result is then false.
    proxyManager_ = std::move(fresh);
    return proxyManager_ != nullptr;
}

std::shared_ptr<const ProxyManager> DLEGlobalSessionsContainer::getProxyManager() const {
    std::lock_guard<std::mutex> guard(proxyMutex_);
    return proxyManager_;
}

bool DLEGlobalSessionsContainer::close() {
    std::lock_guard<std::mutex> guard(proxyMutex_);
    proxyManager_.reset();
    return true;
}

std::string DLEGlobalSessionsContainer::cookieText() const {
    std::lock_guard<std::mutex> guard(cookieMutex_);
    std::string text;
    // For example, cookies sid=abc and lang=en give "sid=abc;lang=en;".
    for (const auto& [name, value] : cookies_) text += name + "=" + value + ";";
    return text;
}

void DLEGlobalSessionsContainer::storeCookies(const std::vector<std::string>& setCookieValues) {
    std::lock_guard<std::mutex> guard(cookieMutex_);
    for (const std::string& header : setCookieValues) {
        // Only the part before the first ';' counts, so attributes are dropped: "sid = abc;
        // Path=/" becomes the pair "sid = abc", then name "sid" and value "abc" once the spaces
        // around '=' are trimmed.
        const std::string pair = header.substr(0, header.find(';'));
        const size_t eq = pair.find('=');
        // A header with no '=' or with an empty name is skipped.
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        // A name that still holds whitespace or ';', or a value holding a line break or ';', is
        // dropped so that cookieText cannot be split or extended by it.
        if (name.find_first_of(" \t\r\n;") != std::string::npos || value.find_first_of("\r\n;") != std::string::npos) continue;
        bool replaced = false;
        // This is a linear search by exact name. Every entry with the name gets the value, and the
        // cookie keeps its first position.
        for (auto& cookie : cookies_)
            if (cookie.first == name) {
                cookie.second = value;
                replaced = true;
            }
        if (!replaced) cookies_.emplace_back(name, value);
    }
}
