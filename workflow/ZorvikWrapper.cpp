/*
 * Owns the one connection to the sign-in broker. It loads the broker library, or takes a broker
 * set for tests, configures the broker, opens a connection and turns the broker's notifications
 * into one event that requesters wait on. A requester sets the active request kind and resets the
 * event before calling the broker. The callbacks, which run on broker threads, read that kind to
 * decide whether to store a result in the map and signal. The result map is shared under lock_ and
 * the connection pointer as an atomic, and releaseBroker tears down in reverse order before each
 * new initialisation and at destruction.
 */
#include "workflow/ZorvikWrapper.h"

#include "core/CoreLog.h"
#include "platform/Folders.h"
#include "platform/LoadableCode.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "utility/JSONUtils.h"
#include "utility/LocalizationUtils.h"
#include "workflow/SignInSettings.h"

namespace orlex {

namespace {
constexpr const char* kComponent = "ZorvikWrapper";
using orlex::core::CoreLog;
} // namespace

ZorvikWrapper* ZorvikWrapper::instance_ = nullptr;
// Set by tests before initialisation; releaseBroker clears broker_ but not this pointer, so each
// later load takes it again.
zorvik::ZorvikBroker* ZorvikWrapper::testBroker_ = nullptr;

ZorvikWrapper* ZorvikWrapper::getInstance() {
    if (!instance_) instance_ = new ZorvikWrapper();
    return instance_;
}

void ZorvikWrapper::freeInstance() {
    delete instance_;
    instance_ = nullptr;
}

void ZorvikWrapper::setBrokerForTesting(zorvik::ZorvikBroker* broker) { testBroker_ = broker; }

ZorvikWrapper::ZorvikWrapper() {
    CoreLog(tavix::DEBUG, kComponent, "Inside ZorvikWrapper");
    event_ = TavixUtils::EventUtils::CreateEvnt();
    listener_.owner = this;
}

ZorvikWrapper::~ZorvikWrapper() {
    CoreLog(tavix::DEBUG, kComponent, "Inside ~ZorvikWrapper");
    // Released before the event is destroyed, so no notification can still be running when the
    // event goes away.
    releaseBroker();
    TavixUtils::EventUtils::DestroyEvent(event_);
}

void ZorvikWrapper::releaseBroker() {
    // The connection goes first: it returns only once no notification runs any more.
    if (zorvik::ZorvikConnection* connection = connection_.load()) {
        broker_->releaseConnection(connection);
        // Cleared only after releaseConnection returns, so callbacks still running until then find
        // the connection.
        connection_.store(nullptr);
    }
    // A test broker has no destroy function, so it is left to the test that owns it.
    if (broker_ && destroyBroker_) destroyBroker_(broker_);
    broker_ = nullptr;
    destroyBroker_ = nullptr;
    configured_ = false;
    // The library is unloaded only after the broker it created has been destroyed.
    if (library_) library_->unloadLibrary();
    library_.reset();
}

std::string ZorvikWrapper::BrokerLibraryPath() {
    // A signin_broker_path platform setting overrides the broker bundled in the application's own
    // Frameworks folder.
    if (auto path = tavix::platform::PlatformSettings::instance().find("signin_broker_path")) return *path;
    return tavix::platform::SelfBundlePath() + "/Contents/Frameworks/Zorvik.framework/Zorvik";
}

bool ZorvikWrapper::loadBroker() {
    if (testBroker_) {
        broker_ = testBroker_;
        return true;
    }
    const std::string path = BrokerLibraryPath();
    std::string why;
    // A path that CheckLoadableCode refuses is not loaded; the reason is logged and the wrapper
    // stays without a broker.
    if (!tavix::platform::CheckLoadableCode(path, why)) {
        CoreLog(tavix::WARN, kComponent, "Refusing to load the sign-in broker %s: %s", path.c_str(), why.c_str());
        return false;
    }
    library_ = std::make_unique<TavixUtils::NativeLibrary>();
    if (!library_->loadLibraryWithPath(path)) {
        CoreLog(tavix::WARN, kComponent, "Unable to load the sign-in broker %s", path.c_str());
        library_.reset();
        return false;
    }
    auto create = reinterpret_cast<ZorvikCreateBrokerFn>(library_->getMethodHandle("ZorvikCreateBroker"));
    auto destroy = reinterpret_cast<ZorvikDestroyBrokerFn>(library_->getMethodHandle("ZorvikDestroyBroker"));
    // Both exports must exist, and create returns null when it refuses the interface version; in
    // each of these failures the library is unloaded again.
    zorvik::ZorvikBroker* broker = create && destroy ? create(zorvik::kZorvikBrokerInterfaceVersion) : nullptr;
    if (!broker) {
        CoreLog(tavix::WARN, kComponent, "The sign-in broker %s offers no usable interface", path.c_str());
        library_->unloadLibrary();
        library_.reset();
        return false;
    }
    broker_ = broker;
    destroyBroker_ = destroy;
    return true;
}

bool ZorvikWrapper::initializeZorvikWrapper(zorvik::ZorvikEnvironment environment, const std::string& appId,
                                            const std::string& appVersion, const std::string& clientId,
                                            const std::string& clientSecret, const std::string& scope) {
    CoreLog(tavix::DEBUG, kComponent, "Inside initializeZorvikWrapper");
    // Each initialisation starts from nothing: the earlier connection and broker are released, so
    // calls made for each setEnvironment replace the broker instead of adding one.
    releaseBroker();
    zorvik::ZorvikConfiguration configuration;
    configuration.appId = appId;
    configuration.appVersion = appVersion;
    configuration.clientId = clientId;
    configuration.clientSecret = clientSecret;
    configuration.scope = scope;
    configuration.environment = environment;
    const auto env = environment == zorvik::ZorvikEnvironment::Production ? workflow::SignInEnvironment::Production
                                                                           : workflow::SignInEnvironment::Stage;
    // The service origin and folder root come from this deployment's settings for the environment,
    // not from the caller.
    configuration.serviceUrl = workflow::BrokerServiceOrigin(env);
    configuration.folderRoot = tavix::platform::SettingsRoot();
    // A failed load or configuration returns with connection_ still null, which Controller reports
    // as kZorvikNotConnected.
    if (!loadBroker() || !broker_->createConfiguration(configuration)) {
        CoreLog(tavix::WARN, kComponent, "Failed to create config");
        CoreLog(tavix::WARN, kComponent, "Failed to Initialize ZorvikWrapper");
        return false;
    }
    configured_ = true;
    zorvik::ZorvikConnection* connection = broker_->createConnection();
    connection_.store(connection);
    // Set before registering and starting workflows because the first notification can arrive as
    // soon as those calls are made; a profile or workflow notification then ends the wait.
    setActiveRequest(kInitRequest);
    resetEvent();
    // With no connection nothing can set the event, so the wait below runs to its timeout.
    if (connection) {
        connection->registerForProfileUpdates(&listener_, 5000);
        zorvik::ZorvikWorkflowConfiguration workflows;
        TavixUtils::LocalizationUtils::GetOSLocale(workflows.locale);
        workflows.appName = "Orlex Installer";
        workflows.appVersion = appVersion;
        connection->startWorkflows(workflows);
    }
    // A timeout returns false but leaves the broker configured and connected for later requests.
    if (waitForEvent(workflow::CurrentSignInTimings().initWaitMs) == TavixUtils::kWaitSignaled) {
        CoreLog(tavix::INFO, kComponent, "The Zorvik Profile is initialized");
        return true;
    }
    CoreLog(tavix::WARN, kComponent, "Wait timed out while Initializing Zorvik profile");
    return false;
}

std::string ZorvikWrapper::getWorkflowresultFromMap(int32_t key) {
    TavixUtils::AutoAcquireCriticalSection hold(lock_);
    auto it = results_.find(key);
    return it == results_.end() ? std::string() : it->second;
}

bool ZorvikWrapper::addWorkflowresultToMap(int32_t key, const std::string& text) {
    TavixUtils::AutoAcquireCriticalSection hold(lock_);
    results_[key] = text;
    return true;
}

bool ZorvikWrapper::removeWorkflowresultFromMap(int32_t key) {
    TavixUtils::AutoAcquireCriticalSection hold(lock_);
    auto it = results_.find(key);
    if (it == results_.end()) return false;
    // The text is cleared but the key stays, so a later read returns empty just as for a key never
    // stored; the result is false only when the key was never added.
    it->second.clear();
    return true;
}

zorvik::ZorvikConnection* ZorvikWrapper::getController() {
    // The atomic load lets callbacks on broker threads read the pointer while releaseBroker clears
    // it.
    zorvik::ZorvikConnection* connection = connection_.load();
    if (!connection) CoreLog(tavix::WARN, kComponent, "ZorvikWrapper is not initialized, controller not present");
    return connection;
}

std::string ZorvikWrapper::errorMessage(int32_t code) {
    // Before a broker is loaded, or after it is released, the common texts are used.
    return broker_ ? broker_->errorMessage(code) : zorvik::ZorvikErrorText(code);
}

void ZorvikWrapper::_ProfileReadyCallback(zorvik::ZorvikHandle) {
    CoreLog(tavix::INFO, kComponent, "Profile ready callback received");
    // Signals only for requests that wait on workflow progress; an access-token request ignores
    // profile notifications.
    const int32_t kind = activeRequest();
    if (kind == kLoginUrlRequest || kind == kContinueRequest || kind == kInitRequest)
        TavixUtils::EventUtils::SetEvnt(event_);
}

void ZorvikWrapper::_WorkflowReadyCallback(zorvik::ZorvikHandle handle) {
    zorvik::ZorvikConnection* connection = getController();
    if (!connection) {
        CoreLog(tavix::INFO, kComponent, "Inside Zorvik Workflow ready callback, controller doesn't exist");
        return;
    }
    const int32_t kind = activeRequest();
    CoreLog(tavix::INFO, kComponent, "Workflow ready callback received for active Zorvik Response: %d", kind);
    std::string text;
    connection->workflowText(handle, text);
    // An empty workflow still signals, so the waiting request ends without reaching its timeout.
    if (text.empty()) {
        CoreLog(tavix::INFO, kComponent, "Empty Workflow received in Zorvik workflow callback");
        TavixUtils::EventUtils::SetEvnt(event_);
        return;
    }
    CoreLog(tavix::INFO, kComponent, "Workflow Received: %s", text.c_str());
    Json::Value json;
    if (!JSONUtils::parse(text, json)) {
        CoreLog(tavix::INFO, kComponent, "Could not parse the workflow");
    } else if (kind == kLoginUrlRequest) {
        std::string entryUrl;
        JSONUtils::jsonGetValue(json, entryUrl, "entryUrl");
        if (!entryUrl.empty()) {
            CoreLog(tavix::INFO, kComponent, "Added the loginUrl workflow result to the map");
            // The whole text is kept because authDeviceTokenAndGetUserProfile later reads its id,
            // version, instanceId, type and interceptUrl.
            addWorkflowresultToMap(kWorkflowKey, text);
        } else {
            CoreLog(tavix::INFO, kComponent, "Empty url received from Zorvik");
        }
    }
    TavixUtils::EventUtils::SetEvnt(event_);
}

void ZorvikWrapper::_AccessTokenReadyCallback(zorvik::ZorvikHandle handle) {
    CoreLog(tavix::INFO, kComponent, "Access token ready callback received");
    zorvik::ZorvikConnection* connection = getController();
    if (!connection) {
        CoreLog(tavix::INFO, kComponent, "Inside Zorvik AccessToken ready callback, controller doesn't exist");
        return;
    }
    std::string text;
    const int32_t code = connection->accessTokenText(handle, text);
    // The profile is stored and the event set only for an active access-token request that
    // received text; otherwise this notification does not end the wait.
    if (code == zorvik::kZorvikNoError && !text.empty() && activeRequest() == kAccessTokenRequest) {
        // The line carries the access token: the log target masks it.
        CoreLog(tavix::INFO, kComponent, "Response of access token ready callback from Zorvik: %s", text.c_str());
        addWorkflowresultToMap(kProfileKey, text);
        TavixUtils::EventUtils::SetEvnt(event_);
        return;
    }
    CoreLog(tavix::INFO, kComponent, "Empty Aurid Access token received");
}

} // namespace orlex
