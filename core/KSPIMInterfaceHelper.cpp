/*
 * Binds the KSPIM install-engine library once per process and asks it whether a product is
 * installed. LibraryPathFor picks the file. The constructor checks that file's code signature
 * before loading it and looks up every entry point. isProductInstalledInLanguage sends a
 * BuildRequest document to the install-status entry. RegisterInstalledInLanguageQuery passes that
 * question to LVAppsLib through the shared instance.
 */
#include "core/KSPIMInterfaceHelper.h"

#include "core/CoreLog.h"
#include "install_db/ProductInstallationInfo.h"
#include "platform/LoadableCode.h"
#include "utility/FileUtils.h"
#include "utility/XMLParser1.h"

namespace orlex {

namespace {
constexpr const char* kComponent = "KSPIMInterfaceHelper";
constexpr const char* kLibraryName = "KSPIM.dylib";
using orlex::core::CoreLog;
} // namespace

std::string KSPIMInterfaceHelper::LibraryPathFor(const std::string& folder) {
    std::string path;
    if (!folder.empty()) {
        path = folder;
        TavixUtils::FileUtils::AppendPath(path, kLibraryName);
    } else if (TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kSelfPath, path)) {
        TavixUtils::FileUtils::GetParentDirectory(path);
        TavixUtils::FileUtils::GetParentDirectory(path);
        TavixUtils::FileUtils::AppendPath(path, "KSBox");
        TavixUtils::FileUtils::AppendPath(path, kLibraryName);
    }
    // The shared-folder location is tried whenever the first path is missing, even for an explicit
    // folder; if that folder cannot be found, the missing path is returned.
    if (!TavixUtils::FileUtils::PathExists(path)) {
        std::string common;
        if (TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kODCFolder, common)) {
            TavixUtils::FileUtils::AppendPath(common, "KSBox");
            TavixUtils::FileUtils::AppendPath(common, kLibraryName);
            path = common;
        }
    }
    return path;
}

KSPIMInterfaceHelper::KSPIMInterfaceHelper(const std::string& folder) : libraryPath_(LibraryPathFor(folder)) {
    // Each early return leaves loaded_ false, so later queries fail with a log line instead of
    // calling into an unloaded library.
    if (!TavixUtils::FileUtils::PathExists(libraryPath_)) return;
    std::string why;
    if (!tavix::platform::CheckLoadableCode(libraryPath_, why)) {
        CoreLog(tavix::WARN, kComponent, "Refusing to load %s: %s", libraryPath_.c_str(), why.c_str());
        return;
    }
    if (!library_.loadLibraryWithPath(libraryPath_)) return;
    loaded_ = true;
    // Slots follow the order of kInstallEntryPoints; a name the library lacks leaves its slot
    // null.
    for (int i = 0; i < kspim::kInstallEntryPointCount; ++i)
        entryPoints_[i] = library_.getMethodHandle(kspim::kInstallEntryPoints[i]);
}

KSPIMInterfaceHelper& KSPIMInterfaceHelper::getInstance(const std::string& folder) {
    // Made once, never destroyed: the binding stays for the life of the process.
    static KSPIMInterfaceHelper* instance = new KSPIMInterfaceHelper(folder);
    return *instance;
}

std::string KSPIMInterfaceHelper::BuildRequest(const std::string& qadraCode, const std::string& version,
                                               const std::string& platform, const std::string& language,
                                               int users) {
    TavixUtils::XMLParser1 parser;
    void* product = nullptr;
    void* request = nullptr;
    if (!parser.initWithXMLString("<DriverInfo><ProductInfo/><RequestInfo/></DriverInfo>") ||
        !(product = parser.getNodeForXQuery("/DriverInfo/ProductInfo")) ||
        !(request = parser.getNodeForXQuery("/DriverInfo/RequestInfo")))
        return {};
    parser.addChildToNode("QADRACode", qadraCode, product);
    parser.addChildToNode("VantelVersion", version, product);
    parser.addChildToNode("Platform", platform, product);
    if (!language.empty()) parser.addChildToNode("InstallLanguage", language, request);
    // A users value other than the two constants adds neither element; e.g. "fr_FR" with kAllUsers
    // puts InstallLanguage and AllUsers under RequestInfo.
    if (users == kSameUserContext) parser.addChildToNode("CheckInSameUserContext", "true", request);
    if (users == kAllUsers) parser.addChildToNode("AllUsers", "true", request);
    std::string xml;
    parser.getXMLString(xml);
    return xml;
}

bool KSPIMInterfaceHelper::isProductInstalledInLanguage(const std::string& qadraCode, const std::string& version,
                                                        const std::string& platform, const std::string& language,
                                                        int users) {
    if (!loaded_) {
        CoreLog(tavix::WARN, kComponent, "KSPIM DLL is not loaded, something is wrong.");
        return false;
    }
    const std::string request = BuildRequest(qadraCode, version, platform, language, users);
    auto query = reinterpret_cast<kspimGetProductInstallStatusFn>(entryPoints_[kspim::kGetProductInstallStatusIndex]);
    if (!query) {
        CoreLog(tavix::WARN, kComponent, "Could not get handle to KSPIM DLL :: kspimGetProductInstallStatus()");
        return false;
    }
    int status = 0;
    // A non-zero result means the engine failed, so status is not consulted.
    int32_t result = query(nullptr, request.c_str(), &status);
    if (result != 0) {
        CoreLog(tavix::WARN, kComponent, "kspimGetProductInstallStatus() returned error - %d", result);
        return false;
    }
    return status != 0;
}

void KSPIMInterfaceHelper::RegisterInstalledInLanguageQuery() {
    LVAppsLib::SetInstalledInLanguageQuery([](const std::string& code, const std::string& version,
                                              const std::string& platform, const std::string& language, int users) {
        // Uses the default locations only if nothing has bound the instance yet; otherwise the
        // existing binding answers.
        return getInstance("").isProductInstalledInLanguage(code, version, platform, language, users);
    });
}

} // namespace orlex
