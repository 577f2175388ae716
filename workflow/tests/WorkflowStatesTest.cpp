// The parent workflow's states, each run on a real WorkflowManager whose gateway hands every message to
// scripted peers: the view and the helper instance answer as the test says, synchronously inside the
// send (as the silent view does; the events keep an answer that comes before the wait). Locks live on
// semaphore sets keyed by the test's own folder; folders are redirected into a private root; network
// states talk to the local web services.
#include "analytics/AnalyticsManager.h"
#include "core/ConfigXml.h"
#include "core/ESDMetaData.h"
#include "core/KSBSUtils.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "core/tests/CoreTestSupport.h"
#include "package_download/PDMTypes.h"
#include "testing/BackgroundProcess.h"
#include "testing/SquidProxy.h"
#include "testing/TestSupport.h"
#include "utility/FileUtils.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowPreferenceFiles.h"
#include "workflow/WorkflowStates.h"
#include "workflow/tests/SignInTestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>
#include <vector>

using core_test::LogCapture;
using core_test::XmlValue;
using tavix::platform::ScopedSetting;
using TavixUtils::NativeLock;
using TavixUtils::SystemLevelMutex;
namespace S = WorkflowStates;

namespace {

// One message the gateway sent: its target, plus the name and data that ParseEnvelope splits out
// of the envelope.
struct Message {
    MessageTarget target;
    std::string name;
    std::string data;
};

// The scripted view and helper instance of one test.
class Peers {
public:
    using Script = std::function<void(const Message&)>;
    // Set by start(). Messages to WORKFLOW and every answer go to this manager, so it must follow
    // each new manager a test makes.
    WorkflowManager* manager = nullptr;
    // Scripts for VIEW and IPC_PEER messages; while a script is empty, such messages are only
    // recorded.
    Script view, helper;

    // Gateway entry for each sent message: it records the message, then hands it to the manager or
    // to the script of its target. The lock is released before dispatch because a script answers
    // through handleMessage, which may send again and reenter here on the same thread. A
    // std::mutex held across that reentry would deadlock.
    void deliver(MessageTarget target, const std::string& envelope) {
        Message m{target, {}, {}};
        MessageGateway::ParseEnvelope(envelope, m.name, m.data);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(m);
        }
        if (target == WORKFLOW && manager) manager->handleMessage(m.name, m.data);
        else if (target == VIEW && view) view(m);
        else if (target == IPC_PEER && helper) helper(m);
    }
    // An answer of a peer to the workflow.
    void answer(const std::string& name, const std::string& data = {}) { manager->handleMessage(name, data); }
    // Copies the matching messages under the lock, so callers can look through them while another
    // thread, such as the download thread, still sends.
    std::vector<Message> sent(MessageTarget target) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Message> out;
        for (const auto& m : sent_)
            if (m.target == target) out.push_back(m);
        return out;
    }
    // Names in the order they were sent; tests compare whole vectors, so an extra or a missing
    // message fails the check.
    std::vector<std::string> names(MessageTarget target) {
        std::vector<std::string> out;
        for (const auto& m : sent(target)) out.push_back(m.name);
        return out;
    }
    // The last message of that name to the target; empty name when none.
    Message last(MessageTarget target, const std::string& name) {
        // Starts with an empty name, so callers test name.empty() to see that no such message went
        // out. The scan keeps the last match.
        Message found{target, {}, {}};
        for (const auto& m : sent(target))
            if (m.name == name) found = m;
        return found;
    }
    // Tests clear the record between phases so names() and last() see only the next phase.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Message> sent_;
};

// The gateway takes a plain function, so Deliver reaches the current test's Peers through this
// pointer. SetUp sets it and TearDown clears it.
Peers* gPeers = nullptr;
void Deliver(MessageTarget target, const std::string& envelope) { gPeers->deliver(target, envelope); }

// The lock keys the states use; TearDown removes the semaphore set of each one on the test's key
// folder.
constexpr int kAllKeys[] = {WorkflowManager::kBootstrapperLockKey,  WorkflowManager::kBrekLockKey,
                            WorkflowManager::kOlvInstallationLockKey, WorkflowManager::kFerrowWorkflowLockKey,
                            WorkflowManager::kKSWorkflowLockKey,      WorkflowManager::kZRMWorkflowLockKey};

// Each state test gets a private root, a key folder for the locks, the scripted sign-in broker, a
// config and model, a gateway whose sends reach peers, and a manager made by start(). Members are
// built in declaration order, so keyDir exists before the setting that points the locks at it. The
// manager, declared last, is destroyed first.
class WorkflowStates : public ::testing::Test {
protected:
    core_test::InstallerLayout layout;
    testing_support::TempDir keyDir{"tavix-states-keys"};
    // Points the installer locks at keyDir; the first test checks the manager's lockKeyFile
    // against it.
    ScopedSetting keyFile{"installer_lock_key_file", keyDir.path()};
    signin_test::Fake broker;
    // Hands the fake broker declared just above to sign-in; signIn() scripts its answers.
    signin_test::UseBroker useBroker{&broker};
    signin_test::ShortWaits waits;
    ConfigXml config;
    std::unique_ptr<ESDMetaData> model;
    std::unique_ptr<AnalyticsManager> analytics;
    MessageGateway gateway;
    Peers peers;
    std::unique_ptr<WorkflowManager> manager;

    // A skip here still runs TearDown, which copes with the manager and analytics not being set.
    void SetUp() override {
        for (int key : kAllKeys)
            if (ftok(keyDir.path().c_str(), key) == ftok("/tmp", key)) GTEST_SKIP() << "key file collides with /tmp";
        gPeers = &peers;
        // Every message the gateway sends goes to Deliver and on to peers; the first argument is
        // left empty.
        gateway.initialize("", Deliver);
        model = std::make_unique<ESDMetaData>(&config);
        // Short pauses for the states. SetTiming is static, so TearDown puts the default Timing
        // back for later tests.
        WorkflowManager::Timing timing;
        timing.launchPauseMs = 10;
        timing.featureRequestTimeoutSec = 5;
        WorkflowManager::SetTiming(timing);
    }
    // Analytics is shut down first. The manager is then destroyed while gPeers still points at
    // peers, and only afterwards are gPeers cleared and the static timing reset. The semaphore
    // sets are removed last.
    void TearDown() override {
        if (analytics) analytics->shutdown();
        manager.reset();
        gPeers = nullptr;
        WorkflowManager::SetTiming(WorkflowManager::Timing());
        for (int key : kAllKeys) {
            key_t k = ftok(keyDir.path().c_str(), key);
            int set = k == -1 ? -1 : semget(k, 0, 0);
            if (set != -1) semctl(set, 0, IPC_RMID);
        }
    }

    // A product of the model (the first one becomes the current product).
    SingleProductData* addProduct(const std::string& code, InstallerType type, const std::string& selected = "true") {
        // Each product gets its code, version 1.0, platform linux64, a selection flag and a
        // minimal driver XML naming its code. The first product added becomes the current product.
        SingleProductData* product = model->getNewSingleProductObject();
        product->setQadraCode(code);
        product->setVantelVersion("1.0");
        product->setPlatform("linux64");
        product->setIsSelected(selected);
        product->installerType = type;
        product->setProperty("driverXMLData", "<DriverInfo><ProductInfo><QadraCode>" + code +
                                                  "</QadraCode></ProductInfo></DriverInfo>");
        if (!model->getCurrentProduct()) model->setCurrentProduct(product);
        return product;
    }
    void start(ApplicationMode mode) {
        // analytics may still be null here, so tests that want usage events build it before
        // calling start. Tests that switch mode reset the old manager first.
        manager = std::make_unique<WorkflowManager>(&config, mode, &gateway, analytics.get(), model.get());
        peers.manager = manager.get();
    }
    // Runs a state function as the thread loop does: event code reset, current state set.
    int32_t run(int32_t state, int32_t (*function)(void*)) {
        // The manager is passed as the state function's void* argument; the event code it returns
        // is what tests compare with the kEvent constants.
        manager->stateMachine().setCurrentState(state);
        manager->setEventCode(kEventDefault);
        return function(manager.get());
    }
    // A signed-in user through the scripted broker.
    void signIn(const std::string& token) {
        // The broker answers an access-token request with a profile built from the given token and
        // a fixed user GUID, after which checkUserLoggedIn reports signed in.
        broker.userGuid = "USER-GUID-7";
        broker.script["requestAccessToken"] = {
            {signin_test::Fake::Kind::AccessToken, signin_test::ProfileJson(token), true, 0}};
    }
    std::unique_ptr<NativeLock> nativeLock(int key) {
        return std::make_unique<NativeLock>(key, 1, TavixUtils::kLockTypeKeyFile, keyDir.path().c_str());
    }
};

