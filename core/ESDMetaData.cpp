/*
 * Holds the metadata of what is being installed, filled by one of four readers: a driver XML, a
 * suite info XML, the command line, or an embedded package JSON. Name, version, supported locales,
 * icons and minimum runtime version sit behind mutex_, so their getters return consistent copies.
 * The product list and the pointer to the newest product are set as the readers create products.
 * After reading, checkForSanity tests the architecture and, in package download mode, the package
 * addresses. The count and progress methods then go over the products marked as selected.
 */
#include "core/ESDMetaData.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/DeploymentSettings.h"
#include "core/KSBSUtils.h"
#include "core/KSCommonUtils.h"
#include "utility/CommandLineParser.h"
#include "utility/FileUtils.h"
#include "utility/JSONUtils.h"
#include "utility/OSUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace {

constexpr const char* kComponent = "ESDProductData";

// Starts from Intel, so a query that leaves the value untouched counts as not ARM.
bool OsIsArm() {
    TavixUtils::OSUtils::OSArchitecture architecture = TavixUtils::OSUtils::kOSArchitectureIntel;
    TavixUtils::OSUtils::GetCurrentOSArchitecture(architecture);
    return architecture == TavixUtils::OSUtils::kOSArchitectureARM;
}

} // namespace

const std::vector<std::string>& ESDMetaData::DefaultSupportedLocales() {
    static const std::vector<std::string> locales = {
        "cs_CZ", "da_DK", "de_DE", "en_AE", "en_GB", "en_IL", "en_US", "es_ES", "es_MX", "fi_FI", "fr_CA", "fr_FR",
        "fr_MA", "hu_HU", "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL", "pl_PL", "pt_BR", "ru_RU", "sv_SE", "tr_TR",
        "uk_UA", "zh_CN", "zh_TW", "id_ID", "vi_VN", "ms_MY", "fil_PH", "th_TH", "hi_IN", "el_GR", "ro_RO"};
    return locales;
}

// Locales start as the built-in list until a reader replaces them. isArmMachine_ holds the OS
// probe, which runs only when an ARM-only product is checked.
ESDMetaData::ESDMetaData(ConfigXml* config)
    : config_(config), supportedLocales_(DefaultSupportedLocales()), isArmMachine_(OsIsArm) {}

ESDMetaData::~ESDMetaData() = default;

// products_ owns each product on the heap, so the returned pointer stays valid as the vector
// grows. currentProduct_ always points at the newest product.
SingleProductData* ESDMetaData::getNewSingleProductObject() {
    products_.push_back(std::make_unique<SingleProductData>(config_));
    SingleProductData* product = products_.back().get();
    currentProduct_.store(product);
    return product;
}

std::string ESDMetaData::getName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}
void ESDMetaData::setName(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = value;
}
std::string ESDMetaData::getVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}
void ESDMetaData::setVersion(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = value;
}
std::vector<std::string> ESDMetaData::getSupportedLocales() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return supportedLocales_;
}
IconData ESDMetaData::getIcons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return icons_;
}
std::string ESDMetaData::getMinimumSupportedRuntimeVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return minimumSupportedRuntimeVersion_;
}

// Duplicates collapse and the result comes out sorted; for example, {"fr_FR","de_DE","fr_FR"}
// becomes {"de_DE","fr_FR"}. Any "mul" entry keeps the current list unchanged.
void ESDMetaData::applyLocaleRule(const std::vector<std::string>& collected) {
    std::set<std::string> set(collected.begin(), collected.end());
    if (set.count("mul")) return;
    std::lock_guard<std::mutex> lock(mutex_);
    supportedLocales_.assign(set.begin(), set.end());
}

