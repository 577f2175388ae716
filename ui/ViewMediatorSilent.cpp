/*
 * Runs the install workflow with no window: it answers each screen request from the workflow at
 * once, prints progress and the exit code to standard output, and turns error reports into the
 * exit code. loadUI prepares the UI resources, reports UILoaded and then blocks on quitEvent_
 * until handleMessage receives "quit" and sets that event. handleError parses the error data, sets
 * the exit code, sends the analytics error event and answers "cancelClicked", so the workflow
 * always gets a reply. The destructor removes the temporary folder and prints the final exit code.
 */
#include "ui/ViewMediatorSilent.h"

#include "analytics/AnalyticsManager.h"
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/MessageData.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

#include <cstdio>

using orlex::core::CoreLog;

namespace {

const char* const kComponent = "ViewMediatorSilent";
// The error code the window shows for programs that must be closed first.
constexpr int kConflictingProcessErrorCode = 131;
// An expired package's download addresses are no longer valid: the installer's code for an address
// that cannot be used.
constexpr int kPackageExpiredErrorCode = 125;

// The flush makes each write visible at once, because progress lines end with "\r" and not with a
// line feed.
void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// found is false when the XML does not parse or the path is missing; the returned value is then
// empty.
std::string XQueryValue(const std::string& data, const char* query, bool& found) {
    std::string value;
    TavixUtils::XMLParser1 parser;
    found = parser.initWithXMLString(data) && parser.stringValueForXQuery(query, value);
    return value;
}

} // namespace

ViewMediatorSilent::ViewMediatorSilent(MessageGateway* gateway, ConfigXml* config, ApplicationMode mode,
                                       AnalyticsManager* analytics, ESDMetaData* productModel)
    : ViewMediatorBase(gateway, config, mode, analytics, productModel),
      quitEvent_(TavixUtils::EventUtils::CreateEvnt()) {
    // The first "\r"-prefixed progress line then starts on a line of its own.
    Print("\n");
}

ViewMediatorSilent::~ViewMediatorSilent() {
    // The temporary UI folder this view made goes with the run.
    if (resourcesPrepared_) RemoveTempLocation();
    if (quitEvent_) TavixUtils::EventUtils::DestroyEvent(quitEvent_);
    // The quit message printed "\r", so this line overwrites the progress line from its first
    // column; for example, "Exit Code: 0" plus ten blanks is 22 characters and covers all of
    // "Progress: 100%" (14 characters).
    Print("Exit Code: " + std::to_string(exitCode()) + "          \n");
}

void ViewMediatorSilent::loadUI() {
    try {
        // The flag is set before extraction, so the destructor also removes a folder that was only
        // partly made when extraction throws.
        resourcesPrepared_ = true;
        extractHtmlResources();
        copyProductSpecificResources();
    } catch (...) {
        // Without its resources the view cannot come up; the workflow hears so instead of waiting.
        CoreLog(50, kComponent, "Failed to load UI");
        // An exit code the workflow has already set is kept; 1 is used only when none was set.
        if (exitCode() == 0) setExitCode(1);
        sendMessage(WORKFLOW, "uiLoadError", "");
        return;
    }
    sendMessage(WORKFLOW, "UILoaded", "");
    if (!setPermissionsOnOSF())
        CoreLog(40, kComponent, "Failed to set access permissions for some files/directories in OSF");
    // Blocks this thread until handleMessage("quit") sets quitEvent_; a result of 2 is only
    // logged.
    const int result = TavixUtils::EventUtils::WaitforEvent(quitEvent_, -1);
    if (result == 2) CoreLog(50, kComponent, "WaitforEvent returned error = %d", result);
}

