// Product operations of the helper instance through the install engine (KSIM): loading the library,
// the product operations, launch, cancel, retry, the update check, the conflicting-process check and
// the engine callback.
#include "workflow/WorkFlowHelper.h"

void WorkFlowHelper::loadKSIM() { throw KSBSException("loadKSIM is not available", 1); }

void WorkFlowHelper::startKSProductOperation(const std::string&) {
    throw KSBSException("startKSProductOperation is not available", 1);
}

void WorkFlowHelper::startKSProductLaunch() { throw KSBSException("startKSProductLaunch is not available", 1); }

void WorkFlowHelper::startKSProductCancel() { throw KSBSException("startKSProductCancel is not available", 1); }

void WorkFlowHelper::startKSProductRetry() { throw KSBSException("startKSProductRetry is not available", 1); }

void WorkFlowHelper::startCheckForUpdate(bool&, std::string&) {
    throw KSBSException("startCheckForUpdate is not available", 1);
}

void WorkFlowHelper::startConflictingProcessCheck(bool&, std::string&) {
    throw KSBSException("startConflictingProcessCheck is not available", 1);
}

int32_t WorkFlowHelper::ksproductProgressCallbackProc(LVIMCallBackInfo*) {
    throw KSBSException("ksproductProgressCallbackProc is not available", 1);
}