// The lock state takes our bootstrapper and Brek locks on the test's key folder and frees them
// again. A foreign ZRM lock makes it fail, and the alert state then waits until it is cancelled.
TEST_F(WorkflowStates, LocksAndTheOtherInstallerAlert) {
    start(ESDProductMode);
    EXPECT_EQ(manager->lockKeyFile(), keyDir.path());
    // Free: both of our locks are held until state 37.
    EXPECT_EQ(run(kStateAcquireLocks, S::acquireLocks), kEventDefault);
    EXPECT_TRUE(SystemLevelMutex::IsLocked(WorkflowManager::kBootstrapperLockKey, keyDir.path()));
    EXPECT_TRUE(manager->brekLock().isLocked());
    EXPECT_EQ(run(kStateReleaseLocks, S::releaseLocks), kEventDefault);
    EXPECT_FALSE(SystemLevelMutex::IsLocked(WorkflowManager::kBootstrapperLockKey, keyDir.path()));
    EXPECT_FALSE(manager->brekLock().isLocked());

    // Another installer's ZRM workflow: code 82, nothing of ours stays held, and the alert waits for
    // the user; a retry there does nothing, only the cancellation ends it.
    auto zrm = std::make_unique<NativeLock>(WorkflowManager::kZRMWorkflowLockKey, 255, TavixUtils::kLockTypeKeyFile,
                                            keyDir.path().c_str());
    ASSERT_TRUE(zrm->acquireLock());
    // The failure comes back as kEventLockHeld with code 82, and the bootstrapper key reads free
    // right after: the state gave back what it took.
    EXPECT_EQ(run(kStateAcquireLocks, S::acquireLocks), kEventLockHeld);
    EXPECT_EQ(manager->lockErrorCode(), 82);
    EXPECT_FALSE(SystemLevelMutex::IsLocked(WorkflowManager::kBootstrapperLockKey, keyDir.path()));
    // The foreign lock object is gone before the alert runs, so only the view's answers decide how
    // the alert ends.
    zrm.reset();
    int retries = 0;
    // The first alert gets a retry and then a cancellation within the same send; later alerts get
    // only the cancellation. Both answers reach the manager before the state waits, and the state
    // ends on the cancellation.
    peers.view = [&](const Message& m) {
        if (m.name != "olvInstallError") return;
        if (retries++ == 0) peers.answer("retryClicked");
        peers.answer("cancelClicked");
    };
    run(kStateShowAnotherInstallerRunningAlert, S::showAnotherInstallerRunningAlert);
    const Message alert = peers.last(VIEW, "olvInstallError");
    // The alert carries the lock error code 82 and is marked not resumable.
    EXPECT_EQ(XmlValue(alert.data, "/messageData/errorData/errorCode"), "82");
    EXPECT_EQ(XmlValue(alert.data, "/messageData/errorData/isResumable"), "false");
    EXPECT_TRUE(manager->isCancelled());
}

// Probes the network through the local services: product mode is online despite a 503, offline
// gives no screen, and web-download mode shows a screen whose retry ends the state with RunAgain.
TEST_F(WorkflowStates, NetworkCheckByMode) {
    testing_support::TempDir data;
    data.write("data/.keep", "");
    // control drives the server's /_control endpoints.
    testing_support::ServicesServer server(data.path() + "/data", data.path());
    ASSERT_TRUE(server.ok()) << server.process().output();
    httplib::Client control("127.0.0.1", server.port());

    // Online, also when the probe page answers 503: the proxy values go to the view and the config.
    ScopedSetting online("website_url", server.base());
    start(ESDProductMode);
    // The password is left empty; only the user name is checked, both in the view message and in
    // the config.
    manager->setProxyCredentials("proxy-user", "");
    // Makes the next request to / answer 503 once; the state still reports the network as up.
    ASSERT_TRUE(control.Post("/_control/faults", "path=/ status=503 count=1", "text/plain"));
    EXPECT_EQ(run(kStateCheckNetworkCondition, S::checkNetworkCondition), kEventContinue);
    EXPECT_EQ(XmlValue(peers.last(VIEW, "setProxyCredentials").data, "/messageData/proxyUserName"), "proxy-user");
    EXPECT_EQ(config.getValueForKey("proxyUserName"), "proxy-user");

    // Offline: the install modes go on with code 3 and no screen.
    ScopedSetting offline("website_url", "http://127.0.0.1:1");
    peers.clear();
    EXPECT_EQ(run(kStateCheckNetworkCondition, S::checkNetworkCondition), kEventOffline);
    EXPECT_TRUE(peers.sent(VIEW).empty());

    // The web-download mode shows the no-network screen and probes again after each retry.
    manager.reset();
    start(ZeltInstallMode);
    int screens = 0;
    // Counts the no-network screens and retries each one. The state returns RunAgain after the
    // first screen, so the repetition belongs to the state machine, not to the state.
    peers.view = [&](const Message& m) {
        if (m.name == "showNoNetworkScreen") ++screens, peers.answer("retryClicked");
    };
    EXPECT_EQ(run(kStateCheckNetworkCondition, S::checkNetworkCondition), kEventRunAgain);
    EXPECT_EQ(screens, 1);
}

