// The ingest pipeline: usage events as JSON, batched: the worker sends every queued event that carries
// the same API key in one POST, with the key as query parameter and header and the signed-in user's
// access token as bearer token. A failed batch is sent once more a second later, unless a proxy
// demanded authentication that could not be given.
//
// The body is compact JSON ending in a line feed; the members of every object are written in ascending
// order of their names compared without regard to ASCII case, and a member set again under a name that
// differs only in case replaces the value and keeps its first spelling.
//
// Endpoints: the stage or production host by environment (Ingest_Environment); the platform setting
// "ingest_base_url" (scheme and host) replaces both, for tests and local runs.
#pragma once

#include <mutex>
#include <string>

#include "analytics/AnalyticsFramework.h"
#include "utility/NativeCriticalSection.h"

namespace AnalyticsFramework {

class IngestEvent : public AnalyticsEvent {
public:
    IngestEvent(const std::string& project, const std::string& ingestType, int environment);
    bool toJSONString(std::string& out) override;
    // Appends this event's object (as JSON text) to a list of event objects.
    bool addEventToEventsArray(std::vector<std::string>& events) const;

    std::string time;
    std::string project;
    std::string ingestType;
    int environment = 0;
};

// The body of one request from event objects.
std::string IngestBody(const std::vector<std::string>& events);

class IngestManager final : public AnalyticsManager {
public:
    static IngestManager* getInstance();
    static void destroyInstance();

    int init(void* logger, Ingest_Environment environment, const char* proxyUser, const char* proxyPassword);
    int setAccessToken(const char* token);
    int createEvent(const char** outId, const char* project, const char* ingestType);
    int sendEvents(const std::vector<AnalyticsData*>& records) override;
    int shutDown();

    static std::string BaseUrl(Ingest_Environment environment);

private:
    IngestManager();
    ~IngestManager();

    std::mutex tokenLock_;  // written by callers, read by the worker
    std::string accessToken_;
    int environment_ = 0;

    static IngestManager* _instance;
    static TavixUtils::NativeCriticalSection _accessLock;
};

} // namespace AnalyticsFramework
