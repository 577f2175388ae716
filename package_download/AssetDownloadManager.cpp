/*
 * Runs one package download on a manager thread of its own. startWorkflow checks the status,
 * builds the state list for the input's workflow type and prepares the operation folder. It then
 * launches run, which at each 100 ms tick takes the manager's lock and runs the current state
 * through a PDMWorkflowManager, until the list ends or the status becomes final. Client calls take
 * the same lock, so resume and cancel act between ticks on the downloader and extractor of the
 * current state. The error path stores the error record, sets the status and calls the client's
 * intercept.
 */
#include "package_download/AssetDownloadManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "package_download/LoggerBridge.h"
#include "package_download/PDMWorkflowManager.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"
#include "utility/StringUtils.h"

namespace orlex::PackageDownloadManager {

namespace {

constexpr const char* kComponent = "AssetDownloadManager";
// Sleep at the start of every tick. A final status is noticed only after this sleep, so the joins
// in startWorkflow and the destructor wait at least this long plus the work of the tick in
// progress.
constexpr std::chrono::milliseconds kTick{100};

// True only for the three states that drive the FileDownloader. Cancel and pause act on the
// downloader and extractor only while one of these is current.
bool IsDownloadState(int32_t state) {
    return state == PackageManifestDownload || state == AssetValidationDownload || state == AssetBitsDownload;
}

} // namespace

// ---- PDMWorkflowGenerator and StateExecutor ----------------------------------------------------

PDMWorkflowGenerator::PDMWorkflowGenerator()
    : lists_{{RemoteManifestWorkflow, {0, 1, 2, 3, 6, 9, 10}},
             {SingleFileWorkflow, {6, 8, 10}},
             {LocalManifestWorkflow, {1, 2, 3, 4, 6, 9, 10}},
             {LocalManifestOverlappedWorkflow, {1, 2, 3, 4, 5, 6, 7, 9, 10}}} {}

// The base refuses a null context. Otherwise the list for the input's workflowType is copied into
// states_. An unknown type yields an empty list, so the first tick finds the list finished and run
// ends the workflow at once.
bool PDMWorkflowGenerator::generateWorkflow(void* context) {
    if (!WorkflowGeneratorBase::generateWorkflow(context)) return false;
    auto* manager = static_cast<AssetDownloadManager*>(context);
    auto found = lists_.find(manager->getAssetGlobalData().assetInfo().workflowType);
    states_ = found == lists_.end() ? std::vector<int32_t>{} : found->second;
    return true;
}

// Runs the state at index_ without moving on. index_ advances only through
// moveToNextStateForOutput, so a state that has not called it is run again at the next tick. A
// null manager runs nothing but still returns 0.
int32_t StateExecutor::execute(WorkflowManagerBase* manager, void* context) {
    const std::vector<int32_t>& states = generator_.getStateMachineForExecution();
    if (index_ >= states.size()) return 1;
    if (manager) manager->execute(states[index_], context);
    return 0;
}

void StateExecutor::moveToNextStateForOutput(int32_t) { ++index_; }

// Used by handleClientAction to find the state that a resume or cancel applies to. stateId is left
// untouched when 1 is returned.
int32_t StateExecutor::getCurrentState(int32_t& stateId) const {
    const std::vector<int32_t>& states = generator_.getStateMachineForExecution();
    if (index_ >= states.size()) return 1;
    stateId = states[index_];
    return 0;
}

// ---- AssetDownloadManager -----------------------------------------------------------------------

AssetDownloadManager::AssetDownloadManager() : extractor_(std::make_unique<FileExtractManager>(&data_)) {
    // The downloader passes each SEGMENT_WRITTEN index to the extractor, so it needs this pointer.
    // The destructor clears it before the extractor is freed.
    downloader_.setExtractor(extractor_.get());
}

// closeWorkflow cancels a live workflow and sets IDLE, so the manager thread returns at its next
// tick and the join below can end.
AssetDownloadManager::~AssetDownloadManager() {
    closeWorkflow();
    if (threadRunning_) {
        int error = 0;
        // A failed join is only logged; teardown goes on regardless.
        if (!thread_.waitForFinish(&error))
            PDMLog(tavix::ERROR, kComponent, "Failed to wait for the thread. Error Code : %d", error);
        threadRunning_ = false;
    }
    // The thread is gone: the downloader goes before the data it reads (the validator) and before the
    // extractor it reports written segments to; the extractor joins its own threads.
    downloader_.closeDownloader();
    downloader_.setExtractor(nullptr);
    extractor_.reset();
}

int32_t AssetDownloadManager::initialize(const PDMInputStruct& input) {
    // Takes the lock so that the input is never replaced in the middle of a tick. A refused input
    // leaves the earlier one in place.
    TavixUtils::AutoAcquireCriticalSection guard(lock_);
    return data_.initialize(input);
}

// status_ is what the ticks and status() read. The copy in the progress record, written under the
// records' small lock, is what the polls return.
void AssetDownloadManager::setStatus(int32_t status) {
    status_.store(status, std::memory_order_release);
    data_.setStatus(status);
}

int32_t AssetDownloadManager::startWorkflow() {
    // Evaluated twice: once before joining the previous thread, and again after the lock is taken
    // back. A close or another start can change the status while the lock is released.
    auto startable = [this]() -> int32_t {
        if (!data_.IsDataInitialized()) return PDM_RESULT_NOT_INITIALIZED;
        const int32_t status = status_.load();
        // Only FATAL_ERROR, COMPLETE or IDLE may start. Any other status, the extraction results
        // included, is refused.
        if (status != PDM_STATUS_FATAL_ERROR && status != PDM_STATUS_COMPLETE && status != PDM_STATUS_IDLE) {
            PDMLog(tavix::WARN, kComponent, "PDM is either running already or closed");
            return PDM_RESULT_ALREADY_RUNNING;
        }
        return PDM_RESULT_OK;
    };
    {
        TavixUtils::AutoAcquireCriticalSection guard(lock_);
        const int32_t result = startable();
        if (result != PDM_RESULT_OK) return result;
    }
    // The run before has a final status and ends at its next tick; it needs the lock to see that.
    if (threadRunning_) {
        int error = 0;
        if (!thread_.waitForFinish(&error))
            PDMLog(tavix::ERROR, kComponent, "Failed to wait for the thread. Error Code : %d", error);
        threadRunning_ = false;
    }
    // Held to the end of the call, so the new thread's first tick waits until the status, the
    // state list and the folders are all in place.
    TavixUtils::AutoAcquireCriticalSection guard(lock_);
    const int32_t result = startable();
    if (result != PDM_RESULT_OK) return result;
    if (!generator_.generateWorkflow(this)) {
        PDMLog(tavix::ERROR, kComponent, "Failed to generate workflow");
        return PDM_RESULT_FAILED;
    }
    if (!setMetaDataForTheWorkflow()) return PDM_RESULT_FAILED;
    // The previous status is kept so that a failed thread creation can restore it, which leaves
    // the handle startable again.
    const int32_t before = status_.load();
    // Set before the thread exists, so a closeWorkflow called right after this start sees RUNNING
    // and cancels instead of returning early.
    setStatus(PDM_STATUS_RUNNING);
    if (!thread_.createNativeThread(&AssetDownloadManager::ManagerThreadProc, this)) {
        PDMLog(tavix::ERROR, kComponent, "Could not make manager thread");
        PDMLog(tavix::ERROR, kComponent, "Failed to run the thread for the workflow");
        setStatus(before);
        return PDM_RESULT_FAILED;
    }
    threadRunning_ = true;
    return PDM_RESULT_OK;
}

// Fills the data's texts for the workflow type. baseURL is the initiator URL up to its last '/'.
// For example, "a/b/m.xml" gives "a/b". A URL with no '/' is kept whole, and the empty URL allowed
// for the local manifest types stays empty.
bool AssetDownloadManager::setMetaDataForTheWorkflow() {
    const PDMAssetInfo& info = data_.assetInfo();
    const size_t slash = info.initiatorURL.rfind('/');
    data_.baseURL = slash == std::string::npos ? info.initiatorURL : info.initiatorURL.substr(0, slash);
    switch (info.workflowType) {
    case LocalManifestWorkflow:
    case LocalManifestOverlappedWorkflow:
        // The local manifest types never create their folder. It must already exist.
        if (!TavixUtils::FileUtils::PathExists(info.operationLocation)) {
            PDMLog(tavix::ERROR, kComponent, "operation location does not exist.");
            return false;
        }
        // The manifest text is the caller's initiatorData, so no manifest URL is set.
        data_.manifestText = info.initiatorData;
        data_.operationFolder = info.operationLocation;
        return true;
    case SingleFileWorkflow: {
        if (!TavixUtils::FileUtils::PathExists(info.operationLocation)) {
            PDMLog(tavix::INFO, kComponent, "operation location does not exist so making one.");
            // SingleFileWorkflow creates a missing operation folder, together with any missing
            // parent folders if CreateDirectoryAtPathEx makes them.
            if (!TavixUtils::FileUtils::CreateDirectoryAtPathEx(info.operationLocation)) {
                PDMLog(tavix::ERROR, kComponent, "Filed to create directory at path: %s", info.operationLocation.c_str());
                return false;
            }
        }
        data_.assetURL = info.initiatorURL;
        data_.headCallURL = info.headCallURL;
        data_.operationFolder = info.operationLocation;
        data_.assetFileName = info.fileName;
        // With no given name, the URL's last component is used. The rule that validateAssetInfo
        // applied at initialize is checked again on the name that is actually used.
        if (data_.assetFileName.empty()) AssetGlobalData::getFileNameFromURL(info.initiatorURL, data_.assetFileName);
        if (!AssetGlobalData::isUsableFileName(data_.assetFileName)) return false;
        data_.assetLocalPath = data_.operationFolder;
        // assetLocalPath is the operation folder joined with the file name. A failed join fails
        // the start.
        return TavixUtils::FileUtils::AppendPath(data_.assetLocalPath, data_.assetFileName);
    }
    case RemoteManifestWorkflow: {
        data_.manifestURL = info.initiatorURL;
        std::string folder;
        // Each start makes a new folder named by a fresh GUID under the temporary folder, so a
        // restart never shares files with an earlier run.
        if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kTemp, folder) || folder.empty()) {
            PDMLog(tavix::ERROR, kComponent, "Failed to get temp location for download operations");
            return false;
        }
        std::string guid;
        if (!StringUtils::GUIDString(guid) || guid.empty()) {
            PDMLog(tavix::ERROR, kComponent, "Failed to generate GUIDString for download operations");
            return false;
        }
        if (!TavixUtils::FileUtils::AppendPath(folder, guid)) {
            PDMLog(tavix::ERROR, kComponent, "Failed to append GUID String to temp path");
            return false;
        }
        // The folder is the workflow's own: private to this user, and never one that was there before.
        if (::mkdir(folder.c_str(), 0700) != 0) {
            PDMLog(tavix::ERROR, kComponent, "Failed to create directory at %s", folder.c_str());
            return false;
        }
        // Recorded so that AssetGlobalData's destructor deletes it. Each start adds one more
        // entry, so a handle started several times removes every folder it made.
        data_.addOwnedFolder(folder);
        data_.operationFolder = folder;
        return true;
    }
    // Other types need no preparation. The start goes on with whatever list the generator chose.
    default:
        return true;
    }
}

