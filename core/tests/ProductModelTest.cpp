/*
 * Tests how ESDMetaData builds its product list from a driver XML file, a SuiteInfo XML file,
 * command-line arguments or embedded package JSON. Each source fills SingleProductData or
 * SinglePackageData objects and the model's own name, version, flags and locales. Other tests run
 * the model's derived steps on products built by hand: progress weights, architecture and sanity
 * checks, the interface configuration path per mode, and origin checks on package addresses. Each
 * test gets a fresh InstallerLayout to hold the files, a ConfigXml whose environment setting the
 * products read, and a LogCapture recording lines as level, component and text.
 */
#include <gtest/gtest.h>

#include "core/ConfigXml.h"
#include "core/ESDMetaData.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/PlatformSettings.h"
#include "utility/CommandLineParser.h"
#include "utility/FileUtils.h"
#include "utility/XMLParser1.h"

using core_test::InstallerLayout;
using core_test::LogCapture;
using core_test::XmlValue;

namespace {

// Wraps ProductInfo content in the minimal driver document the model accepts.
std::string Driver(const std::string& productInfo) {
    return "<DriverInfo><ProductInfo>" + productInfo + "</ProductInfo></DriverInfo>";
}

class ProductModelTest : public ::testing::Test {
protected:
    InstallerLayout layout;
    ConfigXml config;
    // Collects every line logged during a test; tests call clear() before the step whose lines
    // they inspect.
    LogCapture log;
};

} // namespace

TEST_F(ProductModelTest, DriverXmlFillsTheProduct) {
    // The driver sits in app/products, so "../payload" resolves to the app folder's payload; fr_FR
    // is listed twice to exercise deduplication.
    const std::string path = layout.write(
        "app/products/Driver.xml",
        Driver("<QADRACode>ABC</QADRACode><EsdDisplayName>Shown &amp; Name</EsdDisplayName><Name>Internal</Name>"
               "<VantelVersion>2.1</VantelVersion><Platform>osx10-64</Platform><EsdDirectory>../payload</EsdDirectory>"
               "<BaseVersion>2.0</BaseVersion><IsNonLVProduct>true</IsNonLVProduct><IsLVDRequired>true</IsLVDRequired>"
               "<MinimumSupportedRuntimeVersion>5.1</MinimumSupportedRuntimeVersion>"
               "<SupportedLanguages><Language locale=\"fr_FR\"/><Language locale=\"de_DE\"/>"
               "<Language locale=\"fr_FR\"/></SupportedLanguages>"));
    ESDMetaData model(&config);
    ASSERT_TRUE(model.initWithDriverXML(path));
    ASSERT_EQ(model.productCount(), 1u);
    SingleProductData* p = model.getCurrentProduct();
    ASSERT_NE(p, nullptr);
    // Product indexes count from 1.
    EXPECT_EQ(p->index.load(), 1);
    EXPECT_EQ(p->getQadraCode(), "ABC");
    EXPECT_EQ(p->getName(), "Shown &amp; Name");  // the element's content, escapes kept
    EXPECT_EQ(p->getVantelVersion(), "2.1");
    EXPECT_EQ(p->getPlatform(), "osx10-64");
    EXPECT_EQ(p->getBaseVersion(), "2.0");
    EXPECT_EQ(p->getEsdDirectory(), "../payload");
    EXPECT_EQ(model.getName(), "Shown &amp; Name");
    EXPECT_EQ(model.getVersion(), "2.1");
    EXPECT_TRUE(model.getIsNonLV());
    // There is no IsZRMRequired element here, so the flag defaults to true.
    EXPECT_TRUE(model.getIsZRMRequired());
    EXPECT_TRUE(model.getIsLVDRequired());
    EXPECT_EQ(model.getMinimumSupportedRuntimeVersion(), "5.1");
    // The login workflow is 0 when the driver names none.
    EXPECT_EQ(model.getLoginWorkflow(), 0);
    // Driver languages come out sorted and without duplicates: fr, de, fr gives de, fr.
    EXPECT_EQ(model.getSupportedLocales(), (std::vector<std::string>{"de_DE", "fr_FR"}));
    // The engine gets the folder made absolute against the driver file's folder.
    EXPECT_EQ(XmlValue(p->getProperty("DRIVERXMLDATA"), "/DriverInfo/ProductInfo/EsdDirectory"),
              layout.appFolder() + "/payload");
    // The IsNonLVProduct flag is also stored as a product property with the text "true".
    EXPECT_EQ(p->getProperty("isNonLVProduct"), "true");
}

