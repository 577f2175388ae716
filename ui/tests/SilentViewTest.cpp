// The silent view driven through the real message gateway by a scripted workflow peer: the main thread
// sits in loadUI while a workflow thread plays a message script, as Install runs it. Checked: the exact
// standard output (progress, notices, exit line), the answers in order, the exit code, and the error
// events that reach the local analytics endpoints. Also the shared machinery of the mediator base:
// error types, the temporary UI folder, resource preparation, clean-up and permissions.
#include <gtest/gtest.h>

#include <httplib.h>
#include <json/json.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "analytics/AnalyticsManager.h"
#include "analytics/tests/AnalyticsTestSupport.h"
#include "core/ConfigXml.h"
#include "core/ESDMetaData.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/Folders.h"
#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/NeedsRoot.h"
#include "testing/TestSupport.h"
#include "ui/ViewMediatorSilent.h"
#include "utility/FileUtils.h"

using tavix::platform::ScopedSetting;
using testing_support::ServicesServer;

namespace {

using Messages = std::vector<std::pair<std::string, std::string>>;

// The workflow's side of the gateway: records what the view sends, and plays a script on its own thread
// once the view reports that it is loaded (or not).
class WorkflowPeer {
public:
    // Called through Deliver on whichever thread the view sends from; it appends under the lock
    // and wakes play on either load report, so play never waits out its full time-out once the
    // view has loaded or failed.
    void receive(const std::string& name, const std::string& data) {
        std::lock_guard<std::mutex> hold(mutex_);
        received_.emplace_back(name, data);
        if (name == "UILoaded" || name == "uiLoadError") loaded_.notify_all();
    }
    // Returns a copy taken under the lock, so the caller can read it while the view may still be
    // sending.
    Messages received() {
        std::lock_guard<std::mutex> hold(mutex_);
        return received_;
    }
    // Waits for the view's load report, then sends each message to the view through the gateway.
    void play(MessageGateway& gateway, const Messages& script) {
        {
            // Waits at most 20 seconds for the first message. When none arrives, or when the first
            // one is not UILoaded (a uiLoadError), the script is not played at all, because such a
            // view has already returned from loadUI.
            std::unique_lock<std::mutex> hold(mutex_);
            if (!loaded_.wait_for(hold, std::chrono::seconds(20), [&] { return !received_.empty(); })) return;
            if (received_.front().first != "UILoaded") return;
        }
        // Sends with the lock released: the view's answers come back into receive, which takes the
        // same mutex.
        for (const auto& [name, data] : script) gateway.sendMessage(VIEW, name, data);
    }

private:
    std::mutex mutex_;
    std::condition_variable loaded_;
    Messages received_;
};

// Set by run for the length of one run and reset to null afterwards, so that Deliver drops
// messages that arrive outside a run instead of reaching a destroyed view or peer.
WorkflowPeer* gPeer = nullptr;
ContextView* gView = nullptr;

// The delivery the application context performs: view messages to the view, workflow messages to the
// peer.
void Deliver(MessageTarget target, const std::string& envelope) {
    std::string name, data;
    // ASSERT_TRUE in a void function returns from Deliver only: a malformed envelope fails the
    // test and is delivered to no one.
    ASSERT_TRUE(MessageGateway::ParseEnvelope(envelope, name, data));
    if (target == VIEW && gView) gView->handleMessage(name, data);
    if (target == WORKFLOW && gPeer) gPeer->receive(name, data);
}

// Standard output of the process into a file while alive.
class StdoutCapture {
public:
    // Flushes first so that output buffered before the capture does not end up in the file; the
    // original descriptor is kept in saved_, fd 1 is pointed at the file, and the extra descriptor
    // is closed.
    explicit StdoutCapture(const std::string& path) : path_(path) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() { finish(); }
    // Restores standard output only once, since saved_ becomes -1; the flush before dup2 puts
    // still-buffered output into the file. Later calls, including the destructor's, only read the
    // file again.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        return testing_support::ReadFile(path_);
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Error message data that carries only the code; the other fields are left empty.
std::string ErrorData(int code) {
    std::string data;
    getMessageXMLForError(data, code, false, "", "");
    return data;
}

// Progress message data with the given text and the product name "P"; the text is passed through
// as given, so "42.7" reaches the view unchanged.
std::string ProgressData(const std::string& progress) {
    std::string data;
    getMessageXMLForData(data, {{"progress", progress}, {"productName", "P"}});
    return data;
}

// exitCode stays -1 unless run reads it from the view.
struct RunResult {
    std::string out;
    Messages answers;
    int exitCode = -1;
};

class SilentView : public ::testing::Test {
protected:
    // Each test gets its own temporary base folder inside the layout. The product's code, versions
    // and platform are what the shared icon folder names in later tests are built from (PRDA with
    // 1.0 or 1.2, and linux64), and the gateway routes every message through Deliver.
    void SetUp() override {
        ViewMediatorBase::SetTempBaseFolder(layout.path() + "/tmp");
        mkdir((layout.path() + "/tmp").c_str(), 0700);
        product = model.getNewSingleProductObject();
        product->setQadraCode("PRDA");
        product->setBaseVersion("1.0");
        product->setVantelVersion("1.2");
        product->setPlatform("linux64");
        gateway.initialize("", &Deliver);
    }
    // Resets the base folder so that a later fixture does not inherit this layout's path.
    void TearDown() override { ViewMediatorBase::SetTempBaseFolder(""); }

