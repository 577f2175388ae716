// The hosted-services pipeline: usage events as XML documents, one per POST to the messaging endpoint,
// each acknowledged by the service with the event's GUID (one more attempt a second later when the
// acknowledgement is missing or wrong). Client application descriptors name the sending application.
//
// Endpoints: development, QA, staging and production hosts by environment (ETS_Environment); the
// platform setting "ets_base_url" (scheme and host, e.g. "https://127.0.0.1:8443") replaces the host
// of every environment, for tests and local runs.
#pragma once

#include <string>
#include <utility>

#include "analytics/AnalyticsFramework.h"
#include "utility/NativeCriticalSection.h"

namespace AnalyticsFramework {

class ETSEvent : public AnalyticsEvent {
public:
    ETSEvent(const char* eventCode, const char* eventSubCode, const char* userGuid, const char* requestActionCode,
             const char* userTID, const char* blob);
    bool toXMLString(std::string& out) override;

    std::string eventDts;
    std::string eventCode;
    std::string eventSubCode;
    std::string eventSource;
    std::string userGuid;
    std::string eventReqActionCode;
    std::string userTID;
    std::string blob;
};

struct ClientAppDescriptor {
    std::string clientAppName;
    std::string clientAppVersion;
    std::string etsPrefix;
    bool toXMLString(std::string& out) const;
};

class ETSManager final : public AnalyticsManager {
public:
    static ETSManager* getInstance();
    static void destroyInstance();

    int init(void* logger, ETS_Environment environment, const char* proxyUser, const char* proxyPassword);
    int createCAD(const char** outId, const char* name, const char* version, const char* prefix);
    int createEvent(const char** outId, const char* eventCode, const char* eventSubCode, const char* userGuid,
                    const char* requestActionCode, const char* userTID, const char* blob);
    int sendEvents(const std::vector<AnalyticsData*>& records) override;
    int shutDown();

    // The endpoint of an environment: base URL and path.
    static std::pair<std::string, std::string> Endpoint(ETS_Environment environment);

private:
    ETSManager();
    ~ETSManager();

    // Descriptor id -> (descriptor XML, source text).
    ObjectMap<std::string, std::pair<std::string, std::string>> descriptors_;

    static ETSManager* _instance;
    static TavixUtils::NativeCriticalSection _accessLock;
};

} // namespace AnalyticsFramework
