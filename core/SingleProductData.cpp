/*
 * Fills a product's description from one of three sources: a driver XML file, a suite's product
 * entry (KS, Ferrow or third-party installers), or command-line arguments. Each reader pulls
 * fields through XMLParser1 queries. For KS and command-line products it builds a small DriverInfo
 * document and stores it as the "driverXMLData" property. Every field is guarded by mutex_:
 * getters copy under it, and the readers take it themselves around the fields they set. IconData
 * and CommandData are value holders filled from XML fragments and returned by copy.
 */
#include "core/SingleProductData.h"

#include <climits>
#include <cstdlib>

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/KSBSUtils.h"
#include "core/KSCommonUtils.h"
#include "utility/CommandLineParser.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace {

constexpr const char* kComponent = "ESDProductData";

using TavixUtils::XMLParser1;

// The XML text of the element's first child that is not a comment; false when the element is missing.
bool Content(XMLParser1& parser, const std::string& query, std::string& out) {
    // Unlike Value, this overwrites out whenever the element exists, with "" when it has no
    // content, and keeps any inner markup.
    void* node = parser.getNodeForXQuery(query);
    if (!node) return false;
    std::string content;
    parser.getNodeXMLString(node, content);
    out = content;
    return true;
}

// The string value of the first selected node; false (out unchanged) when nothing is selected.
bool Value(XMLParser1& parser, const std::string& query, std::string& out) {
    return parser.stringValueForXQuery(query, out);
}

// The first of the two spellings of the product code element that exists.
std::string CodeQuery(XMLParser1& parser, const std::string& parent) {
    // QADRACode wins when both spellings exist. When neither does, the QadraCode query is returned
    // and simply finds nothing.
    return parser.nodeExistsXQuery(parent + "/QADRACode") ? parent + "/QADRACode" : parent + "/QadraCode";
}

} // namespace

bool IconData::initFromIconXML(XMLParser1& parser, void* iconsNode) {
    // A missing Icons element is not an error; the map stays as it was.
    if (!iconsNode) return true;
    int count = 0;
    void* list = parser.getChildrenNodeList(iconsNode, &count);
    for (int i = 0; list && i < count; ++i) {
        void* icon = parser.getNodeAtIndexFromNodeList(list, i);
        std::string tag;
        // Each child element's tag becomes the key. Its path comes from the first path child whose
        // value can be read, else from its path attribute.
        if (!parser.getNodeTag(icon, tag) || tag.empty()) continue;
        std::string path;
        bool found = false;
        int inner = 0;
        void* children = parser.getChildrenNodeList(icon, &inner);
        for (int j = 0; children && j < inner && !found; ++j) {
            std::string childTag;
            if (parser.getNodeTag(parser.getNodeAtIndexFromNodeList(children, j), childTag) && childTag == "path")
                found = parser.getNodeValueAtIndexFromNodeList(children, j, path);
        }
        if (!found) {
            auto attributes = parser.getAttrsMapOfNode(icon);
            auto it = attributes.find("path");
            if (it != attributes.end()) path = it->second;
        }
        if (!path.empty()) TavixUtils::FileUtils::ConvertPathToOSPath(path);
        // A tag seen twice keeps the later path. An icon without any path is still recorded, with
        // "".
        icons[tag] = path;
    }
    return true;
}

// An unknown tag gives "" without adding an entry.
std::string IconData::pathFor(const std::string& tag) const {
    auto it = icons.find(tag);
    return it == icons.end() ? std::string() : it->second;
}

bool CommandData::initFromCommandItemXML(const std::string& xml) {
    XMLParser1 parser;
    void* root = nullptr;
    std::string tag;
    // The root tag is whatever the fragment uses (InstallCommand or LaunchCommand in this file),
    // so the queries are built from it.
    if (!parser.initWithXMLString(xml) || !parser.getRootNode(root) || !parser.getNodeTag(root, tag)) return false;
    const std::string base = "/" + tag;
    std::string value;
    Value(parser, base + "/Path", value);
    // A command without a Path is refused before anything changes, so the earlier path, arguments
    // and exit codes stay.
    if (value.empty()) return false;
    TavixUtils::FileUtils::ConvertPathToOSPath(value);
    path = value;
    // The lists are cleared before they are filled, so nothing from an earlier call remains.
    arguments.clear();
    successExitCodes.clear();
    parser.stringValueListForXQuery(base + "/Arguments/Argument", arguments);
    parser.stringValueListForXQuery(base + "/SuccessExitCodes/ExitCode", successExitCodes);
    return true;
}

