// Programs that a test runs beside itself (servers, proxies): started without a shell, standard output
// and error going to a file, ended with SIGTERM (then SIGKILL) and always reaped when the object goes.
// ServicesServer starts the local web services on a free loopback port.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess() { stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // argv[0] is the program's path. False when it cannot be started.
    bool start(const std::vector<std::string>& argv, const std::string& outputFile);
    // Waits until the file exists and is not empty (or the process ended, or the time-out passed).
    bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) const;
    // Waits until the output file holds text (or the process ended, or the time-out passed).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
    bool running() const;
    std::string output() const;
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string outputFile_;
};

// Ends a child with SIGTERM (SIGKILL after 5 s) and reaps it.
void TerminateAndReap(pid_t pid);

// A free TCP port on 127.0.0.1 at the time of the call (for programs that cannot report their own).
int FreeLoopbackPort();

class ServicesServer {
public:
    struct Options {
        std::vector<std::string> extraArgs;  // e.g. {"--fault", "..."} or {"--tls-cert", c, "--tls-key", k}
        bool https = false;
    };
    // Serves dataFolder; the request log and port file go into workFolder.
    ServicesServer(const std::string& dataFolder, const std::string& workFolder, const Options& options);
    ServicesServer(const std::string& dataFolder, const std::string& workFolder)
        : ServicesServer(dataFolder, workFolder, Options{}) {}
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (https when started with TLS).
    std::string base() const;
    std::string logFile() const { return logFile_; }
    // The request log's lines. The server logs a request after answering it: with atLeast, waits (up
    // to 10 s) until the log holds that many lines.
    std::vector<std::string> logLines(size_t atLeast = 0) const;
    BackgroundProcess& process() { return process_; }

private:
    BackgroundProcess process_;
    int port_ = -1;
    bool https_ = false;
    std::string logFile_;
};

} // namespace testing_support
