/*
 * Runs the parent instance's workflow as a state machine on its own thread, and turns messages
 * from the view and the helper instance into codes, flags and texts that the states read. The
 * thread body waits for the view's first answer, builds the mode's table and then loops: each
 * state returns a code, boundSignInFailures may replace it, the machine moves on, and both sides
 * of the move go to analytics. handleMessage runs on other threads: it writes atomics or
 * lock-guarded texts first, then sets the user-action or helper-action event that the waiting
 * state blocks on. A cancellation, a reported generic error or a lost helper link stops the loop
 * after the current state; the locks are then released and the terminate state sends "quit". The
 * destructor sets destroying_, wakes both waits and joins the threads before it frees the events.
 */
#include "workflow/WorkflowManager.h"

#include "analytics/AnalyticsManager.h"
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/MessageData.h"
#include "core/ProgressManager.h"
#include "platform/PlatformSettings.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"
#include "workflow/WorkflowStates.h"

#include <mutex>

using orlex::core::CoreLog;

namespace {

// Every CoreLog call in this file passes this component name.
constexpr const char* kComponent = "WorkflowManager";
constexpr const char* kLockKeyFileSetting = "installer_lock_key_file";
// nativeLockType and nativeLockName also compare lockKeyFile_ to this exact string, so only this
// value selects the temp lock type and a null name.
constexpr const char* kDefaultLockKeyFile = "/tmp";
// How often a wait on the helper looks at its link.
constexpr long long kLinkCheckMs = 100;

// Guards gTiming, which is file-static and so shared by every WorkflowManager in the process.
std::mutex gTimingLock;
WorkflowManager::Timing gTiming;

// A setting that is present but empty also falls back to the default, so lockKeyFile_ is never
// empty.
std::string LockKeyFileSetting() {
    std::string keyFile = tavix::platform::PlatformSettings::instance().get(kLockKeyFileSetting, kDefaultLockKeyFile);
    return keyFile.empty() ? std::string(kDefaultLockKeyFile) : keyFile;
}

// The value of an XPath query of a parsed message, empty when absent.
std::string ValueOf(TavixUtils::XMLParser1& parser, bool parsed, const std::string& query) {
    std::string value;
    // When the data did not parse, the query is not run, so every field the handlers read comes
    // back empty.
    if (parsed) parser.stringValueForXQuery(query, value);
    return value;
}

// The states whose retry runs the state again, and those whose retry asks the engine to go on.
bool RetryRunsStateAgain(int32_t state) {
    // handleRetryClicked checks this list before RetryGoesToEngine; the two lists share no state.
    switch (state) {
    case kStateLaunchAndElevateSelf:
    case kStateLaunchSelfAsHelper:
    case kStateCheckNetworkCondition:
    case kStateShowSignInScreen:
    case kStateCheckConflictingProcess:
    case kStateDownloadPackage:
    case kStateCheckDiskSpaceForPackage:
    case kStateShowBrowserSignInScreen:
        return true;
    default:
        return false;
    }
}

// The screens that end a run: their only answers are launching the product and closing.
bool IsFinishScreen(int32_t state) {
    // Only the cancelClicked handler uses this, to tell the closing of a finish screen apart from
    // a cancellation.
    return state == kStateShowFinishScreen || state == kStateShowUpdateFinishScreen ||
           state == kStateShowUninstallFinishScreen || state == kStateShowDownloadFinishScreen;
}

// In these states a retry is forwarded to the helper as "retryKSProduct" with fresh proxy details,
// and the workflow thread is not woken.
bool RetryGoesToEngine(int32_t state) {
    return state == kStateCheckForUpdate || state == kStateInstallProduct || state == kStateInstallProductUpdate ||
           state == kStateUninstallProduct;
}

} // namespace

// Affects every later GetTiming call in the process, including calls made by managers that already
// exist.
void WorkflowManager::SetTiming(const Timing& timing) {
    std::lock_guard<std::mutex> guard(gTimingLock);
    gTiming = timing;
}

