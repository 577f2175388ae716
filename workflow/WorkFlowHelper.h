// The workflow of the elevated helper instance (application mode 3). It links to the parent over the
// gateway's pipe link as the launched side, takes the parent's requests on the pipe listener thread
// and runs each on one of four worker threads (desktop application, product, control, third party),
// answering with progress, completion and error messages (target IPC_PEER). runWorkFlowThread runs on
// the main thread: connect, wait for "quit", join the workers, return.
//
// Requests, their thread and answers:
//   "installOLV", "downloadAndInstallOLV", "uninstallOLV"         desktop-app thread
//   "installKSProduct", "uninstallKSProduct", "installKSUpdate",
//   "getAvailableUpdate", "checkConflictingProcess"                 product thread
//   "cancelKSProduct", "retryKSProduct", "launchKSProduct"          control thread
//   "installThirdPartyProduct", "launchThirdPartyProduct"           third-party thread
//   "launchSelfFromKSBox"                                           pipe listener thread, to the end
//   "quit"                                                          sets the quit event
// Names are compared exactly; anything else is ignored. Every error message carries the data of
// getMessageXMLForError with the failure's code (a KSBSException's code, 1 for any other exception),
// not resumable, no link or detail, unless an operation says otherwise.
//
// Threads and sharing:
// - Each worker slot keeps every thread it started until it is joined: a finished thread is joined
//   before the slot starts the next one, and quit joins all of them (the third-party slot too, after
//   a running third-party launch has been told to stop waiting: quitRequested()).
// - The current request, the current engine action, the failed-or-cancelled flag and the last
//   desktop-app percentage are shared between threads and read through the accessors below.
// - KSIM is held across control-thread calls: a call into the loaded library from the control thread
//   (cancel, retry) holds ksimCallLock_ shared from its "is it loaded" check until the call returns
//   (never across a wait); unloadKSIM takes it exclusively, so the library is never unloaded while a
//   call is inside it. The engine's own threads have stopped calling back once lvim_endWorkflow (or
//   the library's unload) has returned.
// - Waits for an engine end record go through waitForOperationEvent: no limit while the pipe link is
//   up; once the link is gone the wait ends after Timing::linkGoneWaitMs. A cancel waits for the
//   cancelled operation at most Timing::cancelWaitMs.
// - The parent gone (its end of the link closed, also by its death): nobody will answer an engine
//   error that waits for retry, skip or cancel, nor send "quit". The main thread stops waiting for
//   "quit", cancels the running engine operation (waiting for it at most Timing::linkGoneWaitMs), joins
//   the workers and ends the instance with code 1.
//
// The desktop-app, product and third-party operations live in WorkFlowHelperOLV.cpp,
// WorkFlowHelperKS.cpp, WorkFlowHelperThirdParty.cpp; each throws KSBSException on failure.
// Log lines use the component "WorkFlowHelper".
#pragma once

#include "core/ApplicationMode.h"
#include "utility/EventUtils.h"
#include "utility/NativeLibrary.h"
#include "utility/NativeThread.h"
#include "workflow/OLVApplicationInfo.h"
#include "workflow/WorkFlowBase.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <string>

class ConfigXml;
// Binary records exchanged with the engine libraries (defined with their entry points).
struct CallBackInfo;
struct LVIMCallBackInfo;

class WorkFlowHelper : public WorkFlowBase {
public:
    // Waits of the helper instance; tests shorten them.
    struct Timing {
        // How long an engine end record is still awaited once the pipe link is gone.
        long long linkGoneWaitMs = 60000;
        // How long a cancel waits for the cancelled operation to end.
        long long cancelWaitMs = 600000;
        // Slice of the waits that watch the link or the quit request.
        long long pollMs = 100;
    };
    static void SetTiming(const Timing& timing);
    static Timing GetTiming();
    // The waits from the platform settings "helper_link_gone_wait_ms", "helper_cancel_wait_ms" and
    // "helper_poll_ms" (defaults as above).
    static Timing TimingFromSettings();

