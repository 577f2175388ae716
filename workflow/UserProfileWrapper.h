// UserProfileWrapper: the one way the workflow reaches the signed-in user's profile and the sign-in
// operations. It forwards to the active back end, which is always the broker back end
// (ZorvikUserProfile); the product model's login-workflow number is recorded only.
//
// The getters of the profile values (user properties and access token for usage analytics, proxy
// credentials for the workflow) read a consistent copy under the profile's lock, so they may be called
// from any thread while a sign-in runs elsewhere.
#pragma once

#include "core/ContextParts.h"
#include "core/ESDMetaData.h"
#include "workflow/ZorvikUserProfile.h"

#include <string>

namespace orlex {

class UserProfileWrapper : public ContextUserProfile {
public:
    UserProfileWrapper();
    UserProfileWrapper(const UserProfileWrapper&) = delete;
    UserProfileWrapper& operator=(const UserProfileWrapper&) = delete;

    void initializeProfileWrapper(const ::LoginWorkflow loginWorkflow, const std::string& environment);
    void getProxyDetails(std::string& userName, std::string& password);
    void setProxyDetails(const std::string& userName, const std::string& password, bool remember);
    bool checkIfUserIsLoggedIn();
    std::string getLoginUrl(const std::string& locale);
    bool getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl);
    bool saveDeviceTokenAndGetUserProfile(const std::string& deviceToken);
    bool fetchAndSaveDeviceTokenFromCode(const std::string& code);
    void preserveLoginData();

    // Values read by usage analytics (empty until the sign-in has provided them).
    std::string getUserId() const { return profile().userId; }
    std::string getDeviceId() const { return profile().deviceId; }
    std::string getAccessToken() const { return profile().accessToken; }
    std::string getCountryCode() const { return profile().countryCode; }
    std::string getAccountType() const { return profile().accountType; }
    std::string getServiceCode() const { return profile().serviceCode; }
    std::string getServiceLevel() const { return profile().serviceLevel; }
    std::string getServiceStatus() const { return profile().serviceStatus; }
    std::string getClientId() const { return profile().clientId; }
    // Every value at once.
    UserProfileFields profile() const { return active_->fields(); }
    // The values usage events carry, from one copy (for the analytics).
    ContextUserValues userValues() const override;

    ::LoginWorkflow loginWorkflow() const { return loginWorkflow_; }

private:
    ZorvikUserProfile zorvikProfile_;
    BaseUserProfile* active_;
    ::LoginWorkflow loginWorkflow_ = 0;
};

} // namespace orlex
