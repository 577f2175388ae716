/*
 * Builds the catalogue request, downloads the catalogue and rewrites the current product's driver
 * XML with the versions, platforms and build identifiers the catalogue offers.
 * ESDMetaData::downloadProductOndraXML drives the path. It builds the address with
 * CatalogueRequestUrl, fetches the catalogue into a private temporary folder through
 * DownloadCatalogue, and hands the text to ApplyCatalogue. ApplyCatalogue parses the catalogue
 * once with ReadCatalogue into plain Product, Platform and LanguageSet values, and answers every
 * later question from that copy through LanguageSets. The CatalogueChoice and the rewritten driver
 * text are then stored back on the product.
 */
#include "core/CatalogueLookup.h"

#include <vector>

#include "platform/PlatformSettings.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace orlex::core {

namespace {

// One languageSet element of a platform; each field is the attribute of the same name, or the
// empty text when that attribute is absent.
struct LanguageSet {
    std::string baseVersion;
    std::string buildGuid;
    std::string productVersion;
};

struct Platform {
    std::string id;
    std::vector<LanguageSet> languageSets;
};

struct Product {
    std::string id;
    std::string version;
    std::vector<Platform> platforms;
};

// A missing attribute reads as the empty text, so an entry without "version" matches only other
// empty versions.
std::string Attribute(const std::map<std::string, std::string>& attributes, const char* name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second;
}

// The element children of a node, with their tags.
std::vector<std::pair<std::string, void*>> Elements(TavixUtils::XMLParser1& parser, void* node) {
    std::vector<std::pair<std::string, void*>> out;
    int count = 0;
    void* list = parser.getChildrenNodeList(node, &count);
    for (int i = 0; i < count; ++i) {
        void* child = parser.getNodeAtIndexFromNodeList(list, i);
        std::string tag;
        // Children without a tag, or with an empty tag, are dropped, so callers see only named
        // elements.
        if (child && parser.getNodeTag(child, tag) && !tag.empty()) out.emplace_back(tag, child);
    }
    return out;
}

// Reads the products of the catalogue by walking the tree (no value of the catalogue or of the driver
// XML ever becomes part of a query).
std::vector<Product> ReadCatalogue(const std::string& text) {
    std::vector<Product> products;
    TavixUtils::XMLParser1 parser;
    // Empty or unparsable text gives no products, so every lookup in ApplyCatalogue then comes
    // back empty.
    if (text.empty() || !parser.initWithXMLString(text)) return products;
    int count = 0;
    void* list = parser.getNodeListForXQuery("/channels/channel/products/product", &count);
    for (int i = 0; i < count; ++i) {
        void* node = parser.getNodeAtIndexFromNodeList(list, i);
        auto attributes = parser.getAttrsMapOfNode(node);
        Product product{Attribute(attributes, "id"), Attribute(attributes, "version"), {}};
        // Only the nesting "platforms", then "platform", then "languageSet" is read, and other
        // children at each level are skipped; several "platforms" children all add to the same
        // product.
        for (auto& [tag, platforms] : Elements(parser, node)) {
            if (tag != "platforms") continue;
            for (auto& [platformTag, platformNode] : Elements(parser, platforms)) {
                if (platformTag != "platform") continue;
                Platform platform{Attribute(parser.getAttrsMapOfNode(platformNode), "id"), {}};
                for (auto& [setTag, setNode] : Elements(parser, platformNode)) {
                    if (setTag != "languageSet") continue;
                    auto set = parser.getAttrsMapOfNode(setNode);
                    platform.languageSets.push_back({Attribute(set, "baseVersion"), Attribute(set, "buildGuid"),
                                                     Attribute(set, "productVersion")});
                }
                product.platforms.push_back(std::move(platform));
            }
        }
        // A product with no platforms is still kept. It can still win a dependency's version
        // comparison, and that dependency is then skipped at the empty-platform check.
        products.push_back(std::move(product));
    }
    return products;
}

// The language sets below platform `platform` of every product `id` with version `version`, in
// document order; with a base version, only those of that base version.
std::vector<const LanguageSet*> LanguageSets(const std::vector<Product>& catalogue, const std::string& id,
                                             const std::string& version, const std::string& platform,
                                             const std::string* baseVersion) {
    // The pointers point into the catalogue vector and stay valid only while that vector is alive
    // and unchanged.
    std::vector<const LanguageSet*> out;
    for (const auto& product : catalogue) {
        // Every matching entry contributes, so catalogue entries that repeat an id and version
        // merge their sets in document order.
        if (product.id != id || product.version != version) continue;
        for (const auto& p : product.platforms) {
            if (p.id != platform) continue;
            for (const auto& set : p.languageSets)
                if (!baseVersion || set.baseVersion == *baseVersion) out.push_back(&set);
        }
    }
    return out;
}

void AppendChild(TavixUtils::XMLParser1& parser, void* parent, const char* name, const std::string& value) {
    parser.addChildToNode(name, value, parent);
}

// Removes the first element child named `name`.
void RemoveFirstChild(TavixUtils::XMLParser1& parser, void* parent, const char* name) {
    // The list is built before anything is deleted, and the loop returns right after deleting, so
    // it never walks a changed child list.
    for (auto& [tag, child] : Elements(parser, parent)) {
        if (tag == name) {
            parser.deleteNode(child);
            return;
        }
    }
}

} // namespace

