// Desktop-application operations of the helper instance (OrlexPIM): loading the library, the local
// install, the removal and the progress callback.
#include "workflow/WorkFlowHelper.h"

void WorkFlowHelper::loadOrlexPIM() { throw KSBSException("loadOrlexPIM is not available", 1); }

void WorkFlowHelper::installOLV() { throw KSBSException("installOLV is not available", 1); }

void WorkFlowHelper::copyAndLoadOrlexPIM() { throw KSBSException("copyAndLoadOrlexPIM is not available", 1); }

void WorkFlowHelper::killAllRelatedProcesses() {
    throw KSBSException("killAllRelatedProcesses is not available", 1);
}

void WorkFlowHelper::uninstallOLV() { throw KSBSException("uninstallOLV is not available", 1); }

int32_t WorkFlowHelper::olvInstallProgressCallBack(CallBackInfo*) {
    throw KSBSException("olvInstallProgressCallBack is not available", 1);
}

int32_t WorkFlowHelper::getPIMErrorCodeForPDMErrorCode(int32_t) {
    throw KSBSException("getPIMErrorCodeForPDMErrorCode is not available", 1);
}
