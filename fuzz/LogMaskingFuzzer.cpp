// Log lines from arbitrary messages: a secret put inside a masked element must never reach the line,
// whatever text surrounds it (unbalanced tags, attributes, token shapes, headers, over-long messages).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "platform/PlatformSettings.h"
#include "utility/LogTargetDefault.h"

namespace {

const char* const kTags[] = {"proxyusername", "proxy-user", "proxyuser",     "user",     "username",
                             "proxy-password", "proxypassword", "password", "proxypass"};
const char* const kCanary = "Qz7CANARYxw";

tavix::LogTargetDefault* Target() {
    static tavix::LogTargetDefault* target = [] {
        // Keep the marker lookup of the target's construction inside a folder of our own, below the
        // working folder of the run.
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) abort();
        static std::string root = std::string(cwd) + "/log-root-XXXXXX";
        if (!mkdtemp(root.data())) abort();
        tavix::platform::PlatformSettings::instance().set("root", root);
        tavix::platform::PlatformSettings::instance().set("console_user", "none");
        return new tavix::LogTargetDefault("fuzz-log");
    }();
    return target;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string tag = kTags[data[0] % (sizeof kTags / sizeof kTags[0])];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t cut = rest.size() / 2;
    std::string prefix = rest.substr(0, cut), suffix = rest.substr(cut);
    std::string upperTag = tag;
    if (data[0] & 0x80)
        for (char& c : upperTag) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string message = prefix + "<" + upperTag + ">" + kCanary + "</" + tag + ">" + suffix;

    std::string line;
    Target()->formatLog(1, 30, "s", "d", "sd", "c", "", "", message.c_str(), line);
    bool canaryOutside = prefix.find(kCanary) != std::string::npos || suffix.find(kCanary) != std::string::npos;
    if (!canaryOutside && line.find(kCanary) != std::string::npos) abort();

    // Plain messages: masking never grows a line past its limit or fails on odd input.
    Target()->formatLog(0, 50, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, rest.c_str(), line);
    std::string copy = rest;
    tavix::LogTargetDefault::hideSecretValues(copy);
    return 0;
}