// Runs against a proxy that needs Basic credentials. The alert's answer stores them, a second
// check passes through the proxy, and the password never shows in the log.
TEST_F(WorkflowStates, ProxyThatWantsCredentials) {
    const std::string canary = "canary-Pr0xy-secret";
    testing_support::TempDir data;
    data.write("data/.keep", "");
    testing_support::SquidProxy proxy(data.file("squid"), testing_support::SquidProxy::Auth::Basic, "alice", canary);
    // The proxy needs a squid binary; without one the test is skipped with the reason the proxy
    // gives.
    if (!proxy.skipReason().empty()) GTEST_SKIP() << proxy.skipReason();
    ASSERT_TRUE(proxy.ok());
    testing_support::ServicesServer server(data.path() + "/data", data.path());
    ASSERT_TRUE(server.ok()) << server.process().output();
    ScopedSetting site("website_url", server.base());
    // The system proxy setting points at the local proxy, so the probe of website_url goes through
    // it.
    ScopedSetting system("proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    start(ESDProductMode);
    LogCapture log;

    // The proxy asks: the alert's answer stores the credentials and the check runs again.
    peers.view = [&](const Message& m) {
        // The answer carries rememberMe false; the checks below still find the password in the
        // config and the user name on the manager.
        if (m.name == "showProxyAlert")
            peers.answer("proxyAlertLoginButtonClicked", "<messageData><userName>alice</userName><password>" + canary +
                                                             "</password><rememberMe>false</rememberMe></messageData>");
    };
    // The first check ends with RunAgain once the credentials are stored; the next run uses them
    // and continues.
    EXPECT_EQ(run(kStateCheckNetworkCondition, S::checkNetworkCondition), kEventRunAgain);
    EXPECT_EQ(manager->proxyUserName(), "alice");
    EXPECT_EQ(config.getValueForKey("proxyPassword"), canary);
    EXPECT_EQ(run(kStateCheckNetworkCondition, S::checkNetworkCondition), kEventContinue);
    // One alert and two setProxyCredentials messages across the two runs, and nothing else to the
    // view.
    EXPECT_EQ(peers.names(VIEW), (std::vector<std::string>{"showProxyAlert", "setProxyCredentials",
                                                           "setProxyCredentials"}));
    // The password must not appear in any captured log line.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(canary), std::string::npos) << line;

    // Configured credentials win over stored ones in state 4.
    config.setValueForKey("proxyUserName", "bob");
    config.setValueForKey("proxyPassword", "pw");
    // readProxyCredentials takes the config's user name and password over those the manager
    // already had from the alert.
    run(kStateReadProxyCredentials, S::readProxyCredentials);
    EXPECT_EQ(manager->proxyUserName(), "bob");
    EXPECT_EQ(manager->proxyPassword(), "pw");
}

TEST_F(WorkflowStates, UpdateModeEndsItsUnelevatedHelperBeforeElevating) {
    // Elevation cannot succeed here (no helper tool in the private root, no signed bundle around the
    // test): the resumable elevation error reaches the view, after the old helper was told to quit.
    start(ESDUpdateMode);
    // The view cancels at the error, so the state returns after showing it.
    peers.view = [&](const Message& m) {
        if (m.name == "olvInstallError") peers.answer("cancelClicked");
    };
    LogCapture log;
    run(kStateLaunchAndElevateSelf, S::launchAndElevateSelf);
    // The old helper got exactly one message, quit.
    EXPECT_EQ(peers.names(IPC_PEER), std::vector<std::string>{"quit"});
    const Message error = peers.last(VIEW, "olvInstallError");
    // The elevation failure arrives as code 24 and is resumable.
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/errorCode"), "24");
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/isResumable"), "true");
    EXPECT_TRUE(log.contains("Failed to launch self in elevated mode."));

    // A run that elevated at its start has no unelevated helper to end.
    manager.reset();
    // With skipUpdateInfo set, the state sends nothing at all to a helper, as the empty IPC list
    // shows.
    config.setValueForKey("skipUpdateInfo", "true");
    peers.clear();
    start(ESDUpdateMode);
    run(kStateLaunchAndElevateSelf, S::launchAndElevateSelf);
    EXPECT_TRUE(peers.sent(IPC_PEER).empty());
}

// A short connect timeout makes the link to the unanswered new pipe fail quickly; the static
// timing is put back at the end.
TEST_F(WorkflowStates, MoveToTheSharedRuntimeCopy) {
    MessageGateway::Timing timing;
    timing.connectTimeoutMs = 200;
    MessageGateway::SetTiming(timing);
    start(ESDProductMode);
    // Kept to show that a cancelled move leaves the link on the same pipe.
    const std::string oldPipe = gateway.pipeName();

    // Cancelled while the helper starts the copy: no reconnection, the old helper keeps the link.
    peers.helper = [&](const Message& m) {
        // The cancellation arrives while the helper is still handling the request, so the state
        // never reconnects.
        if (m.name == "launchSelfFromKSBox") peers.answer("cancelClicked");
    };
    run(kStateLaunchSelfFromKSBox, S::launchSelfFromKSBox);
    EXPECT_EQ(peers.names(IPC_PEER), std::vector<std::string>{"launchSelfFromKSBox"});
    EXPECT_EQ(gateway.pipeName(), oldPipe);

    // Started: "quit" to the old helper, then the link moves to the new pipe name (nobody answers on
    // it here, so the link error goes to the view).
    manager.reset();
    start(ESDProductMode);
    peers.clear();
    std::string newPipe;
    peers.helper = [&](const Message& m) {
        if (m.name != "launchSelfFromKSBox") return;
        // The request names the pipe the new copy is to listen on; afterwards the gateway's pipe
        // name is compared with it.
        newPipe = XmlValue(m.data, "/messageData/pipename");
        EXPECT_EQ(XmlValue(m.data, "/messageData/isNonLV"), "false");
        // The success answer makes the manager send quit to the old helper and reconnect on
        // newPipe.
        peers.answer("launchedSelfFromKSBoxSuccessful");
    };
    peers.view = [&](const Message& m) {
        // The failed link produces a genericError with code 1; cancelling it lets the state
        // return.
        if (m.name == "genericError") peers.answer("cancelClicked");
    };
    run(kStateLaunchSelfFromKSBox, S::launchSelfFromKSBox);
    EXPECT_EQ(peers.names(IPC_PEER), (std::vector<std::string>{"launchSelfFromKSBox", "quit"}));
    EXPECT_EQ(gateway.pipeName(), newPipe);
    // Nobody opened the new pipe, so the gateway is not active after the connect timeout.
    EXPECT_FALSE(gateway.isActive());
    EXPECT_EQ(XmlValue(peers.last(VIEW, "genericError").data, "/messageData/errorData/errorCode"), "1");
    gateway.finalize();
    MessageGateway::SetTiming(MessageGateway::Timing());
    // The unanswered link's FIFOs stay behind after a failed connect.
    for (const char* end : {"_IN", "_OUT"}) unlink(("/tmp/" + newPipe + end).c_str());
}

// Silent runs skip both sign-in screens. A non-silent run where the broker offers no sign-in
// address goes on offline and reports not signed in. Neither case sends anything to the view.
TEST_F(WorkflowStates, SignInScreens) {
    start(ESDProductMode);
    // Silent: no sign-in screen at all.
    config.setValueForKey("isSilent", "true");
    // isSilent is read when the state runs, so changing it after start takes effect.
    EXPECT_EQ(run(kStateShowSignInScreen, S::showSignInScreen), kEventContinue);
    EXPECT_EQ(run(kStateShowBrowserSignInScreen, S::showBrowserSignInScreen), kEventContinue);
    EXPECT_TRUE(peers.sent(VIEW).empty());

    // Not silent, but the broker offers no sign-in address: the run goes on without sign-in.
    config.setValueForKey("isSilent", "false");
    // The fake broker has no script in this test, so the state returns kEventOffline;
    // checkUserLoggedIn then reports not signed in.
    EXPECT_EQ(run(kStateShowSignInScreen, S::showSignInScreen), kEventOffline);
    EXPECT_EQ(run(kStateCheckUserLoggedIn, S::checkUserLoggedIn), kEventNotSignedIn);
    EXPECT_TRUE(peers.sent(VIEW).empty());
}

// Feature flags are fetched with the signed-in user's token, kept on the manager and added to
// later usage events. A refused request leaves them empty.
TEST_F(WorkflowStates, FeatureFlagsWithTheSignedInUsersToken) {
    testing_support::TempDir data;
    data.write("data/.keep", "");
    testing_support::ServicesServer server(data.path() + "/data", data.path());
    ASSERT_TRUE(server.ok()) << server.process().output();
    // The feature service and both analytics pipelines all point at the one local server.
    ScopedSetting ondra("ondra_url_PROD", server.base());
    ScopedSetting etsBase("ets_base_url", server.base());
    ScopedSetting ingestBase("ingest_base_url", server.base());
    httplib::Client control("127.0.0.1", server.port());
    // Sets the server's answer for one flag before the fetch.
    ASSERT_TRUE(control.Post("/_control/features", "flag=lvd.ks.vortane.download:ENABLED:OTHER", "text/plain"));
    // Sign-in comes before checkUserLoggedIn. The product and analytics come before start, which
    // hands analytics.get() to the manager.
    signIn("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyIn0.c2ln");
    addProduct("DEMO", kInstallerTypeKS);
    analytics = std::make_unique<AnalyticsManager>(ESDProductMode, nullptr, &config, model.get(), nullptr);
    start(ESDProductMode);
    EXPECT_EQ(run(kStateCheckUserLoggedIn, S::checkUserLoggedIn), kEventSignedIn);
    EXPECT_EQ(run(kStateFetchFeaturesData, S::fetchFeaturesData), kEventDefault);
    EXPECT_NE(manager->featuresData().find("lvd.ks.rollback.v2"), std::string::npos) << manager->featuresData();
    auto received = control.Get("/_control/features/received");
    ASSERT_TRUE(received);
    // The server's record of the request shows the token sent as a Bearer value.
    EXPECT_NE(received->body.find("Bearer eyJhbGciOiJub25lIn0"), std::string::npos) << received->body;
    // Every later usage event carries the product's flags in both pipelines.
    analytics->createAndSendEvent(WORKFLOW_START);
    // Shut down before the server's record is read; the test expects the event to have arrived by
    // then.
    analytics->shutdown();
    auto events = control.Get("/_control/analytics/received");
    ASSERT_TRUE(events);
    Json::Value all;
    ASSERT_TRUE(Json::Reader().parse(events->body, all));
    std::string ets, ingest;
    // Records posted to /ingest/ make up the ingest text and all others the ETS text; each
    // pipeline is searched as one string.
    for (const auto& r : all) (r["path"].asString() == "/ingest/" ? ingest : ets) += r["body"].asString();
    // With the download flag as posted above, UseVortaneDownload reads false while extraction and
    // rollback read true. ETS carries them as eventParam elements, ingest as ksbs-prefixed JSON
    // fields.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"UseVortaneDownload", "false"},
                                      {"UseVortaneExtraction", "true"},
                                      {"UseKestrinRollback", "true"}})
        EXPECT_NE(ets.find("<eventParam name=\"" + name + "\">" + value + "</eventParam>"), std::string::npos)
            << name << ": " << ets;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"use_vortane_download", "false"},
                                      {"use_vortane_extraction", "true"},
                                      {"use_kestrin_rollback", "true"}})
        EXPECT_NE(ingest.find("\"ksbs." + name + "\":\"" + value + "\""), std::string::npos) << name << ": " << ingest;

    // A refused request leaves no features data; the driver XML then carries none.
    ASSERT_TRUE(httplib::Client("127.0.0.1", server.port()).Post("/_control/features", "api_key=other", "text/plain"));
    LogCapture log;
    // The state still ends with kEventDefault; the refusal only empties the features data.
    EXPECT_EQ(run(kStateFetchFeaturesData, S::fetchFeaturesData), kEventDefault);
    EXPECT_EQ(manager->featuresData(), "");
    EXPECT_TRUE(log.contains("Unable to fetch features data from server. Error code: 403"));
    std::string driverXml = "<DriverInfo/>";
    // With no features data the driver XML gains verifyZips but no FeaturesData element.
    S::addFeaturesDataInDriverXml(*manager, driverXml);
    EXPECT_EQ(XmlValue(driverXml, "/DriverInfo/RequestInfo/FeaturesData"), "<missing>");
    EXPECT_EQ(XmlValue(driverXml, "/DriverInfo/RequestInfo/verifyZips"), "true");
}

