/*
 * Registers a gtest global environment that, before any test, starts a private Xvfb display
 * (unless TAVIX_UI_USE_DISPLAY is exactly "1"), forces GTK onto X11 with no accessibility bridge
 * and in-memory settings, and initialises the toolkit on the test thread. Tests then drive the GTK
 * main loop themselves: SpinUntil dispatches pending events until a predicate holds or time runs
 * out, and SpinFor spins for a fixed time. LogCapture routes the library logger into one
 * mutex-guarded, process-wide list that lines and contains read. PageServer launches the Python
 * page server and learns its port from a file the server writes.
 */
#include "ui/tests/UiTestSupport.h"

#include "testing/TestSupport.h"
#include "testing/XvfbDisplay.h"
#include "ui/ApplicationShell.h"
#include "ui/HTMLViewProxyManager.h"
#include "utility/Logger.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdarg>
#include <cstdlib>
#include <thread>

namespace ui_test {

namespace {

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* own = getenv("TAVIX_UI_USE_DISPLAY");
        // An unset variable or any value other than "1" starts Xvfb; DISPLAY is pointed at it and
        // WAYLAND_DISPLAY is removed so GTK cannot fall back to the session's compositor.
        if (!own || std::string(own) != "1") {
            std::string error;
            // ASSERT_TRUE inside a void SetUp returns from SetUp on failure, so the environment
            // variables and toolkit start below are skipped.
            ASSERT_TRUE(xvfb_.start(error)) << error;
            setenv("DISPLAY", xvfb_.display().c_str(), 1);
            unsetenv("WAYLAND_DISPLAY");
        }
        setenv("GDK_BACKEND", "x11", 1);
        // No accessibility bus or desktop settings daemon in a test display.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_A11Y", "none", 1);
        // Dialogs keep their settings in memory: nothing is written to the user's settings store.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(TavixUtils::UIUtils::AppController::initializeToolkit()) << "GTK could not open the display";
        // The test programs lie outside the Install bundle: their views load the built extension.
        HTMLViewProxyManager::setWebProcessExtensionFolder(TAVIX_WEB_PROCESS_FOLDER);
    }
    void TearDown() override { xvfb_.stop(); }

private:
    testing_support::XvfbDisplay xvfb_;
};

// The call runs during static initialisation, before main runs the tests; gtest owns and deletes
// the environment object, and kRegistered exists only to make the call happen.
const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

std::mutex gLogMutex;
std::vector<LoggedLine> gLines;

// Matches the logger callback's signature but keeps only level, component and the formatted
// message; vsnprintf truncates messages beyond 16383 characters, and a null component is stored as
// an empty string.
int captureLog(int level, const char*, const char* component, const char*, const char*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[16384];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLines.push_back({level, component ? component : "", buffer});
    return 0;
}

} // namespace

PageServer::PageServer(const std::string& folder, const std::string& workFolder) {
    std::string portFile = workFolder + "/page-server.port";
    if (!process_.start({"/usr/bin/python3", TAVIX_UI_TESTS_DIR "/page_server.py", folder, portFile},
                        workFolder + "/page-server.out"))
        return;
    // port_ stays -1, so ok() is false, when the process fails to start or the port file does not
    // appear within 20 s; text atoi cannot parse gives 0, also not ok.
    if (process_.waitForFile(portFile, std::chrono::seconds(20))) port_ = std::atoi(testing_support::ReadFile(portFile).c_str());
}

bool SpinUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // At the deadline pred is evaluated once more, so a condition made true by the last
        // dispatched event still counts.
        if (std::chrono::steady_clock::now() >= until) return pred();
        // The iteration does not block; when nothing was dispatched the loop sleeps 2 ms instead
        // of busy-spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void SpinFor(std::chrono::milliseconds time) {
    // A predicate that never holds turns SpinUntil into a timed spin whose false result is
    // discarded.
    SpinUntil([] { return false; }, time);
}

GtkWidget* NewOffscreenWindow(int width, int height, GtkWidget** box) {
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), *box);
    gtk_widget_show_all(window);
    return window;
}

// Clears lines left by an earlier capture before installing the hook, so each LogCapture sees only
// lines logged during its own life.
LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLines.clear();
    TavixUtils::SetLogger(captureLog, nullptr);
}

LogCapture::~LogCapture() { TavixUtils::SetLogger(nullptr, nullptr); }

// Returns a copy taken under the lock, so contains can iterate while the logger keeps appending
// from other threads.
std::vector<LoggedLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLines;
}

bool LogCapture::contains(const std::string& component, const std::string& text) const {
    for (const auto& l : lines()) {
        if (l.component == component && l.text.find(text) != std::string::npos) return true;
    }
    return false;
}

} // namespace ui_test
