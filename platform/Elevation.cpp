/*
 * Implements elevation. AuthorizeAdministrator asks the authority program through Spawn.
 * RunElevated spawns directly as root, or otherwise runs the elevation tool with standard output
 * on a pipe and waits for the byte SignalElevatedStart writes in the child. Tool processes that
 * report readiness, or are abandoned while still running, go into gStarted under gStartedMutex,
 * and each RunElevated call first reaps those that have ended. RequestingUser and IsTrustedSource
 * serve the elevated side.
 */
#include "platform/Elevation.h"

#include "platform/FdGuard.h"
#include "platform/PlatformSettings.h"
#include "platform/Spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <mutex>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn is handed this process's environment through environ.
extern char** environ;

namespace tavix::platform {
namespace {

std::string ElevationTool() { return PlatformSettings::instance().get("elevation_tool", "/usr/bin/pkexec"); }

// Elevated programs that reported readiness and still run under the tool: reaped when they end.
std::mutex gStartedMutex;
std::vector<pid_t> gStarted;

// waitpid with WNOHANG returns the pid once the child has ended, or -1 when it can no longer be
// waited for; either drops the entry, and 0 keeps it.
void ReapFinished() {
    std::lock_guard<std::mutex> lock(gStartedMutex);
    for (auto it = gStarted.begin(); it != gStarted.end();) {
        if (waitpid(*it, nullptr, WNOHANG) != 0)
            it = gStarted.erase(it);
        else
            ++it;
    }
}

// Starts tool + program + args with standard output on outFd (and standard input from /dev/null).
pid_t SpawnTool(const std::vector<std::string>& argv, int outFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The child starts with an empty signal mask and every signal at its default action, so
    // signals this process blocks or ignores stay that way only here.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn takes raw[0] as a path without a PATH search, so the tool setting must name the
    // file itself.
    int rc = posix_spawn(&pid, raw[0], &actions, &attributes, raw.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Blocks until the child ends, retrying on EINTR; -1 when it was killed by a signal or cannot be
// waited for.
int ExitStatusOf(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int AuthorizeAdministrator(const std::string& action) {
    if (geteuid() == 0) return kAuthorizationSuccess;
    // The authority identifies the subject by pid, start time and uid, so a later process reusing
    // the pid does not match; without a start time the request is denied.
    const std::string startTime = ProcessStartTime(getpid());
    if (startTime.empty()) return kAuthorizationDenied;
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Null;
    options.stderrMode = SpawnOptions::Stream::Null;
    options.input = std::string();
    SpawnResult result;
    const std::string authority = PlatformSettings::instance().get("helper_tool_authority", "/usr/bin/pkcheck");
    const std::vector<std::string> args{"--action-id", action, "--process",
                                        std::to_string(getpid()) + "," + startTime + "," + std::to_string(getuid()),
                                        "--allow-user-interaction"};
    // An authority that cannot be started or does not exit normally counts as a denial.
    if (!Spawn(authority, args, options, result) || !result.exited) return kAuthorizationDenied;
    if (result.exitCode == 0) return kAuthorizationSuccess;
    // The authority's own status for a dismissed prompt.
    return result.exitCode == 3 ? kAuthorizationCanceled : kAuthorizationDenied;
}

int RunElevated(const std::string& program, const std::vector<std::string>& args, int readyTimeoutMs,
                pid_t* started) {
    // Entries left by earlier calls are reaped here, since nothing else waits for them.
    ReapFinished();
    if (started) *started = -1;
    if (geteuid() == 0) {
        SpawnOptions options;
        options.wait = false;
        options.stdoutMode = SpawnOptions::Stream::Null;
        SpawnResult result;
        if (!Spawn(program, args, options, result)) return -1;
        if (started) *started = result.pid;
        return 0;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    FdGuard readEnd(fds[0]);
    FdGuard writeEnd(fds[1]);
    std::vector<std::string> argv{ElevationTool(), program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = SpawnTool(argv, writeEnd.get());
    // The parent's write end must close so that read sees end of file once the tool and program
    // exit; otherwise the loop would wait out the whole time-out.
    writeEnd.reset();
    if (pid < 0) return -1;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
    for (;;) {
        int waitMs = -1;
        if (readyTimeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            // Example: a 5000 ms time-out with 1200 ms elapsed polls for 3800 ms. Past the
            // deadline it polls with 0 and returns at once. A negative time-out leaves -1, waiting
            // without limit.
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        // A hang-up also counts as ready; read then returns 0 and the exit status is collected.
        int rc = poll(&p, 1, waitMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0) {
            char byte = 0;
            ssize_t n = read(readEnd.get(), &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n == 1) {
                std::lock_guard<std::mutex> lock(gStartedMutex);
                // The caller does not wait for this process, so it is kept for ReapFinished.
                gStarted.push_back(pid);
                if (started) *started = pid;
                return 0;
            }
            // The tool ended (or closed its output) without the program starting.
            int status = ExitStatusOf(pid);
            // A positive status, such as 126 or 127, is passed on; a zero exit without the byte,
            // or death by a signal, becomes -1.
            return status > 0 ? status : -1;
        }
        // No byte in time: the attempt is given up. The tool may run as root already and then not
        // take the signal; it is reaped later in that case.
        kill(pid, SIGTERM);
        // Waits up to 20 × 10 ms = 200 ms for the terminated tool to end.
        for (int i = 0; i < 20 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(10000);
        // A tool still running is registered so a later RunElevated reaps it.
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            std::lock_guard<std::mutex> lock(gStartedMutex);
            gStarted.push_back(pid);
        }
        return -1;
    }
}

void SignalElevatedStart() {
    // Only a program the elevation tool started (it names the user who asked) signals.
    if (!getenv("PKEXEC_UID")) return;
    struct stat st{};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    // The starter may have gone: a failed write must not end this process.
    struct sigaction ignore{};
    struct sigaction previous{};
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, a write to a pipe whose reader is gone fails with EPIPE instead.
    sigaction(SIGPIPE, &ignore, &previous);
    char byte = 'R';
    ssize_t n;
    do {
        n = write(STDOUT_FILENO, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // The previous SIGPIPE disposition comes back once the single byte is written.
    sigaction(SIGPIPE, &previous, nullptr);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

uid_t RequestingUser() {
    if (geteuid() != 0) return getuid();
    // The helper tool's variable is tried before the elevation tool's; an empty or unparsable
    // value moves on to the next.
    for (const char* name : {"LVHELPER_CALLER_UID", "PKEXEC_UID"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        char* end = nullptr;
        errno = 0;
        unsigned long uid = std::strtoul(value, &end, 10);
        // Accepts only plain decimal text with nothing after it, below (uid_t)-1: "1000" gives
        // 1000, while "1000x" or an overflowing value is skipped.
        if (errno == 0 && *end == 0 && uid < static_cast<unsigned long>(static_cast<uid_t>(-1)))
            return static_cast<uid_t>(uid);
    }
    // With no usable variable, the requester is root.
    return 0;
}

bool IsTrustedSource(const std::string& path, bool wantFolder, uid_t requester, std::string& resolved,
                     std::string& why) {
    char real[PATH_MAX];
    struct stat st {};
    // realpath resolves every link first, so lstat inspects the final object; only that object's
    // owner and mode are checked afterwards.
    if (path.empty() || !realpath(path.c_str(), real) || lstat(real, &st) != 0 ||
        (wantFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
        why = wantFolder ? "not a folder" : "not a file";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != requester) {
        why = "owned by uid " + std::to_string(st.st_uid);
        return false;
    }
    // Example: mode 0775 is refused for the group write bit, and 0755 passes.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by others";
        return false;
    }
    resolved = real;
    return true;
}

} // namespace tavix::platform
