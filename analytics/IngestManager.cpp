/*
 * Builds JSON ingest requests and posts them through the AnalyticsManager base. Each IngestEvent
 * turns its GUID, time stamp and properties into a "data" object inside an event object, and
 * IngestBody wraps a list of such objects in an "events" array. sendEvents runs on the
 * AsynchEventProcessor worker that init creates: it stamps every record's event, fills in missing
 * device and session GUIDs from the bootstrapper workflow id, and posts one body with the API key
 * and bearer token, retrying once. The singleton is guarded by _accessLock and the token by
 * tokenLock_; the C functions at the end route every call to the singleton.
 */
#include "analytics/IngestManager.h"

#include <json/json.h>

#include <chrono>
#include <map>
#include <thread>

#include "platform/PlatformSettings.h"
#include "utility/StringUtils.h"

namespace AnalyticsFramework {

IngestManager* IngestManager::_instance = nullptr;
TavixUtils::NativeCriticalSection IngestManager::_accessLock;

namespace {

// Compares lower-cased copies, so "A" and "a" are the same key. The order is that of the
// lower-cased bytes: "B" sorts after "a", although plain byte order would put "B" (0x42) before
// "a" (0x61).
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return StringUtils::ToLower(a) < StringUtils::ToLower(b);
    }
};

// An object whose members are merged and ordered without regard to ASCII case.
class JsonObject {
public:
    // The lookup uses the case-insensitive comparator, so setting "EVENT.GUID" after "event.guid"
    // finds the existing entry and only replaces its value. jsonValue must already be JSON text,
    // because it is written out verbatim.
    void set(const std::string& name, const std::string& jsonValue) {
        auto it = members_.find(name);
        if (it == members_.end()) members_.emplace(name, jsonValue);
        else it->second = jsonValue;  // keeps the first spelling
    }
    // jsoncpp quotes and escapes the value here, so callers pass raw text.
    void setString(const std::string& name, const std::string& value) {
        set(name, Json::valueToQuotedString(value.c_str()));
    }
    // A comma goes before every member except the first; out.size() > 1 means something follows
    // the opening brace. No whitespace is written, and an empty object gives "{}".
    std::string text() const {
        std::string out = "{";
        for (const auto& [name, value] : members_) {
            if (out.size() > 1) out += ",";
            out += Json::valueToQuotedString(name.c_str()) + ":" + value;
        }
        return out + "}";
    }

private:
    std::map<std::string, std::string, CaseInsensitiveLess> members_;
};

} // namespace

// The elements are already serialized event objects and are joined with commas. An empty list
// still gives {"events":[]} followed by the line feed.
std::string IngestBody(const std::vector<std::string>& events) {
    std::string array = "[";
    for (size_t i = 0; i < events.size(); ++i) array += (i ? "," : "") + events[i];
    JsonObject body;
    body.set("events", array + "]");
    return body.text() + "\n";
}

IngestEvent::IngestEvent(const std::string& projectName, const std::string& type, int env)
    : project(projectName), ingestType(type), environment(env) {}

// The three reserved members are set before the properties, so a property whose name matches one
// of them in any case overrides its value but keeps the reserved spelling. Both dts members take
// this event's time, which is empty until sendEvents stamps it. Environment 1 gives "STAGE" and
// every other value gives "PROD". The function always returns true.
bool IngestEvent::addEventToEventsArray(std::vector<std::string>& events) const {
    JsonObject data;
    data.setString("event.guid", guid_);
    data.setString("event.dts_start", time);
    data.setString("event.dts_end", time);
    for (const auto& [name, value] : properties_) data.setString(name, value);
    JsonObject event;
    event.set("data", data.text());
    event.setString("environment", environment == 1 ? "STAGE" : "PROD");
    event.setString("ingesttype", ingestType);
    event.setString("project", project);
    event.setString("time", time);
    events.push_back(event.text());
    return true;
}

