// MessageGateway::elevateAndLaunchSelf: starts the helper instance with administrator rights through
// the privileged helper tool, else through the elevation prompt (fallback). The fallback of a root
// process starts the program itself, and then only a bundle whose code signature holds. The tool's
// answers 8 (prompt dismissed) and 9 (authorization refused) end the elevation like a dismissed or
// refused authorization here: no fallback; so does a dismissed or refused start of the tool, which is
// the one prompt when the tool is not running (HelperToolCommunicator.h). The fallback's start is the
// prompt when none was shown before. A helper started by the fallback is watched: when it ends before
// it opens its side of the link, the wait for the link ends with it.
#include "core/CoreLog.h"
#include "core/InstallerPlatform.h"
#include "core/MessageGateway.h"
#include "platform/CodeSignature.h"
#include "platform/Elevation.h"
#include "platform/PlatformSettings.h"
#include "utility/FileUtils.h"
#include "utility/XMLParser1.h"
#include "workflow/HelperToolCommunicator.h"

#include <unistd.h>

#include <cstdlib>

using orlex::core::CoreLog;

namespace {

constexpr const char* kComponent = "MessageGatewayMac";

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Starts the helper through the elevation prompt; its process id in started.
bool elevateAndLaunchProcessFallback(const std::string& bundle, const std::string& processPath,
                                     const std::vector<std::string>& args, pid_t& started) {
    CoreLog(20, kComponent, "In elevateAndLaunchProcessFallback now");
    int status = -1;
    if (geteuid() == 0) {
        // Root starts the program itself: never a bundle whose signature does not hold.
        auto check = tavix::platform::VerifyCode(bundle, tavix::platform::CodeSignAnchorPath());
        if (check.status != tavix::platform::CodeSignCheck::Status::Valid)
            CoreLog(50, kComponent, "The bundle %s fails its code-signature check: %s", bundle.c_str(),
                    check.detail.c_str());
        else
            status = tavix::platform::RunElevated(processPath, args, -1, &started);
    } else {
        // The prompt may stay open as long as the parent would wait for the link.
        int waitMs = static_cast<int>(
            tavix::platform::PlatformSettings::instance().getInt("helper_link_connect_ms", 600000));
        status = tavix::platform::RunElevated(processPath, args, waitMs, &started);
    }
    if (status == 0) {
        CoreLog(20, kComponent, "AuthorizationExecuteWithPrivileges succeeded.");
        return true;
    }
    if (status == tavix::platform::kElevationDismissed) CoreLog(50, kComponent, "Authorization cancelled by user");
    CoreLog(50, kComponent, "AuthorizationExecuteWithPrivileges failed with status: %d", status);
    return false;
}

// Logs why an authorization that was not granted ends the elevation: dismissed (-60006) or refused.
// False for 0, which ends nothing.
bool AuthorizationEnds(int status) {
    if (status == 0) return false;
    if (status == tavix::platform::kAuthorizationCanceled)
        CoreLog(50, kComponent, "Authorization cancelled by user");
    else
        CoreLog(50, kComponent, "Unable to create authorization (%d)", status);
    return true;
}

} // namespace

bool MessageGateway::elevateAndLaunchSelf(const std::string& sourceFolder) {
    HelperToolCommunicator& communicator = HelperToolCommunicator::getInstance();
    HelperAuthorization authorization;
    if (AuthorizationEnds(communicator.getAuthorizationRef(authorization))) return false;

    std::string bundle;
    if (!getAppSelfPath(bundle)) {
        CoreLog(50, kComponent, "Failed to get the path of this program.");
        return false;
    }
    std::string processPath = bundle;
    TavixUtils::FileUtils::AppendPath(processPath, "Contents");
    TavixUtils::FileUtils::AppendPath(processPath, "MacOS");
    TavixUtils::FileUtils::AppendPath(processPath, "Install");
    std::vector<std::string> args{"--pipename=" + pipeName_};
    // The helper runs from a copy: it learns the installer folder (its packages) from here.
    if (!sourceFolder.empty()) args.push_back("--sourcePath=" + sourceFolder);

    // The fallback's start, watched until the helper links.
    const auto fallback = [&]() {
        pid_t started = -1;
        if (!elevateAndLaunchProcessFallback(bundle, processPath, args, started)) return false;
        if (started > 0) bridge_.setPeerProcess(started);
        return true;
    };
    int startStatus = 0;
    if (!communicator.blessHelper(authorization, &startStatus)) {
        if (AuthorizationEnds(startStatus)) return false;
        CoreLog(50, kComponent, "Failed to bless helper tool.");
        return fallback();
    }
    std::vector<FileInfoStruct> files;
    if (!sourceFolder.empty()) {
        files.push_back(createFileInfoStructForResourceCopy(sourceFolder));
        CoreLog(20, kComponent, "source %s", files.back().source.c_str());
        CoreLog(20, kComponent, "destination %s", files.back().destination.c_str());
    }
    std::string reply;
    int requestStatus = communicator.launchElevatedProcessViaHelperTool(processPath, args, false, reply, files, {});
    TavixUtils::XMLParser1 parser;
    std::string result;
    if (requestStatus != 4) {
        CoreLog(50, kComponent, "Failure returned by launchElevatedProcessViaHelperTool. Status: %d", requestStatus);
        // The tool asks the administrator authorization for this process itself: a dismissed or
        // refused prompt there ends the elevation as it would here, without the fallback.
        std::string code;
        if (parser.initWithXMLString(reply) && parser.stringValueForXQuery("/output/errCode", code) &&
            AuthorizationEnds(code == "8"   ? tavix::platform::kAuthorizationCanceled
                              : code == "9" ? tavix::platform::kAuthorizationDenied
                                            : 0))
            return false;
        return fallback();
    }
    if (!parser.initWithXMLString(reply) || !parser.nodeExistsXQuery("/output/result")) {
        CoreLog(50, kComponent, "Failed to initialize the XML returned by LVHelperTool.");
        return fallback();
    }
    parser.stringValueForXQuery("/output/result", result);
    std::string code;
    if (Lower(result) == "success" && parser.nodeExistsXQuery("/output/retCode")) {
        parser.stringValueForXQuery("/output/retCode", code);
        CoreLog(20, kComponent, "Launch process was successful with retCode %s", code.c_str());
        // The tool answers a launch it does not wait for with the new process's id: the wait for the
        // link ends when that process ends without opening its side.
        const long pid = std::strtol(code.c_str(), nullptr, 10);
        if (pid > 0) bridge_.setPeerProcess(static_cast<pid_t>(pid));
        return true;
    }
    if (Lower(result) == "fail" && parser.nodeExistsXQuery("/output/errCode")) {
        parser.stringValueForXQuery("/output/errCode", code);
        CoreLog(50, kComponent, "Launch process failed with errCode %s", code.c_str());
    } else {
        CoreLog(50, kComponent, "Invalid XML returned from LVHelperTool.");
    }
    return fallback();
}
