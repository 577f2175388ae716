// The download path of the desktop application in the helper instance: the applications list from
// the package service and the downloaded OrlexPIM.
#include "workflow/WorkFlowHelper.h"

void WorkFlowHelper::downloadApplicationXML(std::string&) {
    throw KSBSException("downloadApplicationXML is not available", 1);
}

void WorkFlowHelper::downloadAndLoadOrlexPIM(const std::string&) {
    throw KSBSException("downloadAndLoadOrlexPIM is not available", 1);
}

void WorkFlowHelper::downloadAndInstallOLV() { throw KSBSException("downloadAndInstallOLV is not available", 1); }
