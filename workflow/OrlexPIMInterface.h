// The binary interface between the helper instance and the OrlexPIM desktop-application installer
// library.
//
// The library is loaded at run time and never linked: its entry points are looked up by name, and the
// records below cross the boundary as raw memory. Offsets and sizes are fixed (static_assert below); the
// stand-in library in outside/engines compiles against this header. A workflow entry point returns only
// when its workflow has ended and reports progress and errors through the callback meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The progress record the library hands to the callback; only progress and errorCode are read.
struct CallBackInfo {
    float progress;        // a percentage
    uint8_t reserved[24];  // the library's own fields
    int32_t errorCode;     // non-zero: failure
};

using PIMCallback = int32_t (*)(CallBackInfo* info);

// The workflow record passed by address to the workflow entry points.
struct PIMWorkflowInfo {
    int32_t workflowType;           // 1 install from local packages, 0 download and install
    PIMCallback callback;
    const char* applicationXML;     // type 0 only
    const char* proxyUserName;      // type 0 only
    const char* proxyPassword;      // type 0 only
};

using pim_startWorkflowWithDataFn = int32_t (*)(PIMWorkflowInfo* record, const char* dataXML, uint64_t* output);
using pim_startWorkflowWithPropertyFlagsFn = int32_t (*)(PIMWorkflowInfo* record, const char* flags,
                                                         uint64_t* output);
using pim_startWorkflowFn = int32_t (*)(PIMWorkflowInfo* record, uint64_t* output);
using pim_uninstallUsingCleanerToolFn = int32_t (*)(int32_t* output);

} // extern "C"

namespace orlexpim {

constexpr int32_t kWorkflowDownload = 0;
constexpr int32_t kWorkflowLocal = 1;

} // namespace orlexpim

static_assert(offsetof(CallBackInfo, progress) == 0);
static_assert(offsetof(CallBackInfo, errorCode) == 28);
static_assert(sizeof(CallBackInfo) == 32);

static_assert(offsetof(PIMWorkflowInfo, workflowType) == 0);
static_assert(offsetof(PIMWorkflowInfo, callback) == 8);
static_assert(offsetof(PIMWorkflowInfo, applicationXML) == 16);
static_assert(offsetof(PIMWorkflowInfo, proxyUserName) == 24);
static_assert(offsetof(PIMWorkflowInfo, proxyPassword) == 32);
static_assert(sizeof(PIMWorkflowInfo) == 40);