TEST_F(ProductModelTest, DriverXmlNameAndFlagRules) {
    struct Case {
        const char* name;
        std::string productInfo;
        std::string expectedName;
        bool zrm;
    };
    // The cases show QadraCode accepted as well as QADRACode, an empty EsdDisplayName still taking
    // precedence over Name, and IsZRMRequired cleared only by the exact lower-case text false.
    const Case cases[] = {
        {"empty display name wins over Name", "<QadraCode>X</QadraCode><EsdDisplayName/><Name>N</Name>", "", true},
        {"Name without display name", "<QadraCode>X</QadraCode><Name>N</Name><IsZRMRequired>true</IsZRMRequired>", "N",
         true},
        {"only false clears ZRM", "<QadraCode>X</QadraCode><IsZRMRequired>false</IsZRMRequired>", "", false},
        {"FALSE is not false", "<QadraCode>X</QadraCode><IsZRMRequired>FALSE</IsZRMRequired>", "", true},
    };
    for (const auto& c : cases) {
        const std::string path = layout.write("app/products/Driver.xml", Driver(c.productInfo));
        ESDMetaData model(&config);
        ASSERT_TRUE(model.initWithDriverXML(path)) << c.name;
        EXPECT_EQ(model.getCurrentProduct()->getQadraCode(), "X") << c.name;
        EXPECT_EQ(model.getName(), c.expectedName) << c.name;
        EXPECT_EQ(model.getIsZRMRequired(), c.zrm) << c.name;
    }
    ESDMetaData broken(&config);
    // XML that does not parse and a missing file both fail initialisation.
    EXPECT_FALSE(broken.initWithDriverXML(layout.write("app/products/Bad.xml", "<DriverInfo>")));
    EXPECT_FALSE(broken.initWithDriverXML(layout.path() + "/missing.xml"));
}

TEST_F(ProductModelTest, SupportedLocalesFromLanguagesOrApplicationJson) {
    // The built-in list has 35 locales; it is the result whenever languages are absent, unreadable
    // or include mul.
    const auto defaults = ESDMetaData::DefaultSupportedLocales();
    ASSERT_EQ(defaults.size(), 35u);
    struct Case {
        const char* name;
        std::string languages;     // SupportedLanguages content of the driver XML
        const char* applicationJson;  // null: no file
        std::vector<std::string> expected;
    };
    // Application.json is read from the EsdDirectory below the products folder. Its keys match
    // without case and its locales are sorted and deduplicated. An empty array gives an empty list
    // instead of the defaults.
    const Case cases[] = {
        {"mul keeps the defaults", "<Language locale=\"mul\"/><Language locale=\"fr_FR\"/>", nullptr, defaults},
        {"no languages, no Application.json", "", nullptr, defaults},
        {"Application.json languages, sorted and merged", "",
         R"({"supportedLanguages": {"language": [{"locale": "ja_JP"}, {"Locale": "de_DE"}, {"locale": "ja_JP"}]}})",
         {"de_DE", "ja_JP"}},
        {"Application.json with an empty array empties the list", "", R"({"SupportedLanguages": {"Language": []}})",
         {}},
        {"Application.json with mul", "", R"({"SupportedLanguages": {"Language": [{"locale": "mul"}]}})", defaults},
        {"Application.json that is not JSON keeps the list", "", "{not json", defaults},
        {"a Language without locale gives the empty text", "<Language/><Language locale=\"it_IT\"/>", nullptr,
         {"", "it_IT"}},
    };
    for (const auto& c : cases) {
        // A separate layout per case keeps one case's Application.json from reaching the next.
        InstallerLayout own;
        std::string driver = Driver("<QADRACode>P</QADRACode><EsdDirectory>pkg</EsdDirectory>" +
                                    (c.languages.empty() ? std::string()
                                                         : "<SupportedLanguages>" + c.languages + "</SupportedLanguages>"));
        const std::string path = own.write("app/products/Driver.xml", driver);
        // A null entry means no file is written.
        if (c.applicationJson) own.write("app/products/pkg/Application.json", c.applicationJson);
        log.clear();
        ESDMetaData model(&config);
        ASSERT_TRUE(model.initWithDriverXML(path)) << c.name;
        EXPECT_EQ(model.getSupportedLocales(), c.expected) << c.name;
        // Only the case with neither languages nor a file logs the failed read, at level 40.
        if (c.languages.empty() && !c.applicationJson) {
            EXPECT_TRUE(log.contains("40 ESDProductData Failed to read application json at path " + own.productsFolder() +
                                     "/pkg/Application.json for supported languages"))
                << c.name;
        }
    }
}

