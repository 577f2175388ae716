/*
 * Implements the shared core of both analytics pipelines. An event keeps an ordered list of
 * name/value pairs. The manager keeps a locked table of records, keyed by the address of a heap
 * identifier text that it hands out. A record is sent in one of two ways: on the caller's thread
 * through the pipeline's sendEvents, or queued to the worker thread. The worker drains its queue,
 * optionally batches records that share a key pointer, calls sendEvents, and then removes each
 * record from the manager's table; that removal frees the identifier, the record and the event.
 * sendRawData performs the single HTTP POST, and the helpers format time stamps, make GUIDs and
 * keep the workflow-id file.
 */
#include "analytics/AnalyticsFramework.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "platform/PlatformSettings.h"
#include "utility/FileUtils.h"
#include "utility/HTTPConnector.h"
#include "utility/OSUtils.h"
#include "utility/ProcessUtils.h"
#include "utility/StringUtils.h"

namespace AnalyticsFramework {

namespace {

// Takes a va_list so that both variadic log methods can share one path; a null logger drops the
// line silently.
void LogTo(tavix::Logger* logger, int level, const char* format, va_list args) {
    // Error and warning lines carry an empty context text.
    if (logger) logger->logit(level, "", "", format, args);
}

} // namespace

// ---- events ---------------------------------------------------------------------------------

AnalyticsEvent::~AnalyticsEvent() = default;

// The base class serialises nothing; a pipeline's event type overrides whichever format it sends.
bool AnalyticsEvent::toXMLString(std::string&) { return false; }
bool AnalyticsEvent::toJSONString(std::string&) { return false; }

bool AnalyticsEvent::IsEventParamPresent(const char* name) const {
    if (!name) return false;
    // The first entry with the name decides, and a property set to an empty value counts as
    // absent.
    for (const auto& [n, v] : properties_)
        if (n == name) return !v.empty();
    return false;
}

bool AnalyticsEvent::setEventAttribute(const char* name, const char* value) {
    if (!name || !value) return false;
    // Any existing entry with the name is erased before appending, so a replaced property moves to
    // the end. For example, [(a,1),(b,2)] with a set to 3 becomes [(b,2),(a,3)], and no name is
    // ever stored twice by this method.
    for (auto it = properties_.begin(); it != properties_.end(); ++it) {
        if (it->first == name) {
            properties_.erase(it);
            break;
        }
    }
    properties_.emplace_back(name, value);
    return true;
}

// ---- manager --------------------------------------------------------------------------------

AnalyticsManager::~AnalyticsManager() {
    // The worker goes first: its destructor sends the queued records and removes them through this
    // manager's table, so the table must still exist. Only then are the leftovers freed.
    stopWorker();
    deleteMapData();
}

void AnalyticsManager::log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogTo(logger_, level, format, args);
    va_end(args);
}

// Deleting the worker runs its destructor, which sends everything queued and joins the thread. The
// null that follows makes later asynchronous sends fail in sendEvent.
void AnalyticsManager::stopWorker() {
    delete worker_;
    worker_ = nullptr;
}

int AnalyticsManager::setProxyAuthentication(const char* user, const char* password) {
    // The lock is needed because the worker thread reads these values in sendRawData. A null
    // argument keeps the current value, so one of the two can be changed alone.
    std::lock_guard<std::mutex> lock(credentialsLock_);
    if (user) proxyUser_ = user;
    if (password) proxyPassword_ = password;
    return ANALYTICS_SUCCESS;
}

int AnalyticsManager::registerEvent(AnalyticsEvent* event, const char** outId) {
    std::string guid;
    // On failure the event is deleted here, so the caller must not touch it again, and *outId is
    // left unchanged.
    if (!getGUIDString(guid)) {
        delete event;
        return ANALYTICS_PROPERTY_FAILED;
    }
    auto* record = new AnalyticsData;
    record->event = event;
    // The identifier is a fresh heap copy of the GUID. Its address, not its text, keys events_,
    // and it is freed with delete[] by removeEvent or deleteMapData.
    char* identifier = new char[guid.size() + 1];
    copyStr(identifier, static_cast<int>(guid.size() + 1), guid.c_str());
    event->setGuid(guid);
    event->setIdentifier(identifier);
    *outId = identifier;
    log(tavix::INFO, "Event Guid generated is: '%s'", identifier);
    // A freshly allocated pointer cannot equal a key that is still live, so the insert always adds
    // a new entry.
    events_.insertIfAbsent(identifier, record);
    return ANALYTICS_SUCCESS;
}

