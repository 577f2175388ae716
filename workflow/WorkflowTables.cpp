// The state tables of the application modes: which function each state runs, the usage events of
// entering and leaving it, and every transition. The configuration switches that shape a table
// (isSkipLaunch, isSkipOlvLaunch, isSkipUpdateInfo) are read once, while it is built.
//
// Edges are written from > to for the default edge (code -1) and from > to [code] for a keyed edge.
#include "analytics/AnalyticsManager.h"
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowStates.h"

using namespace WorkflowStates;

namespace {

// Short name for the default edge code used throughout the tables.
constexpr int32_t D = kEventDefault;

} // namespace

void WorkflowManager::defineState(int32_t state, KSStateHandler handler, int32_t startEvent, int32_t endEvent) {
    // The state is always added. The entered and left usage events are mapped only when analytics
    // exist, and both are mapped even when they are NO_EVENT.
    stateMachine_.addState(state, handler);
    if (!analytics_) return;
    analytics_->addStateToEventCodeMapping(state, STATE_ENTERED, static_cast<EventCode>(startEvent));
    analytics_->addStateToEventCodeMapping(state, STATE_LEFT, static_cast<EventCode>(endEvent));
}

void WorkflowManager::constructWorkFlow() {
    // The machine is initialised before any state is defined. ESDHelperMode defines no states or
    // edges.
    stateMachine_.initializeMachine();
    switch (mode_) {
    case ESDProductMode:
        constructInstallWorkFlow();
        break;
    case ESDUninstallMode:
        constructUninstallWorkFlow();
        break;
    case ESDUpdateMode:
        constructUpdateWorkflow();
        break;
    case ESDSuiteMode:
        constructSuiteWorkFlow();
        break;
    case ZeltInstallMode:
        constructZeltProductInstallWorkflow();
        break;
    case PellarPackageDownloadMode:
        constructPellarPackageDownloadWorkFlow();
        break;
    case ESDHelperMode:
        break;
    }
}

// The states of modes 0, 1, 2, 4 and 5 that elevate, take the locks, settle the proxy, check the
// network and the sign-in, show the main screen and release the locks.
void WorkflowManager::defineLockedStartStates() {
    // Defines eight states. Each mode that calls this adds its own transitions to the
    // release-locks state and to the main screen.
    defineState(kStateLaunchAndElevateSelf, launchAndElevateSelf, NO_EVENT, NO_EVENT);
    defineState(kStateReadProxyCredentials, readProxyCredentials, NO_EVENT, NO_EVENT);
    defineState(kStateCheckNetworkCondition, checkNetworkCondition, NO_EVENT, NO_EVENT);
    defineState(kStateAcquireLocks, acquireLocks, NO_EVENT, NO_EVENT);
    defineState(kStateShowAnotherInstallerRunningAlert, showAnotherInstallerRunningAlert, NO_EVENT, NO_EVENT);
    defineState(kStateCheckUserLoggedIn, checkUserLoggedIn, NO_EVENT, NO_EVENT);
    defineState(kStateShowMainScreen, showMainScreen, NO_EVENT, NO_EVENT);
    defineState(kStateReleaseLocks, releaseLocks, NO_EVENT, NO_EVENT);
}

// 0 > first, first > 6, 6 > 10 [4], 6 > 4, 4 > 5, 5 > 11 [2].
void WorkflowManager::addLockedStartTransitions(int32_t first) {
    auto& m = stateMachine_;
    // Only two exits are added for the network check and the lock step. The network check's
    // offline edge is left to each mode, because the modes send offline runs to different states.
    m.addTransition(kStateInit, first, D);
    m.addTransition(first, kStateAcquireLocks, D);
    m.addTransition(kStateAcquireLocks, kStateShowAnotherInstallerRunningAlert, kEventLockHeld);
    m.addTransition(kStateAcquireLocks, kStateReadProxyCredentials, D);
    m.addTransition(kStateReadProxyCredentials, kStateCheckNetworkCondition, D);
    m.addTransition(kStateCheckNetworkCondition, kStateCheckUserLoggedIn, kEventContinue);
}

