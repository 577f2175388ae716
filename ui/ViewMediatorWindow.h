// ViewMediatorWindow: the main view mediator in the application's window. It is the window host of
// ViewMediatorUI (the page views, the close button, the window-icon progress, the folder panel, opening
// addresses) and the mediator the application shell calls.
//
// loadUI prepares the page resources in the temporary UI folder, maps them (the images in their
// high-resolution form when the screen's scale factor is above 1), reads the dictionary of the
// application locale ("en_US" when it has none; a dictionary that does not parse ends loadUI with
// "Failed to load UI" and "uiLoadError") and runs the application. When it has finished launching, the
// main page view (with the script bridge) and the hidden sign-in view are created, and the page test
// library, when present and signed, is given them as "main" and "aurid". The sign-in window's view is
// made on each "type3" redirect (registered as "auridType3"); no sign-in view has the script bridge.
//
// Decisions of this implementation:
// - The application ends through the shell's termination: the will-terminate hook deletes the views and
//   then runs the termination work given at construction (Install's: finalize and delete the
//   application context), after which the shell ends the process with 0; nothing returns into the
//   deleted mediator.
// - A main page that cannot be loaded sends "uiLoadError" to the workflow; warnings are only logged.
#pragma once

#include "ui/ApplicationShell.h"
#include "ui/HTMLViewTester.h"
#include "ui/HtmlView.h"
#include "ui/ViewMediatorUI.h"

#include <functional>
#include <memory>
#include <string>

class ViewMediatorWindow : public HtmlMediatorHost,
                           public ViewMediatorUI,
                           public TavixUtils::UIUtils::ShellMediator {
public:
    // interfaceFile: the shell's interface file (empty: "Application.ui" of the temporary UI folder);
    // terminate: the work before the process ends.
    ViewMediatorWindow(MessageGateway* gateway, ConfigXml* config, ApplicationMode mode, AnalyticsManager* analytics,
                       ESDMetaData* productModel, std::string interfaceFile, std::function<void()> terminate);
    ~ViewMediatorWindow() override;

    // HtmlMediatorHost
    int runApplication() override;
    void postToMainThread(std::function<void()> work) override;
    void sendToPage(const std::string& name, const std::string& json) override;
    void showMainView() override;
    void showAuridView() override;
    void showMainWindow(const std::string& title) override;
    void setCloseButtonEnabled(bool enabled) override;
    void setWindowProgress(int value) override;
    void quitApplication() override;
    bool openURL(const std::string& url, bool addParams) override;
    bool revealFile(const std::string& path) override;
    bool chooseFolder(std::string& path, std::string& errorCode, const std::string& prompt) override;
    void setAuthProxy(const std::string& userName, const std::string& password) override;
    void loadAuridUrl(const std::string& url) override;
    void createAuridType3View(const std::string& url, const std::string& title, const std::string& connectingText,
                              const std::string& proxyUserName, const std::string& proxyPassword) override;
    void showAuridType3Window() override;
    void hideAuridType3Window() override;
    void bringApplicationToFront() override;

    // ShellMediator
    void initializeMainWindow() override;
    void handleCancelClick() override { ViewMediatorUI::handleCancelClick(); }
    void handleAuridType3WindowClose() override;
    bool isViewInQuittingState() override { return ViewMediatorUI::isViewInQuittingState(); }
    std::string getLocalizationStringForKey(const std::string& key) override {
        return ViewMediatorUI::getLocalizationStringForKey(key);
    }
    void applicationWillTerminate() override;

    // Maps the page resources of the temporary UI folder and reads the dictionary; false when the
    // folder cannot be made or the dictionary does not parse (runApplication calls it).
    bool mapResources();
    TavixUtils::UIUtils::HtmlView& mainView() { return mainView_; }

private:
    std::string interfaceFile_;
    std::function<void()> terminate_;
    TavixUtils::UIUtils::HtmlView mainView_;
    TavixUtils::UIUtils::HtmlView auridView_;
    TavixUtils::UIUtils::HtmlView auridType3View_;  // the sign-in window's view, made on a "type3" redirect
    TavixUtils::UIUtils::HTMLViewTester tester_;
    std::unique_ptr<TavixUtils::UIUtils::OSBarProgressControl> progress_;
};
