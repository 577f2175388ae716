#include "core/CoreLog.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

TavixUtilsLogMessageFn kLogMessageFnPtr = nullptr;
const char* kModuleName = "";

namespace orlex::core {

void CoreLog(int level, const char* component, const char* format, ...) {
    TavixUtilsLogMessageFn fn = kLogMessageFnPtr;
    if (!fn) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    // The text is already formatted: it is handed on as an argument, never as a format.
    fn(level, kModuleName, component, "", "", "%s", text.data());
}

} // namespace orlex::core