bool ESDMetaData::readSupportedLocalesFromApplicationJson(const SingleProductData& product) {
    std::string folder;
    // Throws when the program folder is unknown, unlike the read failures below, which return
    // false and keep the current locales.
    if (!orlex::core::GetAppSelfDirectory(folder)) {
        orlex::core::CoreLog(tavix::ERROR, kComponent, "Failed to get current application directory path.");
        throw std::runtime_error("Failed to get current application directory path.");
    }
    std::string path = folder;
    TavixUtils::FileUtils::AppendPath(path, "products");
    // The path becomes <program folder>/products/<product's ESD folder>/Application.json.
    TavixUtils::FileUtils::AppendPath(path, product.getEsdDirectory());
    TavixUtils::FileUtils::AppendPath(path, "Application.json");
    std::string text;
    if (!TavixUtils::FileUtils::LoadContentOfFileAtPath(path, text)) {
        orlex::core::CoreLog(tavix::WARN, kComponent, "Failed to read application json at path %s for supported languages",
                             path.c_str());
        return false;
    }
    Json::Value root;
    if (!JSONUtils::parse(text, root)) return false;
    const Json::Value& languages = JSONUtils::getJsonValueFromPath(root, "SupportedLanguages.Language");
    std::vector<std::string> collected;
    if (languages.isArray()) {
        for (const auto& entry : languages) {
            std::string locale;
            // An entry without a locale contributes an empty string.
            if (!JSONUtils::jsonGetValue(entry, locale, "locale")) locale.clear();
            collected.push_back(locale);
        }
    }
    applyLocaleRule(collected);
    return true;
}

bool ESDMetaData::initWithDriverXML(const std::string& path) {
    SingleProductData* product = getNewSingleProductObject();
    if (!product->initWithDriverXML(path)) return false;
    // A driver file describes one product, numbered 1.
    product->index = 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = product->getName();
        version_ = product->getVantelVersion();
        minimumSupportedRuntimeVersion_ = product->getProperty("minimumSupportedRuntimeVersion");
    }
    isNonLV_ = product->getProperty("isNonLVProduct") == "true";
    // ZRM is required unless the property reads exactly "false"; the other two flags need exactly
    // "true".
    isZRMRequired_ = product->getProperty("isZRMRequired") != "false";
    isLVDRequired_ = product->getProperty("isLVDRequired") == "true";

    // The driver file is parsed a second time for its language list. With no Language nodes, the
    // locales come from the product's Application.json, whose result does not change this method's
    // return.
    TavixUtils::XMLParser1 parser;
    int count = 0;
    void* list = nullptr;
    if (parser.initWithXMLPath(path))
        list = parser.getNodeListForXQuery("/DriverInfo/ProductInfo/SupportedLanguages/Language", &count);
    if (list && count > 0) {
        std::vector<std::string> collected;
        for (int i = 0; i < count; ++i) {
            auto attributes = parser.getAttrsMapOfNode(parser.getNodeAtIndexFromNodeList(list, i));
            auto it = attributes.find("locale");
            collected.push_back(it == attributes.end() ? std::string() : it->second);
        }
        applyLocaleRule(collected);
    } else {
        readSupportedLocalesFromApplicationJson(*product);
    }
    return true;
}

// Suite-level values are read first. The locale list is each Locale node's content taken as it
// stands, without the "mul" rule, and it replaces the current list.
bool ESDMetaData::initWithSuiteInfoXML(const std::string& path) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLPath(path)) return false;
    std::string name, version, nonLV, zrm, lvd, minimum;
    parser.stringValueForXQuery("/SuiteInfo/SuiteName", name);
    parser.stringValueForXQuery("/SuiteInfo/VantelVersion", version);
    parser.stringValueForXQuery("/SuiteInfo/IsNonLVSuite", nonLV);
    parser.stringValueForXQuery("/SuiteInfo/IsZRMRequired", zrm);
    parser.stringValueForXQuery("/SuiteInfo/IsLVDRequired", lvd);
    parser.stringValueForXQuery("/SuiteInfo/MinimumSupportedRuntimeVersion", minimum);
    isNonLV_ = nonLV == "true";
    isZRMRequired_ = zrm != "false";
    isLVDRequired_ = lvd == "true";
    std::vector<std::string> locales;
    int count = 0;
    void* list = parser.getNodeListForXQuery("/SuiteInfo/SupportedLanguages/Locale", &count);
    for (int i = 0; list && i < count; ++i) {
        std::string content;
        parser.getNodeXMLString(parser.getNodeAtIndexFromNodeList(list, i), content);
        locales.push_back(content);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = name;
        version_ = version;
        minimumSupportedRuntimeVersion_ = minimum;
        icons_.initFromIconXML(parser, parser.getNodeForXQuery("/SuiteInfo/Icons"));
        supportedLocales_ = locales;
    }
    int products = 0;
    void* productList = parser.getNodeListForXQuery("/SuiteInfo/ProductInfos/ProductInfo", &products);
    for (int j = 0; productList && j < products; ++j) {
        std::string xml;
        parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(productList, j), xml);
        SingleProductData* product = getNewSingleProductObject();
        // Products are numbered from 1 in document order. The first product that fails to read
        // ends the method with false, and earlier products stay in the list.
        if (!product->initWithSuiteProductXML(xml, path)) return false;
        product->index = j + 1;
    }
    return true;
}