    // One run: a view in the mode, the script played from a workflow thread, loadUI on this thread.
    RunResult run(ApplicationMode mode, const Messages& script, AnalyticsManager* analytics = nullptr) {
        // The run is done step by step. The peer is made global before the view exists, so that
        // UILoaded reaches it. loadUI blocks this thread until a quit or a failed load, while the
        // script plays on the workflow thread. The exit code is read before the view goes. gView
        // is cleared before the view is destroyed, and the capture ends after that, so that
        // whatever the view prints while it is being destroyed is still captured.
        RunResult result;
        WorkflowPeer peer;
        gPeer = &peer;
        {
            StdoutCapture capture(layout.path() + "/stdout");
            auto view = std::make_unique<ViewMediatorSilent>(&gateway, &config, mode, analytics, &model);
            gView = view.get();
            // The thread holds references to peer, gateway and script; all of them outlive the
            // join below.
            std::thread workflow([&] { peer.play(gateway, script); });
            view->loadUI();
            workflow.join();
            result.exitCode = view->exitCode();
            gView = nullptr;
            view.reset();
            result.out = capture.finish();
        }
        gPeer = nullptr;
        // Read after gPeer is cleared, so the list can no longer grow.
        result.answers = peer.received();
        return result;
    }

    // layout is the test's temporary installer tree, and log captures the log lines that
    // log.contains and log.lines search.
    core_test::InstallerLayout layout;
    core_test::LogCapture log;
    ConfigXml config;
    ESDMetaData model{&config};
    SingleProductData* product = nullptr;
    MessageGateway gateway;
};

// Collects the number after each "Progress: " (10 characters); stoi stops at the '%', so
// "Progress: 42%" gives 42. Each search starts one character after the last match.
std::vector<int> ProgressValues(const std::string& out) {
    std::vector<int> values;
    for (size_t at = out.find("Progress: "); at != std::string::npos; at = out.find("Progress: ", at + 1))
        values.push_back(std::stoi(out.substr(at + 10)));
    return values;
}

TEST_F(SilentView, ScriptedRunsGiveOutputAnswersAndExitCode) {
    struct Case {
        const char* name;
        Messages script;
        std::string out;          // exact standard output
        std::vector<std::string> answers;  // after "UILoaded"
        int exitCode;
    };
    // The exit line is printed padded with trailing spaces, and every expected output must match
    // it to the character.
    const std::string exit0 = "Exit Code: 0          \n";
    // In the success case, "42.7" prints as 42%, and the progress message without a value prints
    // 42% again. Each error or waiting screen gets one answer, and quit adds none: the proxy-alert
    // case with two screens has two cancelClicked. Code 130 exits with 0, an error without a code
    // exits with 1, and the exit code comes from the last error.
    const Case cases[] = {
        {"success",
         {{"updateProgress", ProgressData("10")},
          {"showCheckingUpdateScreen", ""},
          {"updateProgress", ProgressData("42.7")},
          {"showInstallOptionScreen", ""},
          {"setProxyCredentials", ""},
          {"updateProgress", "<messageData><productName>P</productName></messageData>"},  // keeps 42.7
          {"updateProgress", ProgressData("100")},
          {"showInstallFinishScreen", ""},
          {"quit", ""}},
         "\n\rProgress: 10%\rChecking for update...\n\rProgress: 42%\rProgress: 42%\rProgress: 100%\r" + exit0,
         {"installOptionsContinueClicked", "cancelClicked"},
         0},
        {"engine error",
         {{"updateProgress", ProgressData("30")}, {"viZadavivEzror", ErrorData(142)}, {"quit", ""}},
         "\n\rProgress: 30%\rExit Code: 142          \n",
         {"cancelClicked"},
         142},
        {"code 130 is success", {{"ksUninstallError", ErrorData(130)}, {"quit", ""}}, "\n\r" + exit0,
         {"cancelClicked"}, 0},
        {"error without code", {{"genericError", "<messageData/>"}, {"quit", ""}}, "\n\rExit Code: 1          \n",
         {"cancelClicked"}, 1},
        {"proxy alert then no network: the last wins",
         {{"showProxyAlert", ""}, {"showNoNetworkScreen", ""}, {"quit", ""}},
         "\n\rExit Code: 118          \n",
         {"cancelClicked", "cancelClicked"},
         118},
        {"cancelled on the proxy alert", {{"showProxyAlert", ""}, {"quit", ""}}, "\n\rExit Code: 124          \n",
         {"cancelClicked"}, 124},
        // Nothing was downloaded: the expired package's error, not a success.
        {"expired package", {{"showPackageExpiredScreen", ""}, {"quit", ""}}, "\n\rExit Code: 125          \n",
         {"cancelClicked"}, 125},
        {"screens that go on",
         {{"showAuridScreen", ""},
          {"showPIIScreen", ""},
          {"showSuiteOptionsScreen", ""},
          {"showDownloadOptionScreen", ""},
          {"showUninstallPreferencesScreen", ""},
          {"showUpdateAvailableScreen", ""},
          {"showNoUpdateAvailableScreen", ""},
          {"updateVantelVersion", ""},  // not a silent-view message: logged only
          {"quit", ""}},
         "\n\rUpdate is available\n\rNo update is available\n\r" + exit0,
         {"signInComplete", "piiContinueButtonClicked", "suiteOptionsContinueClicked",
          "downloadOptionsContinueClicked", "keepUninstallPreferencesClicked", "updateNowClicked", "cancelClicked"},
         0},
        // Window-only questions never leave the workflow waiting.
        {"conflicting process",
         {{"conflictingProcessRunning", "<messageData><errorData><conflictingProcesses><process>ed</process>"
                                        "</conflictingProcesses></errorData></messageData>"},
          {"quit", ""}},
         "\n\rExit Code: 131          \n",
         {"cancelClicked"},
         131},
        {"package download error then uninstall error",
         {{"downloadPackageError", ErrorData(113)}, {"olvUninstallError", ErrorData(160)}, {"quit", ""}},
         "\n\rExit Code: 160          \n",
         {"cancelClicked", "cancelClicked"},
         160},
    };
    // Every case runs a fresh view in product mode, with its own peer and its own captured output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run(ESDProductMode, c.script);
        EXPECT_EQ(r.out, c.out);
        // Checked first so that front() below has an element to read.
        ASSERT_FALSE(r.answers.empty());
        EXPECT_EQ(r.answers.front().first, "UILoaded");
        std::vector<std::string> answers;
        // Index 0 is UILoaded, which the line above already checked.
        for (size_t i = 1; i < r.answers.size(); ++i) answers.push_back(r.answers[i].first);
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(r.exitCode, c.exitCode);
        const auto progress = ProgressValues(r.out);
        // Progress printed during a run never goes down.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
    // Checked once after all cases: the message outside the silent view's set was logged, and the
    // table above shows that it got no answer.
    EXPECT_TRUE(log.contains("Unknown message received on message gateway. Message: 'updateVantelVersion'"));
}

TEST_F(SilentView, AnswersCarryTheirData) {
    // In uninstall mode this key decides whether the preferences screen is answered with remove or
    // keep.
    config.setValueForKey("deleteUserPreferences", "true");
    RunResult r = run(ESDUninstallMode, {{"showBrowserAuridScreen", ""}, {"showUninstallPreferencesScreen", ""},
                                          {"quit", ""}});
    // UILoaded plus one answer for each of the two screens; quit adds none.
    ASSERT_EQ(r.answers.size(), 3u);
    EXPECT_EQ(r.answers[1].first, "signInComplete");
    // The browser sign-in screen is answered at once with a sign-in whose device token is empty.
    EXPECT_EQ(core_test::XmlValue(r.answers[1].second, "/messageData/deviceToken"), "");
    EXPECT_EQ(r.answers[2].first, "removeUninstallPreferencesClicked");
    // Only the exact text "true" removes the preferences.
    for (const char* value : {"TRUE", "1"}) {
        // Any text other than the exact "true" keeps the preferences; this loop checks two of
        // them.
        config.setValueForKey("deleteUserPreferences", value);
        r = run(ESDUninstallMode, {{"showUninstallPreferencesScreen", ""}, {"quit", ""}});
        ASSERT_EQ(r.answers.size(), 2u);
        EXPECT_EQ(r.answers[1].first, "keepUninstallPreferencesClicked") << value;
    }
}

// A view that cannot make its temporary folder reports "uiLoadError" and returns: the run ends with
// exit code 1 instead of waiting for a "quit" that would never come.
TEST_F(SilentView, FailedLoadReportsUiLoadError) {
    // The parent of this base folder does not exist inside the layout, so the view cannot make its
    // temporary folder.
    ViewMediatorBase::SetTempBaseFolder(layout.path() + "/missing/folder");
    RunResult r = run(ESDProductMode, {{"quit", ""}});
    // The peer sees uiLoadError first and plays nothing, so the quit in the script is never sent.
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].first, "uiLoadError");
    EXPECT_EQ(r.exitCode, 1);
    // Unlike a run that loaded, the output has no "\r" before the exit line.
    EXPECT_EQ(r.out, "\nExit Code: 1          \n");
    EXPECT_TRUE(log.contains("Failed to create resources directory in temp."));
}

