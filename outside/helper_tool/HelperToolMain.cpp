// The privileged helper tool: a root daemon that starts the elevated helper instance of Install for
// the installer.
//
// It listens on a local socket (setting "helper_tool_socket" of its own platform.conf, which a root
// process reads only when root owns it and nobody else may write it). The socket is connectable by
// everyone; every connection's peer credentials are checked and only root and the console user are
// served. Each connection is read on a thread of its own with its own deadlines (at most
// kMaxConnectionsPerAccount open at a time for each account, so no account's connections take another
// account's place; a further one is closed at once), so a slow or silent peer holds up nobody else.
// Each request is one frame (platform/LocalSocket.h) holding an action document:
//   <action><actionType>createProcess</actionType><actionArgs><cmdArgs><cmdArg>..</cmdArg>..</cmdArgs>
//   <processPath>..</processPath><waitForFinish>true|false</waitForFinish>
//   [<dependencies><file><source/><destination/></file>..<folder>..</folder></dependencies>]
//   </actionArgs></action>
// and each reply one frame: <output><result>Success</result><retCode>PID or exit status</retCode>
// </output>, or <output><result>Fail</result><errCode>N</errCode></output> with N:
//   1 the request is not a well-formed createProcess action; 3 the program or its arguments are not
//   allowed; 4 the staging copy failed; 5 the staged copy fails the code-signature check; 6 the
//   program could not be started; 7 a dependency is refused or cannot be copied; 8 the user dismissed
//   the authorization prompt; 9 the authorization was refused; 10 the caller is not the signed
//   installer. After 8, 9 or 10 the connection is closed.
//
// Who is served: a root peer as it is. A peer of the console user must be the signed installer (its
// running executable ".../<name>.app/Contents/MacOS/Install" of a bundle that passes the
// code-signature check under this tool's trust anchor) and must hold the administrator authorization
// for the action "com.orlex.LVHelperTool.createProcess" (the policy file beside this tool, installed
// into the system's polkit actions). The installer asks for that action itself before it connects;
// the action keeps its answer for a while (auth_admin_keep), so the tool's question on the same
// process finds it and the user sees one prompt. A tool started through the elevation tool (pkexec,
// which names the user in PKEXEC_UID) was started by its parent with an administrator's
// authorization that covers more than the action: that parent process (its id, start time and user,
// as they were when this tool started) is served without asking again. The authority is asked once per connection, for the peer process
// itself (its id and start time), with user interaction allowed so that the user's agent shows the
// prompt: the program of setting "helper_tool_authority" (default /usr/bin/pkcheck), called with
// pkcheck's arguments and read by pkcheck's exit statuses (0 authorized, 3 dismissed, anything else
// refused). That program must lie in root-owned folders nobody else may write.
//
// Only ".../<name>.app/Contents/MacOS/Install" is started, only with the arguments the installer
// sends ("--pipename=" with a name of letters, digits and "-", and optionally "--sourcePath=" with
// an absolute path). The bundle is never run where it lies (its caller may write there): it is copied
// into a new 0700 run folder below the root-owned staging folder (setting "helper_tool_staging"), all
// of it owned by root and writable by nobody else, its own settings file is left out and replaced by
// "helper_platform.conf" beside this tool when there is one, the copy must pass the code-signature
// check under this tool's trust anchor, and the copy is started. File and folder dependencies come
// only from the folder that holds the bundle, and are copied, root-owned and links not followed, into
// the run folder beside the staged bundle, never into it: their destination is relative to the run
// folder and must not name the bundle. The run folder is removed when a request fails and when the
// started process ends. The started process learns the caller's user id from the environment variable
// LVHELPER_CALLER_UID.
//
// The tool signals its start (platform/Elevation.h) once it listens, so an elevated start returns
// then. It ends after "helper_tool_idle_ms" (default 300,000 ms; 0 never) without a connection and
// without a process it started still running, and then removes its socket (when it is still its own).
//
// Installing ("blessing"): `com.orlex.LVHelperTool --install=/FOLDER/com.orlex.LVHelperTool`, run as root
// from the installer's bundle (Install.app/Contents/Library/LaunchServices), installs this very program
// there and goes on as the installed tool. FOLDER must be a root-owned folder that no other account can
// write, up to "/"; its "platform.conf" holds the installed tool's settings, which the installation
// already reads. The running program's bytes are copied into a new file in FOLDER, the copy must pass
// the code-signature check under that trust anchor, and it is then renamed over the name (an entry of
// that name that is not a regular file is refused; an identical file is kept). The polkit policy of
// the tool's actions, built into this program, is written the same way into the folder of setting
// "helper_tool_policy_folder" (default /usr/share/polkit-1/actions) when it is missing or differs.
// Then the installed program is executed in place of this one (same process, so the elevated start's
// readiness signal and its starter stay as they were). Exit status 1 when anything fails.
#include "outside/helper_tool/HelperToolPolicy.h"
#include "outside/helper_tool/HelperToolRequest.h"
#include "platform/CodeSignature.h"
#include "platform/ConsoleUser.h"
#include "platform/CopyTree.h"
#include "platform/Elevation.h"
#include "platform/FdGuard.h"
#include "platform/FolderFileWrite.h"
#include "platform/LoadableCode.h"
#include "platform/LocalSocket.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "platform/Spawn.h"
#include "utility/XMLParser1.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Joins and drops the entries whose thread has ended (their `done` is set); the number left.
template <typename Entries>
size_t JoinEnded(Entries& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    return entries.size();
}

