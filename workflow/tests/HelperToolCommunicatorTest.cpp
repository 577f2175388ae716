// The helper tool's request layer and the reply handling of elevateAndLaunchSelf against a scripted
// tool on a local socket in a temporary folder: request statuses 0-4, the time-out and a late reply,
// no time-out with waitForFinish, reconnecting, the action document, and the fallback rules.
#include "core/MessageGateway.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/Elevation.h"
#include "platform/LocalSocket.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "workflow/HelperToolCommunicator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using tavix::platform::ScopedSetting;

namespace {

// A scripted helper tool: answers each request with what the script returns after its delay;
// std::nullopt closes the connection without an answer.
class ScriptedTool {
public:
    struct Answer {
        std::optional<std::string> reply;
        int delayMs = 0;
        bool closeAfterReply = false;
    };
    using Script = std::function<Answer(const std::string& request)>;

    ScriptedTool(const std::string& path, Script script) : script_(std::move(script)) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 8), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedTool() {
        stop_.store(true);
        thread_.join();
        close(listener_);
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void run() {
        int client = -1;
        while (!stop_.load()) {
            pollfd p{client >= 0 ? client : listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (client < 0) {
                client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            std::string request;
            if (tavix::platform::ReadFrame(client, request, 1000) != tavix::platform::FrameRead::Ok) {
                close(client);
                client = -1;
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            Answer answer = script_(request);
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
            if (answer.reply) tavix::platform::WriteFrame(client, *answer.reply);
            if (!answer.reply || answer.closeAfterReply) {
                close(client);
                client = -1;
            }
        }
        if (client >= 0) close(client);
    }

    Script script_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

const std::string kSuccess = "<output><result>Success</result><retCode>42</retCode></output>";
const std::string kNoReply = "<output><result>Fail</result></output>";

class HelperToolRequests : public ::testing::Test {
protected:
    testing_support::TempDir dir{"tavix-helpertool"};
    std::string socketPath = dir.path() + "/tool.sock";
    ScopedSetting socketSetting{"helper_tool_socket", socketPath};
    ScopedSetting replySetting{"helper_tool_reply_ms", "150"};
    ScopedSetting pollSetting{"helper_poll_ms", "10"};
    HelperToolCommunicator& communicator = HelperToolCommunicator::getInstance();

    int send(bool waitForFinish, std::string& reply) {
        return communicator.launchElevatedProcessViaHelperTool("/x/Install.app/Contents/MacOS/Install", {"--pipename=A"},
                                                               waitForFinish, reply, {}, {});
    }
};

TEST_F(HelperToolRequests, StatusOfEachKindOfAnswer) {
    // Room enough for a prompt answer on a loaded machine; only "too late" passes it.
    ScopedSetting roomyReply{"helper_tool_reply_ms", "1500"};
    std::string reply;
    EXPECT_EQ(send(false, reply), 0);  // nobody listens
    EXPECT_EQ(reply, kNoReply);

    struct Case {
        const char* what;
        bool answers;
        std::string answer;
        int delayMs;
        int status;
        std::string reply;
    } cases[] = {
        {"success", true, kSuccess, 0, 4, kSuccess},
        {"closed without an answer", false, "", 0, 1, kNoReply},
        {"not xml", true, "garbage", 0, 2, "garbage"},
        // The request layer compares the result exactly.
        {"result in capitals", true, "<output><result>SUCCESS</result><retCode>1</retCode></output>", 0, 2,
         "<output><result>SUCCESS</result><retCode>1</retCode></output>"},
        {"failure", true, "<output><result>Fail</result><errCode>5</errCode></output>", 0, 2,
         "<output><result>Fail</result><errCode>5</errCode></output>"},
        {"too late", true, kSuccess, 3000, 3, kNoReply},
    };
    for (const Case& c : cases) {
        ScriptedTool tool(socketPath, [&c](const std::string&) {
            ScriptedTool::Answer answer;
            if (c.answers) answer.reply = c.answer;
            answer.delayMs = c.delayMs;
            return answer;
        });
        EXPECT_EQ(send(false, reply), c.status) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
        unlink(socketPath.c_str());
    }
}

TEST_F(HelperToolRequests, LateReplyNeverAnswersTheNextRequestAndWaitForFinishHasNoTimeOut) {
    std::atomic<int> count{0};
    ScriptedTool tool(socketPath, [&count](const std::string& request) {
        int n = ++count;
        ScriptedTool::Answer answer;
        answer.reply = "<output><result>Success</result><retCode>" + std::to_string(n) + "</retCode></output>";
        // The first answer comes after the time-out; the one for waitForFinish later still.
        if (n == 1) answer.delayMs = 300;
        if (request.find("<waitForFinish>true</waitForFinish>") != std::string::npos) answer.delayMs = 400;
        return answer;
    });
    std::string reply;
    EXPECT_EQ(send(false, reply), 3);
    // The scripted tool serves one request at a time: let it send the late answer first.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(send(false, reply), 4);
    EXPECT_EQ(core_test::XmlValue(reply, "/output/retCode"), "2");
    EXPECT_EQ(send(true, reply), 4);
    EXPECT_EQ(core_test::XmlValue(reply, "/output/retCode"), "3");
}

TEST_F(HelperToolRequests, ReconnectsAfterTheToolClosedTheConnection) {
    ScriptedTool tool(socketPath, [](const std::string&) {
        ScriptedTool::Answer answer{kSuccess};
        answer.closeAfterReply = true;
        return answer;
    });
    std::string reply;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send(false, reply), 4) << i;
        // The tool closes right after its answer; the next request finds the connection gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(tool.requests().size(), 3u);
}

TEST_F(HelperToolRequests, ActionDocument) {
    const std::string plain = HelperToolCommunicator::BuildCreateProcessAction("/p/Install", {}, false, {}, {});
    EXPECT_EQ(core_test::XmlValue(plain, "/action/actionType"), "createProcess");
    EXPECT_EQ(core_test::XmlValue(plain, "/action/actionArgs/processPath"), "/p/Install");
    EXPECT_EQ(core_test::XmlValue(plain, "/action/actionArgs/waitForFinish"), "false");
    EXPECT_NE(plain.find("<cmdArgs/>"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("<dependencies"), std::string::npos) << plain;

    const std::string full = HelperToolCommunicator::BuildCreateProcessAction(
        "/p/Install", {"--pipename=A&B", "--sourcePath=/s"}, true, {{"/s/f<1>", "resources"}}, {{"/s/d", "data"}});
    EXPECT_EQ(core_test::XmlValue(full, "/action/actionArgs/cmdArgs/cmdArg[1]"), "--pipename=A&B");
    EXPECT_EQ(core_test::XmlValue(full, "/action/actionArgs/cmdArgs/cmdArg[2]"), "--sourcePath=/s");
    EXPECT_EQ(core_test::XmlValue(full, "/action/actionArgs/waitForFinish"), "true");
    EXPECT_EQ(core_test::XmlValue(full, "/action/actionArgs/dependencies/*[1]/source"), "/s/f<1>");
    EXPECT_LT(full.find("<file>"), full.find("<folder>"));
    EXPECT_EQ(core_test::XmlValue(full, "/action/actionArgs/dependencies/folder/destination"), "data");
    // Child order inside actionArgs: cmdArgs, processPath, waitForFinish, dependencies.
    EXPECT_LT(full.find("<cmdArgs>"), full.find("<processPath>"));
    EXPECT_LT(full.find("<processPath>"), full.find("<waitForFinish>"));
    EXPECT_LT(full.find("<waitForFinish>"), full.find("<dependencies>"));
}

TEST_F(HelperToolRequests, ElevationReadsTheReplyAndFallsBackOnAnythingElse) {
    // An unsigned program: the fallback of a root process refuses to start it, so no fallback here
    // starts anything.
    dir.write("app/Install.app/Contents/MacOS/Install", "not signed");
    tavix::platform::SetSelfExecutablePathForTesting(dir.path() + "/app/Install.app/Contents/MacOS/Install");
    // A process that is not root asks the authority for the tool's action first, and its fallback goes
    // through the elevation tool: here ones that grant at once and start nothing (root uses neither).
    ScopedSetting elevationTool{"elevation_tool", "/bin/true"};
    ScopedSetting authority{"helper_tool_authority", "/bin/true"};
    struct Case {
        std::string reply;
        bool result;
        const char* line;
        bool fallback;
    } cases[] = {
        {kSuccess, true, "Launch process was successful with retCode 42", false},
        {"<output><result>Success</result></output>", false, "Invalid XML returned from LVHelperTool.", true},
        {"<output><result>Fail</result><errCode>3</errCode></output>", false,
         "Failure returned by launchElevatedProcessViaHelperTool. Status: 2", true},
        // The tool's own authorization prompt dismissed, or the authorization refused: no fallback.
        {"<output><result>Fail</result><errCode>8</errCode></output>", false, "Authorization cancelled by user", false},
        {"<output><result>Fail</result><errCode>9</errCode></output>", false, "Unable to create authorization (-60005)",
         false},
    };
    for (const Case& c : cases) {
        core_test::LogCapture log;
        ScriptedTool tool(socketPath, [&c](const std::string&) { return ScriptedTool::Answer{c.reply}; });
        MessageGateway gateway;
        gateway.initialize("AB-12", nullptr);
        EXPECT_EQ(gateway.elevateAndLaunchSelf(c.reply == kSuccess ? dir.path() + "/src" : ""), c.result) << c.reply;
        EXPECT_TRUE(log.contains(c.line)) << c.reply;
        EXPECT_EQ(log.contains("In elevateAndLaunchProcessFallback now"), c.fallback) << c.reply;
        if (c.fallback) {
            EXPECT_TRUE(log.contains("AuthorizationExecuteWithPrivileges failed with status: -1"));
        }
        ASSERT_EQ(tool.requests().size(), 1u);
        const std::string request = tool.requests()[0];
        EXPECT_EQ(core_test::XmlValue(request, "/action/actionArgs/cmdArgs/cmdArg[1]"), "--pipename=AB-12");
        EXPECT_EQ(core_test::XmlValue(request, "/action/actionArgs/processPath"),
                  dir.path() + "/app/Install.app/Contents/MacOS/Install");
        if (c.reply == kSuccess) {
            // The installer folder goes along: as an argument and as the library to copy.
            EXPECT_EQ(core_test::XmlValue(request, "/action/actionArgs/cmdArgs/cmdArg[2]"),
                      "--sourcePath=" + dir.path() + "/src");
            EXPECT_NE(core_test::XmlValue(request, "/action/actionArgs/dependencies/file/source").find(
                          dir.path() + "/src/resources/"),
                      std::string::npos);
        } else {
            EXPECT_EQ(request.find("<dependencies"), std::string::npos);
        }
        unlink(socketPath.c_str());
    }
    tavix::platform::SetSelfExecutablePathForTesting("");
}

TEST_F(HelperToolRequests, NonRootParentAsksTheToolsActionForItselfOnlyWhenTheToolRuns) {
    // As a user: with the tool running, the authorization is the authority's answer for the tool's own
    // action on this very process (the tool then finds it kept); with no tool running, nothing is asked
    // here, the elevated start asks. The authority is a script of the test standing in for polkit.
    // Root shows it as "nobody", anyone else as itself.
    const bool root = geteuid() == 0;
    const std::string user = std::to_string(root ? 65534 : geteuid());
    const auto asUser = [root](const std::function<int()>& body) {
        return root ? testing_support::RunAsNobody(body, 30) : body();
    };
    chmod(dir.path().c_str(), 0755);
    // What the user's processes write goes into a folder of that user.
    const std::string own = dir.path() + "/own";
    mkdir(own.c_str(), 0755);
    if (root) {
        ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    }
    const std::string record = own + "/authority.args";
    const std::string authority = dir.write(
        "authority", "#!/bin/sh\necho \"$@\" > " + record + "\nexit $(cat " + dir.path() + "/answer)\n");
    chmod(authority.c_str(), 0755);
    ScopedSetting authoritySetting{"helper_tool_authority", authority};
    struct Case {
        const char* what;
        bool toolRuns;
        const char* answer;
        int status;
        bool granted;
    } cases[] = {
        {"granted", true, "0", 0, true},
        {"dismissed", true, "3", tavix::platform::kAuthorizationCanceled, false},
        {"refused", true, "1", tavix::platform::kAuthorizationDenied, false},
        {"no tool running", false, "0", 0, false},
    };
    for (const Case& c : cases) {
        dir.write("answer", std::string(c.answer) + "\n");
        unlink(record.c_str());
        std::optional<ScriptedTool> tool;
        if (c.toolRuns) {
            tool.emplace(socketPath, [](const std::string&) { return ScriptedTool::Answer{kSuccess}; });
            chmod(socketPath.c_str(), 0666);
        }
        const std::string pidFile = own + "/pid";
        const int rc = asUser([&] {
            HelperAuthorization authorization;
            const int status = communicator.getAuthorizationRef(authorization);
            std::ofstream(pidFile) << getpid();
            if (status != c.status || authorization.granted != c.granted) return 1;
            return authorization.askedByStart == !c.toolRuns ? 0 : 2;
        });
        EXPECT_EQ(rc, 0) << c.what;
        const std::string args = testing_support::ReadFile(record);
        if (c.toolRuns) {
            const std::string subject = testing_support::ReadFile(pidFile) + ",";
            EXPECT_EQ(args.rfind("--action-id com.orlex.LVHelperTool.createProcess --process " + subject, 0), 0u)
                << c.what << ": " << args;
            EXPECT_NE(args.find("," + user + " --allow-user-interaction"), std::string::npos) << c.what << ": " << args;
        } else {
            EXPECT_EQ(args, "") << c.what;
        }
        tool.reset();
        unlink(socketPath.c_str());
    }
}

} // namespace