bool ESDMetaData::initWithCommandLine(const TavixUtils::CommandLineParser& parser) {
    std::string nonLV;
    // Read before the product; a missing argument leaves the flag false.
    parser.getValueForArgument("isNonLVProduct", nonLV);
    isNonLV_ = nonLV == "true";
    SingleProductData* product = getNewSingleProductObject();
    if (!product->initWithCommandLine(parser)) return false;
    product->index = 1;
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = product->getName();
    version_ = product->getVantelVersion();
    return true;
}

// Package mode creates no product, so currentProduct_ keeps whatever an earlier reader set. The
// package's name and id fill name and version.
bool ESDMetaData::initWithEmbeddedDataJson(const std::string& json) {
    packageData_ = std::make_unique<SinglePackageData>(config_);
    if (!packageData_->initWithPackageJSON(json)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = packageData_->packageName;
    version_ = packageData_->packageId;
    return true;
}

bool ESDMetaData::checkForArchitectureCompatibility(ApplicationMode mode) {
    // ZELT mode and a missing product always pass. Only MACARM64 and WINARM64 platforms, compared
    // in upper case (so "macarm64" counts), need the ARM probe to answer yes.
    if (mode == ZeltInstallMode) return true;
    SingleProductData* product = currentProduct_.load();
    if (!product) return true;
    const std::string platform = StringUtils::ToUpper(product->getPlatform());
    if (platform != "MACARM64" && platform != "WINARM64") return true;
    if (isArmMachine_ && isArmMachine_()) return true;
    orlex::core::CoreLog(tavix::ERROR, kComponent, "Unable to install %s product on intel based architecture",
                         platform.c_str());
    return false;
}

bool ESDMetaData::checkForSanity(ApplicationMode mode) {
    // An incompatible architecture throws KSBSException with code 1 instead of returning false.
    if (!checkForArchitectureCompatibility(mode))
        throw KSBSException("The installation failed as architecture of your OS is not compatible with the "
                            "Application you are trying to install.",
                            1);
    if (mode == PellarPackageDownloadMode) return checkPackageAddresses();
    return true;
}

bool ESDMetaData::checkPackageAddresses() {
    SinglePackageData empty(config_);
    // Without package data, a default-constructed package is checked in its place.
    SinglePackageData& package = packageData_ ? *packageData_ : empty;
    const auto storage = orlex::core::PackageStorageOrigins();
    if (!KSCommonUtils::IsAllowListedUrl(package.headUrl, storage)) {
        orlex::core::CoreLog(tavix::ERROR, kComponent, "Sanity check failed as head download url is not allowlisted");
        return false;
    }
    if (!KSCommonUtils::IsAllowListedUrl(package.downloadUrl, storage)) {
        orlex::core::CoreLog(tavix::ERROR, kComponent, "Sanity check failed as download url is not allowlisted");
        return false;
    }
    // The package lands in the user's download folder under this name: it must stay one file there.
    if (!TavixUtils::FileUtils::IsSinglePathComponent(package.downloadFileName)) {
        orlex::core::CoreLog(tavix::ERROR, kComponent, "Sanity check failed as download file name is not a file name");
        return false;
    }
    // A console address outside the list only warns. It is replaced by the first listed origin, or
    // emptied when the list is empty, and does not fail the check.
    const auto consoles = orlex::core::AdminConsoleOrigins();
    if (!KSCommonUtils::IsAllowListedUrl(package.adminConsoleUrl, consoles)) {
        orlex::core::CoreLog(tavix::WARN, kComponent, "Sanity check failed as admin console url is not allowlisted");
        package.adminConsoleUrl = consoles.empty() ? std::string() : consoles.front();
    }
    return true;
}

std::string ESDMetaData::getUIConfigPathForMode(ApplicationMode mode) {
    // For uninstall and update, the configuration lives under the shared Installer/Icons folder,
    // in a folder named after the current product.
    if (mode == ESDUninstallMode || mode == ESDUpdateMode) {
        std::string base;
        if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kSharedOrlex, base)) {
            orlex::core::CoreLog(tavix::WARN, kComponent, "Failed to get osf file path.");
            return {};
        }
        base += "/Installer/Icons";
        SingleProductData* product = currentProduct_.load();
        if (!product) return {};
        const std::string code = product->getQadraCode(), baseVersion = product->getBaseVersion(),
                          platform = product->getPlatform(), version = product->getVantelVersion();
        // Example: code ABC, base 1.0, platform osx and version 1.0.2 try ABC_1.0, then
        // ABC_1.0_osx, then ABC_1.0.2_osx. ABC_1.0.2 is used when none of them exists, and that
        // fallback's existence is not checked here.
        const std::string candidates[] = {code + "_" + baseVersion, code + "_" + baseVersion + "_" + platform,
                                          code + "_" + version + "_" + platform};
        // The names come from the command line and the driver file: each must stay one folder name.
        const std::string fallback = code + "_" + version;
        bool plain = TavixUtils::FileUtils::IsSinglePathComponent(fallback);
        for (const auto& name : candidates) plain = plain && TavixUtils::FileUtils::IsSinglePathComponent(name);
        // If any of the four names is not a single path component, no path is returned.
        if (!plain) {
            orlex::core::CoreLog(tavix::WARN, kComponent,
                                 "Interface configuration folder name %s is not a plain folder name; skipped.",
                                 fallback.c_str());
            return {};
        }
        std::string folder = base + "/" + fallback;
        for (const auto& name : candidates) {
            if (TavixUtils::FileUtils::PathExists(base + "/" + name)) {
                folder = base + "/" + name;
                break;
            }
        }
        // The shared folder's file has one spelling, whichever mode wrote it.
        return folder + "/config.xml";
    }
    // Product and suite modes use resources/Config.xml beside the program; a missing program
    // folder warns and returns empty.
    if (mode == ESDProductMode || mode == ESDSuiteMode) {
        std::string folder;
        if (!orlex::core::GetAppSelfDirectory(folder)) {
            orlex::core::CoreLog(tavix::WARN, kComponent, "Failed to get current application directory path.");
            return {};
        }
        return folder + "/resources/Config.xml";
    }
    if (mode == ZeltInstallMode) {
        std::string self;
        // Only this mode throws when its folder is unknown; the others return an empty path.
        if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kSelfPath, self)) {
            orlex::core::CoreLog(tavix::ERROR, kComponent, "Failed to get current application directory path.");
            throw std::runtime_error("Failed to get current application directory path.");
        }
        return self + "/Contents/Resources/Config.xml";
    }
    // Any other mode, such as helper or package download, has no interface configuration.
    return {};
}

