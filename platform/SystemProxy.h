// The system proxy settings: the `proxy` key of the platform settings file, read again whenever the
// file changes (the settings reader notices changes on each lookup). There is no automatic proxy
// configuration on this platform: auto-discovery and configuration files are always reported off.
//
// Value format:  HOST:PORT[;BYPASS[,BYPASS...]]   e.g. "proxy.corp:3128;localhost,.corp.example"
// HOST may be a name, an IPv4 address or a bracketed IPv6 address; an "http://" prefix is accepted.
// The one proxy serves both http and https addresses. BYPASS entries are host names, addresses or
// domain suffixes (".corp.example") reached directly. An empty or malformed value means no proxy
// (a malformed value is reported by ParseProxySetting).
#pragma once

#include <string>
#include <vector>

namespace tavix::platform {

struct ProxyEntry {
    bool enabled = false;
    std::string host;  // IPv6 addresses without brackets
    int port = 0;
};

struct SystemProxyConfig {
    ProxyEntry http;
    ProxyEntry https;
    std::vector<std::string> bypass;
    bool autoDiscovery = false;      // never on this platform
    bool autoConfig = false;         // never on this platform
    std::string autoConfigAddress;
};

// False (and an empty configuration) when the text is not empty and not of the form above.
bool ParseProxySetting(const std::string& text, SystemProxyConfig& out);

// The current system proxy configuration.
SystemProxyConfig CurrentSystemProxy();

// "http://HOST:PORT" for an enabled entry (IPv6 in brackets), else "".
std::string ProxyUrl(const ProxyEntry& entry);
// The bypass list joined by commas ("" when empty).
std::string ProxyBypassList(const SystemProxyConfig& config);

} // namespace tavix::platform
