// States of the parent's workflow: the desktop application's and the products' installation through the
// helper instance, the finish screens and the launches.
#include "workflow/WorkflowStates.h"

#include "workflow/WorkflowManager.h"

namespace WorkflowStates {

int32_t installOLV(void*) {
    return unavailableState("installOLV");
}

int32_t downloadAndInstallOLV(void*) {
    return unavailableState("downloadAndInstallOLV");
}

int32_t checkConflictingProcess(void*) {
    return unavailableState("checkConflictingProcess");
}

int32_t installProduct(void*) {
    return unavailableState("installProduct");
}

int32_t installProducts(void*) {
    return unavailableState("installProducts");
}

int32_t showInstallFinishScreen(void*) {
    return unavailableState("showInstallFinishScreen");
}

int32_t showSuiteInstallFinishScreen(void*) {
    return unavailableState("showSuiteInstallFinishScreen");
}

int32_t launchOLVInSilentMode(void*) {
    return unavailableState("launchOLVInSilentMode");
}

int32_t launchProduct(void*) {
    return unavailableState("launchProduct");
}

void addProxyDetailsInDriverXml(WorkflowManager&, std::string&) {
    unavailableState("addProxyDetailsInDriverXml");
}

void addFeaturesDataInDriverXml(WorkflowManager&, std::string&) {
    unavailableState("addFeaturesDataInDriverXml");
}

bool checkForMinimumRuntimeClient(WorkflowManager&) {
    unavailableState("checkForMinimumRuntimeClient");
    return false;
}

void launchProductEx(WorkflowManager&, const std::string&, const std::string&, const std::string&) {
    unavailableState("launchProductEx");
}

void registerURIHandler() {
    unavailableState("registerURIHandler");
}

} // namespace WorkflowStates