size_t ESDMetaData::getSelectedProductCount() const {
    // Selection is the product's string value compared with "true". Completed and skipped are
    // atomic flags read without mutex_.
    return std::count_if(products_.begin(), products_.end(), [](const auto& p) { return p->getIsSelected() == "true"; });
}
size_t ESDMetaData::getCompletedProductCount() const {
    return std::count_if(products_.begin(), products_.end(), [](const auto& p) { return p->isCompleted.load(); });
}
size_t ESDMetaData::getSkippedProductCount() const {
    return std::count_if(products_.begin(), products_.end(), [](const auto& p) { return p->isSkipped.load(); });
}

// Example: selected sizes 300 and 100 get weights 0.75 and 0.25, and three selected products
// without sizes get 1/3 each. Unselected products keep their earlier weight. With none selected,
// the second loop never reaches the division.
void ESDMetaData::adjustProgressContributions() {
    // A negative or unreadable size counts as 0; sums in double never wrap, so each weight is in [0, 1].
    auto size = [](const SingleProductData& p) {
        const int64_t value = StringUtils::NativeStringToLong(p.getInstallSize());
        return value > 0 ? static_cast<double>(value) : 0.0;
    };
    double total = 0;
    size_t selected = 0;
    for (const auto& p : products_) {
        if (p->getIsSelected() != "true") continue;
        ++selected;
        total += size(*p);
    }
    for (const auto& p : products_) {
        if (p->getIsSelected() != "true") continue;
        // Products without sizes share the progress equally instead of dividing by zero.
        p->progressWeight = total <= 0 ? 1.0f / static_cast<float>(selected) : static_cast<float>(size(*p) / total);
    }
}

void ESDMetaData::setShouldHideProductLaunchForAllProducts(const std::string& value) {
    // Reaches only the products in products_, so in package mode, which creates none, nothing
    // changes.
    for (const auto& p : products_) p->setHideProductLaunch(value);
}