// Modes 0, 4 and 5 share one table; mode 4 runs the suite variants of states 30 and 38 and adds 22
// and 24, mode 5 runs downloadAndInstallOLV, cannot skip sign-in and adds 44.
void WorkflowManager::constructInstallWorkFlow() {
    // Both switches are read once here. Changing the configuration later does not reshape a table
    // that is already built.
    const bool skipLaunch = config_ && config_->isSkipLaunch();
    const bool skipOlvLaunch = config_ && config_->isSkipOlvLaunch();
    defineState(kStateInit, initState, NO_EVENT, WORKFLOW_START);
    defineLockedStartStates();
    defineState(kStateLaunchSelfFromKSBox, launchSelfFromKSBox, NO_EVENT, NO_EVENT);
    defineState(kStateShowSignInScreen, showSignInScreen, NO_EVENT, NO_EVENT);
    defineState(kStateCheckForPII, checkForPII, NO_EVENT, NO_EVENT);
    defineState(kStateShowPIIScreen, showPIIScreen, NO_EVENT, NO_EVENT);
    // The web-download install mode downloads OLV before installing it; the other modes only
    // install it.
    defineState(kStateInstallOLV, mode_ == ZeltInstallMode ? downloadAndInstallOLV : installOLV, OLV_INSTALL_START,
                OLV_INSTALL_END);
    defineState(kStateStoreDeviceTokenAndProxyCredentials, storeDeviceTokenAndProxyCredentials, NO_EVENT, NO_EVENT);
    defineState(kStateFetchFeaturesData, fetchFeaturesData, NO_EVENT, NO_EVENT);
    defineState(kStateReadMirelPreferences, readMirelPreferences, NO_EVENT, NO_EVENT);
    defineState(kStateInstallProduct, installProduct, PRODUCT_INSTALL_START, PRODUCT_INSTALL_END);
    defineState(kStateShowFinishScreen, mode_ == ESDSuiteMode ? showSuiteInstallFinishScreen : showInstallFinishScreen,
                NO_EVENT, NO_EVENT);
    defineState(kStateLaunchOLVInSilentMode, launchOLVInSilentMode, NO_EVENT, NO_EVENT);
    defineState(kStateLaunchProduct, launchProduct, NO_EVENT, NO_EVENT);
    defineState(kStateShowOptionScreen, mode_ == ESDSuiteMode ? showSuiteInstallOptionScreen : showInstallOptionScreen,
                NO_EVENT, NO_EVENT);
    defineState(kStateShowBrowserSignInScreen, showBrowserSignInScreen, SIGN_IN_START, NO_EVENT);
    defineState(kStateTerminate, terminateState, WORKFLOW_END, NO_EVENT);
    // The sign-in error alert exists only in the web-download mode, and the two suite states only
    // in suite mode.
    if (mode_ == ZeltInstallMode) defineState(kStateShowSignInErrorAlert, showSignInErrorAlert, NO_EVENT, NO_EVENT);
    if (mode_ == ESDSuiteMode) {
        defineState(kStateCheckConflictingProcess, checkConflictingProcess, NO_EVENT, NO_EVENT);
        defineState(kStateInstallProducts, installProducts, NO_EVENT, NO_EVENT);
    }

    auto& m = stateMachine_;
    addLockedStartTransitions(kStateLaunchAndElevateSelf);
    // An offline network check jumps to state 38, skipping sign-in, the token store and the
    // notice.
    m.addTransition(5, 38, kEventOffline);
    m.addTransition(11, 43, kEventNotSignedIn);
    m.addTransition(11, 20, kEventSignedIn);
    if (mode_ == ZeltInstallMode) {
        // Sign-in cannot be skipped: a failure shows the alert, whose retry starts the browser sign-in
        // again.
        m.addTransition(43, 20, kEventContinue);
        // Worked path: 43 offline > 44, then a retry gives 44 > 43. No edge leads past sign-in
        // except continue to 20.
        m.addTransition(43, 44, kEventOffline);
        m.addTransition(43, 14, kEventBrowserSignInFailed);
        m.addTransition(14, 44, kEventOffline);
        m.addTransition(14, 20, kEventContinue);
        m.addTransition(44, 43, kEventRetryBrowserSignIn);
    } else {
        // Outside the web-download mode, an offline result from either sign-in screen goes to 38.
        // A browser sign-in failure falls back to the embedded screen 14.
        m.addTransition(43, 38, kEventOffline);
        m.addTransition(43, 14, kEventBrowserSignInFailed);
        m.addTransition(43, 20, kEventContinue);
        m.addTransition(14, 20, kEventContinue);
        m.addTransition(14, 38, kEventOffline);
    }
    m.addTransition(20, 15, D);
    // State 15 goes to the notice screen 16 only on kEventShowPII. An already accepted notice goes
    // straight to 38, and 16 always continues to 38.
    m.addTransition(15, 16, kEventShowPII);
    m.addTransition(15, 38, kEventPIIAccepted);
    m.addTransition(16, 38, D);
    m.addTransition(38, 17, D);
    m.addTransition(17, 18, D);
    m.addTransition(18, 3, D);
    m.addTransition(3, 37, D);
    m.addTransition(37, 19, D);
    m.addTransition(19, 21, D);

    // With two products selected the path is 22 > 24 > 23 > 24 > 23 > 24. The last 24 leaves on
    // kEventNoSuiteProductRemains.
    if (mode_ == ESDSuiteMode) {
        // One pass of 24 > 23 per selected product; the suite finish screen always follows.
        m.addTransition(21, 22, D);
        m.addTransition(22, 24, D);
        m.addTransition(24, 23, kEventSuiteProductRemains);
        m.addTransition(23, 24, D);
        // Skipping the OLV launch joins the finish screen directly; otherwise state 34 runs first.
        if (skipOlvLaunch) {
            m.addTransition(24, 30, kEventNoSuiteProductRemains);
        } else {
            m.addTransition(24, 34, kEventNoSuiteProductRemains);
            m.addTransition(34, 30, D);
        }
    } else {
        // The same two switches shape the single-product end. For example, skipLaunch and
        // skipOlvLaunch together give 23 > finish screen.
        const int32_t launch = skipLaunch ? kStateShowFinishScreen : kStateLaunchProduct;
        m.addTransition(21, 23, D);
        if (skipOlvLaunch) {
            m.addTransition(23, launch, D);
        } else {
            m.addTransition(23, 34, D);
            m.addTransition(34, launch, D);
        }
    }
    // The finish screen leads to 35 only on kEventLaunchProduct. Any other code takes the default
    // edge to 45.
    m.addTransition(30, 35, kEventLaunchProduct);
    m.addTransition(30, 45, D);
    m.addTransition(35, 45, D);
}