using tavix::platform::PlatformSettings;
using namespace tavix::helpertool;

constexpr const char* kLabel = "com.orlex.LVHelperTool";
constexpr const char* kAction = "com.orlex.LVHelperTool.createProcess";
constexpr size_t kMaxConnectionsPerAccount = 16;
// A frame, once begun, must arrive within this.
constexpr int kFrameReadMs = 5000;
// A connection with no request for this long is closed; the installer connects again when it needs to.
constexpr int kConnectionIdleMs = 60000;
// The longest an authorization prompt may stay open.
constexpr int kAuthorityMs = 300000;

std::atomic<bool> gStopping{false};

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "LVHelperTool: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
}

std::string SelfFolder() {
    std::string self = tavix::platform::SelfExecutablePath();
    return self.substr(0, self.find_last_of('/'));
}

std::string BaseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed.substr(trimmed.find_last_of('/') + 1);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the folders of relative below base (a root-only folder of this tool), refusing anything in
// the way that is not a folder.
bool MakeFolders(const std::string& base, const std::string& relative) {
    std::string current = base;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        current += "/" + relative.substr(start, end - start);
        if (mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return false;
        struct stat st{};
        if (lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        start = end + 1;
    }
    return true;
}

// The staging folder: created 0700 when missing; it must be a root-owned folder nobody else may use.
bool StagingRoot(std::string& root) {
    root = PlatformSettings::instance().get("helper_tool_staging", std::string("/var/lib/") + kLabel);
    mkdir(root.c_str(), 0700);
    struct stat st{};
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077)) {
        Log("staging folder %s is not a root-owned private folder", root.c_str());
        return false;
    }
    return true;
}

// A run folder below the staging folder, removed when its owner lets go of it without keeping it.
class RunFolder {
public:
    RunFolder() = default;
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder() { remove(); }

    bool create(const std::string& root) {
        std::string folder = root + "/run-XXXXXX";
        if (!mkdtemp(folder.data())) return false;
        path_ = folder;
        return true;
    }
    const std::string& path() const { return path_; }
    // Root's own folder, whose content only root has written: removed without following a link.
    void remove() {
        if (path_.empty()) return;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error) Log("cannot remove %s: %s", path_.c_str(), error.message().c_str());
        path_.clear();
    }

private:
    std::string path_;
};

