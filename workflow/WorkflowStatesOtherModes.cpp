// States of the parent's workflow in the uninstall, update and package-download modes. Not provided by
// this build yet: each ends the run with "genericError".
#include "workflow/WorkflowStates.h"

#include "workflow/WorkflowManager.h"

namespace WorkflowStates {

int32_t checkForUpdate(void*) {
    return unavailableState("checkForUpdate");
}

int32_t installProductUpdate(void*) {
    return unavailableState("installProductUpdate");
}

int32_t uninstallProduct(void*) {
    return unavailableState("uninstallProduct");
}

int32_t uninstallOLV(void*) {
    return unavailableState("uninstallOLV");
}

int32_t showUpdateFinishScreen(void*) {
    return unavailableState("showUpdateFinishScreen");
}

int32_t showUninstallFinishScreen(void*) {
    return unavailableState("showUninstallFinishScreen");
}

int32_t showUninstallPreferenceScreen(void*) {
    return unavailableState("showUninstallPreferenceScreen");
}

int32_t showUpdateAvailableScreen(void*) {
    return unavailableState("showUpdateAvailableScreen");
}

int32_t showNoUpdateAvailableScreen(void*) {
    return unavailableState("showNoUpdateAvailableScreen");
}

int32_t checkPackageURLValidity(void*) {
    return unavailableState("checkPackageURLValidity");
}

int32_t downloadPackage(void*) {
    return unavailableState("downloadPackage");
}

int32_t showDownloadFinishScreen(void*) {
    return unavailableState("showDownloadFinishScreen");
}

int32_t showDownloadPackageOptionScreen(void*) {
    return unavailableState("showDownloadPackageOptionScreen");
}

int32_t checkDiskSpaceForPackage(void*) {
    return unavailableState("checkDiskSpaceForPackage");
}

void downloadPackageProc(void* context) {
    unavailableState("downloadPackageProc");
    static_cast<WorkflowManager*>(context)->signalHelperAction();
}

void performDownloadCompleteAction(WorkflowManager&, const std::string&) {
    unavailableState("performDownloadCompleteAction");
}

void performDownloadCancelCleanup(WorkflowManager&, const std::string&) {
    unavailableState("performDownloadCancelCleanup");
}

} // namespace WorkflowStates
