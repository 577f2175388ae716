/*
 * Runs the helper instance. runWorkFlowThread connects the pipe link to the parent, then waits
 * until "quit" arrives or the link is lost. Meanwhile handleMessage routes each request to one of
 * four WorkerThread slots (desktop app, product, control, third party), which runs the request's
 * procedure on a fresh thread. Each procedure reads its request text from currentRequest_ and
 * answers the parent with a completion or error message. Product operations and cancels share the
 * failedOrCancelled_ flag and cancelDoneEvent_, so a cancel can wait for the running operation.
 * The installer libraries are unloaded only by the thread recorded as their owner.
 */
#include "workflow/WorkFlowHelper.h"

#include "core/CoreLog.h"
#include "core/InstallerPlatform.h"
#include "core/MessageData.h"
#include "platform/Elevation.h"
#include "platform/Folders.h"
#include "platform/ThreadIdentity.h"
#include "platform/LoadableCode.h"
#include "platform/PlatformSettings.h"
#include "utility/FileUtils.h"
#include "utility/XMLParser1.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

using orlex::core::CoreLog;
using TavixUtils::EventUtils;

namespace {

constexpr const char* kComponent = "WorkFlowHelper";

// The timing is process-wide and read by every wait, so SetTiming and GetTiming copy the whole
// struct under this mutex.
std::mutex gTimingMutex;
WorkFlowHelper::Timing gTiming;

// Gives code that has no instance argument, such as the installer library's C callback, a way to
// reach the live helper through callbackTarget.
std::atomic<WorkFlowHelper*> gCallbackTarget{nullptr};

// The code of a failure: a KSBSException's own, 1 for anything else.
int CurrentExceptionCode() {
    try {
        // Rethrows the exception being handled so it can be classified. This must only be called
        // inside a catch block; with no active exception, throw; ends the process.
        throw;
    } catch (const KSBSException& e) {
        return e.code();
    } catch (...) {
        return 1;
    }
}

} // namespace

// ---- Timing -------------------------------------------------------------------------------------

void WorkFlowHelper::SetTiming(const Timing& timing) {
    std::lock_guard<std::mutex> lock(gTimingMutex);
    gTiming = timing;
}

WorkFlowHelper::Timing WorkFlowHelper::GetTiming() {
    std::lock_guard<std::mutex> lock(gTimingMutex);
    return gTiming;
}

WorkFlowHelper::Timing WorkFlowHelper::TimingFromSettings() {
    auto& settings = tavix::platform::PlatformSettings::instance();
    Timing timing;
    // Each key falls back to the struct's default, so an empty settings file keeps the built-in
    // timing.
    timing.linkGoneWaitMs = settings.getInt("helper_link_gone_wait_ms", timing.linkGoneWaitMs);
    timing.cancelWaitMs = settings.getInt("helper_cancel_wait_ms", timing.cancelWaitMs);
    timing.pollMs = settings.getInt("helper_poll_ms", timing.pollMs);
    return timing;
}

// ---- Worker slots -------------------------------------------------------------------------------

struct WorkFlowHelper::WorkerThread::Entry {
    // The entry owns its thread and the procedure-argument pair that Run reads. It therefore has
    // to outlive the thread, and it is erased only after waitForFinish.
    TavixUtils::NativeThread thread{false};
    TavixUtils::NativeThreadProc procedure = nullptr;
    void* argument = nullptr;
    std::atomic<bool> finished{false};
};

WorkFlowHelper::WorkerThread::WorkerThread() = default;

WorkFlowHelper::WorkerThread::~WorkerThread() { joinAll(); }

void WorkFlowHelper::WorkerThread::Run(void* raw) {
    auto* entry = static_cast<Entry*>(raw);
    try {
        // Exceptions are caught so none leaves the thread function. finished is set afterwards, so
        // the next start can reap this entry.
        entry->procedure(entry->argument);
    } catch (...) {
        CoreLog(50, kComponent, "A worker procedure ended with an exception");
    }
    entry->finished.store(true);
}

