#include "platform/SystemProxy.h"

#include "platform/PlatformSettings.h"

#include <cstdlib>

namespace tavix::platform {
namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Letters, digits, ".", "-", "_" and ":" only; the colon lets IPv6 addresses pass once their
// brackets are stripped.
bool validHost(const std::string& h) {
    if (h.empty()) return false;
    for (unsigned char c : h)
        if (!(isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
    return true;
}

} // namespace

bool ParseProxySetting(const std::string& text, SystemProxyConfig& out) {
    out = SystemProxyConfig{};
    std::string value = trim(text);
    // Blank text succeeds with a default config, so an unset setting is told apart from a
    // malformed one, which returns false.
    if (value.empty()) return true;
    std::string bypass;
    size_t semi = value.find(';');
    if (semi != std::string::npos) {
        bypass = value.substr(semi + 1);
        value = trim(value.substr(0, semi));
    }
    if (value.compare(0, 7, "http://") == 0) value = value.substr(7);
    while (!value.empty() && value.back() == '/') value.pop_back();
    std::string host, port;
    // Bracketed IPv6: "[::1]:8080" gives host "::1" and port "8080"; a bracket with no ":port"
    // right after it is refused.
    if (!value.empty() && value[0] == '[') {
        size_t close = value.find(']');
        if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') return false;
        host = value.substr(1, close - 1);
        port = value.substr(close + 2);
    } else {
        size_t colon = value.rfind(':');
        // Without brackets exactly one colon is allowed, so "::1:8080" is refused.
        if (colon == std::string::npos || value.find(':') != colon) return false;
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    // At most five digits keeps atoi from overflowing; the range check below then refuses 0 and
    // values such as 65536.
    if (!validHost(host) || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int p = std::atoi(port.c_str());
    if (p <= 0 || p > 65535) return false;
    SystemProxyConfig config;
    config.http = {true, host, p};
    config.https = config.http;
    size_t start = 0;
    // Using <= handles the last item; empty items from ",," or a trailing comma are skipped, and
    // one invalid item fails the whole setting, e.g. "p:80; localhost, .corp" gives the bypass
    // list localhost and .corp.
    while (start <= bypass.size()) {
        size_t comma = bypass.find(',', start);
        if (comma == std::string::npos) comma = bypass.size();
        std::string item = trim(bypass.substr(start, comma - start));
        if (!item.empty()) {
            if (!validHost(item)) return false;
            config.bypass.push_back(item);
        }
        start = comma + 1;
    }
    // out is replaced only on success; an early false leaves the default set at the top.
    out = config;
    return true;
}

SystemProxyConfig CurrentSystemProxy() {
    SystemProxyConfig config;
    if (!ParseProxySetting(PlatformSettings::instance().get("proxy"), config)) config = SystemProxyConfig{};
    return config;
}

std::string ProxyUrl(const ProxyEntry& entry) {
    if (!entry.enabled || entry.host.empty()) return {};
    std::string host = entry.host.find(':') != std::string::npos ? "[" + entry.host + "]" : entry.host;
    return "http://" + host + ":" + std::to_string(entry.port);
}

std::string ProxyBypassList(const SystemProxyConfig& config) {
    std::string out;
    // Entries are joined with "," and no spaces, the form the parser reads back.
    for (const auto& b : config.bypass) out += (out.empty() ? "" : ",") + b;
    return out;
}

} // namespace tavix::platform