void AssetDownloadManager::ManagerThreadProc(void* argument) { static_cast<AssetDownloadManager*>(argument)->run(); }

// The PDMWorkflowManager lives on this thread's stack for the whole run. The status is tested as
// bits: a final status ends the thread, while PAUSED or RESUMABLE_ERROR skips the tick without
// running a state.
void AssetDownloadManager::run() {
    PDMWorkflowManager workflowManager(*this);
    for (;;) {
        std::this_thread::sleep_for(kTick);
        TavixUtils::AutoAcquireCriticalSection guard(lock_);
        const int32_t status = status_.load();
        if (status & (PDM_STATUS_FATAL_ERROR | PDM_STATUS_IDLE | PDM_STATUS_COMPLETE)) return;
        if (status & (PDM_STATUS_PAUSED | PDM_STATUS_RESUMABLE_ERROR)) continue;
        // When the list is finished, every type except LocalManifestOverlappedWorkflow becomes
        // COMPLETE. The overlapped type reports the extractor's outcome, EXTRACTION_FAILED or
        // EXTRACTION_DONE, because its extraction runs alongside the download.
        if (executor_.execute(&workflowManager, this) == 1) {
            if (data_.assetInfo().workflowType != LocalManifestOverlappedWorkflow)
                setStatus(PDM_STATUS_COMPLETE);
            else
                setStatus(extractor_->state() == EXTRACTOR_FAILED ? PDM_STATUS_EXTRACTION_FAILED
                                                                  : PDM_STATUS_EXTRACTION_DONE);
            return;
        }
    }
}

