// End-to-end runs of the elevated helper instance: the parent side is this test (a message gateway of
// its own, linked like Install's parent), the privileged helper tool is the built daemon started
// ("blessed") into a temporary machine root, and the helper instances are staged copies of the built
// Install.app. Covered: elevation through the tool, the staged and verified copy, the request
// dispatch and its answers, the move to the shared runtime copy, "quit"; refusals of a tampered
// bundle, of unexpected arguments, of a caller of another uid, and a non-root parent without an
// authentication agent failing fast.
#include "core/KSBSUtils.h"
#include "core/KSPIMDBHelper.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/CopyTree.h"
#include "platform/Folders.h"
#include "platform/LocalSocket.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "platform/Spawn.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "workflow/HelperToolCommunicator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <filesystem>
#include <functional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using tavix::platform::ScopedSetting;
using testing_support::TempDir;

namespace {

// Messages that reached this "parent" from its helper instances.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::string, std::string>> messages;
};
Inbox gInbox;
MessageGateway* gGateways[2] = {nullptr, nullptr};

template <int Index>
void Deliver(MessageTarget target, const std::string& envelope) {
    if (target == IPC_PEER) {
        gGateways[Index]->sendIPCMessage(envelope);
        return;
    }
    // The parent's own notices for its view (a link that ended) are not the helper's answers.
    if (target != WORKFLOW) return;
    std::string name;
    std::string data;
    MessageGateway::ParseEnvelope(envelope, name, data);
    std::lock_guard<std::mutex> lock(gInbox.mutex);
    gInbox.messages.emplace_back(name, data);
    gInbox.changed.notify_all();
}

// The next message within the wait; "<none>" when nothing came.
std::pair<std::string, std::string> NextMessage(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(gInbox.mutex);
    if (!gInbox.changed.wait_for(lock, wait, [] { return !gInbox.messages.empty(); })) return {"<none>", ""};
    auto message = gInbox.messages.front();
    gInbox.messages.pop_front();
    return message;
}

// Messages until one of the names arrives (that one last); empty when none came in time.
std::vector<std::pair<std::string, std::string>> MessagesUntil(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (;;) {
        // Generous: sanitizer builds of the staged installer and the engines are slow on a loaded machine.
        auto message = NextMessage(std::chrono::seconds(90));
        if (message.first == "<none>") return {};
        seen.push_back(message);
        for (const std::string& name : names)
            if (message.first == name) return seen;
    }
}

std::string NewPipeName() {
    std::string guid;
    StringUtils::GUIDString(guid);
    return guid;
}

// Processes whose program lies below folder.
std::vector<pid_t> ProcessesBelow(const std::string& folder) {
    std::vector<pid_t> found;
    for (pid_t pid : tavix::platform::ListProcesses()) {
        std::string exe;
        if (tavix::platform::ProcessExecutablePath(pid, exe) && exe.compare(0, folder.size() + 1, folder + "/") == 0)
            found.push_back(pid);
    }
    return found;
}

