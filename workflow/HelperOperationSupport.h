// Small pieces shared by the helper instance's operation files (desktop application, products,
// third-party products): the log component, the failure they throw and the lookup of an engine
// library's entry point.
#pragma once

#include "core/ApplicationMode.h"
#include "utility/NativeLibrary.h"

namespace orlex::workflow::helperops {

constexpr const char* kComponent = "WorkFlowHelper";
constexpr int kCodeGeneric = 1;

// Ends an operation with the code its thread procedure reports.
[[noreturn]] inline void Fail(int code) { throw KSBSException("", code); }

// The entry point of a loaded library as its function type; null when it is missing.
template <class Fn>
Fn EntryPoint(TavixUtils::NativeLibrary& library, const char* name) {
    return reinterpret_cast<Fn>(library.getMethodHandle(name));
}

} // namespace orlex::workflow::helperops
