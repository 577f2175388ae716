// Logging from the platform layer. The layer depends on nothing of the subsystems, so its few log lines
// (a refused settings file, a failed mount helper) go to a hook that the utility library installs; until
// a hook is set they are dropped.
#pragma once

namespace tavix::platform {

// level: 10 trace ... 50 error, as the library's levels; component: a short fixed name.
using LogHook = void (*)(int level, const char* component, const char* message);

void SetLogHook(LogHook hook);
void Log(int level, const char* component, const char* format, ...) __attribute__((format(printf, 3, 4)));

} // namespace tavix::platform
