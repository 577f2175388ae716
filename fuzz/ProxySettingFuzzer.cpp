// The system proxy setting's text.
#include "platform/SystemProxy.h"

#include <cstdint>
#include <string>

// Only a setting the parser accepts reaches the proxy address and bypass-list builders, so both
// read a filled-in config.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavix::platform::SystemProxyConfig config;
    if (tavix::platform::ParseProxySetting(std::string(reinterpret_cast<const char*>(data), size), config)) {
        tavix::platform::ProxyUrl(config.http);
        tavix::platform::ProxyBypassList(config);
    }
    return 0;
}
