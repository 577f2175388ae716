// The local sign-in broker: a stand-in for the outside broker that end-to-end runs load as a signed
// shared object ("Zorvik.framework/Zorvik"). It talks to the sign-in endpoints of the local web
// services (outside/services/IdentityService.cpp) and keeps each user's broker state in a file of
// that user:
//   <folder root><home of the calling thread's effective user>/.local/share/Orlex/Zorvik/state.json
// with the members deviceId, auridDeviceId, userId, deviceToken, proxyUserName, proxyPassword. The
// folders are made 0700 and the file is written 0600, through a new file renamed over the old one,
// never through a link. All state I/O runs on the calling thread with its identity (the installer
// calls as the console user); network requests and notifications run on the broker's one thread,
// which never touches the state file.
//
// Sign-in: startSignIn asks the service for a workflow (workflow-ready notification with its JSON);
// authorize sends the device token of the result address and, once the service accepts it, stores the
// user and the token; continueWorkflow completes the workflow (workflow-ready); requestAccessToken
// asks for the profile with a new access token (access-token-ready, without text on failure).
#include "outside/common/StandInText.h"
#include "workflow/ZorvikBroker.h"

#include <httplib.h>
#include <json/json.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace orlex::zorvik {
namespace {

using tavix::standin::ParseJson;
using tavix::standin::QueryValue;
using tavix::standin::WriteJson;

// Returns a random UUID in its uppercase 36-character form (37 bytes with the terminator); it is
// used both for device ids and for unique temporary file names.
std::string NewGuid() {
    uuid_t id;
    uuid_generate(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

// One object serves as both broker and connection, and createConnection returns this. Service
// requests whose answers arrive as notifications are posted as tasks to a single worker thread.
// authorize and all state-file access run synchronously on the caller.
class LocalBroker : public ZorvikBroker, public ZorvikConnection {
public:
    // Joins the worker so no task runs on a destroyed object.
    ~LocalBroker() override { stop(); }

    // Rejects empty appId, clientId or clientSecret, or an origin without an http or https scheme.
    // An empty serviceUrl falls back to one of two fixed origins chosen by environment. Nothing is
    // stored on rejection, so an earlier accepted configuration stays in force.
    bool createConfiguration(const ZorvikConfiguration& configuration) override {
        if (configuration.appId.empty() || configuration.clientId.empty() || configuration.clientSecret.empty())
            return false;
        std::string origin = configuration.serviceUrl;
        if (origin.empty())
            origin = configuration.environment == ZorvikEnvironment::Production ? "https://zorvik.orlex.com"
                                                                                : "https://zorvik-stage.orlex.com";
        if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        configuration_ = configuration;
        origin_ = origin;
        configured_ = true;
        return true;
    }

    // stop joins any earlier worker and drops its queued tasks. Without an accepted configuration
    // this returns nullptr after that stop, leaving no thread running.
    ZorvikConnection* createConnection() override {
        stop();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!configured_) return nullptr;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return this;
    }

    void releaseConnection(ZorvikConnection*) override {
        stop();
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = nullptr;
    }

    std::string errorMessage(int32_t code) override { return ZorvikErrorText(code); }

    // The interval is ignored; only the listener is kept.
    int32_t registerForProfileUpdates(ZorvikListener* listener, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = listener;
        return kZorvikNoError;
    }

    // Queued so the profile-ready notification, with no text (hasText false), arrives on the
    // worker after this call returns, never inside it.
    int32_t startWorkflows(const ZorvikWorkflowConfiguration&) override {
        post([this] { notify(&ZorvikListener::profileReady, {}, false); });
        return kZorvikNoError;
    }

    // The body is built on the caller's thread. A non-200 or unreachable service still sends
    // workflow-ready, with empty text but hasText true.
    int32_t startSignIn() override {
        Json::Value body;
        body["client_id"] = configuration().clientId;
        const std::string text = WriteJson(body);
        post([this, text] {
            std::string answer;
            int status = request("/zorvik/v1/workflows", text, answer);
            notify(&ZorvikListener::workflowReady, status == 200 ? answer : std::string(), true);
        });
        return kZorvikNoError;
    }

    // Ignores hasText: a handle without text yields an empty string.
    int32_t workflowText(ZorvikHandle handle, std::string& json) override { return textOf(handle, json); }

    // Runs synchronously. Example: a resultUrl carrying device_token=abc, answered 200 with userId
    // u1, stores userId u1 and deviceToken abc and keeps the other state members. Status -1 gives
    // kZorvikNetworkError. Any other non-200 status, an unparsable body or an empty userId gives
    // kZorvikRejected.
    int32_t authorize(const ZorvikWorkflowResult& result) override {
        const std::string token = QueryValue(result.resultUrl, "device_token");
        if (token.empty()) return kZorvikInvalidArgument;
        Json::Value body;
        body["id"] = result.id;
        body["resultUrl"] = result.resultUrl;
        std::string answer;
        const int status = request("/zorvik/v1/authorize", WriteJson(body), answer);
        if (status <= 0) return kZorvikNetworkError;
        Json::Value json;
        if (status != 200 || !ParseJson(answer, json) || json["userId"].asString().empty()) return kZorvikRejected;
        Json::Value state;
        if (!readState(state)) return kZorvikStorageError;
        state["userId"] = json["userId"].asString();
        state["deviceToken"] = token;
        return writeState(state) ? kZorvikNoError : kZorvikStorageError;
    }

    // Only a 200 answer produces a notification; on failure the listener hears nothing.
    int32_t continueWorkflow(const ZorvikWorkflowResult& result) override {
        Json::Value body;
        body["id"] = result.id;
        body["resultUrl"] = result.resultUrl;
        const std::string text = WriteJson(body);
        post([this, text] {
            std::string answer;
            if (request("/zorvik/v1/continue", text, answer) == 200) notify(&ZorvikListener::workflowReady, answer, true);
        });
        return kZorvikNoError;
    }

    // The token is read here on the caller's thread, so the worker never touches the state file.
    // Without a stored token nothing is queued.
    int32_t requestAccessToken() override {
        Json::Value state;
        if (!readState(state)) return kZorvikStorageError;
        const std::string token = state["deviceToken"].asString();
        if (token.empty()) return kZorvikNoData;
        Json::Value body;
        body["device_token"] = token;
        const std::string text = WriteJson(body);
        post([this, text] {
            std::string answer;
            const bool ok = request("/zorvik/v1/profile", text, answer) == 200;
            // On failure the notification carries no text, so accessTokenText returns
            // kZorvikNoData for it.
            notify(&ZorvikListener::accessTokenReady, ok ? answer : std::string(), ok);
        });
        return kZorvikNoError;
    }

    int32_t accessTokenText(ZorvikHandle handle, std::string& json) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = texts_.find(handle);
        if (it == texts_.end()) return kZorvikInvalidArgument;
        if (!it->second.second) return kZorvikNoData;
        json = it->second.first;
        return kZorvikNoError;
    }

    // A missing file or absent userId gives an empty guid with no error.
    int32_t currentUserGuid(std::string& guid) override {
        Json::Value state;
        if (!readState(state)) return kZorvikStorageError;
        guid = state["userId"].asString();
        return kZorvikNoError;
    }

    int32_t deviceId(std::string& id) override { return stateId("deviceId", id); }
    int32_t auridDeviceId(std::string& id) override { return stateId("auridDeviceId", id); }

    // The presence of proxyUserName decides; a missing proxyPassword reads as empty.
    int32_t storedProxyCredentials(std::string& userName, std::string& password) override {
        Json::Value state;
        if (!readState(state)) return kZorvikStorageError;
        if (!state.isMember("proxyUserName")) return kZorvikNoData;
        userName = state["proxyUserName"].asString();
        password = state["proxyPassword"].asString();
        return kZorvikNoError;
    }

    int32_t setProxyCredentials(const std::string& userName, const std::string& password, bool remember) override {
        if (!remember) return kZorvikNoError;  // kept for this session only: nothing to store
        Json::Value state;
        if (!readState(state)) return kZorvikStorageError;
        state["proxyUserName"] = userName;
        state["proxyPassword"] = password;
        return writeState(state) ? kZorvikNoError : kZorvikStorageError;
    }

private:
    // Copied under the lock because the worker thread reads it too.
    ZorvikConfiguration configuration() {
        std::lock_guard<std::mutex> lock(mutex_);
        return configuration_;
    }

    // POST of a JSON body to the broker's service: the status, or -1 when it cannot be reached.
    int request(const std::string& path, const std::string& body, std::string& answer) {
        // Copied under the lock because createConfiguration may replace it while a task runs.
        std::string origin;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            origin = origin_;
        }
        // Allows 10 s to connect and 20 s to read; any transport failure returns -1, which every
        // caller treats as not 200.
        httplib::Client client(origin);
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(20, 0);
        auto result = client.Post(path, body, "application/json");
        if (!result) return -1;
        answer = result->body;
        return result->status;
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }

