/*
 * Starts child processes without a shell: with posix_spawn when waiting as the same user,
 * otherwise by forking into runChild, directly or through an intermediate process for fire and
 * forget. Spawn first builds argv, the environment and the standard-stream descriptors. On the
 * fork path a close-on-exec status pipe reports the outcome: the child writes its errno before
 * _exit(127), and end of file with no bytes means execve succeeded. Waited children are then
 * handed to superviseChild, which feeds input, drains the output pipes and reaps them, with an
 * optional deadline. The remaining functions read /proc to describe processes and pass targets to
 * the desktop opener.
 */
#include "platform/Spawn.h"

#include "platform/PlatformSettings.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tavix::platform {

namespace {

// A pipe whose two ends are close-on-exec and not among the standard descriptors.
bool makePipe(int fds[2]) {
    // Ends that land on 0, 1 or 2 (when one of those descriptors was closed) are moved to 3 or
    // above; otherwise runChild's dup2 onto the standard descriptors could overwrite a pipe end
    // before it is used.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 3) {
            int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
            // The low descriptor is closed whether or not the move worked; on failure the other
            // end is closed too, so nothing leaks.
            close(fds[i]);
            if (moved < 0) {
                close(fds[1 - i]);
                return false;
            }
            fds[i] = moved;
        }
    }
    return true;
}

// Owns one descriptor and closes it when destroyed, so every early return in Spawn releases the
// pipes opened so far; setting fd to -1 hands the descriptor on without closing it.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

std::vector<std::string> buildEnvironment(const SpawnOptions& options) {
    // The user's HOME, USER and LOGNAME are appended only when the caller did not already give
    // that name.
    std::vector<std::string> extra = options.environment;
    if (options.asUser) {
        auto has = [&extra](const char* name) {
            std::string prefix = std::string(name) + "=";
            for (const auto& e : extra)
                if (e.compare(0, prefix.size(), prefix) == 0) return true;
            return false;
        };
        if (!has("HOME")) extra.push_back("HOME=" + options.asUser->home);
        if (!has("USER")) extra.push_back("USER=" + options.asUser->name);
        if (!has("LOGNAME")) extra.push_back("LOGNAME=" + options.asUser->name);
    }
    std::vector<std::string> env;
    // Inherited entries whose name appears in extra are dropped and extra is appended after them,
    // so the given value wins: with "HOME=/root" inherited and asUser->home "/home/a", the child
    // sees only "HOME=/home/a".
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra)
            if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers refer into the strings' own buffers, so the vector must outlive their use and must
// not be resized; the final null ends the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// What the forked child does; only async-signal-safe calls from here on.
struct ChildPlan {
    const char* program;
    char** argv;
    char** envp;
    int stdinFd;   // -1 keeps ours
    int stdoutFd;  // -1 keeps ours
    int stderrFd;  // -1 keeps ours
    const char* workdir;
    // When false, uid, gid and groups are not read.
    bool dropUser;
    uid_t uid;
    gid_t gid;
    // Points into Spawn's vector, which the forked child sees in its own copy of memory.
    const gid_t* groups;
    size_t groupCount;
};

