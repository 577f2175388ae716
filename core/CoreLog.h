// The process-wide log function of Install and the module text its lines carry.
//
// Every part of the installer core and of the workflow logs through kLogMessageFnPtr with its own
// component name. The program entry points it at the application context's log function at start-up;
// until then (and in tests that do not set it) lines are dropped. Tests set their own function to read
// the lines a component writes.
#pragma once

#include "utility/Logger.h"

extern TavixUtilsLogMessageFn kLogMessageFnPtr;
extern const char* kModuleName;

namespace orlex::core {

// One line through kLogMessageFnPtr (nothing when it is not set).
void CoreLog(int level, const char* component, const char* format, ...) __attribute__((format(printf, 3, 4)));

} // namespace orlex::core
