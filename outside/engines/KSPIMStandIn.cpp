// Stand-in for the KSPIM install-engine library: sessions, product operations with progress, analytics,
// error and final records from the engine's own threads, control actions, and the session record.
// Built as "KSPIM.dylib" (all entry points), as a variant without kspimSetLogger and as a variant
// without kspimGetProductInstallStatus.

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "outside/engines/StandInCore.h"
#include "outside/engines/StandInProducts.h"
#include "setup/KSPIMInterface.h"
#include "install_db/InstallDb.h"
#include "utility/Logger.h"

namespace {

// Every entry point reaches the session table through here, and the function's address also serves
// as the anchor that CurrentScenario uses to find the scenario file beside the library.
standin::SessionTable& Sessions() {
    // Never destroyed: the unload hook below still needs it after static destructors ran.
    static standin::SessionTable* table = new standin::SessionTable;
    return *table;
}

// Guards gLogFunction and gLogger, which engine threads read through EngineLog while
// kspimCreateSession, kspimSetLogger and kspimTerminateSession change them.
std::mutex gLogMutex;
KSPIMLogFunction gLogFunction = nullptr;
tavix::Logger* gLogger = nullptr;

// A logger given by kspimSetLogger takes precedence over the function given at session creation.
// The lock is held through the call, so terminating a session cannot clear either of them
// mid-call.
void EngineLog(const char* format, const char* value) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gLogger) gLogger->logInfo("KSPIMStandIn", format, value);
    else if (gLogFunction) gLogFunction(30, "KSPIM", "KSPIMStandIn", "", "", format, value);
}

// The scenario is loaded anew on each call, so what the engine does can change between calls.
standin::Scenario CurrentScenario() {
    return standin::LoadScenario(standin::ScenarioPathFor(reinterpret_cast<const void*>(&Sessions)));
}

// Checks run in order (arguments, known session, the scenario's operationResult, driver XML), and
// bad input gives 101. The name is only logged and compared with "uninstall", so "install",
// "update" and "repair" all install the product.
int32_t StartOperation(const char* name, const char* sessionId, const char* driverXml, KSPIMCallback callback) {
    if (!sessionId || !callback) return 101;
    std::string id = sessionId;
    if (!Sessions().exists(id)) return 101;
    standin::Scenario scenario = CurrentScenario();
    if (scenario.operationResult != 0) return scenario.operationResult;
    EngineLog("operation %s", name);
    standin::ProductRequest product;
    if (!driverXml || !standin::ParseDriverInfo(driverXml, product)) return 101;
    const bool removes = std::strcmp(name, "uninstall") == 0;

    // The record and its arrays live on the operation's thread for the duration of each call.
    auto report = [id, callback, product, removes](const standin::Operation::Step& step) {
        // On an uncancelled final step with no error, this code is replaced by the outcome of the
        // install or uninstall. A failure's text then becomes the record's message.
        int errorCode = step.errorCode;
        std::string failure;
        if (step.kind == standin::Operation::Step::Final && !step.cancelled && errorCode == 0) {
            // The machine changes once the operation's work is done, just before the final record; a
            // cancelled operation leaves it as it was.
            errorCode = removes ? standin::UninstallProduct(product, failure) : standin::InstallProduct(product, failure);
            if (errorCode != 0) EngineLog("operation failed: %s", failure.c_str());
        }
        // The package and module records are locals that the progress record points to, so they
        // are valid only while the callback runs.
        KSPIMPackageRecord package{};
        package.packageName = "StandInProduct";
        package.packageNameSecondPart = "1.0";
        package.packageSize = 1048576;
        package.downloadPercentage = step.percent;
        package.extractPercentage = step.percent;
        package.installPercentage = step.percent;
        package.errorCode = errorCode;
        package.genericProgressMessage = "";
        KSPIMModuleRecord module{};
        module.moduleId = "core";
        module.progressType = step.progressType;
        module.errorCode = errorCode;
        module.overallPercentage = step.percent;
        module.downloadPercentage = step.percent;
        module.extractPercentage = step.percent;
        module.installPercentage = step.percent;
        module.genericProgressMessage = "";

        // The session id points into the lambda's own copy of id, which lives as long as the
        // operation.
        KSPIMProgressRecord record{};
        record.sessionId = id.c_str();
        record.progressType = step.progressType;
        record.errorCode = errorCode;
        record.overallProgressPercentage = step.percent;
        record.downloadPercentage = step.percent;
        record.installPercentage = step.percent;
        // The failure text takes precedence, then the step's own message, then an empty string.
        record.genericProgressMessage = !failure.empty() ? failure.c_str() : step.message ? step.message->c_str() : "";
        // Analytics records carry no package or module arrays and no downloaded size.
        if (step.kind != standin::Operation::Step::Analytics) {
            // For example, at 50 percent, 1048576 * 50 / 100.0 gives 524288 bytes downloaded.
            record.sizeDownloaded = static_cast<int64_t>(package.packageSize * step.percent / 100.0f);
            record.packageCount = 1;
            record.packages = &package;
            record.moduleCount = 1;
            record.modules = &module;
        }
        // Only the final record carries the fixed timings and isBaselineInstalled, which is true
        // when the final error code is 0.
        if (step.kind == standin::Operation::Step::Final) {
            record.totalDownloadTime = 1;
            record.totalExtractTime = 2;
            record.totalInstallTime = 3;
            record.isBaselineInstalled = errorCode == 0;
        }
        callback(&record);
    };
    // The session table decides whether the operation may start on this session, and its result is
    // returned to the caller.
    return Sessions().start(id, std::make_unique<standin::Operation>(scenario, report));
}

} // namespace

