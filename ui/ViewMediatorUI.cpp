/*
 * Connects the install workflow to an HTML page shown by a host window. Workflow messages arrive
 * on any thread through handleMessage, are posted to the main thread and are translated into page
 * messages, views and alerts. Page messages come back through handleMessageFromView as JSON, are
 * converted to XML and are forwarded to the workflow or handled locally. The atomic flags
 * uiLoaded_ and quitting_ control which workflow messages are accepted. The sign-in flags track
 * the state of the sign-in views. errorState_ and pathErrorState_ keep the last alert shown so
 * that it can be shown again after a quit confirmation or a warning. Error analytics go out with
 * each alert, and cancel analytics go out only when no error event was sent.
 */
#include "ui/ViewMediatorUI.h"

#include "analytics/AnalyticsManager.h"
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/DeploymentSettings.h"
#include "core/ESDMetaData.h"
#include "core/KSPIMDBHelper.h"
#include "core/MessageData.h"
#include "core/SinglePackageData.h"
#include "core/SingleProductData.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

#include <map>
#include <vector>

using orlex::core::CoreLog;

namespace {

const char* const kComponent = "ViewMediatorUI";
// Joins the update description and each dependency description into one string, which the page
// splits again.
const char* const kUpdateSeparator = "#@##@#";

// The page receives booleans as the strings "true" and "false", not as JSON booleans.
const char* Flag(bool value) { return value ? "true" : "false"; }

// Messages whose data carries the proxy credentials.
bool CarriesSecret(const std::string& name) {
    return name == "setProxyCredentials" || name == "proxyAlertLoginButtonClicked";
}

std::string Loggable(const std::string& name, const std::string& data) {
    // Only a payload that is not empty is masked, so an empty credential message still logs as
    // empty.
    return CarriesSecret(name) && !data.empty() ? std::string("****") : data;
}

// An empty indentation makes the writer produce single-line JSON, so each message stays on one log
// line.
std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// http and https addresses only, compared without regard to letter case.
bool IsWebAddress(const std::string& url) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return (lower.rfind("http://", 0) == 0 && url.size() > 7) || (lower.rfind("https://", 0) == 0 && url.size() > 8);
}

} // namespace

ViewMediatorUI::ViewMediatorUI(MessageGateway* gateway, ConfigXml* config, ApplicationMode mode,
                               AnalyticsManager* analytics, ESDMetaData* productModel, HtmlMediatorHost* host)
    : ViewMediatorBase(gateway, config, mode, analytics, productModel), host_(host) {
    // Uninstall starts with the close button locked; setUILoaded applies the lock once the page is
    // up.
    closeButtonLock_ = mode == ESDUninstallMode;
}

ViewMediatorUI::~ViewMediatorUI() {
    // The flag is set by loadUI before extraction, so a folder that was only partly made is
    // removed as well.
    if (resourcesPrepared_) RemoveTempLocation();
}

void ViewMediatorUI::loadUI() {
    try {
        // Set before extraction so that a throw midway still lets the destructor remove what was
        // made.
        resourcesPrepared_ = true;
        extractHtmlResources();
        copyProductSpecificResources();
        if (!setPermissionsOnOSF())
            CoreLog(40, kComponent, "Failed to set access permissions for some files/directories in OSF");
    } catch (...) {
        CoreLog(50, kComponent, "Failed to load UI");
        // An exit code already set by the workflow is kept.
        if (exitCode() == 0) setExitCode(1);
        sendMessage(WORKFLOW, "uiLoadError", "");
        return;
    }
    int result = 1;
    try {
        // A non-zero result or an exception from the host both count as a failed run.
        result = host_->runApplication();
    } catch (...) {
        result = 1;
    }
    if (result != 0) {
        CoreLog(50, kComponent, "Failed to load UI");
        if (exitCode() == 0) setExitCode(1);
        // uiLoadError is sent only when UILoaded never went out; after setUILoaded the workflow
        // has already heard that the UI came up.
        if (!uiLoaded_.load()) sendMessage(WORKFLOW, "uiLoadError", "");
    }
    // Cleared after the run, so workflow messages that arrive after the window has gone are
    // dropped by handleMessage.
    uiLoaded_.store(false);
}

bool ViewMediatorUI::mapLocaleResource(const std::string& content) {
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    // Text that does not parse, or that is not a JSON object, leaves the earlier localization in
    // place.
    if (!reader->parse(content.data(), content.data() + content.size(), &value, &errors) || !value.isObject())
        return false;
    localization_ = value;
    return true;
}

std::string ViewMediatorUI::getLocalizationStringForKey(const std::string& key) const {
    // Expects entries of the form {"key": {"message": "text"}}; anything else gives "", which
    // getMainWindowTitle treats as no entry.
    if (!localization_.isObject() || !localization_.isMember(key)) return "";
    const Json::Value& entry = localization_[key];
    if (!entry.isObject() || !entry["message"].isString()) return "";
    return entry["message"].asString();
}

std::string ViewMediatorUI::getHtmlResourceforKey(const std::string& key) const {
    const Json::Value& map = resourceMap();
    // A missing key or a value that is not a string gives an empty resource path.
    if (!map.isObject() || !map[key].isString()) return "";
    return map[key].asString();
}

// ---------------------------------------------------------------------------------------------------
// Workflow messages

void ViewMediatorUI::handleMessage(const std::string& name, const std::string& data) {
    // Messages are dropped before the page has reported documentReady and after "quit"; the
    // credential data stays masked in this log line.
    if (!uiLoaded_.load() || quitting_.load()) {
        CoreLog(40, kComponent,
                "Failed to handle message from message gateway. UI not loaded. Message: '%s' MessageData: '%s'",
                name.c_str(), Loggable(name, data).c_str());
        return;
    }
    // Set on the calling thread before posting, so messages arriving while the quit is still
    // queued are already refused.
    if (name == "quit") quitting_.store(true);  // nothing after it is accepted
    // name and data are captured by value, because the caller's strings may not outlive the posted
    // task.
    host_->postToMainThread([this, name, data] { handleWorkflowMessage(name, data); });
}