// Property names are matched without regard to case for every later getProperty and setProperty.
SingleProductData::SingleProductData(ConfigXml* config) : config_(config) { properties_.setIgnoreCase(true); }

// Generates a locked getter that returns a copy and a locked setter for each text field, so a
// field is never read while another thread writes it.
#define TEXT_ACCESSORS(Name, member)                                          \
    std::string SingleProductData::get##Name() const {                        \
        std::lock_guard<std::mutex> lock(mutex_);                             \
        return member;                                                        \
    }                                                                         \
    void SingleProductData::set##Name(const std::string& value) {             \
        std::lock_guard<std::mutex> lock(mutex_);                             \
        member = value;                                                       \
    }
TEXT_ACCESSORS(QadraCode, qadraCode_)
TEXT_ACCESSORS(VantelVersion, vantelVersion_)
TEXT_ACCESSORS(BaseVersion, baseVersion_)
TEXT_ACCESSORS(Platform, platform_)
TEXT_ACCESSORS(Name, name_)
TEXT_ACCESSORS(EsdDirectory, esdDirectory_)
TEXT_ACCESSORS(InstallSize, installSize_)
TEXT_ACCESSORS(IsSelected, isSelected_)
TEXT_ACCESSORS(HideProductLaunch, hideProductLaunch_)
#undef TEXT_ACCESSORS

ViewErrorState SingleProductData::getErrorState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorState_;
}
void SingleProductData::setErrorState(const ViewErrorState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    errorState_ = state;
}
std::string SingleProductData::getMoreInfoUrl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return moreInfoUrl_;
}
std::string SingleProductData::getConflictingProcesses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return conflictingProcesses_;
}
IconData SingleProductData::getIcons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return icons_;
}
CommandData SingleProductData::getInstallCommand() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installCommand_;
}
CommandData SingleProductData::getLaunchCommand() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return launchCommand_;
}
std::string SingleProductData::getProperty(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return properties_.getProperty(name);
}
void SingleProductData::setProperty(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    properties_.setProperty(name, value);
}

void SingleProductData::readDriverInfo(XMLParser1& parser) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is held for the whole read, so other threads never see half-read fields. Content
    // keeps any markup inside the code, name and version elements.
    Content(parser, CodeQuery(parser, "/DriverInfo/ProductInfo"), qadraCode_);
    // EsdDisplayName is preferred; Name is used only when that element is missing, not when it is
    // empty.
    if (!Content(parser, "/DriverInfo/ProductInfo/EsdDisplayName", name_))
        Content(parser, "/DriverInfo/ProductInfo/Name", name_);
    Content(parser, "/DriverInfo/ProductInfo/VantelVersion", vantelVersion_);
    // Value leaves a field unchanged when its element is missing, so earlier values survive.
    Value(parser, "/DriverInfo/ProductInfo/Platform", platform_);
    Value(parser, "/DriverInfo/ProductInfo/EsdDirectory", esdDirectory_);
    Value(parser, "/DriverInfo/ProductInfo/BaseVersion", baseVersion_);
    const std::pair<const char*, const char*> flags[] = {
        {"/DriverInfo/ProductInfo/IsNonLVProduct", "isNonLVProduct"},
        {"/DriverInfo/ProductInfo/IsZRMRequired", "isZRMRequired"},
        {"/DriverInfo/ProductInfo/IsLVDRequired", "isLVDRequired"},
        {"/DriverInfo/ProductInfo/MinimumSupportedRuntimeVersion", "minimumSupportedRuntimeVersion"},
    };
    for (const auto& [query, name] : flags) {
        std::string value;
        // A flag missing from the driver leaves its property as it was rather than clearing it.
        if (Value(parser, query, value)) properties_.setProperty(name, value);
    }
}

bool SingleProductData::initWithDriverXML(const std::string& path) {
    XMLParser1 parser;
    // A file that does not parse changes nothing.
    if (!parser.initWithXMLPath(path)) return false;
    readDriverInfo(parser);
    std::string text;
    parser.getXMLString(text);
    // The whole driver document is kept as driverXMLData after modifyRelativePathsInDriverXML,
    // with the driver file's own path as the base.
    KSCommonUtils::modifyRelativePathsInDriverXML(path, text, false);
    setProperty("driverXMLData", text);
    return true;
}