// Threads that wait for a started process to end and then remove its run folder.
class Watchers {
public:
    // Starts program on a thread of its own; returns once it runs (with its id) or could not start.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const tavix::platform::SpawnOptions& options, std::unique_ptr<RunFolder> folder,
               tavix::platform::SpawnResult& started) {
        struct Start {
            std::mutex mutex;
            std::condition_variable changed;
            bool known = false;
            pid_t pid = -1;
        };
        auto state = std::make_shared<Start>();
        auto entry = std::make_unique<Entry>();
        Entry* raw = entry.get();
        tavix::platform::SpawnOptions waited = options;
        waited.wait = true;
        waited.timeoutMs = -1;
        waited.onStarted = [state](pid_t pid) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->pid = pid;
            state->known = true;
            state->changed.notify_all();
        };
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        raw->thread = std::thread([raw, program, args, waited, state, folder = std::move(folder)]() mutable {
            tavix::platform::SpawnResult result;
            bool ran = tavix::platform::Spawn(program, args, waited, result);
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (!state->known) state->pid = -1;
                state->known = true;
                state->changed.notify_all();
            }
            if (ran) Log("process %d of %s ended", static_cast<int>(result.pid), program.c_str());
            folder->remove();
            raw->done = true;
        });
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&state] { return state->known; });
        started.pid = state->pid;
        return state->pid > 0;
    }

    // Joins the threads whose process has ended; the number still running.
    size_t reap() {
        std::lock_guard<std::mutex> lock(mutex_);
        return JoinEnded(entries_);
    }

    void joinAll() {
        std::list<std::unique_ptr<Entry>> entries;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries.swap(entries_);
        }
        for (auto& entry : entries) entry->thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex mutex_;
    std::list<std::unique_ptr<Entry>> entries_;
};

Watchers gWatchers;

