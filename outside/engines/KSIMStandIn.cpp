// Stand-in for the KSIM install-engine library: one workflow at a time, product operations (install,
// uninstall, update, the update check) with progress, error and end records from the engine's own
// thread, "cancel" and "retryv2" on the operation that waits after an error, launch of an installed
// product as the console user, and the information queries (update switch, available updates, running
// conflicting processes). Built as "KSIM.dylib" and as a variant without lvim_UserAction.
//
// What the engine does is read from the scenario file beside the library ("KSIM.scenario").
// Unloading the library (or a new workflow, or the end of one) joins the running operation first, so
// no engine thread outlives the code it runs or calls back after the workflow ended.

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "outside/common/StandInPaths.h"
#include "outside/common/StandInXml.h"
#include "outside/engines/StandInCore.h"
#include "outside/engines/StandInProducts.h"
#include "platform/Spawn.h"
#include "utility/ProcessUtils.h"
#include "utility/XMLParser1.h"
#include "workflow/KSIMInterface.h"

namespace {

constexpr int32_t kBadRequest = 101;
constexpr int32_t kNotRunning = 102;
constexpr int32_t kCancelRefused = 103;
constexpr int32_t kLaunchFailed = 105;

struct Workflow {
    std::mutex mutex;
    LVIMCallback callback = nullptr;
    int32_t mode = 0;
    std::unique_ptr<standin::Operation> operation;
    std::string answer;  // the last information answer; valid until the next call
    TavixUtilsLogMessageFn log = nullptr;
};

// Made on first use and deleted by the unload hook below (not a static object: the hook may run
// after static destructors).
Workflow* gState = nullptr;
std::once_flag gStateOnce;

Workflow& State() {
    std::call_once(gStateOnce, [] { gState = new Workflow; });
    return *gState;
}

void EngineLog(const char* format, const std::string& value) {
    TavixUtilsLogMessageFn log;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        log = State().log;
    }
    if (log) log(30, "KSIM", "KSIMStandIn", "", "", format, value.c_str());
}

standin::Scenario CurrentScenario() {
    return standin::LoadScenario(standin::ScenarioPathFor(reinterpret_cast<const void*>(&State)));
}

// Takes the workflow's operation out and joins it outside the lock (its last records may call back
// into the engine).
void JoinOperation() {
    std::unique_ptr<standin::Operation> ended;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        ended = std::move(State().operation);
    }
    ended.reset();
}

using tavix::standin::EscapeXml;

// The names among `names` that a running process carries (executable file name or first argument).
std::set<std::string> RunningProcessNames(const std::set<std::string>& names) {
    std::set<std::string> running;
    for (pid_t pid : tavix::platform::ListProcesses()) {
        std::string path;
        for (bool argv0 : {false, true}) {
            if (!(argv0 ? tavix::platform::ProcessArgv0(pid, path) : tavix::platform::ProcessExecutablePath(pid, path)))
                continue;
            std::string name = path.substr(path.find_last_of('/') + 1);
            if (names.count(name)) running.insert(name);
        }
    }
    return running;
}

std::string ConflictingProcessAnswer(const char* request) {
    TavixUtils::XMLParser1 xml;
    std::vector<std::string> listed;
    if (!request || !xml.initWithXMLString(request) ||
        !xml.stringValueListForXQuery("/ConflictingProcesses/ConflictingProcess", listed))
        return {};
    std::set<std::string> names;
    for (const auto& name : listed)
        if (!name.empty()) names.insert(name);
    std::set<std::string> running = RunningProcessNames(names);
    if (running.empty()) return {};
    std::string answer = "<ConflictingProcesses>";
    for (const auto& name : running) answer += "<ConflictingProcess>" + EscapeXml(name) + "</ConflictingProcess>";
    return answer + "</ConflictingProcesses>";
}

