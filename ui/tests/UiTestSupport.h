// Support for the window tests: the whole test program runs against its own Xvfb display (started
// before the first test, see UiTestSupport.cpp; set TAVIX_UI_USE_DISPLAY=1 to use the current display
// instead), with GTK started on the test's main thread.
#pragma once

#include "testing/BackgroundProcess.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace ui_test {

// Runs the main loop until pred is true or the time-out passes; the last value of pred.
bool SpinUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs the main loop for a while.
void SpinFor(std::chrono::milliseconds time);

// A shown offscreen window of that size holding a vertical box (returned through box) for views.
GtkWidget* NewOffscreenWindow(int width, int height, GtkWidget** box);

// The test page server (page_server.py) serving a folder on a free loopback port.
class PageServer {
public:
    PageServer(const std::string& folder, const std::string& workFolder);
    bool ok() const { return port_ > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    testing_support::BackgroundProcess process_;
    int port_ = -1;
};

// Lines logged through the library's process-wide log function while it lives.
struct LoggedLine {
    int level;
    std::string component;
    std::string text;
};
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LoggedLine> lines() const;
    bool contains(const std::string& component, const std::string& text) const;
};

} // namespace ui_test