// The two endpoint settings point both analytics pipelines at the local services, and the short
// retry delay keeps the test quick; all three stay in force until the end of the test.
TEST_F(SilentView, ErrorEventsReachTheAnalyticsEndpoints) {
    testing_support::TempDir work("silent-analytics");
    std::unique_ptr<ServicesServer> server;
    std::unique_ptr<httplib::Client> client;
    ASSERT_TRUE(analytics_test::StartLocalServices(work, server, client));
    std::list<ScopedSetting> settings;
    settings.emplace_back("ets_base_url", server->base());
    settings.emplace_back("ingest_base_url", server->base());
    settings.emplace_back("analytics_retry_delay_ms", "50");
    // Made while the settings are in force, and handed to run so that the silent view reports its
    // errors through it.
    AnalyticsManager analytics(ESDProductMode, nullptr, &config, &model, nullptr);
    RunResult r = run(ESDProductMode,
                      {{"updateProgress", ProgressData("30")},
                       {"viZadavivEzror", ErrorData(130)},      // engine error: event 12
                       {"olvInstallError", ErrorData(42)},      // desktop application: event 5
                       {"genericError", ErrorData(7)},          // other errors: no event
                       {"launchSelfError", ErrorData(8)},
                       {"showPIIScreen", ""},                   // analytics off from here
                       {"ksLaunchError", ErrorData(160)},
                       {"quit", ""}},
                      &analytics);
    // The last error gives the exit code, even after analytics are turned off.
    EXPECT_EQ(r.exitCode, 160);
    // "quit" drained the pipelines: everything sent is recorded now.
    std::vector<std::string> ets;
    Json::Value ingest(Json::arrayValue);
    // Requests to the messaging path are kept as raw bodies; every other request is parsed as
    // JSON, and the data of each of its events is gathered in order.
    for (const auto& request : analytics_test::ReceivedRequests(*client)) {
        if (request.path == "/hsmessaging/rest") {
            ets.push_back(request.body);
            continue;
        }
        Json::Value parsed;
        ASSERT_TRUE(Json::Reader().parse(request.body, parsed));
        for (const auto& event : parsed["events"]) ingest.append(event["data"]);
    }
    // Two of the five errors produce events, one for each pipeline; their order follows the
    // script.
    ASSERT_EQ(ets.size(), 2u);
    EXPECT_NE(ets[0].find(">RORIV_INSTALL_ERROR<"), std::string::npos);
    EXPECT_NE(ets[1].find(">RORIV_INSTALL_OLV_INSTALL_ERROR<"), std::string::npos);
    ASSERT_EQ(ingest.size(), 2u);
    EXPECT_EQ(ingest[0]["event.error_code"].asString(), "130");
    EXPECT_EQ(ingest[0]["event.error_type"].asString(), "GenericError");
    // The event value carries the last progress the view showed, here the 30 from the first
    // message.
    EXPECT_EQ(ingest[0]["event.value"].asString(), "30");
    EXPECT_EQ(ingest[0]["ksbs.is_error_retryable"].asString(), "false");
    EXPECT_EQ(ingest[0]["event.subtype"].asString(), "errorproduct");
    EXPECT_EQ(ingest[1]["event.error_code"].asString(), "42");
    EXPECT_EQ(ingest[1]["event.error_type"].asString(), "InstallationError");
    EXPECT_EQ(ingest[1]["event.subtype"].asString(), "errorolv");
}

