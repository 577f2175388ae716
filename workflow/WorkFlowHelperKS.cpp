// Product operations of the helper instance through the install engine (KSIM): loading the library,
// the product operations, launch, cancel, retry, the update check, the conflicting-process check and
// the engine callback.
//
// Decisions of this implementation:
// - KSIM is loaded only after the code-signature check and, as root, the root-owned-folder check
//   (platform/LoadableCode.h); a library that fails them counts as one that does not load (501).
// - The "is it loaded" test and the load happen under ksimCallLock_ held exclusively, so two threads
//   can never both take the library as their own; the loading thread is recorded as its owner, and only
//   the owner unloads it (a launch refused with 501 during a product operation leaves it alone).
// - Cancel and retry hold ksimCallLock_ shared from their "is it loaded" test until lvim_UserAction has
//   returned, never across the wait that follows, so the product thread cannot unload the library while
//   they call into it.
// - The optional entry points (lvim_startWorkflowWithMode, lvim_GetInformation, lvim_endWorkflow) are
//   looked up where they are used; a missing one fails the operation with code 1 (lvim_endWorkflow:
//   logged only).
// - The waits for an end record go through waitForOperationEvent (bounded once the pipe link is gone);
//   a cancel that the engine refused is bounded by Timing::cancelWaitMs (Timing::linkGoneWaitMs for the
//   cancel of a helper whose parent is gone), after which the product thread stops waiting too and
//   ends the workflow.
#include "workflow/WorkFlowHelper.h"

#include "core/CoreLog.h"
#include "core/MessageData.h"
#include "platform/LoadableCode.h"
#include "utility/FileUtils.h"
#include "utility/XMLParser1.h"
#include "workflow/HelperOperationSupport.h"
#include "workflow/KSIMInterface.h"

using orlex::core::CoreLog;
using TavixUtils::EventUtils;
using TavixUtils::FileUtils;

