// States of the parent's workflow: sign-in, feature flags, the data-collection notice and the install
// options.
//
// Sign-in never stops a run by itself: a silent run, an empty sign-in address or a declined sign-in
// continue with code 2 or 3 and the mode's table decides. The file formats of the notice and of the
// desktop application's preferences are in WorkflowPreferenceFiles.h, the feature request in
// FeatureRequest.h.
#include "workflow/WorkflowStates.h"

#include "analytics/AnalyticsManager.h"
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/FeatureFlags.h"
#include "core/KSBSUtils.h"
#include "core/MessageData.h"
#include "workflow/FeatureRequest.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowStateSupport.h"
#include "workflow/WorkflowPreferenceFiles.h"

#include <map>

using orlex::core::CoreLog;

namespace WorkflowStates {
namespace {

// Component tag passed to every CoreLog call in this file.
constexpr const char* kComponent = "WorkflowManager";

using support::Manager;
using support::ShowAndWait;

// A silent run cannot show a sign-in screen: it goes on with code 2 (true) without one.
bool PassSilently(WorkflowManager& manager) {
    // A missing configuration counts as not silent, and only the exact value "true" of isSilent
    // makes the run silent.
    if (!manager.config() || manager.config()->getValueForKey("isSilent") != "true") return false;
    CoreLog(tavix::INFO, kComponent, "Cannot show SignIn Screen as the workflow is Silent, continuing the workflow");
    // The code is stored as well as returned, so the manager's stored event code and the state's
    // result agree when the caller picks the next edge.
    manager.setEventCode(kEventContinue);
    return true;
}

// Without a configuration the locale is empty, and that empty string is what the login URL and the
// notice record receive.
std::string AppLocale(WorkflowManager& manager) {
    return manager.config() ? manager.config()->getAppLocale() : std::string();
}

// The sign-in screens' common end: a proxy error shows the proxy alert, whose answer runs the state
// again with the new credentials.
int32_t AfterSignInScreen(WorkflowManager& manager) {
    // The code is read after the user's action, so it holds whatever was set while waiting. Any
    // code other than the proxy error is returned as it stands.
    if (manager.eventCode() == kEventProxyError) {
        manager.sendMessage(VIEW, "showProxyAlert", "");
        manager.waitUserAction();
    }
    return manager.eventCode();
}

} // namespace

int32_t checkUserLoggedIn(void* context) {
    WorkflowManager& manager = Manager(context);
    // The login check is folded into one of two codes, which are stored and returned so the table
    // can branch on signed in or not signed in.
    manager.setEventCode(manager.profileWrapper().checkIfUserIsLoggedIn() ? kEventSignedIn : kEventNotSignedIn);
    return manager.eventCode();
}

int32_t showSignInScreen(void* context) {
    WorkflowManager& manager = Manager(context);
    if (PassSilently(manager)) return kEventContinue;
    const std::string loginUrl = manager.profileWrapper().getLoginUrl(AppLocale(manager));
    // An empty login URL never shows a screen. The state ends with the offline code, and the table
    // decides where an offline sign-in goes.
    if (loginUrl.empty()) {
        CoreLog(tavix::WARN, kComponent, "Empty Trell Url received from Zorvik, continuing the workflow");
        manager.setEventCode(kEventOffline);
        return kEventOffline;
    }
    // Continue is stored before the screen is shown, so if nothing during the wait changes the
    // code, the state ends with continue.
    manager.setEventCode(kEventContinue);
    std::string data;
    getMessageXMLForData(data, "loginURL", loginUrl);
    manager.sendMessage(VIEW, "showAuridScreen", data);
    manager.waitUserAction();
    return AfterSignInScreen(manager);
}

int32_t showBrowserSignInScreen(void* context) {
    WorkflowManager& manager = Manager(context);
    if (PassSilently(manager)) return kEventContinue;
    const std::string locale = AppLocale(manager);
    // The login URL is only tested for emptiness here and then discarded. The browser screen is
    // sent the WebSSO URLs instead.
    if (manager.profileWrapper().getLoginUrl(locale).empty()) {
        CoreLog(tavix::ERROR, kComponent,
                "Empty Trell Url received from Zorvik, browser sign-in failed continuing the workflow");
        manager.setEventCode(kEventOffline);
        return kEventOffline;
    }
    std::string internalUrl, externalUrl;
    // getWebSSOUrls fills both URLs. A false result ends the state with the offline code, the same
    // as an empty login URL.
    if (!manager.profileWrapper().getWebSSOUrls(locale, internalUrl, externalUrl)) {
        CoreLog(tavix::ERROR, kComponent,
                "Failed to retreive WebSSO Urls, browser sign-in failed continuing the workflow");
        manager.setEventCode(kEventOffline);
        return kEventOffline;
    }
    manager.setEventCode(kEventContinue);
    // The external URL goes under auridBrowserURL and the internal one under auridScreenURL.
    manager.sendMessage(VIEW, "showBrowserAuridScreen",
                        support::Data({{"auridBrowserURL", externalUrl}, {"auridScreenURL", internalUrl}}));
    manager.waitUserAction();
    return AfterSignInScreen(manager);
}

int32_t showSignInErrorAlert(void* context) { return ShowAndWait(Manager(context), "showSignInFailAlert"); }

int32_t storeDeviceTokenAndProxyCredentials(void* context) {
    WorkflowManager& manager = Manager(context);
    // Login data is preserved on every pass. Proxy credentials are saved only when rememberProxy
    // is exactly "true", and the state leaves the event code unchanged.
    manager.profileWrapper().preserveLoginData();
    if (manager.rememberProxy() == "true") {
        CoreLog(tavix::DEBUG, kComponent, "Saving proxy credentials");
        manager.profileWrapper().setProxyDetails(manager.proxyUserName(), manager.proxyPassword(), true);
    }
    return manager.eventCode();
}

int32_t fetchFeaturesData(void* context) {
    WorkflowManager& manager = Manager(context);
    ConfigXml* config = manager.config();
    // Without a configuration there is no service URL, so the fetch is skipped and the current
    // code passes through.
    if (!config) return manager.eventCode();
    std::string features;
    // Proxy credentials come from the configuration keys, not from the manager's proxy fields. The
    // timeout comes from the shared timing settings.
    const int result = orlex::workflow::FetchFeaturesData(
        config->getFeatureServiceUrl(), manager.profileWrapper().getAccessToken(),
        config->getValueForKey("proxyUserName"), config->getValueForKey("proxyPassword"), features,
        WorkflowManager::GetTiming().featureRequestTimeoutSec);
    CoreLog(tavix::TRACE, kComponent, "sendHTTPRequest response: %d", result);
    // Any non-zero result stores an empty feature string, so later readers see no features rather
    // than an earlier value. The workflow's path does not change.
    if (result != 0) {
        manager.setFeaturesData("");
        CoreLog(tavix::WARN, kComponent, "Unable to fetch features data from server. Error code: %d", result);
        return manager.eventCode();
    }
    manager.setFeaturesData(features);
    const SingleProductData* product = manager.productModel() ? manager.productModel()->getCurrentProduct() : nullptr;
    // With no model or no current product, the flags are checked against an empty code.
    const std::string qadraCode = product ? product->getQadraCode() : std::string();
    if (AnalyticsManager* analytics = manager.analytics()) {
        // Each entry of kFeatureFlagProperties adds one analytics parameter, "true" or "false",
        // under its ETS and ingest names.
        for (const auto& flag : orlex::workflow::kFeatureFlagProperties) {
            const bool on = KS::KSUtilGetIsFeatureFlagEnabledForQadraCode(features, qadraCode, flag.flag);
            analytics->addEventParamAnalytics(flag.etsName, flag.ingestName, on ? "true" : "false");
        }
    }
    return manager.eventCode();
}

int32_t checkForPII(void* context) {
    WorkflowManager& manager = Manager(context);
    // Only the web-download install mode looks the product up in the catalogue and sends the view
    // the resolved version. The version is empty when no product is current.
    if (manager.mode() == ZeltInstallMode) {
        resolveProductFromCatalogue(manager);
        // The catalogue may have resolved another version of the product: the view shows that one.
        const SingleProductData* product =
            manager.productModel() ? manager.productModel()->getCurrentProduct() : nullptr;
        std::string data;
        getMessageXMLForData(data, "updatedVantelVersion", product ? product->getVantelVersion() : std::string());
        manager.sendMessage(VIEW, "updateVantelVersion", data);
    }
    std::string path;
    // A missing notice path or an unaccepted notice both lead to the notice screen. These codes
    // are returned without being stored in the manager.
    if (!orlex::workflow::DataCollectionNoticePath(path)) return kEventShowPII;
    if (!orlex::workflow::IsDataCollectionNoticeAccepted(path)) return kEventShowPII;
    if (manager.analytics()) manager.analytics()->createAndSendPIIEvent(DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED, "");
    return kEventPIIAccepted;
}

int32_t showPIIScreen(void* context) {
    WorkflowManager& manager = Manager(context);
    // A hidden notice screen ends the state with the default edge and shows nothing.
    if (manager.config() && manager.config()->isHidePIIScreen()) return kEventDefault;
    return ShowAndWait(manager, "showPIIScreen");
}

void savePIIPreference(WorkflowManager& manager, const std::string& buttonLabel) {
    // The consent event is sent before the path lookup, so it goes out even when the file cannot
    // be written.
    if (manager.analytics()) manager.analytics()->createAndSendPIIEvent(DATA_COLLECTION_CONSENT_ACCEPTED, buttonLabel);
    std::string path;
    if (!orlex::workflow::DataCollectionNoticePath(path)) {
        CoreLog(tavix::ERROR, kComponent, "Save PII failed - File: %s", path.c_str());
        return;
    }
    const orlex::UserProfileFields profile = manager.profileWrapper().profile();
    // The record holds the profile's email, user id and auth id, the app locale and the label of
    // the button the user pressed.
    orlex::workflow::WriteDataCollectionNotice(
        path, {profile.email, profile.userId, profile.authId, AppLocale(manager), buttonLabel});
}

int32_t showMainScreen(void* context) {
    WorkflowManager& manager = Manager(context);
    // Unlike the other screens, the main screen is sent without waiting for the user, and the
    // current code passes through.
    manager.sendMessage(VIEW, "showMainScreen", "");
    return manager.eventCode();
}

int32_t showInstallOptionScreen(void* context) {
    WorkflowManager& manager = Manager(context);
    // The option screen is shown only when the configuration asks for it. Otherwise the default
    // edge is taken.
    if (!manager.config() || !manager.config()->isShowInstallOptions()) return kEventDefault;
    return ShowAndWait(manager, "showInstallOptionScreen");
}

int32_t showSuiteInstallOptionScreen(void* context) {
    WorkflowManager& manager = Manager(context);
    if (!manager.config() || !manager.config()->isShowInstallOptions()) return kEventDefault;
    return ShowAndWait(manager, "showSuiteOptionsScreen");
}

int32_t readMirelPreferences(void* context) {
    WorkflowManager& manager = Manager(context);
    ConfigXml* config = manager.config();
    // Preferences are read only when the option screen is not shown. Every lookup failure returns
    // the unchanged code and leaves the configuration alone.
    if (!config || config->isShowInstallOptions()) return manager.eventCode();
    const orlex::UserProfileFields profile = manager.profileWrapper().profile();
    std::string name, folder;
    if (!orlex::workflow::MirelPreferencesFileName(profile.authId, profile.userId, name)) return manager.eventCode();
    if (!getMirelPreferencesFilePath(folder)) return manager.eventCode();
    std::string location, language;
    if (orlex::workflow::ReadMirelPreferences(folder + name, location, language)) {
        // Only non-empty values overwrite the configured install location and language.
        if (!location.empty()) config->setProductInstallLocation(location);
        if (!language.empty()) config->setProductInstallLanguage(language);
    }
    return manager.eventCode();
}

} // namespace WorkflowStates
