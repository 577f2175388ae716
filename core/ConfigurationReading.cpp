// Configuration reading of the parent instance: the product model by mode, the interface
// configuration, the signed client configuration and the application locale.
//
// The signed client configuration ("C3Config.xml" with "C3Config.sig") is verified with this build's
// metadata public key (the same RSA-3072 pair that signs the member list).
#include "core/ApplicationContext.h"

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/ESDMetaData.h"
#include "core/InstallerPlatform.h"
#include "core/KSCommonUtils.h"
#include "utility/CryptUtils.h"
#include "utility/FileUtils.h"
#include "utility/LocaleOrdering.h"
#include "utility/LocalizationUtils.h"
#include "utility/XMLParser1.h"

#include <cstdlib>
#include <exception>

using orlex::core::CoreLog;
using TavixUtils::FileUtils;

namespace {
// Component name that every log line of this file carries, including the lines Fail writes.
const char* const kComponent = "ApplicationContext";
// The interface locales joined into one text. setAppLocale searches it as a substring, so "de_DE"
// is found, while "pt_PT" is not and falls back to "en_US".
const char* const kInterfaceLocales = "cs_CZ,da_DK,de_DE,en_US,es_ES,es_MX,fi_FI,fr_CA,fr_FR,it_IT,ja_JP,ko_KR,nb_NO,"
                                      "nl_NL,pl_PL,pt_BR,ru_RU,sv_SE,tr_TR,zh_CN,zh_TW";


// Logs the formatted line with the argument's text, then throws a bare std::exception. Callers see
// only that reading failed; the detail is in the log.
[[noreturn]] void Fail(int level, const char* format, const std::string& argument) {
    CoreLog(level, kComponent, format, argument.c_str());
    throw std::exception();
}
} // namespace

// Order matters: the product model read first supplies the interface configuration's path and the
// supported locales that setAppLocale's default install language draws on. An exception from
// parseProductConfig leaves the later steps unrun.
void ApplicationContext::parseConfiguration() {
    parseProductConfig();
    parseUIConfig();
    parseOlvConfigXml();
    setAppLocale();
}

