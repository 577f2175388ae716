/*
 * Starts other programs, optionally as the console user, and kills running ones by name or path
 * prefix. LaunchProcess and LaunchProcessDeElevated both go through launch, which checks the path,
 * hands an argument list to the platform Spawn and turns its result into an error code and exit
 * status. When bringing to front is asked for, Spawn's started callback runs bringToFront with the
 * new pid. That search reads the shared Timing, which SetTiming may replace at any time under
 * gTimingMutex. LaunchAppViaOpen resolves a bundle to its executable before spawning and otherwise
 * passes the name to the desktop opener.
 */
#include "utility/ProcessUtils.h"

#include "utility/StringUtils.h"

#include "platform/ConsoleUser.h"
#include "platform/PropertyList.h"
#include "platform/Spawn.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace TavixUtils {

namespace {

constexpr const char* kComponent = "ProcessUtils";

// Guards gTiming; SetTiming writes the whole struct and timing() copies it, both under this lock,
// so a reader never sees half of an update.
std::mutex gTimingMutex;
ProcessUtils::Timing gTiming;

ProcessUtils::Timing timing() {
    std::lock_guard<std::mutex> lock(gTimingMutex);
    return gTiming;
}

// Looks for the started program for a while; Linux offers no general way to raise another program's
// window, so once it is found bringing it forward is reported as failed.
void bringToFront(pid_t pid, tavix::Logger* logger) {
    LibLog(logger, 30, kComponent, "Searching for application with PID %d", static_cast<int>(pid));
    // One copy is taken before the loop so that a concurrent SetTiming cannot change the deadline
    // or the poll interval partway through the search.
    ProcessUtils::Timing t = timing();
    // With the defaults the search lasts 5000 ms and polls every 10 ms, which is at most about 500
    // ProcessRunning checks before giving up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.bringToFrontSearchMs);
    for (;;) {
        if (tavix::platform::ProcessRunning(pid)) {
            LibLog(logger, 30, kComponent, "Bring application with PID %d to front", static_cast<int>(pid));
            LibLog(logger, 40, kComponent, "Bring to front failed");
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            LibLog(logger, 50, kComponent, "Could not find any application running with PID %d. Cannot do bringToFront",
                   static_cast<int>(pid));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(t.bringToFrontPollMs));
    }
}

// Shared by both public launchers; asUser is null to run as this process's user. errorCode is
// written only on the failure paths, and exitStatus is meaningful only when wait is true.
bool launch(const std::string& program, const std::vector<std::string>& args, uint64_t& errorCode, bool wait,
            int& exitStatus, bool toFront, tavix::Logger* logger, const tavix::platform::UserAccount* asUser) {
    if (program.empty()) {
        LibLog(logger, 50, kComponent, "Inside LaunchProcess. Empty process path");
        errorCode = ProcessUtils::kLaunchEmptyPath;
        return false;
    }
    struct stat st {};
    // Only existence is checked here; whether the file can actually be executed is left for Spawn
    // to report.
    if (stat(program.c_str(), &st) != 0) {
        LibLog(logger, 50, kComponent, "Inside LaunchProcess. Process does not exists at: %s", program.c_str());
        errorCode = ProcessUtils::kLaunchMissingProgram;
        return false;
    }
    LibLog(logger, 20, kComponent, "Launch Process at path %s", program.c_str());
    for (size_t i = 0; i < args.size(); ++i)
        LibLog(logger, 20, kComponent, "Launch Process With Arg %d : %s", static_cast<int>(i), args[i].c_str());
    LibLog(logger, 30, kComponent, "Launch Process With Task ");

    tavix::platform::SpawnOptions options;
    options.wait = wait;
    options.asUser = asUser;
    // The callback receives the child's pid; the logger pointer is captured by value and must
    // remain usable for as long as the search runs.
    if (toFront) options.onStarted = [logger](pid_t pid) { bringToFront(pid, logger); };
    tavix::platform::SpawnResult started;
    if (!tavix::platform::Spawn(program, args, options, started)) {
        int err = started.error;
        // EAGAIN and ENOMEM, meaning no process could be created for lack of resources, map to
        // kLaunchNoTask; every other errno maps to kLaunchFailed, and only that case is logged
        // with its strerror text.
        errorCode = (err == EAGAIN || err == ENOMEM) ? ProcessUtils::kLaunchNoTask : ProcessUtils::kLaunchFailed;
        if (errorCode == ProcessUtils::kLaunchFailed)
            LibLog(logger, 50, kComponent, "launchedTaskWithLaunchPath failed with exception : %s", strerror(err));
        exitStatus = 0;
        return false;
    }
    exitStatus = 0;
    // A child that exited normally reports its exit code; otherwise the result's signal value is
    // stored, so a child ended by SIGKILL gives 9.
    if (wait) exitStatus = started.exited ? started.exitCode : started.signal;
    return true;
}

} // namespace

void ProcessUtils::SetTiming(const Timing& t) {
    std::lock_guard<std::mutex> lock(gTimingMutex);
    gTiming = t;
}

bool ProcessUtils::LaunchProcess(const std::string& program, const std::vector<std::string>& args, uint64_t& errorCode,
                                 bool wait, int& exitStatus, bool bringToFront, tavix::Logger* logger) {
    return launch(program, args, errorCode, wait, exitStatus, bringToFront, logger, nullptr);
}

