// States of the parent's workflow in the package-download mode: the package's expiry (26), the
// download folder (38), the free space (42), the download on the package download thread (27) and
// the finish screen (33). There is no helper instance in this mode: the helper-action event is the
// download thread's end signal.
//
// The download thread runs one attempt with its own handle of the package download manager and a new
// GUID as the file's first name, polls the handle, reports progress, and ends every path by setting
// the helper-action event. Error -45 (installer code 119) that does not move the download on gets up
// to three forced resumes, 1, 2 and 3 steps apart; a fatal 113 or 119 gets one automatic new attempt
// (state 27 runs again); every other error goes to the view.
//
// Decisions of this implementation:
// - The first attempt is a segmented download (the package's head address serves its size probe);
//   the automatic new attempt after 113 or 119 is single-stream.
// - The finished file is moved to its final name without ever replacing a file: a name taken in the
//   meantime moves it on to the next free "name(N).ext". A move that fails is reported as error 113
//   (not resumable) and the finish screen is not shown; the file stays under its GUID name.
// - State 27 ends when the thread has ended: it joins the thread after the end signal, so a
//   cancellation that ends the first wait never leaves a second wait that a merged signal would not
//   end. When the thread cannot be started, the state ends after the user's answer to the error
//   (a retry runs it again).
// - A completed download ends the state with -1 even when an earlier retry answer left 15 behind.
// - The poll interval and the forced-retry step come from WorkflowManager::Timing.
#include "workflow/WorkflowStates.h"

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/ESDMetaData.h"
#include "core/SinglePackageData.h"
#include "package_download/AssetDownloadHandle.h"
#include "utility/FileSystemPath.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowStateSupport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

using orlex::core::CoreLog;
using TavixUtils::FileUtils;
namespace pdm = orlex::PackageDownloadManager;

namespace KS {

int32_t getPDMErrorCode(pdm::PDMErrorStruct& error) {
    struct Row {
        int32_t pdmCode;
        int32_t code;
        bool keepsResumable;
    };
    static constexpr Row kRows[] = {{0, 0, true},       {-230, 114, false}, {-220, 115, false}, {-190, 116, false},
                                    {-60, 117, false},  {-50, 118, true},   {-45, 119, true},   {-30, 120, false},
                                    {-20, 121, false},  {-15, 122, false},  {-10, 123, false},  {-8, 124, true},
                                    {-4, 125, false},   {-3, 126, false}};
    for (const Row& row : kRows) {
        if (row.pdmCode != error.errorCode) continue;
        if (!row.keepsResumable) error.isResumable = false;
        return row.code;
    }
    error.isResumable = false;
    return 113;
}

int32_t getPDMErrorCodeForStatus(int32_t status, pdm::PDMErrorStruct& error) {
    const int32_t code = getPDMErrorCode(error);
    if (code != 0 || (status != pdm::PDM_STATUS_FATAL_ERROR && status != pdm::PDM_STATUS_RESUMABLE_ERROR))
        return code;
    error.isResumable = false;
    return 113;
}

} // namespace KS