// A dependency's source: below the folder that holds the bundle (resolved, so no link leads out of
// it), of the kind the request names, and not itself a link.
bool AllowedSource(const Dependency& dependency, const std::string& bundleFolder) {
    char parent[PATH_MAX];
    if (!LiesBelow(dependency.source, bundleFolder) || !realpath(FolderOf(dependency.source).c_str(), parent))
        return false;
    const std::string resolved = std::string(parent) + "/" + BaseName(dependency.source);
    if (!LiesBelow(resolved, bundleFolder)) return false;
    struct stat st{};
    return lstat(resolved.c_str(), &st) == 0 && (dependency.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

std::string CreateProcess(const std::string& text, uid_t caller) {
    CreateProcessRequest request;
    if (int code = ParseCreateProcess(text, request); code != 0) return Reply(false, code);

    // The program: Install inside a bundle, started only with the installer's own arguments.
    const std::string suffix = "/Contents/MacOS/Install";
    char resolved[PATH_MAX];
    if (request.processPath.empty() || request.processPath[0] != '/' || !realpath(request.processPath.c_str(), resolved))
        return Reply(false, kErrorNotAllowed);
    std::string program = resolved;
    if (program.size() <= suffix.size() || program.compare(program.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        !AllowedArguments(request.args)) {
        Log("refused: %s", program.c_str());
        return Reply(false, kErrorNotAllowed);
    }
    const std::string bundle = program.substr(0, program.size() - suffix.size());
    const std::string bundleName = BaseName(bundle);
    const std::string bundleFolder = FolderOf(bundle);
    for (const Dependency& dependency : request.dependencies) {
        if (!AllowedDestination(dependency.destination, bundleName) || !AllowedSource(dependency, bundleFolder)) {
            Log("dependency refused: %s to %s", dependency.source.c_str(), dependency.destination.c_str());
            return Reply(false, kErrorDependency);
        }
    }

    std::string root;
    auto folder = std::make_unique<RunFolder>();
    if (!StagingRoot(root) || !folder->create(root)) return Reply(false, kErrorStaging);
    const std::string staged = folder->path() + "/" + bundleName;
    std::string failed;
    using tavix::platform::CopyMode;
    using tavix::platform::CopyOwner;
    if (int rc = tavix::platform::CopyItem(bundle, staged, CopyMode::Create, &failed, CopyOwner::Process); rc != 0) {
        Log("cannot stage %s: %s (%s)", bundle.c_str(), std::strerror(rc), failed.c_str());
        return Reply(false, kErrorStaging);
    }
    // The caller's settings never reach a root process; the tool's own ones for the helper do.
    const std::string conf = staged + "/Contents/Resources/platform.conf";
    unlink(conf.c_str());
    const std::string helperConf = SelfFolder() + "/helper_platform.conf";
    std::string why;
    if (access(helperConf.c_str(), F_OK) == 0) {
        if (!tavix::platform::IsSafeCodeLocation(helperConf, why) ||
            tavix::platform::CopyItem(helperConf, conf, CopyMode::Create, nullptr, CopyOwner::Process) != 0) {
            Log("cannot give the helper its settings: %s", why.c_str());
            return Reply(false, kErrorStaging);
        }
    }
    if (!tavix::platform::CheckLoadableCode(staged, why)) {
        Log("refused %s: %s", bundle.c_str(), why.c_str());
        return Reply(false, kErrorSignature);
    }

    // Dependencies go beside the staged bundle, never into it.
    for (const Dependency& dependency : request.dependencies) {
        const std::string target = folder->path() + "/" + dependency.destination;
        if (!MakeFolders(folder->path(), dependency.destination) ||
            tavix::platform::CopyItem(dependency.source, target + "/" + BaseName(dependency.source), CopyMode::Merge,
                                      nullptr, CopyOwner::Process) != 0) {
            Log("dependency not copied: %s", dependency.source.c_str());
            return Reply(false, kErrorDependency);
        }
    }

    tavix::platform::SpawnOptions options;
    options.stdoutMode = tavix::platform::SpawnOptions::Stream::Null;
    options.stderrMode = tavix::platform::SpawnOptions::Stream::Null;
    options.workingDirectory = "/";
    options.environment = {"LVHELPER_CALLER_UID=" + std::to_string(caller)};
    tavix::platform::SpawnResult result;
    const std::string path = staged + suffix;
    if (request.wait) {
        options.wait = true;
        bool ran = tavix::platform::Spawn(path, request.args, options, result);
        folder->remove();
        if (!ran) {
            Log("cannot start %s: %s", path.c_str(), std::strerror(result.error));
            return Reply(false, kErrorStart);
        }
        return Reply(true, result.exitCode);
    }
    if (!gWatchers.start(path, request.args, options, std::move(folder), result)) {
        Log("cannot start %s", path.c_str());
        return Reply(false, kErrorStart);
    }
    Log("started %s as %d", path.c_str(), static_cast<int>(result.pid));
    return Reply(true, result.pid);
}

// Root, or the console user: the others are not even read.
bool ServedUid(uid_t uid) {
    if (uid == 0) return true;
    tavix::platform::UserAccount console;
    return tavix::platform::GetConsoleUser(console) == tavix::platform::ConsoleState::User && console.uid == uid;
}

// The peer runs the signed installer: its executable is the Install of a bundle whose signature holds,
// the very file that was checked.
bool CallerIsSignedInstaller(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    ssize_t n = readlink(proc.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string exe(target, static_cast<size_t>(n));
    const std::string suffix = "/Contents/MacOS/Install";
    if (exe.size() <= suffix.size() || exe.compare(exe.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const std::string bundle = exe.substr(0, exe.size() - suffix.size());
    auto check = tavix::platform::VerifyCode(bundle, tavix::platform::CodeSignAnchorPath());
    if (check.status != tavix::platform::CodeSignCheck::Status::Valid) {
        Log("the caller's program %s fails its code-signature check: %s", exe.c_str(), check.detail.c_str());
        return false;
    }
    struct stat running{};
    struct stat checked{};
    return stat(proc.c_str(), &running) == 0 && stat(exe.c_str(), &checked) == 0 && running.st_dev == checked.st_dev &&
           running.st_ino == checked.st_ino;
}

// Asks the authority whether the peer process holds the administrator authorization for the action;
// 0, kErrorAuthorizationCanceled or kErrorAuthorizationDenied. The question ends when the peer goes.
int AskAuthority(int fd, pid_t pid, uid_t uid) {
    const std::string authority = PlatformSettings::instance().get("helper_tool_authority", "/usr/bin/pkcheck");
    std::string why;
    if (!tavix::platform::IsSafeCodeLocation(authority, why)) {
        Log("the authority %s is refused: %s", authority.c_str(), why.c_str());
        return kErrorAuthorizationDenied;
    }
    const std::string startTime = tavix::platform::ProcessStartTime(pid);
    if (startTime.empty()) return kErrorAuthorizationDenied;
    const std::vector<std::string> args{"--action-id", kAction, "--process",
                                        std::to_string(pid) + "," + startTime + "," + std::to_string(uid),
                                        "--allow-user-interaction"};
    tavix::platform::SpawnOptions options;
    options.stdoutMode = tavix::platform::SpawnOptions::Stream::Null;
    options.stderrMode = tavix::platform::SpawnOptions::Stream::Null;
    options.input = std::string();
    options.onStarted = [fd](pid_t child) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAuthorityMs);
        while (tavix::platform::ProcessRunning(child)) {
            pollfd p{fd, POLLRDHUP, 0};
            const bool gone = poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
            if (gone || gStopping || std::chrono::steady_clock::now() >= deadline) {
                kill(child, SIGKILL);
                return;
            }
        }
    };
    tavix::platform::SpawnResult result;
    if (!tavix::platform::Spawn(authority, args, options, result) || !result.exited) {
        Log("no answer from the authority for process %d", static_cast<int>(pid));
        return kErrorAuthorizationDenied;
    }
    if (result.exitCode == 0) return 0;
    Log("the authority refused process %d (%d)", static_cast<int>(pid), result.exitCode);
    return result.exitCode == 3 ? kErrorAuthorizationCanceled : kErrorAuthorizationDenied;
}

// Waits up to ms for the peer to send something; false when it sent nothing, left, or the tool stops.
bool AwaitRequest(int fd, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gStopping) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 200);
        if (rc < 0 && errno != EINTR) return false;
        if (rc > 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
}

// The process that started this tool through the elevation tool, with an administrator's authorization
// for running it as root: its id, start time and user as they were when this tool started.
struct Starter {
    pid_t pid = 0;
    std::string startTime;
    uid_t uid = 0;
};
Starter gStarter;

// Set once at start-up, before any connection thread runs.
void NoteStarter() {
    const char* value = std::getenv("PKEXEC_UID");
    if (!value || !*value) return;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(value, &end, 10);
    const pid_t parent = getppid();
    if (errno != 0 || *end != 0 || uid == 0 || parent <= 1) return;
    gStarter.pid = parent;
    gStarter.startTime = tavix::platform::ProcessStartTime(parent);
    gStarter.uid = static_cast<uid_t>(uid);
    if (gStarter.startTime.empty()) gStarter.pid = 0;
}

// The peer is the very process that started this tool with the administrator's authorization.
bool PeerIsStarter(pid_t pid, uid_t uid) {
    return gStarter.pid > 0 && pid == gStarter.pid && uid == gStarter.uid &&
           tavix::platform::ProcessStartTime(pid) == gStarter.startTime;
}

// One connection, on its own thread: requests until the peer leaves or stays silent.
void Serve(int fd, pid_t pid, uid_t uid) {
    bool authorized = uid == 0;
    for (;;) {
        std::string request;
        if (!AwaitRequest(fd, kConnectionIdleMs) ||
            tavix::platform::ReadFrame(fd, request, kFrameReadMs) != tavix::platform::FrameRead::Ok)
            break;
        if (!authorized) {
            int refusal = !CallerIsSignedInstaller(pid) ? kErrorCallerNotInstaller
                          : PeerIsStarter(pid, uid)      ? 0
                                                         : AskAuthority(fd, pid, uid);
            if (refusal != 0) {
                Log("refused process %d of uid %d: %d", static_cast<int>(pid), static_cast<int>(uid), refusal);
                tavix::platform::WriteFrame(fd, Reply(false, refusal));
                break;
            }
            authorized = true;
        }
        if (!tavix::platform::WriteFrame(fd, CreateProcess(request, uid))) break;
    }
    close(fd);
}

// The connection threads, joined when they end.
class Connections {
public:
    size_t reap() {
        return JoinEnded(entries_);
    }

    // Connections of this account still open.
    size_t openOf(uid_t uid) const {
        size_t open = 0;
        for (const auto& entry : entries_) open += !entry->done && entry->uid == uid;
        return open;
    }

    void add(int fd, pid_t pid, uid_t uid) {
        auto entry = std::make_unique<Entry>();
        Entry* raw = entry.get();
        raw->uid = uid;
        raw->thread = std::thread([raw, fd, pid, uid] {
            Serve(fd, pid, uid);
            raw->done = true;
        });
        entries_.push_back(std::move(entry));
    }

    void joinAll() {
        for (auto& entry : entries_) entry->thread.join();
        entries_.clear();
    }

private:
    struct Entry {
        std::thread thread;
        std::atomic<bool> done{false};
        uid_t uid = 0;
    };
    std::list<std::unique_ptr<Entry>> entries_;
};

// The file an open descriptor reads, whole.
bool ReadAll(int fd, std::string& out) {
    out.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Puts content as `name` into the opened root-owned folder (path `folder`): kept when an identical
// regular file is there, else written to a new file that is renamed over the name. With `signedCode`
// the new file must pass the code-signature check first. An entry of that name that is not a regular
// file (a link, a folder) is refused. 0 or 1.
int PutFile(int dir, const std::string& folder, const std::string& name, const std::string& content, mode_t mode,
            bool signedCode) {
    tavix::platform::FdGuard existing(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (existing.get() < 0 && errno != ENOENT) {
        Log("refused to replace %s/%s: %s", folder.c_str(), name.c_str(), std::strerror(errno));
        return 1;
    }
    if (existing.get() >= 0) {
        std::string current;
        if (fstat(existing.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Log("refused to replace %s/%s: not a regular file", folder.c_str(), name.c_str());
            return 1;
        }
        if (st.st_uid == 0 && (st.st_mode & 07777) == mode && ReadAll(existing.get(), current) && current == content)
            return 0;
    }
    std::string temporary;
    tavix::platform::FdGuard out(tavix::platform::CreateTemporaryFileAt(dir, name, temporary));
    if (out.get() < 0) {
        Log("cannot write into %s: %s", folder.c_str(), std::strerror(errno));
        return 1;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(out.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == content.size() && fchmod(out.get(), mode) == 0 && fsync(out.get()) == 0;
    out.reset();
    if (ok && signedCode) {
        auto check = tavix::platform::VerifyCode(folder + "/" + temporary, tavix::platform::CodeSignAnchorPath());
        if (check.status != tavix::platform::CodeSignCheck::Status::Valid) {
            Log("refused to install %s: its code signature fails: %s", name.c_str(), check.detail.c_str());
            ok = false;
        }
    }
    if (!ok || renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        if (ok) Log("cannot install %s/%s: %s", folder.c_str(), name.c_str(), std::strerror(errno));
        unlinkat(dir, temporary.c_str(), 0);
        return 1;
    }
    return 0;
}

int Listen(const std::string& path, struct stat& bound) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return -1;
        // A tool that answers there already serves; a stale socket file is replaced.
        int probe = tavix::platform::ConnectLocalSocket(path);
        if (probe >= 0) {
            close(probe);
            errno = EADDRINUSE;
            return -1;
        }
        unlink(path.c_str());
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    // Everyone may connect; the peer check decides who is served.
    if (rc != 0 || chmod(path.c_str(), 0666) != 0 || listen(fd, 16) != 0 || lstat(path.c_str(), &bound) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket file is removed when it is still the one this tool made (async-signal-safe).
void RemoveSocket(const char* path, const struct stat& bound) {
    struct stat st{};
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == bound.st_dev && st.st_ino == bound.st_ino)
        unlink(path);
}

// A tool ended by a signal removes its socket first, then ends as the signal would have it.
char gSocketPath[sizeof(sockaddr_un::sun_path)];
struct stat gBound{};

void EndOnSignal(int signal) {
    RemoveSocket(gSocketPath, gBound);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

// Installs this program as `target` and returns only when that fails (see the header); `self` is the
// running program, opened.
int InstallAndRun(const std::string& target) {
    if (geteuid() != 0) {
        Log("must run as root");
        return 1;
    }
    const size_t slash = target.find_last_of('/');
    if (target.empty() || target[0] != '/' || slash == std::string::npos || target.substr(slash + 1) != kLabel) {
        Log("refused to install as %s: not an absolute path ending in %s", target.c_str(), kLabel);
        return 1;
    }
    const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
    std::string why;
    if (!tavix::platform::IsSafeCodeLocation(folder, why)) {
        Log("refused to install into %s: %s", folder.c_str(), why.c_str());
        return 1;
    }
    // The settings the installed tool will read: its trust anchor decides the copy.
    PlatformSettings::instance().useFile(folder + "/platform.conf");
    if (const std::string warning = PlatformSettings::instance().fileWarning(); !warning.empty())
        Log("%s", warning.c_str());
    tavix::platform::FdGuard self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    tavix::platform::FdGuard dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (self.get() < 0 || dir.get() < 0) {
        Log("cannot open this program or %s: %s", folder.c_str(), std::strerror(errno));
        return 1;
    }
    std::string program;
    if (!ReadAll(self.get(), program)) {
        Log("cannot read this program: %s", std::strerror(errno));
        return 1;
    }
    if (int rc = PutFile(dir.get(), folder, kLabel, program, 0755, true); rc != 0) return rc;
    const std::string policies =
        PlatformSettings::instance().get("helper_tool_policy_folder", "/usr/share/polkit-1/actions");
    tavix::platform::FdGuard policyDir(open(policies.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tavix::platform::IsSafeCodeLocation(policies, why) || policyDir.get() < 0 ||
        PutFile(policyDir.get(), policies, std::string(kLabel) + ".policy", kHelperToolPolicy, 0644, false) != 0)
        Log("the policy of the tool's actions is not installed in %s: %s", policies.c_str(),
            why.empty() ? std::strerror(errno) : why.c_str());
    Log("installed as %s", target.c_str());
    char* const argv[] = {const_cast<char*>(target.c_str()), nullptr};
    execv(target.c_str(), argv);
    Log("cannot run %s: %s", target.c_str(), std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string installOption = "--install=";
    if (argc == 2 && std::strncmp(argv[1], installOption.c_str(), installOption.size()) == 0)
        return InstallAndRun(argv[1] + installOption.size());
    if (argc != 1) {
        Log("usage: %s [--install=/FOLDER/%s]", kLabel, kLabel);
        return 1;
    }
    if (geteuid() != 0) {
        Log("must run as root");
        return 1;
    }
    NoteStarter();
    // The XML library is set up once, before any connection thread parses.
    TavixUtils::XMLParser1().initWithXMLString("<action/>");
    const std::string socketPath =
        PlatformSettings::instance().get("helper_tool_socket", std::string("/run/") + kLabel + ".sock");
    const long long idleMs = PlatformSettings::instance().getInt("helper_tool_idle_ms", 300000);
    struct stat bound{};
    int listener = Listen(socketPath, bound);
    if (listener < 0) {
        Log("cannot listen on %s: %s", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::memcpy(gSocketPath, socketPath.c_str(), socketPath.size() + 1);
    gBound = bound;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, EndOnSignal);
    tavix::platform::SignalElevatedStart();
    Log("listening on %s", socketPath.c_str());

    Connections connections;
    auto lastActivity = std::chrono::steady_clock::now();
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        int rc = poll(&p, 1, 200);
        if (rc < 0 && errno != EINTR) break;
        const size_t open = connections.reap();
        const size_t running = gWatchers.reap();
        auto now = std::chrono::steady_clock::now();
        if (open > 0 || running > 0) lastActivity = now;
        if (rc > 0 && (p.revents & POLLIN)) {
            lastActivity = now;
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            pid_t pid = 0;
            uid_t uid = 0;
            gid_t gid = 0;
            if (client < 0) {
                // Nothing to serve.
            } else if (!tavix::platform::PeerCredentials(client, pid, uid, gid) || !ServedUid(uid)) {
                Log("refused a caller of uid %d (process %d)", static_cast<int>(uid), static_cast<int>(pid));
                close(client);
            } else if (const size_t own = connections.openOf(uid); own >= kMaxConnectionsPerAccount) {
                Log("refused process %d: %zu connections of uid %d are open", static_cast<int>(pid), own,
                    static_cast<int>(uid));
                close(client);
            } else {
                connections.add(client, pid, uid);
            }
        }
        if (idleMs > 0 && open == 0 && running == 0 &&
            std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity).count() >= idleMs)
            break;
        // A socket file removed or replaced means another tool (or nobody) serves now.
        struct stat st{};
        if (lstat(socketPath.c_str(), &st) != 0 || st.st_dev != bound.st_dev || st.st_ino != bound.st_ino) break;
    }
    gStopping = true;
    close(listener);
    RemoveSocket(socketPath.c_str(), bound);
    connections.joinAll();
    gWatchers.joinAll();
    return 0;
}
