// End-to-end runs of the elevated helper instance: the parent side is this test (a message gateway of
// its own, linked like Install's parent), the privileged helper tool is the built daemon started
// ("blessed") into a temporary machine root, and the helper instances are staged copies of the built
// Install.app. Covered: elevation through the tool, the staged and verified copy, the request
// dispatch and its answers, the move to the shared runtime copy, "quit"; refusals of a tampered
// bundle, of unexpected arguments, of a caller of another uid, and a non-root parent without an
// authentication agent failing fast. The tool itself: root-owned staging removed with its process,
// dependencies kept out of the bundle and to the bundle's folder, the console user served only as the
// signed installer with the authorization (a test authority standing in for polkit), callers served
// side by side up to a cap, the idle end; and the fallback start as root installing the desktop app
// from a user-owned installer folder.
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
#include "testing/NeedsRoot.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "workflow/HelperToolCommunicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <filesystem>
#include <functional>

#include <grp.h>
#include <sched.h>
#include <pwd.h>
#include <sys/mount.h>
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

using testing_support::RunAsNobody;

// Runs body on a thread of its own in a private mount namespace where a tmpfs lies over the folder of
// the machine settings file (platform/PlatformSettings.h) and the file holds content: the processes body
// starts see that file, the machine itself is not changed, and the test's own thread keeps its view.
// Empty when body ran; otherwise why the namespace could not be made (body did not run).
std::string WithPrivateMachineSettings(const std::string& content, const std::function<void()>& body) {
    std::string error;
    std::thread([&] {
        const std::filesystem::path file = tavix::platform::PlatformSettings::kMachineFile;
        const std::string over = file.parent_path().parent_path().string();
        struct stat st{};
        if (::stat(over.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = "no folder " + over + " to lay the test's machine settings over";
        } else if (unshare(CLONE_NEWNS) != 0) {
            error = std::string("no private mount namespace here: ") + std::strerror(errno);
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   mount("tmpfs", over.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            error = std::string("cannot mount over ") + over + ": " + std::strerror(errno);
        } else {
            std::filesystem::create_directories(file.parent_path());
            chmod(file.parent_path().c_str(), 0755);
            std::ofstream(file) << content;
            chmod(file.c_str(), 0644);
            body();
        }
    }).join();
    return error;
}

// The text of every log file below the folder (a helper instance logs below its machine root).
std::vector<std::string> LogFilesBelow(const std::string& folder) {
    std::vector<std::string> texts;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->path().filename() == "ROZedadiror.ozu") texts.push_back(testing_support::ReadFile(it->path()));
    return texts;
}

// Why most of these tests are root's: the test starts the privileged helper tool itself, as root, and
// the tool runs the helper instances as root (another account could start it only through the prompt).
constexpr const char* kToolAsRoot = "the test runs the privileged helper tool, and its helper instances, as root";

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

    // A connection to the tool (-1 when none answers), with the tool's process id in pid.
    int connectToTool(pid_t& pid) {
        int fd = tavix::platform::ConnectLocalSocket(socket);
        uid_t uid = 0;
        gid_t gid = 0;
        pid = 0;
        if (fd >= 0 && !tavix::platform::PeerCredentials(fd, pid, uid, gid)) pid = 0;
        return fd;
    }

    void stopTool() {
        pid_t pid = 0;
        int fd = connectToTool(pid);
        if (fd < 0) return;
        if (pid > 0) kill(pid, SIGTERM);
        close(fd);
    }

    // A copy of the signed Install.app in the installer folder, with the machine's settings for it,
    // made the running program's bundle; its path.
    std::string layOutInstallerBundle(const std::string& installer) {
        const std::string bundle = installer + "/Install.app";
        std::filesystem::create_directories(installer);
        EXPECT_EQ(tavix::platform::CopyItem(testing_support::BinDir() + "/Install.app", bundle,
                                            tavix::platform::CopyMode::Create),
                  0);
        tavix::platform::CopyItem(dir.path() + "/tool/helper_platform.conf", bundle + "/Contents/Resources/platform.conf",
                                  tavix::platform::CopyMode::Create);
        tavix::platform::SetSelfExecutablePathForTesting(bundle + "/Contents/MacOS/Install");
        return bundle;
    }

    // The installer folder of a desktop-app install: the bundle, the desktop-app installer library and
    // the desktop-app packages, which hold the install engine and the shared runtime copy of Install.
    std::string layOutDesktopAppInstaller() {
        std::string platform;
        getPlatformString(platform);
        const std::string installer = dir.path() + "/installer";
        const std::string common = installer + "/common/" + platform + "/Orlex Desktop Common";
        const auto copy = [](const std::string& from, const std::string& to) {
            std::filesystem::create_directories(std::filesystem::path(to).parent_path());
            EXPECT_EQ(tavix::platform::CopyItem(from, to, tavix::platform::CopyMode::Create), 0) << to;
        };
        layOutInstallerBundle(installer);
        copy(testing_support::BinDir() + "/OrlexPIM.dylib", installer + "/resources/" + platform + "/OrlexPIM.dylib");
        copy(testing_support::BinDir() + "/OrlexPIM.dylib", common + "/Core/OrlexPIM.dylib");
        copy(testing_support::BinDir() + "/KSIM.dylib", common + "/KSBox/KSIM.dylib");
        copy(testing_support::BinDir() + "/Install.app", common + "/KSBox/Install.app");
        copy(dir.path() + "/tool/helper_platform.conf", common + "/KSBox/Install.app/Contents/Resources/platform.conf");
        dir.write("installer/common/" + platform + "/Orlex Desktop Common/KSBox/KSIM.scenario",
                  "steps=5\nstep_delay_ms=150\n");
        dir.write("installer/common/" + platform + "/OLV/Lumivex.app/Contents/MacOS/Lumivex", "#!/bin/sh\nexit 0\n");
        return installer;
    }

    // Installs the desktop application through the linked helper instance; its last answer.
    std::string installDesktopApp(MessageGateway& parent) {
        std::string data;
        getMessageXMLForData(data, {{"IsZRMRequired", "false"}, {"IsLVDRequired", "false"}});
        parent.sendMessage(IPC_PEER, "installOLV", data);
        auto answers = MessagesUntil({"olvInstallComplete", "olvInstallError"});
        if (answers.empty()) return "<none>";
        return answers.back().first == "olvInstallError"
                   ? "olvInstallError " + core_test::XmlValue(answers.back().second, "/messageData/errorData/errorCode")
                   : answers.back().first;
    }

    // Starts the tool as the installer does, without a request.
    void startTool() {
        HelperAuthorization authorization;
        authorization.granted = true;
        ASSERT_TRUE(HelperToolCommunicator::getInstance().blessHelper(authorization));
    }

    // The run folders the tool has left in its staging folder.
    std::vector<std::string> runFolders() {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/staging", error))
            found.push_back(entry.path().string());
        return found;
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
    TAVIX_SKIP_UNLESS_ROOT(kToolAsRoot);
    core_test::LogCapture log;
    MessageGateway parent;
    gGateways[0] = &parent;
    ASSERT_TRUE(parent.initialize(NewPipeName(), &Deliver<0>));
    std::string platform;
    getPlatformString(platform);
    // The installer folder, the bundle with it, belongs to another account.
    layOutInstallerBundle(dir.path() + "/installer");
    dir.write("installer/resources/" + platform + "/OrlexPIM.dylib", "library of the installer folder");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() + "/installer"))
        ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_TRUE(parent.elevateAndLaunchSelf(dir.path() + "/installer")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("Inside blessHelper | SMJobBlessHelper blessed successfully"));
    EXPECT_TRUE(log.contains("Launch process was successful with retCode ")) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.contains("In elevateAndLaunchProcessFallback now"));
    ASSERT_TRUE(parent.connectOverIPC(true));
    // The elevated side made the shared users' folder, where every account's installer keeps files.
    struct stat sharedUsers {};
    ASSERT_EQ(stat((dir.path() + "/root/home/Shared").c_str(), &sharedUsers), 0);
    EXPECT_EQ(sharedUsers.st_mode & 07777, 01777u);
    EXPECT_EQ(sharedUsers.st_uid, 0u);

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
    // All of the run folder is root's, and nobody else may write any of it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stagedFolder)) {
        struct stat st{};
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
        }
    }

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
    // The run folder went with its process.
    for (int i = 0; i < 500 && !runFolders().empty(); ++i) usleep(10000);
    EXPECT_EQ(runFolders(), std::vector<std::string>{});
    parent.finalize();
    moved.finalize();
    EXPECT_EQ(NextMessage(std::chrono::milliseconds(200)).first, "<none>");
}