// Retries on EINTR and otherwise stops quietly on an error or a zero-byte write; in the child
// there is nothing else to do.
void writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// Sends errno as the raw bytes of an int, which the parent reads back with readInt; exit status
// 127 follows.
[[noreturn]] void childFail(int statusFd, int err) {
    writeAll(statusFd, &err, sizeof err);
    _exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan, int statusFd) {
    sigset_t none;
    sigemptyset(&none);
    // An empty mask and default handlers keep the parent's blocked or ignored signals (ignored
    // ones survive execve) from reaching the new program; sigaction refuses SIGKILL and SIGSTOP,
    // so they are skipped.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sigaction(sig, &dfl, nullptr);
    }
    // dup2 clears close-on-exec on the new descriptor, so the pipe ends survive execve as 0, 1 and
    // 2 while their originals are closed.
    if (plan.stdinFd >= 0 && dup2(plan.stdinFd, 0) < 0) childFail(statusFd, errno);
    if (plan.stdoutFd >= 0 && dup2(plan.stdoutFd, 1) < 0) childFail(statusFd, errno);
    if (plan.stderrFd >= 0 && dup2(plan.stderrFd, 2) < 0) childFail(statusFd, errno);
    // The order matters: supplementary groups and group must change while the process still has
    // root, since after setresuid it may no longer change them.
    if (plan.dropUser) {
        // Raw calls: this process has one thread, and they change real, effective and saved ids.
        if (syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0) childFail(statusFd, errno);
        if (syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) childFail(statusFd, errno);
        if (syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) childFail(statusFd, errno);
        // A successful return to root would mean the drop was incomplete, so it counts as a
        // failure; a target uid of 0 skips this check.
        if (plan.uid != 0 && syscall(SYS_setresuid, 0, 0, 0) == 0) childFail(statusFd, EPERM);
    }
    // Runs after the drop, so the target user must be able to enter the folder.
    if (plan.workdir && chdir(plan.workdir) != 0) childFail(statusFd, errno);
#ifdef SYS_close_range
    // Descriptors from 3 upward are marked close-on-exec rather than closed, so statusFd stays
    // writable until execve succeeds, and its closing at that moment gives the parent its end of
    // file.
    if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
    {
        // Runs when close_range is unavailable or fails: each descriptor up to 65535 is marked one
        // by one.
        for (int fd = 3; fd < 65536; ++fd)
            if (fd != statusFd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // childFail below runs only if execve returned, which it does only on failure.
    execve(plan.program, plan.argv, plan.envp);
    childFail(statusFd, errno);
}

// Reads an int from the status pipe: 4 bytes, or nothing before end of file.
bool readInt(int fd, int& value) {
    char buf[sizeof(int)];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // One to three bytes followed by end of file count as nothing read.
    if (got != sizeof buf) return false;
    memcpy(&value, buf, sizeof value);
    return true;
}

// Retries on EINTR; status may be null when the caller does not need it.
void reap(pid_t pid, int* status) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = st;
}

