/*
 * Implements the shared part of the user profile: environment and proxy setup write into the
 * lock-guarded field record, and two HTTP calls read from it. setEnvironment has to run before
 * either request, because it fills in the service origins, client ids, secrets and scopes that
 * getWebSSOUrls and fetchAndSetDeviceTokenFromCode send. setProxyDetails supplies the credentials
 * each request's connector is given. Each request copies the fields once through fields(), so it
 * works on one consistent set without holding the lock during network I/O. Only the device token
 * is written back, under the lock.
 */
#include "workflow/BaseUserProfile.h"

#include "core/CoreLog.h"
#include "utility/HTTPConnector.h"
#include "utility/JSONUtils.h"
#include "utility/StringUtils.h"
#include "workflow/SignInSettings.h"

namespace orlex {

namespace {

constexpr const char* kComponent = "BaseUserProfile";
using orlex::core::CoreLog;

// The member as text; empty when missing or not a scalar.
std::string Member(const Json::Value& json, const char* name) {
    std::string text;
    if (!JSONUtils::jsonGetValue(JSONUtils::getMember(json, name), text, "")) return {};
    return text;
}

// Percent-encodes text in place and passes on the success flag from StringUtils, which
// DeviceTokenRequestBody uses to stop on the first failure.
bool Encoded(std::string& text) { return StringUtils::GetURLEncodedString(text); }

} // namespace

BaseUserProfile::~BaseUserProfile() = default;

// Returns a copy, so a caller reads the fields with the lock already released.
UserProfileFields BaseUserProfile::fields() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields_;
}

void BaseUserProfile::setEnvironment(const std::string& environment) {
    using namespace orlex::workflow;
    const SignInEnvironment env = SignInEnvironmentFor(environment);
    // Two separate locked updates. The first sets the ids, scopes and environment name and clears
    // loginUrl. The second sets the service origins and secrets chosen by env. webScope is the
    // fixed prefix followed by the scope, so a scope "a,b" gives "allow_ac_dt_exchange,a,b".
    updateFields([&](UserProfileFields& f) {
        f.appId = SignInAppId();
        f.appVersion = kAppVersion;
        f.clientId = SignInClientId();
        f.environment = environment;
        f.loginUrl.clear();
        f.webClientId = SignInWebClientId();
        f.scope = SignInScope();
        f.webScope = "allow_ac_dt_exchange," + f.scope;
    });
    CoreLog(tavix::INFO, kComponent, "Environment = %s", environment.c_str());
    updateFields([&](UserProfileFields& f) {
        f.identityServiceUrl = IdentityServiceOrigin(env);
        f.delegationServiceUrl = DelegationServiceOrigin(env);
        f.clientSecret = SignInClientSecret(env);
        f.webClientSecret = SignInWebClientSecret(env);
    });
}

// The third parameter is ignored; only the two credentials are stored.
void BaseUserProfile::setProxyDetails(const std::string& userName, const std::string& password, bool) {
    CoreLog(tavix::DEBUG, kComponent, "Setting Proxy in Base User Profile");
    updateFields([&](UserProfileFields& f) {
        f.proxyUserName = userName;
        f.proxyPassword = password;
    });
}

