// The system proxy setting: its text form, and that a changed settings file is seen at once.
#include "platform/SystemProxy.h"

#include "platform/PlatformSettings.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tavix::platform;

namespace {

TEST(SystemProxy, SettingText) {
    struct Case {
        const char* text;
        bool ok;
        std::string url;
        std::string bypass;
    };
    const Case cases[] = {
        {"", true, "", ""},
        {"127.0.0.1:3128", true, "http://127.0.0.1:3128", ""},
        {" http://proxy.corp:8080/ ", true, "http://proxy.corp:8080", ""},
        {"[::1]:3128;localhost, .corp.example", true, "http://[::1]:3128", "localhost,.corp.example"},
        {"proxy.corp", false, "", ""},
        {"proxy.corp:0", false, "", ""},
        {"proxy.corp:70000", false, "", ""},
        {"user:pw@proxy:80", false, "", ""},
        {"proxy:80;bad entry", false, "", ""},
    };
    for (const auto& c : cases) {
        SystemProxyConfig config;
        EXPECT_EQ(ParseProxySetting(c.text, config), c.ok) << c.text;
        EXPECT_EQ(ProxyUrl(config.http), c.url) << c.text;
        EXPECT_EQ(ProxyUrl(config.https), c.url) << c.text;
        EXPECT_EQ(ProxyBypassList(config), c.bypass) << c.text;
        // This setting never turns on automatic discovery or auto-config.
        EXPECT_FALSE(config.autoDiscovery || config.autoConfig);
    }
}

TEST(SystemProxy, FollowsTheSettingsFile) {
    testing_support::TempDir dir;
    std::string conf = dir.write("platform.conf", "proxy=127.0.0.1:3128\n");
    PlatformSettings::instance().useFile(conf);
    EXPECT_EQ(ProxyUrl(CurrentSystemProxy().http), "http://127.0.0.1:3128");
    // Each rewrite is seen by the next CurrentSystemProxy call without any explicit reload. Both
    // an empty value and unparsable text turn the proxy off.
    std::ofstream(conf) << "# proxy switched off\nproxy=\n";
    EXPECT_FALSE(CurrentSystemProxy().http.enabled);
    std::ofstream(conf) << "proxy=not a proxy\n";
    EXPECT_FALSE(CurrentSystemProxy().http.enabled);
    std::ofstream(conf) << "proxy=localhost:8888;127.0.0.1\n";
    EXPECT_EQ(ProxyUrl(CurrentSystemProxy().https), "http://localhost:8888");
    // Resets the singleton so it does not keep reading this temporary file in later tests.
    PlatformSettings::instance().reset();
}

} // namespace
