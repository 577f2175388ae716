/*
 * Runs programs beside a test: BackgroundProcess spawns a program with its output in a file,
 * checks it without reaping it, and ends it through TerminateAndReap. ServicesServer starts the
 * services program on top of this, waits for the port number it writes to a file, and reads back
 * its request log. FreeLoopbackPort asks the kernel for an unused loopback port. The waiting loops
 * poll every 10 ms.
 */
#include "testing/BackgroundProcess.h"

#include "testing/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {

bool BackgroundProcess::start(const std::vector<std::string>& argv, const std::string& outputFile) {
    // Any earlier child is ended and reaped first, so one object never tracks two processes.
    stop();
    outputFile_ = outputFile;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null; standard output goes to the truncated file and standard
    // error is duplicated from it, so both streams interleave in one file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and with SIGPIPE, SIGTERM and SIGINT at their
    // default actions, whatever the test process blocked or ignored; otherwise the SIGTERM from
    // TerminateAndReap could be ignored and only SIGKILL would end it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t deflt;
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    sigaddset(&deflt, SIGTERM);
    sigaddset(&deflt, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    // posix_spawn takes non-const char pointers, so it gets pointers into a mutable copy of the
    // arguments that lives until the call returns.
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path.
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // On failure pid_ is still -1 from stop(), so running() and stop() do nothing.
    if (rc != 0) return false;
    pid_ = pid;
    return true;
}

bool BackgroundProcess::running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOWAIT keeps the child waitable for stop().
    siginfo_t info {};
    info.si_pid = 0;
    // waitid fails when the pid is no longer a waitable child, which counts as not running; si_pid
    // stays 0 while the child has not exited.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    (void)status;
    return info.si_pid == 0;
}

std::string BackgroundProcess::output() const { return ReadFile(outputFile_); }

bool BackgroundProcess::waitForFile(const std::string& path, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        // A process that has ended will never write the file, so waiting stops early.
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool BackgroundProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (output().find(text) != std::string::npos) return true;
        // Checks once more after the exit, because the text may have been written between the
        // first read and the exit.
        if (!running()) return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void BackgroundProcess::stop() {
    if (pid_ <= 0) return;
    TerminateAndReap(pid_);
    pid_ = -1;
}

void TerminateAndReap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Up to 500 checks 10 ms apart give the child about 5 s to end on SIGTERM before SIGKILL; a
    // negative waitpid (not a child, or already reaped) also ends the wait.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets bind choose a free port, read back with getsockname; closing the socket frees it
    // again, so another program can take it before it is used.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

ServicesServer::ServicesServer(const std::string& dataFolder, const std::string& workFolder, const Options& options)
    : https_(options.https) {
    std::string portFile = workFolder + "/services.port";
    // Removing a stale port file makes the wait below see only the file written by this run.
    unlink(portFile.c_str());
    logFile_ = workFolder + "/services.log";
    std::vector<std::string> argv = {BinDir() + "/services", "--data", dataFolder, "--port-file", portFile,
                                     "--log", logFile_};
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    // If starting fails or no port file appears within 20 s, port_ stays -1 and ok() is false.
    if (!process_.start(argv, workFolder + "/services.out")) return;
    if (!process_.waitForFile(portFile, std::chrono::seconds(20))) return;
    // atoi gives 0 for text that is not a number, which ok() also rejects.
    port_ = std::atoi(ReadFile(portFile).c_str());
}

std::string ServicesServer::base() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ServicesServer::logLines(size_t atLeast) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(logFile_));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) lines.push_back(line);
        // Returns once the log holds at least atLeast non-empty lines, or whatever it holds after
        // 10 s; with atLeast 0 it returns on the first read.
        if (lines.size() >= atLeast || std::chrono::steady_clock::now() > until) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace testing_support