void WorkFlowHelper::WorkerThread::joinFinished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        // Only entries whose procedure has already returned are joined, so this wait is short.
        // Threads still running stay in the list.
        if ((*it)->finished.load()) {
            (*it)->thread.waitForFinish();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

bool WorkFlowHelper::WorkerThread::start(TavixUtils::NativeThreadProc procedure, void* argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished threads are reaped on each start, so the list does not grow over a long session of
    // requests.
    joinFinished();
    auto entry = std::make_unique<Entry>();
    entry->procedure = procedure;
    entry->argument = argument;
    // With a null procedure or a failed creation the entry is freed at once and false is returned;
    // the starter then reports the error to the parent.
    if (!procedure || !entry->thread.createNativeThread(&WorkerThread::Run, entry.get())) return false;
    threads_.push_back(std::move(entry));
    return true;
}

bool WorkFlowHelper::WorkerThread::hasThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !threads_.empty();
}

void WorkFlowHelper::WorkerThread::joinAll() {
    std::list<std::unique_ptr<Entry>> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is swapped out under the lock and joined outside it, so start and hasThread are
        // not blocked for the whole join.
        threads.swap(threads_);
    }
    for (auto& entry : threads) entry->thread.waitForFinish();
}

// ---- Life -----------------------------------------------------------------------------------------

WorkFlowHelper::WorkFlowHelper(ConfigXml* config, ApplicationMode mode, MessageGateway* gateway)
    : WorkFlowBase(gateway), config_(config), mode_(mode) {
    quitEvent_ = EventUtils::CreateEvnt();
    productOperationDoneEvent_ = EventUtils::CreateEvnt();
    cancelDoneEvent_ = EventUtils::CreateEvnt();
    // The newest instance becomes the callback target. The destructor clears the target only if it
    // still points at this instance.
    gCallbackTarget.store(this);
}

WorkFlowHelper::~WorkFlowHelper() {
    // Set first, so a running operation that watches the flag can stop before the joins below wait
    // for it.
    quitRequested_.store(true);
    // Every slot and the workflow thread are joined before the libraries are unloaded and the
    // events destroyed, because the procedures use all of them.
    olvThread_.joinAll();
    productThread_.joinAll();
    controlThread_.joinAll();
    thirdPartyThread_.joinAll();
    joinWorkflowThread();
    WorkFlowHelper* self = this;
    gCallbackTarget.compare_exchange_strong(self, nullptr);
    // Every thread has ended: what is left is unloaded here.
    orlexPIMOwner_.store(std::this_thread::get_id());
    ksimOwner_.store(std::this_thread::get_id());
    unloadOrlexPIM();
    unloadKSIM();
    EventUtils::DestroyEvent(quitEvent_);
    EventUtils::DestroyEvent(productOperationDoneEvent_);
    EventUtils::DestroyEvent(cancelDoneEvent_);
}

WorkFlowHelper* WorkFlowHelper::callbackTarget() { return gCallbackTarget.load(); }

std::string WorkFlowHelper::currentRequest() const {
    std::lock_guard<std::mutex> lock(sharedTextMutex_);
    return currentRequest_;
}

void WorkFlowHelper::setCurrentRequest(const std::string& data) {
    std::lock_guard<std::mutex> lock(sharedTextMutex_);
    currentRequest_ = data;
}

std::string WorkFlowHelper::currentEngineAction() const {
    std::lock_guard<std::mutex> lock(sharedTextMutex_);
    return currentEngineAction_;
}

void WorkFlowHelper::setCurrentEngineAction(const std::string& action) {
    std::lock_guard<std::mutex> lock(sharedTextMutex_);
    currentEngineAction_ = action;
}

void WorkFlowHelper::sendErrorToParent(const std::string& name, int code) {
    // Marks the desktop-app failure as reported, so runDesktopAppInstall does not send a second
    // alert for the same failure.
    if (name == "olvInstallError") desktopAppErrorReported_.store(true);
    std::string data;
    getMessageXMLForError(data, code, false, "", "");
    sendMessage(IPC_PEER, name, data);
}

