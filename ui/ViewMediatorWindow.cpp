/*
 * Hosts the HTML-based interface in a GTK window and acts as both the page host for ViewMediatorUI
 * and the mediator the application shell calls. runApplication initializes the toolkit, maps the
 * page resources and the locale dictionary, then blocks in the shell's message loop with this
 * object as mediator. When the shell calls initializeMainWindow, the main page view (whose
 * messages go to handleMessageFromView) and a hidden sign-in view are created under the same
 * parent, and both go to the page tester if it loads. The other overrides turn ViewMediatorUI
 * requests into work on those views, the window, the icon progress bar and platform helpers.
 * applicationWillTerminate deletes every view before it runs the termination work.
 */
#include "ui/ViewMediatorWindow.h"

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "ui/InstallFolderChooser.h"
#include "ui/MainThread.h"
#include "ui/PlatformHelpers.h"
#include "utility/FileUtils.h"
#include "utility/OSUtils.h"
#include "utility/ProcessUtils.h"

#include <gtk/gtk.h>

using orlex::core::CoreLog;
using namespace TavixUtils::UIUtils;

namespace {

// Component tag passed to every CoreLog call in this file.
const char* const kComponent = "ViewMediatorUI";

// Null when no AppController is current; callers here either check it or pass it on unchanged.
GtkWindow* MainWindow() {
    AppController* controller = AppController::current();
    return controller ? controller->window() : nullptr;
}

} // namespace

// Bases are constructed in declaration order, so the HtmlMediatorHost part already exists when
// ViewMediatorUI receives this pointer as its host.
ViewMediatorWindow::ViewMediatorWindow(MessageGateway* gateway, ConfigXml* config, ApplicationMode mode,
                                       AnalyticsManager* analytics, ESDMetaData* productModel,
                                       std::string interfaceFile, std::function<void()> terminate)
    : HtmlMediatorHost(), ViewMediatorUI(gateway, config, mode, analytics, productModel, this),
      interfaceFile_(std::move(interfaceFile)), terminate_(std::move(terminate)) {}

// applicationWillTerminate deletes the same views, so this relies on deleteHtmlView accepting a
// view that is already deleted or was never created.
ViewMediatorWindow::~ViewMediatorWindow() {
    mainView_.deleteHtmlView();
    auridView_.deleteHtmlView();
    auridType3View_.deleteHtmlView();
}

bool ViewMediatorWindow::mapResources() {
    std::string folder;
    // A temporary folder that cannot be made ends startup: mapResources returns false and
    // runApplication returns 1.
    try {
        folder = getTempLocation();
    } catch (...) {
        return false;
    }
    // Each key/path pair is copied into resourceMap_, overwriting existing keys; with a ratio
    // above 1.0 the image paths use their 2x files (appIcon.png becomes appIcon2x.png in the
    // tests).
    for (const auto& [key, path] : MapHtmlResources(folder, utilGetDpiRatio() > 1.0f)) resourceMap_[key] = path;
    bool fellBack = false;
    // Without config_ the locale is empty, which the tests show resolving to the en_US dictionary
    // with fellBack set; unknown or path-like locales such as "../secret" fall back the same way.
    const std::string path = LocaleDictionaryPath(folder, config_ ? config_->getAppLocale() : "", fellBack);
    // Stores the fallback locale so the configured locale matches the dictionary that was actually
    // loaded.
    if (fellBack && config_) config_->setAppLocale("en_US");
    // A dictionary that does not parse stops startup, and runApplication then returns 1.
    if (!mapLocaleResource(getLocalizationFileContent(path))) {
        CoreLog(40, kComponent, "Failed to parse locale string file at: %s", path.c_str());
        return false;
    }
    return true;
}

// Returns 1 for every failure before the message loop starts; otherwise it returns the loop's own
// result.
int ViewMediatorWindow::runApplication() {
    if (!AppController::initializeToolkit()) return 1;
    // Uses the same ratio test as mapResources, so the view scaling and the choice of image files
    // agree.
    setHighDpi(utilGetDpiRatio() > 1.0f);
    if (!mapResources()) return 1;
    // Without a file of its own, the interface file that came with the resources.
    const std::string interfaceFile = interfaceFile_.empty() ? getTempLocation() + "/Application.ui" : interfaceFile_;
    // The shell calls initializeMainWindow and the other ShellMediator overrides on this object
    // while the loop runs.
    return AppController::initializeAndRunMessageLoop(interfaceFile, this);
}

