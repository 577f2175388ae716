// WorkflowManager: the workflow of the parent instance in every application mode but the helper's.
// The application context creates it, starts it on its own thread, hands it every message addressed
// to the workflow and deletes it at the end of the run.
//
// The workflow thread waits until the view reports "UILoaded", builds the state table of the mode
// (WorkflowTables.cpp) and runs it: each state function (WorkflowStates.h) returns a WorkflowEventCode
// that selects the next state; 15 runs the same state again. Every move is reported to usage
// analytics as one state-left and one state-entered event. A state that throws, or a code without an
// edge, ends the run with "genericError" (code 1, not resumable). "cancelClicked" ends the run after
// the current state's wait: the locks are released and terminateState sends "quit" to the view and the
// helper instance.
//
// States talk to the view (target 0) and to the helper instance (target 2) and wait on two auto-reset
// events, the user-action event (answers of the view) and the helper-action event (answers of the
// helper); handleMessage writes the fields an answer carries and then sets the event.
//
// Decisions of this implementation:
// - Fields written by message handlers on the main thread or the pipe listener thread and read by the
//   workflow thread are atomic (codes, flags, the product cursor) or guarded by one lock (texts).
//   Getters of texts return copies.
// - "uiLoadError" from the view ends the run: the thread leaves its first wait and sends "quit" to the
//   view; the view's exit code is 1.
// - terminateState marks the pipe link inactive before "quit" goes out, so the helper's exit after the
//   "quit" is never reported to the view as an error.
// - "cancelClicked" while a finish screen (states 30 to 33) waits is not a cancellation: both views
//   send it when the user closes that screen, after the work is done. The screen's default edge leads
//   on (to the end state, or through releasing the locks in the uninstall mode), so the run's end
//   event is reported like that of any finished run; a cancellation would skip it.
// - The destructor joins the workflow thread before the events and the progress manager are freed.
// - In the suite mode the products' progress shares are set when the run starts (and again by the
//   options screen), so a run that never shows that screen still sums to 100 %.
// - The machine-wide locks take their key file from the setting "installer_lock_key_file" (default
//   "/tmp", the key file other installers use); tests point it at a file of their own.
// - Fixed waits (the pause after a product launch, the feature request's time-out) come from Timing.
// - No wait on the helper outlives the link: once the link is lost (the helper died, or a request
//   could not be written) waitHelperAction returns, no further request is sent, and the run ends
//   through the terminate state with the error the view was told ("genericError", exit code 1).
// - After "genericError" the run ends whatever the view answers (a retry there has nothing to retry).
// - A product launch from the suite finish screen runs on a thread of the manager's own, so the
//   window's main thread never waits for the helper; "ksLaunchError" ends a launch's wait like
//   "ksLaunchComplete".
//
// All log lines use the component "WorkflowManager".
#pragma once

#include "core/ApplicationMode.h"
#include "core/ESDMetaData.h"
#include "core/MessageGateway.h"
#include "utility/EventUtils.h"
#include "utility/NativeLock.h"
#include "utility/NativeThread.h"
#include "workflow/KSStateMachine.h"
#include "workflow/UserProfileWrapper.h"
#include "workflow/WorkFlowBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class AnalyticsManager;
class ConfigXml;
class ProgressManager;
class SingleProductData;