// The web-download install table is the install table. Its differences come from the mode_ checks
// inside constructInstallWorkFlow.
void WorkflowManager::constructZeltProductInstallWorkflow() { constructInstallWorkFlow(); }

// The suite table is the install table as well, shaped by the ESDSuiteMode checks.
void WorkflowManager::constructSuiteWorkFlow() { constructInstallWorkFlow(); }

void WorkflowManager::constructUninstallWorkFlow() {
    defineState(kStateInit, initState, NO_EVENT, NO_EVENT);
    defineLockedStartStates();
    // In this mode the workflow start and end events belong to the uninstall state, not to init
    // and terminate.
    defineState(kStateUninstallProduct, uninstallProduct, WORKFLOW_START, WORKFLOW_END);
    defineState(kStateUninstallOLV, uninstallOLV, NO_EVENT, NO_EVENT);
    defineState(kStateShowUninstallFinishScreen, showUninstallFinishScreen, NO_EVENT, NO_EVENT);
    defineState(kStateShowUninstallPreferenceScreen, showUninstallPreferenceScreen, NO_EVENT, NO_EVENT);
    defineState(kStateTerminate, terminateState, NO_EVENT, NO_EVENT);

    auto& m = stateMachine_;
    addLockedStartTransitions(kStateLaunchAndElevateSelf);
    // Offline, not signed in and signed in all lead to 17, so sign-in never changes the uninstall
    // path.
    m.addTransition(5, 17, kEventOffline);
    m.addTransition(11, 17, kEventNotSignedIn);
    m.addTransition(11, 17, kEventSignedIn);
    m.addTransition(17, 39, D);
    m.addTransition(39, 28, D);
    m.addTransition(28, 29, D);
    m.addTransition(29, 32, D);
    m.addTransition(32, 37, D);
    m.addTransition(37, 45, D);
}