// Produces the same body that sendEvents would post for this one event alone.
bool IngestEvent::toJSONString(std::string& out) {
    std::vector<std::string> events;
    addEventToEventsArray(events);
    out = IngestBody(events);
    return true;
}

// The COM initialisation here is undone by unInitializeCOM in the destructor, after the worker has
// stopped.
IngestManager::IngestManager() {
    batching_ = true;
    initializeCOM();
}

IngestManager::~IngestManager() {
    // The worker calls this object's sendEvents: it ends while the object is still whole.
    stopWorker();
    unInitializeCOM();
}

// Creates the manager lazily under the lock. After destroyInstance, the next call makes a new
// manager that has not been initialised.
IngestManager* IngestManager::getInstance() {
    TavixUtils::AutoAcquireCriticalSection lock(_accessLock);
    if (!_instance) _instance = new IngestManager;
    return _instance;
}

// Deleting a null instance does nothing, so a repeated call is harmless.
void IngestManager::destroyInstance() {
    TavixUtils::AutoAcquireCriticalSection lock(_accessLock);
    delete _instance;
    _instance = nullptr;
}

// A non-empty "ingest_base_url" setting wins for every environment. Otherwise environment 1
// selects the stage host and any other value selects production.
std::string IngestManager::BaseUrl(Ingest_Environment environment) {
    std::string base = tavix::platform::PlatformSettings::instance().get("ingest_base_url");
    if (!base.empty()) return base;
    return environment == 1 ? "https://ingest-stage.orlex.com" : "https://ingest.orlex.com";
}

// Calling this again replaces the settings and credentials but keeps the existing worker.
// environment_ is copied into each event when it is created, so an event created before init
// carries environment 0 and is reported as "PROD".
int IngestManager::init(void* logger, Ingest_Environment environment, const char* proxyUser,
                        const char* proxyPassword) {
    logger_ = static_cast<tavix::Logger*>(logger);
    environment_ = environment;
    baseUrl_ = BaseUrl(environment);
    path_ = "/ingest/";
    setProxyAuthentication(proxyUser, proxyPassword);
    if (!worker_) {
        worker_ = new AsynchEventProcessor(this);
        worker_->setLogger(logger);
    }
    return ANALYTICS_SUCCESS;
}

// A null token stores "", and an empty token means sendEvents adds no Authorization header.
int IngestManager::setAccessToken(const char* token) {
    std::lock_guard<std::mutex> lock(tokenLock_);
    accessToken_ = token ? token : "";
    return ANALYTICS_SUCCESS;
}

int IngestManager::createEvent(const char** outId, const char* project, const char* ingestType) {
    if (!outId || !project || !ingestType) return ANALYTICS_NULL_ARGUMENT;
    return registerEvent(new IngestEvent(project, ingestType, environment_), outId);
}

