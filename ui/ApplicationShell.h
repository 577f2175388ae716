// The application shell of the HTML interface: the toolkit's loop, the main window and the separate
// sign-in window from the interface file "Application" (a GtkBuilder file), close and quit requests,
// menu localisation, the progress bar drawn into the window icon, and the page resource and dictionary
// helpers of the HTML mediator.
//
// Start: `AppController::initializeAndRunMessageLoop` starts GTK (no display: a clear error on standard
// error and the result 1; nothing is shown), loads the interface file (missing or broken: a level-50 log
// and 1, rather than a loop without windows that could only be ended from outside), calls the
// mediator's initializeMainWindow, and runs the loop. It does not return otherwise: termination calls
// the mediator's applicationWillTerminate (finalize and delete the application context) and ends the
// process with exit code 0, so nothing returns into a deleted mediator.
//
// Requests: the main window's close button and the Quit menu item (or Ctrl+Q) go to handleCancelClick
// unless the mediator is in its quitting state, when Quit terminates; the main window never closes on
// its own. Closing the sign-in window calls handleAuridType3WindowClose and never closes it.
//
// Threads: everything here runs on the main thread; the posting and waiting wrappers say which ones
// hop there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkMenuShell GtkMenuShell;
typedef struct _GtkBuilder GtkBuilder;
typedef struct _GdkPixbuf GdkPixbuf;

namespace TavixUtils::UIUtils {

// What the shell calls of the HTML mediator.
class ShellMediator {
public:
    virtual ~ShellMediator() = default;
    virtual void initializeMainWindow() = 0;
    virtual void handleCancelClick() = 0;
    virtual void handleAuridType3WindowClose() = 0;
    virtual bool isViewInQuittingState() = 0;
    virtual std::string getLocalizationStringForKey(const std::string& key) = 0;
    // Finalizes and deletes the application context (the mediator included).
    virtual void applicationWillTerminate() = 0;
};

class AppController {
public:
    // Starts the toolkit and runs the loop; see above. Returns 1 when there is no display or the
    // interface file cannot be loaded.
    static int initializeAndRunMessageLoop(const std::string& interfaceFile, ShellMediator* mediator);

    // Whether a display can be opened (starts GTK on the calling thread, which becomes the main thread).
    static bool initializeToolkit();

    // Loads the interface file and connects the windows' signals (main thread, toolkit started).
    // Null with the reason in error when the file cannot be loaded or lacks an outlet.
    static std::unique_ptr<AppController> load(const std::string& interfaceFile, ShellMediator* mediator,
                                               std::string& error);
    // The controller of the running loop (null outside it).
    static AppController* current();
    // Tests that drive a loaded controller without its loop make it the current one (null to forget).
    static void setCurrentForTesting(AppController* controller);

    ~AppController();
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    void applicationDidFinishLaunching();
    // A quit request: true when the application terminates (the mediator is quitting); otherwise the
    // mediator's handleCancelClick runs and the request is refused.
    bool applicationShouldTerminate();
    // Runs the will-terminate hook and ends the process with 0 (tests replace the ending).
    void terminate();
    void setExitFunctionForTesting(std::function<void(int)> exitFunction) { exit_ = std::move(exitFunction); }

    void showAuridType3Window();
    void hideAuridType3Window();
    void localizeMenu(GtkMenuShell* menu);
    // Title, menu localisation and front (the mediator reports "UILoaded" afterwards).
    void showMainWindow(const std::string& title);
    void bringApplicationToFront();

    GtkWindow* window() const { return window_; }
    GtkWidget* mainView() const { return mainView_; }
    GtkWidget* auridType3MainView() const { return auridType3MainView_; }
    GtkWindow* auridType3Window() const { return auridType3Window_; }
    GtkMenuShell* mainMenu() const { return mainMenu_; }
    ShellMediator* viewMediator() const { return mediator_; }

private:
    AppController() = default;

    GtkBuilder* builder_ = nullptr;
    GtkWindow* window_ = nullptr;
    GtkWidget* mainView_ = nullptr;
    GtkWidget* auridType3MainView_ = nullptr;
    GtkWindow* auridType3Window_ = nullptr;
    GtkMenuShell* mainMenu_ = nullptr;
    ShellMediator* mediator_ = nullptr;
    std::function<void(int)> exit_;
};

// The mediator's entry points that hop to the main thread.
void ShowAuridType3WindowAsync();   // does not wait
void HideAuridType3WindowAsync();   // does not wait
void ShowMainWindowAndWait(const std::string& title);
void BringApplicationToFrontAndWait();
void QuitApplication();             // a quit request, posted

// Enables or disables the window's close button.
void UpdateWindowCloseButton(GtkWindow* window, bool enable);

// The progress bar drawn into the main window's icon: 0 hides it; otherwise value / maximum of the
// width is filled green, the rest black (a value above the maximum fills it). setProgress waits for the
// main thread.
class OSBarProgressControl {
public:
    explicit OSBarProgressControl(uint64_t maximum, GtkWindow* window = nullptr);
    ~OSBarProgressControl();
    OSBarProgressControl(const OSBarProgressControl&) = delete;
    OSBarProgressControl& operator=(const OSBarProgressControl&) = delete;

    void setProgress(uint64_t value, int progressType = 0);
    // The icon as last drawn (owned by the control; main thread).
    GdkPixbuf* currentIcon() const { return icon_; }
    static constexpr int kIconSize = 128;
    static constexpr int kBarHeight = 10;

private:
    void redraw();  // main thread

    uint64_t maximum_;
    uint64_t value_ = 0;
    GtkWindow* window_;
    GdkPixbuf* base_ = nullptr;
    GdkPixbuf* icon_ = nullptr;
};

// Page resources: key and absolute path of each page file in the temporary UI folder.
std::vector<std::pair<std::string, std::string>> MapHtmlResources(const std::string& uiFolder, bool highDpi);

// The dictionary file of a locale in the temporary UI folder: "Dictionary/<locale>.json". A locale
// without a file, or one that is not a plain name (empty, "/" or ".." in it), falls back to "en_US"
// with the trace line "Dictionary for %s locale doesn't exist. Using en_US as fallback."; fellBack says
// so, and the caller sets the application locale to "en_US".
std::string LocaleDictionaryPath(const std::string& uiFolder, const std::string& locale, bool& fellBack);

// A text file read as UTF-16 (a byte-order mark honoured; little-endian without one), as UTF-8; the
// empty text when it cannot be read or decoded.
std::string getLocalizationFileContent(const std::string& path);

} // namespace TavixUtils::UIUtils