TEST_F(ProductModelTest, SuiteReadsItsProductsInOrder) {
    // The suite holds a KS product with two dependencies, a Ferrow product with no install data,
    // and a third-party product with commands and environment-specific help links.
    const std::string suite = R"(<SuiteInfo>
  <SuiteName>Studio Suite</SuiteName><VantelVersion>7.0</VantelVersion><IsNonLVSuite>true</IsNonLVSuite>
  <IsZRMRequired>false</IsZRMRequired><MinimumSupportedRuntimeVersion>6.0</MinimumSupportedRuntimeVersion>
  <Icons><Size20x19><path>res/small.png</path></Size20x19><Size44x42 path="res/big.png"/>
         <Size20x19><path>res/later.png</path></Size20x19></Icons>
  <SupportedLanguages><Locale>en_US</Locale><Locale>de_DE</Locale><Locale>en_US</Locale></SupportedLanguages>
  <ProductInfos>
    <ProductInfo><Name>Editor</Name><IsSelected>false</IsSelected><InstallerType>KS</InstallerType>
      <ConflictingProcesses><Process>editor</Process></ConflictingProcesses>
      <InstallData><KSData><QADRACode>EDT</QADRACode><VantelVersion>7.1</VantelVersion><Platform>macuniversal</Platform>
        <EsdDirectory>EDT/payload</EsdDirectory><InstallSize>100</InstallSize>
        <Dependencies><Dependency><QADRACode>LIB</QADRACode><EsdDirectory>LIB/payload</EsdDirectory><InstallSize>20</InstallSize></Dependency>
          <Dependency><QADRACode>RT</QADRACode><EsdDirectory/><InstallSize>0x1E</InstallSize></Dependency></Dependencies>
      </KSData></InstallData></ProductInfo>
    <ProductInfo><Name>Old Tool</Name><InstallerType>Ferrow</InstallerType></ProductInfo>
    <ProductInfo><Name>Partner Tool - Pro</Name><HideProductLaunch>true</HideProductLaunch><InstallerType>ThirdParty</InstallerType>
      <InstallData><ThirdPartyData><VantelVersion>3.0</VantelVersion><Platform>osx10-64</Platform>
        <EsdDirectory>partner</EsdDirectory><InstallSize>50</InstallSize><DefaultInstallDir>[ProgramFiles]/Partner</DefaultInstallDir>
        <MoreInfoUrl><Prod><Language>https://prod.example/help</Language></Prod><Stage><Language>https://stage.example/help</Language></Stage></MoreInfoUrl>
        <InstallCommand><Path>bin/setup</Path><Arguments><Argument>--quiet</Argument><Argument>[UserHome]</Argument></Arguments>
          <SuccessExitCodes><ExitCode>0</ExitCode><ExitCode>3010</ExitCode></SuccessExitCodes></InstallCommand>
        <LaunchCommand><Path>/opt/partner/run</Path></LaunchCommand>
      </ThirdPartyData></InstallData></ProductInfo>
  </ProductInfos>
</SuiteInfo>)";
    const std::string path = layout.write("app/products/SuiteInfo.xml", suite);
    ESDMetaData model(&config);
    ASSERT_TRUE(model.initWithSuiteInfoXML(path));
    EXPECT_EQ(model.getName(), "Studio Suite");
    EXPECT_EQ(model.getVersion(), "7.0");
    EXPECT_TRUE(model.getIsNonLV());
    EXPECT_FALSE(model.getIsZRMRequired());
    EXPECT_EQ(model.getMinimumSupportedRuntimeVersion(), "6.0");
    // Suite locales keep their order and duplicates, unlike the sorted driver list.
    EXPECT_EQ(model.getSupportedLocales(), (std::vector<std::string>{"en_US", "de_DE", "en_US"}));
    // A later icon entry of the same size replaces the earlier one, and a path is read from either
    // a path child or a path attribute; a size not listed gives the empty text.
    EXPECT_EQ(model.getIcons().pathFor("Size20x19"), "res/later.png");
    EXPECT_EQ(model.getIcons().pathFor("Size44x42"), "res/big.png");
    EXPECT_EQ(model.getIcons().pathFor("Size88x84"), "");
    ASSERT_EQ(model.productCount(), 3u);

    auto it = model.begin();
    SingleProductData* ks = it->get();
    EXPECT_EQ(ks->index.load(), 1);
    EXPECT_EQ(ks->installerType.load(), kInstallerTypeKS);
    EXPECT_EQ(ks->getQadraCode(), "EDT");
    // IsSelected is kept as text.
    EXPECT_EQ(ks->getIsSelected(), "false");
    EXPECT_EQ(ks->getInstallSize(), "150");  // 100 + 20 + 0x1E
    EXPECT_NE(ks->getConflictingProcesses().find("<Process>editor</Process>"), std::string::npos);
    const std::string driver = ks->getProperty("driverXMLData");
    EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/QADRACode"), "EDT");
    EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/Platform"), "macuniversal");
    // KS folders in the generated driver XML are made absolute against the app folder, and a
    // dependency with an empty EsdDirectory gets the app folder itself.
    EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/EsdDirectory"), layout.appFolder() + "/EDT/payload");
    EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/Dependencies/Dependency/EsdDirectory"),
              layout.appFolder() + "/LIB/payload");
    EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/Dependencies/Dependency[2]/EsdDirectory"), layout.appFolder());

    SingleProductData* ferrow = (++it)->get();
    EXPECT_EQ(ferrow->index.load(), 2);
    EXPECT_EQ(ferrow->installerType.load(), kInstallerTypeFerrow);

    SingleProductData* partner = (++it)->get();
    EXPECT_EQ(partner->index.load(), 3);
    EXPECT_EQ(partner->installerType.load(), kInstallerTypeThirdParty);
    // With no QADRA code given, the third-party product's code is its name with the spaces and the
    // hyphen removed.
    EXPECT_EQ(partner->getQadraCode(), "PartnerToolPro");
    EXPECT_EQ(partner->getHideProductLaunch(), "true");
    // With the config's default environment the Prod link is chosen.
    EXPECT_EQ(partner->getMoreInfoUrl(), "https://prod.example/help");
    // Bracketed tokens are stored unexpanded.
    EXPECT_EQ(partner->getProperty("DefaultInstallDir"), "[ProgramFiles]/Partner");
    // Third-party folders are made absolute against the products folder, not the app folder, and
    // the install path is joined below that folder.
    EXPECT_EQ(partner->getEsdDirectory(), layout.productsFolder() + "/partner");
    CommandData install = partner->getInstallCommand();
    EXPECT_EQ(install.path, layout.productsFolder() + "/partner/bin/setup");
    EXPECT_EQ(install.arguments, (std::vector<std::string>{"--quiet", "[UserHome]"}));
    // Exit codes are kept as text, in document order.
    EXPECT_EQ(install.successExitCodes, (std::vector<std::string>{"0", "3010"}));
    // An absolute launch path stays as written.
    EXPECT_EQ(partner->getLaunchCommand().path, "/opt/partner/run");
    // Editor is unselected through IsSelected false; the other two have no IsSelected and count as
    // selected.
    EXPECT_EQ(model.getSelectedProductCount(), 2u);
    // The current product is the last one read.
    EXPECT_EQ(model.getCurrentProduct(), partner);
}

