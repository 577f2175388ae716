// ZorvikUserProfile: the back end of UserProfileWrapper that obtains the sign-in address, the user's
// profile and access token, the device identifiers and the remembered proxy credentials from the
// sign-in broker (through ZorvikWrapper).
//
// Requests that read or write the user's broker data run as the console user: the calling thread
// (only that thread) switches to the console user for the request (platform ConsoleUserScope), so
// the broker's per-user files belong to that user even when Install runs as root.
//
// Every wait is bounded by a timing setting (workflow/SignInSettings.h). No request throws to the
// caller: broker errors are logged and leave the fields not yet changed as they were.
#pragma once

#include "workflow/BaseUserProfile.h"
#include "workflow/ZorvikBroker.h"

#include <cstdint>
#include <string>

namespace orlex {

class ZorvikUserProfile : public BaseUserProfile {
public:
    ZorvikUserProfile() = default;
    ~ZorvikUserProfile() override;

    void setEnvironment(const std::string& environment) override;
    void setProxyDetails(const std::string& userName, const std::string& password, bool remember) override;
    bool storeDeviceTokenAndGetUserProfile() override;
    std::string getLoginUrl(std::string locale) override;
    bool checkIfUserLoggedIn() override;
    bool initWithDeviceTokenAndGetUserProfile(const std::string& deviceToken) override;
    void getProxyDetails() override;

    void setProxyCredentials(bool remember);
    void authDeviceTokenAndGetUserProfile();
    void getCurrentUserGUID();
    void getAuridProfile();
    void getDeviceID();
    void getAuridDeviceID();
    void getProxyCredentials();
    void setUserProfileJson(const std::string& text);
    void handleZorvikError(const std::string& requestName, int32_t errorCode);

private:
    // One device identifier from the broker into its field.
    void readDeviceId(const char* request, int32_t (zorvik::ZorvikConnection::*ask)(std::string&),
                      std::string UserProfileFields::*field, const char* emptyLine);
};

} // namespace orlex
