// The shared parts of the analytics pipelines that need no server: properties, the event table's
// identity rule, refusals after shut-down, time stamps and the workflow-id file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "analytics/AnalyticsFramework.h"
#include "analytics/ETSManager.h"
#include "analytics/IngestManager.h"
#include "platform/PlatformSettings.h"
#include "testing/TestSupport.h"

using tavix::platform::PlatformSettings;

namespace {

// Setting a name again moves it to the end with the new value instead of updating it in place. A
// null name is refused. An empty value is stored but reported as absent. Lookups here are
// case-sensitive, unlike the members of the ingest JSON.
TEST(AnalyticsEvent, PropertiesKeepSettingOrderAndMoveWhenSetAgain) {
    AnalyticsFramework::AnalyticsEvent event;
    EXPECT_TRUE(event.setEventAttribute("a", "1"));
    EXPECT_TRUE(event.setEventAttribute("b", "2"));
    EXPECT_TRUE(event.setEventAttribute("a", "3"));
    EXPECT_FALSE(event.setEventAttribute(nullptr, "x"));
    using P = std::pair<std::string, std::string>;
    // "a" was set again after "b", so it now comes last, carrying the value "3".
    EXPECT_EQ(event.properties(), (std::vector<P>{{"b", "2"}, {"a", "3"}}));
    EXPECT_TRUE(event.setEventAttribute("empty", ""));
    EXPECT_FALSE(event.IsEventParamPresent("empty"));
    EXPECT_TRUE(event.IsEventParamPresent("a"));
    EXPECT_FALSE(event.IsEventParamPresent("A"));
    EXPECT_FALSE(event.IsEventParamPresent(nullptr));
}

TEST(AnalyticsTimeStamp, FormatWithOffset) {
    // 2024-03-14 09:26:53.058 UTC.
    const int64_t ms = 1710408413058;
    // The offset is given in seconds. Taking 8 hours from 09:26:53.058 UTC gives 01:26:53.058 with
    // "-08:00" as the suffix.
    EXPECT_EQ(AnalyticsFramework::formatTimeStamp(ms, -8 * 3600), "2024-03-14T01:26:53.058-08:00");
    // Adding 5 h 30 min (19800 s) to 09:26 gives 14:56, with "+05:30" as the suffix.
    EXPECT_EQ(AnalyticsFramework::formatTimeStamp(ms, 5 * 3600 + 1800), "2024-03-14T14:56:53.058+05:30");
    std::string now;
    AnalyticsFramework::getCurrentTimeStr(now);
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)"))) << now;
    // That is 23 characters for the date, time and milliseconds plus 6 for the offset.
    EXPECT_EQ(now.size(), 29u);
}

class AnalyticsSettingsTest : public ::testing::Test {
protected:
    // The settings are reset before and after each test, so the temporary root never leaks into
    // other tests.
    void SetUp() override {
        dir.write("platform.conf", "root=" + dir.file("root") + "\n");
        PlatformSettings::instance().reset();
        PlatformSettings::instance().useFile(dir.file("platform.conf"));
    }
    void TearDown() override { PlatformSettings::instance().reset(); }
    testing_support::TempDir dir;
};

TEST_F(AnalyticsSettingsTest, WorkflowIdFileIsKeptOrReplaced) {
    // Index 0 and index 1 name different files, and both lie under the configured root.
    const std::string path = AnalyticsFramework::getWorkflowIDfilePath(0);
    ASSERT_EQ(path.rfind(dir.file("root"), 0), 0u) << path;
    EXPECT_NE(path.find("temp_brek_wid"), std::string::npos);
    EXPECT_NE(AnalyticsFramework::getWorkflowIDfilePath(1).find("temp_ins_brek_wid"), std::string::npos);

    const std::string kept = "{0123ABCD-0000-1111-2222-333344445555}";
    {
        std::ofstream(path) << kept << "\n";
    }
    EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(0), kept);  // 38 characters, without the line feed

    {
        // A 37-character prefix is rejected. The fresh id replaces the file's content without a
        // line feed and is returned again on the next read.
        std::ofstream(path) << kept.substr(0, 37);
    }
    std::string fresh = AnalyticsFramework::fetchWorkflowID(0);
    EXPECT_TRUE(std::regex_match(fresh, std::regex(R"(\{[0-9A-F-]{36}\})"))) << fresh;
    EXPECT_EQ(testing_support::ReadFile(path), fresh);
    EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(0), fresh);
}

