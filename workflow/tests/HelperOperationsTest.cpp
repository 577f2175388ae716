// The helper instance's operations against the real, signed stand-in engines (KSIM, OrlexPIM) and real
// programs: requests go in through WorkFlowHelper::handleMessage as the pipe listener would deliver
// them, and the answers for the parent are taken from the gateway's delivery callback. Machine folders
// lie in the test's own root (the `root` setting).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/ConfigXml.h"
#include "core/KSPIMDBHelper.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/Folders.h"
#include "platform/PlatformSettings.h"
#include "platform/UserAccounts.h"
#include "testing/BackgroundProcess.h"
#include "testing/NeedsRoot.h"
#include "utility/FileUtils.h"
#include "workflow/OrlexPIMInterface.h"
#include "workflow/ThirdPartyCommand.h"
#include "workflow/WorkFlowHelper.h"
#include "package_download/tests/PackageFixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TavixUtils::FileUtils;

namespace {

struct Message {
    std::string name, data;
};

// The messages the helper sent to its parent, in order.
class Inbox {
public:
    static Inbox& instance() {
        static Inbox inbox;
        return inbox;
    }
    // The helper that messages for this process's workflow go to (the gateway's word for a lost link).
    static std::atomic<WorkFlowHelper*>& workflow() {
        static std::atomic<WorkFlowHelper*> target{nullptr};
        return target;
    }
    static void Deliver(MessageTarget target, const std::string& envelope) {
        if (target == WORKFLOW) {
            std::string name, data;
            MessageGateway::ParseEnvelope(envelope, name, data);
            if (WorkFlowHelper* helper = workflow().load()) helper->handleMessage(name, data);
            return;
        }
        if (target != IPC_PEER) return;
        Message m;
        MessageGateway::ParseEnvelope(envelope, m.name, m.data);
        std::lock_guard<std::mutex> lock(instance().mutex_);
        instance().messages_.push_back(m);
        instance().cv_.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }
    // Waits for the first message of one of the names; its data, or nullopt on time-out.
    std::optional<Message> waitFor(std::initializer_list<std::string> names, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Message> found;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& m : messages_)
                for (const auto& n : names)
                    if (m.name == n) return (found = m), true;
            return false;
        });
        return found;
    }
    std::vector<Message> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    size_t count(const std::string& name) {
        size_t n = 0;
        for (const auto& m : all()) n += m.name == name;
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
};

std::string Data(const std::map<std::string, std::string>& values) {
    std::string out;
    getMessageXMLForData(out, values);
    return out;
}

std::string ErrorCode(const Message& m) { return core_test::XmlValue(m.data, "/messageData/errorData/errorCode"); }

