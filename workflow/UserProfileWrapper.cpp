/*
 * Forwards every profile and sign-in call to active_. The constructor and initializeProfileWrapper
 * both point active_ at the embedded zorvikProfile_, and the wrapper itself keeps only the
 * login-workflow number. Readers take one fields() copy per call and map it onto the caller's
 * structure.
 */
#include "workflow/UserProfileWrapper.h"

#include "core/CoreLog.h"

namespace orlex {

UserProfileWrapper::UserProfileWrapper() : active_(&zorvikProfile_) {}

void UserProfileWrapper::initializeProfileWrapper(const ::LoginWorkflow loginWorkflow, const std::string& environment) {
    loginWorkflow_ = loginWorkflow;
    // active_ is reset before setEnvironment, so a repeated initialise still configures the same
    // embedded back end.
    active_ = &zorvikProfile_;
    orlex::core::CoreLog(tavix::INFO, "UserProfileWrapper", "Zorvik Workflow is enabled");
    active_->setEnvironment(environment);
}

void UserProfileWrapper::getProxyDetails(std::string& userName, std::string& password) {
    // The back end is asked to load its proxy details first, so that the fields() copy taken next
    // reflects them. Both names then come from that single copy.
    active_->getProxyDetails();
    const UserProfileFields f = active_->fields();
    userName = f.proxyUserName;
    password = f.proxyPassword;
}

ContextUserValues UserProfileWrapper::userValues() const {
    // One copy feeds every value, so the user values sent for analytics come from the same moment
    // even while a sign-in changes the profile.
    const UserProfileFields f = active_->fields();
    ContextUserValues values;
    values.userId = f.userId;
    values.deviceId = f.deviceId;
    values.accessToken = f.accessToken;
    values.countryCode = f.countryCode;
    values.accountType = f.accountType;
    values.serviceCode = f.serviceCode;
    values.serviceLevel = f.serviceLevel;
    values.serviceStatus = f.serviceStatus;
    values.clientId = f.clientId;
    return values;
}

void UserProfileWrapper::setProxyDetails(const std::string& userName, const std::string& password, bool remember) {
    active_->setProxyDetails(userName, password, remember);
}

bool UserProfileWrapper::checkIfUserIsLoggedIn() { return active_->checkIfUserLoggedIn(); }

std::string UserProfileWrapper::getLoginUrl(const std::string& locale) { return active_->getLoginUrl(locale); }

bool UserProfileWrapper::getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl) {
    return active_->getWebSSOUrls(locale, internalUrl, externalUrl);
}

bool UserProfileWrapper::saveDeviceTokenAndGetUserProfile(const std::string& deviceToken) {
    return active_->initWithDeviceTokenAndGetUserProfile(deviceToken);
}

bool UserProfileWrapper::fetchAndSaveDeviceTokenFromCode(const std::string& code) {
    // The token is stored and the profile fetched only after the code exchange succeeds. The
    // store's own outcome is not checked, so true means only that the exchange worked.
    if (!active_->fetchAndSetDeviceTokenFromCode(code)) return false;
    active_->storeDeviceTokenAndGetUserProfile();
    return true;
}

// Stores the device token the back end already holds, without another code exchange.
void UserProfileWrapper::preserveLoginData() { active_->storeDeviceTokenAndGetUserProfile(); }

} // namespace orlex