int AnalyticsManager::addPropertyToEvent(const char* identifier, const char* name, const char* value) {
    AnalyticsData* record = nullptr;
    // The lookup is by pointer, so a different pointer holding the same text reports no such
    // event.
    if (!identifier || !events_.find(identifier, record)) {
        log(tavix::INFO, "There is no event with eventguid '%s'", identifier ? identifier : "");
        return ANALYTICS_NO_SUCH_EVENT;
    }
    if (!record->event->setEventAttribute(name, value)) {
        log(tavix::ERROR, "Adding Property '%s' with value '%s' for eventguid '%s' failed", name ? name : "",
            value ? value : "", identifier);
        return ANALYTICS_PROPERTY_FAILED;
    }
    return ANALYTICS_SUCCESS;
}

int AnalyticsManager::removeEvent(const char* identifier) {
    AnalyticsData* record = nullptr;
    // erase hands the record back. The identifier was allocated with new[], so it is released with
    // delete[]. The event's pointer is cleared before the record, and with it the event, is
    // deleted.
    if (identifier && events_.erase(identifier, &record)) {
        delete[] record->event->identifier();
        record->event->setIdentifier(nullptr);
        delete record;
    }
    return ANALYTICS_SUCCESS;
}

void AnalyticsManager::deleteMapData() {
    // takeAll swaps the whole table out under its lock, so the deletions run unlocked. Each key is
    // the identifier text allocated in registerEvent.
    for (auto& [identifier, record] : events_.takeAll()) {
        delete[] identifier;
        delete record;
    }
}

int AnalyticsManager::sendEvent(const char* key, const char* identifier, Event_SendMode mode) {
    if (!identifier) return ANALYTICS_NULL_ARGUMENT;
    AnalyticsData* record = nullptr;
    if (!events_.find(identifier, record)) {
        log(tavix::ERROR, "Invalid Event to be send. There is no event with GUID: '%s'", identifier);
        return ANALYTICS_NO_SUCH_EVENT;
    }
    // The key is stored without ownership, so it must outlive the send. Batching compares its
    // address, not its text.
    record->key = key;
    if (mode == kEventSendAsync) {
        // If the worker refuses the record, the event is removed at once so it does not stay in
        // the table unsent.
        if (worker_ && worker_->addEvent(record)) return ANALYTICS_SUCCESS;
        removeEvent(identifier);
        return ANALYTICS_FAILED;
    }
    // The synchronous path hands the pipeline a one-record batch on the caller's thread. The event
    // is then removed whatever the result.
    int rc = sendEvents({record});
    removeEvent(identifier);
    return rc;
}

int AnalyticsManager::sendRawData(std::string& response, const std::string& body,
                                  const std::multimap<std::string, std::string>& query,
                                  const std::multimap<std::string, std::string>& headers) {
    TavixUtils::HTTPRequest request;
    request.url = baseUrl_;
    // Query pairs are appended to the configured path; the base URL stays separate.
    request.path = TavixUtils::HTTPConnector::AddQueryParamsToUrl(path_, query);
    request.method = "POST";
    for (const auto& [name, value] : headers) request.headers[name] = value;
    request.body = body;
    request.timeout = static_cast<int32_t>(
        tavix::platform::PlatformSettings::instance().getInt("analytics_timeout_s", 30));

    TavixUtils::HTTPConnector connector;
    {
        // Without a user there is nothing to answer a proxy's challenge with.
        std::lock_guard<std::mutex> lock(credentialsLock_);
        if (!proxyUser_.empty()) connector.setProxyCredentials(proxyUser_, proxyPassword_);
    }
    connector.setLogger(logger_);
    log(tavix::TRACE, "Sending event: %s", body.c_str());
    std::map<std::string, std::string> responseHeaders;
    int rc = connector.sendHTTPRequest(request, &responseHeaders, response);
    // Connector code 0 is success. Of the failures, 2 becomes ANALYTICS_TIMED_OUT, 190 becomes
    // ANALYTICS_PROXY_AUTH, and every other code becomes ANALYTICS_FAILED.
    if (rc == 0) {
        log(tavix::DEBUG, "Events sent successfully");
        return ANALYTICS_SUCCESS;
    }
    log(tavix::ERROR, "SendEvent failed. HTTPConnectorResponse is : %d", rc);
    if (rc == 2) return ANALYTICS_TIMED_OUT;
    if (rc == 190) return ANALYTICS_PROXY_AUTH;
    return ANALYTICS_FAILED;
}