// The state ids of the parent's workflow (ids 7, 8, 9, 13 and 36 are not used).
enum BootstrapperStateId : int32_t {
    kStateInit = 0,
    kStateLaunchAndElevateSelf = 1,
    kStateLaunchSelfAsHelper = 2,
    kStateLaunchSelfFromKSBox = 3,
    kStateReadProxyCredentials = 4,
    kStateCheckNetworkCondition = 5,
    kStateAcquireLocks = 6,
    kStateShowAnotherInstallerRunningAlert = 10,
    kStateCheckUserLoggedIn = 11,
    kStateCheckForUpdate = 12,
    kStateShowSignInScreen = 14,
    kStateCheckForPII = 15,
    kStateShowPIIScreen = 16,
    kStateShowMainScreen = 17,
    kStateInstallOLV = 18,
    kStateStoreDeviceTokenAndProxyCredentials = 19,
    kStateFetchFeaturesData = 20,
    kStateReadMirelPreferences = 21,
    kStateCheckConflictingProcess = 22,
    kStateInstallProduct = 23,
    kStateInstallProducts = 24,
    kStateInstallProductUpdate = 25,
    kStateCheckPackageURLValidity = 26,
    kStateDownloadPackage = 27,
    kStateUninstallProduct = 28,
    kStateUninstallOLV = 29,
    kStateShowFinishScreen = 30,
    kStateShowUpdateFinishScreen = 31,
    kStateShowUninstallFinishScreen = 32,
    kStateShowDownloadFinishScreen = 33,
    kStateLaunchOLVInSilentMode = 34,
    kStateLaunchProduct = 35,
    kStateReleaseLocks = 37,
    kStateShowOptionScreen = 38,
    kStateShowUninstallPreferenceScreen = 39,
    kStateShowUpdateAvailableScreen = 40,
    kStateShowNoUpdateAvailableScreen = 41,
    kStateCheckDiskSpaceForPackage = 42,
    kStateShowBrowserSignInScreen = 43,
    kStateShowSignInErrorAlert = 44,
    kStateTerminate = 45,
};

// What a state function returns: the key of the transition to take.
enum WorkflowEventCode : int32_t {
    kEventDefault = -1,             // no particular outcome; the default edge
    kEventProxyError = 1,           // a proxy error during sign-in (handled inside the sign-in states)
    kEventContinue = 2,             // online, signed in, or sign-in not possible in a silent run
    kEventOffline = 3,              // offline, or sign-in skipped or failed
    kEventLockHeld = 4,             // another installer holds a lock
    kEventNotSignedIn = 6,
    kEventSignedIn = 7,
    kEventShowPII = 8,              // show the data-collection notice
    kEventPIIAccepted = 9,          // the notice was accepted before
    kEventLaunchProduct = 14,       // launch the product from the finish screen
    kEventRunAgain = 15,            // run the same state again (never a key)
    kEventUpdateNow = 16,
    kEventNoUpdate = 17,
    kEventUpdateAvailable = 18,
    kEventSuiteProductRemains = 19,
    kEventNoSuiteProductRemains = 20,
    kEventBrowserSignInFailed = 21, // fall back to the sign-in page
    kEventRetryBrowserSignIn = 22,
};

class WorkflowManager : public WorkFlowBase {
public:
    // The fixed waits of the workflow. SetTiming replaces the defaults; the settings
    // "workflow_launch_pause_ms", "workflow_feature_timeout_s", "workflow_package_poll_ms" and
    // "workflow_force_retry_step_ms" win over both (end-to-end runs).
    struct Timing {
        int launchPauseMs = 5000;             // after the product launch request (state 35)
        int featureRequestTimeoutSec = 20;    // the feature service request (state 20)
        int packagePollMs = 300;              // the package download thread's poll of its handle
        int forcedRetryStepMs = 1000;         // forced retry N of a package download waits N steps
    };
    static void SetTiming(const Timing& timing);
    static Timing GetTiming();

    // The lock keys shared with the maker's other installers.
    static constexpr int kBootstrapperLockKey = 36875944;
    static constexpr int kBrekLockKey = 1133816989;
    static constexpr int kOlvInstallationLockKey = 19791198;
    static constexpr int kFerrowWorkflowLockKey = 2097308744;
    static constexpr int kKSWorkflowLockKey = 1724655217;
    static constexpr int kZRMWorkflowLockKey = 8744545;
    // Failed sign-ins in a row after which an update run goes on without sign-in.
    static constexpr int kMaxFailedSignIns = 3;

    WorkflowManager(ConfigXml* config, ApplicationMode mode, MessageGateway* gateway, AnalyticsManager* analytics,
                    ESDMetaData* productModel);
    ~WorkflowManager() override;

