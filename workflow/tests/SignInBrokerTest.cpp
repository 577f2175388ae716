// The sign-in classes against the scripted broker: initialisation, the sign-in address, the signed-in
// check with profile and token, the device-token authorisation, proxy credentials, and every wait and
// notification path (empty texts, notifications for another request, time-outs).
#include "workflow/tests/SignInTestSupport.h"

#include "workflow/SignInSettings.h"
#include "workflow/UserProfileWrapper.h"

#include <gtest/gtest.h>

#include <memory>

using namespace signin_test;
using Kind = Fake::Kind;
using orlex::UserProfileWrapper;
using orlex::ZorvikWrapper;

namespace {

// Members are destroyed in reverse order of declaration, so the wrapper goes before the log
// capture, the waits and the fake it talks to.
class SignIn : public ::testing::Test {
protected:
    // The fake outlives the wrapper, which releases the connection when it goes.
    Fake fake;
    UseBroker use{&fake};
    ShortWaits waits;
    core_test::LogCapture log;
    std::unique_ptr<UserProfileWrapper> wrapper;

    // The new wrapper is built before the assignment destroys the old one; this is why the loops
    // reset wrapper themselves before each next start.
    void start(const std::string& environment = "STG") {
        wrapper = std::make_unique<UserProfileWrapper>();
        wrapper->initializeProfileWrapper(0, environment);
    }
    void TearDown() override { wrapper.reset(); }
    // Counts the recorded broker calls with this name; each comparison adds 1 or 0.
    size_t callCount(const std::string& name) const {
        size_t n = 0;
        for (const auto& c : fake.calls()) n += c == name;
        return n;
    }
};

// Only the exact strings "PROD" and "PRODUCTION" select the production address, secret and broker
// environment; "prod" in lower case, "STG", "QE" and the empty string all fall to stage.
TEST_F(SignIn, EnvironmentSelectsServicesSecretsAndBrokerEnvironment) {
    tavix::platform::ScopedSetting prodIdentity("identity_url_PROD", "https://id.prod.test");
    tavix::platform::ScopedSetting stageIdentity("identity_url_STAGE", "https://id.stage.test");
    tavix::platform::ScopedSetting prodSecret("signin_client_secret_PROD", "prod-secret");
    tavix::platform::ScopedSetting stageSecret("signin_client_secret_STAGE", "stage-secret");
    tavix::platform::ScopedSetting scope("signin_scope", "openid,a.b");
    const std::pair<const char*, bool> cases[] = {{"PROD", true}, {"PRODUCTION", true}, {"prod", false},
                                                  {"STG", false}, {"QE", false},       {"", false}};
    for (const auto& [environment, production] : cases) {
        start(environment);
        const auto f = wrapper->profile();
        EXPECT_EQ(f.identityServiceUrl, production ? "https://id.prod.test" : "https://id.stage.test") << environment;
        EXPECT_EQ(f.clientSecret, production ? "prod-secret" : "stage-secret") << environment;
        EXPECT_EQ(fake.configuration().environment,
                  production ? orlex::zorvik::ZorvikEnvironment::Production : orlex::zorvik::ZorvikEnvironment::Stage)
            << environment;
        // The environment string is kept as given, even when it maps to stage.
        EXPECT_EQ(f.environment, environment);
        // The configured scope always comes back with allow_ac_dt_exchange put in front of it.
        EXPECT_EQ(f.webScope, "allow_ac_dt_exchange,openid,a.b");
        EXPECT_EQ(f.appVersion, "5.7.0.1307");
        EXPECT_TRUE(log.contains(std::string("30 BaseUserProfile Environment = ") + environment));
        wrapper.reset();
    }
    // What the broker was given, and that no secret reached the log.
    const auto c = fake.configuration();
    // configuration() holds what the last start in the loop gave, the empty environment, so the
    // stage secret is expected.
    EXPECT_EQ(c.clientSecret, "stage-secret");
    EXPECT_EQ(c.scope, "openid,a.b");
    EXPECT_EQ(c.appVersion, "5.7.0.1307");
    EXPECT_TRUE(c.reserved.empty());
    EXPECT_FALSE(c.clientId.empty());
    EXPECT_FALSE(c.appId.empty());
    EXPECT_EQ(fake.workflowConfiguration().appName, "Orlex Installer");
    EXPECT_EQ(fake.intervalMs(), 5000);
    // Not even the word "secret" may reach the log, let alone either secret value.
    EXPECT_EQ(log.count("secret"), 0u);
    EXPECT_TRUE(log.contains("30 UserProfileWrapper Zorvik Workflow is enabled"));
    EXPECT_TRUE(log.contains("30 ZorvikWrapper The Zorvik Profile is initialized"));
}

TEST_F(SignIn, InitialisationFailuresAreBoundedAndLaterRequestsFailQuietly) {
    // A broker that never notifies: the start-up wait ends after its bound.
    fake.script["startWorkflows"].clear();
    // Because nothing answers startWorkflows, start returns only once the start-up wait has run
    // out.
    start();
    EXPECT_TRUE(log.contains("40 ZorvikWrapper Wait timed out while Initializing Zorvik profile"));
    wrapper.reset();

    // A refused configuration: no connection; requests log and answer empty.
    fake.refuseConfiguration = true;
    // Cleared so the failure lines checked below can only come from this second start.
    log.clear();
    start();
    EXPECT_TRUE(log.contains("40 ZorvikWrapper Failed to create config"));
    EXPECT_TRUE(log.contains("40 ZorvikWrapper Failed to Initialize ZorvikWrapper"));
    EXPECT_EQ(wrapper->getLoginUrl("en_US"), "");
    EXPECT_FALSE(wrapper->checkIfUserIsLoggedIn());
    EXPECT_TRUE(log.contains("40 ZorvikWrapper ZorvikWrapper is not initialized, controller not present"));
    // Zero calls shows that the failed initialisation stopped the request before it reached the
    // broker.
    EXPECT_EQ(callCount("startSignIn"), 0u);
}

TEST_F(SignIn, LoginUrlIsCachedUntilTheEnvironmentIsSetAgain) {
    fake.script["startSignIn"] = {{Kind::Workflow, kWorkflowJson, true, 20}};
    start();
    EXPECT_EQ(wrapper->getLoginUrl("en_US"), "https://signin.example.test/entry?wf=1");
    EXPECT_EQ(wrapper->getLoginUrl("en_US"), "https://signin.example.test/entry?wf=1");
    EXPECT_EQ(callCount("startSignIn"), 1u);
    EXPECT_TRUE(log.contains("30 ZorvikWrapper Added the loginUrl workflow result to the map"));
    EXPECT_TRUE(log.contains("30 ZorvikWrapper Workflow ready callback received for active Zorvik Response: 1"));
    // Initialising the same wrapper again empties the cached address, so the next getLoginUrl asks
    // the broker again and the call count goes from 1 to 2.
    wrapper->initializeProfileWrapper(0, "STG");
    EXPECT_EQ(wrapper->profile().loginUrl, "");
    EXPECT_EQ(wrapper->getLoginUrl("en_US"), "https://signin.example.test/entry?wf=1");
    EXPECT_EQ(callCount("startSignIn"), 2u);
}

TEST_F(SignIn, LoginUrlWaitPaths) {
    struct Case {
        const char* name;
        std::vector<Fake::Notification> notifications;
        int32_t startError;
        const char* logLine;
    };
    // Every case must end with an empty address, each through its own log line; a non-zero
    // startError makes startSignIn itself fail.
    const Case cases[] = {
        {"empty entry address", {{Kind::Workflow, R"({"id":"wf-2","entryUrl":""})", true, 0}}, 0,
         "30 ZorvikWrapper Empty url received from Zorvik"},
        {"empty workflow", {{Kind::Workflow, "", true, 0}}, 0,
         "30 ZorvikWrapper Empty Workflow received in Zorvik workflow callback"},
        {"unparsable workflow", {{Kind::Workflow, "{not json", true, 0}}, 0,
         "30 ZorvikWrapper Could not parse the workflow"},
        // An access-token notification is not for the sign-in request: the wait runs out.
        {"notification for another request", {{Kind::AccessToken, ProfileJson("t"), true, 0}}, 0,
         "40 ZorvikUserProfile Wait timed out while getting Trell Url from Zorvik"},
        {"no notification", {}, 0, "40 ZorvikUserProfile Wait timed out while getting Trell Url from Zorvik"},
        {"broker refuses", {}, orlex::zorvik::kZorvikNoWorkflow, "40 ZorvikUserProfile Exception raised executing getLoginUrl()"},
    };
    for (const auto& c : cases) {
        // Both entries are overwritten on every pass, including a zero error, so no case inherits
        // the script or error of the one before.
        fake.script["startSignIn"] = c.notifications;
        fake.errors["startSignIn"] = c.startError;
        start();
        // Cleared after start so that only lines written during getLoginUrl are checked.
        log.clear();
        EXPECT_EQ(wrapper->getLoginUrl("en_US"), "") << c.name;
        EXPECT_TRUE(log.contains(c.logLine)) << c.name;
        wrapper.reset();
    }
}

TEST_F(SignIn, SignedInUserGetsProfileTokenAndDeviceIds) {
    const std::string token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyIn0.c2ln";
    fake.userGuid = "USER-GUID-7";
    fake.script["requestAccessToken"] = {{Kind::AccessToken, ProfileJson(token), true, 10}};
    start();
    EXPECT_TRUE(wrapper->checkIfUserIsLoggedIn());
    EXPECT_EQ(wrapper->getUserId(), "USER-GUID-7");
    EXPECT_EQ(wrapper->getAccessToken(), token);
    EXPECT_EQ(wrapper->getDeviceId(), "fake-device-id");
    // The profile also carries a second device id that is separate from getDeviceId.
    EXPECT_EQ(wrapper->profile().auridDeviceId, "fake-aurid-device-id");
    EXPECT_EQ(wrapper->getCountryCode(), "DE");
    EXPECT_EQ(wrapper->getAccountType(), "type3");
    EXPECT_EQ(wrapper->getServiceCode(), "SC1");
    EXPECT_EQ(wrapper->getServiceLevel(), "L2");
    EXPECT_EQ(wrapper->getServiceStatus(), "ACTIVE");
    EXPECT_EQ(wrapper->profile().email, "u@example.test");
    EXPECT_EQ(wrapper->profile().authId, "auth-7");
    EXPECT_FALSE(wrapper->getClientId().empty());
    // The profile entry is emptied once it is read.
    EXPECT_EQ(ZorvikWrapper::getInstance()->getWorkflowresultFromMap(ZorvikWrapper::kProfileKey), "");
}

TEST_F(SignIn, ProfileWaitPaths) {
    struct Case {
        const char* name;
        std::vector<Fake::Notification> notifications;
        bool filled;
    };
    // Service code and level stay empty in all four cases. Only the complete profile without
    // service accounts fills the token and the country.
    const Case cases[] = {
        // No text: the event stays unset and the whole wait runs out.
        {"access token without text", {{Kind::AccessToken, "", false, 0}}, false},
        // A workflow notification wakes the wait early; the profile is then missing.
        {"workflow notification", {{Kind::Workflow, kWorkflowJson, true, 0}}, false},
        {"late answer", {{Kind::AccessToken, ProfileJson("t"), true, 1000}}, false},
        {"without service accounts", {{Kind::AccessToken, ProfileJson("t", false), true, 0}}, true},
    };
    for (const auto& c : cases) {
        fake.userGuid = "USER-GUID-7";
        fake.script["requestAccessToken"] = c.notifications;
        start();
        log.clear();
        EXPECT_TRUE(wrapper->checkIfUserIsLoggedIn()) << c.name;
        EXPECT_EQ(wrapper->getAccessToken(), c.filled ? "t" : "") << c.name;
        EXPECT_EQ(wrapper->getCountryCode(), c.filled ? "DE" : "") << c.name;
        EXPECT_EQ(wrapper->getServiceCode(), "") << c.name;
        EXPECT_EQ(wrapper->getServiceLevel(), "") << c.name;
        // A time-out is logged only when nothing wakes the wait in time: for the text-less
        // notification and for the 1000 ms late answer. The workflow notification ends the wait
        // early, so that case has no time-out line, although its profile is missing.
        const bool timedOut = std::string(c.name) == "access token without text" || std::string(c.name) == "late answer";
        EXPECT_EQ(log.contains("40 ZorvikUserProfile Wait timed out while fetching User's Aurid Profile from Zorvik"),
                  timedOut)
            << c.name;
        wrapper.reset();
    }
}

TEST_F(SignIn, SignedOutUser) {
    start();
    EXPECT_FALSE(wrapper->checkIfUserIsLoggedIn());
    EXPECT_TRUE(log.contains("30 ZorvikUserProfile Empty Person Guid is received from Zorvik. The User is not logged In"));
    // With no person guid, the signed-in check stops before asking for an access token.
    EXPECT_EQ(callCount("requestAccessToken"), 0u);
    // Device id errors go through the error handler and leave the id as it was.
    fake.errors["deviceId"] = orlex::zorvik::kZorvikStorageError;
    // The text is emptied while the error is set, so keeping "fake-device-id" shows the error path
    // leaves the earlier id alone.
    fake.deviceIdText = "";
    wrapper->checkIfUserIsLoggedIn();
    EXPECT_EQ(wrapper->getDeviceId(), "fake-device-id");
    EXPECT_TRUE(log.contains("40 ZorvikUserProfile Error Code received while executing Zorvik Function: getDeviceID "
                             "Zorvik Error Message: fake: User data cannot be read or written"));
    fake.errors.clear();
    // Once the error is gone, the empty text now reaches the reader and is logged as empty device
    // details.
    wrapper->checkIfUserIsLoggedIn();
    EXPECT_TRUE(log.contains("40 ZorvikUserProfile Empty device Details received from Zorvik"));
}

TEST_F(SignIn, DeviceTokenAuthorisesTheStoredWorkflowAndFetchesTheProfile) {
    fake.script["startSignIn"] = {{Kind::Workflow, kWorkflowJson, true, 0}};
    fake.script["continueWorkflow"] = {{Kind::Profile, "", true, 10}};
    fake.script["requestAccessToken"] = {{Kind::AccessToken, ProfileJson("tok-2"), true, 0}};
    start();
    // An empty token is refused before any broker call, so authorize is never reached.
    EXPECT_FALSE(wrapper->saveDeviceTokenAndGetUserProfile(""));
    EXPECT_TRUE(log.contains("40 ZorvikUserProfile Empty device token received in Zorvik"));
    EXPECT_EQ(callCount("authorize"), 0u);

    // Fetching the address first stores workflow wf-1, whose id, instance, version and type both
    // results sent below must carry.
    ASSERT_FALSE(wrapper->getLoginUrl("en_US").empty());
    EXPECT_TRUE(wrapper->saveDeviceTokenAndGetUserProfile("dev-token-1"));
    const auto results = fake.results();
    ASSERT_EQ(results.size(), 2u);
    // The device token is sent first; the completion result follows it.
    EXPECT_EQ(results[0].resultUrl, "https://signin.example.test/intercept?device_token=dev-token-1");
    EXPECT_EQ(results[1].resultUrl, "https://signin.example.test/intercept?workflow_completed=true");
    for (const auto& r : results) {
        EXPECT_EQ(r.id, "wf-1");
        EXPECT_EQ(r.instanceId, "inst-1");
        EXPECT_EQ(r.version, "3");
        EXPECT_EQ(r.type, "signin");
    }
    EXPECT_EQ(wrapper->getAccessToken(), "tok-2");
    EXPECT_EQ(wrapper->getUserId(), "USER-GUID-7");
    EXPECT_EQ(wrapper->profile().deviceToken, "dev-token-1");

    // preserveLoginData authorises the kept device token again.
    wrapper->preserveLoginData();
    // Two calls: one from the save above and one from preserveLoginData.
    EXPECT_EQ(callCount("authorize"), 2u);
}

TEST_F(SignIn, AuthorisationFailures) {
    fake.errors["authorize"] = orlex::zorvik::kZorvikRejected;
    start();
    // The save still reports true after authorize is rejected; the error is only logged, and the
    // workflow is not continued.
    EXPECT_TRUE(wrapper->saveDeviceTokenAndGetUserProfile("dev-token-1"));
    EXPECT_TRUE(log.contains("Error Code received while executing Zorvik Function: authorize Zorvik Error Message: "
                             "fake: Request rejected"));
    EXPECT_EQ(callCount("continueWorkflow"), 0u);
    fake.errors.clear();
    // No notification after the continuation: the wait runs out and no profile is asked for.
    EXPECT_TRUE(wrapper->saveDeviceTokenAndGetUserProfile("dev-token-1"));
    // With errors cleared, continueWorkflow has no scripted notification this time, so its wait
    // runs out and the profile request is skipped.
    EXPECT_TRUE(log.contains(
        "40 ZorvikUserProfile Wait timed out while continuing Zorvik workflow after Process Authorization."));
    EXPECT_EQ(callCount("requestAccessToken"), 0u);
    EXPECT_EQ(wrapper->getAccessToken(), "");
    // The device token itself never appears in the log.
    EXPECT_EQ(log.count("dev-token-1"), 0u);
}

TEST_F(SignIn, ProxyCredentials) {
    fake.proxyStored = true;
    fake.proxyUserName = "stored-user";
    fake.proxyPassword = "stored-pass";
    start();
    std::string user, password;
    wrapper->getProxyDetails(user, password);
    EXPECT_EQ(user, "stored-user");
    EXPECT_EQ(password, "stored-pass");
    // Nothing stored: the values stay, the error is logged.
    fake.proxyStored = false;
    // With nothing stored, the read leaves the earlier values in the out parameters.
    wrapper->getProxyDetails(user, password);
    EXPECT_EQ(user, "stored-user");
    EXPECT_TRUE(log.contains("getProxyCredentials Zorvik Error Message: fake: No data"));

    // The remember flag is passed through unchanged on each call; even the unremembered
    // credentials update the profile's proxy password.
    wrapper->setProxyDetails("new-user", "new-pass", true);
    wrapper->setProxyDetails("tmp-user", "tmp-pass", false);
    const auto sets = fake.proxySets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].userName, "new-user");
    EXPECT_EQ(sets[0].password, "new-pass");
    EXPECT_TRUE(sets[0].remember);
    EXPECT_FALSE(sets[1].remember);
    EXPECT_EQ(wrapper->profile().proxyPassword, "tmp-pass");
    EXPECT_TRUE(log.contains("20 BaseUserProfile Setting Proxy in Base User Profile"));
    // Neither the stored passwords nor the new ones reach the log; the test checks that the text
    // "pass" appears in it nowhere.
    EXPECT_EQ(log.count("pass"), 0u);
}

TEST_F(SignIn, ResultsMap) {
    start();
    ZorvikWrapper* w = ZorvikWrapper::getInstance();
    // For a key never added, remove returns false and get returns an empty string.
    EXPECT_FALSE(w->removeWorkflowresultFromMap(7));
    EXPECT_EQ(w->getWorkflowresultFromMap(7), "");
    EXPECT_TRUE(w->addWorkflowresultToMap(7, "a"));
    // A second add under the same key replaces "a" with "b" and still succeeds.
    EXPECT_TRUE(w->addWorkflowresultToMap(7, "b"));
    EXPECT_EQ(w->getWorkflowresultFromMap(7), "b");
    EXPECT_TRUE(w->removeWorkflowresultFromMap(7));
    EXPECT_EQ(w->getWorkflowresultFromMap(7), "");
    // Removing only empties the entry, so a second remove still finds the key and returns true.
    EXPECT_TRUE(w->removeWorkflowresultFromMap(7));  // the entry stays, empty
}

} // namespace