// Runs body in a child that has dropped to uid/gid 65534; its exit status, -1 on a time-out.
int RunAsNobody(const std::function<int()>& body, int timeoutSeconds) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        _exit(body());
    }
    for (int i = 0; i < timeoutSeconds * 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class HelperInstance : public ::testing::Test {
protected:
    TempDir dir{"tavix-helper"};
    std::vector<std::unique_ptr<ScopedSetting>> settings;
    std::string tool;
    std::string socket;

    void set(const std::string& key, const std::string& value) {
        settings.push_back(std::make_unique<ScopedSetting>(key, value));
    }

    void SetUp() override {
        const std::string anchor = TAVIX_CODESIGN_ANCHOR;
        socket = dir.path() + "/tool.sock";
        tool = dir.path() + "/tool/com.orlex.LVHelperTool";
        std::filesystem::create_directories(dir.path() + "/tool");
        std::filesystem::create_directories(dir.path() + "/user");
        ASSERT_EQ(tavix::platform::CopyItem(testing_support::BinDir() + "/helper_tool/com.orlex.LVHelperTool", tool,
                                            tavix::platform::CopyMode::Create),
                  0);
        // The tool's own settings, and the settings it gives the helper instances it starts.
        dir.write("tool/platform.conf", "helper_tool_socket=" + socket + "\ncodesign_anchor=" + anchor +
                                            "\nhelper_tool_staging=" + dir.path() + "/staging\nhelper_tool_idle_ms=60000\n"
                                            "console_user=none\n");
        dir.write("tool/helper_platform.conf", "root=" + dir.path() + "/root\ncodesign_anchor=" + anchor +
                                                   "\nhelper_link_connect_ms=20000\nhelper_poll_ms=20\nconsole_user=none\n");
        set("root", dir.path() + "/root");
        set("codesign_anchor", anchor);
        set("helper_tool", tool);
        set("helper_tool_socket", socket);
        set("helper_poll_ms", "50");
        set("helper_tool_reply_ms", "20000");
        set("helper_link_connect_ms", "20000");
        MessageGateway::Timing timing;
        timing.connectTimeoutMs = 20000;
        MessageGateway::SetTiming(timing);
        tavix::platform::SetSelfExecutablePathForTesting(testing_support::BinDir() + "/Install.app/Contents/MacOS/Install");
    }

    void TearDown() override {
        stopTool();
        // Nothing started here outlives the test.
        for (int i = 0; i < 500 && !ProcessesBelow(dir.path()).empty(); ++i) usleep(10000);
        for (pid_t pid : ProcessesBelow(dir.path())) {
            ADD_FAILURE() << "process " << pid << " still runs below the test folder";
            kill(pid, SIGKILL);
        }
        tavix::platform::SetSelfExecutablePathForTesting("");
        MessageGateway::SetTiming(MessageGateway::Timing{});
        std::lock_guard<std::mutex> lock(gInbox.mutex);
        gInbox.messages.clear();
    }

    void stopTool() {
        int fd = tavix::platform::ConnectLocalSocket(socket);
        if (fd < 0) return;
        pid_t pid = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        if (tavix::platform::PeerCredentials(fd, pid, uid, gid)) kill(pid, SIGTERM);
        close(fd);
    }

    // The shared runtime folder with a copy of the signed Install.app, as the desktop-app install
    // leaves it.
    void layOutKSBox() {
        std::string common;
        ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kODCFolder, common));
        std::filesystem::create_directories(common + "/KSBox");
        ASSERT_EQ(tavix::platform::CopyItem(testing_support::BinDir() + "/Install.app", common + "/KSBox/Install.app",
                                            tavix::platform::CopyMode::Create),
                  0);
        // The machine's settings of the copy (outside its signature), as for the staged helper.
        tavix::platform::CopyItem(dir.path() + "/tool/helper_platform.conf",
                                  common + "/KSBox/Install.app/Contents/Resources/platform.conf",
                                  tavix::platform::CopyMode::Create);
    }
};