    // Tasks run one at a time in posting order, with the lock released so a task's request and
    // notify, which lock mutex_, do not deadlock.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // Queued tasks that have not started are dropped. A task already running finishes, network
    // request included, before the join returns.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            tasks_.clear();
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Delivers a notification whose text is readable through its handle while it runs.
    void notify(void (ZorvikListener::*which)(ZorvikHandle), const std::string& text, bool hasText) {
        // The text is registered under its handle before the callback and erased after it, so it
        // is readable only while the callback runs.
        ZorvikListener* listener;
        ZorvikHandle handle;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listener = listener_;
            handle = nextHandle_++;
            texts_[handle] = {text, hasText};
        }
        // Called outside the lock so the listener can call workflowText or accessTokenText.
        if (listener) (listener->*which)(handle);
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.erase(handle);
    }

    int32_t textOf(ZorvikHandle handle, std::string& json) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = texts_.find(handle);
        if (it == texts_.end()) return kZorvikInvalidArgument;
        json = it->second.first;
        return kZorvikNoError;
    }

    // The id is created and saved on first use; later calls read the same id back. If saving
    // fails, an error is returned and no unsaved id is handed out.
    int32_t stateId(const char* name, std::string& id) {
        Json::Value state;
        if (!readState(state)) return kZorvikStorageError;
        if (state[name].asString().empty()) {
            state[name] = NewGuid();
            if (!writeState(state)) return kZorvikStorageError;
        }
        id = state[name].asString();
        return kZorvikNoError;
    }

    // The state folder of the calling thread's effective user, made (0700) when missing.
    bool stateFolder(std::string& folder) {
        // Looks up the effective user's home with a 16 KiB buffer; a failed lookup or a missing
        // entry gives false.
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !pw.pw_dir) return false;
        std::string root;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            root = configuration_.folderRoot;
        }
        while (!root.empty() && root.back() == '/') root.pop_back();
        // Trailing slashes are stripped from the root first. Example: root "/tmp/r/" and home
        // "/home/a" give "/tmp/r/home/a"; an empty root gives the home itself.
        folder = root + pw.pw_dir;
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;  // no home: nothing to use
        // Each part is created with mode 0700 when missing. lstat then rejects any part that is a
        // symbolic link or not a directory, even one that already existed.
        for (const char* part : {"/.local", "/share", "/Orlex", "/Zorvik"}) {
            folder += part;
            if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
            if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        }
        return true;
    }

    // Starts from an empty object. A missing file (ENOENT) counts as success with empty state; any
    // other open failure, including O_NOFOLLOW refusing a link, gives false.
    bool readState(Json::Value& state) {
        state = Json::Value(Json::objectValue);
        std::string folder;
        if (!stateFolder(folder)) return false;
        int fd = open((folder + "/state.json").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT;
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(fd);
        // A read error fails, rather than parsing a partial file.
        if (n < 0) return false;
        Json::Value parsed;
        if (ParseJson(text, parsed)) state = parsed;  // a damaged file counts as empty state
        return true;
    }

    // Writes a uniquely named 0600 temporary file with O_EXCL, then fsyncs and closes it before
    // renaming it over state.json. Readers therefore see either the old or the new whole file. On
    // any failure the temporary file is removed and the old file remains.
    bool writeState(const Json::Value& state) {
        std::string folder;
        if (!stateFolder(folder)) return false;
        const std::string path = folder + "/state.json";
        const std::string temp = path + "." + NewGuid();
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string text = WriteJson(state) + "\n";
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
        // close is checked even after a failed write, and the descriptor is always closed.
        ok = close(fd) == 0 && ok;
        if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
        unlink(temp.c_str());
        return false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::map<ZorvikHandle, std::pair<std::string, bool>> texts_;
    ZorvikHandle nextHandle_ = 1;
    bool stopping_ = false;
    bool configured_ = false;
    std::thread thread_;
    ZorvikListener* listener_ = nullptr;
    ZorvikConfiguration configuration_;
    std::string origin_;
};

} // namespace
} // namespace orlex::zorvik

// Returns nullptr for any interface version other than the compiled one; the caller owns the
// object and must release it with ZorvikDestroyBroker.
extern "C" __attribute__((visibility("default"))) orlex::zorvik::ZorvikBroker* ZorvikCreateBroker(int32_t version) {
    if (version != orlex::zorvik::kZorvikBrokerInterfaceVersion) return nullptr;
    return new orlex::zorvik::LocalBroker();
}

extern "C" __attribute__((visibility("default"))) void ZorvikDestroyBroker(orlex::zorvik::ZorvikBroker* broker) {
    // The virtual destructor runs ~LocalBroker, which joins the worker thread before the memory is
    // freed.
    delete broker;
}