// The mediator base without a view loop.
class TestMediator : public ViewMediatorBase {
public:
    using ViewMediatorBase::ViewMediatorBase;
    // Both are no-ops, so the base class's methods can be called directly, with no view loop and
    // no gateway traffic.
    void loadUI() override {}
    void handleMessage(const std::string&, const std::string&) override {}
};

// The type starts as "unchanged", so the cases in which the lookup leaves it alone are visible:
// code 105 in package download mode and code 176 in helper mode. A code that is not a number, or
// an empty one, gives GenericError.
TEST_F(SilentView, ErrorTypesOfEngineCodes) {
    struct Case {
        ApplicationMode mode;
        const char* code;
        const char* type;
    };
    const Case cases[] = {
        {ESDProductMode, "130", "GenericError"},    {ESDProductMode, "127", "ExtractionError"},
        {PellarPackageDownloadMode, "127", "ExtractionError"}, {PellarPackageDownloadMode, "105", "unchanged"},
        {ESDProductMode, "abc", "GenericError"},    {ESDProductMode, "", "GenericError"},
        {ESDProductMode, "113", "DownloadError"},   {ESDProductMode, "126", "DownloadError"},
        {ESDSuiteMode, "142", "InstallationError"}, {ESDUpdateMode, "189", "UpdateError"},
        {ESDUninstallMode, "102", "UninstallError"}, {ESDUninstallMode, "190", "GenericError"},
        {ESDHelperMode, "176", "unchanged"},        {ZeltInstallMode, "111", "GenericError"},
    };
    for (const auto& c : cases) {
        TestMediator mediator(&gateway, &config, c.mode, nullptr, &model);
        std::string type = "unchanged";
        mediator.getEventTypeFromKSErrorCode(c.code, type);
        EXPECT_EQ(type, c.type) << c.mode << " " << c.code;
    }
    // Kinds 2 and 3 send nothing and leave the flag; a retryable error leaves it too.
    TestMediator mediator(&gateway, &config, ESDProductMode, nullptr, &model);
    mediator.sendErrorEvent("142", "", PACKAGE_DOWNLOAD_ERROR_TYPE, false);
    mediator.sendErrorEvent("142", "", OTHER_ERROR_TYPE, false);
    mediator.sendErrorEvent("142", "", KS_ERROR_TYPE, true);
    EXPECT_FALSE(mediator.errorEventSent());
    // With no analytics manager given, a non-retryable error of this kind still marks the error
    // event as sent.
    mediator.sendErrorEvent("142", "", OLV_INSTALL_ERROR_TYPE, false);
    EXPECT_TRUE(mediator.errorEventSent());
}

// The temporary UI folder loadUI made goes with the view, whichever way the run ended.
TEST_F(SilentView, TemporaryFolderIsRemovedWithTheView) {
    // The folder must go both after a plain quit and after an error followed by quit.
    for (const Messages& script : {Messages{{"quit", ""}}, Messages{{"genericError", "<messageData/>"}, {"quit", ""}}}) {
        run(ESDProductMode, script);
        // Takes the path from the last log line with the marker; 29 is the marker's length, so the
        // substring starts at the path itself.
        const std::vector<std::string> lines = log.lines();
        std::string folder;
        for (const std::string& line : lines) {
            const size_t at = line.find("Resources directory in temp: ");
            if (at != std::string::npos) folder = line.substr(at + 29);
        }
        ASSERT_FALSE(folder.empty());
        while (!folder.empty() && (folder.back() == '\n' || folder.back() == ' ')) folder.pop_back();
        // The folder came from the fixture's base folder, so the stat below checks the folder of
        // this run.
        EXPECT_EQ(folder.rfind(layout.path() + "/tmp/", 0), 0u) << folder;
        struct stat st {};
        // stat failing means the folder is gone.
        EXPECT_NE(stat(folder.c_str(), &st), 0) << folder << " is left";
    }
}