// ---- worker ---------------------------------------------------------------------------------

AsynchEventProcessor::AsynchEventProcessor(AnalyticsManager* manager) : manager_(manager) {
    // The wake event is created before the thread starts because run waits on it. If creation
    // yields null, addEvent refuses every record.
    wake_ = TavixUtils::EventUtils::CreateEvnt();
    try {
        thread_ = std::thread(&AsynchEventProcessor::run, this);
    } catch (const std::system_error&) {
        // No thread: every event is refused, and destruction returns at once.
    }
}

AsynchEventProcessor::~AsynchEventProcessor() {
    log(tavix::INFO, "Waiting for the async thread to get the task completed");
    // The stop request and the wake signal let a waiting run loop notice the stop. The thread
    // keeps sending until its queue is empty and only then exits, so the join waits for that.
    state_.store(kStopRequested);
    if (wake_) TavixUtils::EventUtils::SetEvnt(wake_);
    if (thread_.joinable()) thread_.join();
    log(tavix::DEBUG, "Cleaning up the event queue");
    if (wake_) TavixUtils::EventUtils::DestroyEvent(wake_);
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_.clear();  // records left here stay in the manager's table and go with it
}

void AsynchEventProcessor::log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogTo(logger_, level, format, args);
    va_end(args);
}

bool AsynchEventProcessor::setLogger(void* logger) {
    logger_ = static_cast<tavix::Logger*>(logger);
    return true;
}

bool AsynchEventProcessor::addEvent(AnalyticsData* record) {
    if (!record || !record->event) return false;
    // Records are refused when there is no thread, no wake event, or a stop has been requested.
    // The caller then removes the event itself.
    if (!thread_.joinable() || !wake_ || state_.load() != kRunning) {
        log(tavix::INFO, "Thread is not live or event is not created. So event will NOT not be sent");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        queue_.push_back(record);
    }
    // The signal is raised after the push and outside the lock, so the woken thread finds the
    // record already queued.
    TavixUtils::EventUtils::SetEvnt(wake_);
    return true;
}