TEST_F(HelperInstance, InstallsTheDesktopAppMovesToTheSharedRuntimeAndInstallsProducts) {
    TAVIX_SKIP_UNLESS_ROOT(kToolAsRoot);
    const std::string installer = layOutDesktopAppInstaller();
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
    ASSERT_EQ(installDesktopApp(parent), "olvInstallComplete");

    std::string data;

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
    TAVIX_SKIP_UNLESS_ROOT(kToolAsRoot);
    // The helper instance fails its start-up (its settings name a signing anchor its bundle does not
    // match) and ends without opening its side of the link: the parent's wait ends with it, long
    // before the wait's time-out, whether the tool started it or the fallback did.
    const std::string failing = "root=" + dir.path() + "/root\ncodesign_anchor=" + dir.path() +
                                "/no-anchor.pem\nhelper_link_connect_ms=20000\nconsole_user=none\n";
    dir.write("tool/helper_platform.conf", failing);
    const std::string bundle = layOutInstallerBundle(dir.path() + "/installer");
    dir.write("installer/Install.app/Contents/Resources/platform.conf", failing);
    MessageGateway::Timing timing;
    timing.connectTimeoutMs = 120000;
    MessageGateway::SetTiming(timing);
    for (const bool throughTheTool : {true, false}) {
        if (!throughTheTool) {
            stopTool();
            for (int i = 0; i < 500 && std::filesystem::exists(socket); ++i) usleep(10000);
            set("helper_tool", dir.path() + "/no-such-folder/com.orlex.LVHelperTool");
        }
        core_test::LogCapture log;
        MessageGateway parent;
        gGateways[0] = &parent;
        ASSERT_TRUE(parent.initialize(NewPipeName(), &Deliver<0>));
        ASSERT_TRUE(parent.elevateAndLaunchSelf("")) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(log.contains("In elevateAndLaunchProcessFallback now"), !throughTheTool);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(parent.connectOverIPC(true));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(timing.connectTimeoutMs / 2))
            << (throughTheTool ? "started by the tool" : "started by the fallback");
    }
}

