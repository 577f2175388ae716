// States of the parent's workflow: sign-in, feature flags, the data-collection notice and the install
// options.
#include "workflow/WorkflowStates.h"

#include "workflow/WorkflowManager.h"

namespace WorkflowStates {

int32_t checkUserLoggedIn(void*) {
    return unavailableState("checkUserLoggedIn");
}

int32_t showSignInScreen(void*) {
    return unavailableState("showSignInScreen");
}

int32_t checkForPII(void*) {
    return unavailableState("checkForPII");
}

int32_t showPIIScreen(void*) {
    return unavailableState("showPIIScreen");
}

int32_t showMainScreen(void*) {
    return unavailableState("showMainScreen");
}

int32_t storeDeviceTokenAndProxyCredentials(void*) {
    return unavailableState("storeDeviceTokenAndProxyCredentials");
}

int32_t fetchFeaturesData(void*) {
    return unavailableState("fetchFeaturesData");
}

int32_t readMirelPreferences(void*) {
    return unavailableState("readMirelPreferences");
}

int32_t showInstallOptionScreen(void*) {
    return unavailableState("showInstallOptionScreen");
}

int32_t showSuiteInstallOptionScreen(void*) {
    return unavailableState("showSuiteInstallOptionScreen");
}

int32_t showBrowserSignInScreen(void*) {
    return unavailableState("showBrowserSignInScreen");
}

int32_t showSignInErrorAlert(void*) {
    return unavailableState("showSignInErrorAlert");
}

void savePIIPreference(WorkflowManager&, const std::string&) {
    unavailableState("savePIIPreference");
}

} // namespace WorkflowStates