// A record with no data or no event is skipped. The key is taken from each record in turn, so the
// last record's key is the one sent; a batch carries a single key. Each event's time is refreshed
// here, at sending time, not at creation.
int IngestManager::sendEvents(const std::vector<AnalyticsData*>& records) {
    std::string apiKey;
    std::vector<std::string> events;
    for (AnalyticsData* record : records) {
        if (!record || !record->event) continue;
        apiKey = record->key ? record->key : "";
        auto* event = static_cast<IngestEvent*>(record->event);
        getCurrentTimeStr(event->time);
        // The workflow id is fetched only if at least one GUID is missing, and only missing ones
        // are filled, so both get the same id. A property set to "" counts as absent and is filled
        // too.
        if (!event->IsEventParamPresent("event.device_guid") || !event->IsEventParamPresent("event.session_guid")) {
            std::string id = fetchWorkflowID(TavixUtils::AnalyticsUtils::kBootstrapperWorkflowId);
            // The stored id is braced, so dropping the first and last characters of "{0123ABCD-…}"
            // leaves its 36 inner characters. Anything shorter than 2 characters becomes "".
            if (id.size() >= 2) id = id.substr(1, id.size() - 2);
            else id.clear();
            for (const char* name : {"event.device_guid", "event.session_guid"})
                if (!event->IsEventParamPresent(name)) event->setEventAttribute(name, id.c_str());
        }
        event->addEventToEventsArray(events);
    }
    // Nothing is posted when no record had an event.
    if (events.empty()) return ANALYTICS_NULL_ARGUMENT;
    const std::string body = IngestBody(events);

    std::multimap<std::string, std::string> headers;
    {
        // setAccessToken may run on a caller's thread while this runs on the worker, so the token
        // is read under the lock.
        std::lock_guard<std::mutex> lock(tokenLock_);
        if (!accessToken_.empty()) headers.emplace("Authorization", "Bearer " + accessToken_);
    }
    headers.emplace("Content-Type", "application/json");
    // The same key travels both as the x-api-key header and as the api_key query parameter.
    headers.emplace("x-api-key", apiKey);
    const std::multimap<std::string, std::string> query = {{"api_key", apiKey}};
    const auto retryDelay = std::chrono::milliseconds(
        tavix::platform::PlatformSettings::instance().getInt("analytics_retry_delay_ms", 1000));

    int rc = ANALYTICS_SUCCESS;
    // There are at most two attempts, both with the same body. A proxy-authentication result ends
    // the loop at once. Any other failure, including a client error or a time-out, is retried, and
    // the code of the last attempt is returned.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::string response;
        rc = sendRawData(response, body, query, headers);
        if (rc == ANALYTICS_SUCCESS || rc == ANALYTICS_PROXY_AUTH) break;
        if (attempt == 1) {
            log(tavix::INFO, "Ingest: Event response not successful; trying once again...");
            std::this_thread::sleep_for(retryDelay);
        } else {
            log(tavix::INFO, "Ingest: Retrial also failed; Ignoring this event...");
        }
    }
    return rc;
}

// The pipeline test expects every queued event to have been sent by the time this returns.
int IngestManager::shutDown() {
    stopWorker();
    return ANALYTICS_SUCCESS;
}

} // namespace AnalyticsFramework

using AnalyticsFramework::IngestManager;

// The result of init is not passed on; this always reports success.
int32_t ingestInit(void* logger, Ingest_Environment environment, const char* proxyUser, const char* proxyPassword) {
    IngestManager::getInstance()->init(logger, environment, proxyUser, proxyPassword);
    return ANALYTICS_SUCCESS;
}

// Null arguments are refused here before the singleton is touched. Otherwise getInstance creates a
// manager if none exists.
int32_t ingestSetProxyAuthentication(const char* user, const char* password) {
    if (!user || !password) return ANALYTICS_NULL_ARGUMENT;
    return IngestManager::getInstance()->setProxyAuthentication(user, password);
}

int32_t ingestSetAccessToken(const char* token) {
    if (!token) return ANALYTICS_NULL_ARGUMENT;
    return IngestManager::getInstance()->setAccessToken(token);
}

int32_t ingestCreateEvent(const char** outId, const char* project, const char* ingestType) {
    if (!outId || !project || !ingestType) return ANALYTICS_NULL_ARGUMENT;
    return IngestManager::getInstance()->createEvent(outId, project, ingestType);
}

int32_t ingestSetEventProperty(const char* eventId, const char* name, const char* value) {
    if (!eventId || !name || !value) return ANALYTICS_NULL_ARGUMENT;
    return IngestManager::getInstance()->addPropertyToEvent(eventId, name, value);
}

int32_t ingestSendEvent(const char* apiKey, const char* eventId, Event_SendMode mode) {
    if (!apiKey || !eventId) return ANALYTICS_NULL_ARGUMENT;
    return IngestManager::getInstance()->sendEvent(apiKey, eventId, mode);
}

// Shuts down and then deletes the manager, returning shutDown's code. A later call from these
// functions gets a fresh, uninitialised manager.
int32_t ingestShutDown() {
    int32_t rc = IngestManager::getInstance()->shutDown();
    IngestManager::destroyInstance();
    return rc;
}