// Called by the shell once launching has finished (the tests show applicationDidFinishLaunching
// calling it once); it does nothing when no controller is current.
void ViewMediatorWindow::initializeMainWindow() {
    AppController* controller = AppController::current();
    if (!controller) return;
    // Progress runs against a maximum of 100 and is drawn into the main window's icon.
    progress_ = std::make_unique<OSBarProgressControl>(100, controller->window());

    HtmlViewInitData main;
    main.parentView = controller->mainView();
    const std::string page = getHtmlResourceforKey("mainhtml");
    main.url = page.empty() || page[0] != '/' ? page : "file://" + page;
    main.context = this;
    // context carries this object so the callbacks can reach the mediator that owns the view.
    main.messageCallback = [](const std::string& name, const std::string& data, void* context) {
        static_cast<ViewMediatorWindow*>(context)->handleMessageFromView(name, data);
        return true;
    };
    main.loadErrorCallback = [](HtmlLoadErrorType type, const std::string& url, int32_t code, void* context) {
        CoreLog(50, kComponent, "Error in main html type: %d url: %s code: %d", static_cast<int>(type), url.c_str(),
                code);
        // Every main-page load error reaches the workflow as uiLoadError with empty data.
        static_cast<ViewMediatorWindow*>(context)->sendMessage(WORKFLOW, "uiLoadError", "");
    };
    main.loadWarningCallback = [](HtmlLoadErrorType type, const std::string& pageUrl, const std::string& failingUrl,
                                  int32_t code, void*) {
        CoreLog(40, kComponent, "Warning in main html type: %d mainUrl: %s errorUrl: %s code:%d",
                static_cast<int>(type), pageUrl.c_str(), failingUrl.c_str(), code);
    };
    mainView_.createHtmlView(main);

    // The sign-in view shares the main view's parent and starts hidden; showAuridView and
    // showMainView switch which of the two is visible.
    HtmlViewInitData aurid;
    aurid.parentView = controller->mainView();
    aurid.visible = false;
    aurid.context = this;
    aurid.scriptBridge = false;
    aurid.loadedCallback = [](const std::string& url, void* context) {
        static_cast<ViewMediatorWindow*>(context)->handleAuridLoadComplete(url);
    };
    aurid.loadErrorCallback = [](HtmlLoadErrorType type, const std::string& url, int32_t code, void* context) {
        static_cast<ViewMediatorWindow*>(context)->handleAuridLoadError(static_cast<int>(type), url, code);
    };
    aurid.loadWarningCallback = [](HtmlLoadErrorType type, const std::string& pageUrl, const std::string& failingUrl,
                                   int32_t code, void*) {
        CoreLog(40, kComponent, "Warning in aurid load type: %d mainUrl: %s errorUrl: %s code:%d",
                static_cast<int>(type), pageUrl.c_str(), failingUrl.c_str(), code);
    };
    auridView_.createHtmlView(aurid);

    // Without config_ the tester gets default, empty arguments.
    const CmdLineArgs args = config_ ? config_->getCmdLineArguments() : CmdLineArgs{};
    // Views are registered only when load succeeds; createAuridType3View checks loaded() before it
    // registers its own view.
    if (tester_.load(args.argc, args.argv)) {
        CoreLog(10, kComponent, "Successfully loaded HTMLViewTester.");
        tester_.registerHTMLView("main", &mainView_);
        tester_.registerHTMLView("aurid", &auridView_);
    }
}

void ViewMediatorWindow::postToMainThread(std::function<void()> work) { PostToMainThread(std::move(work)); }

// Only the main page gets messages; none of the sign-in views has the script bridge.
void ViewMediatorWindow::sendToPage(const std::string& name, const std::string& json) {
    mainView_.sendMessageToView(name, json);
}

void ViewMediatorWindow::showMainView() {
    auridView_.hideView();
    mainView_.showView();
}

void ViewMediatorWindow::showAuridView() {
    auridView_.showView();
    mainView_.hideView();
}

void ViewMediatorWindow::showMainWindow(const std::string& title) { ShowMainWindowAndWait(title); }

void ViewMediatorWindow::setCloseButtonEnabled(bool enabled) {
    // The GTK call runs on the main thread while the caller waits until the close button state has
    // been applied.
    RunOnMainThreadAndWait([enabled] {
        if (GtkWindow* window = MainWindow()) UpdateWindowCloseButton(window, enabled);
    });
}