std::string CatalogueRequestUrl(const std::string& serviceUrl, const std::string& driverXml,
                                const std::string& platformText) {
    std::string url = serviceUrl;
    // An address that already has a query keeps it; every parameter below begins with "&", so a
    // fresh "?" is followed directly by "&".
    if (url.find('?') == std::string::npos) url += "?";
    std::string channel;
    TavixUtils::XMLParser1 parser;
    // If the driver XML does not parse or lacks the element, channel stays empty and the default
    // below is used.
    if (parser.initWithXMLString(driverXml))
        parser.stringValueForXQuery("/DriverInfo/ProductInfo/Dependencies/OndraChannel", channel);
    if (channel.empty()) channel = "sti";
    url += "&channel=" + channel + "&channel=lvm&channel=nolv";
    url += "&platform=macuniversal";
    if (platformText == "macarm64") url += "&platform=macarm64";
    url += "&platform=osx10&platform=osx10-64";
    return url;
}

bool ApplyCatalogue(const std::string& catalogueXml, std::string& driverXml, const std::string& qadraCode,
                    const std::string& baseVersion, bool isArmPlatformText, bool isArmOS,
                    CatalogueChoice& choice) {
    // Cleared first, so a false return, or a run that finds no product version, leaves
    // productChosen false.
    choice = CatalogueChoice{};
    TavixUtils::XMLParser1 driver;
    if (!driver.initWithXMLString(driverXml)) return false;
    const std::vector<Product> catalogue = ReadCatalogue(catalogueXml);

    // With isArmPlatformText the order is macuniversal, macarm64, osx10-64; otherwise it is
    // macuniversal, osx10-64.
    std::vector<std::string> preference{"macuniversal"};
    if (isArmPlatformText) preference.push_back("macarm64");
    preference.push_back("osx10-64");

    // The product: for each catalogue entry of the product, its first platform in the preference list
    // with a language set of the product's base version; the numerically greatest version wins.
    bool found = false;
    std::string chosenPlatform, chosenVersion;
    // Without both a code and a base version no product is chosen, but the dependencies below are
    // still processed.
    if (!qadraCode.empty() && !baseVersion.empty()) {
        for (const auto& product : catalogue) {
            if (product.id != qadraCode) continue;
            for (const auto& platform : preference) {
                // Example: entries 1.0 offering osx10-64 and 2.0 offering macuniversal, both with
                // language sets of the base version, yield 2.0 on macuniversal; an entry whose
                // sets carry only other base versions is passed over.
                if (LanguageSets(catalogue, qadraCode, product.version, platform, &baseVersion).empty()) continue;
                if (!found || StringUtils::CompareNumericalVersionStrings(product.version, chosenVersion) > 0) {
                    chosenPlatform = platform;
                    chosenVersion = product.version;
                    found = true;
                }
                // The loop stops at the first preference platform that has sets, whether or not
                // its version won, so a later platform of the same entry never counts.
                break;
            }
        }
    }
    // The product is written only when the driver already has a VantelVersion element; otherwise
    // choice stays empty, though the dependencies are still rewritten.
    if (found && driver.nodeExistsXQuery("/DriverInfo/ProductInfo/VantelVersion")) {
        auto sets = LanguageSets(catalogue, qadraCode, chosenVersion, chosenPlatform, &baseVersion);
        // sets cannot be empty here because the same query succeeded during selection; the last
        // set in document order supplies BuildGuid and BuildVersion.
        const LanguageSet* last = sets.empty() ? nullptr : sets.back();
        driver.setValueForXQuery("/DriverInfo/ProductInfo/VantelVersion", chosenVersion);
        choice.productChosen = true;
        choice.version = chosenVersion;
        choice.platform = chosenPlatform;
        if (void* info = driver.getNodeForXQuery("/DriverInfo/ProductInfo")) {
            // Only the first existing Platform child is removed before the new one is appended;
            // BuildGuid and BuildVersion are appended without removing any earlier ones.
            RemoveFirstChild(driver, info, "Platform");
            AppendChild(driver, info, "Platform", chosenPlatform);
            AppendChild(driver, info, "BuildGuid", last ? last->buildGuid : std::string());
            AppendChild(driver, info, "BuildVersion", last ? last->productVersion : std::string());
        }
    }

    // The dependencies: the greatest version offered, then a platform that fits the product's.
    int count = 0;
    void* list = driver.getNodeListForXQuery("/DriverInfo/ProductInfo/Dependencies/Dependency", &count);
    std::vector<void*> dependencies;
    // All dependency nodes are collected first, so the edits below run over a fixed list.
    for (int i = 0; i < count; ++i) dependencies.push_back(driver.getNodeAtIndexFromNodeList(list, i));
    for (void* dependency : dependencies) {
        auto children = driver.getMapFromNode(dependency);
        // If neither child exists, code is the empty text, because operator[] on the local copy
        // yields an empty value.
        std::string code = children.count("QADRACode") ? children["QADRACode"] : children["QadraCode"];
        std::string version;
        bool offered = false;
        for (const auto& product : catalogue) {
            if (product.id != code) continue;
            // A version replaces the current one only when it is numerically greater, so of equal
            // versions the first in the catalogue stays.
            if (!offered || StringUtils::CompareNumericalVersionStrings(product.version, version) > 0)
                version = product.version;
            offered = true;
        }
        // A dependency the catalogue does not offer keeps its driver entry unchanged.
        if (!offered) continue;
        std::vector<std::string> platforms;
        for (const auto& product : catalogue)
            if (product.id == code && product.version == version)
                for (const auto& p : product.platforms) platforms.push_back(p.id);
        if (platforms.empty()) continue;
        auto offers = [&](const std::string& id) {
            for (const auto& p : platforms)
                if (p == id) return true;
            return false;
        };
        std::string platform;
        // The product's platform is always one of the preference list when one was chosen.
        if (found) {
            platform = chosenPlatform;
            // Example: with the product on osx10-64, a dependency offering osx10 and osx10-64
            // takes osx10-64. One offering only macarm64 on an Intel OS matches no candidate and
            // keeps the product's osx10-64.
            for (const char* candidate : {"macuniversal", "macarm64", "osx10-64", "osx10"}) {
                if (std::string(candidate) == "macarm64" && !isArmOS) continue;
                if (offers(candidate)) {
                    platform = candidate;
                    break;
                }
            }
        }
        AppendChild(driver, dependency, "Platform", platform);
        AppendChild(driver, dependency, "VantelVersion", version);
        RemoveFirstChild(driver, dependency, "BaseVersion");
        // There is no base-version filter here. The last language set of that version on the
        // chosen platform gives the build fields, and they are not written when there is none.
        auto sets = LanguageSets(catalogue, code, version, platform, nullptr);
        if (!sets.empty()) {
            AppendChild(driver, dependency, "BuildGuid", sets.back()->buildGuid);
            AppendChild(driver, dependency, "BuildVersion", sets.back()->productVersion);
        }
    }

    std::string text;
    // If serialising fails, the input text is kept, yet true is still returned.
    if (driver.getXMLString(text)) driverXml = text;
    return true;
}