[[maybe_unused]] int32_t Launch(const char* driverXml, const standin::Scenario& scenario) {
    standin::ProductRequest product;
    if (!driverXml || !standin::ParseDriverInfo(driverXml, product)) return kBadRequest;
    // The product's folder is named by its code: one plain component.
    if (!tavix::standin::IsSafeRelativePath(product.code) || product.code.find('/') != std::string::npos)
        return kBadRequest;
    // A product's payload keeps its program in "bin", named by its code in lower case.
    std::string target = scenario.launchTarget;
    if (target.empty()) {
        target = "bin/" + product.code;
        std::transform(target.begin(), target.end(), target.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    if (!tavix::standin::IsSafeRelativePath(target)) return kBadRequest;
    const std::string program = standin::ProductFolder(product) + "/" + target;
    uint64_t error = 0;
    int status = 0;
    EngineLog("launching %s", program);
    return TavixUtils::ProcessUtils::LaunchProcessDeElevated(program, {}, error, false, status, false)
               ? 0
               : kLaunchFailed;
}

[[maybe_unused]] int32_t StartOperation(const std::string& action, const char* driverXml, LVIMCallback callback,
                       standin::Scenario scenario) {
    const bool changesMachine = action != "checkForUpdate";
    standin::ProductRequest product;
    if (changesMachine && (!driverXml || !standin::ParseDriverInfo(driverXml, product))) return kBadRequest;
    if (!scenario.failAction.empty() && scenario.failAction != action) scenario.failAtPercent = -1;
    if (!scenario.failProduct.empty() && scenario.failProduct != product.code) scenario.failAtPercent = -1;
    if (scenario.dieAtStart && changesMachine) {
        EngineLog("dying at the start of %s", action);
        raise(SIGKILL);
    }
    scenario.sendAnalytics = false;
    const bool removes = action == "uninstall";
    auto report = [callback, product, action, changesMachine, removes](const standin::Operation::Step& step) {
        const std::string fragment = "<progressInfo><action>" + action + "</action></progressInfo>";
        const std::string subError = "SE-" + std::to_string(step.errorCode);
        LVIMCallBackInfo info{};
        info.progress = step.percent;
        switch (step.kind) {
        case standin::Operation::Step::Analytics: return;
        case standin::Operation::Step::Progress:
            info.type = ksim::kTypeProgress;
            info.text = fragment.c_str();
            callback(&info);
            return;
        case standin::Operation::Step::Error:
            info.type = ksim::kTypeError;
            info.errorCode = step.errorCode;
            info.isResumable = step.progressType == 16;
            info.text = subError.c_str();
            info.moreInfoLink = "https://help.invalid/standin";
            info.errorParamXML = step.message ? step.message->c_str() : nullptr;
            callback(&info);
            return;
        case standin::Operation::Step::Final: break;
        }
        int code = step.errorCode;
        std::string failure;
        if (!step.cancelled && code == 0 && changesMachine) {
            // The machine changes once the work is done, just before the end record; a cancelled
            // operation leaves it as it was. A failure is reported as an error record first.
            code = removes ? standin::UninstallProduct(product, failure) : standin::InstallProduct(product, failure);
            if (code != 0) {
                LVIMCallBackInfo error{};
                error.type = ksim::kTypeError;
                error.errorCode = code;
                error.errorParamXML = failure.c_str();
                callback(&error);
            }
        }
        info.type = ksim::kTypeEnded;
        info.errorCode = code;
        callback(&info);
    };
    std::unique_ptr<standin::Operation> previous;
    std::lock_guard<std::mutex> lock(State().mutex);
    if (State().operation && !State().operation->finished()) return kBadRequest;
    previous = std::move(State().operation);  // finished: joining returns at once
    State().operation = std::make_unique<standin::Operation>(scenario, report);
    return 0;
}

[[maybe_unused]] int32_t Control(int action) {
    std::lock_guard<std::mutex> lock(State().mutex);
    if (!State().operation || State().operation->finished()) return kNotRunning;
    return State().operation->control(action);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t lvim_startWorkflow() { return 0; }

__attribute__((visibility("default"))) int32_t lvim_startWorkflowWithMode(LVIMRequestInfo* request, int32_t mode) {
    if (!request || !request->callback) return kBadRequest;
    standin::Scenario scenario = CurrentScenario();
    if (scenario.createResult != 0) return scenario.createResult;
    JoinOperation();  // a workflow left open by its client ends here
    std::lock_guard<std::mutex> lock(State().mutex);
    State().callback = request->callback;
    State().mode = mode;
    return 0;
}

#ifndef KSIM_STANDIN_WITHOUT_USER_ACTION
__attribute__((visibility("default"))) int32_t lvim_UserAction(LVIMRequestInfo* request) {
    if (!request || !request->action) return kBadRequest;
    const std::string action = request->action;
    EngineLog("user action %s", action);
    standin::Scenario scenario = CurrentScenario();
    if (action == "cancel") return scenario.refuseCancel ? kCancelRefused : Control(2);
    if (action == "retryv2") return Control(3);
    if (action == "launchApp") return Launch(request->driverXML, scenario);
    if (action == "install" || action == "uninstall" || action == "update" || action == "checkForUpdate") {
        if (scenario.operationResult != 0) return scenario.operationResult;
        LVIMCallback callback = request->callback;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            if (!callback) callback = State().callback;
        }
        if (!callback) return kBadRequest;
        return StartOperation(action, request->driverXML, callback, scenario);
    }
    return kBadRequest;
}
#endif

__attribute__((visibility("default"))) void lvim_GetInformation(LVIMRequestInfo* request, const char** answer) {
    if (!answer) return;
    std::string text;
    if (request && request->action) {
        const std::string action = request->action;
        standin::Scenario scenario = CurrentScenario();
        if (action == "isProductUpdateEnabled") text = scenario.updateEnabled ? "true" : "false";
        else if (action == "getAvailableUpdates") text = scenario.updateInfo;
        else if (action == "checkConflictingProcess")
            text = !scenario.conflictingAnswer.empty() ? scenario.conflictingAnswer
                                                       : ConflictingProcessAnswer(request->driverXML);
    }
    std::lock_guard<std::mutex> lock(State().mutex);
    State().answer = text;
    *answer = State().answer.c_str();
}

__attribute__((visibility("default"))) int32_t lvim_endWorkflow() {
    JoinOperation();
    std::lock_guard<std::mutex> lock(State().mutex);
    State().callback = nullptr;
    return 0;
}

__attribute__((visibility("default"))) void ksimSetLoggerFnPtr(TavixUtilsLogMessageFn logFunction) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().log = logFunction;
}

} // extern "C"

// Unloading the library ends the running operation first, so no engine thread outlives the code it runs.
__attribute__((destructor)) static void UnloadStandIn() {
    JoinOperation();
    delete gState;
    gState = nullptr;
}