extern "C" {

// The log function is stored before any check, so it stays set even when creation fails. The mode
// is ignored.
__attribute__((visibility("default"))) int32_t kspimCreateSession(char** outSessionId, KSPIMLogFunction logFunction,
                                                                  int32_t mode) {
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLogFunction = logFunction;
    }
    (void)mode;
    if (!outSessionId) return 101;
    // A nonzero createResult in the scenario fails creation before any session exists.
    standin::Scenario scenario = CurrentScenario();
    if (scenario.createResult != 0) return scenario.createResult;
    const char* id = nullptr;
    // On success the table hands out the id text that is returned through outSessionId. The
    // session record is written to the installer log folder with the scenario's session data.
    int32_t rc = Sessions().create(&id);
    if (rc != 0) return rc;
    standin::WriteSessionRecord(standin::InstallerLogFolder() + "/" + kspim::kSessionRecordName,
                                scenario.sessionData);
    *outSessionId = const_cast<char*>(id);
    EngineLog("session %s created", id);
    return 0;
}

#ifndef KSPIM_STANDIN_WITHOUT_SET_LOGGER
// Replaces any earlier logger. It stays in use until a session is terminated.
__attribute__((visibility("default"))) void kspimSetLogger(tavix::Logger* logger) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogger = logger;
}
#endif

__attribute__((visibility("default"))) int32_t kspimInstallProduct(const char* sessionId, const char* driverXml,
                                                                   KSPIMCallback callback) {
    return StartOperation("install", sessionId, driverXml, callback);
}

// Downloading is never performed: 103 is returned for any arguments.
__attribute__((visibility("default"))) int32_t kspimDownloadProduct(const char*, const char*, KSPIMCallback) {
    return 103;
}

__attribute__((visibility("default"))) int32_t kspimUnInstallProduct(const char* sessionId, const char* driverXml,
                                                                     KSPIMCallback callback) {
    return StartOperation("uninstall", sessionId, driverXml, callback);
}

__attribute__((visibility("default"))) int32_t kspimInstallUpdate(const char* sessionId, const char* driverXml,
                                                                  KSPIMCallback callback) {
    return StartOperation("update", sessionId, driverXml, callback);
}

__attribute__((visibility("default"))) int32_t kspimRepairProduct(const char* sessionId, const char* driverXml,
                                                                  KSPIMCallback callback) {
    return StartOperation("repair", sessionId, driverXml, callback);
}

// The action is passed to the session's running operation unchanged and is logged as decimal text.
__attribute__((visibility("default"))) int32_t kspimControlProgress(const char* sessionId, int32_t action,
                                                                    const char*) {
    if (!sessionId) return 101;
    EngineLog("control %s", std::to_string(action).c_str());
    return Sessions().control(sessionId, action);
}

#ifndef KSPIM_STANDIN_WITHOUT_INSTALL_STATUS
// Whether the product of the request (a driver XML) is installed: status 1 when the install database
// holds it with an install folder that exists, else 0. The session may be null.
__attribute__((visibility("default"))) int32_t kspimGetProductInstallStatus(const char*, const char* requestXml,
                                                                            int* status) {
    standin::ProductRequest product;
    if (!requestXml || !status || !standin::ParseDriverInfo(requestXml, product)) return 101;
    *status = 0;
    const char* session = nullptr;
    // Without a readable install database the product counts as not installed, and the call still
    // returns 0.
    if (pimDbCreateSession(&session, DB_OPEN_READ_ONLY) != PIMDB_SUCCESS) return 0;  // no database: not installed
    // Each processor family is tried in turn, and the first stored status of 1 ends the search.
    for (KSProcessorFamily family : {PROCESSOR_FAMILY_32BIT, PROCESSOR_FAMILY_64BIT, PROCESSOR_FAMILY_ARM64}) {
        // The value starts at something other than 1, so a lookup that fails cannot count as
        // installed.
        KSInstallStatus stored = 3;
        if (pimDbGetProductInstallStatus(session, product.code.c_str(), product.version.c_str(), family, &stored) ==
                PIMDB_SUCCESS &&
            stored == 1) {
            *status = 1;
            break;
        }
    }
    // The database session is closed whether or not a match was found.
    pimDbCloseSession(session);
    EngineLog("install status %s", *status ? "installed" : "not installed");
    return 0;
}
#endif

__attribute__((visibility("default"))) int32_t kspimTerminateSession(const char* sessionId) {
    if (!sessionId) return 101;
    // Both loggers are cleared whatever terminate returns. Later records from any session are then
    // logged only after kspimCreateSession or kspimSetLogger supplies a new one.
    int32_t rc = Sessions().terminate(sessionId);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogger = nullptr;
    gLogFunction = nullptr;
    return rc;
}

} // extern "C"

// Unloading the library ends every session first, so no engine thread outlives the code it runs.
__attribute__((destructor)) static void UnloadStandIn() { Sessions().clear(); }
