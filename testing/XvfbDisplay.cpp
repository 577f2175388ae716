/*
 * Forks Xvfb with its standard streams on /dev/null and a pipe's write end as descriptor 3, where
 * -displayfd has the server write the display number it chose. The parent reads that number under
 * a 20 s deadline and keeps it as ":N". stop() ends and reaps the child; start() calls it first,
 * so starting again ends any earlier server.
 */
#include "testing/XvfbDisplay.h"

#include "testing/BackgroundProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace testing_support {

bool XvfbDisplay::start(std::string& error) {
    stop();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp", "-nolisten", "unix", "-noreset"};
    // Abstract sockets only ("-nolisten unix" keeps the file-system socket away): nothing is left in
    // /tmp/.X11-unix when the server ends.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The server ends with the test program, even when that is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come, so the
        // child gives up.
        if (getppid() != parent) _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // dup2(3, 3) would leave close-on-exec set, so the flag is cleared by hand.
        if (fds[1] == 3) fcntl(3, F_SETFD, 0);
        else dup2(fds[1], 3);  // dup2 clears close-on-exec
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent's copy must close so that read returns 0 once the child exits or execv fails.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        error = "cannot start /usr/bin/Xvfb (package xvfb)";
        return false;
    }
    pid_ = pid;
    std::string number;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fds[0], POLLIN, 0};
        // The 100 ms poll lets the deadline be rechecked; a time-out or interrupted poll just
        // loops.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) {
        error = "Xvfb reported no display number";
        stop();
        return false;
    }
    // A reply of "99\n" becomes ":99" after the line ends are trimmed.
    display_ = ":" + number;
    return true;
}

void XvfbDisplay::stop() {
    TerminateAndReap(pid_);
    pid_ = -1;
}

} // namespace testing_support
