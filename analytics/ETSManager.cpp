/*
 * Runs the hosted-services (XML) event pipeline behind one process-wide ETSManager and a set of
 * C-style ets functions. Callers call init with a logger and environment, register a client app
 * descriptor with createCAD, create events, add properties, then send them with a descriptor id.
 * init creates an AsynchEventProcessor worker that is given this object, and sendEvents stamps,
 * wraps, posts and checks each event's acknowledgement. etsShutDown stops the worker and deletes
 * the instance, so the next ets call builds a fresh one with no descriptors and no worker until
 * init runs again.
 */
#include "analytics/ETSManager.h"

#include <chrono>
#include <thread>

#include "platform/PlatformSettings.h"
#include "utility/XMLParser1.h"

namespace AnalyticsFramework {

// Guarded by _accessLock only while it is created or deleted; the returned object is used after
// the lock is released.
ETSManager* ETSManager::_instance = nullptr;
TavixUtils::NativeCriticalSection ETSManager::_accessLock;

namespace {

// Turns a null C string into an empty one, so optional arguments such as user, action, tid and
// blob become empty fields that toXMLString leaves out.
std::string Text(const char* s) { return s ? s : ""; }

} // namespace

ETSEvent::ETSEvent(const char* code, const char* subCode, const char* user, const char* action, const char* tid,
                   const char* blobText)
    : eventCode(Text(code)),
      eventSubCode(Text(subCode)),
      userGuid(Text(user)),
      eventReqActionCode(Text(action)),
      userTID(Text(tid)),
      blob(Text(blobText)) {}

// Builds a HostedServicesEvent root with one child per non-empty field, then eventParamData
// holding one eventParam per property, with the property name as a "name" attribute. Any XML step
// that fails returns false before getXMLString writes out.
bool ETSEvent::toXMLString(std::string& out) {
    TavixUtils::XMLParser1 doc;
    void* root = nullptr;
    if (!doc.initWithXMLString("<HostedServicesEvent/>") || !doc.getRootNode(root)) return false;
    const std::pair<const char*, const std::string*> fields[] = {
        {"eventGuid", &guid_},         {"eventDts", &eventDts},     {"eventCode", &eventCode},
        {"eventSubCode", &eventSubCode}, {"eventSource", &eventSource}, {"userGuid", &userGuid},
        {"eventReqActionCode", &eventReqActionCode}, {"userTID", &userTID}, {"blob", &blob},
    };
    // A field left empty gets no element; for example, an event created with a null blob has no
    // blob child.
    for (const auto& [name, value] : fields)
        if (!value->empty() && !doc.addChildToNode(name, *value, root)) return false;
    void* params = nullptr;
    if (!doc.addChildToNode("eventParamData", "", root, params)) return false;
    auto addParam = [&](const std::string& name, const std::string& value) {
        void* param = nullptr;
        return doc.addChildToNode("eventParam", value, params, param) && doc.addAttributeToNode(param, "name", name);
    };
    for (const auto& [name, value] : properties_)
        if (!addParam(name, value)) return false;
    // The user GUID parameter goes only with a user GUID: an event without one carries no empty
    // "event.user_guid".
    if (!eventSource.empty()) {
        // eventSource is filled in only by sendEvents, so event.guid and event.dts_end appear only
        // in events prepared for posting.
        if (!addParam("event.guid", guid_) || !addParam("event.dts_end", eventDts) ||
            (!userGuid.empty() && !addParam("event.user_guid", userGuid)))
            return false;
    }
    return doc.getXMLString(out);
}

// Writes all three children even when a value is empty, in a fixed order.
bool ClientAppDescriptor::toXMLString(std::string& out) const {
    TavixUtils::XMLParser1 doc;
    void* root = nullptr;
    return doc.initWithXMLString("<ClientAppDescriptor/>") && doc.getRootNode(root) &&
           doc.addChildToNode("clientAppName", clientAppName, root) &&
           doc.addChildToNode("clientAppVersion", clientAppVersion, root) &&
           doc.addChildToNode("etsPrefix", etsPrefix, root) && doc.getXMLString(out);
}

ETSManager::ETSManager() { initializeCOM(); }

ETSManager::~ETSManager() {
    // The worker calls this object's sendEvents: it ends while the object is still whole.
    stopWorker();
    // Pairs the initializeCOM call in the constructor and runs only after the worker has stopped.
    unInitializeCOM();
}

// Creates the instance on first use, and again after destroyInstance has cleared it.
ETSManager* ETSManager::getInstance() {
    TavixUtils::AutoAcquireCriticalSection lock(_accessLock);
    if (!_instance) _instance = new ETSManager;
    return _instance;
}

// Deleting runs the destructor, which stops the worker; pointers obtained earlier from getInstance
// must not be used afterwards.
void ETSManager::destroyInstance() {
    TavixUtils::AutoAcquireCriticalSection lock(_accessLock);
    delete _instance;
    _instance = nullptr;
}

// The environment picks the host and path, and any other value uses the production host. The
// "ets_base_url" setting replaces only the scheme and host, while the path still follows the
// environment: with environment 3 and the setting unset, the QA host gets
// "/hsmessaging/rest?env=qa2".
std::pair<std::string, std::string> ETSManager::Endpoint(ETS_Environment environment) {
    const char* host = "hsmessaging.orlex.com";
    const char* path = "/hsmessaging/rest";
    switch (environment) {
    case 1: host = "hsmessaging-dev.orlex.com"; break;
    case 2: host = "hsmessaging-qa.orlex.com"; break;
    // The comma operator sets both host and path in a single statement.
    case 3: host = "hsmessaging-qa.orlex.com", path = "/hsmessaging/rest?env=qa2"; break;
    case 4: case 6: host = "hsmessaging-stage.orlex.com"; break;
    case 5: host = "hsmessaging-stage.orlex.com", path = "/hsmessaging/rest?env=PR-Prod"; break;
    default: break;
    }
    std::string base = tavix::platform::PlatformSettings::instance().get("ets_base_url");
    if (base.empty()) base = std::string("https://") + host;
    return {base, path};
}

// Can be called more than once: the endpoint and proxy are reset each time, but the worker is
// created only once. The proxy result is ignored and success is always returned.
int ETSManager::init(void* logger, ETS_Environment environment, const char* proxyUser, const char* proxyPassword) {
    logger_ = static_cast<tavix::Logger*>(logger);
    std::tie(baseUrl_, path_) = Endpoint(environment);
    setProxyAuthentication(proxyUser, proxyPassword);
    if (!worker_) {
        worker_ = new AsynchEventProcessor(this);
        worker_->setLogger(logger);
    }
    return ANALYTICS_SUCCESS;
}

// The source is prefix.name.version, so "RORIV", "RORIV_client" and "5.7.0.1307" give
// "RORIV.RORIV_client.5.7.0.1307". outId points into the stored key, so it stays valid as long as
// the descriptor entry is kept.
int ETSManager::createCAD(const char** outId, const char* name, const char* version, const char* prefix) {
    if (!outId || !name || !version || !prefix) return ANALYTICS_NULL_ARGUMENT;
    ClientAppDescriptor descriptor{name, version, prefix};
    std::string xml;
    if (!descriptor.toXMLString(xml)) {
        log(tavix::ERROR, "Error contructing CAD xml");
        return ANALYTICS_XML_FAILED;
    }
    std::string source = std::string(prefix) + "." + name + "." + version;
    std::string id;
    // Each call takes a new GUID, so registering the same client twice gives two separate
    // descriptors.
    if (!getGUIDString(id)) return ANALYTICS_PROPERTY_FAILED;
    descriptors_.insertIfAbsent(id, {xml, source});
    const std::string* stored = descriptors_.storedKey(id);
    if (!stored) return ANALYTICS_PROPERTY_FAILED;
    *outId = stored->c_str();
    return ANALYTICS_SUCCESS;
}

int ETSManager::createEvent(const char** outId, const char* eventCode, const char* eventSubCode,
                            const char* userGuid, const char* requestActionCode, const char* userTID,
                            const char* blob) {
    if (!outId || !eventCode || !eventSubCode) return ANALYTICS_NULL_ARGUMENT;
    // The event is allocated here and passed to registerEvent, which sets outId.
    return registerEvent(new ETSEvent(eventCode, eventSubCode, userGuid, requestActionCode, userTID, blob), outId);
}

// Only the first record of the vector is used.
int ETSManager::sendEvents(const std::vector<AnalyticsData*>& records) {
    AnalyticsData* record = records.empty() ? nullptr : records.front();
    if (!record || !record->event) return ANALYTICS_NULL_ARGUMENT;
    std::pair<std::string, std::string> descriptor;
    if (!record->key || !descriptors_.find(record->key, descriptor)) return ANALYTICS_UNKNOWN_DESCRIPTOR;
    auto* event = static_cast<ETSEvent*>(record->event);
    // One timestamp goes into eventDts and the TimeStamp attribute, so the XML and the attribute
    // match.
    getCurrentTimeStr(event->eventDts);
    event->eventSource = descriptor.second;
    event->setEventAttribute("TimeStamp", event->eventDts.c_str());
    // A workflow id from the event itself wins; the fetched one is added only when it is
    // non-empty.
    if (!event->IsEventParamPresent("brekWorkflowID")) {
        std::string id = fetchWorkflowID(TavixUtils::AnalyticsUtils::kBootstrapperWorkflowId);
        if (!id.empty()) event->setEventAttribute("brekWorkflowID", id.c_str());
    }

    std::string eventXml, body;
    TavixUtils::XMLParser1 eventDoc, bodyDoc;
    void* eventRoot = nullptr;
    void* bodyRoot = nullptr;
    // The event XML is parsed again and its root copied under an eventList root to form the post
    // body.
    if (!event->toXMLString(eventXml) || !eventDoc.initWithXMLString(eventXml) || !eventDoc.getRootNode(eventRoot) ||
        !bodyDoc.initWithXMLString("<eventList/>") || !bodyDoc.getRootNode(bodyRoot) ||
        !bodyDoc.addChildToNode(eventRoot, bodyRoot) || !bodyDoc.getXMLString(body)) {
        log(tavix::ERROR, "Error contructing raw xml to post to ets");
        return ANALYTICS_XML_FAILED;
    }
    const std::multimap<std::string, std::string> headers = {{"Content-Type", "text/xml"}};
    const auto retryDelay = std::chrono::milliseconds(
        tavix::platform::PlatformSettings::instance().getInt("analytics_retry_delay_ms", 1000));
    int rc = ANALYTICS_SUCCESS;
    // Posts at most twice. A transport error ends the loop with its code. An ack GUID that differs
    // from the event's gets one retry after retryDelay, which defaults to 1000 ms.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::string response;
        rc = sendRawData(response, body, {}, headers);
        if (rc != ANALYTICS_SUCCESS) break;  // no retry after a transport failure
        TavixUtils::XMLParser1 ack;
        std::string acknowledged;
        if (ack.initWithXMLString(response) &&
            ack.stringValueForXQuery("/EventListAck/EventAck/@eventGuid", acknowledged) &&
            acknowledged == event->guid()) {
            log(tavix::DEBUG, "ETS: Events sent successfully. Response Guid Matched");
            break;
        }
        if (attempt == 1) {
            log(tavix::INFO, "ETS: Events sent successfully but response didn't come; trying once again...");
            std::this_thread::sleep_for(retryDelay);
        } else {
            log(tavix::INFO, "ETS: Retrial also failed; Ignoring this event...");
        }
    }
    // rc holds the last sendRawData result, so an event that is never acknowledged still reports
    // success.
    return rc;
}

