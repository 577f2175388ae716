// Start-up checks of Install and the relaunch of uninstall and update runs from a temporary copy.
#include "core/ApplicationContext.h"

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/InstallerPlatform.h"
#include "core/KSBSUtils.h"
#include "core/KSCommonUtils.h"
#include "core/KSPIMDBHelper.h"
#include "platform/Volumes.h"
#include "utility/FileUtils.h"
#include "utility/JSONUtils.h"
#include "utility/OSUtils.h"
#include "utility/ProcessUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

#include <exception>

#include <sys/stat.h>

using orlex::core::CoreLog;
using TavixUtils::FileUtils;

namespace {
const char* const kComponent = "ApplicationContext";
// Free space, in bytes, that checkForSanity requires in the temporary folder before it goes on:
// 104857600 = 100 × 1024 × 1024.
constexpr uint64_t kNeededTempBytes = 104857600;

// Releases the three key arrays and value-initializes the key, so its pointers are null
// afterwards. A second call, such as the destructor after a failed constructor, then deletes only
// null pointers, which does nothing.
void FreeKey(TavixUtils::CryptUtils::CryxKey& key) {
    delete[] key.modulus;
    delete[] key.publicExponent;
    delete[] key.privateExponent;
    key = {};
}

} // namespace

// On a nonzero result from GetRSAKeyFromString, any partly filled arrays are released and modulus
// is left null. verifyEncryptedHash checks for that null modulus and then refuses every file.
SecureHashUtils::SecureHashUtils(const std::string& keyText, bool isPrivate) {
    if (TavixUtils::CryptUtils::GetRSAKeyFromString(key_, keyText, isPrivate) != 0) FreeKey(key_);
}

// Also runs after a failed parse; FreeKey has already nulled the pointers, so nothing is freed
// twice.
SecureHashUtils::~SecureHashUtils() { FreeKey(key_); }

// Returns false when the file is absent, no key was parsed or the size cannot be read. Otherwise
// it hands CheckSignature a SHA-256 file check over the whole file, using only the public half of
// the key (modulus and public exponent). It returns true only when CheckSignature returns 0.
bool SecureHashUtils::verifyEncryptedHash(const std::string& path, const std::string& signature) {
    if (!FileUtils::PathExists(path) || !key_.modulus) return false;
    uint64_t size = 0;
    if (!FileUtils::GetFileSize(path, size)) return false;
    TavixUtils::CryptUtils::CryptData data;
    data.cryptType = TavixUtils::CryptUtils::kCryptSHA256File;
    data.filePath = path;
    data.size = size;
    data.key.modulus = key_.modulus;
    data.key.modulusLength = key_.modulusLength;
    data.key.publicExponent = key_.publicExponent;
    data.key.publicExponentLength = key_.publicExponentLength;
    data.signature = signature;
    return TavixUtils::CryptUtils::CheckSignature(data) == 0;
}

// Appends, in this order: the bundle's Install executable, the product description, the
// Application.json of each referenced ESD folder, and resources/Config.xml. Existing entries of
// paths are kept. If the program folder cannot be found, only the executable (if any) is added.
void getFilePathsToBeVerified(ApplicationMode mode, std::vector<std::string>& paths) {
    std::string self;
    if (getAppSelfPath(self)) {
        FileUtils::AppendPath(self, "Contents/MacOS/Install");
        paths.push_back(self);
    }
    std::string folder;
    if (!getAppSelfDirectory(folder)) return;
    std::string products = folder + "/products";
    // Suite runs describe their products in SuiteInfo.xml; every other mode uses Driver.xml.
    std::string description = products + (mode == ESDSuiteMode ? "/SuiteInfo.xml" : "/Driver.xml");
    paths.push_back(description);

    TavixUtils::XMLParser1 doc;
    if (doc.initWithXMLPath(description)) {
        const char* first = mode == ESDSuiteMode ? "SuiteInfo/ProductInfos/ProductInfo/InstallData/KSData/EsdDirectory"
                                                 : "/DriverInfo/ProductInfo/EsdDirectory";
        const char* second =
            mode == ESDSuiteMode
                ? "SuiteInfo/ProductInfos/ProductInfo/InstallData/KSData/Dependencies/Dependency/EsdDirectory"
                : "DriverInfo/ProductInfo/Dependencies/Dependency/EsdDirectory";
        // The first query covers the products themselves and the second their dependencies. In
        // suite mode the folders are written relative to the program folder, so "./products/" is
        // removed along with "/". Example: "./products/Foo" becomes "Foo", and the path is
        // "<folder>/products/Foo/Application.json".
        const char* prefix = mode == ESDSuiteMode ? "./products/" : "./";
        for (const char* query : {first, second}) {
            std::vector<std::string> values;
            doc.stringValueListForXQuery(query, values);
            for (std::string value : values) {
                StringUtils::Replace(value, prefix, "");
                StringUtils::Replace(value, "/", "");
                std::string json = products + "/" + value + "/Application.json";
                // Empty folder names and folders without an Application.json add nothing, so they
                // are not verified.
                if (!value.empty() && FileUtils::PathExists(json)) paths.push_back(json);
            }
        }
    }
    paths.push_back(folder + "/resources/Config.xml");
}

