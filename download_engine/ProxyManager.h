// The system proxy settings of one download's network session, read when the manager is created (a
// reconnect creates a new one). The transport asks it for the proxy of each request; "no proxy" is
// passed on explicitly so that no environment variable is used.
#pragma once

#include "platform/SystemProxy.h"

class ProxyManager {
public:
    ProxyManager() { obtainProxySettings(); }

    bool obtainProxySettings();
    // The system's settings differ from the ones read.
    bool proxyHasChanged() const;
    const tavix::platform::SystemProxyConfig& gProxyDict() const { return proxy_; }

private:
    tavix::platform::SystemProxyConfig proxy_;
};
