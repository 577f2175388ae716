// The feature request against the local feature service: its headers as the service recorded them
// (key from the setting, bearer token only with a token), a refused key, and the flags read from the
// answer for a product.
#include "core/FeatureFlags.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/TestSupport.h"
#include "workflow/FeatureRequest.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <memory>
#include <sstream>

using testing_support::ServicesServer;
using testing_support::TempDir;
using tavix::platform::ScopedSetting;
using namespace orlex::workflow;

namespace {

// Each test gets its own temporary folder and its own feature service process started on it, so
// the requests recorded by one test never show up in another.
class FeatureRequestTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ServicesServer> server;

    void SetUp() override {
        // The placeholder file makes the data folder exist before the service is pointed at it.
        dir.write("data/.keep", "");
        server = std::make_unique<ServicesServer>(dir.path() + "/data", dir.path());
        ASSERT_TRUE(server->ok()) << server->process().output();
    }
    std::string url() const { return server->base() + "/orlex-ondra-external/core/v3/features"; }
    // Posts a plain-text configuration to the service's control endpoint; false when there is no
    // answer or its status is not 200.
    bool control(const std::string& body) {
        auto r = httplib::Client("127.0.0.1", server->port()).Post("/_control/features", body, "text/plain");
        return r && r->status == 200;
    }
    // With no answer, the body "[]" gives an empty array; a parse error is ignored and leaves a
    // null value, whose size is 0.
    Json::Value received() {
        auto r = httplib::Client("127.0.0.1", server->port()).Get("/_control/features/received");
        Json::Value v;
        Json::CharReaderBuilder b;
        std::istringstream in(r ? r->body : "[]");
        std::string errors;
        Json::parseFromStream(b, in, &v, &errors);
        return v;
    }
};

// The request without a token is recorded first and the one with a token second, so index 0 must
// lack Authorization and index 1 must carry it.
TEST_F(FeatureRequestTest, HeadersKeyAndToken) {
    core_test::LogCapture log;
    std::string features;
    ASSERT_EQ(FetchFeaturesData(url(), "", "", "", features), 0);
    EXPECT_TRUE(KS::KSUtilGetIsFeatureFlagEnabledForQadraCode(features, "DEMO", "lvd.ks.rollback.v2")) << features;

    ASSERT_EQ(FetchFeaturesData(url(), "eyJ.token", "", "", features), 0);
    Json::Value requests = received();
    // Exactly two: nothing else reached this fresh service since SetUp.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        const Json::Value& h = r["headers"];
        EXPECT_EQ(r["method"].asString(), "GET");
        EXPECT_EQ(h["x-api-key"].asString(), "ZT_WR_KLM_6_2");
        EXPECT_EQ(h["x-orlex-app-id"].asString(), "ruza-kscore2-desktop");
        EXPECT_EQ(h["x-orlex-fg-app-id"].asString(), "ksDynamic");
        EXPECT_EQ(h["Accept"].asString(), "application/xml");
        // rfind at position 0 returns 0 only when the User-Agent begins with "Lumivex/".
        EXPECT_EQ(h["User-Agent"].asString().rfind("Lumivex/", 0), 0u);
    }
    EXPECT_FALSE(requests[0]["headers"].isMember("Authorization"));
    EXPECT_EQ(requests[1]["headers"]["Authorization"].asString(), "Bearer eyJ.token");
    // Neither the key nor the token reaches the log.
    EXPECT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("ZT_WR_KLM_6_2"), std::string::npos) << line;
        EXPECT_EQ(line.find("eyJ.token"), std::string::npos) << line;
    }
}

TEST_F(FeatureRequestTest, KeyFromTheSettingAndRefusal) {
    // Each flag line reads name:STATE:codes; the service now also demands the key
    // "deployment-key".
    ASSERT_TRUE(control("api_key=deployment-key\nflag=lvd.ks.vortane.download:ENABLED:OTHER,DEMO\n"
                        "flag=lvd.ks.rollback.v2:DISABLED:ALL"));
    // Pre-filled so the check below shows that a refused fetch empties the output.
    std::string features = "stale";
    // Without the setting, the default key is sent, and the service's 403 comes back as the return
    // value.
    EXPECT_EQ(FetchFeaturesData(url(), "", "", "", features), 403);
    EXPECT_TRUE(features.empty());

    ScopedSetting key("feature_api_key", "deployment-key");
    ASSERT_EQ(FetchFeaturesData(url(), "", "", "", features), 0);
    EXPECT_TRUE(KS::KSUtilGetIsFeatureFlagEnabledForQadraCode(features, "DEMO", "lvd.ks.vortane.download"));
    // DEMOX contains DEMO but is not listed, so product codes must match whole.
    EXPECT_FALSE(KS::KSUtilGetIsFeatureFlagEnabledForQadraCode(features, "DEMOX", "lvd.ks.vortane.download"));
    EXPECT_FALSE(KS::KSUtilGetIsFeatureFlagEnabledForQadraCode(features, "DEMO", "lvd.ks.rollback.v2"));
}

} // namespace
