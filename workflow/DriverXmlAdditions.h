// What the parent workflow adds to a product's driver XML before the install engine gets it, and the
// other request documents of the installation states: the merged conflicting-process list of a suite,
// the data of a third-party install request and the shared runtime's minimum-version check.
//
// Additions go into "/DriverInfo/RequestInfo": "ProxyUserName"/"ProxyPassword" (only when the driver
// XML carries no non-empty value of its own), "uiDisplayLanguage", "verifyZips" (the local install
// modes) and "FeaturesData" (the feature service's answer, when it is XML). Text that is not XML is
// left unchanged. No state; any thread. Log lines use the component "WorkflowManager".
#pragma once

#include <string>
#include <vector>

class SingleProductData;

namespace orlex::workflow {

// Lists inside message data are joined with this separator.
constexpr const char* kMessageListSeparator = "#@#";

void AddProxyDetailsToDriverXml(std::string& driverXml, const std::string& proxyUserName,
                                const std::string& proxyPassword);
void AddFeaturesDataToDriverXml(std::string& driverXml, const std::string& displayLanguage, bool verifyZips,
                                const std::string& featuresData);

// "<ConflictingProcesses>" holding every "ConflictingProcess" of the selected products (isSelected
// exactly "true") in product order.
std::string MergeConflictingProcesses(const std::vector<SingleProductData*>& products);

// Pieces joined with the message-list separator.
std::string JoinMessageList(const std::vector<std::string>& pieces);

// True when KSIM.dylib in the shared runtime folder (<desktop common folder>/KSBox) exists and its
// version is at least the minimum; false with the reason logged at level 50 otherwise.
bool CheckMinimumRuntimeClient(const std::string& minimumVersion);

} // namespace orlex::workflow
