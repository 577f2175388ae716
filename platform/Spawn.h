// Starting programs. Always an explicit program path and argument vector, never a shell. Descriptors
// other than the three standard ones are closed in the child; signal mask and handlers are reset.
//
// Waited children are started with posix_spawn and reaped here. Fire-and-forget children
// (wait = false) are started through an intermediate process that exits at once, so the child is
// adopted by the system's reaper and this process never keeps a zombie. A child that must run as
// another user (asUser) is forked; the child sets the user's supplementary groups, group and user
// (real, effective and saved: no way back to root) and then executes the program.
#pragma once

#include "platform/UserAccounts.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tavix::platform {

struct SpawnOptions {
    enum class Stream { Inherit, Null, Capture };
    Stream stdoutMode = Stream::Inherit;
    Stream stderrMode = Stream::Inherit;
    // With stdoutMode Capture: standard error goes into the same text.
    bool stderrIntoStdout = false;
    // Written to the child's standard input, which is then closed; without it the input is inherited.
    std::optional<std::string> input;
    bool wait = true;
    // Waiting only: after this many milliseconds the child is killed (SIGKILL) and reaped; -1 waits on.
    int timeoutMs = -1;
    // Run the child as this user (fork, drop completely, exec). HOME, USER and LOGNAME are set to the
    // user's unless given in environment.
    const UserAccount* asUser = nullptr;
    // "NAME=value" entries set in the child's environment (replacing inherited ones of that name).
    std::vector<std::string> environment;
    // The child's working folder; empty keeps ours.
    std::string workingDirectory;
    // Called on the calling thread with the child's id once it runs, before any waiting.
    std::function<void(pid_t)> onStarted;
};

struct SpawnResult {
    int error = 0;         // errno of a failed start (the program could not be executed)
    pid_t pid = -1;        // the child's process id
    bool exited = false;   // waited: the child ended normally
    int exitCode = -1;     // waited: its exit status
    int signal = 0;        // waited: the signal that ended it
    bool timedOut = false; // waited: the time-out passed and the child was killed
    std::string output;      // captured standard output (and standard error when merged)
    std::string errorOutput; // captured standard error
};

// True when the program was started (and, when waiting, reaped; look at exited/exitCode).
bool Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
           SpawnResult& result);

// Process ids of every process visible in /proc.
std::vector<pid_t> ListProcesses();
// True when the process exists and has not ended (a zombie, ended but not yet reaped, counts as ended).
bool ProcessRunning(pid_t pid);
// The start time of a process (field 22 of /proc/PID/stat, clock ticks since boot), so that a reused
// process id is not mistaken for the process; empty when the process is gone or has ended.
std::string ProcessStartTime(pid_t pid);

// The executable of a process (/proc/PID/exe; " (deleted)" removed); false when it cannot be read.
bool ProcessExecutablePath(pid_t pid, std::string& out);
// The first argument the process was started with; false when it cannot be read.
bool ProcessArgv0(pid_t pid, std::string& out);

// Opens a file, folder or URL with the desktop's default application: "xdg-open" (or "gio open") started
// without a shell and without waiting. The settings key "opener" names another program to use.
bool OpenWithDesktop(const std::string& target);
// Shows a file in the desktop's file manager (its folder is opened).
bool RevealInFileManager(const std::string& path);

} // namespace tavix::platform