std::string Folder(FileUtils::PathType kind) {
    std::string path;
    EXPECT_TRUE(FileUtils::GetDirectoryPath(kind, path));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A new file each time (never rewritten in place), so a library loaded earlier from the same path is
// never mistaken for this one.
void Copy(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::remove(to);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void Tamper(const std::string& path) { ASSERT_TRUE(testing_support::FlipByte(path, 4096)); }

std::string WriteScript(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

// The console user whose programs a helper of this process's account may start: "nobody" for root (a
// switch to another account), this account itself otherwise.
std::string ConsoleUserName() {
    tavix::platform::UserAccount me;
    if (geteuid() == 0 || !tavix::platform::LookupUserById(geteuid(), me)) return "nobody";
    return me.name;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class HelperOperationsTest : public ::testing::Test {
protected:
    core_test::InstallerLayout layout;
    tavix::platform::ScopedSetting anchor{"codesign_anchor", TAVIX_CODESIGN_ANCHOR};
    tavix::platform::ScopedSetting tool{"codesign_tool", testing_support::BinDir() + "/codesign"};
    core_test::LogCapture log;
    MessageGateway gateway;
    ConfigXml config;
    std::unique_ptr<WorkFlowHelper> helper;

    void SetUp() override {
        Inbox::instance().clear();
        gateway.initialize("", &Inbox::Deliver);
        // The gateway's link is never up here, so an end record is awaited at most linkGoneWaitMs.
        WorkFlowHelper::SetTiming({20000, 3000, 10});
        config.setValueForKey("esdSourcePath", layout.appFolder());
        helper = std::make_unique<WorkFlowHelper>(&config, ESDHelperMode, &gateway);
    }
    void TearDown() override {
        // What the run said comes first, in case ending the helper is what hangs.
        if (HasFailure()) {
            for (const auto& m : Inbox::instance().all()) std::cerr << "message " << m.name << " " << m.data << "\n";
            for (const auto& l : log.lines()) std::cerr << "log " << l << "\n";
        }
        helper.reset();
        WorkFlowHelper::SetTiming({});
    }

    std::string ksBox() { return Folder(FileUtils::kODCFolder) + "/KSBox"; }
    void placeKSIM(const std::string& scenario, const std::string& variant = "KSIM.dylib") {
        Copy(testing_support::BinDir() + "/" + variant, ksBox() + "/KSIM.dylib");
        std::ofstream(ksBox() + "/KSIM.scenario") << scenario;
    }
    std::string driver(const std::string& code) {
        const std::string payload = layout.path() + "/payload-" + code;
        fs::create_directories(payload + "/bin");
        std::ofstream(payload + "/bin/tool") << "tool of " << code;
        return "<DriverInfo><ProductInfo><QadraCode>" + code +
               "</QadraCode><VantelVersion>2.0</VantelVersion><Platform>osx10-64</Platform><Name>Demo</Name>"
               "<EsdDirectory>" + payload + "</EsdDirectory></ProductInfo></DriverInfo>";
    }
    std::string productFolder(const std::string& code) {
        return tavix::platform::MapSystemPath("/Applications") + "/" + code;
    }
    int installStatus(const std::string& code) {
        KS::KSPIMDBHelper db(DB_OPEN_READ_ONLY, true);
        return db.getProductInstallStatus(code, "2.0", "osx10-64", false);
    }
    void install(const std::string& code) {
        helper->handleMessage("installKSProduct", Data({{"driverXMLData", driver(code)}, {"installLanguage", "en_US"}}));
    }
};

TEST_F(HelperOperationsTest, ProductInstallsReportsProgressAndUninstalls) {
    placeKSIM("steps=4\nstep_delay_ms=1\n");
    install("DEMO");
    auto done = Inbox::instance().waitFor({"ksInstallComplete", "viZadavivEzror"});
    ASSERT_TRUE(done);
    ASSERT_EQ(done->name, "ksInstallComplete") << done->data;
    // Progress came before the end, with the engine's fragment.
    auto messages = Inbox::instance().all();
    ASSERT_GE(Inbox::instance().count("ksInstallProgress"), 5u);
    EXPECT_EQ(messages.front().name, "ksInstallProgress");
    EXPECT_EQ(core_test::XmlValue(messages.front().data, "/messageData/progressInfo/action"), "install");
    EXPECT_EQ(messages.back().name, "ksInstallComplete");
    EXPECT_EQ(testing_support::ReadFile(productFolder("DEMO") + "/bin/tool"), "tool of DEMO");
    EXPECT_EQ(installStatus("DEMO"), 1);

    // The uninstall request carries the driver information as an element.
    Inbox::instance().clear();
    helper->handleMessage("uninstallKSProduct",
                          "<messageData><driverXMLData>" + driver("DEMO") + "</driverXMLData></messageData>");
    auto removed = Inbox::instance().waitFor({"ksUninstallComplete", "ksUninstallError"});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->name, "ksUninstallComplete") << removed->data;
    EXPECT_FALSE(fs::exists(productFolder("DEMO")));
    EXPECT_EQ(installStatus("DEMO"), 3);
}

TEST_F(HelperOperationsTest, EngineErrorWaitsForRetryOrCancel) {
    placeKSIM("steps=5\nstep_delay_ms=1\nfail_at=40\nerror_code=77\nerror_message=<detail>disk</detail>\n");
    // Retry: the waiting operation goes on and completes.
    install("RETRY");
    auto error = Inbox::instance().waitFor({"viZadavivEzror"});
    ASSERT_TRUE(error);
    EXPECT_EQ(ErrorCode(*error), "77");
    EXPECT_EQ(core_test::XmlValue(error->data, "/messageData/errorData/isResumable"), "true");
    EXPECT_EQ(core_test::XmlValue(error->data, "/messageData/errorData/moreInfoLink"), "https://help.invalid/standin");
    EXPECT_EQ(Inbox::instance().count("ksInstallComplete"), 0u);
    helper->handleMessage("retryKSProduct", Data({{"driverXMLData", driver("RETRY")}}));
    auto done = Inbox::instance().waitFor({"ksInstallComplete"});
    ASSERT_TRUE(done);
    EXPECT_EQ(installStatus("RETRY"), 1);

    // Cancel: the operation ends without completion and installs nothing.
    Inbox::instance().clear();
    install("CANCEL");
    ASSERT_TRUE(Inbox::instance().waitFor({"viZadavivEzror"}));
    helper->handleMessage("cancelKSProduct", "");
    ASSERT_TRUE(Inbox::instance().waitFor({"ksCancelComplete"}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Inbox::instance().count("ksInstallComplete"), 0u);
    EXPECT_FALSE(fs::exists(productFolder("CANCEL")));
    EXPECT_EQ(installStatus("CANCEL"), 3);

    // With nothing running, cancel answers at once and retry says nothing.
    Inbox::instance().clear();
    helper->handleMessage("retryKSProduct", Data({{"driverXMLData", driver("RETRY")}}));
    helper->handleMessage("cancelKSProduct", "");
    ASSERT_TRUE(Inbox::instance().waitFor({"ksCancelComplete"}));
    EXPECT_EQ(Inbox::instance().all().size(), 1u);
}

// The parent goes while an engine error waits for its answer (retry, skip or cancel): the helper's
// workflow stops waiting for "quit", cancels the operation and ends with code 1, long before any bound
// of its waits.
TEST_F(HelperOperationsTest, ParentGoneWhileAnErrorAwaitsItsAnswerEndsTheInstance) {
    WorkFlowHelper::SetTiming({600000, 600000, 10});
    MessageGateway::SetTiming({10000});
    placeKSIM("steps=5\nstep_delay_ms=1\nfail_at=40\nerror_code=77\n");
    MessageGateway parent;
    parent.initialize(gateway.pipeName(), [](MessageTarget, const std::string&) {});
    Inbox::workflow().store(helper.get());
    std::atomic<bool> ended{false};
    std::atomic<int> code{0};
    std::thread workflow([&] {
        try {
            helper->startWorkflow(false);
        } catch (const KSBSException& e) {
            code = e.code();
        }
        ended = true;
    });
    ASSERT_TRUE(parent.connectOverIPC(true));
    // The parent's end is up once the helper has opened its reading end; the helper's own end follows
    // a moment later. The operation goes in only then: a parent that left before that moment would be
    // a link that never came up, not a lost one.
    ASSERT_TRUE(WaitUntil([&] { return gateway.isConnected(); }));
    install("ORPHAN");
    ASSERT_TRUE(Inbox::instance().waitFor({"viZadavivEzror"}));
    parent.finalize();
    const bool endedInTime = WaitUntil([&] { return ended.load(); }, 20s);
    EXPECT_TRUE(endedInTime);
    // A helper that did not end is released, so the test does not hang.
    if (!endedInTime) helper->handleMessage("cancelKSProduct", "");
    if (!WaitUntil([&] { return ended.load(); }, 20s)) helper->handleMessage("quit", "");
    workflow.join();
    // An operation still waiting for its answer would keep the helper from ending.
    if (HasFailure()) helper->handleMessage("cancelKSProduct", "");
    // The link's reader thread, which delivered the end of the link to the helper, is joined before
    // the helper and its events go.
    gateway.finalize();
    Inbox::workflow().store(nullptr);
    MessageGateway::SetTiming(MessageGateway::Timing{});
    EXPECT_EQ(code.load(), 1);
    EXPECT_TRUE(log.contains("The link to the parent instance is lost"));
    EXPECT_EQ(Inbox::instance().count("ksInstallComplete"), 0u);
    EXPECT_FALSE(fs::exists(productFolder("ORPHAN")));
    EXPECT_NE(installStatus("ORPHAN"), 1);
}

// An engine that refuses the cancel: the cancel gives up after its bound and both threads go on.
TEST_F(HelperOperationsTest, RefusedCancelIsBounded) {
    WorkFlowHelper::SetTiming({20000, 300, 10});
    placeKSIM("fail_at=20\nerror_code=9\nrefuse_cancel=1\n");
    install("STUCK");
    ASSERT_TRUE(Inbox::instance().waitFor({"viZadavivEzror"}));
    helper->handleMessage("cancelKSProduct", "");
    ASSERT_TRUE(Inbox::instance().waitFor({"ksCancelComplete"}, 10s));
    EXPECT_TRUE(log.contains("Failed to cancel ks workflow. Return error code: 103"));
    EXPECT_EQ(Inbox::instance().count("ksInstallComplete"), 0u);
    // The product thread has let the library go: a new operation can load it.
    Inbox::instance().clear();
    placeKSIM("steps=1\n");
    EXPECT_TRUE(WaitUntil([&] {
        helper->handleMessage("checkConflictingProcess", "<ConflictingProcesses/>");
        auto answer = Inbox::instance().waitFor({"conflictingProcessNotRunning", "viZadavivEzror"});
        Inbox::instance().clear();
        return answer && answer->name == "conflictingProcessNotRunning";
    }));
}

TEST_F(HelperOperationsTest, UpdateCheck) {
    const std::string request =
        "<messageData><driverXMLData><DriverInfo><ProductInfo><QadraCode>UPD</QadraCode></ProductInfo>"
        "<RequestInfo><userAuthenticationToken>t</userAuthenticationToken></RequestInfo></DriverInfo>"
        "</driverXMLData><installLanguage>en_US</installLanguage></messageData>";
    struct Case {
        const char* scenario;
        const char* answer;
        const char* updateInfo;
    };
    const Case cases[] = {
        {"steps=2\nupdate_info=<updates><update>2.1</update></updates>\n", "updateIsAvailable",
         "<updates><update>2.1</update></updates>"},
        {"steps=2\nupdate_enabled=false\nupdate_info=<updates/>\n", "noUpdateAvailable", ""},
        {"steps=2\n", "noUpdateAvailable", ""},
    };
    for (const auto& c : cases) {
        Inbox::instance().clear();
        placeKSIM(c.scenario);
        helper->handleMessage("getAvailableUpdate", request);
        auto answer = Inbox::instance().waitFor({"updateIsAvailable", "noUpdateAvailable", "ksCheckForUpdateError"});
        ASSERT_TRUE(answer) << c.scenario;
        EXPECT_EQ(answer->name, c.answer) << c.scenario;
        if (*c.updateInfo) {
            EXPECT_EQ(core_test::XmlValue(answer->data, "/messageData/updateInfo"), c.updateInfo);
        }
        // The check's progress is not forwarded.
        EXPECT_EQ(Inbox::instance().count("ksInstallProgress"), 0u) << c.scenario;
    }
    // An engine error while the updates are checked arrives as the update check's error.
    Inbox::instance().clear();
    placeKSIM("fail_at=0\nerror_code=12\nfail_action=checkForUpdate\n");
    helper->handleMessage("getAvailableUpdate", request);
    auto error = Inbox::instance().waitFor({"viZadavivEzror", "ksCheckForUpdateError"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->name, "viZadavivEzror");
    EXPECT_EQ(ErrorCode(*error), "12");
    helper->handleMessage("cancelKSProduct", "");
    ASSERT_TRUE(Inbox::instance().waitFor({"ksCancelComplete"}));
    EXPECT_EQ(Inbox::instance().count("noUpdateAvailable") + Inbox::instance().count("updateIsAvailable"), 0u);
}

TEST_F(HelperOperationsTest, ConflictingProcessCheck) {
    placeKSIM("");
    // A process under a name of this test's own.
    const std::string name = "tavix-conflict-" + std::to_string(getpid());
    Copy("/bin/sleep", layout.path() + "/" + name);
    chmod((layout.path() + "/" + name).c_str(), 0755);
    testing_support::BackgroundProcess sleeper;
    ASSERT_TRUE(sleeper.start({layout.path() + "/" + name, "30"}, layout.path() + "/sleep.out"));
    const std::string request = "<ConflictingProcesses><ConflictingProcess>" + name +
                                "</ConflictingProcess><ConflictingProcess>tavix-absent</ConflictingProcess>"
                                "</ConflictingProcesses>";
    helper->handleMessage("checkConflictingProcess", request);
    auto running = Inbox::instance().waitFor({"conflictingProcessRunning", "conflictingProcessNotRunning"});
    ASSERT_TRUE(running);
    EXPECT_EQ(running->name, "conflictingProcessRunning");
    EXPECT_EQ(core_test::XmlValue(running->data, "/ConflictingProcesses/ConflictingProcess"), name);
    sleeper.stop();

    Inbox::instance().clear();
    helper->handleMessage("checkConflictingProcess", request);
    auto none = Inbox::instance().waitFor({"conflictingProcessRunning", "conflictingProcessNotRunning"});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->name, "conflictingProcessNotRunning");
}

// KSIM is loaded only when it is signed, complete and (for root) lies in root-owned folders.
TEST_F(HelperOperationsTest, RefusedEngineLibraries) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* code;
        bool rootOnly = false;
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove_all(ksBox()); }, "501"},
        {"tampered", [&] { placeKSIM(""); Tamper(ksBox() + "/KSIM.dylib"); }, "501"},
        {"writable folder", [&] { placeKSIM(""); chmod(ksBox().c_str(), 0777); }, "501", true},
        {"no user action", [&] { chmod(ksBox().c_str(), 0755); placeKSIM("", "KSIM_nouseraction.dylib"); }, "1"},
    };
    for (const auto& c : cases) {
        if (c.rootOnly && geteuid() != 0) continue;
        Inbox::instance().clear();
        c.prepare();
        install("REFUSED");
        auto error = Inbox::instance().waitFor({"viZadavivEzror", "ksInstallComplete"});
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->name, "viZadavivEzror") << c.what;
        EXPECT_EQ(ErrorCode(*error), c.code) << c.what;
    }
    EXPECT_TRUE(log.contains("Refusing to load"));
}

