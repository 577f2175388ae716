// The system proxy settings of one download's network session, read when the manager is created. The
// transport asks it for the proxy of each request ("" for none, so no environment variable is used).
// Reading the platform's proxy setting and noticing its changes belong to the transport stage; until
// then the manager reports no proxy.
#pragma once

#include <string>

class ProxyManager {
public:
    ProxyManager() { obtainProxySettings(); }

    bool obtainProxySettings();
    bool proxyHasChanged() const { return false; }
    // "host:port", or empty for a direct connection.
    const std::string& gProxyDict() const { return proxy_; }

private:
    std::string proxy_;
};
