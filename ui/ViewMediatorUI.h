// ViewMediatorUI: the view of Install when it runs with its window. The workflow talks to it through
// named messages with messageData XML (handleMessage); the page talks to it through the script bridge
// with a message name and JSON text (handleMessageFromView). It turns workflow messages into page
// messages (screens, progress, alerts), page messages into workflow answers, and keeps the state the
// two share: the remembered error and install-location alerts, the quit confirmation, the close-button
// lock, the proxy credentials and the update description.
//
// The window itself (views, close button, window-icon progress, folder panel, opening addresses, the
// application's loop) is reached through HtmlMediatorHost, so the mediator's rules hold whatever shows
// the page; the GTK shell provides the real host.
//
// Decisions of this implementation:
// - Every workflow message is handled on the main thread, posted in arrival order; the delivering
//   thread never waits. Whether the UI is loaded and not quitting is checked when the message arrives;
//   a message before "UILoaded" or after "quit" is dropped with its level-40 line.
// - "openurl", "learnMoreClicked" and "packageExpiredOpenAdminConsoleClicked" open only http and https
//   addresses; anything else is refused with a level-40 line. "openFileURL" reveals the file in the
//   file manager and never launches it.
// - Outside texts never become markup in the page: page data built as messageData (the update
//   description from the offered product's driver file, product names, paths) reaches the page as the
//   escaped XML text of each value; the alerts' JSON carries the parameter as it is, and the one
//   parameter that holds markup on purpose (the conflicting-process list) has its process names
//   escaped by the error tables.
// - The proxy credentials never reach the log: the data of "setProxyCredentials" and of
//   "proxyAlertLoginButtonClicked" is logged as "****".
// - Sign-in: the addresses the identity pages navigate to are intercepted by their beginning, the
//   prefix being the deployment setting "signin_intercept_prefix" (core/DeploymentSettings.h;
//   case-sensitive; an empty setting intercepts nothing). "device_token", "code" and "error" are read as whole query parameters (a key such as
//   "errorcode" or "xcode" is not "code"), every cut of an address is bounds-checked, and a missing
//   token still completes the sign-in with an empty token for the workflow to judge. "external_url" of
//   a delegation is opened only when it is an http or https address. The sign-in views never get the
//   script bridge.
// - The option and suite-finish screens build their page data here; every value is a string. The
//   suite's options are keyed "code-platform-version" (a later product with the same key replaces an
//   earlier one), its finish screen by product index, with only the selected products.
// - The current product's error record (ViewErrorState of the product model) holds the alert as:
//   hasError = shown, isResumable = resumable, showRetry = skippable, message = key, detail = parameter,
//   component = append text, button = second button.
#pragma once

#include "ui/ErrorCodeTables.h"
#include "ui/ViewMediatorBase.h"

#include <json/json.h>

#include <atomic>
#include <functional>
#include <string>

// What the mediator needs of the window that shows the page. Calls come on the main thread unless
// postToMainThread says otherwise.
class HtmlMediatorHost {
public:
    virtual ~HtmlMediatorHost() = default;
    // Runs the application until it ends (loadUI); the result is 0 or a start-up failure.
    virtual int runApplication() = 0;
    // Queues work for the main thread and returns without waiting (any thread).
    virtual void postToMainThread(std::function<void()> work) = 0;
    // Calls the page's "messageFromNative" with the name and the JSON text.
    virtual void sendToPage(const std::string& name, const std::string& json) = 0;
    virtual void showMainView() = 0;   // the installer page in front, the sign-in page hidden
    virtual void showAuridView() = 0;  // the sign-in page in front
    virtual void showMainWindow(const std::string& title) = 0;
    virtual void setCloseButtonEnabled(bool enabled) = 0;
    virtual void setWindowProgress(int value) = 0;
    virtual void quitApplication() = 0;
    virtual bool openURL(const std::string& url, bool addParams) = 0;
    virtual bool revealFile(const std::string& path) = 0;
    // The folder panel: true with the chosen folder in path; errorCode as the folder check reports it.
    virtual bool chooseFolder(std::string& path, std::string& errorCode, const std::string& prompt) = 0;
    virtual void setAuthProxy(const std::string& userName, const std::string& password) = 0;
    // The sign-in view (no script bridge) loads an address.
    virtual void loadAuridUrl(const std::string& url) = 0;
    // The sign-in window's view is made (again) with the proxy credentials and loads the address; the
    // window stays hidden until showAuridType3Window.
    virtual void createAuridType3View(const std::string& url, const std::string& title,
                                      const std::string& connectingText, const std::string& proxyUserName,
                                      const std::string& proxyPassword) = 0;
    virtual void showAuridType3Window() = 0;
    virtual void hideAuridType3Window() = 0;
    virtual void bringApplicationToFront() = 0;
};

// The remembered error alert: whether it is shown, whether it can be resumed, and what it showed.
struct ViewAlertState {
    bool shown = false;
    bool resumable = false;
    ErrorAlertArguments alert;
};

// The remembered install-location alert.
struct ViewPathErrorState {
    bool shown = false;
    PathErrorAlertArguments alert;
};

class ViewMediatorUI : public ViewMediatorBase {
public:
    ViewMediatorUI(MessageGateway* gateway, ConfigXml* config, ApplicationMode mode, AnalyticsManager* analytics,
                   ESDMetaData* productModel, HtmlMediatorHost* host);
    ~ViewMediatorUI() override;