bool ProcessUtils::LaunchProcessDeElevated(const std::string& program, const std::vector<std::string>& args,
                                           uint64_t& errorCode, bool wait, int& exitStatus, bool bringToFront,
                                           tavix::Logger* logger) {
    LibLog(logger, 30, kComponent, "Launching process in de elevated mode %s", program.c_str());
    tavix::platform::UserAccount console;
    // Without a console user this returns false before launch runs, so errorCode is not written on
    // this path.
    if (tavix::platform::GetConsoleUser(console) != tavix::platform::ConsoleState::User) return false;
    uid_t current = geteuid();
    const tavix::platform::UserAccount* asUser = nullptr;
    // Same user: runs as self. Running as root: spawns as the console user. Any other user cannot
    // switch, so it logs and still launches as itself.
    if (console.uid != current) {
        if (current != 0) {
            LibLog(logger, 40, kComponent, "Can not change the effective user ID of process.");
        } else {
            asUser = &console;
        }
    }
    bool ok = launch(program, args, errorCode, wait, exitStatus, bringToFront, logger, asUser);
    if (!ok) LibLog(logger, 50, kComponent, "Launching the Process failed.");
    return ok;
}

bool ProcessUtils::LaunchAppViaOpen(const std::string& application, const std::vector<std::string>& args,
                                    tavix::Logger* logger) {
    // A bundle runs its executable; a program runs itself; anything else goes to the desktop's opener.
    std::string program;
    std::vector<std::string> argv;
    struct stat st {};
    std::string app = application;
    while (app.size() > 1 && app.back() == '/') app.pop_back();
    if (stat(app.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string executable;
        tavix::platform::PlistValue info;
        if (tavix::platform::ReadPlistFile(app + "/Contents/Info.plist", info)) {
            if (const auto* name = info.find("CFBundleExecutable"); name && name->type == tavix::platform::PlistValue::String)
                executable = name->text;
        }
        // Fallback when Info.plist gives no name: "/Applications/Foo.app" yields base "Foo.app"
        // and executable "Foo".
        if (executable.empty()) {
            std::string base = app.substr(app.find_last_of('/') + 1);
            executable = base.substr(0, base.find_last_of('.'));
        }
        // A name containing "/" is refused so the executable stays a single component under
        // Contents/MacOS; an empty program then falls through to the desktop opener.
        if (executable.find('/') == std::string::npos && !executable.empty())
            program = app + "/Contents/MacOS/" + executable;
    } else if (stat(app.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(app.c_str(), X_OK) == 0) {
        program = app;
    }
    tavix::platform::SpawnOptions options;
    options.wait = false;
    options.stdoutMode = tavix::platform::SpawnOptions::Stream::Null;
    tavix::platform::SpawnResult result;
    if (program.empty()) {
        LibLog(logger, 20, kComponent, "Launching App using command -  %s ", "desktop opener");
        LibLog(logger, 20, kComponent, " %s", application.c_str());
        tavix::platform::OpenWithDesktop(application);
        return true;
    }
    LibLog(logger, 20, kComponent, "Launching App using command -  %s ", program.c_str());
    for (const auto& a : args) LibLog(logger, 20, kComponent, " %s", a.c_str());
    // The result of Spawn is not inspected; the function returns true either way.
    tavix::platform::Spawn(program, args, options, result);
    return true;
}

bool ProcessUtils::OpenURL(const std::string& url, bool addParams) {
    if (url.empty()) return false;
    std::string target = url;
    if (addParams) target = URLUtils::addQueryParamsToUrl(url, {{"mv", "product"}, {"mv2", "ruza"}});
    tavix::platform::OpenWithDesktop(target);
    return true;
}

int32_t ProcessUtils::KillAllProcessInstancesEx(const std::string& programName, std::string& failedName,
                                                const std::string& pathPrefix, bool matchByPrefix, tavix::Logger*) {
    // Prefix matching with an empty prefix matches nothing, so 0 is returned without listing any
    // processes.
    if (matchByPrefix && pathPrefix.empty()) return 0;
    std::vector<pid_t> pids = tavix::platform::ListProcesses();
    if (pids.empty()) return -1;
    pid_t self = getpid();
    int32_t count = 0;
    bool failed = false;
    for (pid_t pid : pids) {
        if (pid == self) continue;  // never the caller
        std::string path;
        if (!getProcessNameFromPID(pid, path)) continue;
        std::string fileName = path.substr(path.find_last_of('/') + 1);
        std::string tested = path;
        // In name mode, a process whose executable base name differs can still match through the
        // base name of its argv[0].
        if (!matchByPrefix && fileName != programName) {
            // The name the process was started under (a script's interpreter runs under the script's name).
            std::string argv0;
            if (!tavix::platform::ProcessArgv0(pid, argv0)) continue;
            std::string started = argv0.substr(argv0.find_last_of('/') + 1);
            if (started != programName) continue;
            tested = started;
        }
        // A non-empty prefix is compared against the executable path, or against the argv[0] base
        // name when that was what matched.
        if (!pathPrefix.empty() && tested.compare(0, pathPrefix.size(), pathPrefix) != 0) continue;
        ++count;
        // ESRCH means the process exited between the listing and the kill, so it does not count as
        // a failure; every matched pid adds to count either way.
        if (kill(pid, SIGKILL) != 0 && errno != ESRCH) {
            failed = true;
            failedName = fileName;
        }
    }
    // Any failed kill turns the result into -1, and failedName then holds the file name of the
    // last process that failed.
    return failed ? -1 : count;
}

int32_t ProcessUtils::KillAllProcessInstances(const std::string& programName, const std::string& pathPrefix,
                                              bool matchByPrefix, tavix::Logger* logger) {
    std::string failedName;
    return KillAllProcessInstancesEx(programName, failedName, pathPrefix, matchByPrefix, logger);
}

bool ProcessUtils::isCurrentProcess64bit() { return sizeof(void*) == 8; }

bool getProcessNameFromPID(pid_t pid, std::string& out) {
    out.clear();
    return tavix::platform::ProcessExecutablePath(pid, out);
}

} // namespace TavixUtils