void ApplicationContext::parseProductConfig() {
    std::string folder;
    // Logs and throws when the program's folder cannot be found. Only the modes that read files
    // beside the program call it.
    auto programFolder = [&folder]() {
        if (!getAppSelfDirectory(folder)) {
            CoreLog(50, kComponent, "Failed to get current application directory path.");
            throw std::exception();
        }
    };
    switch (mode_) {
    case ESDProductMode: {
        CoreLog(30, kComponent, "Reading configuration from driver XML for ESD mode installation");
        programFolder();
        std::string path = folder + "/products/Driver.xml";
        if (!FileUtils::PathExists(path)) Fail(40, "Driver XML does not exist at: '%s'", path);
        productModel_->initWithDriverXML(path);
        CoreLog(30, kComponent, "Install configuration read from driver xml at path: '%s'", path.c_str());
        break;
    }
    case ESDUninstallMode:
    case ESDUpdateMode: {
        // Uninstall and update share the command-line reading and differ only in which option
        // values are copied into the configuration.
        bool uninstall = mode_ == ESDUninstallMode;
        CoreLog(30, kComponent, "%s",
                uninstall ? "Reading configuration from command line for ESD mode uninstallation"
                          : "Reading configuration from command line for ESD update mode");
        if (!productModel_->initWithCommandLine(commandLine_)) {
            CoreLog(50, kComponent, "Failed to initialize with command line arguments.");
            throw std::exception();
        }
        if (uninstall) {
            config_->setValueForKey("deleteUserPreferences", option("deleteUserPreferences"));
            CoreLog(30, kComponent, "Uninstall configuration read from command line.");
        } else {
            // skipUpdateInfo is copied only when the argument is given, whereas
            // deleteUserPreferences is always copied in uninstall mode.
            if (commandLine_.isArgumentPresent("skipUpdateInfo"))
                config_->setValueForKey("skipUpdateInfo", option("skipUpdateInfo"));
            CoreLog(30, kComponent, "Update configuration read from command line.");
        }
        break;
    }
    case ESDSuiteMode: {
        CoreLog(30, kComponent, "Reading configuration from driver XML for ESD mode installation");
        programFolder();
        std::string path = folder + "/products/SuiteInfo.xml";
        if (!FileUtils::PathExists(path)) Fail(40, "Suite XML does not exist at: '%s'", path);
        productModel_->initWithSuiteInfoXML(path);
        CoreLog(30, kComponent, "Install configuration read from suite xml at path: '%s'", path.c_str());
        break;
    }
    // ZELT reads its driver file from Contents/Resources under the self path rather than from a
    // products folder beside the program.
    case ZeltInstallMode: {
        std::string self;
        if (!FileUtils::GetDirectoryPath(FileUtils::kSelfPath, self)) {
            CoreLog(50, kComponent, "Failed to get current application directory path.");
            throw std::exception();
        }
        std::string path = self + "/Contents/Resources/Driver.xml";
        if (!FileUtils::PathExists(path)) Fail(40, "ZELT Driver XML does not exist at: '%s'", path);
        productModel_->initWithDriverXML(path);
        CoreLog(30, kComponent, "ZELT Install configuration read from driver xml at path: '%s'", path.c_str());
        break;
    }
    case PellarPackageDownloadMode:
        productModel_->initWithEmbeddedDataJson(embeddedPackage_);
        CoreLog(30, kComponent, "PELLAR package download configuration read from embedded JSON : '%s'",
                embeddedPackage_.c_str());
        break;
    // Helper mode reads no product configuration and returns before the sanity check and the proxy
    // values.
    case ESDHelperMode:
        return;
    }
    // Runs after every branch except helper mode's; a failed check logs and throws like the other
    // fatal cases.
    if (!productModel_->checkForSanity(mode_)) {
        CoreLog(50, kComponent, "Sanity failed on configuration files.");
        throw std::exception();
    }
    // Proxy credentials are taken from the options only once the configuration has passed its
    // sanity check.
    config_->setValueForKey("proxyUserName", option("proxyUserName"));
    config_->setValueForKey("proxyPassword", option("proxyPassword"));
}

void ApplicationContext::parseUIConfig() {
    std::string path = productModel_->getUIConfigPathForMode(mode_);
    // A mode with no interface configuration, or a missing file, is skipped without a log line;
    // only load and parse failures are logged.
    if (path.empty() || !FileUtils::PathExists(path)) return;
    std::string text;
    if (!FileUtils::LoadContentOfFileAtPath(path, text)) {
        CoreLog(40, kComponent, "Failed to load file content at: '%s'", path.c_str());
        return;
    }
    if (!config_->initWithESDConfigXML(text)) {
        CoreLog(40, kComponent, "Failed to initialize with config xml at: '%s'", path.c_str());
        return;
    }
    std::string hide = config_->getValueForKey("hideProductLaunch");
    // An empty value leaves each product's own setting untouched.
    if (!hide.empty()) productModel_->setShouldHideProductLaunchForAllProducts(hide);
}