bool SingleProductData::readKSData(XMLParser1& parser) {
    const std::string base = "/ProductInfo/InstallData/KSData";
    std::string code, version, platform, folder, size;
    Value(parser, CodeQuery(parser, base), code);
    Value(parser, base + "/VantelVersion", version);
    Value(parser, base + "/Platform", platform);
    Value(parser, base + "/EsdDirectory", folder);
    Value(parser, base + "/InstallSize", size);

    // The install size is the product's own plus each dependency's, so 500 with dependencies of
    // 100 and 20 gives "620".
    int64_t total = StringUtils::NativeStringToLong(size);
    std::vector<std::string> dependencySizes;
    parser.stringValueListForXQuery(base + "/Dependencies/Dependency/InstallSize", dependencySizes);
    for (const auto& s : dependencySizes) total += StringUtils::NativeStringToLong(s);

    // A fresh DriverInfo document gives the KS product a driverXMLData like that of a product read
    // from a driver file.
    XMLParser1 driver;
    void* productInfo = nullptr;
    if (!driver.initWithXMLString("<DriverInfo><ProductInfo/></DriverInfo>") ||
        !(productInfo = driver.getNodeForXQuery("/DriverInfo/ProductInfo")))
        return false;
    driver.addChildToNode("QADRACode", code, productInfo);
    driver.addChildToNode("VantelVersion", version, productInfo);
    driver.addChildToNode("Platform", platform, productInfo);
    driver.addChildToNode("EsdDirectory", folder, productInfo);
    // The suite entry's Dependencies element is copied whole into the new document.
    if (void* dependencies = parser.getNodeForXQuery(base + "/Dependencies"))
        driver.addChildToNode(dependencies, productInfo);
    std::string text;
    driver.getXMLString(text);
    std::string appFolder;
    orlex::core::GetAppSelfDirectory(appFolder);
    // This document has no file of its own, so the app folder's Driver.xml path is the base for
    // modifyRelativePathsInDriverXML.
    KSCommonUtils::modifyRelativePathsInDriverXML(appFolder + "/Driver.xml", text, false);

    // All fields are set together under one lock after everything is read, so a failure above
    // leaves them untouched.
    std::lock_guard<std::mutex> lock(mutex_);
    qadraCode_ = code;
    vantelVersion_ = version;
    platform_ = platform;
    esdDirectory_ = folder;
    installSize_ = std::to_string(total);
    properties_.setProperty("driverXMLData", text);
    return true;
}

void SingleProductData::readThirdPartyData(XMLParser1& parser) {
    const std::string base = "/ProductInfo/InstallData/ThirdPartyData";
    std::lock_guard<std::mutex> lock(mutex_);
    Value(parser, base + "/VantelVersion", vantelVersion_);
    Value(parser, base + "/Platform", platform_);
    Value(parser, base + "/EsdDirectory", esdDirectory_);
    Value(parser, base + "/InstallSize", installSize_);
    // Without a config the environment counts as PROD. An environment outside the four names
    // leaves moreInfoUrl_ unchanged.
    const std::string environment = config_ ? config_->getEnvironment() : std::string("PROD");
    if (environment == "PROD" || environment == "PRODUCTION")
        Value(parser, base + "/MoreInfoUrl/Prod/Language", moreInfoUrl_);
    else if (environment == "STG" || environment == "STAGE")
        Value(parser, base + "/MoreInfoUrl/Stage/Language", moreInfoUrl_);
    // The code is the name with spaces and hyphens removed, so "My Tool-X" gives "MyToolX". name_
    // was already set by initWithSuiteProductXML.
    qadraCode_ = name_;
    std::erase_if(qadraCode_, [](char c) { return c == ' ' || c == '-'; });
    std::string installDir;
    Value(parser, base + "/DefaultInstallDir", installDir);
    // Set even when the element is missing, in which case the property is "".
    properties_.setProperty("DefaultInstallDir", installDir);
    if (void* node = parser.getNodeForXQuery(base + "/InstallCommand")) {
        std::string xml;
        parser.getXMLStringOfNode(node, xml);
        installCommand_.initFromCommandItemXML(xml);
        // The product's folder is taken relative to the suite description, like the folders of the
        // engine's products: the installer changes its working folder to "/" when it starts, and the
        // helper instance runs from a copy of the program elsewhere.
        if (!esdDirectory_.empty() && esdDirectory_.front() != '/') {
            std::string appFolder;
            orlex::core::GetAppSelfDirectory(appFolder);
            // The suite path given to initWithSuiteProductXML is the base; without one, the base
            // is products/SuiteInfo.xml in the app folder.
            KSCommonUtils::getEsdAbsolutePath(suiteFilePath_.empty() ? appFolder + "/products/SuiteInfo.xml"
                                                                     : suiteFilePath_,
                                              esdDirectory_);
        }
        std::string commandPath = esdDirectory_;
        // The command's path is joined to the product folder; when AppendPath fails, the command
        // keeps its own path.
        if (TavixUtils::FileUtils::AppendPath(commandPath, installCommand_.path)) installCommand_.path = commandPath;
    }
    if (void* node = parser.getNodeForXQuery(base + "/LaunchCommand")) {
        std::string xml;
        parser.getXMLStringOfNode(node, xml);
        launchCommand_.initFromCommandItemXML(xml);
    }
}

