// The binary interface between the helper instance and the KSIM install-engine library.
//
// The library is loaded at run time from the shared runtime folder and never linked: its entry points
// are looked up by name, and the records below cross the boundary as raw memory. Offsets and sizes are
// fixed (static_assert below); the stand-in engine in outside/engines compiles against this header.
//
// An engine operation has four phases: start workflow (with a mode), user action, the wait for the end
// record (callback type 3), end workflow. Between an error record (type 4) and the end record the
// operation waits for a "retryv2" or "cancel" user action on the same library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utility/Logger.h"

extern "C" {

// The record the engine hands to the callback; owned by the engine and valid only during the call.
struct LVIMCallBackInfo {
    float progress;                // a percentage
    int32_t type;                  // 3 the operation has ended, 4 an error, anything else progress
    int32_t reserved;              // not read
    int32_t errorCode;
    bool isResumable;
    const char* text;              // may be null: the sub-error code on errors, the progress fragment else
    const char* moreInfoLink;      // may be null
    const char* errorParamXML;     // may be null
};

using LVIMCallback = int32_t (*)(LVIMCallBackInfo* info);

// The request record of every call; fields a call does not fill are zero.
struct LVIMRequestInfo {
    LVIMCallback callback;
    const char* driverXML;         // the driver XML (the whole request for the conflicting-process check)
    uint64_t reserved[5];          // zero
    const char* installLocation;   // null when empty
    const char* action;            // one of the kAction texts below
    const char* installLanguage;   // null when empty
};

using lvim_startWorkflowFn = int32_t (*)();
using lvim_UserActionFn = int32_t (*)(LVIMRequestInfo* request);
using lvim_startWorkflowWithModeFn = int32_t (*)(LVIMRequestInfo* request, int32_t mode);
// The answer stays valid until the next call into the library.
using lvim_GetInformationFn = void (*)(LVIMRequestInfo* request, const char** answer);
using lvim_endWorkflowFn = int32_t (*)();
using ksimSetLoggerFnPtrFn = void (*)(TavixUtilsLogMessageFn logFunction);

} // extern "C"

namespace ksim {

// Modes of lvim_startWorkflowWithMode.
constexpr int32_t kModeInstall = 1;   // install, uninstall, conflicting-process check
constexpr int32_t kModeUpdate = 4;    // update, web-download install, update check
constexpr int32_t kModeLaunch = -1;

// Callback record types the helper acts on.
constexpr int32_t kTypeEnded = 3;
constexpr int32_t kTypeError = 4;
constexpr int32_t kTypeProgress = 1;  // what the stand-in sends for progress (any other value counts)

} // namespace ksim

static_assert(sizeof(void*) == 8, "the engine interface is defined for 64-bit processes");
static_assert(offsetof(LVIMCallBackInfo, progress) == 0);
static_assert(offsetof(LVIMCallBackInfo, type) == 4);
static_assert(offsetof(LVIMCallBackInfo, reserved) == 8);
static_assert(offsetof(LVIMCallBackInfo, errorCode) == 12);
static_assert(offsetof(LVIMCallBackInfo, isResumable) == 16);
static_assert(offsetof(LVIMCallBackInfo, text) == 24);
static_assert(offsetof(LVIMCallBackInfo, moreInfoLink) == 32);
static_assert(offsetof(LVIMCallBackInfo, errorParamXML) == 40);
static_assert(sizeof(LVIMCallBackInfo) == 48);

static_assert(offsetof(LVIMRequestInfo, callback) == 0);
static_assert(offsetof(LVIMRequestInfo, driverXML) == 8);
static_assert(offsetof(LVIMRequestInfo, reserved) == 16);
static_assert(offsetof(LVIMRequestInfo, installLocation) == 56);
static_assert(offsetof(LVIMRequestInfo, action) == 64);
static_assert(offsetof(LVIMRequestInfo, installLanguage) == 72);
static_assert(sizeof(LVIMRequestInfo) == 80);