// Web-download install: the data-collection-notice state first asks the product catalogue (served
// locally, with the catalogue API key setting) and shows the version it chose. The catalogue's download
// folder goes whether the download ends well or not.
TEST_F(WorkflowStates, WebDownloadTakesTheNewestCatalogueVersion) {
    // Snapshot of the temp entries, so TempLeftovers can show that the catalogue's folders are
    // gone after both runs.
    const auto tempBefore = core_test::TempEntries();
    testing_support::TempDir data;
    // Two catalogue entries for DEMO, versions 9.9 and 10.0, each with its own build GUID and
    // product version.
    data.write("data/core/v5/products/all",
               "<channels><channel><products>"
               "<product id=\"DEMO\" version=\"9.9\"><platforms><platform id=\"osx10-64\">"
               "<languageSet baseVersion=\"1.0\" buildGuid=\"G99\" productVersion=\"9.9.1\"/></platform></platforms></product>"
               "<product id=\"DEMO\" version=\"10.0\"><platforms><platform id=\"osx10-64\">"
               "<languageSet baseVersion=\"1.0\" buildGuid=\"G100\" productVersion=\"10.0.3\"/></platform></platforms></product>"
               "</products></channel></channels>");
    testing_support::ServicesServer server(data.path() + "/data", data.path());
    ASSERT_TRUE(server.ok()) << server.process().output();
    // The catalogue is fetched from the local server; the API key's value is later checked to be
    // absent from every log line.
    ScopedSetting cdn("ondra_cdn_url_PROD", server.base());
    ScopedSetting key("catalogue_api_key", "canary-catalogue-key");
    // The driver XML replaces the one addProduct wrote, now naming version 1.0 and platform osx10.
    SingleProductData* product = addProduct("DEMO", InstallerType{});
    product->setBaseVersion("1.0");
    product->setProperty("driverXMLData", "<DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode>"
                                          "<VantelVersion>1.0</VantelVersion><Platform>osx10</Platform>"
                                          "</ProductInfo></DriverInfo>");
    LogCapture log;
    start(ZeltInstallMode);
    run(kStateCheckForPII, S::checkForPII);
    // Of the two versions the product takes 10.0 and the platform id osx10-64, its driver XML
    // gains BuildGuid G100, and the view is told the new version.
    EXPECT_EQ(product->getVantelVersion(), "10.0");
    EXPECT_EQ(product->getPlatform(), "osx10-64");
    EXPECT_EQ(XmlValue(product->getProperty("driverXMLData"), "/DriverInfo/ProductInfo/BuildGuid"), "G100");
    EXPECT_EQ(XmlValue(peers.last(VIEW, "updateVantelVersion").data, "/messageData/updatedVantelVersion"), "10.0");
    // Only the URL up to "?" is checked; the query after it is not.
    EXPECT_TRUE(log.contains("Going to download the ondra from url " + server.base() + "/core/v5/products/all?"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("canary-catalogue-key"), std::string::npos) << line;
    bool sawRequest = false;
    // The server's own log must show the catalogue request.
    for (const auto& line : server.logLines(1)) sawRequest = sawRequest || line.find("/core/v5/products/all") != std::string::npos;
    EXPECT_TRUE(sawRequest);

    // A failed download leaves the product as it was.
    ScopedSetting gone("ondra_cdn_url_PROD", "http://127.0.0.1:1");
    // Put back to 1.0, so the check shows the failed run left the version alone.
    product->setVantelVersion("1.0");
    const std::string before = product->getProperty("driverXMLData");
    run(kStateCheckForPII, S::checkForPII);
    EXPECT_EQ(product->getVantelVersion(), "1.0");
    EXPECT_EQ(product->getProperty("driverXMLData"), before);
    // One working folder per run, two in all, both under /tmp and both gone afterwards.
    EXPECT_EQ(log.count("ESDProductData Working folder: /tmp/"), 2u);
    EXPECT_EQ(core_test::TempLeftovers(tempBefore, log.lines()), std::vector<std::string>{});
}

// The notice screen is asked for while the notice is not accepted. The screen's answer writes the
// notice with the button label and the app locale, after which it counts as accepted. A hidden
// notice writes nothing.
TEST_F(WorkflowStates, DataCollectionNoticeShownOnce) {
    start(ESDProductMode);
    // The private root has no notice yet, so the check asks for the screen.
    EXPECT_EQ(run(kStateCheckForPII, S::checkForPII), kEventShowPII);
    peers.view = [&](const Message& m) {
        // The answer's consentButtonLabel is what ends up in the written notice.
        if (m.name == "showPIIScreen") peers.answer("piiContinueButtonClicked", "<messageData><consentButtonLabel>OK"
                                                                                "</consentButtonLabel></messageData>");
    };
    run(kStateShowPIIScreen, S::showPIIScreen);
    EXPECT_EQ(run(kStateCheckForPII, S::checkForPII), kEventPIIAccepted);
    std::string path, text;
    ASSERT_TRUE(orlex::workflow::DataCollectionNoticePath(path));
    ASSERT_TRUE(TavixUtils::FileUtils::LoadContentOfFileAtPath(path, text));
    EXPECT_EQ(XmlValue(text, "/prefs/property[@key='consentButtonLabel']"), "OK");
    EXPECT_EQ(XmlValue(text, "/prefs/property[@key='locale']"), config.getAppLocale());

    // Hidden notice: no screen, nothing written.
    TavixUtils::FileUtils::DeleteFileAtPath(path);
    config.setValueForKey("hidePIIScreen", "true");
    peers.clear();
    // With hidePIIScreen set, the screen state returns kEventDefault without a view message and
    // without writing the file.
    EXPECT_EQ(run(kStateShowPIIScreen, S::showPIIScreen), kEventDefault);
    EXPECT_TRUE(peers.sent(VIEW).empty());
    EXPECT_FALSE(TavixUtils::FileUtils::PathExists(path));
}

// After sign-in, a preference file in the desktop application's folder sets the install location
// and language, but only when the options screen is not shown.
TEST_F(WorkflowStates, DesktopApplicationPreferencesOfTheSignedInUser) {
    signIn("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyIn0.c2ln");
    start(ESDProductMode);
    ASSERT_EQ(run(kStateCheckUserLoggedIn, S::checkUserLoggedIn), kEventSignedIn);
    std::string folder;
    // The folder path is joined directly with the file name below, so it has to end with a
    // separator.
    ASSERT_TRUE(getMirelPreferencesFilePath(folder));
    const std::string prefs =
        "<prefs><property key=\"Apps_Panel_Pref\">&lt;lvmPreferences&gt;&lt;prodPref&gt;&lt;installLocation&gt;"
        "/opt/Chosen&lt;/installLocation&gt;&lt;installLanguage&gt;fr_FR&lt;/installLanguage&gt;&lt;/prodPref&gt;"
        "&lt;/lvmPreferences&gt;</property></prefs>";
    ASSERT_TRUE(TavixUtils::FileUtils::CreateDirectoryAtPathEx(folder));
    // The panel preferences are stored escaped inside the Apps_Panel_Pref property, the form
    // ReadMirelPreferences reads.
    ASSERT_TRUE(TavixUtils::FileUtils::CreateFileWithContentAtPath(folder + "com.orlex.ruza.apps.auth-7.prefs", prefs));

    // The options screen decides when it is shown.
    config.setValueForKey("showInstallOptions", "true");
    run(kStateReadMirelPreferences, S::readMirelPreferences);
    // While the options screen is shown, the location stays empty: the state reads nothing.
    EXPECT_EQ(config.getProductInstallLocation(), "");
    config.setValueForKey("showInstallOptions", "false");
    run(kStateReadMirelPreferences, S::readMirelPreferences);
    // With the options screen off, both values come from the file.
    EXPECT_EQ(config.getProductInstallLocation(), "/opt/Chosen");
    EXPECT_EQ(config.getProductInstallLanguage(), "fr_FR");
}

// The driver XML of the uninstall and update-check requests: "/messageData/driverXMLData/DriverInfo".
std::string RequestValue(const Message& m, const std::string& query) {
    return XmlValue(m.data, "/messageData/driverXMLData/DriverInfo" + query);
}

std::string UpdateAnswer(const std::string& updateInfo) {
    // Wraps the update XML under updateInfo in message XML, the form the helper's
    // updateIsAvailable answer carries.
    std::string data;
    getMessageXMLForData(data, "updateInfo", updateInfo);
    return data;
}

// KS uninstall requests carry a second RequestInfo with the preference choice and hold the OLV
// installation lock only while the helper works. A cancellation there sends cancelKSProduct. The
// desktop application is removed only once its bundle is gone.
TEST_F(WorkflowStates, UninstallStates) {
    SingleProductData* product = addProduct("DEMO", kInstallerTypeKS);
    // A driver XML with a request part of its own gets a second one.
    product->setProperty("driverXMLData", "<DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode></ProductInfo>"
                                          "<RequestInfo><Own>1</Own></RequestInfo></DriverInfo>");
    start(ESDUninstallMode);
    bool lockedWhileAsked = false;
    peers.helper = [&](const Message& m) {
        if (m.name != "uninstallKSProduct") return;
        // Read while the helper handles the request, so it shows the lock is held while the
        // request is out.
        lockedWhileAsked = manager->olvInstallationLock().isLocked();
        peers.answer("ksUninstallComplete");
    };
    // Without an answer on the preference screen the preferences go.
    EXPECT_EQ(run(kStateUninstallProduct, S::uninstallProduct), kEventDefault);
    // The driver's own RequestInfo stays first; the added one, with deleteUserPreferences, is
    // second.
    Message request = peers.last(IPC_PEER, "uninstallKSProduct");
    EXPECT_EQ(RequestValue(request, "/ProductInfo/QadraCode"), "DEMO");
    EXPECT_EQ(RequestValue(request, "/RequestInfo[1]/Own"), "1");
    // True here: nothing answered the preference screen, so the preferences are deleted.
    EXPECT_EQ(RequestValue(request, "/RequestInfo[2]/deleteUserPreferences"), "true");
    EXPECT_TRUE(lockedWhileAsked);
    EXPECT_FALSE(manager->olvInstallationLock().isLocked());
    EXPECT_TRUE(product->isCompleted.load());

    // The user keeps them; then removes them again.
    for (const auto& [answer, expected] : {std::pair<std::string, std::string>{"keepUninstallPreferencesClicked", "false"},
                                           {"removeUninstallPreferencesClicked", "true"}}) {
        // The init-capture copies the loop's answer. A structured binding cannot be captured
        // before C++20, and the script stays in peers.view after the iteration ends.
        peers.view = [&, answer = answer](const Message& m) {
            if (m.name == "showUninstallPreferencesScreen") peers.answer(answer);
        };
        EXPECT_EQ(run(kStateShowUninstallPreferenceScreen, S::showUninstallPreferenceScreen), kEventDefault);
        // Puts the cursor back on the only product so the rerun uninstalls it again.
        manager->setProductCursor(0);
        run(kStateUninstallProduct, S::uninstallProduct);
        EXPECT_EQ(RequestValue(peers.last(IPC_PEER, "uninstallKSProduct"), "/RequestInfo[2]/deleteUserPreferences"),
                  expected)
            << answer;
    }

    // The desktop application stays while its bundle is there.
    peers.clear();
    peers.helper = [&](const Message& m) {
        if (m.name == "uninstallOLV") peers.answer("olvUninstallComplete");
    };
    std::string folder;
    // A Lumivex.app folder under OLV in this directory is enough for the state to keep the
    // application and send nothing.
    ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kLumivexUtilitiesAlt, folder));
    ASSERT_TRUE(TavixUtils::FileUtils::CreateDirectoryAtPathEx(folder + "/OLV/Lumivex.app"));
    {
        LogCapture log;
        EXPECT_EQ(run(kStateUninstallOLV, S::uninstallOLV), kEventDefault);
        EXPECT_TRUE(log.contains("hence we cannot uninstall Yaru"));
        EXPECT_TRUE(peers.sent(IPC_PEER).empty());
    }
    // Without it, and with nothing installed that needs it, the helper removes it.
    ASSERT_TRUE(TavixUtils::FileUtils::DeleteDirectoryAtPath(folder + "/OLV", true));
    EXPECT_EQ(run(kStateUninstallOLV, S::uninstallOLV), kEventDefault);
    // Once the bundle is gone, the helper gets a single message, uninstallOLV.
    EXPECT_EQ(peers.names(IPC_PEER), std::vector<std::string>{"uninstallOLV"});

    peers.view = [&](const Message& m) {
        if (m.name == "showUninstallFinishScreen") peers.answer("cancelClicked");
    };
    // Closing the finish screen is no cancellation: the run goes on along the screen's own edge.
    EXPECT_EQ(run(kStateShowUninstallFinishScreen, S::showUninstallFinishScreen), kEventDefault);
    EXPECT_FALSE(manager->isCancelled());

    // A cancellation while the engine removes the product cancels the engine's work.
    peers.clear();
    // The helper answers the uninstall with cancelClicked, and answers the cancelKSProduct the
    // manager then sends with ksCancelComplete.
    peers.helper = [&](const Message& m) {
        if (m.name == "uninstallKSProduct") peers.answer("cancelClicked");
        if (m.name == "cancelKSProduct") peers.answer("ksCancelComplete");
    };
    run(kStateUninstallProduct, S::uninstallProduct);
    EXPECT_TRUE(manager->isCancelled());
    EXPECT_EQ(peers.names(IPC_PEER), (std::vector<std::string>{"uninstallKSProduct", "cancelKSProduct"}));
    // The cancel request carries the same data as the uninstall request it cancels.
    EXPECT_EQ(peers.last(IPC_PEER, "cancelKSProduct").data, peers.last(IPC_PEER, "uninstallKSProduct").data);
    // The lock is also released on the cancel path.
    EXPECT_FALSE(manager->olvInstallationLock().isLocked());
}

