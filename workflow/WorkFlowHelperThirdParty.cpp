// Third-party products of the helper instance: running a product's own installer as root and
// launching the installed product as the console user.
#include "workflow/WorkFlowHelper.h"

void WorkFlowHelper::thirdPartyInstall() { throw KSBSException("thirdPartyInstall is not available", 1); }

void WorkFlowHelper::thirdPartyLaunch() { throw KSBSException("thirdPartyLaunch is not available", 1); }