// Copies the stored values and then overlays four settings, each read with the current value as
// its fallback. The settings are looked up again on every call, so a changed setting takes effect
// on the next read.
WorkflowManager::Timing WorkflowManager::GetTiming() {
    Timing timing;
    {
        // The lock covers only the copy, so the settings lookups below run without holding
        // gTimingLock.
        std::lock_guard<std::mutex> guard(gTimingLock);
        timing = gTiming;
    }
    auto& settings = tavix::platform::PlatformSettings::instance();
    timing.launchPauseMs = static_cast<int>(settings.getInt("workflow_launch_pause_ms", timing.launchPauseMs));
    timing.featureRequestTimeoutSec =
        static_cast<int>(settings.getInt("workflow_feature_timeout_s", timing.featureRequestTimeoutSec));
    timing.packagePollMs = static_cast<int>(settings.getInt("workflow_package_poll_ms", timing.packagePollMs));
    timing.forcedRetryStepMs =
        static_cast<int>(settings.getInt("workflow_force_retry_step_ms", timing.forcedRetryStepMs));
    return timing;
}

// Members are initialised in declaration order. lockKeyFile_ comes before the three locks, so
// nativeLockType and nativeLockName already see the resolved key file when brekLock_ and
// olvInstallationLock_ are built.
WorkflowManager::WorkflowManager(ConfigXml* config, ApplicationMode mode, MessageGateway* gateway,
                                 AnalyticsManager* analytics, ESDMetaData* productModel)
    : WorkFlowBase(gateway), config_(config), productModel_(productModel), mode_(mode), analytics_(analytics),
      userActionEvent_(TavixUtils::EventUtils::CreateEvnt()), helperActionEvent_(TavixUtils::EventUtils::CreateEvnt()),
      lockKeyFile_(LockKeyFileSetting()), bootstrapperLock_(kBootstrapperLockKey, lockKeyFile_),
      brekLock_(kBrekLockKey, 1, nativeLockType(), nativeLockName()),
      olvInstallationLock_(kOlvInstallationLockKey, 1, nativeLockType(), nativeLockName()) {
    // A missing model gives login workflow 0, and a missing config gives an empty environment.
    profileWrapper_.initializeProfileWrapper(productModel_ ? productModel_->getLoginWorkflow() : 0,
                                             config_ ? config_->getEnvironment() : std::string());
    // Passes the address of the member profileWrapper_ to analytics.
    if (analytics_) analytics_->setUserProfile(&profileWrapper_);
    // Built last because it needs the mode, the gateway, analytics and the model, all of which are
    // set above.
    progressManager_ = std::make_unique<ProgressManager>(mode_, gateway_, analytics_, productModel_);
}

WorkflowManager::~WorkflowManager() {
    // A thread still waiting for an answer that will not come any more is woken and told to stop; it
    // sends nothing more once the object is going away.
    destroying_.store(true);
    // This makes runEnding true, so the loop stops after its current state and trackStateInEts
    // sends nothing more.
    cancelled_.store(true);
    // Both events are set because the handler cannot tell which one a state is waiting on.
    // waitHelperAction also rechecks destroying_ between its slices.
    signalHelperAction();
    signalUserAction();
    // The workflow thread must be joined before the events and progressManager_ are freed below,
    // because it still uses them.
    joinWorkflowThread();
    if (launchThread_.joinable()) launchThread_.join();
    // The download thread is waited for only if it was ever started, which is when it has a
    // non-zero handle.
    if (packageDownloadThread_.getHandle() != 0) packageDownloadThread_.waitForFinish();
    // Reset only after every thread that reports progress has stopped.
    progressManager_.reset();
    TavixUtils::EventUtils::DestroyEvent(userActionEvent_);
    TavixUtils::EventUtils::DestroyEvent(helperActionEvent_);
    userActionEvent_ = nullptr;
    helperActionEvent_ = nullptr;
}