TEST_F(HelperInstance, ElevatesThroughTheToolServesRequestsAndMovesToTheSharedRuntimeCopy) {
    core_test::LogCapture log;
    MessageGateway parent;
    gGateways[0] = &parent;
    ASSERT_TRUE(parent.initialize(NewPipeName(), &Deliver<0>));
    std::string platform;
    getPlatformString(platform);
    dir.write("installer/resources/" + platform + "/OrlexPIM.dylib", "library of the installer folder");
    ASSERT_TRUE(parent.elevateAndLaunchSelf(dir.path() + "/installer")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("Inside blessHelper | SMJobBlessHelper blessed successfully"));
    EXPECT_TRUE(log.contains("Launch process was successful with retCode ")) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.contains("In elevateAndLaunchProcessFallback now"));
    ASSERT_TRUE(parent.connectOverIPC(true));

    // The helper runs from a root-owned staged copy, never from the caller's bundle.
    auto staged = ProcessesBelow(dir.path() + "/staging");
    ASSERT_EQ(staged.size(), 1u);
    std::string exe;
    ASSERT_TRUE(tavix::platform::ProcessExecutablePath(staged[0], exe));
    const std::string stagedFolder = exe.substr(0, exe.find("/Install.app/"));
    // The installer folder's library went with it; the caller's settings file did not.
    EXPECT_EQ(testing_support::ReadFile(stagedFolder + "/resources/" + platform + "/OrlexPIM.dylib"),
              "library of the installer folder");
    EXPECT_NE(testing_support::ReadFile(stagedFolder + "/Install.app/Contents/Resources/platform.conf")
                  .find("root=" + dir.path() + "/root"),
              std::string::npos);

    // Unknown names and names in another letter case are ignored; a retry without an operation
    // answers nothing; a cancel without an operation is answered at once.
    parent.sendMessage(IPC_PEER, "retryKSProduct", "<messageData><driverXMLData>x</driverXMLData></messageData>");
    parent.sendMessage(IPC_PEER, "CancelKSProduct", "");
    parent.sendMessage(IPC_PEER, "noSuchRequest", "");
    parent.sendMessage(IPC_PEER, "cancelKSProduct", "");
    EXPECT_EQ(NextMessage().first, "ksCancelComplete");

    // Launch arguments that do not parse, then a shared runtime folder without the copy.
    parent.sendMessage(IPC_PEER, "launchSelfFromKSBox", "not xml");
    auto error = NextMessage();
    EXPECT_EQ(error.first, "launchSelfError");
    EXPECT_EQ(core_test::XmlValue(error.second, "/messageData/errorData/errorCode"), "1");
    const std::string secondPipe = NewPipeName();
    std::string data;
    getMessageXMLForData(data, {{"pipename", secondPipe}, {"isNonLV", "false"}, {"sourceFolder", ""}});
    parent.sendMessage(IPC_PEER, "launchSelfFromKSBox", data);
    EXPECT_EQ(NextMessage().first, "launchSelfError");

    layOutKSBox();
    parent.sendMessage(IPC_PEER, "launchSelfFromKSBox", data);
    EXPECT_EQ(NextMessage().first, "launchedSelfFromKSBoxSuccessful");
    MessageGateway moved;
    gGateways[1] = &moved;
    ASSERT_TRUE(moved.initialize(secondPipe, &Deliver<1>));
    ASSERT_TRUE(moved.connectOverIPC(true));
    moved.sendMessage(IPC_PEER, "cancelKSProduct", "");
    EXPECT_EQ(NextMessage().first, "ksCancelComplete");
    EXPECT_EQ(ProcessesBelow(dir.path() + "/root").size(), 1u);

    // "quit" ends both helper instances.
    parent.sendMessage(IPC_PEER, "quit", "");
    moved.sendMessage(IPC_PEER, "quit", "");
    for (int i = 0; i < 1000 && !ProcessesBelow(dir.path() + "/staging").empty(); ++i) usleep(10000);
    for (int i = 0; i < 1000 && !ProcessesBelow(dir.path() + "/root").empty(); ++i) usleep(10000);
    EXPECT_TRUE(ProcessesBelow(dir.path() + "/staging").empty());
    EXPECT_TRUE(ProcessesBelow(dir.path() + "/root").empty());
    parent.finalize();
    moved.finalize();
    EXPECT_EQ(NextMessage(std::chrono::milliseconds(200)).first, "<none>");
}

