// States of the parent's workflow: the helper instance and the pipe link, the machine-wide installer
// locks, the proxy credentials and the network check.
#include "workflow/WorkflowStates.h"

#include "workflow/WorkflowManager.h"

namespace WorkflowStates {

int32_t launchAndElevateSelf(void*) {
    return unavailableState("launchAndElevateSelf");
}

int32_t launchSelfAsHelper(void*) {
    return unavailableState("launchSelfAsHelper");
}

int32_t launchSelfFromKSBox(void*) {
    return unavailableState("launchSelfFromKSBox");
}

int32_t readProxyCredentials(void*) {
    return unavailableState("readProxyCredentials");
}

int32_t checkNetworkCondition(void*) {
    return unavailableState("checkNetworkCondition");
}

int32_t acquireLocks(void*) {
    return unavailableState("acquireLocks");
}

int32_t showAnotherInstallerRunningAlert(void*) {
    return unavailableState("showAnotherInstallerRunningAlert");
}

int32_t releaseLocks(void*) {
    return unavailableState("releaseLocks");
}

} // namespace WorkflowStates
