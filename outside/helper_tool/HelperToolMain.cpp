// The privileged helper tool: a root daemon that starts the elevated helper instance of Install for
// the installer.
//
// It listens on a local socket (setting "helper_tool_socket" of its own platform.conf, which a root
// process reads only when root owns it and nobody else may write it). The socket is connectable by
// everyone; every connection's peer credentials are checked and only root and the console user are
// served. Each request is one frame (platform/LocalSocket.h) holding an action document:
//   <action><actionType>createProcess</actionType><actionArgs><cmdArgs><cmdArg>..</cmdArg>..</cmdArgs>
//   <processPath>..</processPath><waitForFinish>true|false</waitForFinish>
//   [<dependencies><file><source/><destination/></file>..<folder>..</folder></dependencies>]
//   </actionArgs></action>
// and each reply one frame: <output><result>Success</result><retCode>PID or exit status</retCode>
// </output>, or <output><result>Fail</result><errCode>N</errCode></output> with N:
//   1 the request is not a well-formed createProcess action; 3 the program or its arguments are not
//   allowed; 4 the staging copy failed; 5 the staged copy fails the code-signature check; 6 the
//   program could not be started; 7 a dependency is refused or cannot be copied.
//
// Only ".../<name>.app/Contents/MacOS/Install" is started, only with the arguments the installer
// sends ("--pipename=" with a name of letters, digits and "-", and optionally "--sourcePath=" with
// an absolute path). The bundle is never run where it lies (its caller may write there): it is copied
// into a new 0700 folder below the root-owned staging folder (setting "helper_tool_staging"), its
// own settings file is left out and replaced by "helper_platform.conf" beside this tool when there is
// one, the copy must pass the code-signature check under this tool's trust anchor, and the copy is
// started. File and folder dependencies are copied into the staged installer folder (their
// destination is relative to it), links not followed.
//
// The tool signals its start (platform/Elevation.h) once it listens, so an elevated start returns
// then. With "helper_tool_idle_ms" above 0 it ends after that long without any connection.
#include "outside/common/StandInPaths.h"
#include "platform/CopyTree.h"
#include "platform/Elevation.h"
#include "platform/LoadableCode.h"
#include "platform/LocalSocket.h"
#include "platform/PlatformSettings.h"
#include "platform/ConsoleUser.h"
#include "platform/SelfPath.h"
#include "platform/Spawn.h"
#include "utility/XMLParser1.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using tavix::platform::PlatformSettings;

constexpr const char* kLabel = "com.orlex.LVHelperTool";

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "LVHelperTool: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
}

std::string Reply(bool success, long long code) {
    if (success) return "<output><result>Success</result><retCode>" + std::to_string(code) + "</retCode></output>";
    return "<output><result>Fail</result><errCode>" + std::to_string(code) + "</errCode></output>";
}

std::string SelfFolder() {
    std::string self = tavix::platform::SelfExecutablePath();
    return self.substr(0, self.find_last_of('/'));
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool AllowedArguments(const std::vector<std::string>& args) {
    int pipeNames = 0;
    int sources = 0;
    for (const std::string& arg : args) {
        if (StartsWith(arg, "--pipename=")) {
            std::string name = arg.substr(11);
            if (name.empty() || name.size() > 64) return false;
            for (char c : name)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
            ++pipeNames;
        } else if (StartsWith(arg, "--sourcePath=")) {
            std::string path = arg.substr(13);
            if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos) return false;
            ++sources;
        } else {
            return false;
        }
    }
    return pipeNames == 1 && sources <= 1;
}

// A relative destination without "." or ".." components.
bool SafeRelative(const std::string& path) { return tavix::standin::IsSafeRelativePath(path); }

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

std::string BaseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed.substr(trimmed.find_last_of('/') + 1);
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

