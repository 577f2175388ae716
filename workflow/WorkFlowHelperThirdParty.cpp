// Third-party products of the helper instance: running a product's own installer as root and
// launching the installed product as the console user.
//
// Decisions of this implementation:
// - The installer runs only from inside the installer's own products folder ("products" in the
//   installer's folder as the parent passed it, "esdSourcePath", or in this program's own folder):
//   its canonical path must lie strictly below one of them (workflow/ThirdPartyCommand.h). Anything
//   else ends with "thirdPartyInstallError" and code 1, and nothing runs; an installer that does not
//   exist ends with the launcher's code for a missing program, 2.
// - The launch runs the product completely as the console user and watches it instead of blocking on
//   it: it answers when the product has ended, and stops watching (the product keeps running) once the
//   helper instance quits, so quitting never waits for the user to close the product.
#include "workflow/WorkFlowHelper.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/InstallerPlatform.h"
#include "platform/ConsoleUser.h"
#include "platform/Elevation.h"
#include "platform/Spawn.h"
#include "utility/FileUtils.h"
#include "utility/ProcessUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"
#include "workflow/HelperOperationSupport.h"
#include "workflow/ThirdPartyCommand.h"

using orlex::core::CoreLog;
using TavixUtils::FileUtils;
using TavixUtils::ProcessUtils;

namespace {

using namespace orlex::workflow::helperops;

struct Request {
    TavixUtils::XMLParser1 xml;
    std::string value(const char* key) {
        std::string text;
        xml.stringValueForXQuery(std::string("/messageData/") + key, text);
        return text;
    }
    std::vector<std::string> list(const char* key) {
        std::vector<std::string> pieces;
        StringUtils::SplitStrings(pieces, value(key), "#@#");
        return pieces;
    }
};

using tavix::platform::ProcessStartTime;

} // namespace

void WorkFlowHelper::thirdPartyInstall() {
    Request request;
    if (!request.xml.initWithXMLString(currentRequest())) Fail(kCodeGeneric);
    const std::string path = request.value("path");
    std::vector<std::string> arguments = request.list("arguments");
    const std::vector<std::string> successCodes = request.list("successExitCodes");
    std::string location = request.value("installLocation");
    // A named installer that is not there cannot be started: the launcher's code for a missing file.
    struct stat st{};
    if (!path.empty() && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        CoreLog(50, kComponent, "Failed to execute third party installer %s with return code %lu", path.c_str(),
                static_cast<unsigned long>(ProcessUtils::kLaunchMissingProgram));
        Fail(ProcessUtils::kLaunchMissingProgram);
    }

    std::vector<std::string> folders;
    if (config_) folders.push_back(config_->getValueForKey("esdSourcePath"));
    std::string own;
    if (getAppSelfDirectory(own)) folders.push_back(own);
    // Only a program that nobody but root or the requesting user can have changed: its products folder
    // and the program itself are theirs and writable by nobody else.
    const uid_t requester = tavix::platform::RequestingUser();
    std::string program;
    for (const auto& folder : folders) {
        std::string products = folder;
        std::string resolved;
        std::string why;
        if (FileUtils::AppendPath(products, "products") &&
            orlex::workflow::ResolveProgramInsideFolder(path, products, program) &&
            tavix::platform::IsTrustedSource(products, true, requester, resolved, why) &&
            tavix::platform::IsTrustedSource(program, false, requester, resolved, why))
            break;
        if (!program.empty()) CoreLog(50, kComponent, "Not running %s: %s", program.c_str(), why.c_str());
        program.clear();
    }
    if (program.empty()) {
        CoreLog(50, kComponent, "Refusing to run third party installer %s: it does not lie in the installer's products folder",
                path.c_str());
        Fail(kCodeGeneric);
    }

    KSProperty bag;
    orlex::workflow::BuildThirdPartyProperties(bag, location, request.value("installLanguage"), request.value("platform"),
                                               request.value("defaultInstallDir"));
    for (auto& argument : arguments) bag.expand(argument);

    uint64_t error = 0;
    int status = 0;
    if (!ProcessUtils::LaunchProcess(program, arguments, error, true, status, false)) {
        CoreLog(50, kComponent, "Failed to execute third party installer %s with return code %lu", path.c_str(),
                static_cast<unsigned long>(error));
        Fail(static_cast<int>(error));
    }
    if (!orlex::workflow::IsAcceptedExitStatus(successCodes, status)) {
        CoreLog(50, kComponent, "Third party installer %s failed with exit code %lu", path.c_str(),
                static_cast<unsigned long>(status));
        Fail(status);
    }
}

void WorkFlowHelper::thirdPartyLaunch() {
    Request request;
    if (!request.xml.initWithXMLString(currentRequest())) Fail(kCodeGeneric);
    const std::string path = request.value("path");
    const std::vector<std::string> arguments = request.list("arguments");

    auto fail = [&path](uint64_t error) {
        CoreLog(50, kComponent, "Failed to launch third party product %s with return code %lu", path.c_str(),
                static_cast<unsigned long>(error));
        Fail(static_cast<int>(error));
    };
    if (path.empty()) fail(ProcessUtils::kLaunchEmptyPath);
    if (access(path.c_str(), F_OK) != 0) fail(ProcessUtils::kLaunchMissingProgram);

    // As the console user, completely: groups, group and user are dropped in the child before it runs.
    tavix::platform::UserAccount console;
    if (tavix::platform::GetConsoleUser(console) != tavix::platform::ConsoleState::User) fail(ProcessUtils::kLaunchNoTask);
    tavix::platform::SpawnOptions options;
    options.wait = false;
    if (console.uid != geteuid()) {
        if (geteuid() != 0) fail(ProcessUtils::kLaunchNoTask);
        options.asUser = &console;
    }
    tavix::platform::SpawnResult started;
    if (!tavix::platform::Spawn(path, arguments, options, started)) fail(ProcessUtils::kLaunchNoTask);

    const std::string startTime = ProcessStartTime(started.pid);
    const long long pollMs = GetTiming().pollMs > 0 ? GetTiming().pollMs : 100;
    while (!startTime.empty() && ProcessStartTime(started.pid) == startTime && !quitRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
}
