// Log lines per second when several processes append to one log file through the file target (format,
// masking, cross-process lock, flush per line), against the same processes writing preformatted lines
// with one O_APPEND write each and no lock. Then the cost of one multi-megabyte message full of secrets:
// the line (cut to its limit, then masked) and the masking of the whole message, whose time per MiB
// must stay flat as the message grows (masking is linear).
// Usage: bench_log_lines [lines per process] [max processes]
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

// Forks one child per writer; each child runs work(p) and exits 0 on true, 1 otherwise. The parent
// waits for all children and returns wall-clock seconds from the first fork to the last exit. A
// negative fork result records no child, so that writer is simply absent from the run.
template <typename Work>
double Run(int processes, Work work) {
    auto start = Clock::now();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        // _exit, not exit, so the child runs no atexit handlers and does not flush stdio buffers
        // it inherited from the parent, which would print the parent's pending output twice.
        if (pid == 0) _exit(work(p) ? 0 : 1);
        if (pid > 0) children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A failing writer only prints a warning; its time is still counted and returned.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "a writer failed\n");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    int lines = argc > 1 ? atoi(argv[1]) : 20000;
    int maxProcesses = argc > 2 ? atoi(argv[2]) : 4;
    // mkdtemp rewrites the XXXXXX in place, so the array holds the created folder's path
    // afterwards.
    char folderTemplate[] = "/tmp/tavix-bench-log-XXXXXX";
    if (!mkdtemp(folderTemplate)) return 1;
    const std::string folder = folderTemplate;
    // Set in the parent before any fork, so every writer process inherits the same settings.
    tavix::platform::PlatformSettings::instance().set("root", folder);
    tavix::platform::PlatformSettings::instance().set("console_user", "none");
    const std::string message(120, 'm');

    printf("%-10s %14s %14s %8s\n", "processes", "target l/s", "plain l/s", "ratio");
    // The process count doubles each row: with the default maximum 4 the rows are 1, 2 and 4; a
    // maximum of 3 gives only 1 and 2.
    for (int processes = 1; processes <= maxProcesses; processes *= 2) {
        std::string name = "bench-" + std::to_string(processes) + ".log";
        // Each child registers its own target in its own copy of the logging core; the inner block
        // destroys the logger before the target is unregistered and goes out of scope.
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
        // All writers of one row append to the same file; O_APPEND places each single write at the
        // current end, so whole lines never overwrite each other.
        std::string plainPath = folder + "/plain-" + std::to_string(processes) + ".log";
        double plain = Run(processes, [&](int p) {
            int fd = open(plainPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            for (int i = 0; i < lines; ++i) {
                // A fixed timestamp and the target's field layout keep the plain line about as
                // long as the target's line.
                std::string line = "01/01/70 00:00:00:000 | [INFO] | " + std::to_string(p) +
                                   " | Bench | Lines | LogLinesBench |  |  | 1 | 0 | line " + std::to_string(i) +
                                   " of writer " + std::to_string(p) + ": " + message + "\n";
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
            }
            close(fd);
            return true;
        });
        // Lines across all writers, e.g. 20000 × 4 = 80000. The ratio is plain time over target
        // time: 0.50 means the target needed twice as long.
        double total = static_cast<double>(lines) * processes;
        printf("%-10d %14.0f %14.0f %8.2f\n", processes, total / ours, total / plain, plain / ours);
    }

    // Repeated to fill the message, so every size holds the same mix of secret kinds and plain
    // text.
    const std::string pattern =
        "GET https://user:pw@host/x?key=K&access_token=T <password>p</password> Authorization: Basic x\n"
        "{\"api_key\": \"k\"} --proxyPassword=p Bearer b plain text between the secrets ";
    tavix::LogTargetDefault target("bench-mask");
    printf("\n%-12s %12s %12s %14s %8s\n", "message MiB", "line ms", "mask ms", "mask ms/MiB", "growth");
    double firstPerMiB = 0;
    // Sizes in MiB: mib << 20 is 1048576 bytes for 1. The last whole pattern may take the string
    // slightly past the size.
    for (size_t mib : {1, 4, 16}) {
        std::string big;
        big.reserve(mib << 20);
        while (big.size() < (mib << 20)) big += pattern;
        auto start = Clock::now();
        std::string line;
        // Times one full line build from the whole message.
        target.formatLog(1, tavix::INFO, "1", "Bench", "Mask", "LogLinesBench", "", "", big.c_str(), line);
        double lineMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        start = Clock::now();
        std::string masked;
        // Times masking alone: XML tag contents first, then secret values in that result.
        target.hideDataOfXMLTag(big, masked);
        tavix::LogTargetDefault::hideSecretValues(masked);
        double maskMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        double perMiB = maskMs / static_cast<double>(mib);
        // The first row sets the base, so growth reads 1.00 there; e.g. 10 ms/MiB then 11 ms/MiB
        // gives 1.10.
        if (firstPerMiB == 0) firstPerMiB = perMiB;
        printf("%-12zu %12.2f %12.1f %14.1f %8.2f\n", mib, lineMs, maskMs, perMiB, perMiB / firstPerMiB);
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at exit.
    std::filesystem::remove_all(folder, ec);
    return 0;
}