// Update checks carry the proxy credentials and the install language. An update is shown and
// installed with the driver XML additions. skipUpdateInfo drops the checking screen and the wait,
// and a cancellation during the check cancels the engine's work.
TEST_F(WorkflowStates, UpdateStates) {
    SingleProductData* product = addProduct("DEMO", kInstallerTypeKS);
    start(ESDUpdateMode);
    // Set after start; the request built when the check runs carries it.
    config.setProductInstallLanguage("fr_FR");
    manager->setProxyCredentials("proxy-user", "proxy-secret");
    manager->setFeaturesData("<feature-response/>");
    const std::string update = "<DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode><VantelVersion>2.0"
                               "</VantelVersion></ProductInfo></DriverInfo>";

    // No token: no "userAuthenticationToken"; no update.
    peers.helper = [&](const Message& m) {
        if (m.name == "getAvailableUpdate") peers.answer("noUpdateAvailable");
    };
    EXPECT_EQ(run(kStateCheckForUpdate, S::checkForUpdate), kEventNoUpdate);
    // Only the checking screen goes to the view; the no-update screen is a state of its own.
    EXPECT_EQ(peers.names(VIEW), std::vector<std::string>{"showCheckingUpdateScreen"});
    Message request = peers.last(IPC_PEER, "getAvailableUpdate");
    EXPECT_EQ(RequestValue(request, "/RequestInfo/ProxyUserName"), "proxy-user");
    EXPECT_EQ(RequestValue(request, "/RequestInfo/ProxyPassword"), "proxy-secret");
    EXPECT_EQ(RequestValue(request, "/RequestInfo/InstallLanguage"), "fr_FR");
    EXPECT_EQ(RequestValue(request, "/RequestInfo/userAuthenticationToken"), "<missing>");
    peers.view = [&](const Message& m) {
        if (m.name == "showNoUpdateAvailableScreen") peers.answer("updateNowClicked");
    };
    // updateNowClicked on the no-update screen gives kEventUpdateNow.
    EXPECT_EQ(run(kStateShowNoUpdateAvailableScreen, S::showNoUpdateAvailableScreen), kEventUpdateNow);

    // An update, shown with its info and taken by the user.
    peers.clear();
    peers.helper = [&](const Message& m) {
        if (m.name == "getAvailableUpdate")
            peers.answer("updateIsAvailable", UpdateAnswer(update));
        if (m.name == "installKSUpdate") peers.answer("ksInstallComplete");
    };
    EXPECT_EQ(run(kStateCheckForUpdate, S::checkForUpdate), kEventUpdateAvailable);
    // The manager keeps the update XML as unwrapped from the answer.
    EXPECT_EQ(manager->updateInfo(), update);
    peers.view = [&](const Message& m) {
        if (m.name == "showUpdateAvailableScreen") peers.answer("updateNowClicked");
    };
    EXPECT_EQ(run(kStateShowUpdateAvailableScreen, S::showUpdateAvailableScreen), kEventUpdateNow);
    // The screen's data is the update XML exactly as received.
    EXPECT_EQ(peers.last(VIEW, "showUpdateAvailableScreen").data, update);

    // The installation gets the additions; the product keeps the update as received.
    EXPECT_EQ(run(kStateInstallProductUpdate, S::installProductUpdate), kEventDefault);
    // The additions go into the copy sent to the helper; the product's own property stays equal to
    // the update as received.
    const std::string sent = XmlValue(peers.last(IPC_PEER, "installKSUpdate").data, "/messageData/driverXMLData");
    EXPECT_EQ(XmlValue(sent, "/DriverInfo/ProductInfo/VantelVersion"), "2.0");
    EXPECT_EQ(XmlValue(sent, "/DriverInfo/RequestInfo/ProxyUserName"), "proxy-user");
    EXPECT_EQ(XmlValue(sent, "/DriverInfo/RequestInfo/FeaturesData"), "<feature-response/>");
    EXPECT_EQ(product->getProperty("driverXMLData"), update);
    // The installation lock is free again once the update is installed.
    EXPECT_FALSE(manager->olvInstallationLock().isLocked());

    // Skipped update info: no checking screen, the update-available screen does not wait.
    config.setValueForKey("skipUpdateInfo", "true");
    peers.clear();
    // With no view script, nothing answers the screen, yet it returns kEventDefault.
    peers.view = nullptr;
    // The helper script from the previous phase still answers updateIsAvailable.
    EXPECT_EQ(run(kStateCheckForUpdate, S::checkForUpdate), kEventUpdateAvailable);
    EXPECT_EQ(run(kStateShowUpdateAvailableScreen, S::showUpdateAvailableScreen), kEventDefault);
    EXPECT_EQ(peers.names(VIEW), std::vector<std::string>{"showUpdateAvailableScreen"});

    // A cancellation during the check cancels the engine's work.
    peers.clear();
    peers.helper = [&](const Message& m) {
        if (m.name == "getAvailableUpdate") peers.answer("cancelClicked");
        if (m.name == "cancelKSProduct") peers.answer("ksCancelComplete");
    };
    // cancelClicked during the check makes the manager send cancelKSProduct, which the helper
    // answers with ksCancelComplete.
    run(kStateCheckForUpdate, S::checkForUpdate);
    EXPECT_EQ(peers.names(IPC_PEER), (std::vector<std::string>{"getAvailableUpdate", "cancelKSProduct"}));
}

// After sign-in, the update check request carries the user's token as userAuthenticationToken.
TEST_F(WorkflowStates, UpdateCheckCarriesTheSignedInUsersToken) {
    signIn("eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyIn0.c2ln");
    addProduct("DEMO", kInstallerTypeKS);
    start(ESDUpdateMode);
    ASSERT_EQ(run(kStateCheckUserLoggedIn, S::checkUserLoggedIn), kEventSignedIn);
    peers.helper = [&](const Message& m) {
        if (m.name == "getAvailableUpdate") peers.answer("noUpdateAvailable");
    };
    run(kStateCheckForUpdate, S::checkForUpdate);
    EXPECT_EQ(RequestValue(peers.last(IPC_PEER, "getAvailableUpdate"), "/RequestInfo/userAuthenticationToken"),
              "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyIn0.c2ln");
}

// Adds the shared runtime library and suite loading on top of the state fixture.
class InstallStates : public WorkflowStates {
protected:
    // The shared runtime's KSIM library, version 4.5.6.7.
    void layOutRuntime() {
        // The library is copied from VERSIONED_LIBRARY into KSBox under the ODC folder, as
        // KSIM.dylib.
        std::string odc;
        ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kODCFolder, odc));
        ASSERT_TRUE(TavixUtils::FileUtils::CreateDirectoryAtPathEx(odc + "/KSBox"));
        ASSERT_TRUE(TavixUtils::FileUtils::CopyFileFromSourceToDestination(VERSIONED_LIBRARY, odc + "/KSBox/KSIM.dylib",
                                                                           true));
    }
    // A suite (shared runtime 4.0 at least) of products "code:type:selected:conflicting process".
    void loadSuite(const std::vector<std::string>& products) {
        std::string xml = "<SuiteInfo><SuiteName>Suite</SuiteName><VantelVersion>2.0</VantelVersion>"
                          "<MinimumSupportedRuntimeVersion>4.0</MinimumSupportedRuntimeVersion><ProductInfos>";
        // Each entry must hold four colon-separated fields, or f is indexed out of range. For
        // example, "B:KS:false:beta" gives {"B","KS","false","beta"}.
        for (const auto& entry : products) {
            std::vector<std::string> f;
            size_t start = 0;
            // Splits at each colon; the part after the last colon is pushed once the loop ends.
            for (size_t colon; (colon = entry.find(':', start)) != std::string::npos; start = colon + 1)
                f.push_back(entry.substr(start, colon - start));
            f.push_back(entry.substr(start));
            xml += "<ProductInfo><InstallerType>" + f[1] + "</InstallerType><IsSelected>" + f[2] +
                   "</IsSelected><InstallData><KSData><QadraCode>" + f[0] +
                   "</QadraCode><VantelVersion>1.0</VantelVersion><Platform>linux64</Platform></KSData>"
                   "</InstallData><ConflictingProcesses><ConflictingProcess><Name>" + f[3] +
                   "</Name></ConflictingProcess></ConflictingProcesses></ProductInfo>";
        }
        // The suite XML is read from a file in the private root.
        ASSERT_TRUE(model->initWithSuiteInfoXML(layout.write("suite.xml", xml + "</ProductInfos></SuiteInfo>")));
        for (const auto& product : *model) {
            if (product->installerType != kInstallerTypeFerrow) continue;
            product->setQadraCode("F");  // no KS data is read for this type
            product->setVantelVersion("1.0");
            product->setPlatform("linux64");
        }
        // The suite's first product becomes the current one.
        model->setCurrentProduct(model->begin()->get());
    }
};