TEST_F(ProductModelTest, SuiteEdgeCases) {
    // More-information address by environment; an unknown installer type stops the suite.
    const std::string partner =
        "<ProductInfo><Name>T</Name><InstallerType>ThirdParty</InstallerType><InstallData><ThirdPartyData>"
        "<MoreInfoUrl><Prod><Language>P</Language></Prod><Stage><Language>S</Language></Stage></MoreInfoUrl>"
        "</ThirdPartyData></InstallData></ProductInfo>";
    // PROD and PRODUCTION pick the Prod link, STG and STAGE the Stage link, and QE gets no link.
    const std::pair<const char*, const char*> environments[] = {
        {"PROD", "P"}, {"PRODUCTION", "P"}, {"STG", "S"}, {"STAGE", "S"}, {"QE", ""}};
    for (const auto& [environment, expected] : environments) {
        config.setValueForKey("environment", environment);
        // A product built on its own reads the config passed in, so each environment takes effect
        // without a whole suite.
        SingleProductData product(&config);
        ASSERT_TRUE(product.initWithSuiteProductXML(partner));
        EXPECT_EQ(product.getMoreInfoUrl(), expected) << environment;
    }
    // The installer type is matched exactly, so "ks" in lower case is an unknown type.
    const std::string path = layout.write(
        "app/products/SuiteInfo.xml",
        "<SuiteInfo><SuiteName>S</SuiteName><ProductInfos><ProductInfo><Name>A</Name><InstallerType>Ferrow"
        "</InstallerType></ProductInfo><ProductInfo><Name>B</Name><InstallerType>ks</InstallerType></ProductInfo>"
        "<ProductInfo><Name>C</Name><InstallerType>Ferrow</InstallerType></ProductInfo></ProductInfos></SuiteInfo>");
    ESDMetaData model(&config);
    EXPECT_FALSE(model.initWithSuiteInfoXML(path));
    // Products up to the failing one are kept: A, then B with index -1; C is never read.
    ASSERT_EQ(model.productCount(), 2u);
    EXPECT_EQ((model.begin() + 1)->get()->index.load(), -1);
    // A suite that fails also leaves no supported locales.
    EXPECT_TRUE(model.getSupportedLocales().empty());

    ESDMetaData empty(&config);
    // A suite with no ProductInfos is valid and has no products.
    EXPECT_TRUE(empty.initWithSuiteInfoXML(layout.write("app/products/Empty.xml", "<SuiteInfo/>")));
    EXPECT_EQ(empty.productCount(), 0u);
    EXPECT_FALSE(empty.initWithSuiteInfoXML(layout.write("app/products/Bad.xml", "<SuiteInfo>")));

    CommandData command;
    // An empty Path fails the command and leaves its arguments unread.
    EXPECT_FALSE(command.initFromCommandItemXML("<InstallCommand><Path/><Arguments><Argument>x</Argument>"
                                                "</Arguments></InstallCommand>"));
    EXPECT_TRUE(command.arguments.empty());
    EXPECT_FALSE(command.initFromCommandItemXML("not xml"));
}