// Stops the worker but keeps the instance; etsShutDown deletes it afterwards.
int ETSManager::shutDown() {
    stopWorker();
    return ANALYTICS_SUCCESS;
}

} // namespace AnalyticsFramework

using AnalyticsFramework::ETSManager;

// Creates the instance if needed; init's result is ignored.
int32_t etsInit(void* logger, ETS_Environment environment, const char* proxyUser, const char* proxyPassword) {
    ETSManager::getInstance()->init(logger, environment, proxyUser, proxyPassword);
    return ANALYTICS_SUCCESS;
}

int32_t etsSetProxyAuthentication(const char* user, const char* password) {
    if (!user || !password) return ANALYTICS_NULL_ARGUMENT;
    return ETSManager::getInstance()->setProxyAuthentication(user, password);
}

int32_t etsCreateCAD(const char** outId, const char* name, const char* version, const char* prefix) {
    if (!outId || !name || !version || !prefix) return ANALYTICS_NULL_ARGUMENT;
    return ETSManager::getInstance()->createCAD(outId, name, version, prefix);
}

int32_t etsCreateEvent(const char** outId, const char* eventCode, const char* eventSubCode, const char* userGuid,
                       const char* requestActionCode, const char* userTID, const char* blob) {
    // Stricter than createEvent: an empty event code or subcode is also rejected.
    if (!outId || !eventCode || !eventSubCode || !*eventCode || !*eventSubCode) return ANALYTICS_NULL_ARGUMENT;
    return ETSManager::getInstance()->createEvent(outId, eventCode, eventSubCode, userGuid, requestActionCode,
                                                  userTID, blob);
}

int32_t etsSetEventProperty(const char* eventId, const char* name, const char* value) {
    if (!eventId || !name || !value) return ANALYTICS_NULL_ARGUMENT;
    return ETSManager::getInstance()->addPropertyToEvent(eventId, name, value);
}

int32_t etsSendEvent(const char* descriptorId, const char* eventId, Event_SendMode mode) {
    if (!descriptorId || !eventId) return ANALYTICS_NULL_ARGUMENT;
    return ETSManager::getInstance()->sendEvent(descriptorId, eventId, mode);
}

// After destroyInstance, the next ets call gets a new manager with no descriptors.
int32_t etsShutDown() {
    int32_t rc = ETSManager::getInstance()->shutDown();
    ETSManager::destroyInstance();
    return rc;
}
