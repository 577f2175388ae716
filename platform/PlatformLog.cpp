/*
 * Forwards printf-style messages to one installable hook. With no hook set, Log returns before
 * formatting, so the message is dropped at no cost; the atomic pointer lets SetLogHook run
 * alongside Log on other threads.
 */
#include "platform/PlatformLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace tavix::platform {

namespace {
std::atomic<LogHook> gHook{nullptr};
}

void SetLogHook(LogHook hook) { gHook.store(hook); }

void Log(int level, const char* component, const char* format, ...) {
    LogHook hook = gHook.load();
    if (!hook || !format) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures; it uses a copy because a va_list can be walked only once.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    hook(level, component ? component : "", text.c_str());
}

} // namespace tavix::platform