void AsynchEventProcessor::run() {
    initializeCOM();
    for (;;) {
        std::vector<AnalyticsData*> taken;
        {
            std::lock_guard<std::mutex> lock(queueLock_);
            // Each turn takes the oldest record; with batching, the scan below adds the others
            // that share its key.
            if (!queue_.empty()) {
                AnalyticsData* first = queue_.front();
                queue_.pop_front();
                taken.push_back(first);
                if (manager_->batching()) {
                    // Every later record with the same key pointer joins the batch; the others keep
                    // their order.
                    for (auto it = queue_.begin(); it != queue_.end();) {
                        if ((*it)->key == first->key) {
                            taken.push_back(*it);
                            it = queue_.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
            }
        }
        // The loop exits only when the queue is empty and a stop was requested. Records queued
        // before the destructor's request are therefore still sent.
        if (taken.empty()) {
            if (state_.load() == kStopRequested) break;
            if (TavixUtils::EventUtils::WaitforEvent(wake_, -1) == TavixUtils::kWaitFailed)
                log(tavix::WARN, "failure in WaitforEvent");
            continue;
        }
        if (!manager_->batching()) log(tavix::INFO, "Event with guid '%s' is being sent", taken[0]->event->guid().c_str());
        // Exceptions from the pipeline are logged so the thread survives, and the records taken
        // are removed either way.
        try {
            manager_->sendEvents(taken);
        } catch (const std::exception& e) {
            log(tavix::ERROR, "Sending events failed: %s", e.what());
        }
        // removeEvent frees the record, its event and its identifier. After this nothing in the
        // batch may be used.
        for (AnalyticsData* record : taken) manager_->removeEvent(record->event->identifier());
    }
    state_.store(kFinished);
    log(tavix::INFO, "Async thread is completed. Now exiting from function.");
    unInitializeCOM();
}

// ---- helpers --------------------------------------------------------------------------------

std::string formatTimeStamp(int64_t epochMs, long utcOffsetSeconds) {
    // The offset is added before gmtime_r, so the broken-down fields show local wall time. For
    // example, epochMs 1500 with an offset of 3600 gives 3601 seconds, which formats as
    // 1970-01-01T01:00:01.500+01:00.
    time_t seconds = static_cast<time_t>(epochMs / 1000) + utcOffsetSeconds;
    int millis = static_cast<int>(epochMs % 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    long offsetMinutes = utcOffsetSeconds / 60;
    char sign = offsetMinutes < 0 ? '-' : '+';
    // The sign is taken first and the magnitude then split into hours and minutes: an offset of
    // -19800 seconds is -330 minutes, which prints as -05:30.
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis, sign,
             offsetMinutes / 60, offsetMinutes % 60);
    return text;
}

void getCurrentTimeStr(std::string& out) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    // Microseconds are cut down to milliseconds. tm_gmtoff supplies the local offset east of UTC
    // in seconds, including any daylight saving.
    out = formatTimeStamp(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000, local.tm_gmtoff);
}

bool getGUIDString(std::string& out) {
    std::string guid;
    // A failed or empty GUID returns false and leaves out untouched.
    if (!StringUtils::GUIDString(guid) || guid.empty()) return false;
    out = StringUtils::ToLower(guid);
    return true;
}

bool copyStr(char* destination, int size, const char* source) {
    if (!destination || !source || size <= 0) return false;
    // The copy is cut to size-1 characters and always terminated: size 4 with "abcdef" yields
    // "abc". The result is false for an empty source even though "" was written.
    size_t length = std::min(std::strlen(source), static_cast<size_t>(size - 1));
    std::memcpy(destination, source, length);
    destination[length] = '\0';
    return *source != '\0';
}

void initializeCOM() {}
void unInitializeCOM() {}

std::string getWorkflowIDfilePath(int type) {
    using TavixUtils::FileUtils;
    std::string common, tavix;
    FileUtils::CreateDirectoryAtPath(FileUtils::kUserOrlexCommon, common, true);
    FileUtils::CreateDirectoryAtPath(FileUtils::kUserTavix, tavix, true);
    // Type 0 selects one file name and any other value selects the second; both live under the
    // user directory created just above.
    FileUtils::AppendPath(tavix, type == 0 ? "temp_brek_wid" : "temp_ins_brek_wid");
    return tavix;
}

std::string fetchWorkflowID(int type) {
    using TavixUtils::FileUtils;
    // Both pipelines' workers may ask at once on their first sends: read, make and write the id as one
    // step so they agree on it.
    static std::mutex fileLock;
    std::lock_guard<std::mutex> lock(fileLock);
    const std::string path = getWorkflowIDfilePath(type);
    std::string content;
    // A file with 38 or more characters yields its first 38. A shorter file, a missing file or a
    // failed read makes a new braced upper-case id, which is written back.
    if (FileUtils::PathExists(path) && FileUtils::LoadContentOfFileAtPath(path, content) && content.size() > 37)
        return content.substr(0, 38);
    std::string guid, id;
    id = StringUtils::GUIDString(guid) && !guid.empty() ? "{" + StringUtils::ToUpper(guid) + "}"
                                                        : "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
    FileUtils::CreateFileWithContentAtPath(path, id);
    return id;
}

} // namespace AnalyticsFramework

namespace TavixUtils::AnalyticsUtils {

// Only an Intel architecture, or an ARM one with a 64-bit current process, gives a platform name.
// A failed query and every other case give "NA".
std::string GetSourcePlatform() {
    TavixUtils::OSUtils::OSArchitecture architecture{};
    if (!TavixUtils::OSUtils::GetCurrentOSArchitecture(architecture)) return "NA";
    if (architecture == TavixUtils::OSUtils::kOSArchitectureIntel) return "Mac-x86:64";
    if (architecture == TavixUtils::OSUtils::kOSArchitectureARM)
        return TavixUtils::ProcessUtils::isCurrentProcess64bit() ? "Mac-ARM-x86:64" : "NA";
    return "NA";
}

} // namespace TavixUtils::AnalyticsUtils
