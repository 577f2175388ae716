// The helper instance's workflow in-process: which requests are answered and which are ignored, the
// move to the shared runtime copy refusing a copy that fails its signature check, a link that never
// comes up, the bound on engine waits once the link is gone, and worker slots that join every thread.
#include "core/MessageGateway.h"
#include "core/tests/CoreTestSupport.h"
#include "core/MessageData.h"
#include "platform/PlatformSettings.h"
#include "utility/FileUtils.h"
#include "workflow/WorkFlowHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

using tavix::platform::ScopedSetting;

namespace {

std::mutex gMutex;
std::deque<std::pair<std::string, std::string>> gSent;

void Capture(MessageTarget target, const std::string& envelope) {
    if (target != IPC_PEER) return;
    std::string name;
    std::string data;
    MessageGateway::ParseEnvelope(envelope, name, data);
    std::lock_guard<std::mutex> lock(gMutex);
    gSent.emplace_back(name, data);
}

std::vector<std::string> SentNames() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<std::string> names;
    for (const auto& message : gSent) names.push_back(message.first);
    return names;
}

class HelperWorkflow : public ::testing::Test {
protected:
    core_test::InstallerLayout layout;
    MessageGateway gateway;
    void SetUp() override {
        std::lock_guard<std::mutex> lock(gMutex);
        gSent.clear();
        gateway.initialize("AB-12", &Capture);
    }
    void TearDown() override { WorkFlowHelper::SetTiming(WorkFlowHelper::Timing{}); }
};

TEST_F(HelperWorkflow, AnswersAndIgnoredRequests) {
    core_test::LogCapture log;
    {
        WorkFlowHelper helper(nullptr, ESDHelperMode, &gateway);
        // A cancel with no operation running answers at once; a retry answers nothing; names are
        // compared exactly.
        helper.handleMessage("cancelKSProduct", "");
        helper.handleMessage("retryKSProduct", "<messageData><driverXMLData>d</driverXMLData></messageData>");
        helper.handleMessage("CANCELKSPRODUCT", "");
        helper.handleMessage("unknownRequest", "");
        helper.handleMessage("launchSelfFromKSBox", "<messageData><pipename>");
        EXPECT_TRUE(log.contains("Failed to launch self from KSBox due to incorrect launch arguments."));

        // A shared runtime copy that fails its signature check is not started.
        std::string common;
        ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kODCFolder, common));
        layout.write(common.substr(layout.path().size() + 1) + "/KSBox/Install.app/Contents/MacOS/Install",
                     "#!/bin/sh\nexit 0\n");
        std::string data;
        getMessageXMLForData(data, {{"pipename", "CD-34"}, {"isNonLV", "TRUE"}, {"sourceFolder", ""}});
        helper.handleMessage("launchSelfFromKSBox", data);
        EXPECT_TRUE(log.contains("Failed to launch self from KSBox."));
    }  // the destructor joins the control thread
    // The cancel runs on the control thread, so its answer may come before or after the first error.
    auto names = SentNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ksCancelComplete", "launchSelfError", "launchSelfError"}));
    std::lock_guard<std::mutex> lock(gMutex);
    for (const auto& [name, data] : gSent) {
        if (name != "launchSelfError") continue;
        EXPECT_EQ(core_test::XmlValue(data, "/messageData/errorData/errorCode"), "1");
        EXPECT_EQ(core_test::XmlValue(data, "/messageData/errorData/isResumable"), "false");
    }
}

TEST_F(HelperWorkflow, LinkThatNeverComesUpEndsTheInstance) {
    MessageGateway::Timing timing;
    timing.connectTimeoutMs = 100;
    MessageGateway::SetTiming(timing);
    WorkFlowHelper helper(nullptr, ESDHelperMode, &gateway);
    try {
        helper.startWorkflow(false);
        ADD_FAILURE() << "the run should end with an error";
    } catch (const KSBSException& e) {
        EXPECT_EQ(e.code(), 1);
    }
    MessageGateway::SetTiming(MessageGateway::Timing{});
    EXPECT_EQ(SentNames(), std::vector<std::string>{"genericError"});
}

TEST_F(HelperWorkflow, EngineWaitsAreBoundOnceTheLinkIsGone) {
    WorkFlowHelper::Timing timing;
    timing.linkGoneWaitMs = 50;
    timing.pollMs = 10;
    WorkFlowHelper::SetTiming(timing);
    WorkFlowHelper helper(nullptr, ESDHelperMode, &gateway);
    Tavix_Event_t event = TavixUtils::EventUtils::CreateEvnt();
    // The gateway's link is not up: the wait ends after the bound instead of never.
    EXPECT_EQ(helper.waitForOperationEvent(event), TavixUtils::kWaitTimeout);
    TavixUtils::EventUtils::SetEvnt(event);
    EXPECT_EQ(helper.waitForOperationEvent(event), TavixUtils::kWaitSignaled);
    EXPECT_EQ(helper.waitForOperationEvent(nullptr), TavixUtils::kWaitFailed);
    TavixUtils::EventUtils::DestroyEvent(event);

    // An explicit bound holds as well, also while the link would allow more.
    timing.linkGoneWaitMs = 60000;
    WorkFlowHelper::SetTiming(timing);
    event = TavixUtils::EventUtils::CreateEvnt();
    EXPECT_EQ(helper.waitForOperationEvent(event, 30), TavixUtils::kWaitTimeout);
    TavixUtils::EventUtils::DestroyEvent(event);
}

TEST(HelperWorkerSlot, JoinsEveryThreadItStarted) {
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    WorkFlowHelper::WorkerThread slot;
    EXPECT_FALSE(slot.hasThread());
    auto quick = [](void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(slot.start(quick, &runs));
    // A thread still running when the next one starts is kept and joined later.
    struct Blocked {
        std::atomic<bool>* release;
        std::atomic<int>* runs;
    } blocked{&release, &runs};
    ASSERT_TRUE(slot.start(
        [](void* raw) {
            auto* b = static_cast<Blocked*>(raw);
            while (!b->release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            b->runs->fetch_add(1);
        },
        &blocked));
    ASSERT_TRUE(slot.start(quick, &runs));
    EXPECT_TRUE(slot.hasThread());
    EXPECT_FALSE(slot.start(nullptr, nullptr));
    release.store(true);
    slot.joinAll();
    EXPECT_EQ(runs.load(), 22);
    EXPECT_FALSE(slot.hasThread());
}

} // namespace
