// The binary interface between the programs and the KSPIM install-engine library.
//
// The library is loaded at run time and never linked: its entry points are looked up by name, and the
// records below cross the boundary as raw memory. Offsets and sizes are fixed (static_assert below);
// the stand-in engine in outside/engines compiles against this same header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavix {
class Logger;
}

extern "C" {

// One package of a progress record.
struct KSPIMPackageRecord {
    const char* packageName;
    const char* packageNameSecondPart;  // the package id is name + "_" + this
    int64_t packageSize;
    float downloadPercentage;
    float extractPercentage;
    float installPercentage;
    int32_t errorCode;
    const char* genericProgressMessage;  // XML document or plain text
};

struct KSPIMBaselineRecord {
    int32_t errorCode;
    int32_t progressType;
    float overallPercentage;
    float downloadPercentage;
    float extractPercentage;
    float installPercentage;
    const char* genericProgressMessage;
};

struct KSPIMModuleRecord {
    const char* moduleId;
    int32_t errorCode;
    int32_t progressType;
    float overallPercentage;
    float downloadPercentage;
    float extractPercentage;
    float installPercentage;
    const char* genericProgressMessage;
};

// Handed to the callback; owned by the engine and valid only during the call.
struct KSPIMProgressRecord {
    const char* sessionId;
    int32_t progressType;
    int32_t errorCode;
    float overallProgressPercentage;
    float downloadPercentage;
    float installPercentage;
    float downloadSpeed;
    uint8_t engineReserved[8];
    int64_t sizeDownloaded;
    float timeElapsed;
    int32_t packageCount;
    const KSPIMPackageRecord* packages;
    const char* genericProgressMessage;  // XML or text; for analytics records the event attributes
    uint64_t totalDownloadTime;          // read for the final record only
    uint64_t totalExtractTime;
    uint64_t totalInstallTime;
    bool isBaselineInstalled;
    const KSPIMBaselineRecord* baseline;  // may be null
    int32_t moduleCount;
    const KSPIMModuleRecord* modules;
};

using KSPIMLogFunction = int (*)(int level, const char* source, const char* component, const char* text1,
                                 const char* text2, const char* format, ...);
using KSPIMCallback = bool (*)(const KSPIMProgressRecord* record);

using kspimCreateSessionFn = int32_t (*)(char** outSessionId, KSPIMLogFunction logFunction, int32_t mode);
using kspimSetLoggerFn = void (*)(tavix::Logger* logger);
using kspimOperationFn = int32_t (*)(const char* sessionId, const char* driverInfoXml, KSPIMCallback callback);
using kspimControlProgressFn = int32_t (*)(const char* sessionId, int32_t action, const char* driverInfoXml);
using kspimTerminateSessionFn = int32_t (*)(const char* sessionId);
using kspimGetProductInstallStatusFn = int32_t (*)(const char* sessionId, const char* requestXml, int* status);

} // extern "C"

namespace kspim {

// Session modes of kspimCreateSession.
constexpr int32_t kModeCommandLine = 0;
constexpr int32_t kModePipe = 2;

// Progress actions of kspimControlProgress.
enum ProgressAction : int32_t {
    KSPIM_DO_UNKNOWN = 1,
    KSPIM_DO_CANCEL = 2,
    KSPIM_DO_RETRY = 3,
    KSPIM_DO_PAUSE = 4,
    KSPIM_DO_RESUME = 5,
    KSPIM_DO_EXECUTE_ON_PRIORITY = 6,
};

// progressType values the programs act on.
constexpr int32_t kProgressFinal = 2;
constexpr int32_t kProgressEnd = 4;
constexpr int32_t kProgressError8 = 8;
constexpr int32_t kProgressError16 = 16;
constexpr int32_t kProgressAnalytics = 32;
constexpr int32_t kExitCodeBits = 0x1A;  // records whose errorCode becomes the exit code

// Results with a meaning to the programs.
constexpr int32_t kResultSessionInUse = 108;
constexpr int32_t kResultNotBound = 196;

// The session record the engine keeps below the installer log folder: the files base + "_data",
// base + "_metadata" (SHA-1 of kSessionSaltHead + data + kSessionSaltTail in 40 upper-case hex digits)
// and base + "_cookie".
constexpr const char* kSessionRecordName = "KSPIMSession";
constexpr const char* kSessionSaltHead = "kS9x#";  // 5 characters
constexpr const char* kSessionSaltTail = "q7Z";    // 3 characters

} // namespace kspim

