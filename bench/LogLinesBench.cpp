// Log lines per second when several processes append to one log file through the file target (format,
// masking, cross-process lock, flush per line), against the same processes writing preformatted lines
// with one O_APPEND write each and no lock. Usage: bench_log_lines [lines per process] [max processes]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/PlatformSettings.h"
#include "utility/LogTargetDefault.h"
#include "utility/Logger.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Work>
double Run(int processes, Work work) {
    auto start = Clock::now();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) _exit(work(p) ? 0 : 1);
        if (pid > 0) children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "a writer failed\n");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    int lines = argc > 1 ? atoi(argv[1]) : 20000;
    int maxProcesses = argc > 2 ? atoi(argv[2]) : 4;
    char folderTemplate[] = "/tmp/tavix-bench-log-XXXXXX";
    if (!mkdtemp(folderTemplate)) return 1;
    const std::string folder = folderTemplate;
    tavix::platform::PlatformSettings::instance().set("root", folder);
    tavix::platform::PlatformSettings::instance().set("console_user", "none");
    const std::string message(120, 'm');

    printf("%-10s %14s %14s %8s\n", "processes", "target l/s", "plain l/s", "ratio");
    for (int processes = 1; processes <= maxProcesses; processes *= 2) {
        std::string name = "bench-" + std::to_string(processes) + ".log";
        double ours = Run(processes, [&](int p) {
            tavix::LogTargetDefault target("bench-log");
            if (!target.setLogFile(name.c_str(), folder.c_str())) return false;
            if (!tavix::LoggingCore::getInstance()->registerTarget(&target)) return false;
            {
                tavix::Logger logger("bench-log", std::to_string(p).c_str(), "Bench", "Lines", "LogLinesBench");
                for (int i = 0; i < lines; ++i) logger.info("line %d of writer %d: %s", i, p, message.c_str());
            }
            tavix::LoggingCore::getInstance()->unregisterTarget(&target);
            return true;
        });
        std::string plainPath = folder + "/plain-" + std::to_string(processes) + ".log";
        double plain = Run(processes, [&](int p) {
            int fd = open(plainPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            for (int i = 0; i < lines; ++i) {
                std::string line = "01/01/70 00:00:00:000 | [INFO] | " + std::to_string(p) +
                                   " | Bench | Lines | LogLinesBench |  |  | 1 | 0 | line " + std::to_string(i) +
                                   " of writer " + std::to_string(p) + ": " + message + "\n";
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
            }
            close(fd);
            return true;
        });
        double total = static_cast<double>(lines) * processes;
        printf("%-10d %14.0f %14.0f %8.2f\n", processes, total / ours, total / plain, plain / ours);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