// Allowed only from PAUSED or RESUMABLE_ERROR. The downloader is first resumed or reset for the
// current state. The error record is cleared before the status becomes RUNNING, so a poll that
// sees RUNNING does not find the old error.
int32_t AssetDownloadManager::resumeWorkflow() {
    TavixUtils::AutoAcquireCriticalSection guard(lock_);
    if (!data_.IsDataInitialized()) return PDM_RESULT_NOT_INITIALIZED;
    const int32_t status = status_.load();
    if (status != PDM_STATUS_PAUSED && status != PDM_STATUS_RESUMABLE_ERROR) return PDM_RESULT_FAILED;
    handleClientAction(PDM_CLIENT_RESUME);
    data_.resetErrorRecord();
    setStatus(PDM_STATUS_RUNNING);
    return PDM_RESULT_OK;
}

// COMPLETE, IDLE and FATAL_ERROR need nothing and return 0. Any other status, paused included,
// closes the current download state's downloader and extractor. The status then becomes IDLE,
// which run sees at its next tick.
int32_t AssetDownloadManager::closeWorkflow() {
    TavixUtils::AutoAcquireCriticalSection guard(lock_);
    if (!data_.IsDataInitialized()) return PDM_RESULT_NOT_INITIALIZED;
    const int32_t status = status_.load();
    if (status == PDM_STATUS_COMPLETE || status == PDM_STATUS_IDLE || status == PDM_STATUS_FATAL_ERROR)
        return PDM_RESULT_OK;
    handleClientAction(PDM_CLIENT_CANCEL);
    setStatus(PDM_STATUS_IDLE);
    return PDM_RESULT_OK;
}