// A second call returns the same path instead of making a new folder, and the mode is exactly 0700
// with no setuid, setgid or sticky bit, since the mask keeps all twelve bits.
TEST_F(SilentView, TemporaryFolderIsMadeOncePrivately) {
    const std::string first = ViewMediatorBase::getTempLocation();
    EXPECT_EQ(ViewMediatorBase::getTempLocation(), first);
    struct stat st {};
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(first.rfind(layout.path() + "/tmp/", 0), 0u);
}

// The shared maker folder must lie inside the layout, so the tests write and delete only inside
// their temporary tree; the icons live under Installer/Icons there.
std::string SharedIcons(const core_test::InstallerLayout& layout) {
    std::string folder;
    TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kSharedOrlex, folder);
    EXPECT_EQ(folder.rfind(layout.path(), 0), 0u);
    return folder + "/Installer/Icons";
}

// Asks the file utilities whether the path exists.
bool Exists(const std::string& path) { return TavixUtils::FileUtils::PathExists(path); }

TEST_F(SilentView, UninstallCleanupDeletesTheFirstExistingSharedFolderOnly) {
    const std::string icons = SharedIcons(layout);
    TestMediator mediator(&gateway, &config, ESDUninstallMode, nullptr, &model);
    // layout.write takes a path relative to the layout, so the layout prefix and its slash are cut
    // off: with the layout at /t and the icons at /t/s/Installer/Icons, the path written is
    // s/Installer/Icons/... The two folders are named with the base version 1.0 and with the other
    // version 1.2.
    layout.write(icons.substr(layout.path().size() + 1) + "/PRDA_1.0_linux64/appIcon.png", "b");
    layout.write(icons.substr(layout.path().size() + 1) + "/PRDA_1.2_linux64/appIcon.png", "c");
    // Both folders exist; only the one named with the base version is deleted.
    mediator.cleanupResources();
    EXPECT_FALSE(Exists(icons + "/PRDA_1.0_linux64"));
    EXPECT_TRUE(Exists(icons + "/PRDA_1.2_linux64"));
    // Other modes never delete.
    TestMediator install(&gateway, &config, ESDProductMode, nullptr, &model);
    install.cleanupResources();
    EXPECT_TRUE(Exists(icons + "/PRDA_1.2_linux64"));
    // A version that is not one plain name is never made into a path to delete.
    layout.write("victim/keep", "x");
    product->setBaseVersion("../../../../victim");
    product->setVantelVersion("..");
    // Cleared so the message checked below can only come from this call.
    log.clear();
    mediator.cleanupResources();
    EXPECT_TRUE(Exists(layout.path() + "/victim/keep"));
    EXPECT_TRUE(Exists(icons + "/PRDA_1.2_linux64"));
    EXPECT_TRUE(log.contains("is not a plain folder name; skipped."));
}

// Update mode moves the folder named with the version 1.2 and the platform to the name built from
// the code and base version only, PRDA_1.0, and then copies the icon into the temporary images,
// where the 1x file is also used for the 2x name.
TEST_F(SilentView, UpdateMigratesAnOlderSharedFolder) {
    const std::string icons = SharedIcons(layout);
    layout.write(icons.substr(layout.path().size() + 1) + "/PRDA_1.2_linux64/appIcon.png", "icon");
    layout.write(icons.substr(layout.path().size() + 1) + "/PRDA_1.2_linux64/carousel/index.html", "page");
    TestMediator mediator(&gateway, &config, ESDUpdateMode, nullptr, &model);
    mediator.copyProductSpecificResources();
    EXPECT_FALSE(Exists(icons + "/PRDA_1.2_linux64"));
    EXPECT_EQ(testing_support::ReadFile(icons + "/PRDA_1.0/appIcon.png"), "icon");
    const std::string temp = ViewMediatorBase::getTempLocation();
    EXPECT_EQ(testing_support::ReadFile(temp + "/images/appIcon.png"), "icon");
    EXPECT_EQ(testing_support::ReadFile(temp + "/images/appIcon2x.png"), "icon");  // the 1x icon stands in
    // The carousel is mapped to its new place in the moved folder.
    EXPECT_EQ(mediator.resourceMap()["carouselHtml"].asString(), icons + "/PRDA_1.0/carousel/index.html");
}

