/*
 * Implements the scripted test broker: each request goes through record, which logs its name and
 * returns the code scripted in errors, and successful start or continue requests then copy their
 * scripted notifications into pending_ through queue. createConnection starts a worker thread
 * running run. That thread takes one notification at a time, waits out its delay, files it under a
 * fresh handle in delivered_, and calls the registered listener outside the lock. Because of this,
 * workflowText and accessTokenText can read a notification's text only during its callback. stop
 * ends the thread, and the getters return copies taken under mutex_.
 */
#include "outside/zorvik/FakeZorvikBroker.h"

#include <chrono>

namespace orlex::zorvik {

// The default entry has empty text, hasText true and no delay; a test that assigns
// script["startWorkflows"] replaces it, and an empty vector there sends nothing.
FakeZorvikBroker::FakeZorvikBroker() { script["startWorkflows"] = {Notification{Kind::Profile, "", true, 0}}; }

// Joins the worker thread so no callback runs into a destroyed object; stop may run twice because
// it joins only a joinable thread.
FakeZorvikBroker::~FakeZorvikBroker() { stop(); }

// Each getter copies under mutex_, so a test can read while the worker thread is delivering.
std::vector<std::string> FakeZorvikBroker::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<ZorvikWorkflowResult> FakeZorvikBroker::results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
}

ZorvikConfiguration FakeZorvikBroker::configuration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configuration_;
}

ZorvikWorkflowConfiguration FakeZorvikBroker::workflowConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workflowConfiguration_;
}

int FakeZorvikBroker::intervalMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return intervalMs_;
}

std::vector<FakeZorvikBroker::ProxySet> FakeZorvikBroker::proxySets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxySets_;
}

// Logs the name before looking up its error, so a failing request still appears in calls(); most
// public operations return this code.
int32_t FakeZorvikBroker::record(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(request);
    auto it = errors.find(request);
    return it == errors.end() ? kZorvikNoError : it->second;
}

// Appends the scripted notifications in script order after any still pending; a request with no
// script entry queues nothing. The notification is sent after the lock is released, so the woken
// worker can take mutex_ at once.
void FakeZorvikBroker::queue(const std::string& request) {
    auto it = script.find(request);
    if (it == script.end()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& n : it->second) pending_.push_back(n);
    }
    wake_.notify_all();
}

// Notifications are delivered in FIFO order. Example: a script of {Workflow, delay 50} and
// {AccessToken, delay 0} gives handle n after about 50 ms, then handle n+1 right after the first
// callback returns.
void FakeZorvikBroker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        Notification n = pending_.front();
        pending_.pop_front();
        // wait_for with a predicate returns true only if stopping_ became set during the delay, so
        // stop cuts a delay short instead of waiting it out.
        if (n.delayMs > 0 && wake_.wait_for(lock, std::chrono::milliseconds(n.delayMs), [&] { return stopping_; }))
            return;
        // Registered before unlocking so the callback can fetch the text with this handle; handles
        // keep counting across connections.
        const ZorvikHandle handle = nextHandle_++;
        delivered_[handle] = n;
        ZorvikListener* listener = listener_;
        // Unlocked around the callback so the listener can call back into the fake, which takes
        // mutex_, without deadlock.
        lock.unlock();
        if (listener) {
            if (n.kind == Kind::Profile) listener->profileReady(handle);
            else if (n.kind == Kind::Workflow) listener->workflowReady(handle);
            else listener->accessTokenReady(handle);
        }
        lock.lock();
        // After the callback, text lookups with this handle return kZorvikInvalidArgument.
        delivered_.erase(handle);
    }
}

// stopping_ stays true until createConnection clears it again.
void FakeZorvikBroker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        connected_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The configuration is stored even when refused, so a test can inspect what was offered.
bool FakeZorvikBroker::createConfiguration(const ZorvikConfiguration& configuration) {
    record("createConfiguration");
    std::lock_guard<std::mutex> lock(mutex_);
    configuration_ = configuration;
    return !refuseConfiguration;
}