// The comparison is exact: for example, a setting of "/tmp/" does not match and gets the path
// type.
TavixUtils::LockType WorkflowManager::nativeLockType() const {
    // Any type but the two named ones makes the name the key file's full path.
    return lockKeyFile_ == kDefaultLockKeyFile ? TavixUtils::kLockTypeTemp : static_cast<TavixUtils::LockType>(2);
}

const char* WorkflowManager::nativeLockName() const {
    // The returned pointer points into lockKeyFile_ and stays valid while this object lives and
    // that string is not changed.
    return lockKeyFile_ == kDefaultLockKeyFile ? nullptr : lockKeyFile_.c_str();
}

// ---- texts shared between threads

std::string WorkflowManager::readText(const std::string& field) const {
    // The copy is returned while the lock is still held, so a concurrent writeText cannot tear the
    // value.
    std::lock_guard<std::mutex> guard(textsLock_);
    return field;
}

void WorkflowManager::writeText(std::string& field, const std::string& value) {
    std::lock_guard<std::mutex> guard(textsLock_);
    field = value;
}

std::string WorkflowManager::proxyUserName() const { return readText(proxyUserName_); }
std::string WorkflowManager::proxyPassword() const { return readText(proxyPassword_); }

// Both fields are written in one hold of the lock.
void WorkflowManager::setProxyCredentials(const std::string& userName, const std::string& password) {
    std::lock_guard<std::mutex> guard(textsLock_);
    proxyUserName_ = userName;
    proxyPassword_ = password;
}

std::string WorkflowManager::rememberProxy() const { return readText(rememberProxy_); }
// rememberProxy_ starts as "false", and updateProxy treats only the exact text "true" as yes.
void WorkflowManager::setRememberProxy(const std::string& value) { writeText(rememberProxy_, value); }
std::string WorkflowManager::updateInfo() const { return readText(updateInfo_); }
void WorkflowManager::setUpdateInfo(const std::string& value) { writeText(updateInfo_, value); }
std::string WorkflowManager::conflictingProcessReply() const { return readText(conflictingProcessReply_); }
void WorkflowManager::setConflictingProcessReply(const std::string& value) {
    writeText(conflictingProcessReply_, value);
}
std::string WorkflowManager::featuresData() const { return readText(featuresData_); }
void WorkflowManager::setFeaturesData(const std::string& value) { writeText(featuresData_, value); }

// ---- product cursor

SingleProductData* WorkflowManager::cursorProduct() const {
    // The cursor is read once. -1 (before the run) and any position at or past the count give
    // null; for example, with 3 products, position 3 gives null.
    const long position = productCursor_.load();
    if (!productModel_ || position < 0 || static_cast<size_t>(position) >= productModel_->productCount())
        return nullptr;
    return (productModel_->begin() + position)->get();
}

// With no model, the cursor is left unchanged.
void WorkflowManager::advanceProductCursor() {
    if (!productModel_) return;
    const long count = static_cast<long>(productModel_->productCount());
    long position = productCursor_.load();
    // A failed compare_exchange reloads position and the test runs again, so concurrent calls
    // never carry the cursor past count. For example, with count 2, position 1 becomes 2, and a
    // second call sees 2 and does nothing.
    while (position < count && !productCursor_.compare_exchange_weak(position, position + 1)) {
    }
}

// ---- events

void WorkflowManager::waitUserAction() {
    // The destructor sets this event, so the wait returns during teardown; runStates checks
    // destroying_ right after its first wait.
    if (TavixUtils::EventUtils::WaitforEvent(userActionEvent_, -1) == TavixUtils::kWaitFailed)
        CoreLog(50, kComponent, "%s", "Failed to wait for user action event");
}