// Only the stored copy changes. A downloader that is already running is not touched here.
void AssetDownloadManager::setDownloadPreference(const DLEPrefStruct& preferences) {
    TavixUtils::AutoAcquireCriticalSection guard(lock_);
    data_.setPreferences(preferences);
}

void AssetDownloadManager::handleClientAction(PDMClientAction action) {
    int32_t stateId = -1;
    // A finished list has no current state, so the action is dropped.
    if (executor_.getCurrentState(stateId) == 1) {
        PDMLog(tavix::INFO, kComponent,
               "State machine is going to end so no need to handle any client action on that.");
        return;
    }
    switch (action) {
    case PDM_CLIENT_CANCEL: cancelStateForWorkflow(stateId); break;
    case PDM_CLIENT_PAUSE: pauseStateForWorkflow(stateId); break;
    case PDM_CLIENT_RESUME: resumeStateForWorkflow(stateId); break;
    }
}

void AssetDownloadManager::cancelStateForWorkflow(int32_t stateId) {
    if (!IsDownloadState(stateId)) return;
    downloader_.closeDownloader();
    extractor_->closeExtractor();
}

void AssetDownloadManager::pauseStateForWorkflow(int32_t stateId) {
    if (!IsDownloadState(stateId)) return;
    if (downloader_.getCurrentState() == FD_STATE_DOWNLOADING) downloader_.pause();
}