TEST_F(HelperOperationsTest, LaunchRunsTheProductAsTheConsoleUser) {
    TAVIX_SKIP_UNLESS_ROOT("the product is started as another account, the console user");
    // The product must be reachable by the console user (uid 65534).
    tavix::platform::ScopedSetting console("console_user", "nobody");
    chmod(layout.path().c_str(), 0755);
    const std::string out = layout.path() + "/launched";
    fs::create_directories(out);
    chmod(out.c_str(), 0777);
    placeKSIM("steps=1\nlaunch_target=bin/run\n");
    install("LAUNCH");
    ASSERT_TRUE(Inbox::instance().waitFor({"ksInstallComplete"}));
    WriteScript(productFolder("LAUNCH") + "/bin/run", "id -u > '" + out + "/uid'");
    for (std::string p = productFolder("LAUNCH") + "/bin"; p.size() > layout.path().size(); p = fs::path(p).parent_path())
        chmod(p.c_str(), 0755);
    helper->handleMessage("launchKSProduct", Data({{"driverXMLData", driver("LAUNCH")}}));
    auto launched = Inbox::instance().waitFor({"ksLaunchComplete", "ksLaunchError"});
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->name, "ksLaunchComplete") << launched->data;
    ASSERT_TRUE(WaitUntil([&] { return testing_support::ReadFile(out + "/uid").size() > 1; }));
    EXPECT_EQ(testing_support::ReadFile(out + "/uid"), "65534\n");
}