void ApplicationContext::parseOlvConfigXml() {
    std::string folder;
    if (!FileUtils::GetDirectoryPath(FileUtils::kLumivexUtilities, folder)) return;
    std::string xmlPath = folder + "/C3Config.xml";
    std::string sigPath = folder + "/C3Config.sig";
    // Both files must exist; if either is missing, the signed configuration is skipped without a
    // log line.
    if (!FileUtils::PathExists(xmlPath) || !FileUtils::PathExists(sigPath)) return;
    TavixUtils::XMLParser1 sig;
    if (!sig.initWithXMLPath(sigPath)) {
        CoreLog(40, kComponent, "Could not initialize C3Config sig file as XML data");
        return;
    }
    std::string sizeText;
    std::string checksum;
    // The signature file carries the expected size and checksum of C3Config.xml.
    sig.stringValueForXQuery("/Signature/FileSize", sizeText);
    sig.stringValueForXQuery("/Signature/CheckSum", checksum);

    std::string keyText;
    KSCommonUtils::getPublicKey(keyText);
    TavixUtils::CryptUtils::CryptData data;
    // A return of 0 means the key was built, and only then is the signature checked. A nonzero
    // status from either step ends reading with one log line.
    unsigned long rc = TavixUtils::CryptUtils::GetRSAKeyFromString(data.key, keyText, false);
    if (rc == 0) {
        data.cryptType = TavixUtils::CryptUtils::kCryptMD5File;
        data.filePath = xmlPath;
        // Base 0 lets strtoull accept decimal, "0x" hexadecimal or leading-zero octal; text it
        // cannot read gives 0.
        data.size = std::strtoull(sizeText.c_str(), nullptr, 0);
        data.signature = checksum;
        rc = static_cast<unsigned long>(TavixUtils::CryptUtils::CheckSignature(data));
    }
    // The key's arrays are released on both the success and the failure path, before the status is
    // acted on.
    delete[] data.key.modulus;
    delete[] data.key.publicExponent;
    delete[] data.key.privateExponent;
    if (rc != 0) {
        CoreLog(40, kComponent, "Signature validation failed for C3Config file! Cryx Return status : %lu", rc);
        return;
    }
    TavixUtils::XMLParser1 doc;
    if (!doc.initWithXMLPath(xmlPath)) {
        CoreLog(40, kComponent, "Could not initialize C3Config xml");
        return;
    }
    int count = 0;
    // Only the property nodes of the zelt.bootstrapper namespace are read into the configuration.
    void* list = doc.getNodeListForXQuery("/C3Config/config/namespace[@name='zelt.bootstrapper']/property", &count);
    if (!list || count <= 0) {
        CoreLog(40, kComponent, "No zelt property node found in C3Config xml");
        return;
    }
    for (int i = 0; i < count; ++i) {
        void* node = doc.getNodeAtIndexFromNodeList(list, i);
        if (!node) continue;
        auto attributes = doc.getAttrsMapOfNode(node);
        std::string value;
        doc.getNodeXMLString(node, value);
        // Each property's XML text is stored under its name attribute, or under an empty key when
        // the node has none.
        config_->setValueForKey(attributes.count("name") ? attributes["name"] : "", value);
    }
}

void ApplicationContext::setAppLocale() {
    // Starts at en_US, which stays when the OS locale cannot be read.
    std::string locale = "en_US";
    TavixUtils::LocalizationUtils::GetOSLocale(locale);
    // A substring of the list text, as the interface has always matched it.
    if (std::string(kInterfaceLocales).find(locale) == std::string::npos) locale = "en_US";
    config_->setAppLocale(locale);
    // The install language is filled in only when nothing has set one by this point.
    if (config_->getProductInstallLanguage().empty()) config_->setProductInstallLanguage(getDefaultInstallLanguage());
}

std::string ApplicationContext::getDefaultInstallLanguage() {
    std::vector<std::string> languages = productModel_->getSupportedLocales();
    std::vector<const char*> values;
    // The pointers borrow from languages, which outlives the call; the trailing null ends the list
    // for the sort.
    for (const std::string& language : languages) values.push_back(language.c_str());
    values.push_back(nullptr);
    // The sort works on the array in place. Its first entry is used only when it reports a
    // positive count.
    long moved = MuiSortLocalesFlavoredTop(values.data());
    if (moved > 0 && values[0]) return values[0];
    // Fallbacks: en_US for an empty list, en_US when it is listed, otherwise the first listed
    // locale; for example, {"fr_FR","de_DE"} gives "fr_FR".
    if (languages.empty()) return "en_US";
    for (const std::string& language : languages)
        if (language == "en_US") return "en_US";
    return languages.front();
}