// The directory reported for kSelfPath is what gets code-sign checked. If that path cannot be
// obtained, the check fails.
bool ApplicationContext::checkBinariesSigning() {
    std::string self;
    if (!FileUtils::GetDirectoryPath(FileUtils::kSelfPath, self)) return false;
    return checkBinaryCodeSign(self);
}

// Runs two checks: a minimum OS version, then case-sensitive volumes. On failure it fills message
// with text the caller shows to the user.
bool ApplicationContext::checkSystemRequirements(std::string& message) {
    using TavixUtils::OSUtils;
    OSUtils::OSVersion current;
    OSUtils::OSVersion minimum;
    OSUtils::GetOSVersionFromOSVersionString(OSUtils::MinimumOSVersionString(), minimum);
    // If the current version cannot be read, the comparison is skipped and the version check
    // passes.
    if (OSUtils::GetCurrentOSVersion(current) && OSUtils::CompareOSVersion(current, minimum) < 0) {
        CoreLog(50, kComponent, "you are running an incompatible os version");
        std::string name;
        OSUtils::GetCurrentOSName(minimum, name);
        message = "OS does not meet the minimum system requirements for this installer. " + name +
                  " is the minimum required for installation.";
        return false;
    }
    // Case-sensitive volumes are refused only where the platform does not support them.
    if (!tavix::platform::CaseSensitiveVolumesUnsupported()) return true;
    bool rootSensitive = true;
    bool userSensitive = true;
    std::string userFolder;
    // The && chain stops at the first failed query, which leaves answered false, and then the
    // volume check passes. The root volume is asked first, so when both are case-sensitive the log
    // names the drive.
    bool answered = utilIsDriveCaseSensitive("/", rootSensitive) &&
                    FileUtils::GetDirectoryPath(FileUtils::kUserTavix, userFolder) &&
                    utilIsDriveCaseSensitive(userFolder, userSensitive);
    if (answered && (rootSensitive || userSensitive)) {
        CoreLog(50, kComponent, "%s",
                rootSensitive ? "Drive is Case sensitive. Cannot Install." : "User folder is Case sensitive. Cannot Install.");
        message = "Installation on case-sensitive volumes is not supported.Please choose a different volume for installation.";
        return false;
    }
    return true;
}

// Only checks that products/Driver.xml exists under the program folder. It fails as well when that
// folder cannot be found.
bool ApplicationContext::checkInstallerValidity() {
    std::string folder;
    if (!getAppSelfDirectory(folder)) {
        CoreLog(50, kComponent, "Failed to get current app directory.");
        return false;
    }
    // One spelling for the file that is verified and the file that is read (names are case-sensitive here).
    if (!FileUtils::PathExists(folder + "/products/Driver.xml")) {
        CoreLog(50, kComponent, "%s", kCorruptInstallerMessage);
        return false;
    }
    return true;
}

// Builds memberSignatures_, mapping the absolute MemberPath to its MemberGUID, from
// resources/AppInfo.json. Every path from getFilePathsToBeVerified must then be in that map and
// pass verification. Any KSBSException is logged and turned into false.
// checkSanityForLVDComponents reads the same map later, so this must run first.
bool ApplicationContext::verifyMetadataFileSignature() {
    std::string folder;
    if (!getAppSelfDirectory(folder)) {
        CoreLog(50, kComponent, "Failed to get Path of the App Running.");
        return false;
    }
    try {
        std::string text;
        Json::Value list;
        if (!FileUtils::LoadContentOfFileAtPath(folder + "/resources/AppInfo.json", text) ||
            !JSONUtils::parse(text, list) || !list.isObject())
            throw KSBSException("The AppInfo.json file is missing", 0);
        // If MemberGUIDS is not an array, nothing is added, and any path not already in the map
        // fails below.
        const Json::Value& members = JSONUtils::getMember(list, "MemberGUIDS");
        if (members.isArray()) {
            for (const Json::Value& member : members) {
                std::string path;
                std::string signature;
                JSONUtils::jsonGetValue(JSONUtils::getMember(member, "MemberPath"), path, "");
                JSONUtils::jsonGetValue(JSONUtils::getMember(member, "MemberGUID"), signature, "");
                std::string absolute = folder;
                FileUtils::AppendPath(absolute, path);
                // emplace keeps the first signature of a duplicate path. Lookups compare whole
                // strings, so an entry counts only if it spells the path exactly as
                // getFilePathsToBeVerified builds it.
                memberSignatures_.emplace(absolute, signature);
            }
        }
        std::string key;
        KSCommonUtils::getPublicKey(key);
        SecureHashUtils verifier(key, false);
        std::vector<std::string> paths;
        getFilePathsToBeVerified(mode_, paths);
        for (const std::string& path : paths) {
            auto found = memberSignatures_.find(path);
            if (found == memberSignatures_.end()) throw KSBSException("Metadata file does not exist at path " + path, 0);
            if (!verifier.verifyEncryptedHash(path, found->second))
                throw KSBSException("Verification failed for file " + path, 0);
        }
        return true;
    } catch (const KSBSException& e) {
        CoreLog(60, kComponent, "%s", e.message().c_str());
        return false;
    }
}

