/*
 * Exercises ConfigXml as a table of string keys. It checks the defaults a new object holds, how
 * the flag getters read their stored strings, and how initWithESDConfigXML copies UIConfig
 * elements into keys. It also checks how service addresses follow the environment key and any
 * overriding settings, and that writes and reads can run on different threads. Each test builds
 * its own ConfigXml, so only process-wide settings (ScopedSetting) and the log hook (LogCapture)
 * reach beyond one object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/ConfigXml.h"
#include "core/KSBSUtils.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/PlatformSettings.h"
#include "utility/OSUtils.h"

using tavix::platform::ScopedSetting;

// A new table answers only the environment and the locale. The key list shows that lookup is
// exact: "Environment" and "environment " are separate, empty keys, even though the environment
// itself reads PROD.
TEST(ConfigXmlTest, FreshTableHoldsOnlyTheTwoDefaults) {
    ConfigXml config;
    EXPECT_EQ(config.getEnvironment(), "PROD");
    EXPECT_EQ(config.getAppLocale(), "en_US");
    for (const char* key : {"isSilent", "productInstallLocation", "carouselType", "Environment", "environment "})
        EXPECT_EQ(config.getValueForKey(key), "") << key;
    // Unset keys read as empty strings, and an empty flag reads as false.
    EXPECT_EQ(config.getProductInstallLanguage(), "");
    EXPECT_FALSE(config.isHideVersion());
    // Each setter writes one named key. The download location is stored under
    // "productDownloadLocation", which is not a name derived from the setter.
    config.setProductInstallLocation("/opt/x");
    config.setPackageDownloadLocation("/tmp/d");
    config.setProductInstallLanguage("fr_FR");
    config.setAppLocale("de_DE");
    EXPECT_EQ(config.getValueForKey("productInstallLocation"), "/opt/x");
    EXPECT_EQ(config.getValueForKey("productDownloadLocation"), "/tmp/d");
    EXPECT_EQ(config.getValueForKey("productInstallLanguage"), "fr_FR");
    EXPECT_EQ(config.getAppLocale(), "de_DE");
}

// Every flag getter is tried with every value. Only the four letters of true, in any mix of case,
// count as true; blanks are not trimmed, and other truthy words such as yes or 1 are false.
TEST(ConfigXmlTest, FlagsAreTrueOnlyForTheWordTrueInAnyCase) {
    const std::pair<const char*, bool> values[] = {
        {"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true}, {"true ", false}, {" true", false},
        {"yes", false}, {"1", false},   {"", false},     {"truee", false},
    };
    using Getter = bool (ConfigXml::*)() const;
    const std::pair<const char*, Getter> flags[] = {
        {"hideVersion", &ConfigXml::isHideVersion},         {"skipLaunch", &ConfigXml::isSkipLaunch},
        {"skipOlvLaunch", &ConfigXml::isSkipOlvLaunch},     {"hidePIIScreen", &ConfigXml::isHidePIIScreen},
        {"showInstallOptions", &ConfigXml::isShowInstallOptions}, {"skipUpdateInfo", &ConfigXml::isSkipUpdateInfo},
        {"hideProductLaunch", &ConfigXml::isHideProductLaunch},
    };
    for (const auto& [key, getter] : flags) {
        for (const auto& [value, expected] : values) {
            // A fresh object for each pair keeps an earlier value from leaking into the next
            // check.
            ConfigXml config;
            config.setValueForKey(key, value);
            EXPECT_EQ((config.*getter)(), expected) << key << "=\"" << value << "\"";
        }
    }
}

TEST(ConfigXmlTest, InterfaceConfigurationWritesAllEightKeys) {
    struct Case {
        const char* name;
        std::string xml;
        std::map<std::string, std::string> expected;
    };
    // Markup inside LaunchProductDetail is expected back as the element's inner XML, not just its
    // text.
    const std::string productInfo = "<ProductInfo><Name>P</Name></ProductInfo>";
    // Case two has no UIConfig, yet every key must read empty rather than "earlier". Case three
    // shows that a leading comment is skipped, an empty element gives empty, and the escaped
    // ampersand is kept as written, not decoded.
    const Case cases[] = {
        {"every element",
         "<Config><UIConfig><HideVersion>true</HideVersion><SkipLaunch>TRUE</SkipLaunch>"
         "<SkipOlvLaunch>false</SkipOlvLaunch><HidePIIScreen>true</HidePIIScreen>"
         "<ShowInstallOptions>true</ShowInstallOptions><CarouselType>IMG</CarouselType>"
         "<HideProductLaunch>true</HideProductLaunch><LaunchProductDetail>" +
             productInfo + "</LaunchProductDetail></UIConfig></Config>",
         {{"hideVersion", "true"}, {"skipLaunch", "TRUE"}, {"skipOlvLaunch", "false"}, {"hidePIIScreen", "true"},
          {"showInstallOptions", "true"}, {"carouselType", "IMG"}, {"hideProductLaunch", "true"},
          {"launchProductDetail", productInfo}}},
        {"no UIConfig: every key emptied", "<Config/>",
         {{"hideVersion", ""}, {"carouselType", ""}, {"launchProductDetail", ""}, {"skipLaunch", ""}}},
        {"comment before the text, empty element, entity kept",
         "<Config><UIConfig><HideVersion><!-- c -->true</HideVersion><SkipLaunch/>"
         "<CarouselType>A&amp;B</CarouselType></UIConfig></Config>",
         {{"hideVersion", "true"}, {"skipLaunch", ""}, {"carouselType", "A&amp;B"}}},
    };
    for (const auto& c : cases) {
        ConfigXml config;
        // Pre-filling all eight keys with "earlier" shows that a successful parse replaces each of
        // them, whether or not the document holds the element.
        for (const char* key : {"hideVersion", "skipLaunch", "skipOlvLaunch", "hidePIIScreen", "showInstallOptions",
                                "carouselType", "hideProductLaunch", "launchProductDetail"})
            config.setValueForKey(key, "earlier");
        ASSERT_TRUE(config.initWithESDConfigXML(c.xml)) << c.name;
        for (const auto& [key, value] : c.expected) EXPECT_EQ(config.getValueForKey(key), value) << c.name << " " << key;
        // Parsing UIConfig leaves the environment untouched.
        EXPECT_EQ(config.getEnvironment(), "PROD") << c.name;
    }
    ConfigXml config;
    config.setValueForKey("hideVersion", "true");
    // An unclosed or non-XML document returns false and keeps the value set before it, so a failed
    // parse changes nothing.
    EXPECT_FALSE(config.initWithESDConfigXML("<Config><UIConfig>"));
    EXPECT_FALSE(config.initWithESDConfigXML("not xml"));
    EXPECT_EQ(config.getValueForKey("hideVersion"), "true");
}

TEST(ConfigXmlTest, ServiceAddressesFollowTheEnvironment) {
    struct Case {
        const char* environment;
        const char* catalogue;
        const char* cdn;
    };
    // Only the exact uppercase names STG, STAGE and QE select other hosts. Lowercase or mixed
    // case, PRODUCTION and empty all fall back to the production hosts. The feature address hangs
    // off the catalogue host's path, while the product and package addresses hang directly off the
    // CDN host.
    const Case cases[] = {
        {"PROD", "https://ondra.orlex.com", "https://cdn-ondra.orlex.com"},
        {"PRODUCTION", "https://ondra.orlex.com", "https://cdn-ondra.orlex.com"},
        {"", "https://ondra.orlex.com", "https://cdn-ondra.orlex.com"},
        {"stg", "https://ondra.orlex.com", "https://cdn-ondra.orlex.com"},
        {"Stage", "https://ondra.orlex.com", "https://cdn-ondra.orlex.com"},
        {"STG", "https://ondra-stage.orlex.com", "https://cdn-ondra-stage.orlex.com"},
        {"STAGE", "https://ondra-stage.orlex.com", "https://cdn-ondra-stage.orlex.com"},
        {"QE", "https://ondra-qe.orlex.com", "https://cdn-ondra-qe.orlex.com"},
    };
    for (const auto& c : cases) {
        ConfigXml config;
        config.setValueForKey("environment", c.environment);
        EXPECT_EQ(config.getOndraUrl(), std::string(c.catalogue) + "/orlex-ondra-external") << c.environment;
        EXPECT_EQ(config.getOndraUrl_CDN(), c.cdn) << c.environment;
        EXPECT_EQ(config.getFeatureServiceUrl(), std::string(c.catalogue) + "/orlex-ondra-external/core/v3/features");
        EXPECT_EQ(config.getProductServiceUrl(), std::string(c.cdn) + "/core/v5/products/all");
        EXPECT_EQ(config.getPackageServiceUrl(), std::string(c.cdn) + "/core/v1/applications");
    }
}

// A setting named after an environment replaces only that one host. ondra_url_STAGE moves the
// STAGE catalogue host while its CDN host stays built in. ondra_cdn_url_QE moves the QE CDN host
// while the QE catalogue host stays built in.
TEST(ConfigXmlTest, ServiceHostsComeFromTheSettings) {
    ScopedSetting stage("ondra_url_STAGE", "https://127.0.0.1:8443");
    ScopedSetting cdn("ondra_cdn_url_QE", "https://127.0.0.1:9443");
    ConfigXml config;
    config.setValueForKey("environment", "STAGE");
    EXPECT_EQ(config.getFeatureServiceUrl(), "https://127.0.0.1:8443/orlex-ondra-external/core/v3/features");
    EXPECT_EQ(config.getOndraUrl_CDN(), "https://cdn-ondra-stage.orlex.com");
    config.setValueForKey("environment", "QE");
    EXPECT_EQ(config.getProductServiceUrl(), "https://127.0.0.1:9443/core/v5/products/all");
    EXPECT_EQ(config.getOndraUrl(), "https://ondra-qe.orlex.com/orlex-ondra-external");
}

// The resolved package address adds query parameters to the production CDN address: two fixed
// names, the running OS version as major.minor.patch, and the string from getPlatformString. The
// result is logged at level 30.
TEST(ConfigXmlTest, ResolvedPackageServiceAddressNamesOsAndPlatform) {
    core_test::LogCapture log;
    ConfigXml config;
    TavixUtils::OSUtils::OSVersion v;
    ASSERT_TRUE(TavixUtils::OSUtils::GetCurrentOSVersion(v));
    std::string platform;
    getPlatformString(platform);
    const std::string expected = "https://cdn-ondra.orlex.com/core/v1/applications?name=Lumivex&name=ZODIRO&osVersion=" +
                                 std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                                 std::to_string(v.patch) + "&platform=" + platform;
    EXPECT_EQ(config.getResolvedPackageServiceUrl(), expected);
    EXPECT_EQ(platform, "osx10");  // this machine answers Intel
    EXPECT_TRUE(log.contains("30 ConfigXml The resolved URL for package service is " + expected));
}

// Message handlers write while other threads read (run under ThreadSanitizer in CI).
TEST(ConfigXmlTest, WritesWhileOtherThreadsRead) {
    // The reader loops on three getters until stop is set, so the race detector sees reads
    // overlapping the main thread's writes to the same table.
    ConfigXml config;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)config.getProductInstallLocation();
            (void)config.isHideVersion();
            (void)config.getFeatureServiceUrl();
        }
    });
    // There are 2000 writes to two keys; the last, with i = 1999, gives the value checked after
    // join.
    for (int i = 0; i < 2000; ++i) {
        config.setProductInstallLocation("/opt/folder" + std::to_string(i));
        config.setValueForKey("proxyUserName", "user" + std::to_string(i));
    }
    // Joining first ensures the reader has finished before the final read.
    stop = true;
    reader.join();
    EXPECT_EQ(config.getProductInstallLocation(), "/opt/folder1999");
}
