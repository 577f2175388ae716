// The identity requests against the local web services: the browser sign-in addresses and the code
// exchange as the services recorded them, their failure paths, and a sign-in run whose log file
// (through the real log target) holds none of the secrets, codes and tokens it handled.
#include "workflow/tests/SignInTestSupport.h"

#include "core/CoreLog.h"
#include "testing/BackgroundProcess.h"
#include "utility/LogTargetDefault.h"
#include "utility/Logger.h"
#include "workflow/UserProfileWrapper.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <cstdarg>
#include <memory>
#include <sstream>

using namespace signin_test;
using testing_support::ServicesServer;
using testing_support::TempDir;
using tavix::platform::ScopedSetting;

namespace {

Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::istringstream in(text);
    std::string errors;
    Json::parseFromStream(b, in, &v, &errors);
    return v;
}

class SignInServices : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ServicesServer> server;
    std::unique_ptr<ScopedSetting> identity, delegation;
    Fake fake;
    UseBroker use{&fake};
    ShortWaits waits;
    ScopedSetting redirect{"signin_redirect_url", "https://signin.example.test/done/?a=b&c"};
    std::unique_ptr<orlex::UserProfileWrapper> wrapper;

    void SetUp() override {
        dir.write("data/.keep", "");
        server = std::make_unique<ServicesServer>(dir.path() + "/data", dir.path());
        ASSERT_TRUE(server->ok()) << server->process().output();
        identity = std::make_unique<ScopedSetting>("identity_url_STAGE", server->base());
        delegation = std::make_unique<ScopedSetting>("delegation_url_STAGE", server->base());
        wrapper = std::make_unique<orlex::UserProfileWrapper>();
        wrapper->initializeProfileWrapper(0, "STG");
    }
    void TearDown() override { wrapper.reset(); }

    httplib::Client client() const { return httplib::Client("127.0.0.1", server->port()); }
    std::string control(const std::string& path, const std::string& body = {}) {
        auto r = client().Post(path, body, "text/plain");
        return r && r->status == 200 ? r->body : std::string();
    }
    // The requests the identity services recorded for a path.
    std::vector<Json::Value> received(const std::string& path) {
        std::vector<Json::Value> out;
        auto r = client().Get("/_control/identity/received");
        if (!r) return out;
        for (const auto& entry : ParseJson(r->body))
            if (entry["path"].asString() == path) out.push_back(entry);
        return out;
    }
};

TEST_F(SignInServices, BrowserSignInAddresses) {
    std::string internal, external;
    EXPECT_TRUE(wrapper->getWebSSOUrls("fr_FR", internal, external));
    EXPECT_NE(internal.find(server->base() + "/vorn/delegation/browser/v1/signin?"), std::string::npos) << internal;
    EXPECT_NE(external.find("view=external"), std::string::npos) << external;
    auto requests = received("/vorn/delegation/browser/v1/urls");
    ASSERT_EQ(requests.size(), 1u);
    const auto f = wrapper->profile();
    EXPECT_EQ(requests[0]["method"].asString(), "GET");
    EXPECT_EQ(requests[0]["query"]["client_id"].asString(), f.webClientId);
    // The redirect address arrives whole (it was encoded); scope and locale are sent as they are.
    EXPECT_EQ(requests[0]["query"]["redirect_uri"].asString(), "https://signin.example.test/done/?a=b&c");
    EXPECT_EQ(requests[0]["query"]["scope"].asString(), f.webScope);
    EXPECT_EQ(requests[0]["query"]["locale"].asString(), "fr_FR");

    // Without an external address: false, the internal one is kept.
    control("/_control/identity", "urls=internal_only\n");
    internal.clear();
    EXPECT_FALSE(wrapper->getWebSSOUrls("en_US", internal, external));
    EXPECT_FALSE(internal.empty());
    EXPECT_EQ(external, "");
    control("/_control/identity", "urls=full\n");

    // A server error is a failure without parsing.
    control("/_control/faults", "status=500,path=/vorn/delegation,count=1\n");
    EXPECT_FALSE(wrapper->getWebSSOUrls("en_US", internal, external));
}