// Checks run in order, and the first failure returns the result of dialog: code signature, temp
// space, system requirements, Driver.xml (product mode), metadata signatures, then the
// command-line product. A metadata failure throws KSBSException with 162 after showing a native
// dialog.
bool ApplicationContext::checkForSanity() {
    if (!checkBinariesSigning()) {
        CoreLog(30, kComponent, "Installer code sign validation failed");
        CoreLog(40, kComponent, "Binaries code signing failed.");
        return dialog(kDamagedInstallerMessage);
    }
    std::string temp;
    FileUtils::GetDirectoryPath(FileUtils::kTemp, temp);
    uint64_t available = 0;
    if (!isDiskSpaceAvailable(temp, kNeededTempBytes, available)) {
        CoreLog(40, kComponent, "Insufficient disk space to load. Total disk available is %llu",
                static_cast<unsigned long long>(available));
        return dialog("Installation cannot proceed due to insufficient disk space. Free up some disk space and try again.");
    }
    std::string message;
    if (!checkSystemRequirements(message)) {
        CoreLog(40, kComponent, "System Requirements check failed.");
        return dialog(message);
    }
    // Suite runs skip this; their SuiteInfo.xml is covered by the signature check below.
    if (mode_ == ESDProductMode && !checkInstallerValidity()) {
        CoreLog(40, kComponent, "ESD Installer is corrupt.");
        return dialog("An error occurred during installation. Please quit the installer and start over.");
    }
    if (mode_ == ESDProductMode || mode_ == ESDSuiteMode) {
        if (!verifyMetadataFileSignature()) {
            showNativeDialog(silent_, kCorruptInstallerMessage, kInstallerDialogTitle);
            CoreLog(50, kComponent, "%s", kCorruptInstallerMessage);
            throw KSBSException("", 162);
        }
    }
    // Only the parent run of an uninstall or update checks the product named on the command line.
    if (isParent_ && (mode_ == ESDUninstallMode || mode_ == ESDUpdateMode)) return checkCommandLineProduct();
    return true;
}

// Requires qadraCode, productPlatform and at least one of vantelVersion and baseVersion. A missing
// one of the two versions is looked up in the database and written into commandLine_.
bool ApplicationContext::checkCommandLineProduct() {
    std::string code = option("qadraCode");
    std::string version = option("vantelVersion");
    std::string platform = option("productPlatform");
    std::string base = option("baseVersion");
    if (code.empty()) {
        CoreLog(50, kComponent, "Mandatory argument qadraCode is empty/not-specified");
        return dialog("Mandatory argument qadraCode is empty/not-specified. Please quit the installer and start over.");
    }
    if (version.empty() && base.empty()) {
        CoreLog(50, kComponent, "Mandatory argument vantelVersion/baseVersion is empty/not-specified");
        return dialog("Mandatory argument vantelVersion/baseVersion is empty/not-specified. Please quit the installer "
                      "and start over.");
    }
    if (platform.empty()) {
        CoreLog(50, kComponent, "Mandatory argument platform is empty/not-specified");
        return dialog("Mandatory argument platform is empty/not-specified. Please quit the installer and start over.");
    }
    KS::KSPIMDBHelper db(DB_OPEN_READ_ONLY, true);
    // vantelVersion is filled first, so the baseVersion lookup below can use it. Example: with
    // only baseVersion given, vantelVersion becomes the latest installed version of that base, and
    // the base lookup is skipped.
    if (version.empty()) {
        db.getProductMetaInfo(code, base, platform, PRODUCT_META_LATEST_INSTALLED_VERSION, version);
        commandLine_.setValueForArgument("vantelVersion", version);
    }
    if (base.empty()) {
        db.getProductMetaInfo(code, version, platform, PRODUCT_META_BASE_VERSION, base);
        commandLine_.setValueForArgument("baseVersion", base);
    }
    // Only install status 1 passes. productName and isNonLVProduct are filled only when they were
    // not given and the lookup succeeds. value is cleared between the lookups so the second one
    // starts empty.
    if (db.getProductInstallStatus(code, version, platform, true) == 1) {
        std::string value;
        if (option("productName").empty() &&
            db.getProductMetaInfo(code, version, platform, PRODUCT_META_NAME, value))
            commandLine_.setValueForArgument("productName", value);
        value.clear();
        if (option("isNonLVProduct").empty() &&
            db.getProductMetaInfo(code, version, platform, "isNonLVProduct", value))
            commandLine_.setValueForArgument("isNonLVProduct", value);
        return true;
    }
    CoreLog(50, kComponent, "Specified product is not installed on this machine. Cannot continue");
    return dialog("Specified product is not installed on this machine. Please quit the installer and start over.");
}

