/*
 * Builds the GET request for the feature service and sends it through HTTPConnector. The caller
 * gets the connector's result code, and the body only when that result is 0. BuildFeatureRequest
 * sets fixed headers, the API key from FeatureApiKey and an optional bearer token.
 * FetchFeaturesData sets the proxy credentials on the connector before sending.
 */
#include "workflow/FeatureRequest.h"

#include "platform/PlatformSettings.h"

namespace orlex::workflow {

std::string FeatureApiKey() {
    std::string key = tavix::platform::PlatformSettings::instance().get("feature_api_key");
    // An empty setting, whether unset or set to empty text, falls back to the built-in key.
    return key.empty() ? std::string("ZT_WR_KLM_6_2") : key;
}

TavixUtils::HTTPRequest BuildFeatureRequest(const std::string& featureServiceUrl, const std::string& accessToken,
                                            int timeoutSeconds) {
    TavixUtils::HTTPRequest request;
    request.url = featureServiceUrl;
    request.method = "GET";
    request.timeout = timeoutSeconds;
    request.headers["x-orlex-app-id"] = "ruza-kscore2-desktop";
    request.headers["x-orlex-fg-app-id"] = "ksDynamic";
    request.headers["Accept"] = "application/xml";
    request.headers["x-api-key"] = FeatureApiKey();
    request.headers["User-Agent"] = orlex::Lumivex::HTTPUserAgent::getHTTPUserAgentForOndra();
    // An empty token sends no Authorization header at all, rather than a bare "Bearer " value.
    if (!accessToken.empty()) request.headers["Authorization"] = "Bearer " + accessToken;
    return request;
}

int FetchFeaturesData(const std::string& featureServiceUrl, const std::string& accessToken,
                      const std::string& proxyUserName, const std::string& proxyPassword, std::string& features,
                      int timeoutSeconds) {
    TavixUtils::HTTPConnector connector;
    connector.setProxyCredentials(proxyUserName, proxyPassword);
    std::map<std::string, std::string> headers;  // not used
    std::string body;
    int result =
        connector.sendHTTPRequest(BuildFeatureRequest(featureServiceUrl, accessToken, timeoutSeconds), &headers, body);
    // On any non-zero result, features is cleared, so the caller never keeps a body from an
    // earlier call.
    if (result == 0) features = std::move(body);
    else features.clear();
    return result;
}

} // namespace orlex::workflow