int WorkFlowHelper::waitForOperationEvent(Tavix_Event_t event, long long limitMs) {
    // Waits in slices so that a lost parent link is noticed between them. It returns the event's
    // own result, kWaitFailed for a null event, or kWaitTimeout when limitMs runs out or the link
    // has been gone for linkGoneWaitMs. A negative limitMs sets no limit of its own. With limitMs
    // 250 and pollMs 100, the slices are 100, 100 and 50 ms, then the call times out.
    if (!event) return TavixUtils::kWaitFailed;
    const Timing timing = GetTiming();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    bool linkGone = false;
    Clock::time_point linkGoneAt;
    for (;;) {
        // A non-positive pollMs falls back to 100 ms, so the loop never spins on zero-length
        // waits.
        long long slice = timing.pollMs > 0 ? timing.pollMs : 100;
        auto now = Clock::now();
        if (limitMs >= 0) {
            long long left = limitMs - std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            if (left <= 0) return TavixUtils::kWaitTimeout;
            if (left < slice) slice = left;
        }
        // Link loss is noted only once. The grace period runs from that moment, even if the link
        // appears to come back later.
        if (!linkGone && gateway_ && (!gateway_->isActive() || parentLinkLost())) {
            linkGone = true;
            linkGoneAt = now;
        }
        if (linkGone) {
            long long left =
                timing.linkGoneWaitMs - std::chrono::duration_cast<std::chrono::milliseconds>(now - linkGoneAt).count();
            if (left <= 0) return TavixUtils::kWaitTimeout;
            if (left < slice) slice = left;
        }
        int rc = EventUtils::WaitforEvent(event, slice);
        if (rc != TavixUtils::kWaitTimeout) return rc;
    }
}

// Lost means the gateway was opened but is no longer connected. A gateway that was never opened
// does not count as lost.
bool WorkFlowHelper::parentLinkLost() const { return gateway_ && gateway_->isOpen() && !gateway_->isConnected(); }

void WorkFlowHelper::unloadOrlexPIM() {
    // Any thread other than the recorded owner returns and leaves the library loaded. Clearing the
    // owner makes a second call do nothing.
    if (orlexPIMOwner_.load() != std::this_thread::get_id()) return;
    if (orlexPIM_.isLoaded()) orlexPIM_.unloadLibrary();
    orlexPIMOwner_.store(std::thread::id());
}

void WorkFlowHelper::unloadKSIM() {
    // The exclusive lock waits until no thread holds the call lock shared, so nobody is inside the
    // library while it is unloaded.
    std::unique_lock<std::shared_mutex> lock(ksimCallLock_);
    if (ksimOwner_.load() != std::this_thread::get_id()) return;
    if (ksim_.isLoaded()) ksim_.unloadLibrary();
    ksimOwner_.store(std::thread::id());
}

// ---- Main thread ----------------------------------------------------------------------------------

