// The analytics library's plain function interface: two sending pipelines, hosted-services events as
// XML (ets*) and ingest events as batched JSON (ingest*). Every function returns 0 or one of the
// negative codes below and never throws. Ids handed out are owned by the pipeline: a client
// descriptor id lives until the pipeline is shut down, an event id until its event was sent; callers
// pass back the very pointer they were given.
#pragma once

#include <cstdint>

// Where hosted-services events go: 1 development, 2 and 3 QA, 4 to 6 staging, anything else production.
typedef int ETS_Environment;
// Where ingest events go: 1 stage, anything else production.
typedef int Ingest_Environment;
// 2 queues the event for the pipeline's worker thread; anything else sends on the caller's thread.
typedef int Event_SendMode;

enum : int32_t {
    ANALYTICS_SUCCESS = 0,
    ANALYTICS_FAILED = -1,             // the worker refused the event, or the transport failed
    ANALYTICS_PROPERTY_FAILED = -2,    // a property could not be set, or no GUID could be made
    ANALYTICS_NULL_ARGUMENT = -3,      // a required argument is null (or empty where stated)
    ANALYTICS_TIMED_OUT = -5,          // the request was still open when its time-out ended
    ANALYTICS_XML_FAILED = -6,         // the event's XML could not be built
    ANALYTICS_NO_SUCH_EVENT = -7,      // no event with this identifier
    ANALYTICS_UNKNOWN_DESCRIPTOR = -8, // the event's client descriptor is unknown
    ANALYTICS_PROXY_AUTH = -9,         // a proxy demanded authentication that could not be given
};

constexpr Event_SendMode kEventSendAsync = 2;

int32_t etsInit(void* logger, ETS_Environment environment, const char* proxyUser, const char* proxyPassword);
int32_t etsSetProxyAuthentication(const char* user, const char* password);
int32_t etsCreateCAD(const char** outId, const char* applicationName, const char* applicationVersion,
                     const char* prefix);
int32_t etsCreateEvent(const char** outId, const char* eventCode, const char* eventSubCode, const char* userGuid,
                       const char* requestActionCode, const char* userTID, const char* blob);
int32_t etsSetEventProperty(const char* eventId, const char* name, const char* value);
int32_t etsSendEvent(const char* descriptorId, const char* eventId, Event_SendMode mode);
int32_t etsShutDown();

int32_t ingestInit(void* logger, Ingest_Environment environment, const char* proxyUser, const char* proxyPassword);
int32_t ingestSetProxyAuthentication(const char* user, const char* password);
int32_t ingestSetAccessToken(const char* token);
int32_t ingestCreateEvent(const char** outId, const char* project, const char* ingestType);
int32_t ingestSetEventProperty(const char* eventId, const char* name, const char* value);
// The key pointer must stay valid until the event has been sent.
int32_t ingestSendEvent(const char* apiKey, const char* eventId, Event_SendMode mode);
int32_t ingestShutDown();