bool SingleProductData::initWithSuiteProductXML(const std::string& xml, const std::string& suiteFilePath) {
    XMLParser1 parser;
    if (!parser.initWithXMLString(xml)) return false;
    {
        // The common fields are read under the lock, which is released before the type-specific
        // readers take it again.
        std::lock_guard<std::mutex> lock(mutex_);
        suiteFilePath_ = suiteFilePath;
        Value(parser, "/ProductInfo/Name", name_);
        Value(parser, "/ProductInfo/IsSelected", isSelected_);
        Value(parser, "/ProductInfo/HideProductLaunch", hideProductLaunch_);
        icons_.initFromIconXML(parser, parser.getNodeForXQuery("/ProductInfo/Icons"));
        if (void* node = parser.getNodeForXQuery("/ProductInfo/ConflictingProcesses"))
            parser.getXMLStringOfNode(node, conflictingProcesses_);
    }
    std::string type;
    Value(parser, "/ProductInfo/InstallerType", type);
    // InstallerType picks the reader. A missing or unknown type returns false after the common
    // fields above are already set.
    if (type == "KS") {
        installerType = kInstallerTypeKS;
        return readKSData(parser);
    }
    if (type == "Ferrow") {
        installerType = kInstallerTypeFerrow;
        // Ferrow products need nothing beyond the common fields.
        return true;
    }
    if (type == "ThirdParty") {
        installerType = kInstallerTypeThirdParty;
        readThirdPartyData(parser);
        return true;
    }
    return false;
}

bool SingleProductData::initWithCommandLine(const TavixUtils::CommandLineParser& parser) {
    std::string code, version, name, platform, base;
    parser.getValueForArgument("qadraCode", code);
    parser.getValueForArgument("vantelVersion", version);
    parser.getValueForArgument("productName", name);
    parser.getValueForArgument("productPlatform", platform);
    parser.getValueForArgument("baseVersion", base);
    // Without a product name, the code is used as the name.
    if (name.empty()) name = code;
    orlex::core::CoreLog(tavix::INFO, kComponent, "QADRA Code = %s, VantelVersion = %s, ProductName = %s, Platform = %s",
                         code.c_str(), version.c_str(), name.c_str(), platform.c_str());
    XMLParser1 driver;
    void* productInfo = nullptr;
    std::string text;
    // When this document cannot be built, driverXMLData is set to "" and the fields are still
    // filled.
    if (driver.initWithXMLString("<DriverInfo><ProductInfo/></DriverInfo>") &&
        (productInfo = driver.getNodeForXQuery("/DriverInfo/ProductInfo"))) {
        // This reader writes the QadraCode spelling, while readKSData writes QADRACode; CodeQuery
        // accepts either.
        driver.addChildToNode("QadraCode", code, productInfo);
        driver.addChildToNode("Platform", platform, productInfo);
        driver.addChildToNode("VantelVersion", version, productInfo);
        driver.getXMLString(text);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    qadraCode_ = code;
    vantelVersion_ = version;
    name_ = name;
    platform_ = platform;
    baseVersion_ = base;
    properties_.setProperty("driverXMLData", text);
    // Never fails: a missing argument leaves its field empty.
    return true;
}