void WorkflowManager::waitHelperAction() {
    // Checked in slices: a helper that is gone answers nothing, and its end sets no event.
    while (!destroying_.load() && !helperLost()) {
        // A time-out result loops back to check the link again.
        const int result = TavixUtils::EventUtils::WaitforEvent(helperActionEvent_, kLinkCheckMs);
        if (result == TavixUtils::kWaitSignaled) return;
        if (result == TavixUtils::kWaitFailed) {
            CoreLog(50, kComponent, "%s", "Failed to wait for helper action event");
            return;
        }
    }
}

bool WorkflowManager::helperLost() {
    // Once the flag is latched, the gateway is not queried again.
    if (helperLost_.load()) return true;
    // Active: linked and not ended on purpose (an ended link is marked inactive before "quit").
    if (!gateway_ || !gateway_->isActive() || gateway_->isConnected()) return false;
    // The exchange makes only the first thread to see the loss write the log line.
    if (!helperLost_.exchange(true))
        CoreLog(50, kComponent, "%s", "The link to the helper instance is lost; no answer will come from it.");
    return true;
}

// Unlike waitHelperAction, these timed forms do not check the link.
bool WorkflowManager::waitUserActionFor(long long timeoutMs) {
    return TavixUtils::EventUtils::WaitforEvent(userActionEvent_, timeoutMs) == TavixUtils::kWaitSignaled;
}

bool WorkflowManager::waitHelperActionFor(long long timeoutMs) {
    return TavixUtils::EventUtils::WaitforEvent(helperActionEvent_, timeoutMs) == TavixUtils::kWaitSignaled;
}

void WorkflowManager::signalUserAction() { TavixUtils::EventUtils::SetEvnt(userActionEvent_); }

void WorkflowManager::signalHelperAction() { TavixUtils::EventUtils::SetEvnt(helperActionEvent_); }

// ---- the thread body

void WorkflowManager::trackStateInEts(int32_t state, int32_t position) {
    // Nothing is reported after a cancellation, and the destructor also sets cancelled_.
    if (!analytics_ || cancelled_.load()) return;
    analytics_->trackBootstrapperState(state, static_cast<BootstrapperStatePos>(position));
    CoreLog(20, kComponent, "Sent state transition event with current state: %d, current state pos: %d.", state,
            position);
}

void WorkflowManager::endRunWithGenericError() {
    // Set first so that runEnding holds and both the catch block and the check after the loop see
    // that the error was already sent.
    failed_.store(true);
    std::string error;
    getMessageXMLForError(error, 1, false, "", "");
    sendMessage(VIEW, "genericError", error);
    // Whatever the view answers is ignored; failed_ ends the run.
    waitUserAction();
}

void WorkflowManager::runWorkFlowThread() {
    runStates();
    // Set on every return path of runStates, including the early ones.
    ended_.store(true);
}