// Not limited to download states. The single-stream preference is set by state: off for the
// manifest and bits downloads, on for validation. The proxy credentials also reach a live engine
// handle through setProxyCredentials.
void AssetDownloadManager::resumeStateForWorkflow(int32_t stateId) {
    DLEPrefStruct& preferences = data_.preferences();
    if (stateId == PackageManifestDownload || stateId == AssetBitsDownload)
        preferences.isSingleStreamFileDownload = false;
    else if (stateId == AssetValidationDownload)
        preferences.isSingleStreamFileDownload = true;
    downloader_.setProxyCredentials(preferences.proxyUserName, preferences.proxyPassword);
    switch (downloader_.getCurrentState()) {
    // A paused or resumable engine download continues in place. A fatal one is closed, so the
    // state rebuilds it at its next tick.
    case FD_STATE_PAUSED:
    case FD_STATE_RESUMABLE_ERROR:
        downloader_.resume();
        break;
    case FD_STATE_FATAL_ERROR:
        // The engine's download has ended: the state's next tick sets up a new one (and starts the
        // extractor again).
        downloader_.closeDownloader();
        extractor_->closeExtractor();
        break;
    default:
        break;
    }
}

// Four engine types fold into PDM_ERROR_FILE_SYSTEM and nine pass through unchanged. Every other
// value, unknown ones included, becomes PDM_ERROR_DOWNLOAD. For example, -45 stays -45 and -5
// becomes PDM_ERROR_DOWNLOAD.
int32_t AssetDownloadManager::MapEngineError(int32_t engineErrorType) {
    switch (engineErrorType) {
    case -100:
    case -90:
    case -80:
    case -70:
        return PDM_ERROR_FILE_SYSTEM;
    case -60:
    case -50:
    case -45:
    case -30:
    case -20:
    case -15:
    case -10:
    case -8:
    case -4:
        return engineErrorType;
    default:
        return PDM_ERROR_DOWNLOAD;
    }
}

// Builds the record from the downloader's last error: the mapped code, its resumability, the raw
// engine type under component "G", and the failed URL. The extended code is stored in the data so
// that setPDMInErrorState can add it under "PS".
void AssetDownloadManager::handleDownloadError() {
    const int32_t type = downloader_.getErrorType();
    if (type == DLE_ERROR_FILE_EXISTS)
        PDMLog(tavix::ERROR, kComponent,
               "File already exist. This should not happen because packages is downloaded in new GUID folder and "
               "file is send by client so should not be there already.");
    PDMErrorStruct record(MapEngineError(type), downloader_.isErrorResumable(), std::string());
    TavixUtils::ErrorUtils::AddComponentError("G", type, record.componentErrors);
    data_.extendedErrorCode = static_cast<int32_t>(downloader_.getExtendedErrorCode());
    record.failedURL = downloader_.getURL();
    setPDMInErrorState(std::move(record), true);
}

// Component errors are appended in a fixed order: "PS" with the extended code (engine errors
// only), then "P" with the package code.
void AssetDownloadManager::setPDMInErrorState(PDMErrorStruct record, bool engineError) {
    if (engineError) TavixUtils::ErrorUtils::AddComponentError("PS", data_.extendedErrorCode, record.componentErrors);
    TavixUtils::ErrorUtils::AddComponentError("P", record.errorCode, record.componentErrors);
    // A fatal error ends the run: the overlapped extraction stops with the download, its threads joined,
    // before the status says so (an entry being written is abandoned).
    if (!record.isResumable) extractor_->stop();
    // The record first: a poll that reads the error status finds its cause.
    data_.setErrorRecord(record);
    setStatus(record.isResumable ? PDM_STATUS_RESUMABLE_ERROR : PDM_STATUS_FATAL_ERROR);
    // The intercept receives a fresh copy of the record just stored, taken under the records'
    // small lock.
    data_.callIntercept(PDM_INTERCEPT_ERROR);
}

} // namespace orlex::PackageDownloadManager