// A product install reads from app/resources: the icons go both to the shared folder and to the
// temporary images, under product and app names, and the carousel and configuration go to the
// shared folder.
TEST_F(SilentView, ProductInstallKeepsIconsConfigurationAndCarousel) {
    layout.write("app/resources/content/images/appIcon.png", "1x");
    layout.write("app/resources/content/images/appIcon2x.png", "2x");
    layout.write("app/resources/Config.xml", "<Config>new</Config>");
    layout.write("app/resources/carousel/index.html", "page");
    const std::string shared = SharedIcons(layout) + "/PRDA_1.0";
    layout.write(shared.substr(layout.path().size() + 1) + "/config.xml", "<Config>kept</Config>");
    TestMediator mediator(&gateway, &config, ESDProductMode, nullptr, &model);
    mediator.copyProductSpecificResources();
    const std::string images = ViewMediatorBase::getTempLocation() + "/images";
    const std::pair<std::string, std::string> copies[] = {
        {shared + "/appIcon.png", "1x"},        {shared + "/appIcon2x.png", "2x"},
        {images + "/productIcon.png", "1x"},    {images + "/productIcon2x.png", "2x"},
        {images + "/appIcon.png", "1x"},        {images + "/appIcon2x.png", "2x"},
        {shared + "/carousel/index.html", "page"},
        {ViewMediatorBase::getTempLocation() + "/carousel/index.html", "page"},
        {shared + "/config.xml", "<Config>kept</Config>"},  // an existing configuration is not replaced
    };
    for (const auto& [path, content] : copies) EXPECT_EQ(testing_support::ReadFile(path), content) << path;
    // The page is pointed at the carousel where the installer keeps it, not at the copy.
    EXPECT_EQ(mediator.resourceMap()["carouselHtml"].asString(), layout.appFolder() + "/resources/carousel/index.html");
    // Without one, the shared folder gets the installer's own configuration file.
    std::filesystem::remove(shared + "/config.xml");
    // A second copy step after the configuration was removed writes the installer's own Config.xml
    // under the lower-case name.
    mediator.copyProductSpecificResources();
    EXPECT_EQ(testing_support::ReadFile(shared + "/config.xml"), "<Config>new</Config>");
}

// A web install reads from Install.app/Contents/Resources; extractHtmlResources runs first, and
// the copy step after it maps the carousel to the temporary copy instead of the installer's.
TEST_F(SilentView, WebInstallKeepsResourcesAndMapsItsCarousel) {
    layout.write("app/Install.app/Contents/Resources/images/appIcon.png", "1x");
    layout.write("app/Install.app/Contents/Resources/images/appIcon2x.png", "2x");
    layout.write("app/Install.app/Contents/Resources/Config.xml", "<Config/>");
    layout.write("app/Install.app/Contents/Resources/carousel/index.html", "page");
    TestMediator mediator(&gateway, &config, ZeltInstallMode, nullptr, &model);
    mediator.extractHtmlResources();
    mediator.copyProductSpecificResources();
    const std::string temp = ViewMediatorBase::getTempLocation();
    EXPECT_EQ(mediator.resourceMap()["carouselHtml"].asString(), temp + "/carousel/index.html");
    const std::string shared = SharedIcons(layout) + "/PRDA_1.0";
    EXPECT_EQ(testing_support::ReadFile(shared + "/appIcon.png"), "1x");
    EXPECT_EQ(testing_support::ReadFile(shared + "/appIcon2x.png"), "2x");
    EXPECT_EQ(testing_support::ReadFile(shared + "/config.xml"), "<Config/>");  // the name later runs read
    EXPECT_EQ(testing_support::ReadFile(shared + "/carousel/index.html"), "page");
}

// Icon paths in the suite description are resolved against the installer's app folder, where the
// test writes them. A path that climbs out of it or is absolute is skipped, and product B's code
// "../BBB" gets no shared folder.
TEST_F(SilentView, SuiteIconsStayBelowTheirFolders) {
    layout.write("app/icons/s88.png", "suite1x");
    layout.write("app/icons/p88.png", "p1x");
    layout.write("outside.png", "secret");
    const std::string suite = R"(<SuiteInfo><SuiteName>S</SuiteName><VantelVersion>1</VantelVersion>
  <Icons><Size88x84><path>icons/s88.png</path></Size88x84><Size176x168><path>../outside.png</path></Size176x168></Icons>
  <ProductInfos>
    <ProductInfo><Name>A</Name><InstallerType>KS</InstallerType>
      <Icons><Size88x84><path>icons/p88.png</path></Size88x84><Size176x168><path>/etc/hostname</path></Size176x168></Icons>
      <InstallData><KSData><QADRACode>AAA</QADRACode><VantelVersion>2.0</VantelVersion><Platform>linux64</Platform>
      </KSData></InstallData></ProductInfo>
    <ProductInfo><Name>B</Name><InstallerType>KS</InstallerType>
      <Icons><Size88x84><path>icons/p88.png</path></Size88x84></Icons>
      <InstallData><KSData><QADRACode>../BBB</QADRACode><VantelVersion>2.0</VantelVersion><Platform>linux64</Platform>
      </KSData></InstallData></ProductInfo>
  </ProductInfos></SuiteInfo>)";
    ESDMetaData suiteModel(&config);
    ASSERT_TRUE(suiteModel.initWithSuiteInfoXML(layout.write("app/products/SuiteInfo.xml", suite)));
    TestMediator mediator(&gateway, &config, ESDSuiteMode, nullptr, &suiteModel);
    mediator.copySuiteProductResources();
    const std::string temp = ViewMediatorBase::getTempLocation();
    const std::string icons = SharedIcons(layout);
    EXPECT_EQ(testing_support::ReadFile(temp + "/images/appIcon.png"), "suite1x");
    EXPECT_FALSE(Exists(temp + "/images/appIcon2x.png"));  // "../outside.png" leaves the installer
    // Product A's 1x icon goes both to the temporary icons folder, under its own name, and to the
    // shared folder named from its code, version and platform.
    EXPECT_EQ(testing_support::ReadFile(temp + "/icons/p88.png"), "p1x");
    EXPECT_EQ(testing_support::ReadFile(icons + "/AAA_2.0_linux64/appIcon.png"), "p1x");
    EXPECT_FALSE(Exists(icons + "/AAA_2.0_linux64/appIcon2x.png"));  // an absolute icon path is refused
    EXPECT_FALSE(Exists(icons + "/../BBB_2.0_linux64"));
    EXPECT_TRUE(log.contains("is not a relative path below the installer; skipped."));
}