void WorkflowManager::runStates() {
    try {
        // Ends on "UILoaded" or "uiLoadError", since both set the user-action event.
        waitUserAction();
        // Torn down before the view loaded: the thread returns without sending "quit".
        if (destroying_.load()) return;
        if (uiLoadFailed_.load()) {
            CoreLog(50, kComponent, "%s", "The view could not be loaded; the run ends.");
            // No state has run yet, so this ends the run before constructWorkFlow.
            WorkflowStates::terminateState(this);
            return;
        }
        constructWorkFlow();
        // Set before the loop; terminateState clears it, and that is how a finished run leaves the
        // loop.
        running_.store(true);
        // The download mode leaves the cursor at -1 and does not set a current product.
        if (mode_ != PellarPackageDownloadMode) {
            productCursor_.store(0);
            if (productModel_) productModel_->setCurrentProduct(cursorProduct());
        }
        // The products' shares of the suite's progress: set again when the options screen changes the
        // selection; a run without that screen (silent) must not count every product in full.
        if (mode_ == ESDSuiteMode && productModel_) productModel_->adjustProgressContributions();
        // The machine starts at the init state, whose function only returns the default code.
        stateMachine_.setCurrentState(kStateInit);
        int32_t previous = kStateInit;
        while (running_.load() && !runEnding()) {
            // Reset before each state, so a code that a handler stored for an earlier state does
            // not steer this one.
            eventCode_.store(kEventDefault);
            const int32_t state = stateMachine_.getCurrentState();
            int32_t code = stateMachine_.executeCurrentState(this);
            // The state was the terminate state (or anything that cleared running_), so no move is
            // taken or reported.
            if (!running_.load()) break;
            // kEventRunAgain runs the same state again with no analytics event. When the run is
            // ending, the loop condition exits on the next check.
            if (code == kEventRunAgain || runEnding()) continue;
            code = boundSignInFailures(state, code);
            // For example, if state 14 returns 3, analytics gets (14, left), the machine follows
            // the edge keyed 3, and analytics then gets the new state as entered.
            trackStateInEts(previous, STATE_LEFT);
            stateMachine_.goToNextState(code);
            previous = stateMachine_.getCurrentState();
            trackStateInEts(previous, STATE_ENTERED);
        }
    } catch (...) {
        CoreLog(50, kComponent, "The workflow failed in state %d.", stateMachine_.getCurrentState());
        // No message goes to the view while the object is being destroyed.
        if (destroying_.load()) return;
        // A state that throws after the error was already reported does not send it a second time.
        if (!failed_.load()) endRunWithGenericError();
    }
    if (destroying_.load()) return;
    // A lost helper the view has not answered for yet (a cancellation has its answer): the run ends
    // with the error, after the view has it.
    if (helperLost_.load() && !cancelled_.load() && !failed_.load()) endRunWithGenericError();
    // The loop stopped because of runEnding rather than the terminate state, so the locks are
    // released and the terminate state is run here.
    if (runEnding()) {
        WorkflowStates::releaseLocks(this);
        WorkflowStates::terminateState(this);
    }
}

// ---- messages

void WorkflowManager::reportProductProgress(int productProgress, int coreProgress, const std::string& data) {
    // ksInstallProgress puts its percentage in the product slot and olvInstallProgress puts it in
    // the core slot, with -1 in the other slot in both cases.
    if (progressManager_) progressManager_->normalizeAndUpdateProgress(productProgress, coreProgress, data);
}

void WorkflowManager::finishCurrentProduct(bool reportProgress, bool skipped, const std::string& data) {
    if (reportProgress) reportProductProgress(100, -1, data);
    // The flag is set on the model's current product, not on cursorProduct; the cursor moves
    // afterwards either way.
    if (SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr) {
        if (skipped)
            product->isSkipped.store(true);
        else
            product->isCompleted.store(true);
    }
    advanceProductCursor();
}

