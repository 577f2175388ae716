// The request for the maker's feature flags and the usage-analytics properties read from its answer.
//
// The request: GET of the feature service address, 20 s, no body, with the headers the service
// expects ("x-orlex-app-id", "x-orlex-fg-app-id", "Accept", "x-api-key", "User-Agent") and, only for
// a non-empty access token, "Authorization: Bearer <token>". The API key is the platform setting
// `feature_api_key` (default: the key the service issued to this installer); neither it nor the token
// is logged.
#pragma once

#include "utility/HTTPConnector.h"

#include <string>

namespace orlex::workflow {

// The setting `feature_api_key`, or the built-in key when it is unset.
std::string FeatureApiKey();

TavixUtils::HTTPRequest BuildFeatureRequest(const std::string& featureServiceUrl, const std::string& accessToken,
                                            int timeoutSeconds = 20);

// Sends the request with these proxy credentials. The connector's result (0: `features` holds the
// body); on any other result `features` is empty.
int FetchFeaturesData(const std::string& featureServiceUrl, const std::string& accessToken,
                      const std::string& proxyUserName, const std::string& proxyPassword, std::string& features,
                      int timeoutSeconds = 20);

// A feature flag and the names under which its state is added to every later usage event.
struct FeatureFlagProperty {
    const char* flag;
    const char* etsName;
    const char* ingestName;
};
constexpr FeatureFlagProperty kFeatureFlagProperties[] = {
    {"lvd.ks.vortane.download", "UseVortaneDownload", "ksbs.use_vortane_download"},
    {"lvd.ks.vortane.extraction.v2", "UseVortaneExtraction", "ksbs.use_vortane_extraction"},
    {"lvd.ks.rollback.v2", "UseKestrinRollback", "ksbs.use_kestrin_rollback"},
};

} // namespace orlex::workflow