TEST_F(SignInServices, CodeExchange) {
    core_test::LogCapture log;
    // The signed-out check gives the identity device id that the exchange sends.
    EXPECT_FALSE(wrapper->checkIfUserIsLoggedIn());
    const std::string code = control("/_control/identity/code");
    ASSERT_FALSE(code.empty());
    EXPECT_TRUE(wrapper->fetchAndSaveDeviceTokenFromCode(code));
    const std::string token = wrapper->profile().deviceToken;
    EXPECT_EQ(token.rfind("eyJ", 0), 0u) << token;
    auto requests = received("/aurid/token/v1");
    ASSERT_EQ(requests.size(), 1u);
    const auto f = wrapper->profile();
    EXPECT_EQ(requests[0]["method"].asString(), "POST");
    EXPECT_EQ(requests[0]["headers"]["X-Aurid-ClientId"].asString(), f.webClientId);
    EXPECT_EQ(requests[0]["headers"]["Content-Type"].asString(), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0]["body"].asString(),
              "grant_type=bearer_authorization_code_device&device_id=fake-aurid-device-id&code=" + code +
                  "&client_id=" + f.webClientId + "&client_secret=" + f.webClientSecret);
    // The continuation asked the broker to authorise the new token.
    ASSERT_FALSE(fake.results().empty());
    EXPECT_EQ(fake.results()[0].resultUrl, "?device_token=" + token);

    // A used code, and a code that tries to add form fields: the service refuses, the token stays.
    const std::string forged = "x&client_id=other&grant_type=password";
    for (const std::string& bad : {code, forged}) {
        EXPECT_FALSE(wrapper->fetchAndSaveDeviceTokenFromCode(bad)) << bad;
        EXPECT_EQ(wrapper->profile().deviceToken, token);
    }
    requests = received("/aurid/token/v1");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2]["body"].asString().find("&code=x%26client_id%3Dother%26grant_type%3Dpassword&"),
              std::string::npos)
        << requests[2]["body"].asString();
    EXPECT_TRUE(log.contains("50 BaseUserProfile Failed to get device token from authentication code with error code 400"));

    // An answer without a device token: true with an empty token, and nothing is authorised.
    control("/_control/identity", "token=empty\n");
    const size_t authorised = fake.results().size();
    EXPECT_TRUE(wrapper->fetchAndSaveDeviceTokenFromCode(control("/_control/identity/code")));
    EXPECT_EQ(wrapper->profile().deviceToken, "");
    EXPECT_EQ(fake.results().size(), authorised);
    control("/_control/identity", "token=full\n");

    // Services out of reach.
    control("/_control/faults", "status=503,path=/aurid,count=1\n");
    EXPECT_FALSE(wrapper->fetchAndSaveDeviceTokenFromCode(control("/_control/identity/code")));
    EXPECT_TRUE(log.contains("with error code 503"));
}

// The program's log function writing through the default log target into a file.
tavix::Logger* gFileLogger = nullptr;
int LogToFile(int level, const char*, const char* component, const char* text1, const char* text2, const char* format,
              ...) {
    va_list args;
    va_start(args, format);
    gFileLogger->_sendToRegisteredTarget(level, text1, text2, component, format, args);
    va_end(args);
    return 0;
}

TEST_F(SignInServices, NoSecretReachesTheLogFile) {
    const std::string clientSecret = "c4nary00-1111-4222-8333-944445555666";
    const std::string webSecret = "cnry-C4naryWebSecretC4naryWebSecr9";
    const std::string proxyPassword = "Pr0xy-C4nary-Pw";
    ScopedSetting s1("signin_client_secret_STAGE", clientSecret);
    ScopedSetting s2("signin_web_client_secret_STAGE", webSecret);
    TempDir logDir;
    tavix::LogTargetDefault target("signin-canary");
    ASSERT_TRUE(target.setLogFile("ROZedadiror.ozu", logDir.path().c_str()));
    target.setLogLevel(tavix::TRACE);
    target.setLockWaitTimeoutMs(2000);
    ASSERT_TRUE(tavix::LoggingCore::getInstance()->registerTarget(&target));
    tavix::Logger logger("signin-canary");
    gFileLogger = &logger;
    kLogMessageFnPtr = LogToFile;

    const std::string accessToken = "eyJhbGciOiJSUzI1NiJ9.eyJDNG5hcnlBY2Nlc3M.C4naryAccessSig";
    fake.script["startSignIn"] = {{Fake::Kind::Workflow, kWorkflowJson, true, 0}};
    fake.script["continueWorkflow"] = {{Fake::Kind::Profile, "", true, 0}};
    fake.script["requestAccessToken"] = {{Fake::Kind::AccessToken, ProfileJson(accessToken), true, 0}};
    wrapper->initializeProfileWrapper(0, "STG");
    wrapper->setProxyDetails("proxy-user", proxyPassword, true);
    std::string internal, external;
    wrapper->getWebSSOUrls("en_US", internal, external);
    wrapper->getLoginUrl("en_US");
    const std::string code = control("/_control/identity/code");
    EXPECT_TRUE(wrapper->fetchAndSaveDeviceTokenFromCode(code));
    const std::string deviceToken = wrapper->profile().deviceToken;
    EXPECT_EQ(wrapper->getAccessToken(), accessToken);

    kLogMessageFnPtr = nullptr;
    gFileLogger = nullptr;
    tavix::LoggingCore::getInstance()->unregisterTarget(&target);
    const std::string text = testing_support::ReadFile(logDir.file("ROZedadiror.ozu"));
    EXPECT_NE(text.find("Environment = STG"), std::string::npos);
    EXPECT_NE(text.find("Access token ready callback received"), std::string::npos);
    for (const std::string& secret : {clientSecret, webSecret, proxyPassword, code, deviceToken, accessToken,
                                      std::string("C4naryAccessSig")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

} // namespace