// The setting is read on each call, and the built-in value is used when it is unset.
std::string CatalogueApiKey() {
    return tavix::platform::PlatformSettings::instance().get("catalogue_api_key", "QX_PW_MNT_8_3");
}

} // namespace orlex::core

// ---- ESDMetaData::downloadProductOndraXML ----------------------------------------------------------

#include <chrono>
#include <thread>

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/ESDMetaData.h"
#include "core/KSBSUtils.h"
#include "core/PrivateTempFolder.h"
#include "package_download/AssetDownloadHandle.h"
#include "utility/FileUtils.h"
#include "utility/HTTPConnector.h"
#include "utility/OSUtils.h"

namespace {

namespace pdm = orlex::PackageDownloadManager;

// Downloads the catalogue into <folder>/ondra.xml on one stream; true when the download ended without
// error.
bool DownloadCatalogue(const std::string& url, const std::string& folder, const ConfigXml* config) {
    pdm::PDMInputStruct input;
    input.assetInfo.workflowType = pdm::SingleFileWorkflow;
    input.assetInfo.initiatorURL = url;
    input.assetInfo.operationLocation = folder;
    input.assetInfo.fileName = "ondra.xml";
    input.assetInfo.validateSignature = false;
    if (config) {
        input.downloadPreferences.proxyUserName = config->getValueForKey("proxyUserName");
        input.downloadPreferences.proxyPassword = config->getValueForKey("proxyPassword");
    }
    input.downloadPreferences.isSingleStreamFileDownload = true;
    input.downloadPreferences.customHTTPHeaders = {
        {"x-orlex-app-id", "ruza-kscore-desktop"},
        {"x-api-key", orlex::core::CatalogueApiKey()},
        {"User-Agent", orlex::Lumivex::HTTPUserAgent::getHTTPUserAgentForOndra()}};
    pdm::AssetDownloadHandle handle;
    // A nonzero result from either call ends the download as failed before any polling.
    if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) return false;
    pdm::PDMErrorStruct error;
    // The loop polls every 100 ms until the status is complete or one of the two error statuses.
    for (;;) {
        pdm::PDMProgressStruct progress;
        handle.getCurrentProgress(progress);
        handle.getCurrentError(error);
        const bool done = progress.status == pdm::PDM_STATUS_RESUMABLE_ERROR ||
                          progress.status == pdm::PDM_STATUS_FATAL_ERROR || progress.status == pdm::PDM_STATUS_COMPLETE;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done) break;
    }
    handle.getCurrentError(error);
    // Success is judged by the error code read after the loop, not by the status, so a complete
    // status with a nonzero code still counts as failure.
    return error.errorCode == 0;
}

} // namespace