    void runWorkFlowThread() override;
    void handleMessage(const std::string& name, const std::string& data) override;

    // Builds the state table of the mode (mode 3 builds nothing). Virtual so that tests can run the
    // thread loop over a scripted table.
    virtual void constructWorkFlow();

    // waitUserAction waits without time-out; a failed wait is logged and counts as signalled.
    // waitHelperAction also ends when the link to the helper instance is lost (see helperLost).
    void waitUserAction();
    void waitHelperAction();
    // The link to the helper instance was open and has ended without the parent ending it (the helper
    // died, or a request could not be written): no answer will come. Once seen, it stays set.
    bool helperLost();
    // Sends "genericError" (code 1, not resumable) to the view and waits for its answer; the run then
    // ends through the terminate state whatever the answer was.
    void endRunWithGenericError();
    // Timed forms for callers that must not wait for ever: true when the event was set.
    bool waitUserActionFor(long long timeoutMs);
    bool waitHelperActionFor(long long timeoutMs);
    // Sets an event (the package download thread ends its attempts this way).
    void signalUserAction();
    void signalHelperAction();

    void trackStateInEts(int32_t state, int32_t position);
    void handleRetryClicked();
    void updateProxy();

    // The run's parts.
    MessageGateway* gateway() const { return gateway_; }
    ConfigXml* config() const { return config_; }
    ESDMetaData* productModel() const { return productModel_; }
    ApplicationMode mode() const { return mode_; }
    orlex::UserProfileWrapper& profileWrapper() { return profileWrapper_; }
    AnalyticsManager* analytics() const { return analytics_; }
    ProgressManager* progressManager() const { return progressManager_.get(); }
    KSStateMachine& stateMachine() { return stateMachine_; }
    TavixUtils::NativeThread& packageDownloadThread() { return packageDownloadThread_; }

    // Texts shared between the threads (copies under the lock).
    std::string proxyUserName() const;
    std::string proxyPassword() const;
    void setProxyCredentials(const std::string& userName, const std::string& password);
    std::string rememberProxy() const;
    void setRememberProxy(const std::string& value);
    std::string updateInfo() const;
    void setUpdateInfo(const std::string& value);
    std::string conflictingProcessReply() const;
    void setConflictingProcessReply(const std::string& value);
    std::string featuresData() const;
    void setFeaturesData(const std::string& value);

    // Codes and flags.
    int32_t lockErrorCode() const { return lockErrorCode_.load(); }
    void setLockErrorCode(int32_t code) { lockErrorCode_.store(code); }
    int32_t eventCode() const { return eventCode_.load(); }
    void setEventCode(int32_t code) { eventCode_.store(code); }
    bool isRunning() const { return running_.load(); }
    // Cleared by terminateState: the run has ended.
    void setRunning(bool running) { running_.store(running); }
    bool isCancelled() const { return cancelled_.load(); }
    // The thread body has returned.
    bool isEnded() const { return ended_.load(); }
    bool keepUserPreferences() const { return keepUserPreferences_.load(); }
    void setKeepUserPreferences(bool keep) { keepUserPreferences_.store(keep); }
    bool retriedAfter113() const { return retriedAfter113_.load(); }
    void setRetriedAfter113(bool value) { retriedAfter113_.store(value); }
    bool retriedAfter119() const { return retriedAfter119_.load(); }
    void setRetriedAfter119(bool value) { retriedAfter119_.store(value); }

    // The machine-wide locks.
    TavixUtils::SystemLevelMutex& bootstrapperLock() { return bootstrapperLock_; }
    TavixUtils::NativeLock& brekLock() { return brekLock_; }
    TavixUtils::NativeLock& olvInstallationLock() { return olvInstallationLock_; }
    // The key file of the locks and probes, and how a NativeLock of this run is told to use it.
    const std::string& lockKeyFile() const { return lockKeyFile_; }
    TavixUtils::LockType nativeLockType() const;
    const char* nativeLockName() const;