// Feeds input, collects output and waits for the child, with an optional time-out.
void superviseChild(pid_t pid, int inFd, int outFd, int errFd, const std::string& input, int timeoutMs,
                    SpawnResult& result) {
    using clock = std::chrono::steady_clock;
    // A negative time-out leaves the deadline unused, since the deadline is checked only when
    // timeoutMs >= 0.
    auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // A child that stops reading its input must not end this process with SIGPIPE: the signal is held
    // for this thread while writing, and one raised here is consumed before the mask is put back.
    sigset_t pipeSignal, oldMask;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    bool holdPipeSignal = inFd >= 0;
    if (holdPipeSignal) pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
    // The pidfd becomes readable when the child ends, so poll can sleep until something happens;
    // if pidfd_open fails, poll wakes every 10 ms so that waitpid is tried again.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    size_t written = 0;
    // A non-blocking input pipe lets a large input be written in parts between reads, so a child
    // that fills its output pipe while input is still pending cannot block both processes.
    if (inFd >= 0) fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
    bool childDone = false;
    int status = 0;
    char buf[16384];
    for (;;) {
        if (!childDone) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                childDone = true;
                status = st;
            }
        }
        // The loop ends once the child is reaped and both output pipes are closed; an input pipe
        // still open is closed after the loop.
        if (childDone && outFd < 0 && errFd < 0) break;
        std::vector<pollfd> fds;
        if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
        if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
        if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
        if (!childDone && pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
        int wait = -1;
        if (childDone) {
            wait = 0;  // drain what is there; a grandchild may hold the pipes open
        } else if (pidfd < 0) {
            wait = 10;
        }
        // At the deadline the child is killed and reaped, and the loop goes on so output already
        // in the pipes is still collected.
        if (timeoutMs >= 0 && !childDone) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                kill(pid, SIGKILL);
                result.timedOut = true;
                reap(pid, &status);
                childDone = true;
                continue;
            }
            if (wait < 0 || left < wait) wait = static_cast<int>(left);
        }
        // With nothing to poll, n is 0 and the child is awaited in a blocking waitpid just below.
        int n = fds.empty() ? 0 : poll(fds.data(), fds.size(), wait);
        if (n < 0 && errno == EINTR) continue;
        if (fds.empty() && !childDone) {
            reap(pid, &status);
            childDone = true;
            continue;
        }
        bool progressed = false;
        for (const auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == inFd) {
                // Writes may be partial; written is the offset into input. An error other than
                // EAGAIN or EINTR, such as EPIPE when the child closed its input, marks the input
                // finished so the pipe is closed and no further writes are tried.
                ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
                if (written >= input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                progressed = true;
            } else if (p.fd == outFd || p.fd == errFd) {
                ssize_t r = read(p.fd, buf, sizeof buf);
                if (r > 0) {
                    (p.fd == outFd ? result.output : result.errorOutput).append(buf, static_cast<size_t>(r));
                    progressed = true;
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // End of file, or a read error other than EINTR or EAGAIN, closes that stream
                    // and removes it from polling.
                    close(p.fd);
                    (p.fd == outFd ? outFd : errFd) = -1;
                    progressed = true;
                }
            }
        }
        // After the child ends, a zero-wait pass that reads nothing ends the loop even if a
        // grandchild still holds the pipes open.
        if (childDone && !progressed) break;
    }
    if (inFd >= 0) close(inFd);
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    if (pidfd >= 0) close(pidfd);
    // A SIGPIPE raised by the writes stays pending while blocked; it is taken with a zero time-out
    // wait, but only when it was not already blocked before, since then it may not be ours.
    if (holdPipeSignal) {
        timespec zero{0, 0};
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&oldMask, SIGPIPE)) sigtimedwait(&pipeSignal, nullptr, &zero);
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    if (!childDone) reap(pid, &status);
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

} // namespace

