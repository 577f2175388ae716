// Catalogue lookup: the request address, and the choice of product and dependency versions and
// platforms written into the driver XML.
#include <gtest/gtest.h>

#include "core/CatalogueLookup.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/PlatformSettings.h"

using core_test::XmlValue;
using orlex::core::ApplyCatalogue;
using orlex::core::CatalogueChoice;
using orlex::core::CatalogueRequestUrl;

namespace {

// The driver names product DEMO 1.0 on osx10 with channel beta. LIBA uses the tag QADRACode and
// LIBB the tag QadraCode, and NONE is a dependency the catalogue never offers.
const char* kDriver = R"(<?xml version="1.0" encoding="UTF-8"?>
<DriverInfo><ProductInfo><QADRACode>DEMO</QADRACode><VantelVersion>1.0</VantelVersion><Platform>osx10</Platform>
<Dependencies><OndraChannel>beta</OndraChannel>
<Dependency><QADRACode>LIBA</QADRACode><BaseVersion>1.0</BaseVersion></Dependency>
<Dependency><QadraCode>LIBB</QadraCode><BaseVersion>2.0</BaseVersion></Dependency>
<Dependency><QADRACode>NONE</QADRACode><BaseVersion>3.0</BaseVersion></Dependency>
</Dependencies></ProductInfo></DriverInfo>)";

std::string Product(const std::string& id, const std::string& version, const std::string& platforms) {
    // Builds one catalogue product with its platforms given as ready markup.
    return "<product id=\"" + id + "\" version=\"" + version + "\"><platforms>" + platforms + "</platforms></product>";
}

std::string Platform(const std::string& id, const std::string& base, const std::string& guid) {
    // One platform with a single language set; its productVersion is the guid plus "-build", which
    // the tests expect as BuildVersion.
    return "<platform id=\"" + id + "\"><languageSet baseVersion=\"" + base + "\" buildGuid=\"" + guid +
           "\" productVersion=\"" + guid + "-build\"/></platform>";
}

std::string Catalogue(const std::string& products) {
    // Wraps products in a single channel.
    return "<channels><channel><products>" + products + "</products></channel></channels>";
}

} // namespace

TEST(CatalogueLookup, RequestAddressCarriesChannelAndPlatformsInOrder) {
    // The driver's channel comes first, then lvm and nolv. Platforms are macuniversal, the given
    // platform, osx10 and osx10-64, and the given osx10 is not repeated. An address without a
    // query gets "?" before the first "&".
    EXPECT_EQ(CatalogueRequestUrl("https://cdn/core/v5/products/all", kDriver, "osx10"),
              "https://cdn/core/v5/products/all?&channel=beta&channel=lvm&channel=nolv&platform=macuniversal"
              "&platform=osx10&platform=osx10-64");
    // No channel in the driver XML: "sti"; an address with a query gets no second "?"; ARM platform text.
    EXPECT_EQ(CatalogueRequestUrl("https://cdn/all?x=1", "<DriverInfo/>", "macarm64"),
              "https://cdn/all?x=1&channel=sti&channel=lvm&channel=nolv&platform=macuniversal&platform=macarm64"
              "&platform=osx10&platform=osx10-64");
}