    // The product cursor: the position in the model's product list (-1 before the run starts; the
    // list's size once past the last product). cursorProduct is null when no product is under it.
    long productCursor() const { return productCursor_.load(); }
    void setProductCursor(long position) { productCursor_.store(position); }
    SingleProductData* cursorProduct() const;
    // The cursor moves on by one (never past the end of the list).
    void advanceProductCursor();
    // The current product is done ("ksInstallComplete", "thirdPartyInstallComplete") or skipped
    // ("skipClicked"): optionally progress 100 with the message's data, its flag set, the cursor moved
    // on.
    void finishCurrentProduct(bool reportProgress, bool skipped, const std::string& data);

private:
    std::string readText(const std::string& field) const;
    void writeText(std::string& field, const std::string& value);
    void reportProductProgress(int productProgress, int coreProgress, const std::string& data);
    void applyInstallOptions(const std::string& location, const std::string& language);
    // The run stops after the current state: cancelled, failed or the helper lost.
    bool runEnding() const { return cancelled_.load() || failed_.load() || helperLost_.load(); }
    // Runs launchProductEx on the launch thread, so the caller's thread (the window's main thread)
    // never waits for the helper. A click while a launch is in progress is ignored.
    void startLaunch(const std::string& qadraCode, const std::string& vantelVersion, const std::string& platform);
    // The thread body up to its end.
    void runStates();
    // Mode 2 offers sign-in again after each failure (state 5 follows); a sign-in that keeps failing at
    // once (no sign-in address) would loop for ever, so after kMaxFailedSignIns failures the run goes
    // on without sign-in. Returns the code to follow.
    int32_t boundSignInFailures(int32_t state, int32_t code);
    // The table of the mode (WorkflowTables.cpp).
    void defineState(int32_t state, KSStateHandler handler, int32_t startEvent, int32_t endEvent);
    void defineLockedStartStates();
    void addLockedStartTransitions(int32_t first);
    void constructInstallWorkFlow();
    void constructZeltProductInstallWorkflow();
    void constructSuiteWorkFlow();
    void constructUninstallWorkFlow();
    void constructUpdateWorkflow();
    void constructPellarPackageDownloadWorkFlow();

    ConfigXml* config_;
    ESDMetaData* productModel_;
    ApplicationMode mode_;
    orlex::UserProfileWrapper profileWrapper_;

    mutable std::mutex textsLock_;
    std::string proxyUserName_;
    std::string proxyPassword_;
    std::string rememberProxy_ = "false";
    std::string updateInfo_;
    std::string conflictingProcessReply_;
    std::string featuresData_;

    TavixUtils::NativeThread packageDownloadThread_{false};
    AnalyticsManager* analytics_;
    KSStateMachine stateMachine_;
    std::atomic<int32_t> lockErrorCode_{0};
    std::atomic<int32_t> eventCode_{-1};
    std::atomic<bool> running_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> keepUserPreferences_{false};
    std::atomic<bool> retriedAfter113_{false};
    std::atomic<bool> retriedAfter119_{false};
    std::unique_ptr<ProgressManager> progressManager_;
    Tavix_Event_t userActionEvent_ = nullptr;
    Tavix_Event_t helperActionEvent_ = nullptr;
    std::string lockKeyFile_;
    TavixUtils::SystemLevelMutex bootstrapperLock_;
    TavixUtils::NativeLock brekLock_;
    TavixUtils::NativeLock olvInstallationLock_;
    std::atomic<long> productCursor_{-1};
    // Set by "uiLoadError": the view could not load, the run ends before it starts.
    std::atomic<bool> uiLoadFailed_{false};
    // Set by the destructor: a waiting thread is woken and sends nothing more.
    std::atomic<bool> destroying_{false};
    std::atomic<bool> ended_{false};
    // Set once the run has reported "genericError": it ends whatever the view answered.
    std::atomic<bool> failed_{false};
    std::atomic<bool> helperLost_{false};
    // The suite finish screen's product launches; joined before the next one and by the destructor.
    std::thread launchThread_;
    std::atomic<bool> launching_{false};
    int failedSignIns_ = 0;
};