    // One worker slot: every thread it started, joined before reuse (when finished) and at quit.
    class WorkerThread {
    public:
        WorkerThread();
        ~WorkerThread();
        WorkerThread(const WorkerThread&) = delete;
        WorkerThread& operator=(const WorkerThread&) = delete;

        // Joins the finished threads, then starts procedure(argument) on a new one. False when the
        // thread cannot be created.
        bool start(TavixUtils::NativeThreadProc procedure, void* argument);
        // True while a thread of this slot has not yet been joined.
        bool hasThread();
        // Joins every thread of the slot.
        void joinAll();

    private:
        struct Entry;
        static void Run(void* entry);
        void joinFinished();

        std::mutex mutex_;
        std::list<std::unique_ptr<Entry>> threads_;
    };

    WorkFlowHelper(ConfigXml* config, ApplicationMode mode, MessageGateway* gateway);
    ~WorkFlowHelper() override;

    void runWorkFlowThread() override;
    void handleMessage(const std::string& name, const std::string& data) override;

    // Starts the shared runtime folder's copy of Install under a new pipe name; runs on the pipe
    // listener thread and answers "launchedSelfFromKSBoxSuccessful" or "launchSelfError".
    void launchSelfFromKSBox(const std::string& data);

    // Starters: set the current request (and, for the product, control and third-party threads, the
    // working folder to the installer's own folder), then start the procedure in the slot. A thread
    // that cannot be created is answered with "olvInstallError", "viZadavivEzror" or
    // "thirdPartyInstallError", code 1.
    void startOLVThread(const std::string& data, TavixUtils::NativeThreadProc procedure, WorkerThread& thread);
    void startKSThread(const std::string& data, TavixUtils::NativeThreadProc procedure, WorkerThread& thread);
    void startThirdPartyThread(const std::string& data, TavixUtils::NativeThreadProc procedure,
                               WorkerThread& thread);

    // Thread procedures; the argument is the WorkFlowHelper.
    static void olvInstallThreadProc(void* helper);
    static void olvDownloadAndInstallThreadProc(void* helper);
    static void olvUnInstallThreadProc(void* helper);
    static void ksInstallThreadProc(void* helper);
    static void ksUninstallThreadProc(void* helper);
    static void ksUpdateThreadProc(void* helper);
    static void ksCheckForUpdateProc(void* helper);
    static void checkConflictingProcessThreadProc(void* helper);
    static void ksCancelThreadProc(void* helper);
    static void ksRetryThreadProc(void* helper);
    static void ksLaunchThreadProc(void* helper);
    static void thirdPartyInstallProc(void* helper);
    static void thirdPartyLaunchProc(void* helper);

    // Desktop-application operations (OrlexPIM).
    void loadOrlexPIM();
    void installOLV();
    void copyAndLoadOrlexPIM();
    // Copies the library at source into a new private folder and loads it from there after its checks.
    void loadPrivateCopyOfOrlexPIM(const std::string& source);
    void killAllRelatedProcesses();
    void uninstallOLV();
    static int32_t olvInstallProgressCallBack(CallBackInfo* info);
    static int32_t getPIMErrorCodeForPDMErrorCode(int32_t pdmErrorCode);
    // The download path of the desktop application (applications list from the package service).
    void downloadApplicationXML(std::string& applicationsXml);
    void downloadAndLoadOrlexPIM(const std::string& applicationsXml);
    void downloadAndInstallOLV();

    // Product operations (KSIM).
    void loadKSIM();
    void startKSProductOperation(const std::string& action);
    void startKSProductLaunch();
    // Asks the engine to cancel the running operation and waits for it to end, at most waitMs (after
    // which the product thread stops waiting too).
    void startKSProductCancel(long long waitMs);
    void startKSProductRetry();
    void startCheckForUpdate(bool& updateFound, std::string& updateData);
    void startConflictingProcessCheck(bool& processRunning, std::string& answer);
    static int32_t ksproductProgressCallbackProc(LVIMCallBackInfo* info);

