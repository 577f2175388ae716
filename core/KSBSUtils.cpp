/*
 * Thin wrappers over TavixUtils used by the installer. They cover a code-signature check, a
 * network probe of the maker's web site, the user's preferences folder, the platform text, and the
 * PIM library path built from that text. Nothing is shared between calls.
 */
#include "core/KSBSUtils.h"

#include "core/CoreLog.h"
#include "core/DeploymentSettings.h"
#include "core/InstallerPlatform.h"
#include "utility/CryptUtils.h"
#include "utility/FileUtils.h"
#include "utility/HTTPConnector.h"
#include "utility/OSUtils.h"

namespace {
constexpr const char* kComponent = "KSBSUtils";
}

bool checkBinaryCodeSign(const std::string& path) {
    if (path.empty() || !TavixUtils::FileUtils::PathExists(path)) return false;
    std::string chain;
    // A nonzero result means the signing chain could not be read, which counts as unsigned.
    if (TavixUtils::CryptUtils::GetFileDSCANameChain(path, chain) != 0) return false;
    return TavixUtils::CryptUtils::VerifyOrlexChainCertificate(chain);
}

int checkNetworkStatus(const std::string& proxyUserName, const std::string& proxyPassword) {
    TavixUtils::HTTPRequest request;
    request.url = orlex::core::WebsiteUrl();
    request.method = "GET";
    request.timeout = 60;
    TavixUtils::HTTPConnector connector;
    connector.setProxyCredentials(proxyUserName, proxyPassword);
    std::map<std::string, std::string> headers;
    std::string body;
    // The headers and body are read only to satisfy the call; just the connector's code is
    // returned.
    return connector.sendHTTPRequest(request, &headers, body);
}

bool getMirelPreferencesFilePath(std::string& folder) {
    // The user's own application-support folder: on this system the machine-wide one is elsewhere, so
    // the folder is asked for directly instead of being put together from the home folder.
    std::string userTavix;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kUserTavix, userTavix)) {
        orlex::core::CoreLog(tavix::TRACE, kComponent, "Failed in getting path for user home");
        return false;
    }
    folder = userTavix + "/";
    return true;
}

void getPlatformString(std::string& text) {
    // The value starts as Intel, so unless the query reports ARM the text is "osx10".
    TavixUtils::OSUtils::OSArchitecture architecture = TavixUtils::OSUtils::kOSArchitectureIntel;
    TavixUtils::OSUtils::GetCurrentOSArchitecture(architecture);
    text = architecture == TavixUtils::OSUtils::kOSArchitectureARM ? "macarm64" : "osx10";
}

bool getPIMLibraryPath(std::string& path) {
    std::string folder;
    if (!orlex::core::GetAppSelfDirectory(folder)) {
        orlex::core::CoreLog(tavix::INFO, kComponent, "OrlexPIM Library path could not be located");
        return false;
    }
    std::string platform;
    getPlatformString(platform);
    // For program folder "/Applications" on an ARM machine this gives
    // "/Applications/resources/macarm64/OrlexPIM.dylib".
    path = folder + "/resources/" + platform + "/OrlexPIM.dylib";
    return true;
}

namespace orlex::core {

bool GetAppSelfDirectory(std::string& folder) {
    std::string self;
    // Goes through getAppSelfDirectory, so a translocated app yields its real folder, and folder
    // stays unchanged on failure.
    if (!getAppSelfDirectory(self)) return false;
    folder = self;
    return true;
}

} // namespace orlex::core
