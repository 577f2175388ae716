/*
 * Holds the run configuration as one text table guarded by a mutex, and derives the service
 * addresses from it. Every named setter and getter goes through setValueForKey or getValueForKey,
 * which take the lock for each single access. initWithESDConfigXML parses without the lock and
 * then writes all its keys under one lock. Flag accessors compare lower-cased values. The address
 * getters chain: the environment picks the origins, service paths are appended, and the resolved
 * package address adds the OS version and platform.
 */
#include "core/ConfigXml.h"

#include "core/CoreLog.h"
#include "core/DeploymentSettings.h"
#include "core/KSBSUtils.h"
#include "utility/OSUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace {

constexpr const char* kComponent = "ConfigXml";

// Interface configuration elements and the keys they fill.
const std::pair<const char*, const char*> kUIConfigKeys[] = {
    {"/Config/UIConfig/HideVersion", "hideVersion"},
    {"/Config/UIConfig/SkipLaunch", "skipLaunch"},
    {"/Config/UIConfig/SkipOlvLaunch", "skipOlvLaunch"},
    {"/Config/UIConfig/HidePIIScreen", "hidePIIScreen"},
    {"/Config/UIConfig/ShowInstallOptions", "showInstallOptions"},
    {"/Config/UIConfig/CarouselType", "carouselType"},
    {"/Config/UIConfig/HideProductLaunch", "hideProductLaunch"},
};

} // namespace

ConfigXml::ConfigXml() {
    values_["environment"] = "PROD";
    values_["appLocale"] = "en_US";
}

void ConfigXml::setValueForKey(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
}

std::string ConfigXml::getValueForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

// Values are gathered into a local map before the lock is taken, so a parse failure changes
// nothing and readers never see only some of the keys updated.
bool ConfigXml::initWithESDConfigXML(const std::string& xml) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(xml)) return false;
    std::map<std::string, std::string> read;
    for (const auto& [query, key] : kUIConfigKeys) {
        std::string content;
        // A missing element leaves content empty, and that empty text still overwrites any earlier
        // value of the key.
        if (void* node = parser.getNodeForXQuery(query)) parser.getNodeXMLString(node, content);
        read[key] = content;
    }
    std::string detail;
    // The ProductInfo element's text from getXMLStringOfNode, or empty when the element is absent.
    if (void* node = parser.getNodeForXQuery("/Config/UIConfig/LaunchProductDetail/ProductInfo"))
        parser.getXMLStringOfNode(node, detail);
    read["launchProductDetail"] = detail;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, value] : read) values_[key] = std::move(value);
    return true;
}

void ConfigXml::setAppLocale(const std::string& locale) { setValueForKey("appLocale", locale); }
std::string ConfigXml::getAppLocale() const { return getValueForKey("appLocale"); }
std::string ConfigXml::getEnvironment() const { return getValueForKey("environment"); }
void ConfigXml::setProductInstallLocation(const std::string& folder) { setValueForKey("productInstallLocation", folder); }
std::string ConfigXml::getProductInstallLocation() const { return getValueForKey("productInstallLocation"); }
// The package download location lives under the key "productDownloadLocation", so setValueForKey
// with that key changes it too.
void ConfigXml::setPackageDownloadLocation(const std::string& folder) { setValueForKey("productDownloadLocation", folder); }
std::string ConfigXml::getPackageDownloadLocation() const { return getValueForKey("productDownloadLocation"); }
void ConfigXml::setProductInstallLanguage(const std::string& language) {
    setValueForKey("productInstallLanguage", language);
}
std::string ConfigXml::getProductInstallLanguage() const { return getValueForKey("productInstallLanguage"); }
std::string ConfigXml::getCarouselType() const { return getValueForKey("carouselType"); }

// Example: "TRUE" or "True" counts as true; "1", "yes" or " true" counts as false.
bool ConfigXml::isTrue(const std::string& key) const { return StringUtils::ToLower(getValueForKey(key)) == "true"; }
bool ConfigXml::isHideVersion() const { return isTrue("hideVersion"); }
bool ConfigXml::isSkipLaunch() const { return isTrue("skipLaunch"); }
bool ConfigXml::isSkipOlvLaunch() const { return isTrue("skipOlvLaunch"); }
bool ConfigXml::isHidePIIScreen() const { return isTrue("hidePIIScreen"); }
bool ConfigXml::isShowInstallOptions() const { return isTrue("showInstallOptions"); }
// "skipUpdateInfo" is not among the keys initWithESDConfigXML fills, so only setValueForKey can
// make it true.
bool ConfigXml::isSkipUpdateInfo() const { return isTrue("skipUpdateInfo"); }
bool ConfigXml::isHideProductLaunch() const { return isTrue("hideProductLaunch"); }

void ConfigXml::setCmdLineArguments(const CmdLineArgs& args) {
    std::lock_guard<std::mutex> lock(mutex_);
    args_ = args;
}

// Returns a copy of the struct; argv still points at the same strings.
CmdLineArgs ConfigXml::getCmdLineArguments() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return args_;
}

std::string ConfigXml::getOndraUrl() const {
    return orlex::core::CatalogueOrigin(orlex::core::ServiceEnvironmentFor(getEnvironment())) +
           "/orlex-ondra-external";
}

std::string ConfigXml::getOndraUrl_CDN() const {
    return orlex::core::CatalogueCdnOrigin(orlex::core::ServiceEnvironmentFor(getEnvironment()));
}

// The feature service uses the catalogue origin; the product and package services use the
// content-delivery origin.
std::string ConfigXml::getFeatureServiceUrl() const { return getOndraUrl() + "/core/v3/features"; }
std::string ConfigXml::getProductServiceUrl() const { return getOndraUrl_CDN() + "/core/v5/products/all"; }
std::string ConfigXml::getPackageServiceUrl() const { return getOndraUrl_CDN() + "/core/v1/applications"; }

std::string ConfigXml::getResolvedPackageServiceUrl() const {
    TavixUtils::OSUtils::OSVersion version;
    TavixUtils::OSUtils::GetCurrentOSVersion(version);
    std::string platform;
    getPlatformString(platform);
    // Example: OS 14.2.1 and platform text "macarm64" give getPackageServiceUrl() +
    // "?name=Lumivex&name=ZODIRO&osVersion=14.2.1&platform=macarm64". The platform text is
    // appended without encoding.
    std::string url = getPackageServiceUrl() + "?name=Lumivex&name=ZODIRO&osVersion=" + std::to_string(version.major) +
                      "." + std::to_string(version.minor) + "." + std::to_string(version.patch) +
                      "&platform=" + platform;
    orlex::core::CoreLog(tavix::INFO, kComponent, "The resolved URL for package service is %s", url.c_str());
    return url;
}
