// Test support for the utility library's tests: a log target that keeps every line it receives, and
// a logger bound to it, so a test can check what a component logged (and what it did not).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "utility/LogTargetBase.h"
#include "utility/Logger.h"

namespace utility_test {

struct LoggedLine {
    int level;
    std::string component, text1, text2, message;
};

class RecordingTarget : public tavix::LogTargetBase {
public:
    // `acceptRegistration` false makes every registration attempt fail.
    explicit RecordingTarget(const char* id, int level = tavix::TRACE, bool acceptRegistration = true)
        : level_(level), accept_(acceptRegistration) {
        setIdentifier(id);
    }
    bool SetStreamHandle(FILE*&) override { return true; }
    bool onRegisterTarget() override { return accept_; }
    bool onUnregisterTarget() override {
        ++unregistered_;
        return true;
    }
    bool writeLog(int level, const char*, const char*, const char*, const char* component, const char* text1,
                  const char* text2, const char* format, va_list* args, uint64_t, bool) override {
        if (level < level_) return true;
        std::string message;
        if (args) {
            va_list copy;
            va_copy(copy, *args);
            int n = vsnprintf(nullptr, 0, format, copy);
            va_end(copy);
            message.resize(n > 0 ? size_t(n) : 0);
            vsnprintf(message.data(), message.size() + 1, format, *args);
        } else {
            message = format;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, component, text1, text2, message});
        return true;
    }
    void logHeader(int, const char*, const char*, const char*, const char*, const tavix::stLogHeader*,
                   bool) override {}

    std::vector<LoggedLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // All messages, one per line, for searching.
    std::string all() const {
        std::string s;
        for (const auto& l : lines()) s += l.text1 + " " + l.text2 + " " + l.message + "\n";
        return s;
    }
    bool contains(const std::string& text) const { return all().find(text) != std::string::npos; }
    // How often the registry called onUnregisterTarget.
    int unregistered() const { return unregistered_; }

private:
    int level_;
    bool accept_;
    int unregistered_ = 0;
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

// Registers a recording target under a fresh identifier and owns a logger bound to it; unregisters on
// destruction. With `processWide`, the logger is also the library's process-wide logger meanwhile.
class RecordedLog {
public:
    explicit RecordedLog(const std::string& id, bool processWide = false, int level = tavix::TRACE)
        : target_(id.c_str(), level), logger_(id.c_str()), processWide_(processWide) {
        tavix::LoggingCore::getInstance()->registerTarget(&target_);
        if (processWide_) TavixUtils::SetLogger(nullptr, &logger_);
    }
    ~RecordedLog() {
        if (processWide_) TavixUtils::SetLogger(nullptr, nullptr);
        tavix::LoggingCore::getInstance()->unregisterTarget(&target_);
    }
    RecordingTarget& target() { return target_; }
    tavix::Logger* logger() { return &logger_; }

private:
    RecordingTarget target_;
    tavix::Logger logger_;
    bool processWide_;
};

} // namespace utility_test