// Only product and suite runs are checked. The ApplicationInfo.xml signature comes from
// memberSignatures_, so without a prior verifyMetadataFileSignature the lookup fails. Every
// failure throws: KSBSException with 162 for the metadata file, std::exception for the folder or
// the PIM library. It never returns a failure value.
void ApplicationContext::checkSanityForLVDComponents() {
    if (mode_ != ESDProductMode && mode_ != ESDSuiteMode) return;
    std::string folder;
    if (!getAppSelfDirectory(folder)) {
        CoreLog(50, kComponent, "Failed to get current app directory.");
        throw std::exception();
    }
    std::string platform;
    getPlatformString(platform);
    std::string path = folder + "/common/" + platform + "/packages/ApplicationInfo.xml";
    auto found = memberSignatures_.find(path);
    if (found == memberSignatures_.end()) {
        CoreLog(60, kComponent, "Metadata file does not exist at path %s", path.c_str());
        throw KSBSException(kCorruptInstallerMessage, 162);
    }
    std::string key;
    KSCommonUtils::getPublicKey(key);
    SecureHashUtils verifier(key, false);
    if (!verifier.verifyEncryptedHash(path, found->second)) {
        CoreLog(60, kComponent, "Verification failed for file %s", path.c_str());
        throw KSBSException(kCorruptInstallerMessage, 162);
    }
    std::string library;
    if (!getPIMLibraryPath(library) || !checkBinaryCodeSign(library)) {
        CoreLog(30, kComponent, "OrlexPIM code sign validation failed");
        throw std::exception();
    }
}

// Only uninstall and update runs are relaunched. Returns true only after a copy has been launched.
// It returns false, setting runningFromTemp_, when this process already is such a copy, and false
// when copying or launching fails.
bool ApplicationContext::runSelfFromTemp() {
    if (mode_ != ESDUninstallMode && mode_ != ESDUpdateMode) return false;
    std::string self;
    std::string temp;
    FileUtils::GetDirectoryPath(FileUtils::kSelfPath, self);
    FileUtils::GetDirectoryPath(FileUtils::kTemp, temp);
    // The copy's own place "<temp>/<GUID>/<bundle>", by canonical paths: "/home/u/tmpfiles/X.app" is
    // not a copy in "/tmp", nor is a bundle that merely lies somewhere below "/tmp".
    if (orlex::core::IsRelaunchedCopyPath(self, temp)) {
        CoreLog(30, kComponent, "App already running from temp location");
        runningFromTemp_ = true;
        return false;
    }
    std::string guid;
    StringUtils::GUIDString(guid);
    std::string name;
    FileUtils::GetFileNameFromPath(self, name);
    std::string destination = temp;
    FileUtils::AppendPath(destination, guid);
    // A private folder of this user, new for this run.
    if (name.empty() || mkdir(destination.c_str(), 0700) != 0) {
        CoreLog(40, kComponent, "Failed to copy self to temp location.");
        return false;
    }
    FileUtils::AppendPath(destination, name);
    if (!FileUtils::CopyFileFromSourceToDestination(self, destination, true)) {
        CoreLog(40, kComponent, "Failed to copy self to temp location.");
        return false;
    }
    std::vector<std::string> args;
    // Each command-line argument is passed on as "--key=value". Example: qadraCode=ABC becomes
    // "--qadraCode=ABC".
    for (const auto& [key, value] : commandLine_.getArguments()) args.push_back("--" + key + "=" + value);
    uint64_t error = 0;
    int status = 0;
    // Starts the same Install executable inside the copied bundle that getFilePathsToBeVerified
    // checks in the original.
    if (!TavixUtils::ProcessUtils::LaunchProcess(destination + "/Contents/MacOS/Install", args, error, false, status,
                                                 false)) {
        CoreLog(40, kComponent, "Failed to launch process from temp location.");
        return false;
    }
    CoreLog(30, kComponent, "Copied and launched self to run from temp location.");
    return true;
}