void WorkFlowHelper::runWorkFlowThread() {
    // A starter that went through the elevation prompt learns here that this instance runs.
    tavix::platform::SignalElevatedStart();
    // The shared users' folder, where the parent instance and later runs of any account keep their
    // products' shared files, is made by the elevated side: no other account can make it.
    if (tavix::platform::ThreadEffectiveUid() == 0) {
        // A non-zero result is an errno value, printed with strerror. The workflow goes on without
        // the folder.
        if (int err = tavix::platform::MakeSharedUsersFolder())
            CoreLog(40, kComponent, "The shared users' folder %s is not usable: %s",
                    tavix::platform::SharedUsersFolder().c_str(), strerror(err));
    }
    // With no gateway, or a connection that fails, the error message goes nowhere useful. The
    // throw ends the workflow with code 1.
    if (!gateway_ || !gateway_->connectOverIPC(false)) {
        sendErrorToParent("genericError", 1);
        // Nobody can send "quit" over a link that never came up: end now.
        CoreLog(50, kComponent, "The pipe link to the parent could not be connected; the helper instance ends.");
        throw KSBSException("", 1);
    }
    // "quit" ends the wait; so does the parent's end of the link, whether or not its "quit" (the
    // gateway's word for a broken link) got through.
    const long long pollMs = GetTiming().pollMs > 0 ? GetTiming().pollMs : 100;
    int rc = TavixUtils::kWaitTimeout;
    for (;;) {
        rc = EventUtils::WaitforEvent(quitEvent_, pollMs);
        // A set event or a failed wait leaves the loop. A timeout only leads to the link check
        // below.
        if (rc != TavixUtils::kWaitTimeout) break;
        if (parentLinkLost()) {
            // A "quit" the parent sent just before it went has been taken before the link's end.
            rc = EventUtils::WaitforEvent(quitEvent_, 0);
            if (rc == TavixUtils::kWaitTimeout) parentGone_.store(true);
            break;
        }
    }
    // Only a failed wait is logged; both a set event and a lost link go on to the shutdown below.
    if (rc == TavixUtils::kWaitFailed) CoreLog(50, kComponent, "WaitforEvent returned error = %d", rc);
    const bool parentGone = parentGone_.load();
    // A running third-party launch stops waiting for its product; the operations still running end
    // first.
    quitRequested_.store(true);
    if (parentGone) {
        // Nobody is left to answer an engine error that waits for retry, skip or cancel: the operation
        // is cancelled.
        CoreLog(50, kComponent, "The link to the parent instance is lost; the running operation is cancelled.");
        try {
            bool expected = false;
            // The flag is claimed only if no failure or cancel has set it already, so a cancel
            // started by ksCancelThreadProc is not started a second time.
            if (failedOrCancelled_.compare_exchange_strong(expected, true))
                startKSProductCancel(GetTiming().linkGoneWaitMs);
        } catch (...) {
            CoreLog(40, kComponent, "Cancel ended with error %d", CurrentExceptionCode());
        }
    }
    // Every slot is joined before returning, so no procedure outlives the workflow. A lost parent
    // then ends the workflow with code 1.
    olvThread_.joinAll();
    productThread_.joinAll();
    controlThread_.joinAll();
    thirdPartyThread_.joinAll();
    if (parentGone) throw KSBSException("", 1);
}

// ---- Dispatch -------------------------------------------------------------------------------------

void WorkFlowHelper::handleMessage(const std::string& name, const std::string& data) {
    struct Route {
        const char* name;
        TavixUtils::NativeThreadProc procedure;
        // The starter field picks the slot and the starter function. Requests on different slots
        // can run at the same time, for example a cancel while an install runs.
        int starter; // 0 desktop app, 1 product, 2 control, 3 third party
    };
    static const Route kRoutes[] = {
        {"installOLV", &WorkFlowHelper::olvInstallThreadProc, 0},
        {"downloadAndInstallOLV", &WorkFlowHelper::olvDownloadAndInstallThreadProc, 0},
        {"uninstallOLV", &WorkFlowHelper::olvUnInstallThreadProc, 0},
        {"installKSProduct", &WorkFlowHelper::ksInstallThreadProc, 1},
        {"uninstallKSProduct", &WorkFlowHelper::ksUninstallThreadProc, 1},
        {"installKSUpdate", &WorkFlowHelper::ksUpdateThreadProc, 1},
        {"getAvailableUpdate", &WorkFlowHelper::ksCheckForUpdateProc, 1},
        {"checkConflictingProcess", &WorkFlowHelper::checkConflictingProcessThreadProc, 1},
        {"cancelKSProduct", &WorkFlowHelper::ksCancelThreadProc, 2},
        {"retryKSProduct", &WorkFlowHelper::ksRetryThreadProc, 2},
        {"launchKSProduct", &WorkFlowHelper::ksLaunchThreadProc, 2},
        {"installThirdPartyProduct", &WorkFlowHelper::thirdPartyInstallProc, 3},
        {"launchThirdPartyProduct", &WorkFlowHelper::thirdPartyLaunchProc, 3},
    };
    if (name == "quit") {
        // The gateway turns the end of the link into "quit"; the parent's own "quit" comes over a
        // link that is still up, and the end of the link that follows it changes nothing.
        if (parentLinkLost() && EventUtils::WaitforEvent(quitEvent_, 0) == TavixUtils::kWaitTimeout)
            parentGone_.store(true);
        // Setting the event ends the wait in runWorkFlowThread, which then joins the slots.
        EventUtils::SetEvnt(quitEvent_);
        return;
    }
    if (name == "launchSelfFromKSBox") {
        launchSelfFromKSBox(data);
        return;
    }
    // A name that is neither in the table nor one of the two above is ignored without any answer.
    for (const Route& route : kRoutes) {
        if (name != route.name) continue;
        switch (route.starter) {
        case 0:
            // Desktop-app requests keep the current working folder. Product and third-party
            // requests first switch to the folder of this program.
            startOLVThread(data, route.procedure, olvThread_);
            break;
        case 1:
            startKSThread(data, route.procedure, productThread_);
            break;
        case 2:
            startKSThread(data, route.procedure, controlThread_);
            break;
        default:
            startThirdPartyThread(data, route.procedure, thirdPartyThread_);
            break;
        }
        return;
    }
}