// Both pipelines' workers fetch the id on their first sends, possibly at the same moment: every
// caller of a round gets the id that ends up in the file.
TEST_F(AnalyticsSettingsTest, ConcurrentFirstCallersShareOneWorkflowId) {
    const std::string path = AnalyticsFramework::getWorkflowIDfilePath(0);
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ::unlink(path.c_str());
        std::vector<std::string> ids(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread spins until all eight have arrived, so they call fetchWorkflowID as
                // close together as possible.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                ids[t] = AnalyticsFramework::fetchWorkflowID(0);
            });
        }
        for (auto& thread : threads) thread.join();
        const std::string stored = testing_support::ReadFile(path);
        // Every thread must have received exactly the id that is left in the file.
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{stored});
    }
}

TEST_F(AnalyticsSettingsTest, LookupsByIdentityAndRefusals) {
    const char* id = nullptr;
    // An empty event code is refused just as a null one is. The user GUID, action code, TID and
    // blob may be null.
    EXPECT_EQ(etsCreateEvent(&id, "", "sub", nullptr, nullptr, nullptr, nullptr), ANALYTICS_NULL_ARGUMENT);
    EXPECT_EQ(etsCreateEvent(&id, "code", nullptr, nullptr, nullptr, nullptr, nullptr), ANALYTICS_NULL_ARGUMENT);
    ASSERT_EQ(etsCreateEvent(&id, "code", "sub", nullptr, nullptr, nullptr, nullptr), ANALYTICS_SUCCESS);
    EXPECT_EQ(std::string(id).size(), 36u);
    // The event id is a 36-character lower-case GUID.
    EXPECT_TRUE(std::regex_match(std::string(id), std::regex("[0-9a-f-]{36}"))) << id;

    // The same text at another address names no event.
    const std::string copy = id;
    EXPECT_EQ(etsSetEventProperty(copy.c_str(), "k", "v"), ANALYTICS_NO_SUCH_EVENT);
    EXPECT_EQ(etsSetEventProperty(id, "k", "v"), ANALYTICS_SUCCESS);

    // No pipeline was initialised: an asynchronous send is refused and the event is gone.
    const char* cad = nullptr;
    ASSERT_EQ(etsCreateCAD(&cad, "RORIV_client", "5.7.0.1307", "RORIV"), ANALYTICS_SUCCESS);
    // Without etsInit there is no worker, so an asynchronous send fails, yet the event is still
    // removed from the table.
    EXPECT_EQ(etsSendEvent(cad, id, kEventSendAsync), ANALYTICS_FAILED);
    EXPECT_EQ(etsSetEventProperty(id, "k", "v"), ANALYTICS_NO_SUCH_EVENT);
    EXPECT_EQ(etsShutDown(), ANALYTICS_SUCCESS);

    const char* ingestId = nullptr;
    // A null ingest type is refused before any event is made.
    EXPECT_EQ(ingestCreateEvent(&ingestId, "ksbs", nullptr), ANALYTICS_NULL_ARGUMENT);
    ASSERT_EQ(ingestCreateEvent(&ingestId, "ksbs", "orvanti"), ANALYTICS_SUCCESS);
    EXPECT_EQ(ingestSendEvent("qmvz", ingestId, kEventSendAsync), ANALYTICS_FAILED);
    EXPECT_EQ(ingestSetAccessToken(nullptr), ANALYTICS_NULL_ARGUMENT);
    EXPECT_EQ(ingestShutDown(), ANALYTICS_SUCCESS);
}

} // namespace