// Without the shared runtime the install throws 501 and keeps no lock. With the runtime, the
// request carries the driver XML additions and the install location. An engine error answered with
// skip cancels the engine's work.
TEST_F(InstallStates, ProductInstallationRequests) {
    ASSERT_TRUE(model->initWithDriverXML(layout.write(
        "driver.xml", "<DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode><VantelVersion>1.0</VantelVersion>"
                      "<Platform>linux64</Platform><MinimumSupportedRuntimeVersion>4.5</MinimumSupportedRuntimeVersion>"
                      "</ProductInfo></DriverInfo>")));
    SingleProductData* product = model->begin()->get();
    model->setCurrentProduct(product);
    start(ESDProductMode);
    config.setAppLocale("de_DE");
    config.setProductInstallLocation("/opt/Target");
    manager->setProxyCredentials("proxy-user", "canary-proxy-secret");
    manager->setFeaturesData("<feature-response/>");

    // Without the shared runtime the run ends with 501, and the installation lock is not kept.
    EXPECT_THROW(
        {
            try {
                // The state throws KSBSException when the shared runtime is missing; the inner
                // catch checks its code 501 and rethrows for EXPECT_THROW.
                run(kStateInstallProduct, S::installProduct);
            } catch (const KSBSException& e) {
                EXPECT_EQ(e.code(), 501);
                throw;
            }
        },
        KSBSException);
    // The lock is not kept even though the state threw.
    EXPECT_FALSE(manager->olvInstallationLock().isLocked());

    // The laid-out library's version meets the driver's minimum of 4.5.
    layOutRuntime();
    peers.helper = [&](const Message& m) {
        if (m.name == "installKSProduct") {
            // The OLV installation lock is held while the helper installs.
            EXPECT_TRUE(SystemLevelMutex::IsLocked(WorkflowManager::kOlvInstallationLockKey, keyDir.path()));
            // A progress answer comes before completion; the state still ends with kEventDefault.
            peers.answer("ksInstallProgress", "<messageData><progressPercentage>40</progressPercentage></messageData>");
            peers.answer("ksInstallComplete");
        }
    };
    EXPECT_EQ(run(kStateInstallProduct, S::installProduct), kEventDefault);
    const Message request = peers.last(IPC_PEER, "installKSProduct");
    const std::string driverXml = XmlValue(request.data, "/messageData/driverXMLData");
    EXPECT_EQ(XmlValue(driverXml, "/DriverInfo/RequestInfo/ProxyUserName"), "proxy-user");
    EXPECT_EQ(XmlValue(driverXml, "/DriverInfo/RequestInfo/uiDisplayLanguage"), "de_DE");
    EXPECT_EQ(XmlValue(driverXml, "/DriverInfo/RequestInfo/verifyZips"), "true");
    EXPECT_EQ(XmlValue(driverXml, "/DriverInfo/RequestInfo/FeaturesData"), "<feature-response/>");
    EXPECT_EQ(XmlValue(request.data, "/messageData/installLocation"), "/opt/Target");
    // No zeltMode element in product mode.
    EXPECT_EQ(XmlValue(request.data, "/messageData/zeltMode"), "<missing>");
    EXPECT_TRUE(product->isCompleted.load());
    EXPECT_FALSE(manager->olvInstallationLock().isLocked());
    EXPECT_EQ(peers.names(IPC_PEER), std::vector<std::string>{"installKSProduct"});

    // An engine error answered by skipping the product cancels the engine's workflow.
    product->isCompleted = false;
    peers.clear();
    // The product was marked unfinished again, so this run starts fresh.
    peers.helper = [&](const Message& m) {
        // The engine error reaches the view under the same name. skipClicked there makes the
        // manager cancel the engine's workflow and mark the product skipped.
        if (m.name == "installKSProduct") peers.answer("viZadavivEzror", "<messageData/>");
        if (m.name == "cancelKSProduct") peers.answer("ksCancelComplete");
    };
    peers.view = [&](const Message& m) {
        if (m.name == "viZadavivEzror") peers.answer("skipClicked");
    };
    run(kStateInstallProduct, S::installProduct);
    EXPECT_EQ(peers.names(IPC_PEER), (std::vector<std::string>{"installKSProduct", "cancelKSProduct"}));
    EXPECT_TRUE(product->isSkipped.load());
}

// Covers the conflicting-process check and the suite install loop over three products, then
// launches from the finish screen.
TEST_F(InstallStates, SuiteLoopAndConflictingProcesses) {
    // F is a Ferrow product, B an unselected KS product and C a selected KS product; each names
    // one conflicting process.
    loadSuite({"F:Ferrow:true:alpha", "B:KS:false:beta", "C:KS:true:gamma"});
    SingleProductData* a = (model->begin())->get();
    SingleProductData* b = (model->begin() + 1)->get();
    SingleProductData* c = (model->begin() + 2)->get();
    start(ESDSuiteMode);

    // A running conflicting process: the view is told and its retry checks again.
    int checks = 0;
    peers.helper = [&](const Message& m) {
        if (m.name != "checkConflictingProcess") return;
        // Only the selected products' processes are sent, alpha and gamma; beta, of the unselected
        // B, is left out.
        EXPECT_EQ(XmlValue(m.data, "/ConflictingProcesses/ConflictingProcess[1]/Name"), "alpha");
        EXPECT_EQ(XmlValue(m.data, "/ConflictingProcesses/ConflictingProcess[2]/Name"), "gamma");
        EXPECT_EQ(XmlValue(m.data, "/ConflictingProcesses/ConflictingProcess[3]"), "<missing>");
        if (checks++ == 0)
            peers.answer("conflictingProcessRunning", "<messageData><processes>alpha</processes></messageData>");
        else
            peers.answer("conflictingProcessNotRunning");
    };
    peers.view = [&](const Message& m) {
        if (m.name == "conflictingProcessRunning") peers.answer("retryClicked");
    };
    // A retry on the running-process message ends the state with RunAgain and leaves the stored
    // reply empty.
    EXPECT_EQ(run(kStateCheckConflictingProcess, S::checkConflictingProcess), kEventRunAgain);
    EXPECT_EQ(manager->conflictingProcessReply(), "");
    EXPECT_EQ(run(kStateCheckConflictingProcess, S::checkConflictingProcess), kEventDefault);

    // The suite loop: the Ferrow product is skipped at once, the unselected one passed over, the KS
    // product installed, then nothing remains.
    layOutRuntime();
    peers.helper = [&](const Message& m) {
        if (m.name == "installKSProduct") peers.answer("ksInstallComplete");
    };
    // Back to the first product before the loop starts.
    manager->setProductCursor(0);
    peers.clear();
    std::vector<std::string> visited;
    // At most ten steps, so a loop that never reports NoSuiteProductRemains fails instead of
    // hanging.
    for (int step = 0; step < 10; ++step) {
        const int32_t code = run(kStateInstallProducts, S::installProducts);
        if (code == kEventNoSuiteProductRemains) break;
        ASSERT_EQ(code, kEventSuiteProductRemains);
        // Records the current product at each step; B never becomes current.
        visited.push_back(model->getCurrentProduct()->getQadraCode());
        run(kStateInstallProduct, S::installProduct);
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"F", "C"}));
    EXPECT_TRUE(a->isSkipped.load());
    EXPECT_FALSE(b->isCompleted.load() || b->isSkipped.load());
    EXPECT_TRUE(c->isCompleted.load());
    // Only C reached the helper; F was skipped without any message.
    EXPECT_EQ(peers.names(IPC_PEER), std::vector<std::string>{"installKSProduct"});

    // Launching the Ferrow product from the finish screen returns at once; a KS product is launched
    // through the helper.
    peers.clear();
    S::launchProductEx(*manager, "F", "1.0", "linux64");
    EXPECT_TRUE(peers.sent(IPC_PEER).empty());
    peers.helper = [&](const Message& m) {
        if (m.name == "launchKSProduct") peers.answer("ksLaunchComplete");
    };
    // The KS product C is launched through the helper with launchKSProduct.
    S::launchProductEx(*manager, "C", "1.0", "linux64");
    EXPECT_EQ(peers.names(IPC_PEER), std::vector<std::string>{"launchKSProduct"});
}