void ViewMediatorUI::handleWorkflowMessage(const std::string& name, const std::string& data) {
    CoreLog(20, kComponent, "Handle message from message gateway. Message: '%s' MessageData: '%s'", name.c_str(),
            Loggable(name, data).c_str());
    // Computed once per message and passed to the error tables, which choose the alert or action
    // from it.
    const ErrorContext context = errorContext();
    if (name == "setProxyCredentials") {
        setProxyCredentials(data);
    } else if (name == "showProxyAlert") {
        showProxyAlert();
    } else if (name == "showAuridScreen") {
        showAuridScreen(data);
    } else if (name == "showBrowserAuridScreen") {
        showBrowserAuridScreen(data);
    } else if (name == "showPIIScreen" || name == "showPackageExpiredScreen") {
        showScreen(name);
    } else if (name == "showMainScreen") {
        showMainView();
        // isCoreComponentInstalling is sent as "true" in every mode; only isSuite depends on the
        // mode.
        sendPageMessage(name, {{"isSuite", Flag(mode() == ESDSuiteMode)}, {"isCoreComponentInstalling", "true"}});
    } else if (name == "showInstallOptionScreen") {
        showInstallOptionScreen();
    } else if (name == "showDownloadOptionScreen") {
        showDownloadOptionScreen();
    } else if (name == "showSuiteOptionsScreen") {
        showSuiteInstallOptionScreen();
    } else if (name == "showSuiteInstallFinishScreen") {
        showSuiteInstallFinishScreen();
    } else if (name == "updateProgress") {
        updateProgress(data);
    } else if (name == "quit") {
        sendMessageToView("showQuittingScreen", "");
        if (analytics_) analytics_->shutdown();
        host_->quitApplication();
    } else if (name == "launchSelfError") {
        // The retry button appears only when the error data marks the error as resumable.
        readErrorDataAndShowErrorAlert(data, "", "InitErrorGeneric", "", "", "", ERROR_SECOND_BUTTON_RETRY, false);
    } else if (name == "genericError") {
        // genericError passes no data, so the alert has no code and, not being resumable, no
        // second button.
        readErrorDataAndShowErrorAlert("", "", "InitErrorGeneric", "", "", "", ERROR_SECOND_BUTTON_RETRY, false);
    } else if (name == "olvInstallError") {
        // The tables turn the error data into an ErrorAction; runErrorAction then carries it out.
        runErrorAction(ErrorCodeTables::DesktopAppInstallError(data, context));
    } else if (name == "showSignInFailAlert") {
        ErrorAlertArguments alert;
        alert.key = "SignInError";
        alert.secondButton = ERROR_SECOND_BUTTON_RETRY;
        alert.title = "SignInErrorTitle";
        alert.type = OTHER_ERROR_TYPE;
        showErrorAlert(alert);
    } else if (name == "viZadavivEzror" || name == "ksUninstallError" || name == "olvUninstallError") {
        runErrorAction(ErrorCodeTables::EngineError(data, context));
    } else if (name == "downloadPackageError") {
        runErrorAction(ErrorCodeTables::PackageDownloadError(data, context));
    } else if (name == "thirdPartyInstallError") {
        TavixUtils::XMLParser1 parser;
        std::string code;
        // A code that cannot be read leaves the parameter empty, and the alert is still shown.
        if (parser.initWithXMLString(data)) parser.stringValueForXQuery("/messageData/errorData/errorCode", code);
        ErrorAlertArguments alert;
        alert.key = "ThirdPartyProductInstallationGenericError";
        alert.secondButton = ERROR_SECOND_BUTTON_LEARN_MORE;
        // The code is HTML-escaped because the page places the parameter into the alert's markup.
        alert.parameter = ErrorCodeTables::EscapeHtml(code);
        SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
        if (product) alert.moreInfoLink = product->getMoreInfoUrl();
        alert.type = KS_ERROR_TYPE;
        // Skippable, so in a suite an alert that can be resumed offers a skip button.
        alert.skippable = true;
        showErrorAlert(alert);
    } else if (name == "showInstallFinishScreen" || name == "showUpdateFinishScreen") {
        showMainView();
        // shouldHideProductLaunch is "false" when there is no config.
        sendPageMessage(name, {{"shouldHideProductLaunch", Flag(config_ && config_->isHideProductLaunch())}});
    } else if (name == "showDownloadFinishScreen") {
        showScreen(name, data);
    } else if (name == "showLaunchingProductScreen") {
        showMainView();
        // The window cannot be closed while a product launches.
        host_->setCloseButtonEnabled(false);
        sendMessageToView(name, "");
    } else if (name == "showQuittingScreen" || name == "showCheckingUpdateScreen" ||
               name == "showNoNetworkScreen" || name == "showNoUpdateAvailableScreen") {
        showScreen(name);
    } else if (name == "showUninstallFinishScreen") {
        showScreen(name);
        cleanupResources();
    } else if (name == "showUninstallPreferencesScreen") {
        // The lock is released first; otherwise enableCancelButton would leave the button
        // disabled.
        closeButtonLock_ = false;
        enableCancelButton();
        showScreen(name);
    } else if (name == "updateVantelVersion") {
        sendMessageToView(name, data);
    } else if (name == "showUpdateAvailableScreen") {
        // Runs first: it replaces the product's version with the one from the driver data, so the
        // next line sends the new version.
        setUpdateConfig(data);
        SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
        sendPageMessage("updateVantelVersion", {{"updatedVantelVersion", product ? product->getVantelVersion() : ""}});
        // With isSkipUpdateInfo set, the page gets the new version but no description.
        if (!(config_ && config_->isSkipUpdateInfo()))
            sendPageMessage(name, {{"updateDescriptionHTML", updateDescription_}});
        showMainView();
    } else if (name == "ksCheckForUpdateError") {
        runErrorAction(ErrorCodeTables::CheckForUpdateError(data, context));
    } else if (name == "ksLaunchError") {
        runErrorAction(ErrorCodeTables::LaunchError(data, context));
    } else if (name == "conflictingProcessRunning") {
        runErrorAction(ErrorCodeTables::ConflictingProcess(data, context));
    } else {
        CoreLog(40, kComponent, "Unknown message received on message gateway. Message: '%s' MessageData: '%s'",
                name.c_str(), data.c_str());
    }
}

void ViewMediatorUI::setUILoaded() {
    // exchange lets only the first documentReady send UILoaded; a page that reloads does not
    // announce the UI twice.
    if (!uiLoaded_.exchange(true)) {
        CoreLog(30, kComponent, "UI loaded");
        sendMessage(WORKFLOW, "UILoaded", "");
    }
    // The close lock is applied again on every documentReady, because a reloaded page starts with
    // the button state reset.
    if (closeButtonLock_) host_->setCloseButtonEnabled(false);
}

void ViewMediatorUI::sendMessageToView(const std::string& name, const std::string& data) {
    std::string converted = data;
    // The data goes through getMessageJsonForXml before the page gets it; the log line shows the
    // result after that step.
    getMessageJsonForXml(converted);
    CoreLog(20, kComponent, "Send message to view. Message: '%s' MessageData: '%s'", name.c_str(), converted.c_str());
    host_->sendToPage(name, converted);
}

void ViewMediatorUI::sendPageMessage(const std::string& name, const std::map<std::string, std::string>& values) {
    std::string data;
    // When the values cannot be built into XML, the page gets nothing and only a log line is
    // written.
    if (!getMessageXMLForData(data, values)) {
        CoreLog(50, kComponent, "Message not sent to view: '%s'", name.c_str());
        return;
    }
    sendMessageToView(name, data);
}

void ViewMediatorUI::showMainView() {
    host_->showMainView();
    // currentView_ is 0 for the main view and 1 for the sign-in view; handleCancelClick reads it.
    currentView_ = 0;
}