// ---- Starters -------------------------------------------------------------------------------------

namespace {

void SetWorkingFolderToSelf() {
    std::string folder;
    // If the program's own folder cannot be found, the working folder stays as it was.
    if (getAppSelfDirectory(folder)) TavixUtils::FileUtils::SetWorkingDirectory(folder);
}

} // namespace

void WorkFlowHelper::startOLVThread(const std::string& data, TavixUtils::NativeThreadProc procedure,
                                    WorkerThread& thread) {
    // The request text is stored before the thread starts, so the procedure can read it. A later
    // request overwrites it, whichever slot that request uses.
    setCurrentRequest(data);
    if (!thread.start(procedure, this)) sendErrorToParent("olvInstallError", 1);
}

void WorkFlowHelper::startKSThread(const std::string& data, TavixUtils::NativeThreadProc procedure,
                                   WorkerThread& thread) {
    SetWorkingFolderToSelf();
    setCurrentRequest(data);
    if (!thread.start(procedure, this)) sendErrorToParent("viZadavivEzror", 1);
}

void WorkFlowHelper::startThirdPartyThread(const std::string& data, TavixUtils::NativeThreadProc procedure,
                                           WorkerThread& thread) {
    setCurrentRequest(data);
    SetWorkingFolderToSelf();
    if (!thread.start(procedure, this)) sendErrorToParent("thirdPartyInstallError", 1);
}

// ---- Desktop-app procedures -----------------------------------------------------------------------

void WorkFlowHelper::runDesktopAppInstall(const std::function<void()>& operation) {
    // Cleared at the start, so a report left from an earlier install does not suppress this
    // install's error.
    desktopAppErrorReported_.store(false);
    try {
        operation();
        // The library is unloaded on both paths before the parent hears the result.
        unloadOrlexPIM();
        sendMessage(IPC_PEER, "olvInstallComplete", "");
    } catch (...) {
        int code = CurrentExceptionCode();
        unloadOrlexPIM();
        // The installer library's callback may have reported this failure already: one alert only.
        if (!desktopAppErrorReported_.load()) sendErrorToParent("olvInstallError", code);
    }
}

void WorkFlowHelper::olvInstallThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    self->runDesktopAppInstall([self] {
        self->loadOrlexPIM();
        self->installOLV();
    });
}

void WorkFlowHelper::olvDownloadAndInstallThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    self->runDesktopAppInstall([self] {
        std::string applicationsXml;
        // The steps run in order: the applications list, then the library it offers, then the
        // install. A throw skips the remaining steps and reaches the catch in
        // runDesktopAppInstall.
        self->downloadApplicationXML(applicationsXml);
        self->downloadAndLoadOrlexPIM(applicationsXml);
        self->downloadAndInstallOLV();
    });
}

void WorkFlowHelper::olvUnInstallThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    try {
        self->copyAndLoadOrlexPIM();
        self->killAllRelatedProcesses();
        self->uninstallOLV();
        self->unloadOrlexPIM();
        CoreLog(20, kComponent, "Completed OLV uninstall workflow");
    } catch (const KSBSException& e) {
        self->unloadOrlexPIM();
        CoreLog(30, kComponent, "Error %d occurred in OLV uninstall", e.code());
    } catch (...) {
        self->unloadOrlexPIM();
        CoreLog(30, kComponent, "Unknown Error occurred in OLV uninstall");
    }
    // The uninstall always answers olvUninstallComplete, even after an error; the error is only
    // logged.
    self->sendMessage(IPC_PEER, "olvUninstallComplete", "");
}