// Runs on the thread that delivers the message. The data is parsed once and shared by the value
// lambdas, and a name that matches no branch is ignored.
void WorkflowManager::handleMessage(const std::string& name, const std::string& data) {
    TavixUtils::XMLParser1 parser;
    const bool parsed = !data.empty() && parser.initWithXMLString(data);
    auto value = [&](const char* query) { return ValueOf(parser, parsed, query); };
    auto progressOf = [&]() { return StringUtils::NativeStringToInt(value("/messageData/progressPercentage")); };

    if (name == "UILoaded") {
        signalUserAction();
    } else if (name == "uiLoadError") {
        // The flag is stored before the signal, so runStates sees it as soon as its first wait
        // returns.
        uiLoadFailed_.store(true);
        signalUserAction();
    } else if (name == "proxyAlertLoginButtonClicked") {
        // The credentials are stored first, because updateProxy reads them back through the locked
        // getters, and the retry is dispatched after that.
        setProxyCredentials(value("/messageData/userName"), value("/messageData/password"));
        setRememberProxy(value("/messageData/rememberMe"));
        updateProxy();
        handleRetryClicked();
    } else if (name == "signInComplete") {
        profileWrapper_.saveDeviceTokenAndGetUserProfile(value("/messageData/deviceToken"));
        if (analytics_) analytics_->createAndSendEvent(SIGN_IN_COMPLETE);
        signalUserAction();
    } else if (name == "browserSignInComplete") {
        profileWrapper_.fetchAndSaveDeviceTokenFromCode(value("/messageData/code"));
        if (analytics_) analytics_->createAndSendEvent(SIGN_IN_COMPLETE);
        signalUserAction();
    } else if (name == "signInError") {
        // "proxyError" is kept apart from every other error type; all the others count as offline
        // and turn analytics off.
        if (value("/messageData/errorType") == "proxyError") {
            eventCode_.store(kEventProxyError);
        } else {
            eventCode_.store(kEventOffline);
            if (analytics_) analytics_->setAnalyticsStatus(false);
        }
        signalUserAction();
    } else if (name == "browserSignInError") {
        if (value("/messageData/errorType") == "browserSignInFail") {
            eventCode_.store(kEventBrowserSignInFailed);
        } else {
            if (analytics_ && (mode_ == ESDProductMode || mode_ == ESDSuiteMode))
                analytics_->createAndSendEvent(SIGN_IN_FAILED_WORKFLOW_CONTINUE);
            eventCode_.store(kEventOffline);
            if (analytics_) analytics_->setAnalyticsStatus(false);
        }
        signalUserAction();
    } else if (name == "piiContinueButtonClicked") {
        const std::string label = value("/messageData/consentButtonLabel");
        // An empty label saves no preference, but the wait still ends.
        if (!label.empty()) WorkflowStates::savePIIPreference(*this, label);
        signalUserAction();
    } else if (name == "installOptionsContinueClicked") {
        applyInstallOptions(value("/messageData/installLocation"), value("/messageData/installLanguage"));
        signalUserAction();
        // The analytics event goes out after the workflow thread has already been woken.
        if (analytics_) analytics_->createAndSendInstallOptionsContinueEvent(INSTALL_OPTIONS_CONTINUE_CLICKED);
    } else if (name == "suiteOptionsContinueClicked") {
        applyInstallOptions(value("/messageData/installLocation"), value("/messageData/installLanguage"));
        // Each product looks up a node whose name comes from "code-platform-version"; for example,
        // a product "X", "win", "1.0" reads .../productDetails/ followed by
        // MessageDataNodeName("X-win-1.0") and then /isSelected. A missing node leaves that
        // product's selection unchanged.
        if (parsed && productModel_) {
            for (const auto& product : *productModel_) {
                const std::string node = MessageDataNodeName(product->getQadraCode() + "-" + product->getPlatform() +
                                                             "-" + product->getVantelVersion());
                void* selected = parser.getNodeForXQuery("/messageData/productDetails/" + node + "/isSelected");
                std::string text;
                if (selected && parser.getNodeXMLString(selected, text)) product->setIsSelected(text);
            }
            // The shares are recomputed after the selection changes.
            productModel_->adjustProgressContributions();
        }
        signalUserAction();
        if (analytics_) analytics_->createAndSendInstallOptionsContinueEvent(INSTALL_OPTIONS_CONTINUE_CLICKED);
    } else if (name == "downloadOptionsContinueClicked") {
        const std::string location = value("/messageData/downloadLocation");
        // An empty location keeps the configured download location.
        if (!location.empty() && config_) config_->setPackageDownloadLocation(location);
        signalUserAction();
    } else if (name == "olvInstallError" || name == "olvUninstallError" || name == "viZadavivEzror" ||
               name == "ksUninstallError" || name == "ksCheckForUpdateError" || name == "ksLaunchError" ||
               name == "launchSelfError") {
        // These errors are forwarded to the view with their data unchanged.
        sendMessage(VIEW, name, data);
        // A failed launch sends no "ksLaunchComplete": its error ends the launch's wait.
        if (name == "ksLaunchError") signalHelperAction();
    } else if (name == "ksInstallProgress") {
        reportProductProgress(progressOf(), -1, data);
    } else if (name == "ksInstallComplete" || name == "thirdPartyInstallComplete") {
        // Progress 100 is reported before the product is marked done and the cursor moves on.
        finishCurrentProduct(true, false, data);
        signalHelperAction();
    } else if (name == "ksUninstallComplete") {
        // An uninstall reports no progress for the product.
        finishCurrentProduct(false, false, data);
        signalHelperAction();
    } else if (name == "skipClicked") {
        // A skip also reports 100, so the overall progress still reaches its end.
        finishCurrentProduct(true, true, data);
        signalHelperAction();
    } else if (name == "keepUninstallPreferencesClicked") {
        keepUserPreferences_.store(true);
        signalUserAction();
    } else if (name == "removeUninstallPreferencesClicked") {
        keepUserPreferences_.store(false);
        signalUserAction();
    } else if (name == "ksLaunchComplete") {
        signalHelperAction();
    } else if (name == "ksLaunchProduct") {
        eventCode_.store(kEventLaunchProduct);
        signalUserAction();
    } else if (name == "suiteProductLaunchClicked") {
        startLaunch(value("/messageData/QadraCode"), value("/messageData/VantelVersion"),
                    value("/messageData/Platform"));
    } else if (name == "olvInstallProgress") {
        reportProductProgress(-1, progressOf(), data);
    } else if (name == "olvInstallComplete" || name == "olvUninstallComplete") {
        signalHelperAction();
    } else if (name == "locationRetryClicked") {
        // Unlike applyInstallOptions, an empty location is passed on as it is.
        if (config_) config_->setProductInstallLocation(value("/messageData/installLocation"));
        // The code is stored before the helper event is set, so the state that wakes reads
        // kEventRunAgain and runs again.
        eventCode_.store(kEventRunAgain);
        signalHelperAction();
    } else if (name == "retryClicked") {
        handleRetryClicked();
    } else if (name == "cancelClicked") {
        // The quitting screen is requested before the workflow thread is woken.
        sendMessage(VIEW, "showQuittingScreen", "");
        // Closing a finish screen (the views send "cancelClicked" for it) ends a finished run: the
        // screen's own edge leads on to the end state, and the end of the workflow is reported.
        if (IsFinishScreen(stateMachine_.getCurrentState())) {
            CoreLog(30, kComponent, "%s", "Finish screen closed; the workflow ends.");
        } else {
            // A state waiting on the helper wakes through the helper event, and a state waiting on
            // the view wakes through the user signal below.
            cancelled_.store(true);
            signalHelperAction();
        }
        signalUserAction();
    } else if (name == "ksCancelComplete") {
        signalHelperAction();
    } else if (name == "updateNowClicked") {
        eventCode_.store(kEventUpdateNow);
        signalUserAction();
    } else if (name == "noUpdateAvailable") {
        eventCode_.store(kEventNoUpdate);
        signalHelperAction();
    } else if (name == "updateIsAvailable") {
        // The update info is stored before the code and the signal, so the state has it when it
        // wakes.
        setUpdateInfo(value("/messageData/updateInfo"));
        eventCode_.store(kEventUpdateAvailable);
        signalHelperAction();
    } else if (name == "thirdPartyInstallError") {
        sendMessage(VIEW, name, data);
    } else if (name == "thirdPartyLaunchComplete" || name == "thirdPartyLaunchError") {
        signalHelperAction();
    } else if (name == "conflictingProcessRunning") {
        // The whole message data is kept as the reply, not a single field.
        setConflictingProcessReply(data);
        signalHelperAction();
    } else if (name == "conflictingProcessNotRunning" || name == "launchedSelfFromKSBoxSuccessful") {
        signalHelperAction();
    }
}