TEST_F(ProductModelTest, CommandLineProduct) {
    const char* args[] = {"Install", "--qadraCode=ABC", "--vantelVersion=3.0", "--productPlatform=osx10-64",
                          "--baseVersion=3.0.0", "--isNonLVProduct=true"};
    TavixUtils::CommandLineParser parser;
    ASSERT_TRUE(parser.parseCommandLineArguments(6, const_cast<char**>(args)));
    ESDMetaData model(&config);
    ASSERT_TRUE(model.initWithCommandLine(parser));
    SingleProductData* p = model.getCurrentProduct();
    EXPECT_EQ(p->getName(), "ABC");  // no product name: the code
    EXPECT_EQ(p->getBaseVersion(), "3.0.0");
    EXPECT_EQ(model.getName(), "ABC");
    EXPECT_EQ(model.getVersion(), "3.0");
    EXPECT_TRUE(model.getIsNonLV());
    const std::string driver = p->getProperty("driverXMLData");
    EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/QadraCode"), "ABC");
    EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/Platform"), "osx10-64");
    EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/VantelVersion"), "3.0");
    EXPECT_EQ(XmlValue(driver, "/DriverInfo/ProductInfo/BaseVersion"), "<missing>");
    EXPECT_TRUE(log.contains("30 ESDProductData QADRA Code = ABC, VantelVersion = 3.0, ProductName = ABC, "
                             "Platform = osx10-64"));
}