// ---- Product procedures ---------------------------------------------------------------------------

bool WorkFlowHelper::runProductProcedure(const char* errorMessage, const std::function<void()>& operation) {
    // The flag is cleared, so a failure or cancel from the previous operation is not taken as a
    // cancel of this one.
    setFailedOrCancelled(false);
    // A signal left from an earlier operation must not release a cancel of this one.
    EventUtils::ResetEvnt(cancelDoneEvent_);
    try {
        loadKSIM();
        operation();
        unloadKSIM();
    } catch (...) {
        int code = CurrentExceptionCode();
        // The flag's value from before the failure tells whether a cancel had started. Such a
        // cancel is released, and the error is still reported to the parent.
        bool wasCancelled = failedOrCancelled();
        setFailedOrCancelled(true);
        unloadKSIM();
        // A cancel waiting for this operation is released as well.
        if (wasCancelled) EventUtils::SetEvnt(cancelDoneEvent_);
        sendErrorToParent(errorMessage, code);
        return false;
    }
    // No exception but the flag is set: a cancel ended the operation, and only the waiting cancel
    // answers.
    if (failedOrCancelled()) {
        // Cancelled: the waiting cancel answers; this procedure sends nothing.
        EventUtils::SetEvnt(cancelDoneEvent_);
        return false;
    }
    return true;
}

void WorkFlowHelper::ksInstallThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    if (self->runProductProcedure("viZadavivEzror", [self] { self->startKSProductOperation("install"); }))
        self->sendMessage(IPC_PEER, "ksInstallComplete", "");
}

void WorkFlowHelper::ksUninstallThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    if (self->runProductProcedure("ksUninstallError", [self] { self->startKSProductOperation("uninstall"); }))
        self->sendMessage(IPC_PEER, "ksUninstallComplete", "");
}

void WorkFlowHelper::ksUpdateThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    if (self->runProductProcedure("viZadavivEzror", [self] { self->startKSProductOperation("update"); }))
        self->sendMessage(IPC_PEER, "ksInstallComplete", "");
}

void WorkFlowHelper::ksCheckForUpdateProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    bool updateFound = false;
    std::string updateData;
    // The lambda captures by reference, so startCheckForUpdate's results reach the answer chosen
    // below.
    if (!self->runProductProcedure("ksCheckForUpdateError",
                                   [&] { self->startCheckForUpdate(updateFound, updateData); }))
        return;
    if (updateFound)
        self->sendMessage(IPC_PEER, "updateIsAvailable", updateData);
    else
        self->sendMessage(IPC_PEER, "noUpdateAvailable", "");
}

void WorkFlowHelper::checkConflictingProcessThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    bool running = false;
    std::string answer;
    // Like the other product procedures, a cancelled check releases a waiting cancel.
    if (!self->runProductProcedure("viZadavivEzror", [&] { self->startConflictingProcessCheck(running, answer); }))
        return;
    if (running)
        self->sendMessage(IPC_PEER, "conflictingProcessRunning", answer);
    else
        self->sendMessage(IPC_PEER, "conflictingProcessNotRunning", "");
}

// ---- Control procedures ---------------------------------------------------------------------------

void WorkFlowHelper::ksCancelThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    try {
        bool expected = false;
        // Only the first thread to set the flag starts the cancel. If the operation has already
        // failed or been cancelled, nothing more is cancelled, but ksCancelComplete is still sent.
        if (self->failedOrCancelled_.compare_exchange_strong(expected, true))
            self->startKSProductCancel(GetTiming().cancelWaitMs);
    } catch (...) {
        CoreLog(40, kComponent, "Cancel ended with error %d", CurrentExceptionCode());
    }
    self->sendMessage(IPC_PEER, "ksCancelComplete", "");
}

void WorkFlowHelper::ksRetryThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    try {
        // The retry runs on the control slot, while the operation itself keeps running on the
        // product slot.
        self->startKSProductRetry();
    } catch (...) {
        // The running operation goes on; a retry that fails answers nothing.
    }
}