TEST(CatalogueLookup, ProductChoiceTable) {
    struct Case {
        const char* name;
        std::string catalogue;
        bool arm;
        bool chosen;
        const char* version;
        const char* platform;
        const char* guid;
    };
    const Case cases[] = {
        {"newest numerically", Catalogue(Product("DEMO", "9.9", Platform("osx10-64", "1.0", "g99")) +
                                         Product("DEMO", "10.0", Platform("osx10-64", "1.0", "g100"))),
         false, true, "10.0", "osx10-64", "g100"},
        {"equal versions keep the earlier",
         Catalogue(Product("DEMO", "2.0", Platform("macuniversal", "1.0", "first")) +
                   Product("DEMO", "2.0", Platform("osx10-64", "1.0", "second"))),
         false, true, "2.0", "macuniversal", "first"},
        {"preference list order", Catalogue(Product("DEMO", "5.0", Platform("osx10-64", "1.0", "intel") +
                                                                       Platform("macuniversal", "1.0", "uni"))),
         false, true, "5.0", "macuniversal", "uni"},
        {"macarm64 only on an ARM platform text", Catalogue(Product("DEMO", "5.0", Platform("macarm64", "1.0", "a"))),
         false, false, "1.0", "", ""},
        {"macarm64 taken on ARM", Catalogue(Product("DEMO", "5.0", Platform("macarm64", "1.0", "a"))), true, true,
         "5.0", "macarm64", "a"},
        {"osx10 never taken", Catalogue(Product("DEMO", "7.0", Platform("osx10", "1.0", "old"))), false, false, "1.0",
         "", ""},
        {"other base version ignored",
         Catalogue(Product("DEMO", "8.0", Platform("osx10-64", "2.0", "other")) +
                   Product("DEMO", "6.0", Platform("osx10-64", "1.0", "mine"))),
         false, true, "6.0", "osx10-64", "mine"},
        {"last language set of the version wins across channels",
         "<channels><channel><products>" + Product("DEMO", "4.0", Platform("osx10-64", "1.0", "ch1")) +
             "</products></channel><channel><products>" + Product("DEMO", "4.0", Platform("osx10-64", "1.0", "ch2")) +
             "</products></channel></channels>",
         false, true, "4.0", "osx10-64", "ch2"},
        {"not XML", "not xml <", false, false, "1.0", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string driver = kDriver;
        CatalogueChoice choice;
        // ApplyCatalogue returns true even for text that is not XML; whether a product was chosen
        // is reported in choice.
        ASSERT_TRUE(ApplyCatalogue(c.catalogue, driver, "DEMO", "1.0", c.arm, c.arm, choice));
        EXPECT_EQ(choice.productChosen, c.chosen);
        // When nothing is chosen the driver keeps its version "1.0".
        EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/VantelVersion"), c.version);
        if (c.chosen) {
            EXPECT_EQ(choice.version, c.version);
            EXPECT_EQ(choice.platform, c.platform);
            // The old platform is replaced, not kept beside the new one.
            EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/Platform[1]"), c.platform);
            // XmlValue yields "<missing>" for an absent node.
            EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/Platform[2]"), "<missing>");
            EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/BuildGuid"), c.guid);
            EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/BuildVersion"), std::string(c.guid) + "-build");
        } else {
            EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/Platform"), "osx10");
            EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/BuildGuid"), "<missing>");
        }
    }
}

TEST(CatalogueLookup, DependenciesTakeGreatestVersionAndFittingPlatform) {
    // LIBA 1.10 beats 1.2 by number. Of its two platforms, osx10-64 fits the product's chosen
    // platform.
    const std::string catalogue =
        Catalogue(Product("DEMO", "5.0", Platform("osx10-64", "1.0", "main")) +
                  Product("LIBA", "1.2", Platform("osx10-64", "1.0", "a12")) +
                  Product("LIBA", "1.10", Platform("osx10", "1.0", "a110a") + Platform("osx10-64", "1.0", "a110b")) +
                  Product("LIBB", "3.0", Platform("osx10", "2.0", "b3")));
    std::string driver = kDriver;
    CatalogueChoice choice;
    ASSERT_TRUE(ApplyCatalogue(catalogue, driver, "DEMO", "1.0", false, false, choice));
    const std::string a = "/DriverInfo/ProductInfo/Dependencies/Dependency[1]/";
    EXPECT_EQ(XmlValue(driver, a + "VantelVersion"), "1.10");
    EXPECT_EQ(XmlValue(driver, a + "Platform"), "osx10-64");
    EXPECT_EQ(XmlValue(driver, a + "BuildGuid"), "a110b");
    // The chosen dependency loses its BaseVersion element.
    EXPECT_EQ(XmlValue(driver, a + "BaseVersion"), "<missing>");
    // The product code spelled "QadraCode" is read too; only "osx10" offered.
    const std::string b = "/DriverInfo/ProductInfo/Dependencies/Dependency[2]/";
    // LIBB is matched through its QadraCode tag; osx10, the only platform offered, is taken for a
    // dependency even though the product never takes it.
    EXPECT_EQ(XmlValue(driver, b + "VantelVersion"), "3.0");
    EXPECT_EQ(XmlValue(driver, b + "Platform"), "osx10");
    EXPECT_EQ(XmlValue(driver, b + "BuildVersion"), "b3-build");
    // A dependency the catalogue does not offer stays as it was.
    const std::string none = "/DriverInfo/ProductInfo/Dependencies/Dependency[3]/";
    EXPECT_EQ(XmlValue(driver, none + "BaseVersion"), "3.0");
    EXPECT_EQ(XmlValue(driver, none + "Platform"), "<missing>");

    // Without a chosen product platform the dependency's platform is empty and it gets no build.
    driver = kDriver;
    ASSERT_TRUE(ApplyCatalogue(Catalogue(Product("LIBA", "1.2", Platform("osx10-64", "1.0", "a12"))), driver, "DEMO",
                               "1.0", false, false, choice));
    EXPECT_FALSE(choice.productChosen);
    EXPECT_EQ(XmlValue(driver, a + "VantelVersion"), "1.2");
    EXPECT_EQ(XmlValue(driver, a + "Platform"), "");
    EXPECT_EQ(XmlValue(driver, a + "BuildGuid"), "<missing>");
}

TEST(CatalogueLookup, ApiKeyIsASettingWithTheBuiltInDefault) {
    // With no setting the built-in default is returned; a setting replaces it while the
    // ScopedSetting exists.
    EXPECT_EQ(orlex::core::CatalogueApiKey(), "QX_PW_MNT_8_3");
    tavix::platform::ScopedSetting key("catalogue_api_key", "other-key");
    EXPECT_EQ(orlex::core::CatalogueApiKey(), "other-key");
}