void ViewMediatorWindow::setWindowProgress(int value) {
    // Negative values are clamped to 0 before the unsigned conversion; nothing is drawn until
    // initializeMainWindow has created progress_.
    if (progress_) progress_->setProgress(value < 0 ? 0 : static_cast<uint64_t>(value), 0);
}

void ViewMediatorWindow::quitApplication() { QuitApplication(); }

bool ViewMediatorWindow::openURL(const std::string& url, bool addParams) {
    return TavixUtils::ProcessUtils::OpenURL(url, addParams);
}

bool ViewMediatorWindow::revealFile(const std::string& path) { return TavixUtils::OSUtils::OpenFileInFinder(path); }

bool ViewMediatorWindow::chooseFolder(std::string& path, std::string& errorCode, const std::string& prompt) {
    // The parent window passed here is null when no controller is current.
    return getSelectedFolder(path, errorCode, prompt, MainWindow());
}

// Both existing views get the proxy credentials; the type-3 view receives them through its init
// data instead.
void ViewMediatorWindow::setAuthProxy(const std::string& userName, const std::string& password) {
    mainView_.setAuthProxy(userName, password);
    auridView_.setAuthProxy(userName, password);
}

void ViewMediatorWindow::loadAuridUrl(const std::string& url) { auridView_.setUrl(url); }

void ViewMediatorWindow::createAuridType3View(const std::string& url, const std::string& title,
                                              const std::string& connectingText, const std::string& proxyUserName,
                                              const std::string& proxyPassword) {
    // The arguments are captured by reference, which relies on RunOnMainThreadAndWait not
    // returning before this work has run.
    RunOnMainThreadAndWait([&] {
        AppController* controller = AppController::current();
        if (!controller) return;
        gtk_window_set_title(controller->auridType3Window(),
                             ViewMediatorUI::getLocalizationStringForKey("Type3WindowTitle").c_str());
        // Any earlier sign-in window view is deleted, so each call starts from a fresh view.
        auridType3View_.deleteHtmlView();
        HtmlViewInitData data;
        data.parentView = controller->auridType3MainView();
        data.context = this;
        data.scriptBridge = false;
        data.titleText = title;
        data.connectingText = connectingText;
        data.proxyUserName = proxyUserName;
        data.proxyPassword = proxyPassword;
        data.loadedCallback = [](const std::string& loaded, void* context) {
            static_cast<ViewMediatorWindow*>(context)->handleAuridType3LoadComplete(loaded);
        };
        data.loadErrorCallback = [](HtmlLoadErrorType type, const std::string& failed, int32_t code, void* context) {
            static_cast<ViewMediatorWindow*>(context)->handleAuridType3LoadError(static_cast<int>(type), failed, code);
        };
        data.loadWarningCallback = [](HtmlLoadErrorType type, const std::string& pageUrl,
                                      const std::string& failingUrl, int32_t code, void*) {
            CoreLog(40, kComponent, "Warning in aurid type3 load type: %d mainUrl: %s errorUrl: %s code:%d",
                    static_cast<int>(type), pageUrl.c_str(), failingUrl.c_str(), code);
        };
        // If creation fails, the URL is not loaded and the tester never sees the view.
        if (!auridType3View_.createHtmlView(data)) return;
        auridType3View_.setUrl(url);
        // The new view is registered under the same name on every call.
        if (tester_.loaded()) tester_.registerHTMLView("auridType3", &auridType3View_);
    });
}

void ViewMediatorWindow::showAuridType3Window() { ShowAuridType3WindowAsync(); }

void ViewMediatorWindow::hideAuridType3Window() { HideAuridType3WindowAsync(); }

void ViewMediatorWindow::bringApplicationToFront() { BringApplicationToFrontAndWait(); }

void ViewMediatorWindow::handleAuridType3WindowClose() { ViewMediatorUI::handleAuridType3WindowClose(); }

// The views are deleted while the mediator their callbacks point to through context still exists.
void ViewMediatorWindow::applicationWillTerminate() {
    mainView_.deleteHtmlView();
    auridView_.deleteHtmlView();
    auridType3View_.deleteHtmlView();
    // The work may delete this mediator (Install's deletes the application context): it runs from a
    // copy, and nothing of the mediator is touched afterwards.
    const std::function<void()> terminate = terminate_;
    // An empty terminate_ skips the work.
    if (terminate) terminate();
}
