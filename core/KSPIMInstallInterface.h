// The entry points of the KSPIM install-engine library that Install binds. The library is loaded at
// run time after its code-signature check, never linked; each entry point is looked up by name and is
// null when the library lacks it. Install calls only kspimGetProductInstallStatus; the others are
// looked up so their presence can be reported.
//
// kspimGetProductInstallStatus(session, request, status): session null; request a driver XML
// ("DriverInfo" with "ProductInfo" holding "QADRACode", "VantelVersion", "Platform", and "RequestInfo");
// status receives 0 for not installed and any other value for installed. Result 0 is success.
#pragma once

#include <cstdint>
#include <type_traits>

#include "setup/KSPIMInterface.h"

extern "C" {
using kspimSetLoggerFnPtrFn = void (*)(KSPIMLogFunction logFunction);
using kspimLaunchProductFn = int32_t (*)(const char* sessionId, const char* driverInfoXml);
using kspimGenericQueryFn = int32_t (*)(const char* sessionId, const char* requestXml, char** answer);
using kspimAreUpdatesEnabledFn = int32_t (*)(const char* sessionId, const char* requestXml, int* enabled);
} // extern "C"

namespace kspim {

// The eleven names Install looks up, in binding order.
constexpr const char* kInstallEntryPoints[] = {
    "kspimCreateSession",
    "kspimTerminateSession",
    "kspimSetLogger",
    "kspimSetLoggerFnPtr",
    "kspimGetProductInstallStatus",
    "kspimLaunchProduct",
    "kspimGetProductInstalledVersions",
    "kspimGetProductReferenceInfo",
    "kspimAreUpdatesEnabled",
    "kspimGetProductInstallDirIsMoved",
    "kspimGetInstalledProductsList",
};
constexpr int kInstallEntryPointCount = 11;
constexpr int kGetProductInstallStatusIndex = 4;

} // namespace kspim

static_assert(sizeof(kspim::kInstallEntryPoints) / sizeof(kspim::kInstallEntryPoints[0]) ==
              kspim::kInstallEntryPointCount);
static_assert(std::is_same_v<kspimGetProductInstallStatusFn, int32_t (*)(const char*, const char*, int*)>,
              "the installed-status query takes a session, a request text and an int status");
static_assert(sizeof(int) == 4, "the status of the installed-status query is a 32-bit int");