TEST_F(ProductModelTest, ProgressWeightsShareTheSelectedSizes) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> products;  // size, selected
        std::vector<float> weights;
    };
    // Selected products share the weight in proportion to install size, so 300 and 100 give 0.75
    // and 0.25; the unselected product in these cases gets 1.0. When every selected size is zero
    // or negative, each of the n selected products gets 1/n, and a hex size such as 0x10 is read.
    // Two sizes of 9e18 sum past 2^63 (about 9.22e18), yet the weights stay at equal halves.
    const Case cases[] = {
        {"by size", {{"300", "true"}, {"100", "true"}, {"500", "false"}}, {0.75f, 0.25f, 1.0f}},
        {"all sizes zero share equally", {{"0", "true"}, {"", "true"}, {"7", "false"}}, {0.5f, 0.5f, 1.0f}},
        {"one selected", {{"0x10", "true"}}, {1.0f}},
        // A negative or unreadable size counts as 0, never as a huge unsigned number.
        {"negative size", {{"-100", "true"}, {"300", "true"}}, {0.0f, 1.0f}},
        {"unreadable size", {{"lots", "true"}, {"300", "true"}}, {0.0f, 1.0f}},
        {"all negative share equally", {{"-1", "true"}, {"-5", "true"}}, {0.5f, 0.5f}},
        {"sizes whose sum passes 2^63", {{"9000000000000000000", "true"}, {"9000000000000000000", "true"}},
         {0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        ESDMetaData model(&config);
        for (const auto& [size, selected] : c.products) {
            // Appends an empty product to the model and returns it for filling.
            SingleProductData* p = model.getNewSingleProductObject();
            p->setInstallSize(size);
            p->setIsSelected(selected);
        }
        model.adjustProgressContributions();
        size_t i = 0;
        // The model iterates its products in the order they were added.
        for (const auto& p : model) EXPECT_FLOAT_EQ(p->progressWeight.load(), c.weights[i++]) << c.name;
    }
}

TEST_F(ProductModelTest, ArchitectureAndSanity) {
    ESDMetaData model(&config);
    // With no product at all, the check passes.
    EXPECT_TRUE(model.checkForArchitectureCompatibility(ESDProductMode));  // no product
    SingleProductData* p = model.getNewSingleProductObject();
    // The probe replaces the machine test; false means the machine is not ARM, which the logged
    // line reports as intel.
    model.setArchitectureProbe([] { return false; });
    // Platform names compare without case, and the log shows the name upper-cased.
    for (const char* platform : {"macarm64", "WINARM64", "MacArm64"}) {
        p->setPlatform(platform);
        log.clear();
        EXPECT_FALSE(model.checkForArchitectureCompatibility(ESDProductMode)) << platform;
        EXPECT_TRUE(log.contains("50 ESDProductData Unable to install " + std::string(StringUtils::ToUpper(platform)) +
                                 " product on intel based architecture"));
        // ZeltInstallMode skips the architecture check.
        EXPECT_TRUE(model.checkForArchitectureCompatibility(ZeltInstallMode));
        try {
            // In suite mode checkForSanity reports the mismatch by throwing KSBSException with
            // code 1 rather than returning false.
            model.checkForSanity(ESDSuiteMode);
            ADD_FAILURE() << "no exception for " << platform;
        } catch (const KSBSException& e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(e.message(), "The installation failed as architecture of your OS is not compatible with the "
                                   "Application you are trying to install.");
        }
    }
    // Non-ARM platforms and an empty platform pass on this machine.
    for (const char* platform : {"osx10-64", "macuniversal", ""}) {
        p->setPlatform(platform);
        EXPECT_TRUE(model.checkForSanity(ESDProductMode)) << platform;
    }
    p->setPlatform("macarm64");
    model.setArchitectureProbe([] { return true; });
    // Once the probe reports an ARM machine, the ARM product passes.
    EXPECT_TRUE(model.checkForSanity(ESDProductMode));
}

TEST_F(ProductModelTest, InterfaceConfigurationPathPerMode) {
    ESDMetaData model(&config);
    // Product and suite modes read Config.xml from the app's resources, ZeltInstallMode reads it
    // from inside Install.app, and helper and package-download modes have none.
    EXPECT_EQ(model.getUIConfigPathForMode(ESDProductMode), layout.appFolder() + "/resources/Config.xml");
    EXPECT_EQ(model.getUIConfigPathForMode(ESDSuiteMode), layout.appFolder() + "/resources/Config.xml");
    EXPECT_EQ(model.getUIConfigPathForMode(ZeltInstallMode), layout.appFolder() + "/Install.app/Contents/Resources/Config.xml");
    EXPECT_EQ(model.getUIConfigPathForMode(ESDHelperMode), "");
    EXPECT_EQ(model.getUIConfigPathForMode(PellarPackageDownloadMode), "");

    SingleProductData* p = model.getNewSingleProductObject();
    p->setQadraCode("ABC");
    p->setBaseVersion("2.0");
    p->setVantelVersion("2.1");
    p->setPlatform("osx10-64");
    std::string shared;
    ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kSharedOrlex, shared));
    const std::string icons = shared + "/Installer/Icons/";
    // None of the first three folders exists: the fourth, untested.
    EXPECT_EQ(model.getUIConfigPathForMode(ESDUpdateMode), icons + "ABC_2.1/config.xml");
    // Folders are created one by one and kept, so each step shows the newly made name is preferred
    // over the earlier ones. The order is ABC_2.0 first, then ABC_2.0_osx10-64, then
    // ABC_2.1_osx10-64, with ABC_2.1 as the fallback.
    const std::pair<const char*, const char*> steps[] = {
        {"ABC_2.1_osx10-64", "ABC_2.1_osx10-64"}, {"ABC_2.0_osx10-64", "ABC_2.0_osx10-64"}, {"ABC_2.0", "ABC_2.0"}};
    for (const auto& [made, expected] : steps) {
        ASSERT_TRUE(TavixUtils::FileUtils::CreateDirectoryAtPathEx(icons + made));
        EXPECT_EQ(model.getUIConfigPathForMode(ESDUninstallMode), icons + expected + "/config.xml") << made;
    }

    // Names from the command line that are not one folder name give no path at all.
    struct Bad {
        const char* name;
        std::string code, base, version, platform;
    };
    // Each case puts a slash, a climbing version or a NUL into one of the four parts that form the
    // folder name.
    const Bad bad[] = {
        {"code with a slash", "../../x", "2.0", "2.1", "osx10-64"},
        {"version climbing out", "ABC", "2.0", "/../../../tmp", "osx10-64"},
        {"platform with a slash", "ABC", "2.0", "2.1", "a/b"},
        {"base version with a slash", "ABC", "x/y", "2.1", "osx10-64"},
        {"NUL inside", "ABC", "2.0", std::string("2.1\0/x", 6), "osx10-64"},
    };
    for (const auto& b : bad) {
        p->setQadraCode(b.code);
        p->setBaseVersion(b.base);
        p->setVantelVersion(b.version);
        p->setPlatform(b.platform);
        // Both modes that look up the icons folder refuse the name and log why.
        for (ApplicationMode mode : {ESDUninstallMode, ESDUpdateMode}) {
            log.clear();
            EXPECT_EQ(model.getUIConfigPathForMode(mode), "") << b.name;
            EXPECT_TRUE(log.contains("is not a plain folder name")) << b.name;
        }
    }
}