namespace {

using namespace orlex::workflow::helperops;

constexpr int kCodeKSIMNotLoaded = 501;

std::string Text(const char* text) { return text ? text : ""; }

// The text value of the query, or the XML of the first element below the selected node.
std::string DriverText(TavixUtils::XMLParser1& xml, bool firstChildElement) {
    std::string value;
    if (!firstChildElement) {
        xml.stringValueForXQuery("/messageData/driverXMLData", value);
        return value;
    }
    void* node = xml.getNodeForXQuery("/messageData/driverXMLData/*[1]");
    if (node) xml.getXMLStringOfNode(node, value);
    return value;
}

std::string ValueOf(TavixUtils::XMLParser1& xml, const char* query) {
    std::string value;
    xml.stringValueForXQuery(query, value);
    return value;
}

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

void WorkFlowHelper::loadKSIM() {
    std::unique_lock<std::shared_mutex> lock(ksimCallLock_);
    if (ksim_.isLoaded()) {
        CoreLog(50, kComponent, "KSIM is already loaded.");
        Fail(kCodeKSIMNotLoaded);
    }
    std::string path;
    if (!FileUtils::GetDirectoryPath(FileUtils::kODCFolder, path)) {
        CoreLog(50, kComponent, "Failed to get current olv directory path.");
        Fail(kCodeGeneric);
    }
    FileUtils::AppendPath(path, "KSBox");
    FileUtils::AppendPath(path, "KSIM.dylib");
    std::string why;
    if (!tavix::platform::CheckLoadableCode(path, why)) {
        CoreLog(50, kComponent, "Refusing to load %s: %s", path.c_str(), why.c_str());
        CoreLog(50, kComponent, "Failed to load KSIM library at path: '%s'", path.c_str());
        Fail(kCodeKSIMNotLoaded);
    }
    if (!ksim_.loadLibraryWithPath(path)) {
        CoreLog(50, kComponent, "Failed to load KSIM library at path: '%s'", path.c_str());
        Fail(kCodeKSIMNotLoaded);
    }
    ksimOwner_.store(std::this_thread::get_id());
    if (!ksim_.getMethodHandle("lvim_startWorkflow") || !ksim_.getMethodHandle("lvim_UserAction")) {
        CoreLog(50, kComponent, "Failed to load startWorkflow/userAction function in ksim.");
        Fail(kCodeGeneric);
    }
}

namespace {

// Starts the engine's workflow in a mode; throws the engine's result.
void StartWorkflow(TavixUtils::NativeLibrary& ksim, LVIMRequestInfo& record, int32_t mode) {
    auto start = EntryPoint<lvim_startWorkflowWithModeFn>(ksim, "lvim_startWorkflowWithMode");
    if (!start) {
        CoreLog(50, kComponent, "Failed to load startWorkflowWithMode function in ksim.");
        Fail(kCodeGeneric);
    }
    CoreLog(30, kComponent, "Starting the install engine's workflow in mode %d", mode);
    int32_t rc = start(&record, mode);
    if (rc != 0) {
        CoreLog(50, kComponent, "Failed to start workflow. Return error code: %d", rc);
        Fail(rc);
    }
}

void EndWorkflow(TavixUtils::NativeLibrary& ksim, const char* failureLine) {
    auto end = EntryPoint<lvim_endWorkflowFn>(ksim, "lvim_endWorkflow");
    int32_t rc = end ? end() : kCodeGeneric;
    if (rc != 0) CoreLog(40, kComponent, failureLine, rc);
}

// The engine's answer to an information question; empty when the entry point is missing.
std::string GetInformation(TavixUtils::NativeLibrary& ksim, LVIMRequestInfo& record) {
    auto get = EntryPoint<lvim_GetInformationFn>(ksim, "lvim_GetInformation");
    if (!get) {
        CoreLog(50, kComponent, "Failed to load getInformation function in ksim.");
        Fail(kCodeGeneric);
    }
    const char* answer = nullptr;
    get(&record, &answer);
    return Text(answer);
}

void SetLogger(TavixUtils::NativeLibrary& ksim) {
    if (auto setLogger = EntryPoint<ksimSetLoggerFnPtrFn>(ksim, "ksimSetLoggerFnPtr")) setLogger(kLogMessageFnPtr);
}

} // namespace

void WorkFlowHelper::startKSProductOperation(const std::string& action) {
    const std::string request = currentRequest();
    TavixUtils::XMLParser1 xml;
    if (!xml.initWithXMLString(request)) {
        CoreLog(50, kComponent, "Failed to parse XML: %s.", request.c_str());
        Fail(kCodeGeneric);
    }
    const int32_t mode = !ValueOf(xml, "/messageData/zeltMode").empty() || action == "update" ? ksim::kModeUpdate
                                                                                               : ksim::kModeInstall;
    LVIMRequestInfo record{};
    record.callback = &WorkFlowHelper::ksproductProgressCallbackProc;
    StartWorkflow(ksim_, record, mode);
    setCurrentEngineAction(action);

    const std::string driver = DriverText(xml, action == "uninstall");
    const std::string location = ValueOf(xml, "/messageData/installLocation");
    const std::string language = ValueOf(xml, "/messageData/installLanguage");
    record.driverXML = driver.c_str();
    record.installLocation = OrNull(location);
    record.action = action.c_str();
    record.installLanguage = OrNull(language);
    // A signal left over from an earlier operation (an end record after its wait had given up) must
    // not end this one: its own end record can only follow the user action.
    EventUtils::ResetEvnt(productOperationDoneEvent_);
    auto userAction = EntryPoint<lvim_UserActionFn>(ksim_, "lvim_UserAction");
    int32_t rc = userAction(&record);
    if (rc != 0) {
        CoreLog(50, kComponent, "Failed to %s product. Return error code: %d", action.c_str(), rc);
        Fail(rc);
    }
    int wait = waitForOperationEvent(productOperationDoneEvent_);
    if (wait != TavixUtils::kWaitSignaled)
        CoreLog(50, kComponent, "WaitforEvent ksInstallEvent returned error = %d", wait);
    EndWorkflow(ksim_, "Failed to end workflow. Return error code: %d");
}

void WorkFlowHelper::startKSProductLaunch() {
    LVIMRequestInfo record{};
    record.callback = &WorkFlowHelper::ksproductProgressCallbackProc;
    StartWorkflow(ksim_, record, ksim::kModeLaunch);
    const std::string request = currentRequest();
    TavixUtils::XMLParser1 xml;
    if (!xml.initWithXMLString(request)) {
        CoreLog(50, kComponent, "Failed to parse XML: %s", request.c_str());
        Fail(kCodeGeneric);
    }
    const std::string driver = DriverText(xml, false);
    const std::string action = "launchApp";
    record.driverXML = driver.c_str();
    record.action = action.c_str();
    setCurrentEngineAction(action);
    auto userAction = EntryPoint<lvim_UserActionFn>(ksim_, "lvim_UserAction");
    int32_t rc = userAction(&record);
    if (rc != 0) {
        CoreLog(50, kComponent, "Failed to launch product. Return error code: %d", rc);
        Fail(rc);
    }
    EndWorkflow(ksim_, "Failed to launch workflow. Return error code: %d");
}

void WorkFlowHelper::startKSProductCancel(long long waitMs) {
    {
        std::shared_lock<std::shared_mutex> hold(ksimCallLock_);
        if (!ksim_.isLoaded()) return;
        const std::string empty;
        const std::string action = "cancel";
        LVIMRequestInfo record{};
        record.callback = &WorkFlowHelper::ksproductProgressCallbackProc;
        record.driverXML = empty.c_str();
        record.action = action.c_str();
        // The product thread still holds the library, so it has not yet signalled the end of the
        // operation: an older signal is stale.
        EventUtils::ResetEvnt(cancelDoneEvent_);
        auto userAction = EntryPoint<lvim_UserActionFn>(ksim_, "lvim_UserAction");
        int32_t rc = userAction ? userAction(&record) : kCodeGeneric;
        if (rc != 0) CoreLog(40, kComponent, "Failed to cancel ks workflow. Return error code: %d", rc);
    }
    // The product thread sets the event once the cancelled operation has ended; an engine that never
    // ends it is waited for at most waitMs, after which the product thread gives up as well.
    int wait = waitForOperationEvent(cancelDoneEvent_, waitMs);
    if (wait != TavixUtils::kWaitSignaled) {
        CoreLog(50, kComponent, "WaitforEvent ksCancelEvent returned error = %d", wait);
        EventUtils::SetEvnt(productOperationDoneEvent_);
    }
}

void WorkFlowHelper::startKSProductRetry() {
    std::shared_lock<std::shared_mutex> hold(ksimCallLock_);
    if (!ksim_.isLoaded()) return;
    TavixUtils::XMLParser1 xml;
    if (!xml.initWithXMLString(currentRequest())) Fail(kCodeGeneric);
    const std::string driver = DriverText(xml, false);
    const std::string action = "retryv2";
    LVIMRequestInfo record{};
    record.callback = &WorkFlowHelper::ksproductProgressCallbackProc;
    record.driverXML = driver.c_str();
    record.action = action.c_str();
    auto userAction = EntryPoint<lvim_UserActionFn>(ksim_, "lvim_UserAction");
    int32_t rc = userAction ? userAction(&record) : kCodeGeneric;
    if (rc != 0) CoreLog(40, kComponent, "Failed to retry ks workflow. Return error code: %d", rc);
}

void WorkFlowHelper::startCheckForUpdate(bool& updateFound, std::string& updateData) {
    updateFound = false;
    SetLogger(ksim_);
    LVIMRequestInfo record{};
    record.callback = &WorkFlowHelper::ksproductProgressCallbackProc;
    StartWorkflow(ksim_, record, ksim::kModeUpdate);
    TavixUtils::XMLParser1 xml;
    if (!xml.initWithXMLString(currentRequest())) Fail(kCodeGeneric);
    const std::string driver = DriverText(xml, true);
    const std::string language = ValueOf(xml, "/messageData/installLanguage");
    record.driverXML = driver.c_str();
    record.installLocation = nullptr;
    record.installLanguage = OrNull(language);

    std::string action = "isProductUpdateEnabled";
    record.action = action.c_str();
    setCurrentEngineAction(action);
    if (GetInformation(ksim_, record) == "false") {
        EndWorkflow(ksim_, "Failed to end workflow. Return error code: %d");
        return;
    }

    action = "checkForUpdate";
    record.action = action.c_str();
    setCurrentEngineAction(action);
    EventUtils::ResetEvnt(productOperationDoneEvent_);
    auto userAction = EntryPoint<lvim_UserActionFn>(ksim_, "lvim_UserAction");
    int32_t rc = userAction(&record);
    if (rc != 0) {
        CoreLog(50, kComponent, "Failed to %s product. Return error code: %d", "checkForUpdate", rc);
        Fail(rc);
    }
    int wait = waitForOperationEvent(productOperationDoneEvent_);
    if (wait != TavixUtils::kWaitSignaled)
        CoreLog(50, kComponent, "WaitforEvent ksInstallEvent returned error = %d", wait);

    if (!failedOrCancelled()) {
        action = "getAvailableUpdates";
        record.action = action.c_str();
        setCurrentEngineAction(action);
        const std::string answer = GetInformation(ksim_, record);
        if (!answer.empty()) {
            getMessageXMLForData(updateData, "updateInfo", answer);
            updateFound = true;
        }
    }
    EndWorkflow(ksim_, "Failed to end workflow. Return error code: %d");
}

void WorkFlowHelper::startConflictingProcessCheck(bool& processRunning, std::string& answer) {
    processRunning = false;
    SetLogger(ksim_);
    LVIMRequestInfo record{};
    record.callback = &WorkFlowHelper::ksproductProgressCallbackProc;
    StartWorkflow(ksim_, record, ksim::kModeInstall);
    const std::string request = currentRequest();
    TavixUtils::XMLParser1 xml;
    if (!xml.initWithXMLString(request)) Fail(kCodeGeneric);
    const std::string action = "checkConflictingProcess";
    record.driverXML = request.c_str();
    record.action = action.c_str();
    const std::string text = GetInformation(ksim_, record);
    if (!text.empty()) {
        processRunning = true;
        answer = text;
    }
    EndWorkflow(ksim_, "Failed to end workflow. Return error code: %d");
}

int32_t WorkFlowHelper::ksproductProgressCallbackProc(LVIMCallBackInfo* info) {
    WorkFlowHelper* self = callbackTarget();
    if (!info || !self) return 0;
    const std::string action = self->currentEngineAction();
    const char* errorName = action == "getAvailableUpdates" ? "ksCheckForUpdateError"
                            : action == "uninstall"         ? "ksUninstallError"
                                                            : "viZadavivEzror";
    CoreLog(10, kComponent,
            "WorkFlowHelper::ksproductProgressCallbackProc : Received progress : type : %d, error code : %d, "
            "progress : %f",
            info->type, info->errorCode, static_cast<double>(info->progress));
    if (info->type == ksim::kTypeEnded) {
        EventUtils::SetEvnt(self->productOperationDoneEvent_);
    } else if (info->type == ksim::kTypeError) {
        CoreLog(40, kComponent,
                "WorkFlowHelper::updateProductProgressCallbackProc : Received ERROR : type : %d, error code : %d, "
                "suberror code : %s, progress : %f, errorParamXML : %s, isErrorResumable : %s, moreInfoLink : %s",
                info->type, info->errorCode, Text(info->text).c_str(), static_cast<double>(info->progress),
                Text(info->errorParamXML).c_str(), info->isResumable ? "true" : "false",
                Text(info->moreInfoLink).c_str());
        std::string data;
        getMessageXMLForError(data, info->errorCode, info->isResumable, Text(info->moreInfoLink),
                              Text(info->errorParamXML));
        self->sendMessage(IPC_PEER, errorName, data);
    } else if (action != "checkForUpdate") {
        std::string data;
        getMessageXMLForProgress(data, info->progress, Text(info->text));
        self->sendMessage(IPC_PEER, "ksInstallProgress", data);
    }
    return 0;
}