namespace WorkflowStates {
namespace {

constexpr const char* kComponent = "WorkflowManager";
// The installer's own codes of a download: a failed start (or final move), and too little space.
constexpr int32_t kDownloadFailed = 113;
constexpr int32_t kConnectionError = 119;
constexpr int32_t kDiskFull = 120;
constexpr int kMaxForcedRetries = 3;
// Names tried when each free name is taken before the move reaches it.
constexpr int kMaxFinalNames = 100;

using support::Manager;
using support::ReportProductProgress;
using support::SendError;
using support::ShowAndWait;

SinglePackageData* Package(WorkflowManager& manager) {
    return manager.productModel() ? manager.productModel()->getPackageData() : nullptr;
}

std::string DownloadLocation(WorkflowManager& manager) {
    return manager.config() ? manager.config()->getPackageDownloadLocation() : std::string();
}

std::string ConfigValue(WorkflowManager& manager, const char* key) {
    return manager.config() ? manager.config()->getValueForKey(key) : std::string();
}

uint64_t PackageSize(const SinglePackageData& package) {
    const int64_t size = StringUtils::NativeStringToLong(package.downloadFileSize);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

std::string InLocation(WorkflowManager& manager, const std::string& fileName) {
    std::string path = DownloadLocation(manager);
    FileUtils::AppendPath(path, fileName);
    return path;
}

// Preferences with the configuration's current proxy credentials on top of the defaults.
DLEPrefStruct ProxyPreferences(WorkflowManager& manager) {
    DLEPrefStruct preferences;
    preferences.proxyUserName = ConfigValue(manager, "proxyUserName");
    preferences.proxyPassword = ConfigValue(manager, "proxyPassword");
    return preferences;
}

// Reports an error that ends the attempt and waits for the user's answer.
void ReportAndWait(WorkflowManager& manager, int32_t code, bool resumable) {
    SendError(manager, "downloadPackageError", code, resumable);
    manager.waitUserAction();
}

// One attempt of the download thread, from its input to its end signal.
class DownloadAttempt {
public:
    explicit DownloadAttempt(WorkflowManager& manager)
        : manager_(manager), timing_(WorkflowManager::GetTiming()) {
        StringUtils::GUIDString(fileName_);
    }

    void run() {
        SinglePackageData* package = Package(manager_);
        CoreLog(tavix::INFO, kComponent, "Starting the download for package %s",
                package ? package->downloadFileName.c_str() : "");
        if (!package || fileName_.empty() || !start(*package)) {
            ReportAndWait(manager_, kDownloadFailed, false);
            manager_.signalHelperAction();
            return;
        }
        poll();
    }

private:
    bool start(const SinglePackageData& package) {
        pdm::PDMInputStruct input;
        pdm::PDMAssetInfo& asset = input.assetInfo;
        asset.workflowType = pdm::SingleFileWorkflow;
        asset.initiatorURL = package.downloadUrl;
        asset.headCallURL = package.headUrl;
        asset.operationLocation = DownloadLocation(manager_);
        asset.fileName = fileName_;
        asset.reservedFlag = false;
        asset.validateSignature = false;
        asset.assetSize = PackageSize(package);
        input.downloadPreferences = ProxyPreferences(manager_);
        input.downloadPreferences.vortaneDownload = true;
        input.downloadPreferences.useURLAsIs = true;
        input.downloadPreferences.isSingleStreamFileDownload =
            manager_.retriedAfter113() || manager_.retriedAfter119();
        if (handle_.initialize(input) != 0) {
            CoreLog(tavix::ERROR, kComponent, "Failed to initialize download engine");
            return false;
        }
        if (handle_.startWorkflow() != 0) {
            CoreLog(tavix::ERROR, kComponent, "Failed to start download engine");
            return false;
        }
        return true;
    }

    void poll() {
        int lastPercent = -1;
        int forcedRetries = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timing_.packagePollMs));
            // The status first: the manager writes the error record before an error status, so an
            // error status read first always finds its record.
            pdm::PDMProgressStruct progress;
            handle_.getCurrentProgress(progress);
            pdm::PDMErrorStruct error(0, true, "");
            handle_.getCurrentError(error);
            const int32_t code = KS::getPDMErrorCodeForStatus(progress.status, error);

            if (manager_.isCancelled()) {
                handle_.closeWorkflow();
                performDownloadCancelCleanup(manager_, fileName_);
                manager_.signalHelperAction();
                return;
            }
            if (progress.status == pdm::PDM_STATUS_COMPLETE) {
                if (performDownloadCompleteAction(manager_, fileName_))
                    CoreLog(tavix::DEBUG, kComponent, "Package download completed");
                return;
            }
            bool fatal = progress.status == pdm::PDM_STATUS_FATAL_ERROR;
            if (progress.status == pdm::PDM_STATUS_RUNNING && code == 0) {
                if (progress.percentage != lastPercent) forcedRetries = 0;
                if (progress.percentage >= 0) ReportProductProgress(manager_, progress.percentage);
                continue;
            }
            if (progress.status == pdm::PDM_STATUS_RUNNING || progress.status == pdm::PDM_STATUS_RESUMABLE_ERROR) {
                if (code == kConnectionError && forcedRetries >= kMaxForcedRetries) error.isResumable = false;
                if (!error.isResumable) {
                    fatal = true;
                } else {
                    CoreLog(tavix::ERROR, kComponent, "Retryable error '%d' occurred while download", code);
                    if (code != kConnectionError) {
                        resumeAfterUserAnswer(code);
                        continue;
                    }
                }
            }
            if (fatal) {
                endAfterFatalError(code);
                return;
            }
            if (code == kConnectionError && forcedRetries < kMaxForcedRetries) {
                lastPercent = progress.percentage;
                ++forcedRetries;
                std::this_thread::sleep_for(std::chrono::milliseconds(forcedRetries * timing_.forcedRetryStepMs));
                CoreLog(tavix::DEBUG, kComponent, "Attempting a force retry for the '%d' time", forcedRetries);
                handle_.resumeWorkflow();
            }
        }
    }

    void resumeAfterUserAnswer(int32_t code) {
        ReportAndWait(manager_, code, true);
        // A cancellation is seen by the next pass.
        if (manager_.isCancelled()) return;
        handle_.setDownloadPreference(ProxyPreferences(manager_));
        CoreLog(tavix::DEBUG, kComponent, "Resuming package download");
        handle_.resumeWorkflow();
    }

    void endAfterFatalError(int32_t code) {
        CoreLog(tavix::FATAL, kComponent, "Fatal Error '%d' occurred while download", code);
        CoreLog(tavix::DEBUG, kComponent, "Closing package download");
        handle_.closeWorkflow();
        performDownloadCancelCleanup(manager_, fileName_);
        if ((code == kConnectionError && !manager_.retriedAfter119()) ||
            (code == kDownloadFailed && !manager_.retriedAfter113())) {
            CoreLog(tavix::INFO, kComponent,
                    "Download for current package failed with error %d, retrying once more with single stream", code);
            if (code == kConnectionError)
                manager_.setRetriedAfter119(true);
            else
                manager_.setRetriedAfter113(true);
            manager_.setEventCode(kEventRunAgain);
            manager_.signalHelperAction();
            return;
        }
        manager_.setRetriedAfter113(false);
        manager_.setRetriedAfter119(false);
        ReportAndWait(manager_, code, false);
        manager_.signalHelperAction();
    }

