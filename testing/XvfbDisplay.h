// A virtual X display for window tests: Xvfb started on a display number it picks itself
// (-displayfd), so parallel tests and other users of the machine never collide on a fixed number;
// ended and reaped when the object goes. ui-labelled test programs start one for their whole run
// (ui/tests/XvfbEnvironment.cpp) and point DISPLAY at it.
#pragma once

#include <string>

#include <sys/types.h>

namespace testing_support {

class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay() { stop(); }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Starts Xvfb (screen 1280x1024x24) and waits up to 20 s for its display number. False, with the
    // reason in error, when it cannot be started.
    bool start(std::string& error);
    // ":N" once started.
    const std::string& display() const { return display_; }
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace testing_support