TEST_F(HelperInstance, InstallsTheDesktopAppMovesToTheSharedRuntimeAndInstallsProducts) {
    // The installer folder: the desktop-app installer library and the desktop-app packages, which
    // hold the install engine and the shared runtime copy of Install.
    std::string platform;
    getPlatformString(platform);
    const std::string installer = dir.path() + "/installer";
    const std::string packages = installer + "/common/" + platform;
    const std::string common = packages + "/Orlex Desktop Common";
    const auto copy = [](const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        ASSERT_EQ(tavix::platform::CopyItem(from, to, tavix::platform::CopyMode::Create), 0) << to;
    };
    copy(testing_support::BinDir() + "/OrlexPIM.dylib", installer + "/resources/" + platform + "/OrlexPIM.dylib");
    copy(testing_support::BinDir() + "/OrlexPIM.dylib", common + "/Core/OrlexPIM.dylib");
    copy(testing_support::BinDir() + "/KSIM.dylib", common + "/KSBox/KSIM.dylib");
    copy(testing_support::BinDir() + "/Install.app", common + "/KSBox/Install.app");
    copy(dir.path() + "/tool/helper_platform.conf", common + "/KSBox/Install.app/Contents/Resources/platform.conf");
    dir.write("installer/common/" + platform + "/Orlex Desktop Common/KSBox/KSIM.scenario",
              "steps=5\nstep_delay_ms=150\n");
    dir.write("installer/common/" + platform + "/OLV/Lumivex.app/Contents/MacOS/Lumivex", "#!/bin/sh\nexit 0\n");
    const auto driver = [this](const std::string& code) {
        dir.write("payload-" + code + "/bin/tool", "tool of " + code);
        return "<DriverInfo><ProductInfo><QadraCode>" + code +
               "</QadraCode><VantelVersion>2.0</VantelVersion><Platform>osx10-64</Platform><Name>Demo</Name>"
               "<EsdDirectory>" + dir.path() + "/payload-" + code + "</EsdDirectory></ProductInfo></DriverInfo>";
    };
    const auto install = [&driver](MessageGateway& gateway, const std::string& code) {
        std::string data;
        getMessageXMLForData(data, {{"driverXMLData", driver(code)}, {"installLanguage", "en_US"}});
        gateway.sendMessage(IPC_PEER, "installKSProduct", data);
    };

    MessageGateway parent;
    gGateways[0] = &parent;
    ASSERT_TRUE(parent.initialize(NewPipeName(), &Deliver<0>));
    ASSERT_TRUE(parent.elevateAndLaunchSelf(installer));
    ASSERT_TRUE(parent.connectOverIPC(true));

    std::string data;
    getMessageXMLForData(data, {{"IsZRMRequired", "false"}, {"IsLVDRequired", "false"}});
    parent.sendMessage(IPC_PEER, "installOLV", data);
    auto desktopApp = MessagesUntil({"olvInstallComplete", "olvInstallError"});
    ASSERT_FALSE(desktopApp.empty());
    ASSERT_EQ(desktopApp.back().first, "olvInstallComplete") << desktopApp.back().second;

    // Move to the copy the desktop-app install left in the shared runtime folder.
    const std::string secondPipe = NewPipeName();
    getMessageXMLForData(data, {{"pipename", secondPipe}, {"isNonLV", "false"}, {"sourceFolder", installer}});
    parent.sendMessage(IPC_PEER, "launchSelfFromKSBox", data);
    ASSERT_EQ(NextMessage().first, "launchedSelfFromKSBoxSuccessful");
    MessageGateway moved;
    gGateways[1] = &moved;
    ASSERT_TRUE(moved.initialize(secondPipe, &Deliver<1>));
    ASSERT_TRUE(moved.connectOverIPC(true));
    parent.sendMessage(IPC_PEER, "quit", "");

    install(moved, "DEMO");
    auto product = MessagesUntil({"ksInstallComplete", "viZadavivEzror"});
    ASSERT_FALSE(product.empty());
    ASSERT_EQ(product.back().first, "ksInstallComplete") << product.back().second;
    EXPECT_EQ(product.front().first, "ksInstallProgress");
    EXPECT_EQ(testing_support::ReadFile(tavix::platform::MapSystemPath("/Applications") + "/DEMO/bin/tool"),
              "tool of DEMO");
    {
        KS::KSPIMDBHelper db(DB_OPEN_READ_ONLY, true);
        EXPECT_EQ(db.getProductInstallStatus("DEMO", "2.0", "osx10-64", false), 1);
    }

    // "quit" during an install: the instance ends only after the install has answered.
    install(moved, "LATE");
    ASSERT_EQ(NextMessage().first, "ksInstallProgress");
    moved.sendMessage(IPC_PEER, "quit", "");
    auto late = MessagesUntil({"ksInstallComplete", "viZadavivEzror"});
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.back().first, "ksInstallComplete");
    for (int i = 0; i < 1000 && !ProcessesBelow(dir.path() + "/root").empty(); ++i) usleep(10000);
    EXPECT_TRUE(ProcessesBelow(dir.path() + "/root").empty());
    EXPECT_TRUE(ProcessesBelow(dir.path() + "/staging").empty());
    parent.finalize();
    moved.finalize();
}