TEST_F(HelperOperationsTest, ThirdPartyInstallerExitCodesAndPlace) {
    const std::string args = layout.path() + "/args";
    const std::string script =
        WriteScript(layout.productsFolder() + "/Third/setup.sh", "printf '%s|' \"$@\" > '" + args + "'; exit $1");
    const std::string outside = WriteScript(layout.path() + "/outside.sh", "touch '" + layout.path() + "/ran'");
    // Programs another account could have changed: one anybody may write, one of another user.
    const std::string writable = WriteScript(layout.productsFolder() + "/Third/writable.sh", "touch '" + layout.path() + "/ran'");
    chmod(writable.c_str(), 0777);
    const std::string foreign = WriteScript(layout.productsFolder() + "/Third/foreign.sh", "touch '" + layout.path() + "/ran'");
    // Only root can give it another owner.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string path, arguments, codes, location;
        const char* answer;
        const char* code;
    };
    std::vector<Case> cases = {
        // Exit statuses here are 0..255: 194 stands for the larger codes of other systems.
        {script, "194#@#[installDir]", "0#@#194", "/chosen", "thirdPartyInstallComplete", ""},
        {script, "1", "0#@#3010", "", "thirdPartyInstallError", "1"},
        {script, "194", "0#@#3010", "", "thirdPartyInstallError", "194"},
        {script, "194", "0xC2", "", "thirdPartyInstallComplete", ""},
        {script, "0", "0x0", "", "thirdPartyInstallComplete", ""},
        {script, "5", "", "", "thirdPartyInstallComplete", ""},
        {"products/Third/setup.sh", "0#@##@#[OrlexProgramFiles]", "0", "/chosen", "thirdPartyInstallComplete", ""},
        // Only the products folder's own programs run as root.
        {outside, "", "", "", "thirdPartyInstallError", "1"},
        {layout.productsFolder() + "/../../outside.sh", "", "", "", "thirdPartyInstallError", "1"},
        // A missing installer cannot be started: the launcher's code 2; an empty path is code 1.
        {layout.productsFolder() + "/Third/missing.sh", "", "", "", "thirdPartyInstallError", "2"},
        {"", "", "", "", "thirdPartyInstallError", "1"},
        {writable, "", "", "", "thirdPartyInstallError", "1"},
    };
    if (root) cases.push_back({foreign, "", "", "", "thirdPartyInstallError", "1"});
    for (const auto& c : cases) {
        Inbox::instance().clear();
        helper->handleMessage("installThirdPartyProduct",
                              Data({{"path", c.path}, {"arguments", c.arguments}, {"successExitCodes", c.codes},
                                    {"installLocation", c.location}, {"installLanguage", "fr_FR"},
                                    {"platform", "osx10-64"}, {"defaultInstallDir", ""}}));
        auto answer = Inbox::instance().waitFor({"thirdPartyInstallComplete", "thirdPartyInstallError"});
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->name, c.answer) << c.path << " " << c.arguments;
        if (*c.code) {
            EXPECT_EQ(ErrorCode(*answer), c.code) << c.path;
        }
    }
    EXPECT_FALSE(fs::exists(layout.path() + "/ran"));
    // The last accepted run: a given location is used as it is and tokens stay; empty pieces are kept.
    EXPECT_EQ(testing_support::ReadFile(args), "0||[OrlexProgramFiles]|");

    // Without a location, the default folder token is expanded and becomes installDir.
    Inbox::instance().clear();
    helper->handleMessage("installThirdPartyProduct",
                          Data({{"path", script}, {"arguments", "0#@#[installDir]"}, {"installLocation", ""},
                                {"defaultInstallDir", ""}}));
    ASSERT_TRUE(Inbox::instance().waitFor({"thirdPartyInstallComplete"}));
    KSProperty bag;
    std::string location;
    orlex::workflow::BuildThirdPartyProperties(bag, location, "", "", "");
    EXPECT_NE(location.find('/'), std::string::npos);
    EXPECT_EQ(location.find('['), std::string::npos);
    EXPECT_EQ(testing_support::ReadFile(args), "0|" + location + "|");
}