void WorkFlowHelper::ksLaunchThreadProc(void* raw) {
    auto* self = static_cast<WorkFlowHelper*>(raw);
    try {
        self->loadKSIM();
        self->startKSProductLaunch();
        self->unloadKSIM();
        self->sendMessage(IPC_PEER, "ksLaunchComplete", "");
    } catch (...) {
        int code = CurrentExceptionCode();
        // The flag is set after a failed launch, so a cancel that follows finds it claimed and
        // does not start.
        self->setFailedOrCancelled(true);
        self->unloadKSIM();
        self->sendErrorToParent("ksLaunchError", code);
    }
}

// ---- Third-party procedures -----------------------------------------------------------------------

namespace {

// A third-party procedure: the flag is cleared, the operation runs, and its answer or error goes out.
void RunThirdPartyProcedure(WorkFlowHelper* self, void (WorkFlowHelper::*operation)(), const char* completeMessage,
                            const char* errorMessage) {
    // The flag is cleared first, so a failure from an earlier third-party or product operation
    // does not carry over to this one.
    self->setFailedOrCancelled(false);
    try {
        (self->*operation)();
        self->sendMessage(IPC_PEER, completeMessage, "");
    } catch (...) {
        int code = CurrentExceptionCode();
        // The flag is set on failure, so a later cancel finds it claimed.
        self->setFailedOrCancelled(true);
        self->sendErrorToParent(errorMessage, code);
    }
}

} // namespace

void WorkFlowHelper::thirdPartyInstallProc(void* raw) {
    RunThirdPartyProcedure(static_cast<WorkFlowHelper*>(raw), &WorkFlowHelper::thirdPartyInstall,
                           "thirdPartyInstallComplete", "thirdPartyInstallError");
}

void WorkFlowHelper::thirdPartyLaunchProc(void* raw) {
    RunThirdPartyProcedure(static_cast<WorkFlowHelper*>(raw), &WorkFlowHelper::thirdPartyLaunch,
                           "thirdPartyLaunchComplete", "thirdPartyLaunchError");
}

// ---- Move to the shared runtime folder ------------------------------------------------------------

void WorkFlowHelper::launchSelfFromKSBox(const std::string& data) {
    TavixUtils::XMLParser1 parser;
    // Without parseable launch arguments nothing is started, and the parent gets launchSelfError.
    if (!parser.initWithXMLString(data)) {
        CoreLog(50, kComponent, "Failed to launch self from KSBox due to incorrect launch arguments.");
        sendErrorToParent("launchSelfError", 1);
        return;
    }
    std::string pipeName;
    std::string isNonLV;
    std::string sourceFolder;
    parser.stringValueForXQuery("/messageData/pipename", pipeName);
    parser.stringValueForXQuery("/messageData/isNonLV", isNonLV);
    parser.stringValueForXQuery("/messageData/sourceFolder", sourceFolder);

    // The copy runs with this process's rights: it must pass the code-signature check (and, as root,
    // lie in root-owned folders) before it is started.
    bool started = false;
    std::string bundle;
    // The copy is looked for under a fixed subfolder of kODCFolder. If that folder cannot be
    // found, started stays false and the error below is sent.
    if (TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kODCFolder, bundle)) {
        TavixUtils::FileUtils::AppendPath(bundle, "KSBox");
        TavixUtils::FileUtils::AppendPath(bundle, "Install.app");
        std::string why;
        if (!tavix::platform::CheckLoadableCode(bundle, why)) {
            CoreLog(50, kComponent, "The shared runtime copy %s is refused: %s", bundle.c_str(), why.c_str());
        } else {
            // isNonLV counts as true only for the exact text "true". Without a gateway the launch
            // counts as failed.
            started = gateway_ && gateway_->launchSelf(true, sourceFolder, pipeName, isNonLV == "true");
        }
    }
    if (started) {
        sendMessage(IPC_PEER, "launchedSelfFromKSBoxSuccessful", "");
        return;
    }
    CoreLog(50, kComponent, "Failed to launch self from KSBox.");
    // Every path that did not start the copy ends here with the same error, whether the folder was
    // missing, the signature check failed or the launch failed.
    sendErrorToParent("launchSelfError", 1);
}