// Launching: the silent OLV launch is skipped in the private root, the product launch continues
// past a failed URI handler registration, and a configured launch detail replaces the current
// product.
TEST_F(InstallStates, LaunchStates) {
    addProduct("DEMO", kInstallerTypeKS);
    start(ESDProductMode);
    peers.helper = [&](const Message& m) {
        if (m.name == "launchKSProduct") peers.answer("ksLaunchComplete");
    };
    LogCapture log;
    // The private root has no OLV, so the silent launch is skipped with a log line and
    // kEventDefault.
    EXPECT_EQ(run(kStateLaunchOLVInSilentMode, S::launchOLVInSilentMode), kEventDefault);
    EXPECT_TRUE(log.contains("Path existence check for OLV failed. Skipping its launch."));
    // The URI handler failure is logged, but the launch still goes on.
    EXPECT_EQ(run(kStateLaunchProduct, S::launchProduct), kEventDefault);
    EXPECT_TRUE(log.contains("Failed to register URI Handler at Path: "));
    EXPECT_EQ(peers.names(VIEW), std::vector<std::string>{"showLaunchingProductScreen"});
    EXPECT_EQ(XmlValue(XmlValue(peers.last(IPC_PEER, "launchKSProduct").data, "/messageData/driverXMLData"),
                       "/DriverInfo/ProductInfo/QadraCode"),
              "DEMO");

    // A launch detail given in the configuration is launched instead.
    config.setValueForKey("launchProductDetail", "<ProductInfo><QadraCode>OTHER</QadraCode></ProductInfo>");
    // The configured ProductInfo is sent inside a DriverInfo, as the QadraCode path shows.
    run(kStateLaunchProduct, S::launchProduct);
    EXPECT_EQ(XmlValue(XmlValue(peers.last(IPC_PEER, "launchKSProduct").data, "/messageData/driverXMLData"),
                       "/DriverInfo/ProductInfo/QadraCode"),
              "OTHER");
}

// The package-download mode's states against a package served by the local web services: the package
// description in the model, the download folder of the test, short polls and forced-retry steps.
class PackageStates : public WorkflowStates {
protected:
    // data is what the server serves; downloads becomes the package download location in SetUp.
    testing_support::TempDir data{"tavix-package-data"};
    testing_support::TempDir downloads{"tavix-package-downloads"};
    std::unique_ptr<testing_support::ServicesServer> server;
    // The served file's bytes, used to compare downloads byte for byte.
    std::string content;

    // Runs the base SetUp first and stops if it skipped. A fresh Timing is passed here, so the
    // launch pause and feature timeout the base set are not carried into it.
    void SetUp() override {
        WorkflowStates::SetUp();
        if (IsSkipped()) return;
        WorkflowManager::Timing timing;
        timing.packagePollMs = 20;
        timing.forcedRetryStepMs = 10;
        WorkflowManager::SetTiming(timing);
        config.setPackageDownloadLocation(downloads.path());
    }
    // Serves a package of the given size and describes it in the model.
    void servePackage(size_t size, const std::string& expiry = "4102444800000") {
        // The .keep file makes the pkg folder; WriteRandomFile then fills p-1.zip with size bytes.
        data.write("data/pkg/.keep", "");
        testing_support::WriteRandomFile(data.file("data/pkg/p-1.zip"), size, 7);
        content = testing_support::ReadFile(data.file("data/pkg/p-1.zip"));
        // Callers wrap servePackage in ASSERT_NO_FATAL_FAILURE, because an ASSERT here only
        // returns from this helper.
        server = std::make_unique<testing_support::ServicesServer>(data.path() + "/data", data.path());
        ASSERT_TRUE(server->ok()) << server->process().output();
        describe(server->base() + "/pkg/p-1.zip", std::to_string(size), expiry);
    }
    void describe(const std::string& url, const std::string& size, const std::string& expiry) {
        // The values are pasted into the JSON without escaping, so they must not hold quotes or
        // backslashes. headUrl is the same address as downloadUrl.
        ASSERT_TRUE(model->initWithEmbeddedDataJson(
            R"({"packageName": "Design Pack", "expiryTimestamp": ")" + expiry + R"(", "downloadUrl": ")" + url +
            R"(", "headUrl": ")" + url + R"(", "downloadFileSize": ")" + size +
            R"(", "downloadFileName": "p-1.zip"})"));
    }
    void control(const std::string& path, const std::string& body) {
        httplib::Client client("127.0.0.1", server->port());
        // Posts to the server's /_control endpoints; anything but a 200 fails the test.
        auto result = client.Post("/_control/" + path, body, "text/plain");
        ASSERT_TRUE(result && result->status == 200);
    }
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(downloads.path()))
            names.push_back(entry.path().filename().string());
        // Sorted, so comparisons do not depend on the directory's order.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(PackageStates, ExpiryAndFreeSpace) {
    start(PellarPackageDownloadMode);
    peers.view = [&](const Message& m) {
        if (m.name == "showPackageExpiredScreen") peers.answer("retryClicked"), peers.answer("cancelClicked");
        if (m.name == "downloadPackageError") peers.answer("retryClicked");
    };
    const long long now = static_cast<long long>(std::time(nullptr));
    // The expiry is two seconds ahead, in milliseconds; the package is still valid, so nothing
    // goes to the view.
    describe("https://store.example/p-1.zip", "1000000", std::to_string((now + 2) * 1000));
    EXPECT_EQ(run(kStateCheckPackageURLValidity, S::checkPackageURLValidity), kEventDefault);
    EXPECT_TRUE(peers.sent(VIEW).empty());
    // Expired: the screen's retry does nothing, the cancellation ends the run.
    describe("https://store.example/p-1.zip", "1000000", std::to_string((now - 1) * 1000));
    // Expired a second ago: the expired screen ignores the retry, and the cancellation brings the
    // quitting screen.
    run(kStateCheckPackageURLValidity, S::checkPackageURLValidity);
    EXPECT_EQ(peers.names(VIEW), (std::vector<std::string>{"showPackageExpiredScreen", "showQuittingScreen"}));
    EXPECT_TRUE(manager->isCancelled());

    // Free space: a package fits with a fifth to spare; too big a one is error 120, and a retry checks
    // again.
    manager.reset();
    start(PellarPackageDownloadMode);
    peers.clear();
    // The model still describes the 1000000-byte package, which fits.
    EXPECT_EQ(run(kStateCheckDiskSpaceForPackage, S::checkDiskSpaceForPackage), kEventDefault);
    EXPECT_TRUE(peers.sent(VIEW).empty());
    describe("https://store.example/p-1.zip", "4000000000000000000", "4102444800000");
    // A size far beyond the disk gives error 120, not resumable, and the view's retry answer ends
    // the state with RunAgain.
    EXPECT_EQ(run(kStateCheckDiskSpaceForPackage, S::checkDiskSpaceForPackage), kEventRunAgain);
    const Message error = peers.last(VIEW, "downloadPackageError");
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/errorCode"), "120");
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/isResumable"), "false");
}

TEST_F(PackageStates, ErrorCodesOfTheDownload) {
    struct Case {
        int32_t pdm;
        int32_t code;
        bool resumableKept;
    };
    // Each error starts resumable, and only 0, -50, -45 and -8 keep that. For example, -45 maps to
    // 119 and stays resumable, while -30 maps to 120 and loses it. Codes absent from the table,
    // such as -210, -201 or 7, give 113.
    const Case cases[] = {{0, 0, true},      {-230, 114, false}, {-220, 115, false}, {-190, 116, false},
                          {-60, 117, false}, {-50, 118, true},   {-45, 119, true},   {-30, 120, false},
                          {-20, 121, false}, {-15, 122, false},  {-10, 123, false},  {-8, 124, true},
                          {-4, 125, false},  {-3, 126, false},   {-210, 113, false}, {-201, 113, false},
                          {7, 113, false}};
    for (const auto& c : cases) {
        orlex::PackageDownloadManager::PDMErrorStruct error(c.pdm, true, "");
        EXPECT_EQ(KS::getPDMErrorCode(error), c.code) << c.pdm;
        EXPECT_EQ(error.isResumable, c.resumableKept) << c.pdm;
    }
}

// A poll reads the status, then the error record: an error status whose record has no code yet is the
// generic download error, never 0 (which the silent view would turn into a successful exit).
TEST_F(PackageStates, ErrorStatusWithoutItsCodeIsTheGenericDownloadError) {
    namespace pdm = orlex::PackageDownloadManager;
    struct Case {
        int32_t status;
        int32_t pdmCode;
        int32_t code;
        bool resumable;
    };
    // Error statuses whose record holds 0 give 113, not resumable. Running and complete statuses
    // with 0 stay 0 and resumable. With a code, the mapping follows the table of the previous
    // test.
    const Case cases[] = {{pdm::PDM_STATUS_FATAL_ERROR, 0, 113, false},
                          {pdm::PDM_STATUS_RESUMABLE_ERROR, 0, 113, false},
                          {pdm::PDM_STATUS_RUNNING, 0, 0, true},
                          {pdm::PDM_STATUS_COMPLETE, 0, 0, true},
                          {pdm::PDM_STATUS_FATAL_ERROR, -4, 125, false},
                          {pdm::PDM_STATUS_RESUMABLE_ERROR, -45, 119, true}};
    for (const auto& c : cases) {
        pdm::PDMErrorStruct error(c.pdmCode, true, "");
        EXPECT_EQ(KS::getPDMErrorCodeForStatus(c.status, error), c.code) << c.status << " " << c.pdmCode;
        EXPECT_EQ(error.isResumable, c.resumable) << c.status << " " << c.pdmCode;
    }
}

// The whole download: progress to the view, the file under its own name or the next free one when
// that is taken, nothing left under the attempt's GUID name, the finish screen with the package.
TEST_F(PackageStates, DownloadLandsUnderAFreeName) {
    // servePackage asserts inside, so its failure is caught here.
    ASSERT_NO_FATAL_FAILURE(servePackage(3 * 1024 * 1024 + 17));
    // A file of the user's already holds the package's name.
    const std::string mine = downloads.write("p-1.zip", "the user's own file");
    start(PellarPackageDownloadMode);
    EXPECT_EQ(run(kStateDownloadPackage, S::downloadPackage), kEventDefault);
    // The user's file is untouched, and the download lands under the next free name.
    EXPECT_EQ(files(), (std::vector<std::string>{"p-1(1).zip", "p-1.zip"}));
    EXPECT_EQ(testing_support::ReadFile(mine), "the user's own file");
    EXPECT_TRUE(testing_support::ReadFile(downloads.file("p-1(1).zip")) == content);
    EXPECT_EQ(model->getPackageData()->downloadFileName, "p-1(1).zip");
    EXPECT_FALSE(peers.last(VIEW, "updateProgress").name.empty());
    EXPECT_TRUE(peers.last(VIEW, "downloadPackageError").name.empty());
    // Handle 0: no download thread remains once the state has ended.
    EXPECT_EQ(manager->packageDownloadThread().getHandle(), 0u);

    peers.view = [&](const Message& m) {
        if (m.name == "showDownloadFinishScreen") peers.answer("cancelClicked");
    };
    run(kStateShowDownloadFinishScreen, S::showDownloadFinishScreen);
    // The finish screen carries the package name from the description.
    EXPECT_EQ(XmlValue(peers.last(VIEW, "showDownloadFinishScreen").data, "/messageData/packageName"), "Design Pack");
}