TEST_F(HelperOperationsTest, ThirdPartyLaunchAnswersAtTheEndAndNeverHoldsQuit) {
    tavix::platform::ScopedSetting console("console_user", ConsoleUserName());
    chmod(layout.path().c_str(), 0755);
    const std::string quick = WriteScript(layout.path() + "/quick.sh", "exit 3");
    helper->handleMessage("launchThirdPartyProduct", Data({{"path", quick}, {"arguments", ""}}));
    auto done = Inbox::instance().waitFor({"thirdPartyLaunchComplete", "thirdPartyLaunchError"});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->name, "thirdPartyLaunchComplete");

    Inbox::instance().clear();
    helper->handleMessage("launchThirdPartyProduct", Data({{"path", layout.path() + "/none.sh"}}));
    auto missing = Inbox::instance().waitFor({"thirdPartyLaunchComplete", "thirdPartyLaunchError"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->name, "thirdPartyLaunchError");
    EXPECT_EQ(ErrorCode(*missing), "2");

    // A product still running when the helper ends does not hold it back, and keeps running.
    Inbox::instance().clear();
    const std::string pidFile = layout.path() + "/long.pid";
    const std::string longRunning = WriteScript(layout.path() + "/long.sh", "echo $$ > '" + pidFile + "'; exec sleep 30");
    chmod(layout.path().c_str(), 0777);
    helper->handleMessage("launchThirdPartyProduct", Data({{"path", longRunning}}));
    ASSERT_TRUE(WaitUntil([&] { return testing_support::ReadFile(pidFile).size() > 1; }));
    const pid_t pid = std::stoi(testing_support::ReadFile(pidFile));
    auto start = std::chrono::steady_clock::now();
    helper.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGKILL);
    chmod(layout.path().c_str(), 0700);
}

