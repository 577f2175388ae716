// What the two analytics pipelines share: the event base with its ordered property list, the record
// that travels from the caller's thread to a pipeline's worker, the lock-protected tables, the manager
// base with its event table, property setting, synchronous and queued sending and the HTTP POST, the
// worker thread, and the helpers for time stamps, GUIDs, the workflow-id file and the source platform.
//
// Events are looked up by the address of the identifier text that creation handed out, never by its
// text. Each pipeline owns one worker thread, started when the pipeline is initialised and joined when
// it shuts down, after every queued event was sent.
//
// Settings (platform settings file): "analytics_timeout_s" (seconds one POST may take, default 30),
// "analytics_retry_delay_ms" (the pause before a second attempt, default 1000), and the base addresses
// of each pipeline (see ETSManager.h and IngestManager.h).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/AnalyticsLibrary.h"
#include "utility/EventUtils.h"
#include "utility/Logger.h"

namespace AnalyticsFramework {

class AnalyticsEvent {
public:
    AnalyticsEvent() = default;
    virtual ~AnalyticsEvent();
    AnalyticsEvent(const AnalyticsEvent&) = delete;
    AnalyticsEvent& operator=(const AnalyticsEvent&) = delete;

    virtual bool toXMLString(std::string& out);
    virtual bool toJSONString(std::string& out);

    // True when the property exists with a non-empty value.
    bool IsEventParamPresent(const char* name) const;
    // Replaces a property of the same name, moving it to the end; false for a null argument.
    bool setEventAttribute(const char* name, const char* value);

    const std::vector<std::pair<std::string, std::string>>& properties() const { return properties_; }
    const std::string& guid() const { return guid_; }
    void setGuid(const std::string& guid) { guid_ = guid; }
    // The identifier: its address is the event's key in the manager's table (owned by the manager).
    const char* identifier() const { return identifier_; }
    void setIdentifier(char* identifier) { identifier_ = identifier; }

protected:
    std::vector<std::pair<std::string, std::string>> properties_;
    std::string guid_;
    char* identifier_ = nullptr;
};

// One event in a manager's table and in a worker's queue; owns the event.
struct AnalyticsData {
    const char* key = nullptr;  // descriptor id or API key, not owned; batches group by its address
    AnalyticsEvent* event = nullptr;
    ~AnalyticsData() { delete event; }
};

// An ordered map with its own lock, taken for each single map operation.
template <typename Key, typename Value, typename Compare = std::less<Key>>
class ObjectMap {
public:
    bool insertIfAbsent(const Key& key, const Value& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_.emplace(key, value).second;
    }
    // Copies the value out; false when absent.
    bool find(const Key& key, Value& value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        value = it->second;
        return true;
    }
    // The stored key equal to `key` (for tables that hand out their own copy of a key text).
    const Key* storedKey(const Key& key) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->first;
    }
    bool erase(const Key& key, Value* value = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        if (value) *value = it->second;
        map_.erase(it);
        return true;
    }
    std::map<Key, Value, Compare> takeAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<Key, Value, Compare> all;
        all.swap(map_);
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::map<Key, Value, Compare> map_;
};

// Orders identifier texts by address: a lookup succeeds only with the very pointer creation handed out.
struct PointerLess {
    bool operator()(const char* a, const char* b) const { return std::less<const char*>()(a, b); }
};

class AsynchEventProcessor;

class AnalyticsManager {
public:
    AnalyticsManager() = default;
    AnalyticsManager(const AnalyticsManager&) = delete;
    AnalyticsManager& operator=(const AnalyticsManager&) = delete;

    // Sends at least one record; implemented by each pipeline.
    virtual int sendEvents(const std::vector<AnalyticsData*>& records) = 0;

    int setProxyAuthentication(const char* user, const char* password);
    int addPropertyToEvent(const char* identifier, const char* name, const char* value);
    int sendEvent(const char* key, const char* identifier, Event_SendMode mode);
    int removeEvent(const char* identifier);
    // One POST of `body` to the base URL and path (query appended); the codes of AnalyticsLibrary.h.
    int sendRawData(std::string& response, const std::string& body,
                    const std::multimap<std::string, std::string>& query,
                    const std::multimap<std::string, std::string>& headers);

    bool batching() const { return batching_; }
    tavix::Logger* logger() const { return logger_; }
    const std::string& baseUrl() const { return baseUrl_; }
    const std::string& path() const { return path_; }

protected:
    // Not virtual: each pipeline singleton is deleted as its own type.
    ~AnalyticsManager();

    // Registers a new event under a fresh lower-case GUID; the out id is the identifier's address.
    int registerEvent(AnalyticsEvent* event, const char** outId);
    void deleteMapData();
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Ends the worker (after it sent everything queued).
    void stopWorker();

    std::string baseUrl_;
    std::string path_;
    std::mutex credentialsLock_;  // the proxy credentials are read by the worker
    std::string proxyUser_;
    std::string proxyPassword_;
    bool batching_ = false;
    tavix::Logger* logger_ = nullptr;
    AsynchEventProcessor* worker_ = nullptr;
    ObjectMap<const char*, AnalyticsData*, PointerLess> events_;
};

// The worker of one pipeline: a queue of records and the thread that sends them.
class AsynchEventProcessor {
public:
    enum State : int { kStopRequested = 3, kRunning = 4, kFinished = 5 };

    explicit AsynchEventProcessor(AnalyticsManager* manager);
    // Asks the thread to stop, lets it send everything queued, and joins it.
    ~AsynchEventProcessor();
    AsynchEventProcessor(const AsynchEventProcessor&) = delete;
    AsynchEventProcessor& operator=(const AsynchEventProcessor&) = delete;

    bool setLogger(void* logger);
    bool addEvent(AnalyticsData* record);
    int state() const { return state_.load(); }

private:
    void run();
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::atomic<int> state_{kRunning};
    tavix::Logger* logger_ = nullptr;
    std::mutex queueLock_;
    std::deque<AnalyticsData*> queue_;
    Tavix_Event_t wake_ = nullptr;
    AnalyticsManager* manager_;
    std::thread thread_;
};

// The current local time as "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm" (29 characters).
void getCurrentTimeStr(std::string& out);
std::string formatTimeStamp(int64_t epochMs, long utcOffsetSeconds);
// A new GUID in lower case; false when none could be made.
bool getGUIDString(std::string& out);
bool copyStr(char* destination, int size, const char* source);
void initializeCOM();
void unInitializeCOM();
std::string getWorkflowIDfilePath(int type);
// The workflow id kept in the file of the type: its first 38 characters, or a new "{GUID}" written
// there when the file holds fewer. Callers on several threads at once get one and the same id.
std::string fetchWorkflowID(int type);

} // namespace AnalyticsFramework

namespace TavixUtils::AnalyticsUtils {
enum WorkflowIdType { kBootstrapperWorkflowId = 0, kInstallerWorkflowId = 1 };
std::string GetSourcePlatform();
} // namespace TavixUtils::AnalyticsUtils
