// Test helper: while alive, routes the library's process-wide log function into a list of lines.
#pragma once

#include "utility/Logger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace utility_tests {

struct CapturedLine {
    int level;
    std::string component;
    std::string text;
};

class LogCapture {
public:
    LogCapture() {
        std::lock_guard<std::mutex> guard(mutex());
        lines().clear();
        TavixUtils::SetLogger(&LogCapture::Sink, nullptr);
    }
    ~LogCapture() { TavixUtils::SetLogger(nullptr, nullptr); }

    std::vector<CapturedLine> all() const {
        std::lock_guard<std::mutex> guard(mutex());
        return lines();
    }
    bool contains(const std::string& text, const std::string& component = {}) const {
        for (const auto& line : all())
            if (line.text.find(text) != std::string::npos && (component.empty() || line.component == component))
                return true;
        return false;
    }
    size_t size() const { return all().size(); }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex());
        lines().clear();
    }

private:
    static int Sink(int level, const char*, const char* component, const char*, const char*, const char* format, ...) {
        char buffer[8192];
        va_list args;
        va_start(args, format);
        vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(mutex());
        lines().push_back({level, component ? component : "", buffer});
        return 0;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<CapturedLine>& lines() {
        static std::vector<CapturedLine> l;
        return l;
    }
};

} // namespace utility_tests