// The desktop application's layout from the packages beside the installer, and its removal through a
// private copy of the installed library, which is gone with its folder once the removal has answered.
TEST_F(HelperOperationsTest, DesktopApplicationInstallAndRemoval) {
    const auto tempBefore = core_test::TempEntries();
    const std::string packages = layout.appFolder() + "/common/osx10";
    Copy(testing_support::BinDir() + "/OrlexPIM.dylib", layout.appFolder() + "/resources/osx10/OrlexPIM.dylib");
    Copy(testing_support::BinDir() + "/KSIM.dylib", packages + "/Orlex Desktop Common/KSBox/KSIM.dylib");
    Copy(testing_support::BinDir() + "/OrlexPIM.dylib", packages + "/Orlex Desktop Common/Core/OrlexPIM.dylib");
    WriteScript(packages + "/OLV/Lumivex.app/Contents/MacOS/Lumivex", "exit 0");
    chmod((packages + "/Orlex Desktop Common/KSBox").c_str(), 0777);  // hardened by the install

    helper->handleMessage("installOLV", Data({{"IsZRMRequired", "false"}, {"IsLVDRequired", "false"}}));
    auto done = Inbox::instance().waitFor({"olvInstallComplete", "olvInstallError"});
    ASSERT_TRUE(done);
    ASSERT_EQ(done->name, "olvInstallComplete") << done->data;
    EXPECT_TRUE(log.contains("Passing dataXML to PIM: <data><properties><property>skipOSU</property></properties>"
                             "<sourcePath>" + packages + "</sourcePath></data>"));
    // One progress message per whole percentage, and 100 at the end.
    auto messages = Inbox::instance().all();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(core_test::XmlValue(messages[messages.size() - 2].data, "/messageData/progressPercentage"), "100.000000");
    const std::string common = Folder(FileUtils::kODCFolder);
    struct stat st{};
    ASSERT_EQ(stat((common + "/KSBox").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());  // root's, where the helper runs as root
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_TRUE(fs::exists(Folder(FileUtils::kLumivexUtilitiesAlt) + "/OLV/Lumivex.app/Contents/MacOS/Lumivex"));

    // The library it laid out is the product engine the next operation loads.
    Inbox::instance().clear();
    helper->handleMessage("checkConflictingProcess", "<ConflictingProcesses/>");
    auto answer = Inbox::instance().waitFor({"conflictingProcessNotRunning", "viZadavivEzror"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->name, "conflictingProcessNotRunning");

    // Removal: related processes end (only below the folder), the cleaner tools remove the folders.
    const std::string sibling = common + "2/bin/tavix-sibling";
    const std::string inside = common + "/bin/tavix-inside";
    Copy("/bin/sleep", sibling);
    Copy("/bin/sleep", inside);
    chmod(sibling.c_str(), 0755);
    chmod(inside.c_str(), 0755);
    testing_support::BackgroundProcess keep, end;
    ASSERT_TRUE(keep.start({sibling, "30"}, layout.path() + "/keep.out"));
    ASSERT_TRUE(end.start({inside, "30"}, layout.path() + "/end.out"));
    std::this_thread::sleep_for(100ms);
    Inbox::instance().clear();
    helper->handleMessage("uninstallOLV", "");
    ASSERT_TRUE(Inbox::instance().waitFor({"olvUninstallComplete"}));
    EXPECT_TRUE(log.contains("Completed OLV uninstall"));
    EXPECT_FALSE(fs::exists(common));
    EXPECT_TRUE(WaitUntil([&] { return !end.running(); }));
    EXPECT_TRUE(keep.running());
    EXPECT_TRUE(log.contains("WorkFlowHelper Working folder: /tmp/"));
    EXPECT_EQ(core_test::TempLeftovers(tempBefore, log.lines()), std::vector<std::string>{});
}

// Web-download install: the applications list names a newer installer library than the installed one
// (none here); the library downloaded in its package is checked before it is loaded. The folders of
// both downloads are gone when the install answers, whether it ended well or not.
TEST_F(HelperOperationsTest, DesktopApplicationDownloadChecksTheDownloadedLibrary) {
    const auto tempBefore = core_test::TempEntries();
    testing_support::TempDir work;
    const std::string data = work.path() + "/data";
    fs::create_directories(data);
    testing_support::ServicesServer server(data, work.path());
    ASSERT_TRUE(server.ok());
    const std::string signedLibrary = testing_support::BinDir() + "/OrlexPIM.dylib";
    const std::string tampered = work.path() + "/tampered/OrlexPIM.dylib";
    Copy(signedLibrary, tampered);
    Tamper(tampered);
    for (const bool tamper : {false, true}) {
        SCOPED_TRACE(tamper ? "tampered" : "signed");
        Json::Value recipe;
        recipe["data"] = data;
        recipe["base"] = server.base();
        Json::Value package;
        package["name"] = tamper ? "pim-tampered" : "pim";
        Json::Value library, mark;
        library["name"] = "lib/OrlexPIM.dylib";
        library["data_file"] = tamper ? tampered : signedLibrary;
        mark["name"] = "lib/OrlexPIM.pimx";
        mark["data"] = "mark";
        package["zip"]["entries"].append(library);
        package["zip"]["entries"].append(mark);
        recipe["packages"].append(package);
        for (const char* name : {"ZODIRO", "Lumivex"}) {
            Json::Value product;
            product["name"] = name;
            product["version"] = "99.0.0";
            product["package"] = package["name"];
            recipe["applications"]["products"].append(product);
        }
        pdm_fixture::WritePackages(work, recipe);

        Inbox::instance().clear();
        helper->handleMessage("downloadAndInstallOLV",
                              Data({{"packageServiceURL", server.base() + "/core/v1/applications"},
                                    {"IsZRMRequired", "true"}}));
        auto answer = Inbox::instance().waitFor({"olvInstallComplete", "olvInstallError"});
        ASSERT_TRUE(answer);
        if (tamper) {
            EXPECT_EQ(answer->name, "olvInstallError");
            EXPECT_EQ(ErrorCode(*answer), "72");
            EXPECT_TRUE(log.contains("Sign-check failed for PIM at path: "));
        } else {
            EXPECT_EQ(answer->name, "olvInstallComplete");
            EXPECT_TRUE(log.contains("PDM completed with error in downloading PIM with error 0"));
        }
    }
    // A list the service does not have.
    Inbox::instance().clear();
    helper->handleMessage("downloadAndInstallOLV",
                          Data({{"packageServiceURL", server.base() + "/core/v1/none"}, {"IsZRMRequired", "true"}}));
    auto answer = Inbox::instance().waitFor({"olvInstallComplete", "olvInstallError"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->name, "olvInstallError");
    // Two folders for each install (the list's and the library's), one for the list alone.
    EXPECT_EQ(log.count("WorkFlowHelper Working folder: /tmp/"), 5u);
    EXPECT_EQ(core_test::TempLeftovers(tempBefore, log.lines()), std::vector<std::string>{});
}

TEST_F(HelperOperationsTest, DesktopApplicationRefusalsAndFallbacks) {
    const std::string library = layout.appFolder() + "/resources/osx10/OrlexPIM.dylib";
    struct Case {
        const char* what;
        const char* variant;
        const char* scenario;
        bool tamper;
        const char* answer;
        const char* code;
    };
    const Case cases[] = {
        {"tampered", "OrlexPIM.dylib", "", true, "olvInstallError", "72"},
        {"only pim_startWorkflow", "OrlexPIM_basic.dylib", "", false, "olvInstallComplete", ""},
        {"failure at 50", "OrlexPIM.dylib", "steps=4\nfail_at=50\nerror_code=33\n", false, "olvInstallError", "33"},
    };
    for (const auto& c : cases) {
        Inbox::instance().clear();
        Copy(testing_support::BinDir() + "/" + c.variant, library);
        std::ofstream(fs::path(library).parent_path() / "OrlexPIM.scenario") << c.scenario;
        if (c.tamper) Tamper(library);
        helper->handleMessage("installOLV", Data({{"IsZRMRequired", "true"}}));
        auto answer = Inbox::instance().waitFor({"olvInstallComplete", "olvInstallError"});
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->name, c.answer) << c.what;
        if (*c.code) {
            EXPECT_EQ(ErrorCode(*answer), c.code) << c.what;
        }
    }
    EXPECT_TRUE(log.contains("Sign-check failed for PIM at path: " + library));

    // Removal without an installed library ends all the same.
    helper->handleMessage("uninstallOLV", "");
    ASSERT_TRUE(Inbox::instance().waitFor({"olvUninstallComplete"}));
    EXPECT_TRUE(log.contains("Error 1 occurred in OLV uninstall"));
    // The failure the library reported is the only one the parent hears of.
    helper.reset();
    EXPECT_EQ(Inbox::instance().count("olvInstallError"), 1u);
}

TEST_F(HelperOperationsTest, DesktopApplicationProgressAndErrorCodes) {
    // Each whole percentage once; the value sent is the one reported.
    for (float p : {10.4f, 10.9f, 11.0f, 9.0f}) {
        CallBackInfo info{};
        info.progress = p;
        EXPECT_EQ(WorkFlowHelper::olvInstallProgressCallBack(&info), 0);
    }
    auto messages = Inbox::instance().all();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(core_test::XmlValue(messages[0].data, "/messageData/progressPercentage"), "10.400000");
    EXPECT_EQ(core_test::XmlValue(messages[1].data, "/messageData/progressPercentage"), "11.000000");
    CallBackInfo failure{};
    failure.errorCode = 5;
    EXPECT_EQ(WorkFlowHelper::olvInstallProgressCallBack(&failure), 4);
    EXPECT_EQ(WorkFlowHelper::olvInstallProgressCallBack(nullptr), -1);
    EXPECT_EQ(ErrorCode(Inbox::instance().all().back()), "5");

    const std::pair<int32_t, int32_t> codes[] = {{0, 0},     {-230, 46}, {-220, 203}, {-190, 204}, {-60, 205},
                                                 {-50, 206}, {-45, 207}, {-30, 208},  {-20, 209},  {-15, 210},
                                                 {-10, 211}, {-8, 212},  {-4, 213},   {-3, 214},   {-1, 201},
                                                 {7, 201}};
    for (const auto& [download, reported] : codes)
        EXPECT_EQ(WorkFlowHelper::getPIMErrorCodeForPDMErrorCode(download), reported) << download;
}

} // namespace
