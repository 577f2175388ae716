/*
 * Drives the sign-in broker to fill the user profile fields. Each request takes the connection
 * from the ZorvikWrapper singleton, and requests answered by notification first mark the active
 * request kind and reset the wrapper's event, then call the broker and wait with a timeout for a
 * callback to signal. Results that arrive by notification are read from the wrapper's result map:
 * the sign-in workflow under kWorkflowKey and the profile under kProfileKey. Synchronous answers,
 * such as the GUID, device IDs and proxy credentials, go straight into the fields through
 * updateFields. Broker failures become BrokerFailure exceptions or handleZorvikError log lines,
 * and each method catches and logs them itself.
 */
#include "workflow/ZorvikUserProfile.h"

#include "core/CoreLog.h"
#include "platform/ThreadIdentity.h"
#include "utility/EventUtils.h"
#include "utility/JSONUtils.h"
#include "workflow/SignInSettings.h"
#include "workflow/ZorvikWrapper.h"

#include <exception>
#include <map>

namespace orlex {

namespace {

constexpr const char* kComponent = "ZorvikUserProfile";
using orlex::core::CoreLog;
using zorvik::kZorvikNoError;

// The calling thread acts as the console user for the scope (the broker's per-user data).
using AsLoginUser = tavix::platform::ConsoleUserScope;

// Reads one member as a string; a missing member, or one that jsonGetValue cannot read, gives an
// empty string instead of a failure.
std::string Text(const Json::Value& json, const char* name) {
    std::string text;
    if (!JSONUtils::jsonGetValue(JSONUtils::getMember(json, name), text, "")) return {};
    return text;
}

// A broker request that failed without an error code of its own (no connection, a refused call).
struct BrokerFailure : std::exception {
    explicit BrokerFailure(int32_t c) : code(c) {}
    int32_t code;
    // what() gives the common text from ZorvikErrorText, not the broker's own errorMessage, and
    // that text is what the catch blocks log.
    const char* what() const noexcept override { return zorvik::ZorvikErrorText(code); }
};

// Turns a missing connection (the wrapper not initialised, or its broker released) into a
// BrokerFailure with kZorvikNotConnected, so callers can use the reference without a null check.
zorvik::ZorvikConnection& Controller() {
    zorvik::ZorvikConnection* connection = ZorvikWrapper::getInstance()->getController();
    if (!connection) throw BrokerFailure(zorvik::kZorvikNotConnected);
    return *connection;
}

// Used where a failed start means the awaited notification will not come: throwing skips the wait
// and goes straight to the caller's catch block.
void Require(int32_t code) {
    if (code != kZorvikNoError) throw BrokerFailure(code);
}

// The stored sign-in workflow as a result for the broker, with the given address suffix.
zorvik::ZorvikWorkflowResult StoredWorkflowResult(const std::string& suffix) {
    Json::Value json;
    JSONUtils::parse(ZorvikWrapper::getInstance()->getWorkflowresultFromMap(ZorvikWrapper::kWorkflowKey), json);
    zorvik::ZorvikWorkflowResult result;
    result.id = Text(json, "id");
    result.version = Text(json, "version");
    result.instanceId = Text(json, "instanceId");
    result.type = Text(json, "type");
    // The suffix is appended to the workflow's interceptUrl as a query: an interceptUrl U and a
    // device token T give U?device_token=T.
    result.resultUrl = Text(json, "interceptUrl") + suffix;
    return result;
}

} // namespace

// Freeing the singleton releases the broker connection, destroys the broker and unloads its
// library; a later getInstance builds a new, unconfigured wrapper.
ZorvikUserProfile::~ZorvikUserProfile() { ZorvikWrapper::freeInstance(); }

void ZorvikUserProfile::setEnvironment(const std::string& environment) {
    BaseUserProfile::setEnvironment(environment);
    // Clears the cached sign-in address so that getLoginUrl asks the broker again under the new
    // environment instead of returning one from the old environment.
    updateFields([](UserProfileFields& f) { f.loginUrl.clear(); });
    // Every environment that SignInEnvironmentFor does not map to Production becomes Stage.
    const auto env = workflow::SignInEnvironmentFor(environment) == workflow::SignInEnvironment::Production
                         ? zorvik::ZorvikEnvironment::Production
                         : zorvik::ZorvikEnvironment::Stage;
    const UserProfileFields f = fields();
    try {
        // The wrapper releases any earlier broker before loading a new one. Its false result is
        // not used here, so a failed load or configuration shows only later, as a
        // kZorvikNotConnected failure from Controller.
        ZorvikWrapper::getInstance()->initializeZorvikWrapper(env, f.appId, f.appVersion, f.clientId, f.clientSecret,
                                                             f.scope);
    } catch (...) {
        CoreLog(tavix::WARN, kComponent, "Exception raised executing initializeZorvikWrapper()");
    }
}

std::string ZorvikUserProfile::getLoginUrl(std::string) {
    // Held for the whole request so that the broker reads and writes the console user's data; the
    // scope ends when the method returns.
    AsLoginUser asUser;
    CoreLog(tavix::DEBUG, kComponent, "Preparing to get Trell Url from Zorvik");
    const std::string cached = fields().loginUrl;
    // A non-empty cached address is returned without contacting the broker. An empty one starts a
    // new sign-in; it is empty when never fetched, after setEnvironment, or after a failed
    // attempt.
    if (!cached.empty()) return cached;
    ZorvikWrapper* wrapper = ZorvikWrapper::getInstance();
    try {
        // Set before startSignIn because the workflow notification can arrive on a broker thread
        // right after the call, and _WorkflowReadyCallback stores the workflow only while
        // kLoginUrlRequest is active.
        wrapper->setActiveRequest(ZorvikWrapper::kLoginUrlRequest);
        wrapper->resetEvent();
        Require(Controller().startSignIn());
        std::string url;
        // The event is also set for an empty or unparsable workflow, so a signalled wait can still
        // leave url empty. In that case the map may still hold a workflow from an earlier sign-in.
        if (wrapper->waitForEvent(workflow::CurrentSignInTimings().loginUrlWaitMs) == TavixUtils::kWaitSignaled) {
            Json::Value json;
            if (JSONUtils::parse(wrapper->getWorkflowresultFromMap(ZorvikWrapper::kWorkflowKey), json))
                url = Text(json, "entryUrl");
        } else {
            CoreLog(tavix::WARN, kComponent, "Wait timed out while getting Trell Url from Zorvik");
        }
        // The address is cached even when empty, for example after a timeout, so the next call
        // tries the broker again.
        updateFields([&](UserProfileFields& f) { f.loginUrl = url; });
        return url;
    } catch (const std::exception& e) {
        CoreLog(tavix::WARN, kComponent, "Exception raised executing getLoginUrl(): %s", e.what());
    }
    // Reached only after an exception; the field was empty when this call began.
    return fields().loginUrl;
}

// The GUID alone decides the answer, and the two device IDs are refreshed either way.
bool ZorvikUserProfile::checkIfUserLoggedIn() {
    AsLoginUser asUser;
    CoreLog(tavix::DEBUG, kComponent, "Checking whether the User is Logged in via Zorvik");
    getCurrentUserGUID();
    getDeviceID();
    getAuridDeviceID();
    // If the GUID request failed, userId keeps its earlier value, and that value can still report
    // a signed-in user. The profile fetch that follows does not change the return value.
    if (!fields().userId.empty()) {
        getAuridProfile();
        return true;
    }
    CoreLog(tavix::INFO, kComponent, "Empty Person Guid is received from Zorvik. The User is not logged In");
    return false;
}

void ZorvikUserProfile::getCurrentUserGUID() {
    CoreLog(tavix::INFO, kComponent, "Getting personGuid from Zorvik");
    try {
        std::string guid;
        // Require makes a broker error skip the update, so userId keeps its last value; an empty
        // GUID (nobody signed in) is stored as empty.
        Require(Controller().currentUserGuid(guid));
        updateFields([&](UserProfileFields& f) { f.userId = guid; });
    } catch (const std::exception& e) {
        CoreLog(tavix::WARN, kComponent, "Exception raised executing getCurrentUserGUID(): %s", e.what());
    }
}

// Calls the given connection member through a member pointer and writes the answer into the given
// field, so both device identifiers share one error path. A broker code is logged through
// handleZorvikError and leaves the field unchanged, while an empty answer that succeeds is stored
// and logged with emptyLine.
void ZorvikUserProfile::readDeviceId(const char* request, int32_t (zorvik::ZorvikConnection::*ask)(std::string&),
                                     std::string UserProfileFields::*field, const char* emptyLine) {
    try {
        std::string id;
        const int32_t code = (Controller().*ask)(id);
        if (code != kZorvikNoError) return handleZorvikError(request, code);
        updateFields([&](UserProfileFields& f) { f.*field = id; });
        if (id.empty()) CoreLog(tavix::WARN, kComponent, "%s", emptyLine);
    } catch (const std::exception& e) {
        CoreLog(tavix::WARN, kComponent, "Exception raised executing %s(): %s", request, e.what());
    }
}

void ZorvikUserProfile::getDeviceID() {
    readDeviceId("getDeviceID", &zorvik::ZorvikConnection::deviceId, &UserProfileFields::deviceId,
                 "Empty device Details received from Zorvik");
}

void ZorvikUserProfile::getAuridDeviceID() {
    readDeviceId("getAuridDeviceID", &zorvik::ZorvikConnection::auridDeviceId, &UserProfileFields::auridDeviceId,
                 "Empty Aurid device ID received from Zorvik");
}

bool ZorvikUserProfile::initWithDeviceTokenAndGetUserProfile(const std::string& deviceToken) {
    AsLoginUser asUser;
    // An empty token is refused without touching the fields. Otherwise the token is kept in
    // deviceToken for storeDeviceTokenAndGetUserProfile, and the outcome of authorisation does not
    // change the true result.
    if (deviceToken.empty()) {
        CoreLog(tavix::WARN, kComponent, "Empty device token received in Zorvik");
        return false;
    }
    updateFields([&](UserProfileFields& f) { f.deviceToken = deviceToken; });
    authDeviceTokenAndGetUserProfile();
    return true;
}

bool ZorvikUserProfile::storeDeviceTokenAndGetUserProfile() {
    AsLoginUser asUser;
    // Repeats the authorisation with the token kept by initWithDeviceTokenAndGetUserProfile; with
    // no token kept it does nothing and still returns true.
    if (!fields().deviceToken.empty()) authDeviceTokenAndGetUserProfile();
    return true;
}

void ZorvikUserProfile::authDeviceTokenAndGetUserProfile() {
    CoreLog(tavix::INFO, kComponent,
            "Authorizing Login Workflow with Device Token and user's Aurid Profile from Zorvik");
    ZorvikWrapper* wrapper = ZorvikWrapper::getInstance();
    try {
        zorvik::ZorvikConnection& connection = Controller();
        // authorize is synchronous, so its code is checked directly; it uses the workflow that
        // getLoginUrl stored in the map.
        const int32_t code = connection.authorize(StoredWorkflowResult("?device_token=" + fields().deviceToken));
        if (code != kZorvikNoError) return handleZorvikError("authorize", code);
        // The notification that follows continueWorkflow may be a workflow or a profile
        // notification, and both callbacks set the event while kContinueRequest is active.
        wrapper->setActiveRequest(ZorvikWrapper::kContinueRequest);
        wrapper->resetEvent();
        Require(connection.continueWorkflow(StoredWorkflowResult("?workflow_completed=true")));
        // The profile is requested only after the workflow has continued; a timeout leaves the
        // profile fields unchanged.
        if (wrapper->waitForEvent(workflow::CurrentSignInTimings().continueWaitMs) == TavixUtils::kWaitSignaled)
            getAuridProfile();
        else
            CoreLog(tavix::WARN, kComponent,
                    "Wait timed out while continuing Zorvik workflow after Process Authorization.");
    } catch (const std::exception&) {
        CoreLog(tavix::WARN, kComponent, "Exception raised executing authDeviceTokenAndGetUserProfile()");
    }
}

void ZorvikUserProfile::getAuridProfile() {
    ZorvikWrapper* wrapper = ZorvikWrapper::getInstance();
    try {
        CoreLog(tavix::INFO, kComponent, "Getting Aurid Profile of User from Zorvik");
        // The access-token callback stores the profile and signals only while kAccessTokenRequest
        // is active, so the kind must be set before requestAccessToken.
        wrapper->setActiveRequest(ZorvikWrapper::kAccessTokenRequest);
        wrapper->resetEvent();
        Require(Controller().requestAccessToken());
        if (wrapper->waitForEvent(workflow::CurrentSignInTimings().profileWaitMs) != TavixUtils::kWaitSignaled) {
            CoreLog(tavix::WARN, kComponent, "Wait timed out while fetching User's Aurid Profile from Zorvik");
            return;
        }
        // A workflow notification can also set the event during this wait, and the text read here
        // is then empty, which setUserProfileJson ignores.
        const std::string profile = wrapper->getWorkflowresultFromMap(ZorvikWrapper::kProfileKey);
        getDeviceID();
        getAuridDeviceID();
        setUserProfileJson(profile);
        // The key stays in the map with empty text, so a later request cannot read this profile
        // again as if it were new.
        wrapper->removeWorkflowresultFromMap(ZorvikWrapper::kProfileKey);
    } catch (const std::exception& e) {
        CoreLog(tavix::WARN, kComponent, "Exception raised executing getAuridProfile(): %s", e.what());
    }
}

void ZorvikUserProfile::setUserProfileJson(const std::string& text) {
    if (text.empty()) {
        CoreLog(tavix::INFO, kComponent, "Empty User profile json receieved");
        return;
    }
    // The raw text is kept even when it fails to parse; only parsed text updates the other fields.
    updateFields([&](UserProfileFields& f) { f.userProfileJson = text; });
    Json::Value json;
    if (!JSONUtils::parse(text, json)) return;
    std::map<std::string, std::string> account;
    const Json::Value& accounts = JSONUtils::getMember(json, "serviceAccounts");
    // Only the first service account is read; with no accounts the three service fields become
    // empty.
    if (accounts.isArray() && !accounts.empty()) JSONUtils::jsonGetMap(accounts[0u], account, "");
    auto value = [&](const char* name) {
        auto it = account.find(name);
        return it == account.end() ? std::string() : it->second;
    };
    // All derived fields are replaced in one update, so a member missing from the profile clears
    // its earlier value instead of keeping it.
    updateFields([&](UserProfileFields& f) {
        f.authId = Text(json, "authId");
        f.userId = Text(json, "userId");
        f.email = Text(json, "email");
        f.accessToken = Text(json, "access_token");
        f.countryCode = Text(json, "countryCode");
        f.accountType = Text(json, "account_type");
        f.serviceLevel = value("serviceLevel");
        f.serviceStatus = value("serviceStatus");
        f.serviceCode = value("serviceCode");
    });
}

void ZorvikUserProfile::setProxyDetails(const std::string& userName, const std::string& password, bool remember) {
    AsLoginUser asUser;
    // The base class stores the details in the fields first; setProxyCredentials then sends those
    // stored fields, not these arguments, to the broker.
    BaseUserProfile::setProxyDetails(userName, password, remember);
    setProxyCredentials(remember);
}

void ZorvikUserProfile::setProxyCredentials(bool remember) {
    AsLoginUser asUser;
    CoreLog(tavix::INFO, kComponent, "Setting Proxy for Zorvik Workflow");
    try {
        const UserProfileFields f = fields();
        // A broker error is only logged; the fields keep the new details either way.
        handleZorvikError("setProxyCredentials",
                          Controller().setProxyCredentials(f.proxyUserName, f.proxyPassword, remember));
    } catch (const std::exception& e) {
        CoreLog(tavix::WARN, kComponent, "Exception raised executing setProxyCredentials(): %s", e.what());
    }
}

void ZorvikUserProfile::getProxyDetails() {
    AsLoginUser asUser;
    // Runs as the console user because the remembered credentials live in that user's broker data.
    getProxyCredentials();
}

void ZorvikUserProfile::getProxyCredentials() {
    try {
        std::string userName, password;
        const int32_t code = Controller().storedProxyCredentials(userName, password);
        // kZorvikNoData (nothing stored) is logged like any other code and leaves the proxy fields
        // as they were.
        if (code != kZorvikNoError) return handleZorvikError("getProxyCredentials", code);
        updateFields([&](UserProfileFields& f) {
            f.proxyUserName = userName;
            f.proxyPassword = password;
        });
    } catch (const std::exception& e) {
        CoreLog(tavix::WARN, kComponent, "Exception raised executing getProxyCredentials(): %s", e.what());
    }
}

void ZorvikUserProfile::handleZorvikError(const std::string& requestName, int32_t errorCode) {
    if (errorCode == kZorvikNoError) return;
    // The wrapper gives the broker's own text for the code, or the common text from
    // ZorvikErrorText when no broker is loaded.
    const std::string message = ZorvikWrapper::getInstance()->errorMessage(errorCode);
    CoreLog(tavix::WARN, kComponent, "Error Code received while executing Zorvik Function: %s Zorvik Error Message: %s",
            requestName.c_str(), message.c_str());
}

} // namespace orlex
