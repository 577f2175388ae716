// States of the parent's workflow: the helper instance and the pipe link, the machine-wide installer
// locks, the proxy credentials and the network check.
//
// Wherever the parent ends a link on purpose (the unelevated helper of the update mode, the helper
// replaced by its copy in the shared runtime folder), the link is marked inactive before "quit" goes
// out, so the old helper's exit is not reported to the view as a broken link.
#include "workflow/WorkflowStates.h"

#include "analytics/AnalyticsManager.h"
#include "core/ApplicationContext.h"
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/KSBSUtils.h"
#include "core/MessageData.h"
#include "utility/StringUtils.h"
#include "workflow/InstallerLocks.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowStateSupport.h"

using orlex::core::CoreLog;

namespace WorkflowStates {
namespace {

constexpr const char* kComponent = "WorkflowManager";

using support::Manager;
using support::SendError;

// The folder that holds the installer in the local install modes, otherwise empty.
std::string SourceFolderForMode(const WorkflowManager& manager) {
    std::string folder;
    if (manager.mode() != ESDProductMode && manager.mode() != ESDSuiteMode) return folder;
    orlex::core::GetAppSelfDirectory(folder);
    CoreLog(tavix::INFO, kComponent, "Source folder of the installer: %s", folder.c_str());
    return folder;
}

// Ends the link to the current helper on purpose: inactive first, then "quit", then closed.
void QuitHelper(WorkflowManager& manager) {
    MessageGateway* gateway = manager.gateway();
    if (gateway) gateway->markInactive();
    manager.sendMessage(IPC_PEER, "quit", "");
    if (gateway) gateway->finalize();
}

// After starting a helper instance: links to it, or tells the view what failed and waits for the
// user's answer (15 after a retry of a resumable error).
int32_t LinkToStartedHelper(WorkflowManager& manager, bool started, const char* startFailure, const char* errorName,
                            int errorCode, bool resumable) {
    MessageGateway* gateway = manager.gateway();
    if (started) {
        if (gateway && gateway->connectOverIPC(true)) return manager.eventCode();
        CoreLog(tavix::ERROR, kComponent, "Failed to connect over IPC.");
        manager.endRunWithGenericError();
        return manager.eventCode();
    } else {
        CoreLog(tavix::ERROR, kComponent, "%s", startFailure);
        SendError(manager, errorName, errorCode, resumable);
    }
    manager.waitUserAction();
    return manager.eventCode();
}

// No network: the probe's transport results.
bool IsOffline(int result) {
    return result == 5 || result == 65 || result == 66 || result == 68 || result == 178;
}

} // namespace

int32_t launchAndElevateSelf(void* context) {
    WorkflowManager& manager = Manager(context);
    MessageGateway* gateway = manager.gateway();
    if (manager.mode() == ESDUpdateMode && manager.config() && !manager.config()->isSkipUpdateInfo())
        QuitHelper(manager);
    const bool started = gateway && gateway->elevateAndLaunchSelf(SourceFolderForMode(manager));
    return LinkToStartedHelper(manager, started, "Failed to launch self in elevated mode.", "olvInstallError", 24,
                               true);
}

int32_t launchSelfAsHelper(void* context) {
    WorkflowManager& manager = Manager(context);
    MessageGateway* gateway = manager.gateway();
    const bool started = gateway && gateway->launchSelf(false, "", "", false);
    return LinkToStartedHelper(manager, started, "Failed to launch self", "launchSelfError", 1, true);
}

int32_t launchSelfFromKSBox(void* context) {
    WorkflowManager& manager = Manager(context);
    std::string pipeName;
    StringUtils::GUIDString(pipeName);
    // Not a family product, and the desktop application is not required either.
    const ESDMetaData* model = manager.productModel();
    const bool isNonLV = model && model->getIsNonLV() && !model->getIsLVDRequired();
    manager.sendMessage(IPC_PEER, "launchSelfFromKSBox",
                        support::Data({{"isNonLV", isNonLV ? "true" : "false"},
                                       {"pipename", pipeName},
                                       {"sourceFolder", SourceFolderForMode(manager)}}));
    manager.waitHelperAction();
    if (manager.isCancelled() || manager.helperLost()) return manager.eventCode();

    QuitHelper(manager);
    MessageGateway* gateway = manager.gateway();
    // The new link delivers where the old one did (the application context's message handler).
    if (gateway) gateway->initialize(pipeName, gateway->deliveryCallback() ? gateway->deliveryCallback()
                                                                           : ApplicationContext::handleMessage);
    if (!gateway || !gateway->connectOverIPC(true)) {
        CoreLog(tavix::ERROR, kComponent, "Failed to connect over IPC with Self launched from KSBox");
        manager.endRunWithGenericError();
    }
    return manager.eventCode();
}

int32_t readProxyCredentials(void* context) {
    WorkflowManager& manager = Manager(context);
    ConfigXml* config = manager.config();
    const std::string configured = config ? config->getValueForKey("proxyUserName") : std::string();
    if (configured.empty()) {
        std::string userName, password;
        manager.profileWrapper().getProxyDetails(userName, password);
        manager.setProxyCredentials(userName, password);
    } else {
        manager.setProxyCredentials(configured, config->getValueForKey("proxyPassword"));
    }
    return manager.eventCode();
}

int32_t checkNetworkCondition(void* context) {
    WorkflowManager& manager = Manager(context);
    const int result = checkNetworkStatus(manager.proxyUserName(), manager.proxyPassword());
    CoreLog(tavix::DEBUG, kComponent, "Network check result: %d", result);
    if (IsOffline(result)) {
        const ApplicationMode mode = manager.mode();
        if (mode == ESDUpdateMode || mode == ZeltInstallMode || mode == PellarPackageDownloadMode) {
            manager.sendMessage(VIEW, "showNoNetworkScreen", "");
            manager.waitUserAction();
            return manager.eventCode();
        }
        manager.setEventCode(kEventOffline);
        if (manager.analytics()) manager.analytics()->setAnalyticsStatus(false);
        return kEventOffline;
    }
    if (result == 190 || result == 191) {
        manager.sendMessage(VIEW, "showProxyAlert", "");
        manager.waitUserAction();
        return manager.eventCode();
    }
    manager.updateProxy();
    if (manager.analytics()) manager.analytics()->setAnalyticsStatus(true);
    manager.setEventCode(kEventContinue);
    return kEventContinue;
}

int32_t acquireLocks(void* context) {
    WorkflowManager& manager = Manager(context);
    const int code =
        orlex::workflow::AcquireInstallerLocks(manager.bootstrapperLock(), manager.brekLock(), manager.lockKeyFile());
    if (code == 0) return manager.eventCode();
    manager.setLockErrorCode(code);
    return kEventLockHeld;
}

int32_t showAnotherInstallerRunningAlert(void* context) {
    WorkflowManager& manager = Manager(context);
    SendError(manager, "olvInstallError", manager.lockErrorCode(), false);
    manager.waitUserAction();
    return manager.eventCode();
}

int32_t releaseLocks(void* context) {
    WorkflowManager& manager = Manager(context);
    orlex::workflow::ReleaseInstallerLocks(manager.bootstrapperLock(), manager.brekLock());
    return kEventDefault;
}

} // namespace WorkflowStates