TEST_F(HelperInstance, ParentStopsWaitingForTheLinkWhenTheStartedHelperEnds) {
    // The helper instance fails its start-up (its settings name a signing anchor its bundle does not
    // match) and ends without opening its side of the link: the parent's wait ends with it, long
    // before the wait's time-out.
    dir.write("tool/helper_platform.conf", "root=" + dir.path() + "/root\ncodesign_anchor=" + dir.path() +
                                               "/no-anchor.pem\nhelper_link_connect_ms=20000\nconsole_user=none\n");
    MessageGateway::Timing timing;
    timing.connectTimeoutMs = 120000;
    MessageGateway::SetTiming(timing);
    core_test::LogCapture log;
    MessageGateway parent;
    gGateways[0] = &parent;
    ASSERT_TRUE(parent.initialize(NewPipeName(), &Deliver<0>));
    ASSERT_TRUE(parent.elevateAndLaunchSelf("")) << ::testing::PrintToString(log.lines());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(parent.connectOverIPC(true));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(timing.connectTimeoutMs / 2));
}

TEST_F(HelperInstance, RefusesTamperedBundlesUnexpectedArgumentsAndForeignCallers) {
    // A bundle changed after signing: the tool refuses it and the root fallback starts nothing.
    const std::string copy = dir.path() + "/user/Install.app";
    ASSERT_EQ(tavix::platform::CopyItem(testing_support::BinDir() + "/Install.app", copy,
                                        tavix::platform::CopyMode::Create),
              0);
    dir.write("user/Install.app/Contents/Info.plist",
              testing_support::ReadFile(copy + "/Contents/Info.plist") + "<!-- changed -->\n");
    tavix::platform::SetSelfExecutablePathForTesting(copy + "/Contents/MacOS/Install");
    {
        core_test::LogCapture log;
        MessageGateway parent;
        gGateways[0] = &parent;
        ASSERT_TRUE(parent.initialize(NewPipeName(), &Deliver<0>));
        EXPECT_FALSE(parent.elevateAndLaunchSelf(""));
        EXPECT_TRUE(log.contains("sendMessageToHelperTool: Response <output><result>Fail</result><errCode>5</errCode>"));
        EXPECT_TRUE(log.contains("Failure returned by launchElevatedProcessViaHelperTool. Status: 2"));
        EXPECT_TRUE(log.contains("In elevateAndLaunchProcessFallback now"));
        EXPECT_TRUE(log.contains("AuthorizationExecuteWithPrivileges failed with status: -1"));
    }
    EXPECT_TRUE(ProcessesBelow(dir.path()).size() == 1u);  // the tool alone

    // Only the installer's own arguments are accepted.
    std::string reply;
    int status = HelperToolCommunicator::getInstance().launchElevatedProcessViaHelperTool(
        testing_support::BinDir() + "/Install.app/Contents/MacOS/Install", {"--pipename=AB-12", "--debug"}, false, reply,
        {}, {});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(core_test::XmlValue(reply, "/output/errCode"), "3");
    status = HelperToolCommunicator::getInstance().launchElevatedProcessViaHelperTool(
        "/bin/sh", {"--pipename=AB-12"}, false, reply, {}, {});
    EXPECT_EQ(core_test::XmlValue(reply, "/output/errCode"), "3");

    // A caller that is neither root nor the console user is not served.
    chmod(dir.path().c_str(), 0755);
    const std::string path = socket;
    int rc = RunAsNobody(
        [&path] {
            int fd = tavix::platform::ConnectLocalSocket(path);
            if (fd < 0) return 10;
            std::string answer;
            tavix::platform::WriteFrame(fd, "<action/>");
            // Closed without an answer (a reset when the request was still unread).
            auto read = tavix::platform::ReadFrame(fd, answer, 5000);
            return read == tavix::platform::FrameRead::Closed || read == tavix::platform::FrameRead::Failed ? 0 : 11;
        },
        30);
    EXPECT_EQ(rc, 0);
}

TEST_F(HelperInstance, NonRootParentWithoutAnAuthenticationAgentFailsFast) {
    // No agent can answer the prompt here: the authorization fails at once instead of the parent
    // waiting for a link that never comes.
    int rc = RunAsNobody(
        [] {
            MessageGateway parent;
            parent.initialize("AB-12", nullptr);
            return parent.elevateAndLaunchSelf("") ? 1 : 0;
        },
        30);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ProcessesBelow(dir.path()).empty());
}

} // namespace
