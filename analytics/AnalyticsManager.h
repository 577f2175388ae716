// AnalyticsManager: the installer's usage-analytics facade. One exists in the parent instance of
// Install. It turns workflow-state transitions and user actions into usage events named by an
// EventCode; for every event it builds one hosted-services event (XML pipeline) and one ingest event
// (JSON pipeline) carrying the same facts - the common product, configuration, user, machine and
// session properties plus the operation's own - and queues both to their pipelines' worker threads.
// No operation waits for the network or reports a transport failure.
//
// Contract:
// - Every "create and send" operation returns true when both events were built and queued, false when
//   none was (analytics off, no event name for the code in this mode, an event could not be created,
//   or the manager was shut down).
// - Every public operation runs under one plain mutex; public operations never call each other under
//   it (they share unlocked internal steps). The pipelines' locks are only taken inside that mutex.
// - shutdown drains and joins both pipelines once. Afterwards every operation answers false without
//   touching the pipelines (a pipeline re-created after its shut-down would never be freed and would
//   not know the client descriptor any more); shutdown itself may be called again and does nothing.
// - The constructor starts both pipelines (their worker threads) and the destructor releases only the
//   tables: call shutdown before, so queued events are delivered and the workers joined.
// - The ingest service key is the setting "ingest_api_key" (platform settings file), defaulting to the
//   built-in key; the client values are the settings "analytics_client_name", "analytics_client_version"
//   (also "source.version" and part of the user agent) and "analytics_client_prefix", defaulting to the
//   built-in "RORIV_client", "5.7.0.1307" and "RORIV". None of them and not the user's access token is
//   ever logged; the token reaches the ingest pipeline only, which sends it as the bearer header.
// - The session id comes from a new UUID ("{" UUID "}"), else the fixed fallback id.
// - The OS name "mac" and the user agent "KSBS/5.7.0.1307/mac" are the values the services expect from
//   this client, whatever the machine; "source.device" is the CPU name of this machine.
#pragma once

#include "core/ApplicationMode.h"
#include "core/ContextParts.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ConfigXml;
class ESDMetaData;
class SingleProductData;
namespace tavix {
class Logger;
}

// Usage events; NO_EVENT has no name in any mode and never produces an event.
enum EventCode : int32_t {
    WORKFLOW_START = 0,
    SIGN_IN_START = 1,
    SIGN_IN_FAILED_WORKFLOW_CONTINUE = 2,
    SIGN_IN_COMPLETE = 3,
    OLV_INSTALL_START = 4,
    OLV_INSTALL_ERROR = 5,
    OLV_INSTALL_END = 6,
    PRODUCT_DOWNLOAD_START = 7,
    PRODUCT_DOWNLOAD_END = 8,
    PRODUCT_INSTALL_START = 9,
    PRODUCT_INSTALL_END = 10,
    WORKFLOW_END = 11,
    WORKFLOW_ERROR = 12,
    CANCEL_CLICKED = 13,
    CHECK_FOR_UPDATE_START = 14,
    UPDATE_AVAILABLE = 15,
    NO_UPDATE_AVAILABLE = 16,
    INSTALL_OPTIONS_CONTINUE_CLICKED = 17,
    DATA_COLLECTION_CONSENT_ACCEPTED = 18,
    DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED = 19,
    NO_EVENT = 20,
};

// A workflow state id (defined by the workflow's state tables).
using BootstrapperState = int32_t;

// Whether a state was entered or left.
enum BootstrapperStatePos : int32_t {
    STATE_ENTERED = 0,
    STATE_LEFT = 1,
};

class AnalyticsManager : public ContextAnalytics {
public:
    // The built-in key of the ingest service: the default of the setting "ingest_api_key".
    static constexpr const char* kDefaultIngestApiKey = "qmvz";

    AnalyticsManager(ApplicationMode mode, tavix::Logger* logger, ConfigXml* config, ESDMetaData* productModel,
                     ContextUserProfile* profile);
    ~AnalyticsManager() override;
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    void addStateToEventCodeMapping(BootstrapperState state, BootstrapperStatePos pos, EventCode code);
    void setUserProfile(ContextUserProfile* profile);
    void setProxy(const std::string& userName, const std::string& password);
    void setAnalyticsStatus(bool enabled);
    bool trackBootstrapperState(BootstrapperState state, BootstrapperStatePos pos);
    bool createAndSendEvent(EventCode code);
    bool createAndSendEvent(EventCode code, const std::string& progress);
    bool createAndSendErrorEvent(EventCode code, const std::string& progress, const std::string& errorType,
                                 const std::string& errorCode, const std::string& errorSubcode, bool retryable);
    bool createAndSendPIIEvent(EventCode code, const std::string& buttonLabel);
    bool createAndSendInstallOptionsContinueEvent(EventCode code);
    bool createAndSendSuiteInstallCompleteEvent(EventCode code);
    void addEventParamAnalytics(const std::string& etsName, const std::string& ingestName, const std::string& value);
    // Sends what both pipelines hold and joins their workers; later calls do nothing.
    void shutdown();

    // ContextAnalytics
    void shutDown() override { shutdown(); }
    bool sendEvent(int eventCode) override { return createAndSendEvent(static_cast<EventCode>(eventCode)); }

    // Read-only views for the program and its tests.
    ApplicationMode mode() const { return mode_; }
    std::string sessionId() const { return sessionId_; }
    bool analyticsStatus() const;
    // The event name of a code in this mode; empty when the code has none.
    std::string eventName(EventCode code) const;

private:
    using Property = std::pair<std::string, std::string>;

    void generateAndSetSessionID();
    void addEventCodeToEventStringMappings();
    void addEventCodeToEventTypeMappingsIngest();
    void addEventCodeToEventSubtypeMappingsIngest();
    // The unlocked steps; the caller holds mutex_.
    bool createDefaultEvent(EventCode code);
    bool createAndSendEventLocked(EventCode code, const std::vector<Property>& etsAndIngest);
    void setEventProperty(const std::string& etsName, const std::string& ingestName, const std::string& value);
    void addEventStringParamsToIngestEvent(EventCode code);
    void addProductParamsToEvent(EventCode code);
    void addUserProfileParamsToEvent();
    void addHardwareDetailsToIngestEvent();
    void sendEvents();
    // Product code, version and name the event describes; false when there is none.
    bool productFacts(EventCode code, std::string& id, std::string& version, std::string& name) const;

    ConfigXml* config_;
    ESDMetaData* productModel_;
    ContextUserProfile* profile_;
    bool status_ = true;
    std::string osName_ = "mac";
    std::string osBitness_;
    std::string osVersion_;
    std::string sessionId_;
    std::string clientVersion_;
    ApplicationMode mode_;
    std::map<std::pair<BootstrapperState, BootstrapperStatePos>, EventCode> stateToCode_;
    std::map<EventCode, std::string> eventNames_;
    std::map<EventCode, std::string> eventTypes_;
    std::map<EventCode, std::string> eventSubtypes_;
    std::map<std::string, std::string> extraEtsProperties_;
    std::map<std::string, std::string> extraIngestProperties_;
    const char* etsEventId_ = nullptr;
    const char* ingestEventId_ = nullptr;
    tavix::Logger* logger_;
    const char* clientDescriptorId_ = nullptr;
    const char* ingestApiKey_ = nullptr;  // a process-lifetime text: queued events point at it
    bool shutDown_ = false;
    mutable std::mutex mutex_;
};