void WorkflowManager::constructUpdateWorkflow() {
    const bool skipUpdateInfo = config_ && config_->isSkipUpdateInfo();
    const bool skipOlvLaunch = config_ && config_->isSkipOlvLaunch();
    defineState(kStateInit, initState, NO_EVENT, WORKFLOW_START);
    defineLockedStartStates();
    defineState(kStateLaunchSelfAsHelper, launchSelfAsHelper, NO_EVENT, NO_EVENT);
    defineState(kStateCheckForUpdate, checkForUpdate, CHECK_FOR_UPDATE_START, NO_EVENT);
    defineState(kStateShowSignInScreen, showSignInScreen, NO_EVENT, NO_EVENT);
    defineState(kStateStoreDeviceTokenAndProxyCredentials, storeDeviceTokenAndProxyCredentials, NO_EVENT, NO_EVENT);
    defineState(kStateFetchFeaturesData, fetchFeaturesData, NO_EVENT, NO_EVENT);
    defineState(kStateInstallProductUpdate, installProductUpdate, PRODUCT_INSTALL_START, PRODUCT_INSTALL_END);
    defineState(kStateShowUpdateFinishScreen, showUpdateFinishScreen, NO_EVENT, NO_EVENT);
    defineState(kStateLaunchOLVInSilentMode, launchOLVInSilentMode, NO_EVENT, NO_EVENT);
    defineState(kStateLaunchProduct, launchProduct, NO_EVENT, NO_EVENT);
    defineState(kStateShowUpdateAvailableScreen, showUpdateAvailableScreen, UPDATE_AVAILABLE, NO_EVENT);
    defineState(kStateShowNoUpdateAvailableScreen, showNoUpdateAvailableScreen, NO_UPDATE_AVAILABLE, NO_EVENT);
    defineState(kStateShowBrowserSignInScreen, showBrowserSignInScreen, SIGN_IN_START, NO_EVENT);
    defineState(kStateTerminate, terminateState, WORKFLOW_END, NO_EVENT);

    // Without skipping the update information the run starts with an unelevated helper (state 2) and
    // elevates only after the user chose to update now.
    const int32_t first = skipUpdateInfo ? kStateLaunchAndElevateSelf : kStateLaunchSelfAsHelper;
    auto& m = stateMachine_;
    addLockedStartTransitions(first);
    m.addTransition(11, 43, kEventNotSignedIn);
    m.addTransition(11, 20, kEventSignedIn);
    // Here continue from sign-in goes to 37, while a signed-in user goes to 20. Offline returns to
    // the network check 5.
    m.addTransition(43, 37, kEventContinue);
    // The offline loop 43 > 5 > 11 > 43 ends once boundSignInFailures turns offline into continue.
    m.addTransition(43, 5, kEventOffline);
    m.addTransition(43, 14, kEventBrowserSignInFailed);
    m.addTransition(14, 37, kEventContinue);
    m.addTransition(14, 5, kEventOffline);
    m.addTransition(37, 19, D);
    m.addTransition(19, 20, D);
    m.addTransition(20, 12, D);
    // The update check branches only on these two codes. No update shows 41 and then ends at 45.
    m.addTransition(12, 41, kEventNoUpdate);
    m.addTransition(12, 40, kEventUpdateAvailable);
    m.addTransition(41, 45, D);
    // Skipping the information screen goes from 40 straight to 17. Otherwise only kEventUpdateNow
    // leaves 40, through the elevated launch 1.
    if (skipUpdateInfo) {
        m.addTransition(40, 17, D);
    } else {
        m.addTransition(40, 1, kEventUpdateNow);
        m.addTransition(1, 17, D);
    }
    m.addTransition(17, 25, D);
    if (skipOlvLaunch) {
        m.addTransition(25, 31, D);
    } else {
        m.addTransition(25, 34, D);
        m.addTransition(34, 31, D);
    }
    // The finish screen leads to 35 only on kEventLaunchProduct; every other code ends at 45.
    m.addTransition(31, 35, kEventLaunchProduct);
    m.addTransition(31, 45, D);
    m.addTransition(35, 45, D);
}

