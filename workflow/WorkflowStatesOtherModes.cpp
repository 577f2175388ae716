// States of the parent's workflow in the package-download mode. Not provided by
// this build yet: each ends the run with "genericError".
#include "workflow/WorkflowStates.h"

#include "workflow/WorkflowManager.h"

namespace WorkflowStates {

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