// The final move never replaces a file: names taken are skipped, and a download that cannot be moved
// is an error (113) instead of a finish screen.
TEST_F(PackageStates, FinalMoveNeverReplacesAFile) {
    start(PellarPackageDownloadMode);
    // No server is needed: the test moves a file it wrote itself.
    describe("https://store.example/p-1.zip", "10", "4102444800000");
    peers.view = [&](const Message& m) {
        if (m.name == "downloadPackageError") peers.answer("cancelClicked");
    };
    downloads.write("p-1.zip", "first");
    downloads.write("p-1(1).zip", "second");
    // GUID-1 in the download folder is the finished download to be moved.
    downloads.write("GUID-1", "downloaded");
    // With p-1.zip and p-1(1).zip taken, the move goes to p-1(2).zip, and the model takes that
    // name.
    EXPECT_TRUE(S::performDownloadCompleteAction(*manager, "GUID-1"));
    EXPECT_EQ(files(), (std::vector<std::string>{"p-1(1).zip", "p-1(2).zip", "p-1.zip"}));
    EXPECT_EQ(testing_support::ReadFile(downloads.file("p-1.zip")), "first");
    EXPECT_EQ(testing_support::ReadFile(downloads.file("p-1(2).zip")), "downloaded");
    EXPECT_EQ(model->getPackageData()->downloadFileName, "p-1(2).zip");
    EXPECT_TRUE(manager->waitHelperActionFor(0));

    LogCapture log;
    // No GUID-2 file exists, so the move fails with error 113 to the view, and the model keeps
    // p-1(2).zip.
    EXPECT_FALSE(S::performDownloadCompleteAction(*manager, "GUID-2"));
    const Message error = peers.last(VIEW, "downloadPackageError");
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/errorCode"), "113");
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/isResumable"), "false");
    EXPECT_TRUE(log.contains("Failed to move the downloaded package " + downloads.file("GUID-2")));
    EXPECT_TRUE(manager->waitHelperActionFor(0));
    EXPECT_EQ(model->getPackageData()->downloadFileName, "p-1(2).zip");
}

// A cancellation during the download ends the state after the thread removed the partial download
// and its resume record.
TEST_F(PackageStates, CancelRemovesThePartialDownload) {
    // 8 MiB served under the server's throttle, so the cancellation arrives while the download is
    // still running.
    ASSERT_NO_FATAL_FAILURE(servePackage(8 * 1024 * 1024));
    control("throttle", "262144");
    downloads.write("keep.txt", "kept");
    start(PellarPackageDownloadMode);
    std::atomic<bool> sawPartial{false};
    // The script may run on the download thread, hence the atomic flag. It cancels once progress
    // is above zero and the folder holds more than keep.txt, that is, once a partial file exists.
    peers.view = [&](const Message& m) {
        if (m.name != "updateProgress" || sawPartial.load()) return;
        const int percent = std::atoi(XmlValue(m.data, "/messageData/progress").c_str());
        if (percent <= 0 || files().size() < 2) return;
        sawPartial.store(true);
        peers.answer("cancelClicked");
    };
    LogCapture log;
    run(kStateDownloadPackage, S::downloadPackage);
    EXPECT_TRUE(sawPartial.load());
    EXPECT_TRUE(manager->isCancelled());
    // Only the user's file remains: the partial download and its record are gone.
    EXPECT_EQ(files(), (std::vector<std::string>{"keep.txt"}));
    // The log names a file with the .zrmdownload suffix.
    EXPECT_TRUE(log.contains(".zrmdownload"));
    EXPECT_EQ(manager->packageDownloadThread().getHandle(), 0u);
}

// Error -45 (code 119) that does not move the download on: three forced resumes, then one new
// attempt of the whole download, which gets its own three, then the error screen.
TEST_F(PackageStates, ConnectionFaultGetsForcedRetriesThenOneNewAttempt) {
    ASSERT_NO_FATAL_FAILURE(servePackage(512 * 1024));
    // Makes the server drop connections for /pkg/; the pause setting shortens the wait after a
    // dropped connection.
    control("faults", "drop=0,path=/pkg/");
    ScopedSetting quick("dle_dropped_connection_pause_ms", "20");
    start(PellarPackageDownloadMode);
    peers.view = [&](const Message& m) {
        if (m.name == "downloadPackageError") peers.answer("cancelClicked");
    };
    LogCapture log;
    // First run: three forced resumes, then RunAgain for one new attempt, with no error screen
    // yet.
    EXPECT_EQ(run(kStateDownloadPackage, S::downloadPackage), kEventRunAgain);
    EXPECT_TRUE(manager->retriedAfter119());
    EXPECT_EQ(log.count("Attempting a force retry for the '"), 3u);
    EXPECT_TRUE(log.contains("Attempting a force retry for the '3' time"));
    EXPECT_TRUE(log.contains(
        "Download for current package failed with error 119, retrying once more with single stream"));
    EXPECT_TRUE(peers.last(VIEW, "downloadPackageError").name.empty());

    // Second run: three more forced resumes, six in all, then the 119 error screen, not resumable.
    // The cancel answer ends the run with no file left.
    EXPECT_EQ(run(kStateDownloadPackage, S::downloadPackage), kEventDefault);
    EXPECT_EQ(log.count("Attempting a force retry for the '"), 6u);
    const Message error = peers.last(VIEW, "downloadPackageError");
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/errorCode"), "119");
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/isResumable"), "false");
    // The flag is cleared after the second attempt.
    EXPECT_FALSE(manager->retriedAfter119());
    EXPECT_TRUE(manager->isCancelled());
    EXPECT_TRUE(files().empty());
}

// A resumable error other than 119 goes to the view; the download resumes after the answer with the
// proxy credentials configured then, and a finished download ends the state with -1 although the
// answer asked for a retry.
TEST_F(PackageStates, ProxyCredentialsAskedForDuringTheDownloadResumeIt) {
    const std::string canary = "canary-Pr0xy-secret";
    testing_support::SquidProxy proxy(data.file("squid"), testing_support::SquidProxy::Auth::Basic, "alice", canary);
    if (!proxy.skipReason().empty()) GTEST_SKIP() << proxy.skipReason();
    ASSERT_TRUE(proxy.ok());
    ASSERT_NO_FATAL_FAILURE(servePackage(1024 * 1024 + 5));
    ScopedSetting system("proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    // A wrong password in the config, so the first transfer through the proxy fails with 124.
    config.setValueForKey("proxyUserName", "alice");
    config.setValueForKey("proxyPassword", "not-the-password");
    start(PellarPackageDownloadMode);
    int errors = 0;
    peers.view = [&](const Message& m) {
        if (m.name != "downloadPackageError") return;
        // The first error is answered with the right credentials and any later one with a
        // cancellation; errors staying at 1 shows there was no second.
        if (errors++ > 0) return peers.answer("cancelClicked");
        peers.answer("proxyAlertLoginButtonClicked", "<messageData><userName>alice</userName><password>" + canary +
                                                         "</password><rememberMe>false</rememberMe></messageData>");
    };
    LogCapture log;
    // The resumed download finishes and the state returns kEventDefault.
    EXPECT_EQ(run(kStateDownloadPackage, S::downloadPackage), kEventDefault);
    EXPECT_EQ(errors, 1);
    const Message error = peers.last(VIEW, "downloadPackageError");
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/errorCode"), "124");
    EXPECT_EQ(XmlValue(error.data, "/messageData/errorData/isResumable"), "true");
    EXPECT_TRUE(log.contains("Retryable error '124' occurred while download"));
    EXPECT_TRUE(log.contains("Resuming package download"));
    // Only p-1.zip remains, holding exactly the served content.
    EXPECT_EQ(files(), (std::vector<std::string>{"p-1.zip"}));
    EXPECT_TRUE(testing_support::ReadFile(downloads.file("p-1.zip")) == content);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(canary), std::string::npos) << line;
}

// A download that cannot start (here: no download folder) is error 113, and the state ends with the
// user's answer: a retry runs it again instead of leaving it waiting.
TEST_F(PackageStates, DownloadThatCannotStartEndsWithTheUsersAnswer) {
    start(PellarPackageDownloadMode);
    describe("https://store.example/p-1.zip", "10", "4102444800000");
    // An empty download location makes the download engine fail to start.
    config.setPackageDownloadLocation("");
    peers.view = [&](const Message& m) {
        if (m.name == "downloadPackageError") peers.answer("retryClicked");
    };
    LogCapture log;
    // The view's retry ends the state with RunAgain.
    EXPECT_EQ(run(kStateDownloadPackage, S::downloadPackage), kEventRunAgain);
    EXPECT_EQ(XmlValue(peers.last(VIEW, "downloadPackageError").data, "/messageData/errorData/errorCode"), "113");
    EXPECT_TRUE(log.contains("Failed to initialize download engine"));
}

} // namespace