void WorkflowManager::constructPellarPackageDownloadWorkFlow() {
    // The package download mode takes no locks and has no sign-in. After the network check's
    // continue edge, the path is a single default chain to 45.
    defineState(kStateInit, initState, NO_EVENT, NO_EVENT);
    defineState(kStateReadProxyCredentials, readProxyCredentials, NO_EVENT, NO_EVENT);
    defineState(kStateCheckNetworkCondition, checkNetworkCondition, NO_EVENT, NO_EVENT);
    defineState(kStateShowMainScreen, showMainScreen, NO_EVENT, NO_EVENT);
    defineState(kStateStoreDeviceTokenAndProxyCredentials, storeDeviceTokenAndProxyCredentials, NO_EVENT, NO_EVENT);
    defineState(kStateCheckPackageURLValidity, checkPackageURLValidity, NO_EVENT, NO_EVENT);
    defineState(kStateDownloadPackage, downloadPackage, NO_EVENT, NO_EVENT);
    defineState(kStateShowDownloadFinishScreen, showDownloadFinishScreen, NO_EVENT, NO_EVENT);
    defineState(kStateShowOptionScreen, showDownloadPackageOptionScreen, NO_EVENT, NO_EVENT);
    defineState(kStateCheckDiskSpaceForPackage, checkDiskSpaceForPackage, NO_EVENT, NO_EVENT);
    defineState(kStateTerminate, terminateState, NO_EVENT, NO_EVENT);

    auto& m = stateMachine_;
    m.addTransition(0, 4, D);
    m.addTransition(4, 5, D);
    m.addTransition(5, 19, kEventContinue);
    m.addTransition(19, 26, D);
    m.addTransition(26, 38, D);
    m.addTransition(38, 17, D);
    m.addTransition(17, 42, D);
    m.addTransition(42, 27, D);
    m.addTransition(27, 33, D);
    m.addTransition(33, 45, D);
}

int32_t WorkflowManager::boundSignInFailures(int32_t state, int32_t code) {
    // Only offline codes from the two sign-in states in update mode are counted. Every other code
    // passes through unchanged.
    if (mode_ != ESDUpdateMode || code != kEventOffline ||
        (state != kStateShowSignInScreen && state != kStateShowBrowserSignInScreen))
        return code;
    // The counter is raised before the comparison and is never reset here. The call that brings it
    // up to kMaxFailedSignIns is the first to return continue, and every later offline sign-in
    // also returns continue.
    if (++failedSignIns_ < kMaxFailedSignIns) return code;
    orlex::core::CoreLog(40, "WorkflowManager", "Sign-in failed %d times; the update goes on without sign-in.",
                         failedSignIns_);
    return kEventContinue;
}