TEST_F(HelperInstance, RefusesTamperedBundlesUnexpectedArgumentsAndForeignCallers) {
    TAVIX_SKIP_UNLESS_ROOT(kToolAsRoot);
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
    int rc = testing_support::RunAsNobody(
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
    TAVIX_SKIP_UNLESS_ROOT("only a switch to another account makes sure that no authentication agent answers");
    // No agent can answer the prompt here: the authorization fails at once instead of the parent
    // waiting for a link that never comes. The parent is an installer in a folder that account can
    // reach, as a user's download is, and checks signatures with a copy of the trust anchor there.
    layOutInstallerBundle(dir.path() + "/installer");
    const std::string anchor = dir.path() + "/anchor.pem";
    ASSERT_EQ(tavix::platform::CopyItem(TAVIX_CODESIGN_ANCHOR, anchor, tavix::platform::CopyMode::Create), 0);
    ASSERT_EQ(chmod(anchor.c_str(), 0644), 0);
    set("codesign_anchor", anchor);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    int rc = testing_support::RunAsNobody(
        [] {
            MessageGateway parent;
            parent.initialize("AB-12", nullptr);
            return parent.elevateAndLaunchSelf("") ? 1 : 0;
        },
        30);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ProcessesBelow(dir.path()).empty());
}

