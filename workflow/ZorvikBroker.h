// The sign-in broker as the installer sees it: an outside component that keeps the user's sign-in
// state, gives the address of the sign-in pages, authorises a device token, hands out the user's
// profile with an access token, the current user's GUID, the device identifiers and the proxy
// credentials it remembers.
//
// Install loads the broker as a signed shared object (ZorvikBrokerLibrary.h) that exports
//   extern "C" ZorvikBroker* ZorvikCreateBroker(int32_t interfaceVersion);   // null: version refused
//   extern "C" void ZorvikDestroyBroker(ZorvikBroker* broker);
// Tests hand the wrapper a broker object directly.
//
// Contract for every implementation:
// - No operation throws; each returns kZorvikNoError or another code whose text errorMessage gives.
// - Operations that read or write the user's broker state do so on the calling thread, with the
//   calling thread's identity (the installer calls them as the console user).
// - Notifications arrive on threads of the broker, never on the calling thread inside a request, and
//   only between registerForProfileUpdates and the release of the connection. The notification handle
//   is valid until the notification returns; workflowText and accessTokenText read it.
// - releaseConnection returns only when no notification is running or will run any more.
#pragma once

#include <cstdint>
#include <string>

namespace orlex::zorvik {

constexpr int32_t kZorvikBrokerInterfaceVersion = 1;

enum : int32_t {
    kZorvikNoError = 0,
    kZorvikNotConnected = 1,     // no connection, or the connection was not started
    kZorvikInvalidArgument = 2,
    kZorvikNetworkError = 3,     // the identity service could not be reached
    kZorvikRejected = 4,         // the identity service refused the request
    kZorvikNoWorkflow = 5,       // no sign-in workflow is running
    kZorvikStorageError = 6,     // the user's broker state cannot be read or written
    kZorvikNoData = 7,           // nothing is stored (no proxy credentials, no access token)
};

enum class ZorvikEnvironment : int32_t { Production = 0, Stage = 1 };

using ZorvikHandle = uint64_t;

// What the installer passes to create the broker configuration.
struct ZorvikConfiguration {
    std::string appId;
    std::string appVersion;
    std::string reserved;  // always empty
    std::string clientId;
    std::string clientSecret;
    std::string scope;
    ZorvikEnvironment environment = ZorvikEnvironment::Stage;
    bool showProgress = false;  // the broker shows no progress display of its own
    // Fixed further settings of this installer's deployment: the origin of the broker's sign-in
    // service (empty: the broker's own) and the folder prefixed to every user folder the broker
    // uses (the platform settings' root; empty: none).
    std::string serviceUrl;
    std::string folderRoot;
};

struct ZorvikWorkflowConfiguration {
    std::string locale;
    std::string appName;
    std::string appVersion;
};

// A result handed back for the running sign-in workflow.
struct ZorvikWorkflowResult {
    std::string id;
    std::string instanceId;
    std::string version;
    std::string type;
    std::string resultUrl;
};

class ZorvikListener {
public:
    virtual void profileReady(ZorvikHandle handle) = 0;
    virtual void workflowReady(ZorvikHandle handle) = 0;
    virtual void accessTokenReady(ZorvikHandle handle) = 0;

protected:
    ~ZorvikListener() = default;
};

class ZorvikConnection {
public:
    virtual int32_t registerForProfileUpdates(ZorvikListener* listener, int32_t intervalMs) = 0;
    virtual int32_t startWorkflows(const ZorvikWorkflowConfiguration& configuration) = 0;
    // Starts the sign-in; a workflow-ready notification follows.
    virtual int32_t startSignIn() = 0;
    // The workflow JSON of a notification (possibly empty).
    virtual int32_t workflowText(ZorvikHandle handle, std::string& json) = 0;
    // Synchronous: accepts the device token given in the result address.
    virtual int32_t authorize(const ZorvikWorkflowResult& result) = 0;
    // Continues the workflow; a notification follows.
    virtual int32_t continueWorkflow(const ZorvikWorkflowResult& result) = 0;
    // Asks for the profile with the access token; an access-token-ready notification follows.
    virtual int32_t requestAccessToken() = 0;
    // The profile JSON of an access-token notification; kZorvikNoData when it carries none.
    virtual int32_t accessTokenText(ZorvikHandle handle, std::string& json) = 0;
    // The signed-in user's GUID; empty when nobody is signed in.
    virtual int32_t currentUserGuid(std::string& guid) = 0;
    virtual int32_t deviceId(std::string& id) = 0;
    virtual int32_t auridDeviceId(std::string& id) = 0;
    // kZorvikNoData when no credentials are stored.
    virtual int32_t storedProxyCredentials(std::string& userName, std::string& password) = 0;
    virtual int32_t setProxyCredentials(const std::string& userName, const std::string& password, bool remember) = 0;

protected:
    ~ZorvikConnection() = default;
};

class ZorvikBroker {
public:
    virtual ~ZorvikBroker() = default;
    // False when the broker cannot work with this configuration.
    virtual bool createConfiguration(const ZorvikConfiguration& configuration) = 0;
    // A connection for the configuration created last; null when there is none.
    virtual ZorvikConnection* createConnection() = 0;
    // Ends the connection: stops and joins the broker's threads.
    virtual void releaseConnection(ZorvikConnection* connection) = 0;
    virtual std::string errorMessage(int32_t code) = 0;
};

// Texts of the common codes, for implementations.
inline const char* ZorvikErrorText(int32_t code) {
    switch (code) {
    case kZorvikNoError: return "No error";
    case kZorvikNotConnected: return "Not connected";
    case kZorvikInvalidArgument: return "Invalid argument";
    case kZorvikNetworkError: return "Network error";
    case kZorvikRejected: return "Request rejected";
    case kZorvikNoWorkflow: return "No workflow running";
    case kZorvikStorageError: return "User data cannot be read or written";
    case kZorvikNoData: return "No data";
    default: return "Unknown error";
    }
}

} // namespace orlex::zorvik

extern "C" {
typedef orlex::zorvik::ZorvikBroker* (*ZorvikCreateBrokerFn)(int32_t interfaceVersion);
typedef void (*ZorvikDestroyBrokerFn)(orlex::zorvik::ZorvikBroker* broker);
}