bool Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
           SpawnResult& result) {
    // Fields from an earlier call on the same result are cleared.
    result = SpawnResult{};
    if (program.empty()) {
        result.error = ENOENT;
        return false;
    }
    std::vector<std::string> argvStrings;
    // argv[0] is the program path as given.
    argvStrings.push_back(program);
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = buildEnvironment(options);
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<char*> envp = pointers(envStrings);

    // Standard streams.
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, devNull;
    int p[2];
    if (options.input) {
        // The comma expression stores errno and returns false; the Fd destructors close whatever
        // was opened before.
        if (!makePipe(p)) return (result.error = errno, false);
        inRead.fd = p[0];
        inWrite.fd = p[1];
    }
    // One read-write /dev/null descriptor serves standard output, standard error or both.
    if (options.stdoutMode == SpawnOptions::Stream::Null || options.stderrMode == SpawnOptions::Stream::Null) {
        devNull.fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull.fd < 0) return (result.error = errno, false);
    }
    if (options.stdoutMode == SpawnOptions::Stream::Capture) {
        if (!makePipe(p)) return (result.error = errno, false);
        outRead.fd = p[0];
        outWrite.fd = p[1];
    }
    // Merged standard error needs no pipe of its own.
    if (options.stderrMode == SpawnOptions::Stream::Capture && !options.stderrIntoStdout) {
        if (!makePipe(p)) return (result.error = errno, false);
        errRead.fd = p[0];
        errWrite.fd = p[1];
    }
    int childIn = inRead.fd;
    // -1 leaves that stream inherited.
    int childOut = options.stdoutMode == SpawnOptions::Stream::Capture ? outWrite.fd
                   : options.stdoutMode == SpawnOptions::Stream::Null  ? devNull.fd
                                                                       : -1;
    int childErr = -1;
    // Merging applies only with stdoutMode Capture; otherwise stderrMode decides, so stdout Null
    // with stderrIntoStdout and stderr Inherit leaves standard error inherited.
    if (options.stderrIntoStdout && options.stdoutMode == SpawnOptions::Stream::Capture) {
        childErr = outWrite.fd;
    } else if (options.stderrMode == SpawnOptions::Stream::Capture) {
        childErr = errWrite.fd;
    } else if (options.stderrMode == SpawnOptions::Stream::Null) {
        childErr = devNull.fd;
    }

    pid_t pid = -1;
    // posix_spawn serves only waited children of the same user; it reports a failed exec itself
    // through its return code, so no status pipe is needed here.
    if (options.wait && !options.asUser) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (childIn >= 0) posix_spawn_file_actions_adddup2(&actions, childIn, 0);
        if (childOut >= 0) posix_spawn_file_actions_adddup2(&actions, childOut, 1);
        if (childErr >= 0) posix_spawn_file_actions_adddup2(&actions, childErr, 2);
        if (!options.workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
        // Closes descriptors 3 and up in the child, matching the cleanup in runChild.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        // A full set here resets every signal's handler to default in the child, together with the
        // empty mask.
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            result.error = rc;
            return false;
        }
    } else {
        // The group list is looked up before forking because the child makes only
        // async-signal-safe calls.
        std::vector<gid_t> groups;
        if (options.asUser) groups = GroupsOfUser(*options.asUser);
        ChildPlan plan{program.c_str(),
                       argv.data(),
                       envp.data(),
                       childIn,
                       childOut,
                       childErr,
                       options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(),
                       options.asUser != nullptr,
                       options.asUser ? options.asUser->uid : 0,
                       options.asUser ? options.asUser->gid : 0,
                       groups.data(),
                       groups.size()};
        // status carries errno from a failed start; ids carries the grandchild's process id from
        // the intermediate process.
        int status[2], ids[2];
        if (!makePipe(status)) return (result.error = errno, false);
        Fd statusRead(status[0]), statusWrite(status[1]);
        if (!makePipe(ids)) return (result.error = errno, false);
        Fd idRead(ids[0]), idWrite(ids[1]);
        pid_t first = fork();
        if (first < 0) return (result.error = errno, false);
        // A waited child runs the program directly, so first is its process id.
        if (first == 0) {
            if (options.wait) runChild(plan, statusWrite.fd);
            // Fire and forget: the intermediate process reports the real child's id and exits, so the
            // child is adopted by the system's reaper.
            pid_t second = fork();
            if (second < 0) childFail(statusWrite.fd, errno);
            if (second == 0) runChild(plan, statusWrite.fd);
            // The intermediate reports the grandchild's id and leaves with _exit, so no
            // destructors or atexit handlers run in it.
            writeAll(idWrite.fd, &second, sizeof second);
            _exit(0);
        }
        // The parent's write ends must be closed, or readInt would never see end of file once the
        // child has executed.
        statusWrite.reset();
        idWrite.reset();
        if (options.wait) {
            pid = first;
        } else {
            // The intermediate is reaped first; it has written the grandchild's id, or an errno on
            // the status pipe if its fork failed.
            reap(first, nullptr);
            int second = -1;
            // No id means the second fork failed; its errno is read from the status pipe, else
            // ECHILD.
            if (!readInt(idRead.fd, second) || second <= 0) {
                int err = 0;
                result.error = readInt(statusRead.fd, err) ? err : ECHILD;
                return false;
            }
            pid = second;
        }
        int err = 0;
        // Blocks until the child either executes (every write end closes and nothing is read) or
        // writes an errno; a waited child that failed is reaped here.
        if (readInt(statusRead.fd, err)) {
            result.error = err;
            result.pid = pid;
            if (options.wait) reap(pid, nullptr);
            return false;
        }
    }
    result.pid = pid;
    // The parent's copies of the child's ends are closed, so the child alone holds them and the
    // parent sees end of file once it exits.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    if (options.onStarted) options.onStarted(pid);
    if (!options.wait) return true;
    // The parent's ends move into superviseChild, which closes them; -1 keeps the Fd destructors
    // from closing them a second time.
    int in = inWrite.fd, out = outRead.fd, err = errRead.fd;
    inWrite.fd = outRead.fd = errRead.fd = -1;
    superviseChild(pid, in, out, err, options.input ? *options.input : std::string(), options.timeoutMs, result);
    return true;
}