void WorkflowManager::startLaunch(const std::string& qadraCode, const std::string& vantelVersion,
                                  const std::string& platform) {
    // The exchange claims the launch atomically, so a second click sees true and returns.
    if (destroying_.load() || launching_.exchange(true)) {
        CoreLog(30, kComponent, "%s", "A product launch is in progress; the launch request is ignored.");
        return;
    }
    // The previous launch has ended (launching_ was clear): its thread is joined at once.
    if (launchThread_.joinable()) launchThread_.join();
    // The strings are captured by value because the caller's references end when this call
    // returns.
    launchThread_ = std::thread([this, qadraCode, vantelVersion, platform] {
        try {
            WorkflowStates::launchProductEx(*this, qadraCode, vantelVersion, platform);
        } catch (...) {
            CoreLog(50, kComponent, "%s", "The product launch failed.");
        }
        // Cleared even when launchProductEx throws, so a later click can start a new launch.
        launching_.store(false);
    });
}

void WorkflowManager::applyInstallOptions(const std::string& location, const std::string& language) {
    // With no config, every option is dropped; an empty value leaves that option as it is.
    if (!config_) return;
    if (!location.empty()) config_->setProductInstallLocation(location);
    if (!language.empty()) config_->setProductInstallLanguage(language);
}

// Reads the state on the message thread. In any state outside the three branches below, the retry
// is ignored.
void WorkflowManager::handleRetryClicked() {
    const int32_t state = stateMachine_.getCurrentState();
    if (RetryRunsStateAgain(state)) {
        eventCode_.store(kEventRunAgain);
        signalUserAction();
    } else if (RetryGoesToEngine(state)) {
        // Starts from an empty DriverInfo element. The proxy details are added, the result is
        // wrapped as "driverXMLData", and it is sent to the helper.
        std::string driverXml = "<DriverInfo></DriverInfo>";
        WorkflowStates::addProxyDetailsInDriverXml(*this, driverXml);
        std::string data;
        getMessageXMLForData(data, "driverXMLData", driverXml);
        sendMessage(IPC_PEER, "retryKSProduct", data);
    } else if (state == kStateShowSignInErrorAlert) {
        eventCode_.store(kEventRetryBrowserSignIn);
        signalUserAction();
    }
}