std::string CreateProcess(const std::string& request) {
    TavixUtils::XMLParser1 parser;
    std::string type;
    std::string processPath;
    std::string waitText;
    std::vector<std::string> args;
    if (!parser.initWithXMLString(request) || !parser.stringValueForXQuery("/action/actionType", type) ||
        type != "createProcess" || !parser.stringValueForXQuery("/action/actionArgs/processPath", processPath) ||
        !parser.nodeExistsXQuery("/action/actionArgs/cmdArgs"))
        return Reply(false, 1);
    parser.stringValueListForXQuery("/action/actionArgs/cmdArgs/cmdArg", args);
    parser.stringValueForXQuery("/action/actionArgs/waitForFinish", waitText);
    const bool wait = waitText == "true";

    // The program: Install inside a bundle, started only with the installer's own arguments.
    const std::string suffix = "/Contents/MacOS/Install";
    char resolved[PATH_MAX];
    if (processPath.empty() || processPath[0] != '/' || !realpath(processPath.c_str(), resolved)) return Reply(false, 3);
    std::string program = resolved;
    if (program.size() <= suffix.size() || program.compare(program.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        !AllowedArguments(args)) {
        Log("refused: %s", program.c_str());
        return Reply(false, 3);
    }
    const std::string bundle = program.substr(0, program.size() - suffix.size());

    std::string root;
    if (!StagingRoot(root)) return Reply(false, 4);
    std::string folder = root + "/run-XXXXXX";
    if (!mkdtemp(folder.data())) return Reply(false, 4);
    const std::string staged = folder + "/" + BaseName(bundle);
    std::string failed;
    if (int rc = tavix::platform::CopyItem(bundle, staged, tavix::platform::CopyMode::Create, &failed); rc != 0) {
        Log("cannot stage %s: %s (%s)", bundle.c_str(), std::strerror(rc), failed.c_str());
        return Reply(false, 4);
    }
    // The caller's settings never reach a root process; the tool's own ones for the helper do.
    const std::string conf = staged + "/Contents/Resources/platform.conf";
    unlink(conf.c_str());
    const std::string helperConf = SelfFolder() + "/helper_platform.conf";
    std::string why;
    if (access(helperConf.c_str(), F_OK) == 0) {
        if (!tavix::platform::IsSafeCodeLocation(helperConf, why) ||
            tavix::platform::CopyItem(helperConf, conf, tavix::platform::CopyMode::Create) != 0) {
            Log("cannot give the helper its settings: %s", why.c_str());
            return Reply(false, 4);
        }
    }
    if (!tavix::platform::CheckLoadableCode(staged, why)) {
        Log("refused %s: %s", bundle.c_str(), why.c_str());
        return Reply(false, 5);
    }

    // Dependencies go into the staged installer folder.
    for (const char* kind : {"file", "folder"}) {
        std::vector<std::string> sources;
        std::vector<std::string> destinations;
        parser.stringValueListForXQuery(std::string("/action/actionArgs/dependencies/") + kind + "/source", sources);
        parser.stringValueListForXQuery(std::string("/action/actionArgs/dependencies/") + kind + "/destination",
                                        destinations);
        if (sources.size() != destinations.size()) return Reply(false, 7);
        for (size_t i = 0; i < sources.size(); ++i) {
            struct stat st{};
            bool isFile = std::strcmp(kind, "file") == 0;
            if (sources[i].empty() || sources[i][0] != '/' || !SafeRelative(destinations[i]) ||
                lstat(sources[i].c_str(), &st) != 0 || (isFile ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) ||
                !MakeFolders(folder, destinations[i]) ||
                tavix::platform::CopyItem(sources[i], folder + "/" + destinations[i] + "/" + BaseName(sources[i]),
                                          tavix::platform::CopyMode::Merge) != 0) {
                Log("dependency refused or not copied: %s", sources[i].c_str());
                return Reply(false, 7);
            }
        }
    }

    tavix::platform::SpawnOptions options;
    options.wait = wait;
    options.stdoutMode = tavix::platform::SpawnOptions::Stream::Null;
    options.stderrMode = tavix::platform::SpawnOptions::Stream::Null;
    options.workingDirectory = "/";
    tavix::platform::SpawnResult result;
    if (!tavix::platform::Spawn(staged + suffix, args, options, result)) {
        Log("cannot start %s: %s", (staged + suffix).c_str(), std::strerror(result.error));
        return Reply(false, 6);
    }
    Log("started %s as %d", (staged + suffix).c_str(), static_cast<int>(result.pid));
    return Reply(true, wait ? result.exitCode : result.pid);
}

bool AllowedPeer(int fd) {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    if (!tavix::platform::PeerCredentials(fd, pid, uid, gid)) return false;
    if (uid == 0) return true;
    tavix::platform::UserAccount console;
    if (tavix::platform::GetConsoleUser(console) == tavix::platform::ConsoleState::User && console.uid == uid) return true;
    Log("refused a caller of uid %d (process %d)", static_cast<int>(uid), static_cast<int>(pid));
    return false;
}

int Listen(const std::string& path) {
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
    if (rc != 0 || chmod(path.c_str(), 0666) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    if (geteuid() != 0) {
        Log("must run as root");
        return 1;
    }
    const std::string socketPath =
        PlatformSettings::instance().get("helper_tool_socket", std::string("/run/") + kLabel + ".sock");
    const long long idleMs = PlatformSettings::instance().getInt("helper_tool_idle_ms", 0);
    int listener = Listen(socketPath);
    if (listener < 0) {
        Log("cannot listen on %s: %s", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    tavix::platform::SignalElevatedStart();
    Log("listening on %s", socketPath.c_str());

    std::vector<int> clients;
    auto lastActivity = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (int client : clients) fds.push_back({client, POLLIN, 0});
        int waitMs = 1000;
        int rc = poll(fds.data(), fds.size(), waitMs);
        if (rc < 0 && errno != EINTR) break;
        auto now = std::chrono::steady_clock::now();
        if (rc > 0) lastActivity = now;
        std::vector<int> kept;
        if (fds[0].revents & POLLIN) {
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                if (AllowedPeer(client))
                    kept.push_back(client);
                else
                    close(client);
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            int client = fds[i].fd;
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                kept.push_back(client);
                continue;
            }
            std::string request;
            if (tavix::platform::ReadFrame(client, request, 5000) != tavix::platform::FrameRead::Ok ||
                !tavix::platform::WriteFrame(client, CreateProcess(request))) {
                close(client);
                continue;
            }
            kept.push_back(client);
        }
        clients.swap(kept);
        if (idleMs > 0 && clients.empty() &&
            std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity).count() >= idleMs)
            break;
        // A socket file removed or replaced means another tool (or nobody) serves now.
        struct stat st{};
        if (lstat(socketPath.c_str(), &st) != 0) break;
    }
    for (int client : clients) close(client);
    close(listener);
    return 0;
}