// The product is left untouched when there is no current product, the temporary folder cannot be
// made, the download fails or the driver XML does not parse.
void ESDMetaData::downloadProductOndraXML() {
    SingleProductData* product = getCurrentProduct();
    if (!product) return;
    std::string driverXml = product->getProperty("driverXMLData");
    std::string platformText;
    getPlatformString(platformText);
    const std::string url =
        orlex::core::CatalogueRequestUrl(config_ ? config_->getProductServiceUrl() : std::string(), driverXml,
                                         platformText);
    orlex::core::CoreLog(tavix::INFO, "ESDProductData", "Going to download the ondra from url %s", url.c_str());
    // The extra parameters are added after logging, so the log shows the address without them.
    const std::string fullUrl = url + "&payload=true&productType=Desktop&_type=xml";

    // A private operation folder below the temporary folder, removed whether the download ends well or not.
    std::string catalogue;
    {
        const orlex::core::PrivateTempFolder folder("ESDProductData");
        if (folder.path().empty() || !DownloadCatalogue(fullUrl, folder.path(), config_)) return;
        // The load result is not checked; an unreadable file leaves catalogue empty, which
        // ApplyCatalogue treats as offering nothing.
        TavixUtils::FileUtils::LoadContentOfFileAtPath(folder.path() + "/ondra.xml", catalogue);
    }

    // Starts as Intel; only the ARM value lets dependencies take macarm64.
    TavixUtils::OSUtils::OSArchitecture architecture = TavixUtils::OSUtils::kOSArchitectureIntel;
    TavixUtils::OSUtils::GetCurrentOSArchitecture(architecture);
    orlex::core::CatalogueChoice choice;
    if (!orlex::core::ApplyCatalogue(catalogue, driverXml, product->getQadraCode(), product->getBaseVersion(),
                                     platformText == "macarm64",
                                     architecture == TavixUtils::OSUtils::kOSArchitectureARM, choice))
        return;
    if (choice.productChosen) {
        product->setVantelVersion(choice.version);
        product->setPlatform(choice.platform);
    }
    // The driver text is stored even when no product version was chosen, since the dependencies
    // may still have been rewritten.
    product->setProperty("driverXMLData", driverXml);
}