// A refusal returns before any thread starts; otherwise the old worker is joined, and
// notifications queued earlier are dropped before the new thread starts.
ZorvikConnection* FakeZorvikBroker::createConnection() {
    record("createConnection");
    if (refuseConnection) return nullptr;
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    connected_ = true;
    pending_.clear();
    thread_ = std::thread([this] { run(); });
    return this;
}

// The listener is cleared only after the join, so no callback is still running.
void FakeZorvikBroker::releaseConnection(ZorvikConnection*) {
    record("releaseConnection");
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = nullptr;
}

std::string FakeZorvikBroker::errorMessage(int32_t code) { return std::string("fake: ") + ZorvikErrorText(code); }

// Listener and interval are stored even when an error is scripted for this request.
int32_t FakeZorvikBroker::registerForProfileUpdates(ZorvikListener* listener, int32_t intervalMs) {
    int32_t code = record("registerForProfileUpdates");
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
    intervalMs_ = intervalMs;
    return code;
}

// The configuration is stored whatever the code; notifications are queued only on success.
int32_t FakeZorvikBroker::startWorkflows(const ZorvikWorkflowConfiguration& configuration) {
    int32_t code = record("startWorkflows");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workflowConfiguration_ = configuration;
    }
    if (code == kZorvikNoError) queue("startWorkflows");
    return code;
}

int32_t FakeZorvikBroker::startSignIn() {
    int32_t code = record("startSignIn");
    if (code == kZorvikNoError) queue("startSignIn");
    return code;
}

// Not recorded, so text reads never appear in calls().
int32_t FakeZorvikBroker::workflowText(ZorvikHandle handle, std::string& json) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = delivered_.find(handle);
    if (it == delivered_.end()) return kZorvikInvalidArgument;
    json = it->second.text;
    return kZorvikNoError;
}

int32_t FakeZorvikBroker::authorize(const ZorvikWorkflowResult& result) {
    int32_t code = record("authorize");
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    return code;
}

// The result is kept even when an error is scripted; only the notifications depend on success.
int32_t FakeZorvikBroker::continueWorkflow(const ZorvikWorkflowResult& result) {
    int32_t code = record("continueWorkflow");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result);
    }
    if (code == kZorvikNoError) queue("continueWorkflow");
    return code;
}

int32_t FakeZorvikBroker::requestAccessToken() {
    int32_t code = record("requestAccessToken");
    if (code == kZorvikNoError) queue("requestAccessToken");
    return code;
}

// A live handle whose notification has hasText false gives kZorvikNoData.
int32_t FakeZorvikBroker::accessTokenText(ZorvikHandle handle, std::string& json) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = delivered_.find(handle);
    if (it == delivered_.end()) return kZorvikInvalidArgument;
    if (!it->second.hasText) return kZorvikNoData;
    json = it->second.text;
    return kZorvikNoError;
}

// On a scripted error the output string is left untouched.
int32_t FakeZorvikBroker::currentUserGuid(std::string& guid) {
    int32_t code = record("currentUserGuid");
    if (code == kZorvikNoError) guid = userGuid;
    return code;
}

int32_t FakeZorvikBroker::deviceId(std::string& id) {
    int32_t code = record("deviceId");
    if (code == kZorvikNoError) id = deviceIdText;
    return code;
}

int32_t FakeZorvikBroker::auridDeviceId(std::string& id) {
    int32_t code = record("auridDeviceId");
    if (code == kZorvikNoError) id = auridDeviceIdText;
    return code;
}

// A scripted error takes precedence over proxyStored.
int32_t FakeZorvikBroker::storedProxyCredentials(std::string& userName, std::string& password) {
    int32_t code = record("storedProxyCredentials");
    if (code != kZorvikNoError) return code;
    if (!proxyStored) return kZorvikNoData;
    userName = proxyUserName;
    password = proxyPassword;
    return kZorvikNoError;
}

// Entries are appended in call order, even when the call returns a scripted error.
int32_t FakeZorvikBroker::setProxyCredentials(const std::string& userName, const std::string& password,
                                              bool remember) {
    int32_t code = record("setProxyCredentials");
    std::lock_guard<std::mutex> lock(mutex_);
    proxySets_.push_back({userName, password, remember});
    return code;
}

} // namespace orlex::zorvik