bool BaseUserProfile::getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl) {
    // One snapshot supplies the delegation origin, web client id, web scope and proxy credentials
    // used below.
    const UserProfileFields f = fields();
    std::string redirect = workflow::SignInRedirectUrl();
    Encoded(redirect);
    TavixUtils::HTTPRequest request;
    request.url = f.delegationServiceUrl;
    // Only the redirect address is encoded: the scope's commas and the locale go as they are.
    request.path = "/vorn/delegation/browser/v1/urls?client_id=" + f.webClientId + "&redirect_uri=" + redirect +
                   "&scope=" + f.webScope + "&locale=" + locale;
    request.method = "GET";
    request.timeout = workflow::CurrentSignInTimings().webUrlsTimeoutS;
    TavixUtils::HTTPConnector connector;
    connector.setProxyCredentials(f.proxyUserName, f.proxyPassword);
    std::string body;
    std::map<std::string, std::string> headers;
    // Any non-zero result from sendHTTPRequest ends the call with false before the body is looked
    // at.
    if (connector.sendHTTPRequest(request, &headers, body) != 0) {
        CoreLog(tavix::ERROR, kComponent, "Failed to get webSSO urls");
        return false;
    }
    CoreLog(tavix::INFO, kComponent, "Got webSSO url response successfully");
    Json::Value json;
    if (!JSONUtils::parse(body, json)) {
        CoreLog(tavix::ERROR, kComponent, "Unable to parse webSSO url response");
        return false;
    }
    // Member yields empty for a missing or non-scalar member, and either empty address fails the
    // call after both are logged.
    internalUrl = Member(json, "internal_url");
    externalUrl = Member(json, "external_url");
    CoreLog(tavix::INFO, kComponent, "internal_url is %s and external_url is %s", internalUrl.c_str(),
            externalUrl.c_str());
    if (internalUrl.empty() || externalUrl.empty()) {
        CoreLog(tavix::ERROR, kComponent, "webSSO urls empty");
        return false;
    }
    return true;
}

std::string DeviceTokenRequestBody(const std::string& auridDeviceId, const std::string& code,
                                   const std::string& webClientId, const std::string& webClientSecret) {
    // The four values are encoded in this order, and the function returns empty on the first
    // failure, so a half-encoded body is never built. A code holding "&" or "=" is encoded and
    // cannot start a new field.
    std::string values[] = {auridDeviceId, code, webClientId, webClientSecret};
    for (auto& v : values)
        if (!Encoded(v)) return {};
    return "grant_type=bearer_authorization_code_device&device_id=" + values[0] + "&code=" + values[1] +
           "&client_id=" + values[2] + "&client_secret=" + values[3];
}

bool BaseUserProfile::fetchAndSetDeviceTokenFromCode(const std::string& code) {
    const UserProfileFields f = fields();
    TavixUtils::HTTPRequest request;
    request.url = f.identityServiceUrl;
    request.path = "/aurid/token/v1";
    request.method = "POST";
    request.timeout = workflow::CurrentSignInTimings().tokenTimeoutS;
    // The web client id and web secret are sent here, not clientId and clientSecret; the same web
    // client id goes both in this header and in the body.
    request.headers["X-Aurid-ClientId"] = f.webClientId;
    request.headers["Content-Type"] = "application/x-www-form-urlencoded";
    request.body = DeviceTokenRequestBody(f.auridDeviceId, code, f.webClientId, f.webClientSecret);
    // result carries either this local value or the code from sendHTTPRequest into the log line at
    // the end.
    int result = request.body.empty() ? 5 : 0;  // a value that is not UTF-8 cannot be sent
    if (result == 0) {
        TavixUtils::HTTPConnector connector;
        connector.setProxyCredentials(f.proxyUserName, f.proxyPassword);
        std::map<std::string, std::string> headers;
        std::string body;
        result = connector.sendHTTPRequest(request, &headers, body);
        if (result == 0) {
            CoreLog(tavix::DEBUG, kComponent, "Got device token response successfully");
            Json::Value json;
            if (!JSONUtils::parse(body, json)) {
                CoreLog(tavix::ERROR, kComponent, "Failed to parse response to get device token");
                return false;
            }
            // The token is stored even when empty, and only this one field of the record changes.
            const std::string token = Member(json, "device_token");
            updateFields([&](UserProfileFields& fields) { fields.deviceToken = token; });
            return true;
        }
    }
    // Reached when the body could not be encoded or the send returned non-zero; only the numeric
    // code is logged.
    CoreLog(tavix::ERROR, kComponent, "Failed to get device token from authentication code with error code %d", result);
    return false;
}

} // namespace orlex