TEST_F(HelperInstance, FallbackStartInstallsTheDesktopAppFromTheUsersInstallerFolder) {
    TAVIX_SKIP_UNLESS_ROOT("the fallback starts the helper itself only as root, and the installer folder is given to another account");
    // No tool can be started: the root parent starts the helper itself from the installer's bundle. The
    // whole installer folder, the bundle and its settings file too, belongs to the user (a download).
    // The helper ignores the user's settings and takes the machine's; it does not run where the user
    // can change it: it runs a checked root-owned copy of the bundle, which checks and loads a private
    // copy of the desktop-app library, and leaves nothing of either copy in the temporary folder.
    const auto tempBefore = core_test::TempEntries();
    // The helper logs below its user's home in its machine root.
    std::filesystem::create_directories(dir.path() + "/root" + getpwuid(geteuid())->pw_dir);
    const std::string installer = layOutDesktopAppInstaller();
    set("helper_tool", dir.path() + "/no-such-folder/com.orlex.LVHelperTool");
    // The user's settings name another machine root and a trust anchor of nobody's: were they read, the
    // helper would log there, and refuse its own copy.
    dir.write("installer/Install.app/Contents/Resources/platform.conf",
              "root=" + dir.path() + "/user-root\ncodesign_anchor=" + dir.path() + "/no-anchor.pem\n");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(installer))
        ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(installer.c_str(), 65534, 65534), 0);
    // As the elevation prompt would start it for that user.
    setenv("PKEXEC_UID", "65534", 1);
    struct Unset {
        ~Unset() { unsetenv("PKEXEC_UID"); }
    } unset;
    core_test::LogCapture log;
    MessageGateway parent;
    gGateways[0] = &parent;
    ASSERT_TRUE(parent.initialize(NewPipeName(), &Deliver<0>));
    // The helper is started where the machine's settings are the tool's settings for its helpers.
    bool launched = false;
    const std::string noNamespace =
        WithPrivateMachineSettings(testing_support::ReadFile(dir.path() + "/tool/helper_platform.conf"),
                                   [&] { launched = parent.elevateAndLaunchSelf(installer); });
    if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
    ASSERT_TRUE(launched) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("In elevateAndLaunchProcessFallback now"));
    ASSERT_TRUE(parent.connectOverIPC(true));
    // The linked helper is the copy, a child of the first instance, in a private folder of root's.
    const auto started = ProcessesBelow(installer);
    ASSERT_EQ(started.size(), 1u);
    std::vector<std::string> copies;
    for (const std::string& entry : core_test::TempEntries()) {
        const std::string folder = "/tmp/" + entry;
        if (tempBefore.count(entry)) continue;
        for (pid_t pid : ProcessesBelow(folder)) {
            std::string stat = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
            stat = stat.substr(stat.rfind(')') + 4);
            if (std::stol(stat) != started[0]) continue;
            copies.push_back(folder);
            struct stat st{};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_EQ(installDesktopApp(parent), "olvInstallComplete");
    parent.sendMessage(IPC_PEER, "quit", "");
    // The first instance ends after the copy, once it removed the copy's folder.
    for (int i = 0; i < 1000 && !ProcessesBelow(installer).empty(); ++i) usleep(10000);
    EXPECT_TRUE(ProcessesBelow(installer).empty());
    parent.finalize();
    const auto helperLogs = LogFilesBelow(dir.path() + "/root");
    EXPECT_TRUE(std::any_of(helperLogs.begin(), helperLogs.end(), [](const std::string& text) {
        return text.find("Loading PIM from a private copy of ") != std::string::npos &&
               text.find("Working folder: /tmp/") != std::string::npos;
    }));
    EXPECT_EQ(core_test::TempLeftovers(tempBefore, helperLogs), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/user-root"));
}

TEST_F(HelperInstance, RefusesDependenciesIntoTheBundleFromElsewhereOrThroughLinks) {
    TAVIX_SKIP_UNLESS_ROOT(kToolAsRoot);
    startTool();
    std::string platform;
    getPlatformString(platform);
    const std::string installer = dir.path() + "/installer";
    const std::string bundle = layOutInstallerBundle(installer);
    const std::string library = dir.write("installer/resources/" + platform + "/OrlexPIM.dylib", "library");
    const std::string outside = dir.write("user/payload.sh", "#!/bin/sh\nid > " + dir.path() + "/ran\n");
    chmod(outside.c_str(), 0755);
    ASSERT_EQ(symlink((dir.path() + "/user").c_str(), (installer + "/out").c_str()), 0);
    // A folder whose copy holds a link out of the run folder.
    dir.write("installer/tree/keep", "k");
    ASSERT_EQ(symlink((dir.path() + "/user").c_str(), (installer + "/tree/escape").c_str()), 0);
    dir.write("installer/more/planted", "p");

    struct Case {
        const char* what;
        std::vector<FileInfoStruct> files;
        std::vector<FolderInfoStruct> folders;
    };
    const Case cases[] = {
        {"a file into the bundle's programs", {{outside, "Install.app/Contents/MacOS"}}, {}},
        {"the library into the bundle", {{library, "Install.app/Contents/MacOS"}}, {}},
        {"a file onto the bundle", {{library, "Install.app"}}, {}},
        {"a file from outside the bundle's folder", {{outside, "resources"}}, {}},
        {"a file through a link out of the bundle's folder", {{installer + "/out/payload.sh", "resources"}}, {}},
        {"a file named with ..", {{installer + "/../user/payload.sh", "resources"}}, {}},
        {"a destination out of the run folder", {{library, "../elsewhere"}}, {}},
        {"the root folder", {}, {{"/", "x"}}},
        {"the bundle's folder itself", {}, {{installer, "x"}}},
        {"through a link a folder brought along", {}, {{installer + "/tree", "d"}, {installer + "/more", "d/tree/escape"}}},
    };
    for (const Case& c : cases) {
        std::string reply;
        int status = HelperToolCommunicator::getInstance().launchElevatedProcessViaHelperTool(
            bundle + "/Contents/MacOS/Install", {"--pipename=AB-12"}, false, reply, c.files, c.folders);
        EXPECT_EQ(status, 2) << c.what;
        EXPECT_EQ(core_test::XmlValue(reply, "/output/errCode"), "7") << c.what << ": " << reply;
        // Nothing stays behind from a refused request.
        EXPECT_EQ(runFolders(), std::vector<std::string>{}) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ran"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/user/planted"));
    EXPECT_TRUE(ProcessesBelow(dir.path() + "/staging").empty());
}

TEST_F(HelperInstance, ServesTheConsoleUserOnlyAsTheSignedInstallerWithTheAuthorization) {
    TAVIX_SKIP_UNLESS_ROOT(kToolAsRoot);
    // The console user is "nobody"; the authority is a script of the test standing in for polkit. The
    // caller is a signed installer-shaped program run as that user, or an unsigned copy of it.
    const std::string anchor = TAVIX_CODESIGN_ANCHOR;
    const std::string authority = dir.write("tool/authority", "#!/bin/sh\necho \"$@\" > " + dir.path() +
                                                                  "/authority.args\nexit $(cat " + dir.path() +
                                                                  "/authority.answer)\n");
    chmod(authority.c_str(), 0755);
    dir.write("tool/platform.conf", "helper_tool_socket=" + socket + "\ncodesign_anchor=" + anchor +
                                        "\nhelper_tool_staging=" + dir.path() + "/staging\nhelper_tool_idle_ms=60000\n"
                                        "console_user=nobody\nhelper_tool_authority=" + authority + "\n");
    startTool();
    chmod(dir.path().c_str(), 0755);
    const std::string installer = dir.path() + "/installer";
    const std::string bundle = layOutInstallerBundle(installer);
    const std::string peer = dir.path() + "/peer/HelperPeer.app";
    std::filesystem::create_directories(dir.path() + "/peer");
    ASSERT_EQ(tavix::platform::CopyItem(testing_support::BinDir() + "/HelperPeer.app", peer,
                                        tavix::platform::CopyMode::Create),
              0);
    const std::string unsigned_ = dir.path() + "/peer/Unsigned.app/Contents/MacOS/Install";
    std::filesystem::create_directories(dir.path() + "/peer/Unsigned.app/Contents/MacOS");
    ASSERT_EQ(tavix::platform::CopyItem(peer + "/Contents/MacOS/Install", unsigned_, tavix::platform::CopyMode::Create), 0);
    const std::string pipe = NewPipeName();
    const std::string request = dir.write(
        "peer/request.xml", HelperToolCommunicator::BuildCreateProcessAction(bundle + "/Contents/MacOS/Install",
                                                                             {"--pipename=" + pipe}, false, {}, {}));
    tavix::platform::UserAccount nobody;
    ASSERT_TRUE(tavix::platform::LookupUserByName("nobody", nobody));
    // The caller is a program of the build: as nobody it reads its sanitizer options from copies.
    const testing_support::SanitizerOptionCopies sanitizerOptions;
    const auto ask = [&](const std::string& program, const std::string& answer) {
        dir.write("authority.answer", answer + "\n");
        unlink((dir.path() + "/authority.args").c_str());
        tavix::platform::SpawnOptions options;
        options.asUser = &nobody;
        options.environment = sanitizerOptions.environment();
        options.stdoutMode = tavix::platform::SpawnOptions::Stream::Capture;
        options.timeoutMs = 60000;
        tavix::platform::SpawnResult result;
        EXPECT_TRUE(tavix::platform::Spawn(program, {socket, request}, options, result));
        return result.output;
    };

    struct Case {
        const char* what;
        bool signedCaller;
        const char* answer;
        const char* errCode;
    };
    const Case refusals[] = {
        {"a caller that is not the signed installer", false, "0", "10"},
        {"the prompt dismissed", true, "3", "8"},
        {"the authorization refused", true, "1", "9"},
        {"no agent to ask", true, "2", "9"},
    };
    for (const Case& c : refusals) {
        const std::string reply = ask(c.signedCaller ? peer + "/Contents/MacOS/Install" : unsigned_, c.answer);
        EXPECT_EQ(core_test::XmlValue(reply, "/output/errCode"), c.errCode) << c.what << ": " << reply;
        EXPECT_EQ(std::filesystem::exists(dir.path() + "/authority.args"), c.signedCaller) << c.what;
    }
    EXPECT_TRUE(ProcessesBelow(dir.path() + "/staging").empty());
    EXPECT_EQ(runFolders(), std::vector<std::string>{});

    // Granted: the helper instance runs as root, and knows whom it serves.
    MessageGateway parent;
    gGateways[0] = &parent;
    ASSERT_TRUE(parent.initialize(pipe, &Deliver<0>));
    const std::string reply = ask(peer + "/Contents/MacOS/Install", "0");
    ASSERT_EQ(core_test::XmlValue(reply, "/output/result"), "Success") << reply;
    const std::string args = testing_support::ReadFile(dir.path() + "/authority.args");
    EXPECT_EQ(args.rfind("--action-id com.orlex.LVHelperTool.createProcess --process ", 0), 0u) << args;
    EXPECT_NE(args.find(",65534 --allow-user-interaction"), std::string::npos) << args;
    ASSERT_TRUE(parent.connectOverIPC(true));
    auto staged = ProcessesBelow(dir.path() + "/staging");
    ASSERT_EQ(staged.size(), 1u);
    const std::string environment = testing_support::ReadFile("/proc/" + std::to_string(staged[0]) + "/environ");
    EXPECT_NE(environment.find(std::string("LVHELPER_CALLER_UID=65534") + '\0'), std::string::npos);
    parent.sendMessage(IPC_PEER, "cancelKSProduct", "");
    EXPECT_EQ(NextMessage().first, "ksCancelComplete");
    parent.sendMessage(IPC_PEER, "quit", "");
    for (int i = 0; i < 1000 && !ProcessesBelow(dir.path() + "/staging").empty(); ++i) usleep(10000);
    EXPECT_TRUE(ProcessesBelow(dir.path() + "/staging").empty());
    parent.finalize();

    // A tool that the elevation tool started for a process of the console user (that start was the
    // administrator's prompt) serves that very process without asking again; any other process of the
    // user is asked as before. The request names an argument the tool refuses, so a served request
    // ends in errCode 3 and a refused authorization in 9.
    stopTool();
    for (int i = 0; i < 500 && std::filesystem::exists(socket); ++i) usleep(10000);
    ASSERT_FALSE(std::filesystem::exists(socket)) << "the ended tool removes its socket";
    const std::string refusedArgument = dir.write(
        "peer/argument.xml", HelperToolCommunicator::BuildCreateProcessAction(
                                 bundle + "/Contents/MacOS/Install", {"--pipename=" + pipe, "--debug"}, false, {}, {}));
    dir.write("authority.answer", "1\n");
    unlink((dir.path() + "/authority.args").c_str());
    tavix::platform::SpawnOptions options;
    options.stdoutMode = tavix::platform::SpawnOptions::Stream::Capture;
    options.timeoutMs = 60000;
    options.environment = sanitizerOptions.environment();
    tavix::platform::SpawnResult starter;
    ASSERT_TRUE(tavix::platform::Spawn(peer + "/Contents/MacOS/Install",
                                       {"--start-tool", tool, "65534", socket, refusedArgument}, options, starter));
    EXPECT_EQ(starter.exitCode, 0) << starter.output;
    EXPECT_EQ(core_test::XmlValue(starter.output, "/output/errCode"), "3") << starter.output;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/authority.args"));
    EXPECT_EQ(core_test::XmlValue(ask(peer + "/Contents/MacOS/Install", "1"), "/output/errCode"), "9");
}

TEST_F(HelperInstance, OneSilentCallerHoldsUpNoOtherAndConnectionsAreCapped) {
    TAVIX_SKIP_UNLESS_ROOT(kToolAsRoot);
    // The console user is "nobody", whose connections are counted apart from root's.
    dir.write("tool/platform.conf", "helper_tool_socket=" + socket + "\ncodesign_anchor=" +
                                        std::string(TAVIX_CODESIGN_ANCHOR) + "\nhelper_tool_staging=" + dir.path() +
                                        "/staging\nhelper_tool_idle_ms=60000\nconsole_user=nobody\n");
    chmod(dir.path().c_str(), 0755);
    startTool();
    // Callers that send half a frame and then nothing.
    std::vector<int> stalled;
    for (int i = 0; i < 4; ++i) {
        int fd = tavix::platform::ConnectLocalSocket(socket);
        ASSERT_GE(fd, 0);
        const char half[2] = {0, 0};
        ASSERT_EQ(write(fd, half, sizeof half), 2);
        stalled.push_back(fd);
    }
    // Another caller is answered while they stall (one at a time, it would wait 5 s for each).
    int fd = tavix::platform::ConnectLocalSocket(socket);
    ASSERT_GE(fd, 0);
    std::string reply;
    ASSERT_TRUE(tavix::platform::WriteFrame(fd, "<action/>"));
    EXPECT_EQ(tavix::platform::ReadFrame(fd, reply, 4000), tavix::platform::FrameRead::Ok);
    EXPECT_EQ(core_test::XmlValue(reply, "/output/errCode"), "1");
    close(fd);

    // Open connections are capped: one past the cap is closed unread.
    for (int i = 0; i < 20; ++i) {
        int extra = tavix::platform::ConnectLocalSocket(socket);
        ASSERT_GE(extra, 0);
        stalled.push_back(extra);
    }
    std::string none;
    EXPECT_NE(tavix::platform::ReadFrame(stalled.back(), none, 5000), tavix::platform::FrameRead::TimedOut);
    // Root's connections do not take the console user's place: its caller is still read and answered
    // (it is not the signed installer: errCode 10).
    const std::string path = socket;
    int answered = RunAsNobody(
        [&path] {
            int own = tavix::platform::ConnectLocalSocket(path);
            std::string answer;
            if (own < 0 || !tavix::platform::WriteFrame(own, "<action/>") ||
                tavix::platform::ReadFrame(own, answer, 10000) != tavix::platform::FrameRead::Ok)
                return 1;
            return core_test::XmlValue(answer, "/output/errCode") == "10" ? 0 : 2;
        },
        30);
    EXPECT_EQ(answered, 0);
    for (int held : stalled) close(held);
    // Once they are gone, callers are served again.
    auto served = tavix::platform::FrameRead::Failed;
    for (int i = 0; i < 50 && served != tavix::platform::FrameRead::Ok; ++i) {
        fd = tavix::platform::ConnectLocalSocket(socket);
        ASSERT_GE(fd, 0);
        if (tavix::platform::WriteFrame(fd, "<action/>")) served = tavix::platform::ReadFrame(fd, reply, 4000);
        close(fd);
        if (served != tavix::platform::FrameRead::Ok) usleep(100000);
    }
    EXPECT_EQ(served, tavix::platform::FrameRead::Ok);
}

TEST_F(HelperInstance, ToolEndsWhenIdleButNotWhileACallerIsConnected) {
    TAVIX_SKIP_UNLESS_ROOT(kToolAsRoot);
    dir.write("tool/platform.conf", "helper_tool_socket=" + socket + "\ncodesign_anchor=" +
                                        std::string(TAVIX_CODESIGN_ANCHOR) + "\nhelper_tool_staging=" + dir.path() +
                                        "/staging\nhelper_tool_idle_ms=500\nconsole_user=none\n");
    startTool();
    pid_t pid = 0;
    int fd = connectToTool(pid);
    ASSERT_GE(fd, 0);
    ASSERT_GT(pid, 0);
    usleep(1500000);
    EXPECT_TRUE(tavix::platform::ProcessRunning(pid));
    close(fd);
    for (int i = 0; i < 1000 && tavix::platform::ProcessRunning(pid); ++i) usleep(10000);
    EXPECT_FALSE(tavix::platform::ProcessRunning(pid));
    // It leaves no socket behind.
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(HelperInstance, BlessingInstallsTheBundledToolIntoRootsFoldersOnly) {
    TAVIX_SKIP_UNLESS_ROOT(kToolAsRoot);
    // The tool's folder holds its settings but no tool: blessing installs the signed tool the bundle
    // carries, with the policy of its actions, and starts it; a different tool there is replaced.
    const std::string bundled =
        testing_support::BinDir() + "/Install.app/Contents/Library/LaunchServices/com.orlex.LVHelperTool";
    const std::string anchor = TAVIX_CODESIGN_ANCHOR;
    const std::string toolSettings = "helper_tool_socket=" + socket + "\ncodesign_anchor=" + anchor +
                                     "\nhelper_tool_staging=" + dir.path() + "/staging\nhelper_tool_idle_ms=60000\n"
                                     "console_user=none\nhelper_tool_policy_folder=" + dir.path() + "/policies\n";
    dir.write("tool/platform.conf", toolSettings);
    std::filesystem::create_directories(dir.path() + "/policies");
    const std::string policy = dir.path() + "/policies/com.orlex.LVHelperTool.policy";
    for (const char* before : {"none", "another tool"}) {
        unlink(tool.c_str());
        if (std::string(before) != "none") dir.write("tool/com.orlex.LVHelperTool", "#!/bin/sh\nexit 0\n");
        startTool();
        EXPECT_EQ(testing_support::ReadFile(tool), testing_support::ReadFile(bundled)) << before;
        struct stat st{};
        ASSERT_EQ(lstat(tool.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_NE(testing_support::ReadFile(policy).find("com.orlex.LVHelperTool.createProcess"), std::string::npos);
        // The running tool is the installed one, and it answers.
        pid_t pid = 0;
        int fd = connectToTool(pid);
        ASSERT_GE(fd, 0);
        close(fd);
        std::string running;
        ASSERT_TRUE(tavix::platform::ProcessExecutablePath(pid, running));
        EXPECT_EQ(running, tool);
        stopTool();
        for (int i = 0; i < 500 && std::filesystem::exists(socket); ++i) usleep(10000);
    }

    // The install step itself: only a program whose signature holds, only into a folder of root's that
    // nobody else can write, never through a link, only under the tool's own name.
    const std::string tampered = dir.path() + "/user/com.orlex.LVHelperTool";
    dir.write("user/com.orlex.LVHelperTool", testing_support::ReadFile(bundled) + "x");
    chmod(tampered.c_str(), 0755);
    dir.write("fresh/platform.conf", toolSettings);
    dir.write("open/platform.conf", toolSettings);
    chmod((dir.path() + "/open").c_str(), 0777);
    dir.write("linked/platform.conf", toolSettings);
    ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/linked/com.orlex.LVHelperTool").c_str()), 0);
    struct Case {
        const char* what;
        std::string program;
        std::string folder;
        std::string name;
    };
    const Case cases[] = {
        {"a program whose signature fails", tampered, dir.path() + "/fresh", "com.orlex.LVHelperTool"},
        {"a folder others may write", bundled, dir.path() + "/open", "com.orlex.LVHelperTool"},
        {"a link in the tool's place", bundled, dir.path() + "/linked", "com.orlex.LVHelperTool"},
        {"another name", bundled, dir.path() + "/fresh", "Install"},
        {"a relative path", bundled, "", "com.orlex.LVHelperTool"},
    };
    for (const Case& c : cases) {
        const std::string target = c.folder.empty() ? c.name : c.folder + "/" + c.name;
        tavix::platform::SpawnOptions options;
        options.timeoutMs = 30000;
        options.stdoutMode = tavix::platform::SpawnOptions::Stream::Null;
        options.stderrMode = tavix::platform::SpawnOptions::Stream::Null;
        tavix::platform::SpawnResult result;
        ASSERT_TRUE(tavix::platform::Spawn(c.program, {"--install=" + target}, options, result)) << c.what;
        EXPECT_TRUE(result.exited && result.exitCode == 1) << c.what;
        // Nothing but the settings is left in the folder, the link is still a link to nowhere.
        if (!c.folder.empty()) {
            std::set<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(c.folder))
                names.insert(entry.path().filename().string());
            const std::set<std::string> expected =
                c.folder == dir.path() + "/linked" ? std::set<std::string>{"platform.conf", "com.orlex.LVHelperTool"}
                                                   : std::set<std::string>{"platform.conf"};
            EXPECT_EQ(names, expected) << c.what;
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/linked/com.orlex.LVHelperTool"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/elsewhere"));
    EXPECT_FALSE(tavix::platform::ConnectLocalSocket(socket) >= 0);
}

} // namespace