TEST_F(ProductModelTest, PackageDescriptionAndAddressChecks) {
    // Origins are comma lists, and the space after a comma is ignored: the second storage origin
    // still matches the download address below.
    tavix::platform::ScopedSetting storage("package_storage_origins", "https://store.example, https://fast.example:8443");
    tavix::platform::ScopedSetting consoles("admin_console_origins", "https://console.example,https://console-qe.example");
    ESDMetaData model(&config);
    // Keys match without case; the numeric orgId becomes text, the size prints with three
    // decimals, and an array file name gives the empty text.
    ASSERT_TRUE(model.initWithEmbeddedDataJson(R"({"PackageName": "Design Pack", "packageid": "p-1",
        "ORGNAME": "Org", "orgId": 42, "expiryTimestamp": "2030-01-01T00:00:00Z",
        "downloadUrl": "https://fast.example:8443/pkg/p-1.zip?sig=x", "headUrl": "https://store.example/pkg/p-1.zip",
        "downloadFileSize": 1048576.5, "downloadFileName": ["x"], "adminConsoleUrl": "https://console.example/pkgs"})"));
    SinglePackageData* package = model.getPackageData();
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(model.getName(), "Design Pack");
    // The model takes its name from the package name and its version from the package id.
    EXPECT_EQ(model.getVersion(), "p-1");
    EXPECT_EQ(package->orgName, "Org");
    EXPECT_EQ(package->orgId, "42");
    EXPECT_EQ(package->downloadFileSize, "1048576.500");
    EXPECT_EQ(package->downloadFileName, "");  // an array gives nothing
    // The package is saved in the user's folder under its download name: one file name or nothing.
    for (const char* name : {"", ".", "..", "../p-1.zip", "sub/p-1.zip", "/tmp/p-1.zip"}) {
        package->downloadFileName = name;
        // An empty name, the dot names and any name with a folder part are refused, since the file
        // is saved by this name in the user's folder.
        EXPECT_FALSE(model.checkForSanity(PellarPackageDownloadMode)) << name;
    }
    EXPECT_TRUE(log.contains("50 ESDProductData Sanity check failed as download file name is not a file name"));
    package->downloadFileName = "p-1 (final).zip";
    // A plain name with spaces and brackets is accepted.
    EXPECT_TRUE(model.checkForSanity(PellarPackageDownloadMode));
    EXPECT_EQ(package->adminConsoleUrl, "https://console.example/pkgs");

    struct Case {
        const char* name;
        std::string head, download, console;
        bool result;
        const char* line;
        std::string consoleAfter;
    };
    // A foreign head address fails and is the only line logged, even when the download address is
    // foreign too. A foreign console address does not fail the check: it is replaced by the first
    // admin_console_origins entry and logged at level 40. A host that merely continues an allowed
    // host is refused.
    const Case cases[] = {
        {"foreign console replaced", "https://store.example/a", "https://store.example/b", "https://evil.example/",
         true, "40 ESDProductData Sanity check failed as admin console url is not allowlisted",
         "https://console.example"},
        {"both downloads foreign: only the head line", "https://evil.example/a", "https://evil.example/b",
         "https://console.example", false, "50 ESDProductData Sanity check failed as head download url is not allowlisted",
         "https://console.example"},
        {"http instead of https", "https://store.example/a", "http://store.example/b", "https://console.example", false,
         "50 ESDProductData Sanity check failed as download url is not allowlisted", "https://console.example"},
        {"host that continues an allowed host", "https://store.example.evil.net/a", "https://store.example/b",
         "https://console.example", false, "head download url is not allowlisted", "https://console.example"},
    };
    for (const auto& c : cases) {
        log.clear();
        package->headUrl = c.head;
        package->downloadUrl = c.download;
        package->adminConsoleUrl = c.console;
        EXPECT_EQ(model.checkForSanity(PellarPackageDownloadMode), c.result) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        // Exactly one line each time, so no check logs twice.
        EXPECT_EQ(log.lines().size(), 1u) << c.name;
        EXPECT_EQ(package->adminConsoleUrl, c.consoleAfter) << c.name;
    }

    // A description that is JSON but not an object is refused; it never fills the fields with its text.
    for (const char* notObject : {R"("https://store.example/a")", "42", "[1, 2]", "true", "null"}) {
        // A JSON scalar or array is refused, and the package data still exists with empty fields.
        ESDMetaData model2(&config);
        EXPECT_FALSE(model2.initWithEmbeddedDataJson(notObject)) << notObject;
        SinglePackageData* refused = model2.getPackageData();
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->packageName, "") << notObject;
        EXPECT_EQ(refused->downloadUrl, "") << notObject;
        EXPECT_EQ(model2.getName(), "") << notObject;
    }

    ESDMetaData notJson(&config);
    // JSON that does not parse also fails but leaves an empty package, whose empty head address
    // then fails the sanity check.
    EXPECT_FALSE(notJson.initWithEmbeddedDataJson("{broken"));
    ASSERT_NE(notJson.getPackageData(), nullptr);
    EXPECT_EQ(notJson.getName(), "");
    log.clear();
    EXPECT_FALSE(notJson.checkForSanity(PellarPackageDownloadMode));
    EXPECT_TRUE(log.contains("head download url is not allowlisted"));
}