    void loadUI() override;
    void handleMessage(const std::string& name, const std::string& data) override;

    // Page side (main thread).
    void handleMessageFromView(const std::string& name, const std::string& data);
    void handleCancelClick();
    bool isViewInQuittingState() const { return quitting_.load(); }

    // The localisation dictionary (JSON text); false when it does not parse.
    bool mapLocaleResource(const std::string& content);
    std::string getLocalizationStringForKey(const std::string& key) const;
    std::string getHtmlResourceforKey(const std::string& key) const;
    void setHighDpi(bool highDpi) { highDpi_ = highDpi; }

    // The option and finish screens, filled from the product model, the settings and the install
    // database (main thread). The install options preselect the folder of an installed version and
    // lock the location list; without a readable install database they carry only the languages.
    void showInstallOptionScreen();
    void showSuiteInstallOptionScreen();
    void showSuiteInstallFinishScreen();
    void showDownloadOptionScreen();
    // The localised title of the mode ("{0}" replaced by the product model's name), else that name.
    std::string getMainWindowTitle() const;

    // Sign-in (workflow requests; view callbacks and the window's close on the main thread).
    void showAuridScreen(const std::string& data);
    void showBrowserAuridScreen(const std::string& data);
    void handleAuridLoadComplete(const std::string& url);
    void handleAuridLoadError(int type, const std::string& url, int code);
    void handleAuridType3LoadComplete(const std::string& url);
    void handleAuridType3LoadError(int type, const std::string& url, int code);
    void handleAuridType3WindowClose();
    // The value of a query parameter of an address, matched by its whole key; false when absent.
    static bool QueryParameter(const std::string& url, const std::string& key, std::string& value);

    // Alerts.
    void showErrorAlert(const ErrorAlertArguments& alert);
    void showPathErrorAlert(const PathErrorAlertArguments& alert);
    void showPathErrorAlert(ViewPathErrorState state, ErrorWorkflowType type);
    void readErrorDataAndShowErrorAlert(const std::string& data, const std::string& title, const std::string& key,
                                        const std::string& parameter, const std::string& appendText,
                                        const std::string& moreInfoLink, ErrorSecondButton button, bool skippable);
    void showWarningAlert(const std::string& title, const std::string& key);
    void showProxyAlert();
    void showNoNetworkScreen();
    void setProxyCredentials(const std::string& data);
    bool handlePathError(const std::string& errorCode);

    // Read by tests.
    ViewAlertState errorAlertState() const { return errorState_; }
    ViewPathErrorState pathErrorAlertState() const { return pathErrorState_; }
    std::string updateDescription() const { return updateDescription_; }
    std::string getContentURLWithParams() const;
    bool uiLoaded() const { return uiLoaded_.load(); }

    // The view's state after the page reported it is ready: "UILoaded" to the workflow once.
    void setUILoaded();

private:
    void handleWorkflowMessage(const std::string& name, const std::string& data);
    void sendMessageToView(const std::string& name, const std::string& data);
    void sendPageMessage(const std::string& name, const std::map<std::string, std::string>& values);
    void showMainView();
    void showAuridView();
    void showSpinnerScreen();
    void sendErrorTypeToWorkflow(const std::string& name, const std::string& errorType);
    std::string signInPrefix() const;
    void redirectToType3Window(const std::string& url);
    void createViewsForAuridType3Window(const std::string& url);
    void handleAuridDelegationStart(const std::string& url);
    void handleAuridDelegationComplete(const std::string& url);
    void sendSigninComplete(const std::string& url);
    void sendBrowserSignInComplete(const std::string& url);
    void showScreen(const std::string& name, const std::string& data = "");
    void initializeUIData();
    void updateProgress(const std::string& data);
    void setUpdateConfig(const std::string& data);
    void runErrorAction(const ErrorAction& action);
    // Records the alert on the current product (engine errors) and, when it is shown, as the view's
    // last alert.
    void setViewErrorState(const ErrorAlertArguments& alert, bool resumable, bool shown);
    void setViewPathErrorState(const PathErrorAlertArguments& alert, bool resumable);
    void resetViewErrorState();
    void clearProductErrorFlag();
    void clearPathErrorState();
    void showLastErrorAlert();
    void showQuitConfirmation();
    void enableCancelButton();
    void sendCancelEvent();
    void openWebAddress(const std::string& url, bool addParams);
    void loadFileBrowser(std::string& path, std::string& errorCode);
    void loadFileBrowserForInstallOptions(const std::string& defaultPath);
    void loadFileBrowserForPathErrorAlert(const std::string& installLocation);
    ErrorContext errorContext() const;

    HtmlMediatorHost* host_;
    int currentView_ = 0;  // 0 the installer page, 1 the sign-in page
    ViewAlertState errorState_;
    ViewPathErrorState pathErrorState_;
    std::string updateDescription_;
    std::string proxyUserName_;
    std::string proxyPassword_;
    bool backToSignIn_ = false;
    std::atomic<bool> browserSignIn_{false};
    std::atomic<bool> auridFailed_{false};
    std::atomic<bool> auridType3Failed_{false};
    std::atomic<bool> auridType3Closed_{false};
    bool highDpi_ = false;
    std::atomic<bool> uiLoaded_{false};
    bool closeButtonLock_ = false;
    std::atomic<bool> quitting_{false};
    bool quitConfirmationShown_ = false;
    Json::Value localization_;
    bool resourcesPrepared_ = false;  // loadUI made the temporary UI folder, which the destructor removes
};
