// Sign-in through the local broker, loaded as the signed shared object Install loads, against the local
// web services: a signed-out user gets the sign-in address and signs in with a browser code, a seeded
// signed-in user gets profile and token, remembered proxy credentials outlive the run, the per-user
// state belongs to the console user, and a library changed after signing is not loaded.
#include "workflow/tests/SignInTestSupport.h"

#include "platform/ThreadIdentity.h"
#include "platform/UserAccounts.h"
#include "testing/BackgroundProcess.h"
#include "testing/NeedsRoot.h"
#include "workflow/UserProfileWrapper.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace signin_test;
using testing_support::ServicesServer;
using testing_support::TempDir;
using tavix::platform::ScopedSetting;

namespace {

constexpr const char* kBuiltInUser = "7A1C2E90-4B3D-4F6A-9E21-00C0FFEE0001";

class LocalBroker : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ServicesServer> server;
    std::vector<std::unique_ptr<ScopedSetting>> settings;
    ShortWaits waits;
    std::unique_ptr<orlex::UserProfileWrapper> wrapper;

    void set(const std::string& key, const std::string& value) {
        settings.push_back(std::make_unique<ScopedSetting>(key, value));
    }
    void SetUp() override {
        dir.write("data/.keep", "");
        server = std::make_unique<ServicesServer>(dir.path() + "/data", dir.path());
        ASSERT_TRUE(server->ok()) << server->process().output();
        set("root", dir.path() + "/root");
        set("codesign_anchor", TAVIX_CODESIGN_ANCHOR);
        set("signin_broker_path", testing_support::BinDir() + "/Zorvik.framework/Zorvik");
        for (const char* key : {"identity_url_STAGE", "delegation_url_STAGE", "signin_broker_url_STAGE"})
            set(key, server->base());
        // The broker's requests are network round trips: waits of a few seconds.
        set("signin_wait_login_url_ms", "10000");
        set("signin_wait_continue_ms", "10000");
        set("signin_wait_profile_ms", "10000");
    }
    void TearDown() override { wrapper.reset(); }

    // A console user whose home exists below the settings root.
    std::string useConsoleUser(const std::string& name, uid_t uid, gid_t gid, const std::string& home) {
        set("console_user", name);
        const std::string folder = dir.path() + "/root" + home;
        std::filesystem::create_directories(folder);
        chmod(dir.path().c_str(), 0755);
        chmod((dir.path() + "/root").c_str(), 0755);
        EXPECT_EQ(chown(folder.c_str(), uid, gid), 0);
        return folder;
    }
    // The account running the test as the console user (root in CI); its home below the settings root.
    std::string useOwnAccount() {
        tavix::platform::UserAccount me;
        EXPECT_TRUE(tavix::platform::LookupUserById(geteuid(), me));
        return useConsoleUser(me.name, me.uid, me.gid, me.home);
    }
    void start() {
        wrapper = std::make_unique<orlex::UserProfileWrapper>();
        wrapper->initializeProfileWrapper(0, "STG");
    }
    std::string control(const std::string& path, const std::string& body = {}) {
        httplib::Client client("127.0.0.1", server->port());
        auto r = client.Post(path, body, "text/plain");
        return r && r->status == 200 ? r->body : std::string();
    }
};

TEST_F(LocalBroker, SignedOutUserSignsInWithABrowserCode) {
    useOwnAccount();
    core_test::LogCapture log;
    start();
    ASSERT_TRUE(log.contains("30 ZorvikWrapper The Zorvik Profile is initialized"));
    EXPECT_FALSE(wrapper->checkIfUserIsLoggedIn());
    EXPECT_FALSE(wrapper->getDeviceId().empty());
    const std::string url = wrapper->getLoginUrl("en_US");
    EXPECT_EQ(url.rfind(server->base() + "/zorvik/v1/signin?workflow=", 0), 0u) << url;
    std::string internal, external;
    EXPECT_TRUE(wrapper->getWebSSOUrls("en_US", internal, external));

    EXPECT_TRUE(wrapper->fetchAndSaveDeviceTokenFromCode(control("/_control/identity/code")));
    EXPECT_EQ(wrapper->getUserId(), kBuiltInUser);
    EXPECT_EQ(wrapper->getAccessToken().rfind("eyJ", 0), 0u);
    EXPECT_EQ(wrapper->getServiceCode(), "orlex_installer");
    EXPECT_EQ(wrapper->getCountryCode(), "US");
    const std::string deviceId = wrapper->getDeviceId();
    wrapper->setProxyDetails("proxy-user", "proxy-pass", true);

    // The next run finds the user signed in, with the same device and the remembered credentials.
    wrapper.reset();
    start();
    EXPECT_TRUE(wrapper->checkIfUserIsLoggedIn());
    EXPECT_EQ(wrapper->getUserId(), kBuiltInUser);
    EXPECT_EQ(wrapper->getDeviceId(), deviceId);
    EXPECT_FALSE(wrapper->getAccessToken().empty());
    std::string user, password;
    wrapper->getProxyDetails(user, password);
    EXPECT_EQ(user, "proxy-user");
    EXPECT_EQ(password, "proxy-pass");
}

TEST_F(LocalBroker, SeededSignedInUserGetsProfileAndToken) {
    const std::string home = useOwnAccount();
    const std::string token = control("/_control/identity/device_token");
    ASSERT_FALSE(token.empty());
    dir.write(home.substr(dir.path().size() + 1) + "/.local/share/Orlex/Zorvik/state.json",
              std::string(R"({"userId":")") + kBuiltInUser + R"(","deviceToken":")" + token + R"("})");
    start();
    EXPECT_TRUE(wrapper->checkIfUserIsLoggedIn());
    EXPECT_EQ(wrapper->getUserId(), kBuiltInUser);
    EXPECT_EQ(wrapper->profile().email, "demo.user@example.test");
    EXPECT_EQ(wrapper->getAccessToken().rfind("eyJ", 0), 0u);
    EXPECT_EQ(wrapper->getServiceLevel(), "CS_LVL_2");
}

TEST_F(LocalBroker, StateBelongsToTheConsoleUser) {
    TAVIX_SKIP_UNLESS_ROOT("the state is written as another account, the console user");
    const std::string home = useConsoleUser("nobody", 65534, 65534, "/nonexistent");
    start();
    EXPECT_FALSE(wrapper->checkIfUserIsLoggedIn());
    wrapper->setProxyDetails("proxy-user", "proxy-pass", true);
    EXPECT_EQ(tavix::platform::ThreadEffectiveUid(), 0u);  // the thread is root again
    struct stat st {};
    ASSERT_EQ(stat((home + "/.local/share/Orlex/Zorvik/state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((home + "/.local/share/Orlex/Zorvik").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(LocalBroker, TamperedCopyIsNotLoaded) {
    useOwnAccount();
    const std::string copy = dir.path() + "/Zorvik";
    std::filesystem::copy_file(testing_support::BinDir() + "/Zorvik.framework/Zorvik", copy);
    {
        std::ofstream out(copy, std::ios::app | std::ios::binary);
        out << "tampered";
    }
    set("signin_broker_path", copy);
    core_test::LogCapture log;
    start();
    EXPECT_TRUE(log.contains("40 ZorvikWrapper Refusing to load the sign-in broker"));
    EXPECT_TRUE(log.contains("40 ZorvikWrapper Failed to Initialize ZorvikWrapper"));
    EXPECT_EQ(wrapper->getLoginUrl("en_US"), "");
}

} // namespace
