// ZorvikWrapper: the process-wide holder of the sign-in broker connection, of the notifications the
// broker sends back and of the results they carry.
//
// Requests set the active request kind, reset the event and then ask the broker; the broker's
// notifications (on its own threads) store their results in the results map and set the event. Keys of
// the map: 0 the sign-in workflow JSON, 2 the profile JSON with the access token. Kinds: 1 sign-in
// address, 2 access token and profile, 3 continuing after the authorisation, 4 initialising.
//
// Decisions of this implementation:
// - The broker is a signed shared object, by default "Contents/Frameworks/Zorvik.framework/Zorvik"
//   of the running bundle (setting `signin_broker_path` names another file); it passes the
//   code-signature check before it is loaded. Tests hand in a broker object (setBrokerForTesting).
// - The start-up wait is bounded (signin_wait_init_ms, workflow/SignInSettings.h).
// - The active request kind is atomic: requesters write it while notifications read it.
// - getInstance takes no lock: the instance is made during initialisation, before other threads use it.
#pragma once

#include "utility/EventUtils.h"
#include "utility/NativeCriticalSection.h"
#include "utility/NativeLibrary.h"
#include "workflow/ZorvikBroker.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace orlex {

class ZorvikWrapper {
public:
    enum : int32_t { kLoginUrlRequest = 1, kAccessTokenRequest = 2, kContinueRequest = 3, kInitRequest = 4 };
    enum : int32_t { kWorkflowKey = 0, kProfileKey = 2 };

    static ZorvikWrapper* getInstance();
    static void freeInstance();
    // The broker the next initialisation uses instead of the library (not owned; null: the library).
    static void setBrokerForTesting(zorvik::ZorvikBroker* broker);

    bool initializeZorvikWrapper(zorvik::ZorvikEnvironment environment, const std::string& appId,
                                 const std::string& appVersion, const std::string& clientId,
                                 const std::string& clientSecret, const std::string& scope);

    std::string getWorkflowresultFromMap(int32_t key);
    bool addWorkflowresultToMap(int32_t key, const std::string& text);
    bool removeWorkflowresultFromMap(int32_t key);

    // The connection; null, with a log line, when there is none.
    zorvik::ZorvikConnection* getController();
    std::string errorMessage(int32_t code);

    void setActiveRequest(int32_t kind) { activeRequest_.store(kind); }
    int32_t activeRequest() const { return activeRequest_.load(); }
    void resetEvent() { TavixUtils::EventUtils::ResetEvnt(event_); }
    int waitForEvent(long long timeoutMs) { return TavixUtils::EventUtils::WaitforEvent(event_, timeoutMs); }

    void _ProfileReadyCallback(zorvik::ZorvikHandle handle);
    void _WorkflowReadyCallback(zorvik::ZorvikHandle handle);
    void _AccessTokenReadyCallback(zorvik::ZorvikHandle handle);

    // The broker library's path (setting `signin_broker_path`, else inside the running bundle).
    static std::string BrokerLibraryPath();

private:
    ZorvikWrapper();
    ~ZorvikWrapper();
    void releaseBroker();
    bool loadBroker();

    struct Listener : zorvik::ZorvikListener {
        ZorvikWrapper* owner = nullptr;
        void profileReady(zorvik::ZorvikHandle h) override { owner->_ProfileReadyCallback(h); }
        void workflowReady(zorvik::ZorvikHandle h) override { owner->_WorkflowReadyCallback(h); }
        void accessTokenReady(zorvik::ZorvikHandle h) override { owner->_AccessTokenReadyCallback(h); }
    };

    Tavix_Event_t event_ = nullptr;
    std::map<int32_t, std::string> results_;
    TavixUtils::NativeCriticalSection lock_{"ZORVIK_WRAPPER"};
    std::atomic<int32_t> activeRequest_{0};
    Listener listener_;
    // The broker and its connection; the connection pointer is read by notifications.
    zorvik::ZorvikBroker* broker_ = nullptr;
    std::atomic<zorvik::ZorvikConnection*> connection_{nullptr};
    bool configured_ = false;
    // Set when the broker came from the library (then destroyed through it).
    std::unique_ptr<TavixUtils::NativeLibrary> library_;
    ZorvikDestroyBrokerFn destroyBroker_ = nullptr;

    static ZorvikWrapper* instance_;
    static zorvik::ZorvikBroker* testBroker_;
};

} // namespace orlex