std::vector<pid_t> ListProcesses() {
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    // Only names made of digits are processes; ".", ".." and "self" fail the digit check.
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (!*name) continue;
        bool digits = true;
        for (const char* c = name; *c; ++c)
            if (*c < '0' || *c > '9') digits = false;
        if (digits) pids.push_back(static_cast<pid_t>(atol(name)));
    }
    closedir(dir);
    return pids;
}

std::string ProcessStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold ")" or spaces, so the last ")" is taken; the
    // state follows after ") ".
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field, state;
    fields >> state;
    if (state == "Z" || state == "X") return {};
    // The state is field 3, so reading fields 4 to 22 leaves field holding field 22, the start
    // time.
    for (int i = 4; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

bool ProcessRunning(pid_t pid) {
    if (pid <= 0) return false;
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    // "re" opens the file close-on-exec (a glibc mode letter), so it cannot leak into a child
    // started meanwhile.
    FILE* f = fopen(stat.c_str(), "re");
    if (!f) return false;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    // The state follows the command name, which is in parentheses and may itself hold ")".
    const char* close = static_cast<const char*>(memrchr(buf, ')', n));
    // close[2] is the state letter; "Z" (zombie) and "X" (dead) count as ended.
    return close && close + 2 < buf + n && close[2] != 'Z' && close[2] != 'X';
}

bool ProcessExecutablePath(pid_t pid, std::string& out) {
    char buf[PATH_MAX + 1];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, PATH_MAX);
    if (n <= 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    // The kernel appends " (deleted)" to the link when the executable was removed or replaced.
    const std::string deleted = " (deleted)";
    if (out.size() > deleted.size() && out.compare(out.size() - deleted.size(), deleted.size(), deleted) == 0)
        out.resize(out.size() - deleted.size());
    return true;
}

bool ProcessArgv0(pid_t pid, std::string& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return false;
    std::string first;
    // cmdline holds arguments separated by NUL, so the text up to the first NUL is argv[0]; an
    // empty file or first argument gives false.
    if (!std::getline(in, first, '\0') || first.empty()) return false;
    out = first;
    return true;
}

namespace {

std::string findProgram(const char* name) {
    // Only these fixed folders are searched, in this order; PATH is not consulted.
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        std::string candidate = std::string(dir) + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

} // namespace

bool OpenWithDesktop(const std::string& target) {
    if (target.empty()) return false;
    // A non-empty "opener" setting is used as given and skips the search.
    std::string program = PlatformSettings::instance().get("opener");
    std::vector<std::string> args;
    if (program.empty()) program = findProgram("xdg-open");
    if (program.empty()) {
        program = findProgram("gio");
        if (program.empty()) return false;
        args.push_back("open");
    }
    // "--" keeps a target that starts with "-" from being read as an option.
    if (program.size() >= 3 && program.compare(program.size() - 3, 3, "gio") == 0) args.push_back("--");
    // With "/usr/bin/gio" found, the arguments become "open", "--", target; xdg-open gets the
    // target alone.
    args.push_back(target);
    SpawnOptions options;
    // Fire and forget: true means only that the opener started, not that the target opened.
    options.wait = false;
    options.stdoutMode = SpawnOptions::Stream::Null;
    options.stderrMode = SpawnOptions::Stream::Null;
    SpawnResult result;
    return Spawn(program, args, options, result);
}

bool RevealInFileManager(const std::string& path) {
    if (path.empty()) return false;
    std::string folder = path;
    struct stat st {};
    // A missing path or a non-folder opens its parent: "/a/b.txt" gives "/a", "b.txt" gives ".".
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        auto slash = path.find_last_of('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    return OpenWithDesktop(folder);
}

} // namespace tavix::platform