void WorkflowManager::updateProxy() {
    const std::string userName = proxyUserName();
    const std::string password = proxyPassword();
    // Only the exact text "true" counts as remembering the proxy.
    const bool remember = rememberProxy() == "true";
    profileWrapper_.setProxyDetails(userName, password, remember);
    if (analytics_) analytics_->setProxy(userName, password);

    TavixUtils::XMLParser1 doc;
    void* root = nullptr;
    std::string data;
    // If the parse or the root lookup fails, data stays empty and "setProxyCredentials" is still
    // sent with it.
    if (doc.initWithXMLString("<messageData></messageData>") && doc.getRootNode(root)) {
        doc.addChildToNode("proxyUserName", userName, root);
        doc.addChildToNode("proxyPassword", password, root);
        doc.getXMLString(data);
    }
    sendMessage(VIEW, "setProxyCredentials", data);
    // The credentials are also written into the config under these two keys.
    if (config_) {
        config_->setValueForKey("proxyUserName", userName);
        config_->setValueForKey("proxyPassword", password);
    }
}

// ---- states 0 and 45

namespace WorkflowStates {

int32_t initState(void*) { return kEventDefault; }

// Clearing running_ ends the thread loop after this state returns.
int32_t terminateState(void* context) {
    auto* manager = static_cast<WorkflowManager*>(context);
    manager->setRunning(false);
    // Packets and link errors after this point (the helper's exit after "quit") are not the run's.
    if (MessageGateway* gateway = manager->gateway()) gateway->markInactive();
    // "quit" goes to the view first and then to the helper, after the link has been marked
    // inactive.
    manager->sendMessage(VIEW, "quit", "");
    manager->sendMessage(IPC_PEER, "quit", "");
    return kEventDefault;
}

// Logs the name and returns kStateUnavailable to the machine as this state's code.
int32_t unavailableState(const char* name) {
    CoreLog(50, kComponent, "The state %s is not available in this build.", name);
    return kStateUnavailable;
}

} // namespace WorkflowStates