void ViewMediatorUI::showAuridView() {
    host_->showAuridView();
    currentView_ = 1;
}

void ViewMediatorUI::showScreen(const std::string& name, const std::string& data) {
    showMainView();
    sendMessageToView(name, data);
}

// ---------------------------------------------------------------------------------------------------
// Sign-in

namespace {

std::string MessageDataValue(const std::string& data, const std::string& key) {
    TavixUtils::XMLParser1 parser;
    std::string value;
    if (parser.initWithXMLString(data)) parser.stringValueForXQuery("/messageData/" + key, value);
    return value;
}

// A prefix longer than the text gives false, without reading past the end.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string Decoded(std::string text) {
    StringUtils::GetURLDecodedString(text);
    // The string is taken by value and decoded in place, so the caller's string is left unchanged.
    return text;
}

} // namespace

// Finds the first pair whose name equals key exactly and returns its value without decoding: for
// "a?x=1&device_token=ab%2F#f" and key "device_token", value is "ab%2F"; "#f" is cut off and a
// pair "device_tokenX=2" would not match.
bool ViewMediatorUI::QueryParameter(const std::string& url, const std::string& key, std::string& value) {
    const size_t question = url.find('?');
    if (question == std::string::npos) return false;
    const size_t fragment = url.find('#', question);
    const std::string query = url.substr(question + 1, fragment == std::string::npos ? std::string::npos
                                                                                     : fragment - question - 1);
    size_t start = 0;
    // "<=" lets an empty query run once with an empty pair; after the last pair, start becomes
    // size + 1 and the loop ends.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        // The name must match in full: the compare checks the first equals characters and the
        // length test stops a key that is a longer prefix, such as "code" against "codeX=1".
        if (equals != std::string::npos && pair.compare(0, equals, key) == 0 && equals == key.size()) {
            value = pair.substr(equals + 1);
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string ViewMediatorUI::signInPrefix() const {
    // An empty prefix turns off every sign-in URL check in the load-complete handlers.
    return orlex::core::SignInInterceptPrefix();
}

void ViewMediatorUI::sendErrorTypeToWorkflow(const std::string& name, const std::string& errorType) {
    std::string data;
    getMessageXMLForData(data, "errorType", errorType);
    sendMessage(WORKFLOW, name, data);
}

void ViewMediatorUI::showSpinnerScreen() { showScreen("showSpinnerScreen"); }

void ViewMediatorUI::showAuridScreen(const std::string& data) {
    // Records that this is the in-window sign-in, so a completed sign-in is reported as
    // signInComplete with a device token.
    browserSignIn_.store(false);
    const std::string url = MessageDataValue(data, "loginURL");
    showSpinnerScreen();
    // The failure flag is cleared before loading; otherwise an earlier load error would make this
    // load's completion be ignored.
    auridFailed_.store(false);
    host_->loadAuridUrl(url);
}

void ViewMediatorUI::showBrowserAuridScreen(const std::string& data) {
    browserSignIn_.store(true);
    const std::string screenUrl = MessageDataValue(data, "auridScreenURL");
    const std::string browserUrl = MessageDataValue(data, "auridBrowserURL");
    showSpinnerScreen();
    auridFailed_.store(false);
    bool opened = false;
    // Only http and https addresses are handed to the browser; an empty address is refused without
    // the refusal log line.
    if (IsWebAddress(browserUrl)) {
        opened = host_->openURL(browserUrl, false);
    } else if (!browserUrl.empty()) {
        CoreLog(40, kComponent, "Refused to open an address that is not http or https: '%s'", browserUrl.c_str());
    }
    // When the browser did not open, the sign-in screen URL is not loaded and the workflow gets
    // browserSignInError with browserSignInFail.
    if (!opened) {
        CoreLog(50, "WebSSOUtils", "Failed to open external url %s in the default browser", browserUrl.c_str());
        sendErrorTypeToWorkflow("browserSignInError", "browserSignInFail");
        return;
    }
    host_->loadAuridUrl(screenUrl);
}

// Checks the specific prefix forms first: "type3", the delegation forms and then the bare prefix,
// because every specific form also starts with the bare prefix. With an empty prefix, only the
// last two branches can run.
void ViewMediatorUI::handleAuridLoadComplete(const std::string& url) {
    CoreLog(20, kComponent, "auridHtmlLoadComplete: %s", url.c_str());
    if (auridFailed_.load()) {
        CoreLog(40, kComponent, "Ignoring handleLoadComplete as aurid html view is in error state");
        return;
    }
    const std::string prefix = signInPrefix();
    if (!prefix.empty() && StartsWith(url, prefix + "type3")) {
        showSpinnerScreen();
        redirectToType3Window(url);
    } else if (!prefix.empty() && StartsWith(url, prefix + "delegation_start")) {
        handleAuridDelegationStart(url);
    } else if (!prefix.empty() &&
               (StartsWith(url, prefix + "delegation_end") || StartsWith(url, prefix + "delegation_error"))) {
        handleAuridDelegationComplete(url);
    } else if (!prefix.empty() && StartsWith(url, prefix)) {
        showMainView();
        if (browserSignIn_.load())
            sendBrowserSignInComplete(url);
        else
            sendSigninComplete(url);
    } else if (quitConfirmationShown_) {
        backToSignIn_ = true;
    } else {
        showAuridView();
    }
}

void ViewMediatorUI::handleAuridLoadError(int type, const std::string& url, int code) {
    CoreLog(50, kComponent, "Error in main html type: %d url: %s code: %d", type, url.c_str(), code);
    auridFailed_.store(true);
    // Type 1 is reported as proxyError and every other type as networkError; the failure flag
    // makes later load-complete events be ignored.
    sendErrorTypeToWorkflow("signInError", type == 1 ? "proxyError" : "networkError");
}

void ViewMediatorUI::redirectToType3Window(const std::string& url) {
    // Skips the prefix, "type3" (5 characters) and "?redirect_uri=" (14 characters); with a prefix
    // of 20 characters, the cut is 39, and the rest is URL-decoded. The characters skipped are not
    // checked, and a URL no longer than the cut gives an empty address.
    const size_t cut = signInPrefix().size() + std::string("type3").size() + std::string("?redirect_uri=").size();
    createViewsForAuridType3Window(Decoded(url.size() > cut ? url.substr(cut) : std::string()));
}

void ViewMediatorUI::createViewsForAuridType3Window(const std::string& url) {
    // Both flags are reset for the new window, so the load events of an earlier window do not
    // block this one.
    auridType3Failed_.store(false);
    auridType3Closed_.store(false);
    host_->createAuridType3View(url, getMainWindowTitle(), getLocalizationStringForKey("ConnectingTo"),
                                proxyUserName_, proxyPassword_);
}

void ViewMediatorUI::handleAuridType3LoadComplete(const std::string& url) {
    CoreLog(20, kComponent, "auridType3HtmlLoadComplete: %s", url.c_str());
    if (auridType3Failed_.load()) {
        CoreLog(40, kComponent, "Ignoring handleAuridType3LoadComplete as aurid type3 html view is in error state");
        return;
    }
    if (auridType3Closed_.load()) {
        CoreLog(40, kComponent, "Ignoring handleAuridType3LoadComplete as aurid type3 html view is closed by user");
        return;
    }
    const std::string prefix = signInPrefix();
    // Reaching the prefix ends sign-in: the window is hidden before the result goes to the
    // workflow.
    if (!prefix.empty() && StartsWith(url, prefix)) {
        host_->hideAuridType3Window();
        if (browserSignIn_.load())
            sendBrowserSignInComplete(url);
        else
            sendSigninComplete(url);
    } else {
        // Any other page, for example a login form, makes the window visible.
        host_->showAuridType3Window();
    }
}

void ViewMediatorUI::handleAuridType3LoadError(int type, const std::string& url, int code) {
    CoreLog(50, kComponent, "Error in auridType3 html type: %d url: %s code: %d", type, url.c_str(), code);
    // Type 2 with code 401 is ignored; the window stays open and is not marked as failed.
    if (type == 2 && code == 401) {
        CoreLog(40, kComponent, "Ignoring error in auridType3 html type: %d url: %s code: %d", type, url.c_str(), code);
        return;
    }
    auridType3Failed_.store(true);
    sendErrorTypeToWorkflow("signInError", type == 1 ? "proxyError" : "networkError");
}

void ViewMediatorUI::handleAuridType3WindowClose() {
    // Closing a window that had failed reports a network error; closing a working window asks the
    // workflow to retry.
    if (auridType3Failed_.load())
        sendErrorTypeToWorkflow("signInError", "networkError");
    else
        sendMessage(WORKFLOW, "retryClicked", "");
    host_->hideAuridType3Window();
    // Marked closed so that a load that completes after closing does not report sign-in or show
    // the window again.
    auridType3Closed_.store(true);
}

void ViewMediatorUI::handleAuridDelegationStart(const std::string& url) {
    std::string internal, external;
    // A missing parameter leaves an empty string; openWebAddress ignores an empty address.
    QueryParameter(url, "internal_url", internal);
    QueryParameter(url, "external_url", external);
    host_->loadAuridUrl(Decoded(internal));
    // The external address is opened only if it is http or https, and with parameters added.
    openWebAddress(Decoded(external), true);
}

void ViewMediatorUI::handleAuridDelegationComplete(const std::string& url) {
    std::string internal;
    QueryParameter(url, "internal_url", internal);
    // The sign-in view goes back to the internal page, and the application is raised over the
    // browser.
    host_->loadAuridUrl(Decoded(internal));
    host_->bringApplicationToFront();
}

void ViewMediatorUI::sendSigninComplete(const std::string& url) {
    CoreLog(30, kComponent, "Sign-in complete.");
    std::string token;
    // Without a device_token parameter, an empty token is still sent as signInComplete.
    QueryParameter(url, "device_token", token);
    showSpinnerScreen();
    std::string data;
    getMessageXMLForData(data, "deviceToken", token);
    sendMessage(WORKFLOW, "signInComplete", data);
}

void ViewMediatorUI::sendBrowserSignInComplete(const std::string& url) {
    showSpinnerScreen();
    host_->bringApplicationToFront();
    std::string code, error;
    // A code takes priority over an error; neither one counts as a network error.
    if (QueryParameter(url, "code", code)) {
        std::string data;
        getMessageXMLForData(data, "code", code);
        sendMessage(WORKFLOW, "browserSignInComplete", data);
    } else if (QueryParameter(url, "error", error)) {
        // A user cancel in the browser is reported as browserSignInFail, the same type used when
        // the browser could not open.
        if (error == "user_cancelled") {
            CoreLog(30, kComponent, "Received request from user to login within the UI");
            sendErrorTypeToWorkflow("browserSignInError", "browserSignInFail");
        } else {
            CoreLog(50, kComponent, "Error received from while processing auridUrl: %s", error.c_str());
            sendErrorTypeToWorkflow("browserSignInError", "networkError");
        }
    } else {
        CoreLog(50, kComponent,
                "No device token or code retrieved due to unknown error. Login Credentials won't be saved");
        sendErrorTypeToWorkflow("browserSignInError", "networkError");
    }
}

// ---------------------------------------------------------------------------------------------------
// Option and finish screens

void ViewMediatorUI::showInstallOptionScreen() {
    showMainView();
    // Without a product model the language list is empty and no install status is looked up.
    const std::vector<std::string> locales =
        productModel_ ? productModel_->getSupportedLocales() : std::vector<std::string>();
    std::map<std::string, std::string> values{
        {"installLanguages", StringUtils::CombineStrings(locales, ",")},
        {"defaultLanguage", config_ ? config_->getProductInstallLanguage() : ""}};
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    if (product) {
        const std::string code = product->getQadraCode();
        const std::string version = product->getVantelVersion();
        const std::string platform = product->getPlatform();
        try {
            // The database is opened read-only; any exception in this block is logged, and the
            // screen is still shown without location data.
            KS::KSPIMDBHelper db(DB_OPEN_READ_ONLY, false);
            std::string installed;
            // The product counts as installed only when the status is 1; otherwise the latest
            // installed version of the same base version is tried.
            if (db.getProductInstallStatus(code, version, platform, false) == 1) {
                installed = version;
            } else {
                std::string latest;
                db.getProductMetaInfo(code, product->getBaseVersion(), platform,
                                      PRODUCT_META_LATEST_INSTALLED_VERSION, latest);
                if (!latest.empty() && db.getProductInstallStatus(code, latest, platform, false) == 1)
                    installed = latest;
            }
            if (!installed.empty()) {
                // The folder is asked for the current product's own version, also when the installed
                // version is another one of the same base version.
                std::string folder;
                db.getProductInstallDir(code, version, platform, folder);
                if (!folder.empty()) sendPageMessage("pathSelectedInFileBrowser", {{"selectedPath", folder}});
                // An installed product cannot be moved, so the page disables its location choice.
                values["locationDropdownDisabled"] = "true";
            }
        } catch (...) {
            CoreLog(50, kComponent, "Failed to read the install database to check install status");
        }
    }
    // Sent after any pathSelectedInFileBrowser message, so the screen opens with the installed
    // folder already chosen.
    sendPageMessage("showInstallOptionScreen", values);
}

namespace {

// The members the suite's option and finish screens share for one product.
Json::Value SuiteProductDetails(const SingleProductData& product) {
    // Icons are taken in two sizes, one for standard displays and one for 2x displays.
    const IconData icons = product.getIcons();
    Json::Value item(Json::objectValue);
    item["productName"] = product.getName();
    item["productSize"] = product.getInstallSize();
    item["productPlatform"] = product.getPlatform();
    item["qadraCode"] = product.getQadraCode();
    item["vantelVersion"] = product.getVantelVersion();
    item["iconPath"] = icons.pathFor("Size20x19");
    item["iconPath2x"] = icons.pathFor("Size44x42");
    // isSelected is passed as the product returns it; the finish screen compares it with the
    // string "true".
    item["isSelected"] = product.getIsSelected();
    return item;
}

} // namespace

void ViewMediatorUI::showSuiteInstallOptionScreen() {
    showMainView();
    Json::Value details(Json::objectValue);
    if (productModel_) {
        // Keyed as code-platform-version, with the product's index kept inside the entry.
        for (const auto& product : *productModel_) {
            Json::Value item = SuiteProductDetails(*product);
            item["productIndex"] = std::to_string(product->index.load());
            details[product->getQadraCode() + "-" + product->getPlatform() + "-" + product->getVantelVersion()] = item;
        }
    }
    Json::Value data(Json::objectValue);
    data["productDetails"] = details;
    data["installLanguages"] = StringUtils::CombineStrings(
        productModel_ ? productModel_->getSupportedLocales() : std::vector<std::string>(), ",");
    data["defaultLanguage"] = config_ ? config_->getProductInstallLanguage() : "";
    sendMessageToView("showSuiteOptionsScreen", CompactJson(data));
}

void ViewMediatorUI::showSuiteInstallFinishScreen() {
    Json::Value details(Json::objectValue);
    if (productModel_) {
        for (const auto& product : *productModel_) {
            // Only products whose selection reads exactly "true" appear on the finish screen.
            if (product->getIsSelected() != "true") continue;
            Json::Value item = SuiteProductDetails(*product);
            item["shouldHideProductLaunch"] = product->getHideProductLaunch();
            const ViewErrorState error = product->getErrorState();
            // The error fields come from the record that setViewErrorState wrote for the product.
            if (error.hasError) {
                item["isError"] = "true";
                item["errorType"] = error.message;
                item["errorParam"] = error.detail;
                item["appendParamsAtEnd"] = error.component;
                item["moreInfoLink"] = error.moreInfoLink;
                item["errorCode"] = error.errorCode;
                item["showRetry"] = Flag(error.button == ERROR_SECOND_BUTTON_RETRY);
                item["showContinue"] = Flag(error.button == ERROR_SECOND_BUTTON_CONTINUE);
                item["showLearnMoreButton"] = Flag(error.button == ERROR_SECOND_BUTTON_LEARN_MORE);
                item["isRetryable"] = Flag(error.isResumable);
            }
            // Keyed by index here, unlike the option screen, which is keyed by code, platform and
            // version.
            details[std::to_string(product->index.load())] = item;
        }
    }
    Json::Value data(Json::objectValue);
    data["productDetails"] = details;
    sendMessageToView("showSuiteInstallFinishScreen", CompactJson(data));
}

void ViewMediatorUI::showDownloadOptionScreen() { showScreen("showDownloadOptionScreen"); }

// Picks the title key from the mode and replaces "{0}" with the model's name: for example, a
// WindowTitleUpdater entry "Update {0}" and the name "X" give "Update X". With no localized entry,
// the title is the name alone.
std::string ViewMediatorUI::getMainWindowTitle() const {
    const char* key = "WindowTitle";
    switch (mode()) {
    case PellarPackageDownloadMode: key = "WindowTitlePackageDownloader"; break;
    case ESDUpdateMode: key = "WindowTitleUpdater"; break;
    case ESDUninstallMode: key = "WindowTitleUninstaller"; break;
    default: break;
    }
    const std::string name = productModel_ ? productModel_->getName() : "";
    std::string title = getLocalizationStringForKey(key);
    if (title.empty()) return name;
    StringUtils::Replace(title, "{0}", name);
    return title;
}

void ViewMediatorUI::initializeUIData() {
    Json::Value init(Json::objectValue);
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    SinglePackageData* package = productModel_ ? productModel_->getPackageData() : nullptr;
    init["entityName"] = productModel_ ? productModel_->getName() : "";
    // The platform is always sent as "mac".
    init["platform"] = "mac";
    init["contentURL"] = getContentURLWithParams();
    // Empty objects replace missing maps, so the page always receives objects.
    init["resourcePathMap"] = resourceMap().isObject() ? resourceMap() : Json::Value(Json::objectValue);
    init["localizationStringMap"] = localization_.isObject() ? localization_ : Json::Value(Json::objectValue);
    init["isUninstall"] = Flag(mode() == ESDUninstallMode);
    init["isUpdate"] = Flag(mode() == ESDUpdateMode);
    init["isPellarPackageDownloading"] = Flag(mode() == PellarPackageDownloadMode);
    // In package-download mode the application name comes from the package and not from the
    // current product.
    if (mode() == PellarPackageDownloadMode)
        init["applicationName"] = package ? package->packageName : "";
    else
        init["applicationName"] = product ? product->getName() : "";
    init["isHighDpi"] = Flag(highDpi_);
    init["isNonLV"] = Flag(productModel_ && productModel_->getIsNonLV());
    sendMessageToView("initialize", CompactJson(init));
}

std::string ViewMediatorUI::getContentURLWithParams() const {
    // Each value percent-encoded, so "&", "=", "#" or "%" in a name reach the content page intact; a value
    // that is not UTF-8 is left empty.
    auto q = [](std::string value) { return StringUtils::GetURLEncodedString(value) ? value : std::string(); };
    const std::string locale = q(config_ ? config_->getAppLocale() : "");
    const std::string name = q(productModel_ ? productModel_->getName() : "");
    // The base address from the resource map is used as it is; only the query values are encoded.
    std::string url = getHtmlResourceforKey("contenthtml");
    if (mode() == PellarPackageDownloadMode)
        return url + "?locale=" + locale + "&isHighDpi=" + Flag(highDpi_) + "&packageName=" + name;
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    url += "?qadraCode=" + q(product ? product->getQadraCode() : std::string()) + "&locale=" + locale +
           "&isHighDpi=" + Flag(highDpi_) + "&hideVersion=" + Flag(config_ && config_->isHideVersion()) +
           "&productName=" + name + "&productVersion=" + q(productModel_ ? productModel_->getVersion() : "") +
           "&carouselType=" + q(config_ ? config_->getCarouselType() : "");
    return url;
}

// When the data has no progress value, the window keeps the last progress text.
void ViewMediatorUI::updateProgress(const std::string& data) {
    TavixUtils::XMLParser1 parser;
    std::string value;
    if (parser.initWithXMLString(data) && parser.stringValueForXQuery("/messageData/progress", value))
        setProgressText(value);
    // The window's progress indicator takes the number, while the page gets the raw data.
    host_->setWindowProgress(StringUtils::NativeStringToInt(progressText()));
    sendMessageToView("updateProgress", data);
}

void ViewMediatorUI::setUpdateConfig(const std::string& data) {
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    TavixUtils::XMLParser1 parser;
    const bool parsed = parser.initWithXMLString(data);
    std::string version, description;
    std::vector<std::string> dependencies;
    if (parsed) {
        parser.stringValueForXQuery("/DriverInfo/ProductInfo/VantelVersion", version);
        parser.stringValueForXQuery("/DriverInfo/ProductInfo/Description", description);
        parser.stringValueListForXQuery("/DriverInfo/ProductInfo/Dependencies/Dependency/Description", dependencies);
    }
    if (product) {
        // The version before the update is kept in updateVersion_ before the driver's version
        // replaces it.
        updateVersion_ = product->getVantelVersion();
        product->setVantelVersion(version);
    }
    // Sent as it reads in the driver file; the page shows only the text of each part (parsed in an
    // inert document), so markup in a downloaded description never runs.
    std::string text = description;
    for (const std::string& dependency : dependencies)
        if (!dependency.empty()) text += kUpdateSeparator + dependency;
    updateDescription_ = text;
}

ErrorContext ViewMediatorUI::errorContext() const {
    ErrorContext context;
    context.mode = mode();
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    if (product) context.productName = product->getName();
    if (config_) {
        context.installLocation = config_->getProductInstallLocation();
        context.environment = config_->getEnvironment();
    }
    return context;
}

void ViewMediatorUI::runErrorAction(const ErrorAction& action) {
    // A level of 0 or less means the action is not logged.
    if (action.logLevel > 0) CoreLog(action.logLevel, kComponent, "%s", action.logText.c_str());
    switch (action.kind) {
    case ErrorAction::ShowErrorAlert: showErrorAlert(action.alert); break;
    case ErrorAction::ShowPathErrorAlert: showPathErrorAlert(action.pathAlert); break;
    case ErrorAction::ShowNoNetworkScreen: showNoNetworkScreen(); break;
    case ErrorAction::ShowProxyAlert: showProxyAlert(); break;
    case ErrorAction::SkipAsSuccess: sendMessage(WORKFLOW, "skipClicked", ""); break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Alerts

void ViewMediatorUI::showErrorAlert(const ErrorAlertArguments& alert) {
    // Only retry and continue make an alert resumable; learn more and none do not.
    const bool resumable =
        alert.secondButton == ERROR_SECOND_BUTTON_RETRY || alert.secondButton == ERROR_SECOND_BUTTON_CONTINUE;
    Json::Value json(Json::objectValue);
    json["errorType"] = alert.key;
    json["showRetry"] = Flag(alert.secondButton == ERROR_SECOND_BUTTON_RETRY);
    json["showContinue"] = Flag(alert.secondButton == ERROR_SECOND_BUTTON_CONTINUE);
    json["showLearnMoreButton"] = Flag(alert.secondButton == ERROR_SECOND_BUTTON_LEARN_MORE);
    json["errorCode"] = alert.errorCode;
    json["errorParam"] = alert.parameter;
    json["errorTitle"] = alert.title;
    json["moreInfoLink"] = alert.moreInfoLink;
    json["appendParamsAtEnd"] = alert.appendText;
    const bool suite = mode() == ESDSuiteMode;
    // The skip button appears only in a suite, and only for a skippable alert that can be resumed.
    if (suite && alert.skippable && resumable) json["showSkipButton"] = "true";
    // A suite skips a product whose error cannot be resumed without showing the alert: the product
    // keeps its error record, but the view remembers only alerts it showed, so nothing shows the
    // alert (and answers it with a skip) again.
    const bool skipped = alert.skippable && !resumable && suite;
    // A skipped alert is not recorded as shown, but a KS error still goes into the product's
    // record.
    setViewErrorState(alert, resumable, !skipped);
    showMainView();
    if (skipped) {
        sendMessage(WORKFLOW, "skipClicked", "");
    } else {
        // The close button stays disabled while an alert is up.
        host_->setCloseButtonEnabled(false);
        sendMessageToView("showErrorAlert", CompactJson(json));
    }
    // The analytics event is sent for every alert, including one that was skipped without being
    // shown.
    sendErrorEvent(alert.errorCode, alert.parameter, alert.type, resumable);
}

void ViewMediatorUI::setViewErrorState(const ErrorAlertArguments& alert, bool resumable, bool shown) {
    // Only alerts that were shown are kept, so that showLastErrorAlert can show them again.
    if (shown) {
        CoreLog(10, kComponent, "setting view error state to true");
        errorState_.shown = true;
        errorState_.resumable = resumable;
        errorState_.alert = alert;
    }
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    // Only KS errors reach the product record that the suite finish screen reads; the record's
    // showRetry is filled from skippable.
    if (alert.type == KS_ERROR_TYPE && product) {
        ViewErrorState record;
        record.hasError = true;
        record.isResumable = resumable;
        record.showRetry = alert.skippable;
        record.errorCode = alert.errorCode;
        record.title = alert.title;
        record.message = alert.key;
        record.detail = alert.parameter;
        record.component = alert.appendText;
        record.moreInfoLink = alert.moreInfoLink;
        record.button = alert.secondButton;
        product->setErrorState(record);
    }
}

void ViewMediatorUI::readErrorDataAndShowErrorAlert(const std::string& data, const std::string& title,
                                                    const std::string& key, const std::string& parameter,
                                                    const std::string& appendText, const std::string& moreInfoLink,
                                                    ErrorSecondButton button, bool skippable) {
    std::string code, resumable;
    TavixUtils::XMLParser1 parser;
    if (!data.empty() && parser.initWithXMLString(data)) {
        parser.stringValueForXQuery("/messageData/errorData/errorCode", code);
        parser.stringValueForXQuery("/messageData/errorData/isResumable", resumable);
    }
    ErrorAlertArguments alert;
    alert.key = key;
    // The chosen button is used only when the data marks the error as resumable; otherwise there
    // is no second button.
    alert.secondButton = resumable == "true" ? button : ERROR_SECOND_BUTTON_NONE;
    alert.errorCode = code;
    alert.parameter = parameter;
    alert.title = title;
    alert.moreInfoLink = moreInfoLink;
    alert.appendText = appendText;
    alert.type = OTHER_ERROR_TYPE;
    alert.skippable = skippable;
    showErrorAlert(alert);
}

void ViewMediatorUI::showPathErrorAlert(const PathErrorAlertArguments& alert) {
    auto resumes = [](const std::string& text) { return text == "Retry" || text == "Continue"; };
    // The path alert counts as resumable when either button reads "Retry" or "Continue", compared
    // exactly.
    const bool resumable = resumes(alert.leftButtonText) || resumes(alert.rightButtonText);
    Json::Value json(Json::objectValue);
    json["errorCode"] = alert.errorCode;
    json["alertTitle"] = alert.alertTitle;
    json["alertText"] = alert.alertText;
    json["leftBtnText"] = alert.leftButtonText;
    json["rightBtnText"] = alert.rightButtonText;
    json["installLocation"] = alert.installLocation;
    json["showAlertIcon"] = alert.alertIcon;
    json["errorParam"] = alert.parameter;
    json["moreInfoLink"] = alert.moreInfoLink;
    // The parameter type reaches the page as a decimal string of the enum value.
    json["errorParamType"] = std::to_string(static_cast<int>(alert.parameterType));
    if (mode() == ESDSuiteMode && alert.skippable && resumable) json["showSkipButton"] = "true";
    setViewPathErrorState(alert, resumable);
    sendMessageToView("showErrorAlertForPath", CompactJson(json));
    sendErrorEvent(alert.errorCode, alert.parameter, alert.type, resumable);
}

// The state is taken by value, so changing the type does not alter the stored pathErrorState_.
void ViewMediatorUI::showPathErrorAlert(ViewPathErrorState state, ErrorWorkflowType type) {
    state.alert.type = type;
    showPathErrorAlert(state.alert);
}

void ViewMediatorUI::setViewPathErrorState(const PathErrorAlertArguments& alert, bool resumable) {
    CoreLog(10, kComponent, "setting view path error state to true");
    pathErrorState_.shown = true;
    pathErrorState_.alert = alert;
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    if (alert.type == KS_ERROR_TYPE && product) {
        // Starts from the product's current record, so its message and code stay and only the two
        // flags change.
        ViewErrorState record = product->getErrorState();
        record.hasError = true;
        record.isResumable = resumable;
        product->setErrorState(record);
    }
}

void ViewMediatorUI::clearProductErrorFlag() {
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    if (!product) return;
    ViewErrorState record = product->getErrorState();
    record.hasError = false;
    product->setErrorState(record);
}

void ViewMediatorUI::resetViewErrorState() {
    CoreLog(10, kComponent, "setting view error state to false");
    errorState_.shown = false;
    clearProductErrorFlag();
}

void ViewMediatorUI::clearPathErrorState() {
    CoreLog(10, kComponent, "setting view path error state to false");
    pathErrorState_.shown = false;
    clearProductErrorFlag();
}

void ViewMediatorUI::showLastErrorAlert() {
    if (errorState_.shown) {
        // Copied before the reset, because the reset clears the shown flag and showErrorAlert sets
        // it again.
        ErrorAlertArguments alert = errorState_.alert;
        resetViewErrorState();
        alert.type = OTHER_ERROR_TYPE;  // shown again: no second analytics event
        showErrorAlert(alert);
    }
    // When both kinds of alert were recorded, both are shown again, the general alert first.
    if (pathErrorState_.shown) {
        // Copied before clearPathErrorState, which clears the shown flag that showPathErrorAlert
        // then sets again.
        const ViewPathErrorState last = pathErrorState_;
        clearPathErrorState();
        showPathErrorAlert(last, OTHER_ERROR_TYPE);
    }
}

void ViewMediatorUI::showWarningAlert(const std::string& title, const std::string& key) {
    Json::Value json(Json::objectValue);
    json["errorTitle"] = title;
    json["errorType"] = key;
    sendMessageToView("showWarningAlert", CompactJson(json));
}

void ViewMediatorUI::showProxyAlert() {
    showMainView();
    host_->setCloseButtonEnabled(false);
    sendMessageToView("showProxyAlert", "");
}

void ViewMediatorUI::showNoNetworkScreen() { showScreen("showNoNetworkScreen"); }

void ViewMediatorUI::setProxyCredentials(const std::string& data) {
    TavixUtils::XMLParser1 parser;
    if (parser.initWithXMLString(data)) {
        std::string value;
        // A field is replaced only when the data contains it; otherwise the earlier user name or
        // password is kept.
        if (parser.stringValueForXQuery("/messageData/proxyUserName", value)) proxyUserName_ = value;
        value.clear();
        if (parser.stringValueForXQuery("/messageData/proxyPassword", value)) proxyPassword_ = value;
    }
    // The host always gets the current pair, even when the data did not parse.
    host_->setAuthProxy(proxyUserName_, proxyPassword_);
}

// ---------------------------------------------------------------------------------------------------
// Folder chooser

void ViewMediatorUI::loadFileBrowser(std::string& path, std::string& errorCode) {
    // "0" stands for no error unless chooseFolder writes another code.
    errorCode = "0";
    std::string chosen = path;
    // The caller's path changes only when chooseFolder returns true; otherwise it keeps its
    // starting value.
    if (host_->chooseFolder(chosen, errorCode, getLocalizationStringForKey("Select"))) path = chosen;
}

// Maps codes "1" to "7" to warning keys: "4", for example, shows InstallLocationNetworkPathErr.
// Any other code, "0" included, shows nothing and gives false.
bool ViewMediatorUI::handlePathError(const std::string& errorCode) {
    static const std::map<std::string, const char*> kKeys = {
        {"1", "InstallLocationRootPathErr"},    {"2", "InstallLocationMaxPathErr"},
        {"3", "InstallLocationFlashPathErr"},   {"4", "InstallLocationNetworkPathErr"},
        {"5", "InstallLocationCaseSensitivePathErr"}, {"6", "InstallLocationLockedPathErr"},
        {"7", "InstallLocationGenericErr"},
    };
    const auto found = kKeys.find(errorCode);
    if (found == kKeys.end()) return false;
    showWarningAlert("ProductInstallationTitleInvalidPath", found->second);
    return true;
}

void ViewMediatorUI::loadFileBrowserForInstallOptions(const std::string& defaultPath) {
    std::string path = defaultPath, code;
    loadFileBrowser(path, code);
    handlePathError(code);
    // The page gets the path even after a warning; it is then the default path that was passed in.
    sendPageMessage("pathSelectedInFileBrowser", {{"selectedPath", path}});
}

void ViewMediatorUI::loadFileBrowserForPathErrorAlert(const std::string& installLocation) {
    std::string path = installLocation, code;
    loadFileBrowser(path, code);
    // After a path warning the error alert is not shown again until the warning is closed.
    if (handlePathError(code)) return;
    pathErrorState_.alert.installLocation = path;
    // Shown again as a KS error with the new location, so the product's record and analytics are
    // updated.
    showPathErrorAlert(pathErrorState_, KS_ERROR_TYPE);
}

// ---------------------------------------------------------------------------------------------------
// Page messages

void ViewMediatorUI::handleMessageFromView(const std::string& name, const std::string& data) {
    CoreLog(20, kComponent, "Handle message from view. Message: '%s' MessageData: '%s'", name.c_str(),
            Loggable(name, data).c_str());
    std::string converted = data;
    // Empty data skips conversion; data that cannot be converted to XML drops the whole message.
    if (!converted.empty() && !getMessageXMLForJson(converted)) {
        CoreLog(50, kComponent, "Message from view not handled: '%s'", name.c_str());
        return;
    }
    TavixUtils::XMLParser1 parser;
    const bool parsed = !converted.empty() && parser.initWithXMLString(converted);
    // Returns "" for every query when there is no parsed XML.
    auto value = [&](const char* query) {
        std::string text;
        if (parsed) parser.stringValueForXQuery(query, text);
        return text;
    };
    auto forward = [&] {
        if (!CarriesSecret(name)) {
            sendMessage(WORKFLOW, name, converted);
            return;
        }
        // The base's send logs the data; credentials go out with a masked line instead.
        CoreLog(20, kComponent, "Send message to message gateway. Message: '%s' MessageData: '****'", name.c_str());
        // Sent on the gateway directly, so the credentials do not appear in the base class's log
        // line.
        if (gateway_) gateway_->sendMessage(WORKFLOW, name, converted);
    };
    auto send = [&](const char* message) { sendMessage(WORKFLOW, message, ""); };

    if (name == "documentReady") {
        // The page data is sent before the window is shown, and UILoaded goes out last.
        initializeUIData();
        host_->showMainWindow(getMainWindowTitle());
        setUILoaded();
    } else if (name == "proxyAlertLoginButtonClicked") {
        enableCancelButton();
        forward();
    } else if (name == "piiContinueButtonClicked" || name == "installOptionsContinueClicked" ||
               name == "suiteProductLaunchClicked" || name == "updateNowClicked") {
        forward();
    } else if (name == "suiteOptionsContinueClicked" || name == "downloadOptionsContinueClicked") {
        // These two pass the page's data as received, not the converted XML.
        sendMessage(WORKFLOW, name, data);
    } else if (name == "packageExpiredOpenAdminConsoleClicked") {
        SinglePackageData* package = productModel_ ? productModel_->getPackageData() : nullptr;
        openWebAddress(package ? package->adminConsoleUrl : "", true);
    } else if (name == "downloadFinishOpenInFinderClicked") {
        SinglePackageData* package = productModel_ ? productModel_->getPackageData() : nullptr;
        std::string path = config_ ? config_->getPackageDownloadLocation() : "";
        // The file name must be a plain component before it is joined to the download folder; the
        // file is revealed only when the join succeeds.
        if (package && ViewMediatorBase::IsPlainComponent(package->downloadFileName) &&
            TavixUtils::FileUtils::AppendPath(path, package->downloadFileName))
            host_->revealFile(path);
    } else if (name == "loadFileBrowser") {
        loadFileBrowserForInstallOptions(value("/messageData/defaultPath"));
    } else if (name == "quitConfirmationYesClicked") {
        // The close button is disabled before cancelling, so the window cannot be closed a second
        // time.
        host_->setCloseButtonEnabled(false);
        sendCancelEvent();
        send("cancelClicked");
    } else if (name == "quitConfirmationNoClicked") {
        quitConfirmationShown_ = false;
        // Returns to the sign-in view when the confirmation had replaced it.
        if (backToSignIn_) {
            backToSignIn_ = false;
            showAuridView();
        }
        enableCancelButton();
        // Any alert that the confirmation covered is shown again.
        showLastErrorAlert();
    } else if (name == "retryClicked") {
        enableCancelButton();
        // The stored alert is cleared before the retry, so a later cancel is not treated as coming
        // from a visible alert.
        resetViewErrorState();
        send("retryClicked");
    } else if (name == "installFinishLaunchClicked") {
        send("ksLaunchProduct");
    } else if (name == "installFinishCloseClicked" || name == "UninstallFinishCloseClicked") {
        send("cancelClicked");
    } else if (name == "quitClicked") {
        handleCancelClick();
    } else if (name == "openurl") {
        openWebAddress(converted, false);
    } else if (name == "openFileURL") {
        // Shown in the file manager, never opened: a page must not be able to start a program.
        std::string path = converted;
        // Backslashes become slashes before the path reaches the host.
        for (char& c : path)
            if (c == '\\') c = '/';
        if (!path.empty()) host_->revealFile(path);
    } else if (name == "keepUninstallPreferencesClicked" || name == "removeUninstallPreferencesClicked") {
        // The lock is set again, so enableCancelButton does nothing from here on.
        closeButtonLock_ = true;
        host_->setCloseButtonEnabled(false);
        forward();
    } else if (name == "learnMoreClicked") {
        openWebAddress(value("/messageData/url"), true);
    } else if (name == "locationRetryClicked") {
        clearPathErrorState();
        forward();
    } else if (name == "locationChangeClicked") {
        loadFileBrowserForPathErrorAlert(value("/messageData/installLocation"));
    } else if (name == "warningCloseClicked") {
        showLastErrorAlert();
    } else if (name == "overrideCrossButtonState" || name == "carouselLoadComplete") {
    } else if (name == "noUpdateAvailableCloseClicked") {
        host_->setCloseButtonEnabled(false);
        send("cancelClicked");
    } else if (name == "skipClicked") {
        send("skipClicked");
    } else {
        CoreLog(40, kComponent, "Unknown message received from view. Message: '%s' MessageData: '%s'", name.c_str(),
                converted.c_str());
    }
}

void ViewMediatorUI::openWebAddress(const std::string& url, bool addParams) {
    // An empty address is ignored without a log line; any other address that is not http or https
    // is logged and refused.
    if (url.empty()) return;
    if (!IsWebAddress(url)) {
        CoreLog(40, kComponent, "Refused to open an address that is not http or https: '%s'", url.c_str());
        return;
    }
    host_->openURL(url, addParams);
}

void ViewMediatorUI::handleCancelClick() {
    // On the sign-in view, cancel switches to the main view and asks for confirmation;
    // backToSignIn_ makes "No" return to sign-in.
    if (currentView_ == 1) {
        showMainView();
        showQuitConfirmation();
        backToSignIn_ = true;
        return;
    }
    const bool resumes = errorState_.alert.secondButton == ERROR_SECOND_BUTTON_RETRY ||
                         errorState_.alert.secondButton == ERROR_SECOND_BUTTON_CONTINUE;
    // With no alert up, or with an alert that can be resumed, the user is asked first; an alert
    // that cannot be resumed cancels at once.
    if (!errorState_.shown || resumes) {
        showQuitConfirmation();
        return;
    }
    sendCancelEvent();
    sendMessage(WORKFLOW, "cancelClicked", "");
}

void ViewMediatorUI::showQuitConfirmation() {
    // The flag makes a sign-in page that finishes loading meanwhile wait instead of covering the
    // confirmation.
    quitConfirmationShown_ = true;
    host_->setCloseButtonEnabled(false);
    sendMessageToView("showQuitConfirmation", "");
}

void ViewMediatorUI::enableCancelButton() {
    // While the lock is set, nothing enables the close button.
    if (!closeButtonLock_) host_->setCloseButtonEnabled(true);
}

void ViewMediatorUI::sendCancelEvent() {
    // No cancel analytics event is sent after an error event, so a run is counted once, as an
    // error or as a cancel.
    if (!errorEventSent() && analytics_) analytics_->createAndSendEvent(CANCEL_CLICKED, progressText());
}