void ViewMediatorSilent::handleMessage(const std::string& name, const std::string& data) {
    CoreLog(20, kComponent, "Handle message from message gateway. Message: '%s' MessageData: '%s'", name.c_str(),
            data.c_str());
    // Each click answer goes to the workflow with empty data.
    auto send = [this](const char* answer) { sendMessage(WORKFLOW, answer, ""); };
    // Proxy credentials are not used here, since nothing is shown; the request is accepted without
    // a reply.
    if (name == "setProxyCredentials") {
    } else if (name == "showProxyAlert") {
        // A proxy login request cannot be answered without a person, so the run cancels with exit
        // code 124.
        setExitCode(124);
        send("cancelClicked");
    } else if (name == "showAuridScreen" || name == "showBrowserAuridScreen") {
        // Sign-in is reported as complete, with the key "deviceToken" and an empty value passed
        // on.
        sendMessage(WORKFLOW, "signInComplete", "deviceToken", "");
    } else if (name == "showPIIScreen") {
        // Analytics are switched off before consent is answered, so nothing is collected in an
        // unattended run.
        if (analytics_) analytics_->setAnalyticsStatus(false);
        send("piiContinueButtonClicked");
    } else if (name == "showMainScreen") {
    } else if (name == "showInstallOptionScreen") {
        send("installOptionsContinueClicked");
    } else if (name == "showSuiteOptionsScreen") {
        send("suiteOptionsContinueClicked");
    } else if (name == "showDownloadOptionScreen") {
        send("downloadOptionsContinueClicked");
    } else if (name == "showPackageExpiredScreen") {
        // Nothing was downloaded: the run ends with the expiry's error, not as a success.
        std::string error;
        // Builds the error XML for code 125; handleError then reads the code back from it and sets
        // it as the exit code.
        getMessageXMLForError(error, kPackageExpiredErrorCode, false, "", "");
        handleError(error, "", PACKAGE_DOWNLOAD_ERROR_TYPE, false);
    } else if (name == "updateProgress") {
        updateProgress(data);
    } else if (name == "quit") {
        Print("\r");
        if (analytics_) analytics_->shutdown();
        // Unblocks loadUI; analytics are shut down first, so they end before the main thread
        // leaves loadUI.
        TavixUtils::EventUtils::SetEvnt(quitEvent_);
    } else if (name == "launchSelfError" || name == "genericError") {
        handleError(data, "", OTHER_ERROR_TYPE, false);
    } else if (name == "olvInstallError") {
        handleError(data, "", OLV_INSTALL_ERROR_TYPE, false);
    } else if (name == "viZadavivEzror" || name == "ksUninstallError" || name == "thirdPartyInstallError") {
        handleError(data, "", KS_ERROR_TYPE, false);
    } else if (name == "showInstallFinishScreen" || name == "showSuiteInstallFinishScreen" ||
               name == "showUpdateFinishScreen" || name == "showDownloadFinishScreen" ||
               name == "showSignInFailAlert") {
        // Finish screens and the sign-in failure alert end the run; the exit code stays whatever
        // an earlier error set.
        send("cancelClicked");
    } else if (name == "showLaunchingProductScreen" || name == "showQuittingScreen") {
    } else if (name == "showUninstallFinishScreen") {
        send("cancelClicked");
        // The uninstall removes the resources only after the workflow has received its answer.
        cleanupResources();
    } else if (name == "showUninstallPreferencesScreen") {
        // Preferences are removed only when the config key reads exactly "true"; a missing config
        // keeps them.
        const bool remove = config_ && config_->getValueForKey("deleteUserPreferences") == "true";
        send(remove ? "removeUninstallPreferencesClicked" : "keepUninstallPreferencesClicked");
    } else if (name == "showCheckingUpdateScreen") {
        Print("\rChecking for update...\n");
    } else if (name == "showNoNetworkScreen") {
        setExitCode(118);
        send("cancelClicked");
    } else if (name == "showNoUpdateAvailableScreen") {
        Print("\rNo update is available\n");
        send("cancelClicked");
    } else if (name == "showUpdateAvailableScreen") {
        Print("\rUpdate is available\n");
        send("updateNowClicked");
    } else if (name == "ksCheckForUpdateError" || name == "ksLaunchError") {
        handleError(data, "", KS_ERROR_TYPE, false);
    } else if (name == "olvUninstallError") {
        // An uninstall error like the others: a run without a person must not wait for an answer.
        handleError(data, "", KS_ERROR_TYPE, false);
    } else if (name == "conflictingProcessRunning") {
        // The window asks the user to close the programs, as engine error 131; unattended, the run stops
        // with that error instead of waiting for a person.
        std::string error;
        getMessageXMLForError(error, kConflictingProcessErrorCode, false, "", "");
        handleError(error, "", KS_ERROR_TYPE, false);
    } else if (name == "downloadPackageError") {
        // The window waits for the user's choice; unattended, the run stops with the download's error.
        handleError(data, "", PACKAGE_DOWNLOAD_ERROR_TYPE, false);
    } else {
        // Unknown names are only logged; the workflow gets no reply for them.
        CoreLog(40, kComponent, "Unknown message received on message gateway. Message: '%s' MessageData: '%s'",
                name.c_str(), data.c_str());
    }
}

// Sets the exit code from the error data: for example, an errorCode of "125" gives 125, "130"
// gives 0, and a missing or empty code gives 1.
void ViewMediatorSilent::handleError(const std::string& data, const std::string& detail, ErrorWorkflowType type,
                                     bool retryable) {
    bool found = false;
    const std::string code = XQueryValue(data, "/messageData/errorData/errorCode", found);
    if (!code.empty()) {
        int value = StringUtils::NativeStringToInt(code);
        if (value == 130) {
            CoreLog(20, kComponent, "Considering Error 130 as success.");
            value = 0;
        }
        setExitCode(value);
    } else {
        setExitCode(1);
    }
    // The code string goes to analytics as read, even when it is empty and the exit code was set
    // to 1.
    sendErrorEvent(code, detail, type, retryable);
    // Every error is answered with a cancel, so the workflow moves on to quit.
    sendMessage(WORKFLOW, "cancelClicked", "");
}

void ViewMediatorSilent::updateProgress(const std::string& data) {
    bool found = false;
    const std::string value = XQueryValue(data, "/messageData/progress", found);
    // When the data has no progress value, the last progress text is printed again.
    if (found) setProgressText(value);
    // For example, a progress of "42" prints "\rProgress: 42%", which overwrites the previous
    // value on the same line.
    Print("\rProgress: " + std::to_string(StringUtils::NativeStringToInt(progressText())) + "%");
}