    // Third-party products: the bodies of the third-party procedures. The install returns when the
    // installer ended with an accepted exit code; the launch returns when the product has ended or
    // quitRequested() became true. Both throw KSBSException on failure.
    void thirdPartyInstall();
    void thirdPartyLaunch();

    // The helper whose callbacks the engine libraries reach (the one alive in this process), or null.
    static WorkFlowHelper* callbackTarget();

    // Shared fields.
    std::string currentRequest() const;
    void setCurrentRequest(const std::string& data);
    std::string currentEngineAction() const;
    void setCurrentEngineAction(const std::string& action);
    bool failedOrCancelled() const { return failedOrCancelled_.load(); }
    void setFailedOrCancelled(bool value) { failedOrCancelled_.store(value); }
    bool quitRequested() const { return quitRequested_.load(); }

    // Sends an error message to the parent with the code (not resumable, no link or detail). An
    // "olvInstallError" sent while a desktop-app install runs (e.g. by the installer library's
    // callback) is that install's only error message.
    void sendErrorToParent(const std::string& name, int code);
    // Waits for the event: without limit while the pipe link is active, then at most
    // Timing::linkGoneWaitMs; limitMs >= 0 bounds the whole wait. kWaitSignaled, kWaitTimeout or
    // kWaitFailed.
    int waitForOperationEvent(Tavix_Event_t event, long long limitMs = -1);
    // True once the link to the parent, after it was opened, has ended from the parent's side or by a
    // failed read or write.
    bool parentLinkLost() const;
    // Unloads the library when it is loaded (KSIM only when no control call is inside it), and only on
    // the thread that loaded it: a procedure whose load was refused because another one holds the
    // library leaves it to its owner. The destructor, after every thread has ended, unloads what is left.
    void unloadOrlexPIM();
    void unloadKSIM();

    ApplicationMode mode() const { return mode_; }
    ConfigXml* config() const { return config_; }

private:
    // Runs one product-thread operation between loading and unloading KSIM, with the flag rules
    // shared by the product procedures. True when it finished and was not cancelled (the caller
    // answers); on failure the error message has been sent.
    bool runProductProcedure(const char* errorMessage, const std::function<void()>& operation);
    // Runs a desktop-app install operation, unloads OrlexPIM and answers.
    void runDesktopAppInstall(const std::function<void()>& operation);

    Tavix_Event_t quitEvent_ = nullptr;
    Tavix_Event_t productOperationDoneEvent_ = nullptr;
    Tavix_Event_t cancelDoneEvent_ = nullptr;
    std::atomic<bool> failedOrCancelled_{false};
    std::atomic<int32_t> lastDesktopAppPercentage_{-1};
    TavixUtils::NativeLibrary orlexPIM_;
    // The thread that loaded each library; only it unloads the library (see unloadOrlexPIM/unloadKSIM).
    std::atomic<std::thread::id> orlexPIMOwner_{};
    WorkerThread olvThread_;
    TavixUtils::NativeLibrary ksim_;
    std::shared_mutex ksimCallLock_;
    std::atomic<std::thread::id> ksimOwner_{};
    WorkerThread productThread_;
    WorkerThread controlThread_;
    WorkerThread thirdPartyThread_;
    mutable std::mutex sharedTextMutex_;
    std::string currentRequest_;
    std::string currentEngineAction_;
    ConfigXml* config_;
    ApplicationMode mode_;
    std::atomic<bool> quitRequested_{false};
    // The "quit" came from the link's end, not from the parent.
    std::atomic<bool> parentGone_{false};
    std::atomic<bool> desktopAppErrorReported_{false};
    // The applications list of the last web-download desktop-app install (its operation thread only).
    OLVApplicationInfo olvApplicationInfo_;
};
