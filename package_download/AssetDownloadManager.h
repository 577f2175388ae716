// One package download run on a manager thread of its own: the state list of the requested workflow
// type (PDMWorkflowGenerator), the position in it (StateExecutor), the manager thread with its 100 ms
// tick, the client's resume and cancel, and the error state. What each state does is PDMWorkflowManager.
//
// Locks: the manager's lock is held by the manager thread for each tick's work and by initialize,
// startWorkflow, resumeWorkflow, closeWorkflow and setDownloadPreference; the progress and error
// records have a small lock of their own (AssetGlobalData) so that polls never wait for a tick.
//
// Starting: startWorkflow sets the status to 16 itself, so a close right after a start stops the
// workflow, and a new start first joins the thread of the run before (which ends at its next tick
// since its status is final). The error state writes the error record before the status, so a poll
// that reads 2 or 4 finds the cause. A fatal error (4) also stops the overlapped extractor and joins
// its threads first, so nothing goes on writing into the extraction folder after the run has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "package_download/AssetGlobalData.h"
#include "package_download/FileDownloader.h"
#include "package_download/FileExtractManager.h"
#include "package_download/PDMTypes.h"
#include "utility/NativeCriticalSection.h"
#include "utility/NativeThread.h"

namespace orlex::PackageDownloadManager {

class WorkflowManagerBase {
public:
    virtual ~WorkflowManagerBase() = default;
    virtual void execute(int32_t /*stateId*/, void* /*context*/) {}
};

class WorkflowGeneratorBase {
public:
    virtual ~WorkflowGeneratorBase() = default;
    virtual bool generateWorkflow(void* context) { return context != nullptr; }
    const std::vector<int32_t>& getStateMachineForExecution() const { return states_; }

protected:
    std::vector<int32_t> states_;
};

class AssetDownloadManager;

class PDMWorkflowGenerator final : public WorkflowGeneratorBase {
public:
    PDMWorkflowGenerator();
    // context: the AssetDownloadManager whose input type chooses the list (empty for an unknown type).
    bool generateWorkflow(void* context) override;

private:
    std::map<int32_t, std::vector<int32_t>> lists_;
};

class StateExecutor {
public:
    explicit StateExecutor(const WorkflowGeneratorBase& generator) : generator_(generator) {}
    // 1 when the list is finished; otherwise runs the current state once (0).
    int32_t execute(WorkflowManagerBase* manager, void* context);
    void moveToNextStateForOutput(int32_t unused = 0);
    // 1 when the list is finished; otherwise 0 with the current state id.
    int32_t getCurrentState(int32_t& stateId) const;

private:
    uint32_t index_ = 0;
    const WorkflowGeneratorBase& generator_;
};

enum PDMClientAction : int32_t {
    PDM_CLIENT_PAUSE = 0,
    PDM_CLIENT_RESUME = 1,
    PDM_CLIENT_CANCEL = 2,
};

class AssetDownloadManager {
public:
    AssetDownloadManager();
    ~AssetDownloadManager();
    AssetDownloadManager(const AssetDownloadManager&) = delete;
    AssetDownloadManager& operator=(const AssetDownloadManager&) = delete;

    int32_t initialize(const PDMInputStruct& input);
    int32_t startWorkflow();
    int32_t resumeWorkflow();
    int32_t closeWorkflow();
    void setDownloadPreference(const DLEPrefStruct& preferences);
    void getCurrentProgress(PDMProgressStruct& out) { data_.getCurrentProgress(out); }
    void getCurrentError(PDMErrorStruct& out) { data_.getCurrentError(out); }

    // ---- for the states (manager thread, manager's lock held)
    AssetGlobalData& getAssetGlobalData() { return data_; }
    FileDownloader& getFileDownloader() { return downloader_; }
    FileExtractManager& getFileExtractManager() { return *extractor_; }
    StateExecutor& getStateExecutor() { return executor_; }
    void handleDownloadError();
    void setPDMInErrorState(PDMErrorStruct record, bool engineError);
    void doCompleteWorkForWorkflow() {}
    int32_t status() const { return status_.load(std::memory_order_acquire); }

    // The engine error type's package code.
    static int32_t MapEngineError(int32_t engineErrorType);

private:
    static void ManagerThreadProc(void* argument);
    void run();
    bool setMetaDataForTheWorkflow();
    void setStatus(int32_t status);
    void handleClientAction(PDMClientAction action);
    void cancelStateForWorkflow(int32_t stateId);
    void pauseStateForWorkflow(int32_t stateId);
    void resumeStateForWorkflow(int32_t stateId);

    AssetGlobalData data_;
    PDMWorkflowGenerator generator_;
    TavixUtils::NativeThread thread_;
    bool threadRunning_ = false;  // a thread was started and not yet joined
    StateExecutor executor_{generator_};
    FileDownloader downloader_;
    std::unique_ptr<FileExtractManager> extractor_;
    std::atomic<int32_t> status_{PDM_STATUS_IDLE};
    TavixUtils::NativeCriticalSection lock_;
};

} // namespace orlex::PackageDownloadManager