    WorkflowManager& manager_;
    const WorkflowManager::Timing timing_;
    std::string fileName_;
    // Destroyed when the attempt ends, on every path.
    pdm::AssetDownloadHandle handle_;
};

} // namespace

int32_t checkPackageURLValidity(void* context) {
    WorkflowManager& manager = Manager(context);
    const SinglePackageData* package = Package(manager);
    const int64_t expirySeconds = package ? StringUtils::NativeStringToLong(package->expiryTimestamp) / 1000 : 0;
    if (expirySeconds >= static_cast<int64_t>(std::time(nullptr))) return manager.eventCode();
    CoreLog(tavix::WARN, kComponent, "The package expired at %lld.", static_cast<long long>(expirySeconds));
    // A retry does nothing here: only the user's cancellation ends the screen's wait.
    return ShowAndWait(manager, "showPackageExpiredScreen");
}

int32_t showDownloadPackageOptionScreen(void* context) {
    return ShowAndWait(Manager(context), "showDownloadOptionScreen");
}

int32_t checkDiskSpaceForPackage(void* context) {
    WorkflowManager& manager = Manager(context);
    const SinglePackageData* package = Package(manager);
    const uint64_t size = package ? PackageSize(*package) : 0;
    const uint64_t required = size + size / 5;
    const std::string location = DownloadLocation(manager);
    uint64_t available = 0;
    bool known = false;
    try {
        known = FileSystemVolume(FileSystemPath(location)).FreeSpaceInBytes(available);
    } catch (const std::runtime_error& e) {
        CoreLog(tavix::ERROR, kComponent, "%s", e.what());
    }
    if (!known || available < required) {
        CoreLog(tavix::ERROR, kComponent,
                "Available disk space %llu is less than required disk space %llu in directory %s",
                static_cast<unsigned long long>(available), static_cast<unsigned long long>(required),
                location.c_str());
        ReportAndWait(manager, kDiskFull, false);
    }
    return manager.eventCode();
}

int32_t downloadPackage(void* context) {
    WorkflowManager& manager = Manager(context);
    TavixUtils::NativeThread& thread = manager.packageDownloadThread();
    if (!thread.createNativeThread(downloadPackageProc, &manager)) {
        CoreLog(tavix::ERROR, kComponent, "Failed to start the package download thread");
        ReportAndWait(manager, kDownloadFailed, false);
        return manager.eventCode();
    }
    manager.waitHelperAction();
    // The thread ends soon after its end signal; after a cancellation it is still cleaning up.
    thread.waitForFinish();
    // A cancellation and the thread's end may have left one signal more than the wait took.
    manager.waitHelperActionFor(0);
    return manager.eventCode();
}

int32_t showDownloadFinishScreen(void* context) {
    WorkflowManager& manager = Manager(context);
    const SinglePackageData* package = Package(manager);
    manager.sendMessage(VIEW, "showDownloadFinishScreen",
                        support::Data({{"packageName", package ? package->packageName : std::string()}}));
    manager.waitUserAction();
    return manager.eventCode();
}

void downloadPackageProc(void* context) {
    DownloadAttempt attempt(Manager(context));
    attempt.run();
}

bool performDownloadCompleteAction(WorkflowManager& manager, const std::string& fileName) {
    SinglePackageData* package = Package(manager);
    const std::string location = DownloadLocation(manager);
    const std::string source = InLocation(manager, fileName);
    int err = ENOENT;
    for (int tries = 0; package && tries < kMaxFinalNames; ++tries) {
        const std::string target = FileUtils::GetUniquifiedFileInDirectory(location, package->downloadFileName);
        err = FileUtils::RenamePathToPathNoReplace(source, target);
        if (err == EEXIST) continue;  // taken after the free name was chosen: the next one
        if (err != 0) break;
        std::string name;
        FileUtils::GetFileNameFromPath(target, name);
        package->downloadFileName = name;
        CoreLog(tavix::INFO, kComponent, "Package saved at %s", target.c_str());
        manager.setEventCode(kEventDefault);
        manager.signalHelperAction();
        return true;
    }
    CoreLog(tavix::ERROR, kComponent, "Failed to move the downloaded package %s to its name (%d:%s)", source.c_str(),
            err, std::strerror(err));
    ReportAndWait(manager, kDownloadFailed, false);
    manager.signalHelperAction();
    return false;
}

void performDownloadCancelCleanup(WorkflowManager& manager, const std::string& fileName) {
    const std::string path = InLocation(manager, fileName);
    const std::string partial = path + ".zrmdownload";
    for (const std::string& file : {path, partial, partial + ".zrmd"})
        if (FileUtils::PathExists(file)) FileUtils::DeleteFileAtPath(file);
    CoreLog(tavix::INFO, kComponent, "Path for deleting file %s", partial.c_str());
}

} // namespace WorkflowStates
