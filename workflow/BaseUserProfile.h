// BaseUserProfile: the signed-in user's profile and the sign-in client data of one environment, with
// the two requests the installer makes to the identity services itself: the addresses of the browser
// sign-in (delegation service) and the exchange of an authorisation code for a device token (identity
// service). A back end derived from it (ZorvikUserProfile) obtains everything else from the sign-in
// broker.
//
// The profile's texts live in one UserProfileFields record guarded by a lock: the workflow thread, the
// thread that delivers the sign-in completion messages and usage analytics read and write them at
// different times, and a reader always gets a consistent copy (fields()).
//
// Decisions of this implementation:
// - Client ids, client secrets, application id, scope, service hosts and the redirect address are
//   deployment settings (workflow/SignInSettings.h); secrets, tokens and codes are never logged.
// - The code exchange sends a standard form body: every value is percent-encoded, so a code holding
//   "&" or "=" cannot add or override fields of the request.
#pragma once

#include <mutex>
#include <string>

namespace orlex {

struct UserProfileFields {
    std::string loginUrl;
    std::string identityServiceUrl;
    std::string delegationServiceUrl;
    std::string clientId;
    std::string clientSecret;
    std::string scope;
    std::string webClientId;
    std::string webScope;
    std::string webClientSecret;
    std::string userId;
    std::string authId;
    std::string deviceId;
    std::string auridDeviceId;
    std::string deviceToken;
    std::string userProfileJson;
    std::string proxyUserName;
    std::string proxyPassword;
    std::string appId;
    std::string appVersion;
    std::string environment;
    std::string email;
    std::string accessToken;
    std::string countryCode;
    std::string accountType;
    std::string serviceCode;
    std::string serviceLevel;
    std::string serviceStatus;
};

class BaseUserProfile {
public:
    BaseUserProfile() = default;
    virtual ~BaseUserProfile();
    BaseUserProfile(const BaseUserProfile&) = delete;
    BaseUserProfile& operator=(const BaseUserProfile&) = delete;

    virtual void setEnvironment(const std::string& environment);
    virtual void setProxyDetails(const std::string& userName, const std::string& password, bool remember);
    // The browser sign-in addresses; true only when both are non-empty (the outputs keep what was read).
    virtual bool getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl);
    // Exchanges the code for a device token; true when the service answered with JSON (the token may be
    // empty). deviceToken is replaced only on success.
    virtual bool fetchAndSetDeviceTokenFromCode(const std::string& code);
    virtual bool storeDeviceTokenAndGetUserProfile() = 0;
    virtual std::string getLoginUrl(std::string locale) = 0;
    virtual bool checkIfUserLoggedIn() = 0;
    virtual bool initWithDeviceTokenAndGetUserProfile(const std::string& deviceToken) = 0;
    virtual void getProxyDetails() = 0;

    // A copy of every field, taken under the lock.
    UserProfileFields fields() const;

    static constexpr const char* kAppVersion = "5.7.0.1307";

protected:
    // Changes fields under the lock; `change` must not call back into the profile.
    template <typename Change>
    void updateFields(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(fields_);
    }

private:
    mutable std::mutex mutex_;
    UserProfileFields fields_;
};

// The form body of the code exchange, every value percent-encoded (exposed for tests).
std::string DeviceTokenRequestBody(const std::string& auridDeviceId, const std::string& code,
                                   const std::string& webClientId, const std::string& webClientSecret);

} // namespace orlex
