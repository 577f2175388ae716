// A scripted sign-in broker for unit tests of the sign-in classes. Each request is recorded; requests
// answer from the fields below; the notifications scripted for a request are delivered in order on
// the fake's own thread, each after its delay, as a real broker would. Set the script before the
// requests it answers.
#pragma once

#include "workflow/ZorvikBroker.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orlex::zorvik {

class FakeZorvikBroker : public ZorvikBroker, public ZorvikConnection {
public:
    enum class Kind { Profile, Workflow, AccessToken };
    struct Notification {
        Kind kind = Kind::Profile;
        std::string text;       // workflow or profile JSON
        bool hasText = true;    // false: an access-token notification without text
        int delayMs = 0;
    };

    FakeZorvikBroker();
    ~FakeZorvikBroker() override;

    // ---- Script (before the requests).
    // Notifications sent after a request: "startWorkflows", "startSignIn", "continueWorkflow",
    // "requestAccessToken". By default startWorkflows sends one profile-ready notification.
    std::map<std::string, std::vector<Notification>> script;
    // Error codes per request name (the operation names of ZorvikConnection); missing: no error.
    std::map<std::string, int32_t> errors;
    bool refuseConfiguration = false;
    bool refuseConnection = false;
    std::string userGuid, deviceIdText = "fake-device-id", auridDeviceIdText = "fake-aurid-device-id";
    bool proxyStored = false;
    std::string proxyUserName, proxyPassword;

    // ---- What the fake was asked.
    std::vector<std::string> calls() const;
    std::vector<ZorvikWorkflowResult> results() const;
    ZorvikConfiguration configuration() const;
    ZorvikWorkflowConfiguration workflowConfiguration() const;
    int intervalMs() const;
    struct ProxySet {
        std::string userName, password;
        bool remember = false;
    };
    std::vector<ProxySet> proxySets() const;

    // ZorvikBroker
    bool createConfiguration(const ZorvikConfiguration& configuration) override;
    ZorvikConnection* createConnection() override;
    void releaseConnection(ZorvikConnection* connection) override;
    std::string errorMessage(int32_t code) override;

    // ZorvikConnection
    int32_t registerForProfileUpdates(ZorvikListener* listener, int32_t intervalMs) override;
    int32_t startWorkflows(const ZorvikWorkflowConfiguration& configuration) override;
    int32_t startSignIn() override;
    int32_t workflowText(ZorvikHandle handle, std::string& json) override;
    int32_t authorize(const ZorvikWorkflowResult& result) override;
    int32_t continueWorkflow(const ZorvikWorkflowResult& result) override;
    int32_t requestAccessToken() override;
    int32_t accessTokenText(ZorvikHandle handle, std::string& json) override;
    int32_t currentUserGuid(std::string& guid) override;
    int32_t deviceId(std::string& id) override;
    int32_t auridDeviceId(std::string& id) override;
    int32_t storedProxyCredentials(std::string& userName, std::string& password) override;
    int32_t setProxyCredentials(const std::string& userName, const std::string& password, bool remember) override;

private:
    int32_t record(const std::string& request);
    void queue(const std::string& request);
    void run();
    void stop();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Notification> pending_;
    std::map<ZorvikHandle, Notification> delivered_;
    ZorvikHandle nextHandle_ = 1;
    bool stopping_ = false;
    bool connected_ = false;
    std::thread thread_;
    ZorvikListener* listener_ = nullptr;
    std::vector<std::string> calls_;
    std::vector<ZorvikWorkflowResult> results_;
    std::vector<ProxySet> proxySets_;
    ZorvikConfiguration configuration_;
    ZorvikWorkflowConfiguration workflowConfiguration_;
    int intervalMs_ = 0;
};

} // namespace orlex::zorvik
