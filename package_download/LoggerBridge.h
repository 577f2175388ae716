// The package download manager's log holder: one process-wide slot for a logger (none at start). The
// workflow's classes write their messages through it and only while a logger is set. The installer
// sets none, so these messages go nowhere in it; a tool or test that wants them sets its own logger.
#pragma once

#include <atomic>

namespace tavix {
class Logger;
}

class LoggerBridge {
public:
    static LoggerBridge& GetInstance();
    tavix::Logger* getLoggerPtr() const { return logger_.load(std::memory_order_acquire); }
    // Not owned; the logger must outlive every handle that may log.
    void setLoggerPtr(tavix::Logger* logger) { logger_.store(logger, std::memory_order_release); }

private:
    LoggerBridge() = default;
    std::atomic<tavix::Logger*> logger_{nullptr};
};

namespace orlex::PackageDownloadManager {
// One message through the bridge's logger (dropped when none is set); component names the class.
void PDMLog(int level, const char* component, const char* format, ...) __attribute__((format(printf, 3, 4)));
} // namespace orlex::PackageDownloadManager