static_assert(sizeof(void*) == 8, "the engine interface is defined for 64-bit processes");
static_assert(offsetof(KSPIMProgressRecord, sessionId) == 0x00);
static_assert(offsetof(KSPIMProgressRecord, progressType) == 0x08);
static_assert(offsetof(KSPIMProgressRecord, errorCode) == 0x0C);
static_assert(offsetof(KSPIMProgressRecord, overallProgressPercentage) == 0x10);
static_assert(offsetof(KSPIMProgressRecord, downloadPercentage) == 0x14);
static_assert(offsetof(KSPIMProgressRecord, installPercentage) == 0x18);
static_assert(offsetof(KSPIMProgressRecord, downloadSpeed) == 0x1C);
static_assert(offsetof(KSPIMProgressRecord, engineReserved) == 0x20);
static_assert(offsetof(KSPIMProgressRecord, sizeDownloaded) == 0x28);
static_assert(offsetof(KSPIMProgressRecord, timeElapsed) == 0x30);
static_assert(offsetof(KSPIMProgressRecord, packageCount) == 0x34);
static_assert(offsetof(KSPIMProgressRecord, packages) == 0x38);
static_assert(offsetof(KSPIMProgressRecord, genericProgressMessage) == 0x40);
static_assert(offsetof(KSPIMProgressRecord, totalDownloadTime) == 0x48);
static_assert(offsetof(KSPIMProgressRecord, totalExtractTime) == 0x50);
static_assert(offsetof(KSPIMProgressRecord, totalInstallTime) == 0x58);
static_assert(offsetof(KSPIMProgressRecord, isBaselineInstalled) == 0x60);
static_assert(offsetof(KSPIMProgressRecord, baseline) == 0x68);
static_assert(offsetof(KSPIMProgressRecord, moduleCount) == 0x70);
static_assert(offsetof(KSPIMProgressRecord, modules) == 0x78);
static_assert(sizeof(KSPIMProgressRecord) == 0x80);

static_assert(offsetof(KSPIMPackageRecord, packageName) == 0x00);
static_assert(offsetof(KSPIMPackageRecord, packageNameSecondPart) == 0x08);
static_assert(offsetof(KSPIMPackageRecord, packageSize) == 0x10);
static_assert(offsetof(KSPIMPackageRecord, downloadPercentage) == 0x18);
static_assert(offsetof(KSPIMPackageRecord, extractPercentage) == 0x1C);
static_assert(offsetof(KSPIMPackageRecord, installPercentage) == 0x20);
static_assert(offsetof(KSPIMPackageRecord, errorCode) == 0x24);
static_assert(offsetof(KSPIMPackageRecord, genericProgressMessage) == 0x28);
static_assert(sizeof(KSPIMPackageRecord) == 48);

static_assert(offsetof(KSPIMBaselineRecord, errorCode) == 0x00);
static_assert(offsetof(KSPIMBaselineRecord, progressType) == 0x04);
static_assert(offsetof(KSPIMBaselineRecord, overallPercentage) == 0x08);
static_assert(offsetof(KSPIMBaselineRecord, downloadPercentage) == 0x0C);
static_assert(offsetof(KSPIMBaselineRecord, extractPercentage) == 0x10);
static_assert(offsetof(KSPIMBaselineRecord, installPercentage) == 0x14);
static_assert(offsetof(KSPIMBaselineRecord, genericProgressMessage) == 0x18);

static_assert(offsetof(KSPIMModuleRecord, moduleId) == 0x00);
static_assert(offsetof(KSPIMModuleRecord, errorCode) == 0x08);
static_assert(offsetof(KSPIMModuleRecord, progressType) == 0x0C);
static_assert(offsetof(KSPIMModuleRecord, overallPercentage) == 0x10);
static_assert(offsetof(KSPIMModuleRecord, downloadPercentage) == 0x14);
static_assert(offsetof(KSPIMModuleRecord, extractPercentage) == 0x18);
static_assert(offsetof(KSPIMModuleRecord, installPercentage) == 0x1C);
static_assert(offsetof(KSPIMModuleRecord, genericProgressMessage) == 0x20);
static_assert(sizeof(KSPIMModuleRecord) == 40);
