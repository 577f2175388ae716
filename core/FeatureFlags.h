// Questions about the maker's feature data (the XML answer of the feature request): whether a flag is
// switched on, with its data, and whether a switched-on flag applies to a product on this platform.
//
// Only the first "feature-entry" whose "id" equals the flag id counts. A flag is on when its "state" is
// exactly "ENABLED" or "true". A product-limited flag's data is XML with a "platforms" element whose
// child "mac" holds "ALL" or a comma list of product codes (pieces compared exactly, not trimmed).
// No state; any thread. Log lines use the component "KSPIMHelperUtils".
#pragma once

#include <string>

namespace KS {

bool KSUtilGetFeatureDataIfEnabled(const std::string& featureResponse, const std::string& flagId, std::string& data);
bool KSUtilGetIsFeatureFlagEnabledForQadraCode(const std::string& featureResponse, const std::string& qadraCode,
                                               const std::string& flagId);

} // namespace KS