// lstat does not follow links, so a link reports its own mode. A missing path gives 0, which no
// case here expects.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Also read without following links; a missing path gives the all-ones uid.
uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The setup plants a world-writable file and folder, a link to a private file, and a folder owned
// by uid 65534. Afterwards the chain down to the icons folder must be 01777 (anyone may add, only
// owners may remove), this product's folder 0755 and its file 0644, while the link's target and
// the other account's file keep their modes.
TEST_F(SilentView, SharedFolderPermissionsLetEveryAccountAddButChangeOnlyItsOwn) {
    TAVIX_SKIP_UNLESS_ROOT("the shared folders' modes are set by root and shown to another account");
    const std::string icons = SharedIcons(layout);
    const std::string file = layout.write(icons.substr(layout.path().size() + 1) + "/PRDA_1.0/appIcon.png", "x");
    // Cuts "/Installer/Icons" off the end to reach the shared maker folder at the top of the
    // chain.
    const std::string shared = icons.substr(0, icons.size() - std::string("/Installer/Icons").size());
    chmod(file.c_str(), 0666);
    chmod((icons + "/PRDA_1.0").c_str(), 0777);
    layout.write("elsewhere/target", "t");
    chmod((layout.path() + "/elsewhere/target").c_str(), 0600);
    ASSERT_EQ(symlink((layout.path() + "/elsewhere/target").c_str(), (icons + "/PRDA_1.0/link").c_str()), 0);
    // Another account's product folder keeps its modes.
    const std::string other = layout.write(icons.substr(layout.path().size() + 1) + "/PRDB_1.0/appIcon.png", "o");
    ASSERT_EQ(chown((icons + "/PRDB_1.0").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    chmod(other.c_str(), 0664);
    ASSERT_TRUE(ViewMediatorBase::setPermissionsOnOSF());
    EXPECT_EQ(ModeOf(shared), 01777u);
    EXPECT_EQ(ModeOf(shared + "/Installer"), 01777u);
    EXPECT_EQ(ModeOf(icons), 01777u);
    EXPECT_EQ(ModeOf(icons + "/PRDA_1.0"), 0755u);
    EXPECT_EQ(ModeOf(file), 0644u);
    EXPECT_EQ(ModeOf(layout.path() + "/elsewhere/target"), 0600u);  // links are not followed
    EXPECT_EQ(ModeOf(other), 0664u);
    // A link in place of a folder of the chain: nothing is changed through it.
    std::filesystem::rename(icons, layout.path() + "/elsewhere/Icons");
    ASSERT_EQ(symlink((layout.path() + "/elsewhere/Icons").c_str(), icons.c_str()), 0);
    chmod((layout.path() + "/elsewhere/Icons").c_str(), 0700);
    // With a link in the chain, the call reports failure, and the mode of the folder behind the
    // link stays as it was.
    EXPECT_FALSE(ViewMediatorBase::setPermissionsOnOSF());
    EXPECT_EQ(ModeOf(layout.path() + "/elsewhere/Icons"), 0700u);
}

// The product install's copy step as an account that is not root (uid 65534), before and after root
// made the shared users' folder, next to root's own runs.
TEST_F(SilentView, ProductInstallKeepsSharedFilesForEveryAccount) {
    TAVIX_SKIP_UNLESS_ROOT("it acts as two accounts, root and another");
    // The other account must be able to pass through the layout to reach the installer's files and
    // the shared folders.
    chmod(layout.path().c_str(), 0755);
    layout.write("app/resources/content/images/appIcon.png", "1x");
    layout.write("app/resources/content/images/appIcon2x.png", "2x");
    layout.write("app/resources/Config.xml", "<Config/>");
    layout.write("app/resources/carousel/index.html", "page");
    const std::string users = tavix::platform::SharedUsersFolder();
    const std::string icons = SharedIcons(layout);
    const std::string userTemp = layout.path() + "/usertmp";
    mkdir(userTemp.c_str(), 0700);
    // The other account's temporary base folder is one it owns.
    ASSERT_EQ(chown(userTemp.c_str(), 65534, 65534), 0);
    // The install as the other account: 0 with every file kept and no failure logged, else which step
    // failed; `expectMissing` asks for the run of a machine without the shared users' folder.
    auto installAsUser = [&](const std::string& code, bool expectMissing) {
        // The temporary folder is made once per process, so root's is removed first; the other
        // account's run then makes its own under userTemp.
        ViewMediatorBase::RemoveTempLocation();
        return testing_support::RunAsNobody(
            [&] {
                ViewMediatorBase::SetTempBaseFolder(userTemp);
                product->setQadraCode(code);
                log.clear();
                TestMediator mediator(&gateway, &config, ESDProductMode, nullptr, &model);
                mediator.copyProductSpecificResources();
                const bool permissions = ViewMediatorBase::setPermissionsOnOSF();
                ViewMediatorBase::RemoveTempLocation();
                // The result names the step that failed: 1 means the missing-folder message was
                // not logged, 2 means the permissions call failed, and 3 means some step logged a
                // failure; 0 means the run went as expected.
                if (expectMissing) return log.contains("The shared users' folder " + users + " is missing") ? 0 : 1;
                if (!permissions) return 2;
                return log.contains("Failed") ? 3 : 0;
            },
            60);
    };
    auto installAsRoot = [&](const std::string& code) {
        product->setQadraCode(code);
        log.clear();
        TestMediator mediator(&gateway, &config, ESDProductMode, nullptr, &model);
        mediator.copyProductSpecificResources();
        EXPECT_TRUE(ViewMediatorBase::setPermissionsOnOSF());
        ViewMediatorBase::RemoveTempLocation();
    };

    // A machine where root never ran: the other account cannot make the shared users' folder, says so.
    EXPECT_EQ(installAsUser("PRDU", true), 0);
    EXPECT_FALSE(Exists(users));
    // Root's install makes it as the platform has it, and the maker's folders every account may add to.
    installAsRoot("PRDA");
    EXPECT_FALSE(log.contains("Failed"));
    // Root's run makes the shared users' folder owned by root with mode 01777, so any account may
    // add to it but may remove only its own entries.
    EXPECT_EQ(ModeOf(users), 01777u);
    EXPECT_EQ(OwnerOf(users), 0u);
    EXPECT_EQ(ModeOf(icons), 01777u);
    EXPECT_EQ(testing_support::ReadFile(icons + "/PRDA_1.0/appIcon.png"), "1x");
    // Now the other account's install makes its folder and keeps every file, with no error.
    EXPECT_EQ(installAsUser("PRDB", false), 0);
    const std::string mine = icons + "/PRDB_1.0";
    // Each of the four files the copy step writes is kept with its content, belongs to the other
    // account and is readable by all.
    for (const auto& [name, content] : {std::pair<std::string, std::string>{"appIcon.png", "1x"},
                                        {"appIcon2x.png", "2x"},
                                        {"config.xml", "<Config/>"},
                                        {"carousel/index.html", "page"}}) {
        EXPECT_EQ(testing_support::ReadFile(mine + "/" + name), content) << name;
        EXPECT_EQ(OwnerOf(mine + "/" + name), 65534u) << name;
        EXPECT_EQ(ModeOf(mine + "/" + name), 0644u) << name;
    }
    EXPECT_EQ(OwnerOf(mine), 65534u);
    EXPECT_EQ(ModeOf(mine), 0755u);
    // Root leaves that account's folder alone, in an install and in an uninstall's clean-up.
    layout.write("app/resources/content/images/appIcon.png", "root's");
    installAsRoot("PRDB");
    EXPECT_TRUE(log.contains("Shared resources folder " + mine + " is not root's own"));
    EXPECT_EQ(testing_support::ReadFile(mine + "/appIcon.png"), "1x");
    // This uninstall mediator uses the product's current code, still PRDB from the install above,
    // so its clean-up targets the other account's folder and must leave it.
    TestMediator uninstall(&gateway, &config, ESDUninstallMode, nullptr, &model);
    uninstall.cleanupResources();
    EXPECT_EQ(testing_support::ReadFile(mine + "/appIcon.png"), "1x");
    // Its own folder root updates and removes.
    installAsRoot("PRDA");
    EXPECT_EQ(testing_support::ReadFile(icons + "/PRDA_1.0/appIcon.png"), "root's");
    // The same uninstall mediator now sees the code PRDA set by root's install, and deletes root's
    // own folder.
    uninstall.cleanupResources();
    EXPECT_FALSE(Exists(icons + "/PRDA_1.0"));
}

// What another account planted in the shared users' folder before root's install: never followed,
// nothing written through it.
TEST_F(SilentView, RootNeverWritesThroughWhatAnotherAccountPlanted) {
    TAVIX_SKIP_UNLESS_ROOT("it shows what a root installer does with another account's files");
    layout.write("app/resources/content/images/appIcon.png", "1x");
    const std::string users = tavix::platform::SharedUsersFolder();
    const std::string elsewhere = layout.path() + "/elsewhere";
    struct Case {
        const char* name;
        const char* planted;  // below the shared users' folder
        bool link;            // a link to elsewhere, else a folder of uid 65534
    };
    const Case cases[] = {
        {"maker's folder as a link", "Orlex", true},
        {"product folder as a link", "Orlex/Installer/Icons/PRDA_1.0", true},
        {"maker's folder of another account", "Orlex", false},
        {"icons folder of another account", "Orlex/Installer/Icons", false},
    };
    // Every case starts again from an empty shared users' folder and an empty target folder.
    // lchown changes the owner of a planted link itself, not of the folder it points to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(users);
        std::filesystem::remove_all(elsewhere);
        ASSERT_EQ(tavix::platform::MakeSharedUsersFolder(), 0);
        mkdir(elsewhere.c_str(), 0755);
        const std::string planted = users + "/" + c.planted;
        std::filesystem::create_directories(std::filesystem::path(planted).parent_path());
        if (c.link) {
            ASSERT_EQ(symlink(elsewhere.c_str(), planted.c_str()), 0);
        } else {
            ASSERT_TRUE(std::filesystem::create_directory(planted));
        }
        ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
        log.clear();
        TestMediator mediator(&gateway, &config, ESDProductMode, nullptr, &model);
        mediator.copyProductSpecificResources();
        ViewMediatorBase::setPermissionsOnOSF();
        // Each planted entry is logged as not root's own, and nothing is written into the target
        // folder or into the planted folder, or changed on them.
        EXPECT_TRUE(log.contains("is not root's own")) << testing::PrintToString(log.lines());
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
        if (!c.link) { EXPECT_TRUE(std::filesystem::is_empty(planted)); }
        EXPECT_EQ(ModeOf(elsewhere), 0755u);
        ViewMediatorBase::RemoveTempLocation();
    }
}

} // namespace
