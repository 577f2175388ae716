// The main view mediator's rules without a window: workflow messages (dropped before "UILoaded" and
// after "quit", handled on the main thread in arrival order), page messages and what reaches the
// workflow, quit and close, alerts and their re-show, the folder chooser's path errors, and the mends:
// only web addresses opened, files revealed and never launched, outside text escaped, and the proxy
// password never logged. A recording host stands in for the window; the workflow's side is the real
// message gateway delivering to a recorder.
#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/ESDMetaData.h"
#include "install_db/tests/DbFixtures.h"
#include "utility/StringUtils.h"
#include "testing/TestSupport.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "utility/XMLParser1.h"
#include "platform/PlatformSettings.h"
#include "ui/ViewMediatorUI.h"

namespace {

using Messages = std::vector<std::pair<std::string, std::string>>;

// Collects the name and data of every envelope the gateway delivers to WORKFLOW. It is global
// because Deliver is a plain function with no context. SetUp clears it, and so does make when it
// marks the page loaded, so each test sees only its own traffic.
Messages gToWorkflow;
// Each recorded log line is prefixed with its numeric level and a space, so logHas("40 ...")
// checks the level and the text together.
std::vector<std::string> gLog;

// The gateway calls this to deliver an envelope, which it splits back into name and data.
// ASSERT_TRUE returns from this void function on failure, so an envelope that cannot be parsed
// fails the test and is not recorded. Envelopes for any target other than WORKFLOW are parsed and
// then dropped.
void Deliver(MessageTarget target, const std::string& envelope) {
    std::string name, data;
    ASSERT_TRUE(MessageGateway::ParseEnvelope(envelope, name, data));
    if (target == WORKFLOW) gToWorkflow.emplace_back(name, data);
}

// Installed as kLogMessageFnPtr; only the level and the formatted text are kept and the four
// string arguments in between are ignored. vsnprintf cuts anything longer than 8191 characters, so
// a substring search through logHas only sees the first 8191 characters of a line.
int RecordLog(int level, const char*, const char*, const char*, const char*, const char* format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gLog.push_back(std::to_string(level) + " " + line);
    return 0;
}

// Stands in for the window. Each host call is recorded in a public field for the tests to compare,
// and openURL and revealFile always report success, so the mediator's own checks are the only
// thing that can refuse an address.
class RecordingHost : public HtmlMediatorHost {
public:
    int runApplication() override { return 0; }
    // Work is only queued here and nothing runs until drain. This is how a test can see that
    // handleMessage does not act on the delivering thread.
    void postToMainThread(std::function<void()> work) override { queue.push_back(std::move(work)); }
    void sendToPage(const std::string& name, const std::string& json) override { page.emplace_back(name, json); }
    void showMainView() override { views.push_back("main"); }
    void showAuridView() override { views.push_back("aurid"); }
    void showMainWindow(const std::string& title) override {
        windowShown = true;
        windowTitle = title;
    }
    void setCloseButtonEnabled(bool enabled) override { closeButton = enabled; }
    void setWindowProgress(int value) override { progress.push_back(value); }
    void quitApplication() override { quitRequested = true; }
    // Appends " +params" when addParams is set, so expectations can tell openurl (no parameters)
    // from learnMoreClicked and delegation (with parameters).
    bool openURL(const std::string& url, bool addParams) override {
        opened.push_back(url + (addParams ? " +params" : ""));
        return true;
    }
    bool revealFile(const std::string& path) override {
        revealed.push_back(path);
        return true;
    }
    // The error code is always handed back as chooserCode, even when a folder is also returned. An
    // empty chooserFolder makes the call fail and leaves path untouched, which the tests use for a
    // chooser that produced nothing.
    bool chooseFolder(std::string& path, std::string& errorCode, const std::string&) override {
        errorCode = chooserCode;
        if (chooserFolder.empty()) return false;
        path = chooserFolder;
        return true;
    }
    // Stored as "user:password" so one comparison checks both values reached the host.
    void setAuthProxy(const std::string& user, const std::string& password) override {
        proxy = user + ":" + password;
    }
    void loadAuridUrl(const std::string& url) override { auridLoads.push_back(url); }
    // The five arguments are joined with " | " and the credentials with ":"; tests cut the joined
    // string at " | Install" to read the target address.
    void createAuridType3View(const std::string& url, const std::string& title, const std::string& connecting,
                              const std::string& user, const std::string& password) override {
        type3Views.push_back(url + " | " + title + " | " + connecting + " | " + user + ":" + password);
    }
    void showAuridType3Window() override { type3Window.push_back("show"); }
    void hideAuridType3Window() override { type3Window.push_back("hide"); }
    void bringApplicationToFront() override { ++broughtToFront; }
    // Runs what was posted to the main thread, in order.
    void drain() {
        // Loops until the queue is empty, so work that posts further work is also run within the
        // same drain. Each item is moved out and popped before it runs, so pushes made by the
        // running work do not touch it.
        while (!queue.empty()) {
            auto work = std::move(queue.front());
            queue.pop_front();
            work();
        }
    }

    std::deque<std::function<void()>> queue;
    Messages page;
    std::vector<std::string> views, opened, revealed, auridLoads, type3Views, type3Window;
    int broughtToFront = 0;
    std::vector<int> progress;
    bool windowShown = false, quitRequested = false;
    // Starts as true so a test can see the mediator turning the close button off.
    bool closeButton = true;
    // "0" is the code the path tests pair with a usable folder, so a folder set without changing
    // the code is accepted.
    std::string chooserCode = "0", chooserFolder, proxy, windowTitle;
};

// Parse errors are discarded; callers only look at the resulting value, and a message with no data
// gives back a value that compares equal to Json::Value() in lastPageData checks.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

// Builds the data the workflow sends with an error: the code and whether it can be resumed, with
// both trailing strings empty.
std::string ErrorData(int code, bool resumable) {
    std::string data;
    getMessageXMLForError(data, code, resumable, "", "");
    return data;
}

// Each test gets a fresh gateway, host and recorders. config and model stay null here;
// OptionScreens points them at real objects before any view is made.
class MainViewMediator : public ::testing::Test {
protected:
    void SetUp() override {
        gToWorkflow.clear();
        gLog.clear();
        // The recorder is installed before the gateway is initialised, so log lines written from
        // then on are captured. TearDown resets the pointer so logging after the test no longer
        // goes into gLog.
        kLogMessageFnPtr = RecordLog;
        gateway.initialize("", Deliver);
    }
    void TearDown() override { kLogMessageFnPtr = nullptr; }

    // With loaded set, "documentReady" makes the mediator treat the page as loaded. The messages
    // this produces, "initialize" on the page and "UILoaded" to the workflow, are then cleared so
    // the test starts clean. Tests about behaviour before load pass false.
    std::unique_ptr<ViewMediatorUI> make(ApplicationMode mode, bool loaded = true) {
        auto view = std::make_unique<ViewMediatorUI>(&gateway, config, mode, nullptr, model, &host);
        if (loaded) {
            view->handleMessageFromView("documentReady", "");
            host.page.clear();
            gToWorkflow.clear();
        }
        return view;
    }
    // Delivers the message the way the gateway would, then runs the posted work. Without drain,
    // nothing from the workflow would reach the page or the host.
    void workflow(ViewMediatorUI& view, const std::string& name, const std::string& data = "") {
        view.handleMessage(name, data);
        host.drain();
    }
    std::vector<std::string> pageNames() const {
        std::vector<std::string> names;
        for (const auto& [name, data] : host.page) names.push_back(name);
        return names;
    }
    // Searches from the end so the latest of a repeated message wins. When the message was never
    // sent, it returns a null value, which tests compare against Json::Value().
    Json::Value lastPageData(const std::string& name) const {
        for (auto it = host.page.rbegin(); it != host.page.rend(); ++it)
            if (it->first == name) return ParseJson(it->second);
        return Json::Value();
    }
    // A plain substring match against every recorded line, level prefix included.
    bool logHas(const std::string& text) const {
        for (const auto& line : gLog)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    MessageGateway gateway;
    RecordingHost host;
    ConfigXml* config = nullptr;  // the settings and product model views are made with
    // Left null in this fixture, as config is.
    ESDMetaData* model = nullptr;
};

TEST_F(MainViewMediator, DocumentReadyInitialisesThePageAndReportsLoadedOnce) {
    auto view = make(ESDUninstallMode, false);
    view->handleMessageFromView("documentReady", "");
    // A second "documentReady" must not report "UILoaded" again; the exact comparison below only
    // passes when exactly one message reached the workflow.
    view->handleMessageFromView("documentReady", "");
    ASSERT_FALSE(host.page.empty());
    EXPECT_EQ(host.page.front().first, "initialize");
    const Json::Value init = ParseJson(host.page.front().second);
    EXPECT_EQ(init["platform"].asString(), "mac");
    EXPECT_EQ(init["isUninstall"].asString(), "true");
    EXPECT_EQ(init["isUpdate"].asString(), "false");
    EXPECT_TRUE(init["resourcePathMap"].isObject());
    EXPECT_TRUE(host.windowShown);
    EXPECT_EQ(gToWorkflow, (Messages{{"UILoaded", ""}}));
    // Mode 1 keeps the close button locked until the uninstall preferences are shown.
    EXPECT_FALSE(host.closeButton);
    // A retry from the page does not unlock the button; only the preferences screen below does.
    view->handleMessageFromView("retryClicked", "");
    EXPECT_FALSE(host.closeButton);
    workflow(*view, "showUninstallPreferencesScreen");
    EXPECT_TRUE(host.closeButton);
}

TEST_F(MainViewMediator, MessagesBeforeLoadAndAfterQuitAreDroppedAndOthersKeepTheirOrder) {
    auto view = make(ESDProductMode, false);
    // Sent before "documentReady": after draining, nothing reaches the page and a level 40 line
    // names the dropped message.
    view->handleMessage("showPIIScreen", "");
    host.drain();
    EXPECT_TRUE(host.page.empty());
    EXPECT_TRUE(logHas("40 Failed to handle message from message gateway. UI not loaded. Message: 'showPIIScreen'"));

    view->handleMessageFromView("documentReady", "");
    host.page.clear();
    // Posted, not run on the delivering thread; run in arrival order on the main thread.
    view->handleMessage("showPIIScreen", "");
    view->handleMessage("showMainScreen", "");
    // Messages handled after "quit" are dropped. The expected list holds one "showQuittingScreen"
    // while the log shows the workflow's own one was dropped, so that page message comes from
    // handling "quit".
    view->handleMessage("quit", "");
    view->handleMessage("showQuittingScreen", "");
    EXPECT_TRUE(host.page.empty());
    host.drain();
    EXPECT_EQ(pageNames(), (std::vector<std::string>{"showPIIScreen", "showMainScreen", "showQuittingScreen"}));
    EXPECT_TRUE(host.quitRequested);
    EXPECT_TRUE(view->isViewInQuittingState());
    EXPECT_TRUE(logHas("UI not loaded. Message: 'showQuittingScreen'"));
    // In product mode the main screen reports itself as not a suite.
    EXPECT_EQ(lastPageData("showMainScreen")["isSuite"].asString(), "false");
}

TEST_F(MainViewMediator, ProgressAndSuiteMainScreen) {
    auto view = make(ESDSuiteMode);
    std::string progress;
    getMessageXMLForData(progress, {{"progress", "37"}, {"productName", "P"}});
    workflow(*view, "updateProgress", progress);
    // This update carries no progress element, yet the window progress is set again to 37, the
    // value from the previous message.
    workflow(*view, "updateProgress", "<messageData><productName>P</productName></messageData>");
    EXPECT_EQ(host.progress, (std::vector<int>{37, 37}));
    EXPECT_EQ(lastPageData("updateProgress")["productName"].asString(), "P");
    workflow(*view, "showMainScreen");
    // Suite mode flips isSuite and also reports a core component installing.
    EXPECT_EQ(lastPageData("showMainScreen")["isSuite"].asString(), "true");
    EXPECT_EQ(lastPageData("showMainScreen")["isCoreComponentInstalling"].asString(), "true");
}

TEST_F(MainViewMediator, UpdateDescriptionIsJoinedAndEscaped) {
    auto view = make(ESDUpdateMode);
    // The main description and the two non-empty dependency descriptions are joined with "#@##@#".
    // The dependency with an empty description adds no separator, so A and B are one separator
    // apart. The escaped tag comes out as "<b>" from the XML reading.
    workflow(*view, "showUpdateAvailableScreen",
             "<DriverInfo><ProductInfo><VantelVersion>2.0</VantelVersion><Description>D &lt;b&gt;</Description>"
             "<Dependencies><Dependency><Description>A</Description></Dependency><Dependency><Description/>"
             "</Dependency><Dependency><Description>B</Description></Dependency></Dependencies></ProductInfo>"
             "</DriverInfo>");
    EXPECT_EQ(view->updateDescription(), "D <b>#@##@#A#@##@#B");
    // The version message is sent before the screen itself.
    EXPECT_EQ(pageNames(), (std::vector<std::string>{"updateVantelVersion", "showUpdateAvailableScreen"}));
    // The description reaches the page as it reads in the driver file, not escaped a second time.
    EXPECT_EQ(lastPageData("showUpdateAvailableScreen")["updateDescriptionHTML"].asString(),
              "D <b>#@##@#A#@##@#B");
}

TEST_F(MainViewMediator, ErrorAlertsReachThePageAndAreRemembered) {
    auto view = make(ESDProductMode);
    // This code, marked resumable, gives a retry alert. In product mode it has no skip button,
    // unlike the suite case below.
    workflow(*view, "viZadavivEzror", ErrorData(113, true));
    const Json::Value alert = lastPageData("showErrorAlert");
    EXPECT_EQ(alert["errorType"].asString(), "ProductInstallationgenericHTTPError");
    EXPECT_EQ(alert["errorTitle"].asString(), "ProductInstallationTitlegenericHTTPError");
    EXPECT_EQ(alert["showRetry"].asString(), "true");
    EXPECT_EQ(alert["errorCode"].asString(), "113");
    EXPECT_FALSE(alert.isMember("showSkipButton"));
    // The close button stays off while an alert is up.
    EXPECT_FALSE(host.closeButton);
    EXPECT_TRUE(view->errorAlertState().shown);

    // A retry alert asks for confirmation; declining it shows the alert again.
    view->handleMessageFromView("quitClicked", "");
    EXPECT_EQ(host.page.back().first, "showQuitConfirmation");
    host.page.clear();
    view->handleMessageFromView("quitConfirmationNoClicked", "");
    EXPECT_EQ(pageNames(), (std::vector<std::string>{"showErrorAlert"}));
    // Retry clears the remembered alert and is forwarded to the workflow under the same name.
    view->handleMessageFromView("retryClicked", "");
    EXPECT_FALSE(view->errorAlertState().shown);
    EXPECT_EQ(gToWorkflow.back().first, "retryClicked");

    // "genericError": no code, no second button; an alert without Retry ends the run on quit.
    workflow(*view, "genericError");
    EXPECT_EQ(lastPageData("showErrorAlert")["errorType"].asString(), "InitErrorGeneric");
    EXPECT_EQ(lastPageData("showErrorAlert")["errorCode"].asString(), "");
    EXPECT_EQ(lastPageData("showErrorAlert")["showRetry"].asString(), "false");
    gToWorkflow.clear();
    // On an alert without Retry, quitting sends "cancelClicked" at once, with no confirmation.
    view->handleMessageFromView("quitClicked", "");
    EXPECT_EQ(gToWorkflow, (Messages{{"cancelClicked", ""}}));

    // Engine code 130 is success.
    gToWorkflow.clear();
    workflow(*view, "viZadavivEzror", ErrorData(130, false));
    // The mediator answers this code itself with "skipClicked"; the workflow gets that as its only
    // message.
    EXPECT_EQ(gToWorkflow, (Messages{{"skipClicked", ""}}));
}

TEST_F(MainViewMediator, SuiteSkipsAlertsThatCannotResume) {
    auto view = make(ESDSuiteMode);
    // In suite mode an alert that cannot be resumed is skipped at once with "skipClicked" and
    // never shown.
    workflow(*view, "viZadavivEzror", ErrorData(121, false));
    EXPECT_EQ(gToWorkflow, (Messages{{"skipClicked", ""}}));
    EXPECT_TRUE(pageNames().empty() || pageNames().back() != "showErrorAlert");
    // The skipped alert was never shown: closing a warning or declining to quit later shows nothing
    // and skips nothing more (the workflow would apply a second skip to the next product).
    EXPECT_FALSE(view->errorAlertState().shown);
    view->handleMessageFromView("warningCloseClicked", "");
    view->handleMessageFromView("quitClicked", "");
    view->handleMessageFromView("quitConfirmationNoClicked", "");
    host.drain();
    // Still exactly the one skip from the first alert.
    EXPECT_EQ(gToWorkflow, (Messages{{"skipClicked", ""}}));
    for (const auto& name : pageNames()) EXPECT_NE(name, "showErrorAlert");
    // A resumable alert in suite mode is shown, and it offers a skip button.
    workflow(*view, "viZadavivEzror", ErrorData(119, true));
    EXPECT_EQ(lastPageData("showErrorAlert")["showSkipButton"].asString(), "true");
}

TEST_F(MainViewMediator, PathAlertAndFolderChooser) {
    auto view = make(ESDProductMode);
    // This code opens the path alert instead of the plain error alert, with Quit as its left
    // button.
    workflow(*view, "viZadavivEzror", ErrorData(181, false));
    Json::Value path = lastPageData("showErrorAlertForPath");
    EXPECT_EQ(path["alertTitle"].asString(), "ProductInstallationTitleInvalidPath");
    EXPECT_EQ(path["leftBtnText"].asString(), "Quit");
    EXPECT_EQ(path["errorParamType"].asString(), "0");

    // A folder that cannot be used: a warning, the alert stays as it was until the warning closes.
    host.chooserCode = "2";
    host.page.clear();
    // The page sends the field's current location as JSON; the chooser's error code decides what
    // follows.
    view->handleMessageFromView("locationChangeClicked", R"({"installLocation":"/old"})");
    EXPECT_EQ(pageNames(), (std::vector<std::string>{"showWarningAlert"}));
    // The assertion ties chooser code "2" to the maximum path length message.
    EXPECT_EQ(lastPageData("showWarningAlert")["errorType"].asString(), "InstallLocationMaxPathErr");
    view->handleMessageFromView("warningCloseClicked", "");
    // Closing the warning shows the path alert again, unchanged.
    EXPECT_EQ(pageNames().back(), "showErrorAlertForPath");

    // A good folder: the alert again with it.
    host.chooserCode = "0";
    host.chooserFolder = "/new place";
    view->handleMessageFromView("locationChangeClicked", R"({"installLocation":"/old"})");
    // With code "0" and a folder, the path alert is sent again with the chosen folder.
    EXPECT_EQ(lastPageData("showErrorAlertForPath")["installLocation"].asString(), "/new place");

    // From the install options the page hears the folder whatever happened.
    host.chooserCode = "5";
    host.chooserFolder.clear();
    view->handleMessageFromView("loadFileBrowser", R"({"defaultPath":"/default"})");
    // Chooser code "5" gives the case-sensitive path warning.
    EXPECT_EQ(lastPageData("showWarningAlert")["errorType"].asString(), "InstallLocationCaseSensitivePathErr");
    // Even though no folder came back, the page still gets the page's default path.
    EXPECT_EQ(lastPageData("pathSelectedInFileBrowser")["selectedPath"].asString(), "/default");
}

// Values reach the page as plain text, exactly as chosen, and come back unchanged; a value that is not
// UTF-8 text XML can carry is never sent altered: the message is not sent, with a log line.
TEST_F(MainViewMediator, ValuesTravelToThePageAndBackUnchanged) {
    auto view = make(ESDProductMode);
    // Each value holds a character that XML escaping must handle: ampersand, angle brackets, both
    // quote kinds, text that already looks like an entity and must stay literal, and multibyte
    // UTF-8.
    const std::string awkward[] = {"/home/al/R&D <x>", "/opt/\"quoted\" & 'single'", "/a/&amp; stays", "/\xc3\xa9t\xc3\xa9"};
    for (const std::string& folder : awkward) {
        SCOPED_TRACE(folder);
        host.chooserCode = "0";
        host.chooserFolder = folder;
        host.page.clear();
        view->handleMessageFromView("loadFileBrowser", R"({"defaultPath":"/default"})");
        const std::string shown = lastPageData("pathSelectedInFileBrowser")["selectedPath"].asString();
        EXPECT_EQ(shown, folder);
        // The page answers with the field's value as JSON; the workflow reads it back unchanged.
        Json::Value answer;
        answer["installLocation"] = shown;
        gToWorkflow.clear();
        // FastWriter adds a trailing newline; the page's JSON goes in and the workflow receives
        // XML.
        view->handleMessageFromView("installOptionsContinueClicked", Json::FastWriter().write(answer));
        ASSERT_EQ(gToWorkflow.size(), 1u);
        TavixUtils::XMLParser1 parser;
        std::string back;
        // The forwarded data is XML under messageData; reading it back shows the escaping round
        // trip returns the exact bytes chosen.
        ASSERT_TRUE(parser.initWithXMLString(gToWorkflow[0].second));
        ASSERT_TRUE(parser.stringValueForXQuery("/messageData/installLocation", back));
        EXPECT_EQ(back, folder);
    }

    struct Case {
        const char* name;
        std::string folder;
    };
    // Three folders that cannot be carried as text: bytes that are not valid UTF-8, a control
    // character, and an embedded NUL. The length of 8 keeps the bytes after the NUL in the string.
    const Case refused[] = {
        {"Latin-1 bytes", "/home/u/D\xe9p\xf4ts/Apps"},
        {"control character", std::string("/tmp/a\x01") + "b"},
        {"NUL", std::string("/tmp/a\0b", 8)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        host.chooserFolder = c.folder;
        host.page.clear();
        gLog.clear();
        view->handleMessageFromView("loadFileBrowser", R"({"defaultPath":"/default"})");
        // Not even an altered path may arrive, so the absent message must read as a null value.
        EXPECT_EQ(lastPageData("pathSelectedInFileBrowser"), Json::Value()) << "an altered path reached the page";
        EXPECT_TRUE(logHas("50 Message not sent to view: 'pathSelectedInFileBrowser'"));
    }
    // From the page: a control character in a value drops the message with its line, never an empty value.
    gToWorkflow.clear();
    gLog.clear();
    // The JSON escape decodes to a control character, and the whole message is dropped rather than
    // forwarded with the value emptied.
    view->handleMessageFromView("installOptionsContinueClicked", R"({"installLocation":"/tmp/a\u0001b"})");
    EXPECT_TRUE(gToWorkflow.empty());
    EXPECT_TRUE(logHas("50 Message from view not handled: 'installOptionsContinueClicked'"));
}

TEST_F(MainViewMediator, PageMessagesForwardedAsTheWorkflowReadsThem) {
    auto view = make(ESDProductMode);
    // Suite options are forwarded as the page's JSON, unchanged.
    view->handleMessageFromView("suiteOptionsContinueClicked", R"({"a":"1"})");
    // Install options are turned into XML elements, one per JSON key.
    view->handleMessageFromView("installOptionsContinueClicked", R"({"a":"1"})");
    // These two are renamed for the workflow: finish launch becomes "ksLaunchProduct" and the
    // uninstall finish close becomes "cancelClicked".
    view->handleMessageFromView("installFinishLaunchClicked", "");
    view->handleMessageFromView("UninstallFinishCloseClicked", "");
    view->handleMessageFromView("skipClicked", "");
    ASSERT_EQ(gToWorkflow.size(), 5u);
    EXPECT_EQ(gToWorkflow[0].second, R"({"a":"1"})");
    EXPECT_NE(gToWorkflow[1].second.find("<a>1</a>"), std::string::npos);
    EXPECT_EQ(gToWorkflow[2].first, "ksLaunchProduct");
    EXPECT_EQ(gToWorkflow[3].first, "cancelClicked");
    EXPECT_EQ(gToWorkflow[4].first, "skipClicked");
    // An unknown name is logged at level 40 and nothing is forwarded; the size check above was
    // made before this line.
    view->handleMessageFromView("noSuchMessage", "");
    EXPECT_TRUE(logHas("40 Unknown message received from view. Message: 'noSuchMessage'"));
}

// Only web addresses are opened; a file from the page is revealed, never launched.
TEST_F(MainViewMediator, OnlyWebAddressesAreOpened) {
    auto view = make(ESDProductMode);
    // A space inside a web address does not stop it; the address is opened exactly as given.
    view->handleMessageFromView("openurl", "https://help.example/a b");
    view->handleMessageFromView("openurl", "file:///bin/sh");
    view->handleMessageFromView("openurl", "javascript:alert(1)");
    // The scheme check ignores case, and learnMoreClicked opens with parameters while openurl does
    // not.
    view->handleMessageFromView("learnMoreClicked", R"({"url":"HTTP://help.example/more"})");
    view->handleMessageFromView("learnMoreClicked", R"({"url":"smb://server/share"})");
    // A file from the page is only revealed, with backslashes turned into forward slashes.
    view->handleMessageFromView("openFileURL", R"(C:\x\y)");
    EXPECT_EQ(host.opened, (std::vector<std::string>{"https://help.example/a b", "HTTP://help.example/more +params"}));
    EXPECT_EQ(host.revealed, (std::vector<std::string>{"C:/x/y"}));
    EXPECT_TRUE(logHas("Refused to open an address that is not http or https: 'javascript:alert(1)'"));
}

// A canary proxy password travels to the page views and the workflow but never into a log line.
TEST_F(MainViewMediator, ProxyPasswordNeverLogged) {
    const std::string canary = "Canary-7f3e9b";
    auto view = make(ESDProductMode);
    std::string credentials;
    // The password reaches the mediator inside the XML from the workflow, and the host then
    // receives it in setAuthProxy.
    getMessageXMLForData(credentials, {{"proxyUserName", "user"}, {"proxyPassword", canary}});
    workflow(*view, "setProxyCredentials", credentials);
    EXPECT_EQ(host.proxy, "user:" + canary);
    workflow(*view, "showProxyAlert");
    EXPECT_EQ(host.page.back().first, "showProxyAlert");
    view->handleMessageFromView("proxyAlertLoginButtonClicked",
                                R"({"userName":"user","password":")" + canary + R"(","rememberMe":"true"})");
    ASSERT_FALSE(gToWorkflow.empty());
    EXPECT_EQ(gToWorkflow.back().first, "proxyAlertLoginButtonClicked");
    EXPECT_NE(gToWorkflow.back().second.find(canary), std::string::npos);
    // Checks that something was logged, so the loop below cannot pass by having nothing to check.
    ASSERT_FALSE(gLog.empty());
    for (const auto& line : gLog) EXPECT_EQ(line.find(canary), std::string::npos) << line;
}

// loadUI runs the application and the view's temporary UI folder goes with the view.
TEST_F(MainViewMediator, TemporaryFolderRemovedWithTheView) {
    testing_support::TempDir dir("tavix-ui-main-view");
    // The base folder is static, so the last line resets it after the view is gone and other tests
    // do not use a removed directory.
    ViewMediatorBase::SetTempBaseFolder(dir.path());
    std::string folder;
    {
        auto view = make(ESDProductMode, false);
        // The host's runApplication returns at once, so loadUI comes back straight away with its
        // folder created.
        view->loadUI();
        folder = ViewMediatorBase::getTempLocation();
        struct stat info {};
        EXPECT_EQ(stat(folder.c_str(), &info), 0);
        // loadUI alone does not count as loaded; only "documentReady" does that.
        EXPECT_FALSE(view->uiLoaded());
    }
    struct stat info {};
    // The view was destroyed at the end of the block, and with it the folder.
    EXPECT_NE(stat(folder.c_str(), &info), 0);
    ViewMediatorBase::SetTempBaseFolder("");
}

// The option and finish screens, filled from the product model, the settings and a real install
// database in a temporary folder.
class OptionScreens : public MainViewMediator {
protected:
    // The settings and product model are members, so pointing config and model at them here makes
    // every view made afterwards read them.
    void SetUp() override {
        MainViewMediator::SetUp();
        settings.setProductInstallLanguage("fr_FR");
        products.setName("Studio");
        config = &settings;
        model = &products;
    }
    // Each product gets the name "<code> app" plus any extra XML. Its index is the product count
    // taken after creation, so in SuiteOptionsAndFinish the four products are numbered 1 to 4.
    SingleProductData* addProduct(const std::string& code, const std::string& version, const std::string& platform,
                                  const std::string& extraXml = "") {
        SingleProductData* product = products.getNewSingleProductObject();
        product->initWithSuiteProductXML("<ProductInfo><Name>" + code + " app</Name>" + extraXml + "</ProductInfo>");
        product->setQadraCode(code);
        product->setVantelVersion(version);
        product->setBaseVersion("1.0");
        product->setPlatform(platform);
        product->setInstallSize("10");
        product->index = static_cast<int>(products.productCount());
        return product;
    }

    ConfigXml settings;
    // Declared after settings, so settings is fully built before this constructor receives its
    // address.
    ESDMetaData products{&settings};
};

// What the database knows decides the preselected folder and the locked location list.
TEST_F(OptionScreens, InstallOptionsFromTheInstallDatabase) {
    struct Case {
        const char* name;
        bool database;
        bool ownVersion;     // 1.2 itself installed, with its folder
        bool otherVersion;   // 1.1 installed with its folder and named as the latest installed version
        bool expectPath;
        bool expectDisabled;
    };
    const Case cases[] = {
        {"own version installed", true, true, false, true, true},
        {"other version of the base installed", true, false, true, false, true},
        {"nothing installed", true, false, false, false, false},
        {"no database", false, false, false, false, false},
    };
    addProduct("PRDA", "1.2", "linux64");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database per case, so rows from one case cannot decide another.
        install_db_test::ScopedInstallDb db;
        std::string ownFolder;
        if (c.database) {
            // Creates the database layout first; without it, the rows below have nowhere to go.
            install_db_test::MakeVersion2(db.pimDbPath());
            install_db_test::Sql sql(db.pimDbPath());
            if (c.ownVersion) {
                ownFolder = db.makeFolder("Apps/PRDA 1.2");
                install_db_test::AddProduct(sql, "PRDA", "1.2", "64Bit", "1");
                install_db_test::AddMeta(sql, "PRDA", "1.2", "64Bit", "InstallDir", ownFolder);
            }
            if (c.otherVersion) {
                install_db_test::AddProduct(sql, "PRDA", "1.1", "64Bit", "1");
                install_db_test::AddMeta(sql, "PRDA", "1.1", "64Bit", "InstallDir", db.makeFolder("Apps/PRDA 1.1"));
                // The latest installed version is recorded under the base version 1.0, the one
                // addProduct gives every product.
                install_db_test::AddMeta(sql, "PRDA", "1.0", "64Bit", "LatestInstalledVersion", "1.1");
            }
        }
        gLog.clear();
        // The view is made after the database is prepared, since the option screen reads it when
        // shown.
        auto view = make(ESDProductMode);
        host.views.clear();
        workflow(*view, "showInstallOptionScreen");
        EXPECT_EQ(host.views, (std::vector<std::string>{"main"}));
        std::vector<std::string> expected{"showInstallOptionScreen"};
        // When the product's own version has a folder, that folder is sent as the selected path
        // before the screen.
        if (c.expectPath) expected.insert(expected.begin(), "pathSelectedInFileBrowser");
        EXPECT_EQ(pageNames(), expected);
        if (c.expectPath) {
            EXPECT_EQ(lastPageData("pathSelectedInFileBrowser")["selectedPath"].asString(), ownFolder);
        }
        const Json::Value data = lastPageData("showInstallOptionScreen");
        EXPECT_EQ(data["defaultLanguage"].asString(), "fr_FR");
        EXPECT_EQ(data["installLanguages"].asString(), StringUtils::CombineStrings(products.getSupportedLocales(), ","));
        EXPECT_EQ(data.isMember("locationDropdownDisabled"), c.expectDisabled);
        if (c.expectDisabled) {
            EXPECT_EQ(data["locationDropdownDisabled"].asString(), "true");
        }
        // The screen carries only the language, the language list and, when locked, the dropdown
        // flag.
        EXPECT_EQ(data.size(), c.expectDisabled ? 3u : 2u);
        // The failure line appears only in the case without a database.
        EXPECT_EQ(logHas("50 Failed to read the install database to check install status"), !c.database);
    }
}

TEST_F(OptionScreens, SuiteOptionsAndFinish) {
    // The small icon gives its path as a child element and the large one as an attribute; the
    // finish screen below reads both forms.
    const std::string icons =
        "<Icons><Size20x19><path>/icons/a20.png</path></Size20x19><Size44x42 path=\"/icons/a44.png\"/></Icons>";
    addProduct("PRDA", "1.0", "linux64", icons);
    SingleProductData* twin = addProduct("PRDA", "1.0", "linux64");  // same key: replaces the first
    SingleProductData* failed = addProduct("PRDB", "2.0", "linux64");
    SingleProductData* skipped = addProduct("PRDC", "3.0", "linux64");
    skipped->setIsSelected("false");
    twin->setHideProductLaunch("true");
    // This error is attached only to PRDB, which the finish screen reports as entry "3".
    ViewErrorState error;
    error.hasError = true;
    error.isResumable = true;
    error.message = "InstallErrorGeneric";
    error.detail = "P1";
    error.component = "tail";
    error.moreInfoLink = "https://help.example.test/e";
    error.errorCode = "42";
    error.button = ERROR_SECOND_BUTTON_CONTINUE;
    failed->setErrorState(error);

    auto view = make(ESDSuiteMode);
    host.views.clear();
    workflow(*view, "showSuiteOptionsScreen");
    EXPECT_EQ(host.views, (std::vector<std::string>{"main"}));
    Json::Value options = lastPageData("showSuiteOptionsScreen");
    EXPECT_EQ(options["defaultLanguage"].asString(), "fr_FR");
    EXPECT_FALSE(options["installLanguages"].asString().empty());
    const Json::Value& details = options["productDetails"];
    EXPECT_EQ(details.getMemberNames(),
              (std::vector<std::string>{"PRDA-linux64-1.0", "PRDB-linux64-2.0", "PRDC-linux64-3.0"}));
    // The key PRDA-linux64-1.0 belongs to the twin, so its index is 2. It had no icons, which is
    // why the icon path is empty.
    EXPECT_EQ(details["PRDA-linux64-1.0"]["productIndex"].asString(), "2");
    EXPECT_EQ(details["PRDA-linux64-1.0"]["iconPath"].asString(), "");
    EXPECT_EQ(details["PRDC-linux64-3.0"]["isSelected"].asString(), "false");
    EXPECT_EQ(details["PRDB-linux64-2.0"]["productName"].asString(), "PRDB app");
    EXPECT_EQ(details["PRDB-linux64-2.0"]["productSize"].asString(), "10");
    EXPECT_EQ(details["PRDB-linux64-2.0"]["productPlatform"].asString(), "linux64");
    EXPECT_EQ(details["PRDB-linux64-2.0"]["vantelVersion"].asString(), "2.0");

    // The finish screen lists the selected products by index; the failed one carries its error.
    host.views.clear();
    workflow(*view, "showSuiteInstallFinishScreen");
    // The finish screen does not switch views.
    EXPECT_TRUE(host.views.empty());
    const Json::Value finish = lastPageData("showSuiteInstallFinishScreen")["productDetails"];
    // Products 1 to 3 are listed; PRDC, index 4, is missing because it was deselected.
    EXPECT_EQ(finish.getMemberNames(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(finish["1"]["iconPath"].asString(), "/icons/a20.png");
    EXPECT_EQ(finish["1"]["iconPath2x"].asString(), "/icons/a44.png");
    EXPECT_EQ(finish["2"]["shouldHideProductLaunch"].asString(), "true");
    EXPECT_FALSE(finish["1"].isMember("isError"));
    const Json::Value& bad = finish["3"];
    EXPECT_EQ(bad["isError"].asString(), "true");
    EXPECT_EQ(bad["errorType"].asString(), "InstallErrorGeneric");
    EXPECT_EQ(bad["errorParam"].asString(), "P1");
    EXPECT_EQ(bad["appendParamsAtEnd"].asString(), "tail");
    EXPECT_EQ(bad["moreInfoLink"].asString(), "https://help.example.test/e");
    EXPECT_EQ(bad["errorCode"].asString(), "42");
    EXPECT_EQ(bad["showRetry"].asString(), "false");
    // A continue button choice shows Continue and not Retry; isRetryable follows isResumable from
    // the error state.
    EXPECT_EQ(bad["showContinue"].asString(), "true");
    EXPECT_EQ(bad["showLearnMoreButton"].asString(), "false");
    EXPECT_EQ(bad["isRetryable"].asString(), "true");
}

TEST_F(OptionScreens, DownloadOptionsAndWindowTitle) {
    auto view = make(PellarPackageDownloadMode);
    host.views.clear();
    workflow(*view, "showDownloadOptionScreen");
    EXPECT_EQ(host.views, (std::vector<std::string>{"main"}));
    // The download option screen is sent with empty data.
    ASSERT_EQ(host.page.size(), 1u);
    EXPECT_EQ(host.page.back(), (std::pair<std::string, std::string>{"showDownloadOptionScreen", ""}));

    // Package downloading fills every {0}, the updater title has none, the uninstaller has one,
    // and the generic title is an empty template.
    const std::string dictionary = R"json({"WindowTitlePackageDownloader": {"message": "Downloading {0} ({0})"},
        "WindowTitleUpdater": {"message": "Updater"}, "WindowTitleUninstaller": {"message": "Remove {0}"},
        "WindowTitle": {"message": ""}})json";
    const std::pair<ApplicationMode, const char*> cases[] = {
        {PellarPackageDownloadMode, "Downloading Studio (Studio)"},
        {ESDUpdateMode, "Updater"},            // no "{0}": as it stands
        {ESDUninstallMode, "Remove Studio"},
        {ESDSuiteMode, "Studio"},              // empty template: the name
    };
    for (const auto& [mode, title] : cases) {
        auto titled = make(mode, false);
        // Returns true once the dictionary JSON has been read.
        ASSERT_TRUE(titled->mapLocaleResource(dictionary));
        EXPECT_EQ(titled->getMainWindowTitle(), title) << mode;
    }
    // The window is shown with that title once the page is ready.
    auto shown = make(ESDUninstallMode, false);
    shown->mapLocaleResource(dictionary);
    shown->handleMessageFromView("documentReady", "");
    // The title is worked out from the dictionary and product name and passed to showMainWindow
    // when the page becomes ready.
    EXPECT_EQ(host.windowTitle, "Remove Studio");
}

// The content page's address carries every value whole, percent-encoded.
TEST_F(OptionScreens, ContentAddressCarriesEachValueWhole) {
    // Each character here would cut or change a value in a query string built without encoding,
    // and the literal percent sequence must come back as typed.
    const std::string name = "Tom & Jerry=1 #2 %41 + more";
    products.setName(name);
    addProduct("PR&DA", "1.2", "linux64");
    for (ApplicationMode mode : {ESDProductMode, PellarPackageDownloadMode}) {
        SCOPED_TRACE(mode);
        auto view = make(mode, false);
        view->handleMessageFromView("documentReady", "");
        const std::string url = ParseJson(host.page.front().second)["contentURL"].asString();
        const size_t q = url.find('?');
        ASSERT_NE(q, std::string::npos) << url;
        std::map<std::string, std::string> query;
        std::vector<std::string> parts;
        // Splitting on "&" and decoding each value only returns the whole name if every "&", "=",
        // "#", "%" and "+" inside it was percent-encoded.
        StringUtils::SplitStrings(parts, url.substr(q + 1), "&");
        for (const auto& part : parts) {
            const size_t eq = part.find('=');
            ASSERT_NE(eq, std::string::npos) << part;
            std::string value = part.substr(eq + 1);
            ASSERT_TRUE(StringUtils::GetURLDecodedString(value)) << part;
            query[part.substr(0, eq)] = value;
        }
        // The key is packageName in download mode and productName otherwise.
        EXPECT_EQ(query[mode == PellarPackageDownloadMode ? "packageName" : "productName"], name) << url;
        if (mode == ESDProductMode) {
            EXPECT_EQ(query["qadraCode"], "PR&DA") << url;
        }
        host.page.clear();
    }
}

// Sign-in: the identity pages' final addresses are intercepted by the configured prefix.
class SignInScreens : public OptionScreens {
protected:
    static constexpr const char* kPrefix = "https://id.example.test/done/";
    // The setting is a member, so it is in place for as long as the fixture and every view it
    // makes exist.
    tavix::platform::ScopedSetting prefixSetting{"signin_intercept_prefix", kPrefix};
    // Builds an address under the intercept prefix, as the identity pages' final redirect would
    // arrive.
    std::string at(const std::string& rest) const { return kPrefix + rest; }
    // Builds messageData XML the way the workflow sends it. The tests use it both for input and
    // for the exact data the mediator must send back.
    static std::string request(const std::map<std::string, std::string>& values) {
        std::string data;
        getMessageXMLForData(data, values);
        return data;
    }
    static std::string errorType(const std::string& type) { return request({{"errorType", type}}); }
};

// The query parameters are matched by their whole key; a short address never reads past its end.
TEST_F(SignInScreens, BrowserAndEmbeddedResultsAreReadAsWholeParameters) {
    struct Case {
        bool browser;
        std::string rest;
        Messages expected;
    };
    // Keys only match whole. "code" and "device_token" are found in any position. "user_cancelled"
    // maps to browserSignInFail and any other error maps to networkError. "errorcode", "xcode" and
    // "my_device_token" match nothing, so a browser result is an error and an embedded one
    // completes with an empty token, as does an address with no query at all.
    const Case cases[] = {
        {true, "?code=abc&state=x", {{"browserSignInComplete", request({{"code", "abc"}})}}},
        {true, "?state=x&code=abc", {{"browserSignInComplete", request({{"code", "abc"}})}}},
        {true, "?error=user_cancelled", {{"browserSignInError", errorType("browserSignInFail")}}},
        {true, "?error=user_cancelled&state=x", {{"browserSignInError", errorType("browserSignInFail")}}},
        {true, "?error=access_denied", {{"browserSignInError", errorType("networkError")}}},
        {true, "?errorcode=7&xcode=9", {{"browserSignInError", errorType("networkError")}}},
        {true, "", {{"browserSignInError", errorType("networkError")}}},
        {false, "?device_token=T&x=1", {{"signInComplete", request({{"deviceToken", "T"}})}}},
        {false, "?my_device_token=T", {{"signInComplete", request({{"deviceToken", ""}})}}},
        {false, "", {{"signInComplete", request({{"deviceToken", ""}})}}},
    };
    auto view = make(ESDProductMode);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        gToWorkflow.clear();
        host.page.clear();
        host.views.clear();
        if (c.browser)
            workflow(*view, "showBrowserAuridScreen",
                     request({{"auridScreenURL", "https://id.example.test/wait"},
                              {"auridBrowserURL", "https://id.example.test/login"}}));
        else
            workflow(*view, "showAuridScreen", request({{"loginURL", "https://id.example.test/login"}}));
        // In browser mode the sign-in view loads the waiting page while the login address goes to
        // the browser; in embedded mode the sign-in view loads the login page.
        EXPECT_EQ(host.auridLoads.back(), c.browser ? "https://id.example.test/wait" : "https://id.example.test/login");
        EXPECT_EQ(pageNames(), (std::vector<std::string>{"showSpinnerScreen"}));
        // A load outside the prefix brings the sign-in view forward.
        view->handleAuridLoadComplete("https://id.example.test/login");
        EXPECT_EQ(host.views.back(), "aurid");
        // An intercepted address returns to the main view and sends exactly one result to the
        // workflow.
        view->handleAuridLoadComplete(at(c.rest));
        EXPECT_EQ(host.views.back(), "main");
        EXPECT_EQ(gToWorkflow, c.expected);
    }
    // Each of the seven browser cases opened the login page in the browser once, without
    // parameters.
    EXPECT_EQ(host.opened, std::vector<std::string>(7, "https://id.example.test/login"));
}

TEST_F(SignInScreens, FailuresAndTheBrowserThatCannotStart) {
    auto view = make(ESDProductMode);
    // A browser address that is not a web address is never opened.
    workflow(*view, "showBrowserAuridScreen", request({{"auridScreenURL", "https://id.example.test/wait"},
                                                       {"auridBrowserURL", "file:///etc/passwd"}}));
    EXPECT_TRUE(host.opened.empty());
    EXPECT_TRUE(host.auridLoads.empty());
    // The refused browser address is reported as a failed browser sign-in, and the waiting page is
    // not loaded.
    EXPECT_EQ(gToWorkflow, (Messages{{"browserSignInError", errorType("browserSignInFail")}}));

    // A failed sign-in view reports once and ignores its later loads until the next request.
    const std::pair<int, std::string> failures[] = {{1, "proxyError"}, {2, "networkError"}, {3, "networkError"}};
    for (const auto& [type, expected] : failures) {
        gToWorkflow.clear();
        workflow(*view, "showAuridScreen", request({{"loginURL", "https://id.example.test/login"}}));
        view->handleAuridLoadError(type, "https://id.example.test/login", type == 2 ? 401 : -1);
        // This intercepted result comes after the error and is ignored, so the error is the only
        // message in each round.
        view->handleAuridLoadComplete(at("?device_token=T"));
        EXPECT_EQ(gToWorkflow, (Messages{{"signInError", errorType(expected)}}));
    }
    EXPECT_TRUE(logHas("40 Ignoring handleLoadComplete as aurid html view is in error state"));

    // While the quit confirmation is shown a sign-in page does not take the window; declining shows it.
    workflow(*view, "showAuridScreen", request({{"loginURL", "https://id.example.test/login"}}));
    view->handleAuridLoadComplete("https://id.example.test/login");
    // Cancelling while the sign-in page is up asks for quit confirmation.
    view->handleCancelClick();
    EXPECT_EQ(host.page.back().first, "showQuitConfirmation");
    host.views.clear();
    // A sign-in load while the confirmation is shown leaves the views alone.
    view->handleAuridLoadComplete("https://id.example.test/login2");
    EXPECT_TRUE(host.views.empty());
    view->handleMessageFromView("quitConfirmationNoClicked", "");
    EXPECT_EQ(host.views.back(), "aurid");
}

TEST_F(SignInScreens, SignInWindowAndDelegation) {
    auto view = make(ESDProductMode);
    // The window title template gets the product name; "ConnectingTo" is given a template too, but
    // its {0} stays unfilled in the view arguments checked below.
    view->mapLocaleResource(R"({"WindowTitle": {"message": "Install {0}"}, "ConnectingTo": {"message": "Via {0}"}})");
    workflow(*view, "setProxyCredentials", request({{"proxyUserName", "u"}, {"proxyPassword", "p"}}));
    workflow(*view, "showAuridScreen", request({{"loginURL", "https://id.example.test/login"}}));
    // The redirect_uri value is percent-decoded into the address the new view opens. The proxy
    // credentials set above go with it.
    view->handleAuridLoadComplete(at("type3?redirect_uri=https%3A%2F%2Fidp.example.test%2Fsso%3Fa%3D1"));
    ASSERT_EQ(host.type3Views.size(), 1u);
    EXPECT_EQ(host.type3Views[0].substr(0, host.type3Views[0].find(" | Install")), "https://idp.example.test/sso?a=1");
    EXPECT_NE(host.type3Views[0].find(" | Install Studio | Via {0} | u:p"), std::string::npos);
    // A too short address is cut safely to an empty target.
    view->handleAuridLoadComplete(at("type3"));
    // The empty target leaves the joined record starting with the separator.
    EXPECT_EQ(host.type3Views.back().substr(0, 3), " | ");

    // The window shows on its first page, ignores 401 answers and hands the result over.
    gToWorkflow.clear();
    // The first page loaded in the window shows it, and a 401 error after it sends nothing.
    view->handleAuridType3LoadComplete("https://idp.example.test/sso");
    view->handleAuridType3LoadError(2, "https://idp.example.test/sso", 401);
    EXPECT_TRUE(gToWorkflow.empty());
    // The intercepted address hides the window and reports the token as a completed sign-in.
    view->handleAuridType3LoadComplete(at("?device_token=W"));
    EXPECT_EQ(host.type3Window, (std::vector<std::string>{"show", "hide"}));
    EXPECT_EQ(gToWorkflow, (Messages{{"signInComplete", request({{"deviceToken", "W"}})}}));

    // Closing it asks for a new sign-in, or reports the failure; later loads are ignored.
    const std::pair<bool, Messages> closes[] = {
        {false, {{"retryClicked", ""}}},
        {true, {{"signInError", errorType("networkError")}, {"signInError", errorType("networkError")}}},
    };
    for (const auto& [fail, expected] : closes) {
        // Each round opens a new window with a placeholder target. No page loads in it before the
        // close, so only "hide" is recorded.
        view->handleAuridLoadComplete(at("type3?redirect_uri=x"));
        gToWorkflow.clear();
        host.type3Window.clear();
        if (fail) view->handleAuridType3LoadError(2, "x", 500);
        view->handleAuridType3WindowClose();
        view->handleAuridType3LoadComplete(at("?device_token=late"));
        EXPECT_EQ(gToWorkflow, expected);
        EXPECT_EQ(host.type3Window, (std::vector<std::string>{"hide"}));
    }

    // Delegation: the internal address in the sign-in view, the external one in the browser (web only).
    host.auridLoads.clear();
    // The internal address is decoded and loaded in the sign-in view, and the external one opens
    // in the browser with parameters.
    view->handleAuridLoadComplete(at("delegation_start?internal_url=https%3A%2F%2Fin.example.test%2Fa%3Fb%3D1"
                                     "&external_url=https%3A%2F%2Fout.example.test%2Fc"));
    // The internal value is loaded as given, without a scheme check, while the javascript external
    // address is refused and never opened.
    view->handleAuridLoadComplete(at("delegation_start?internal_url=x&external_url=javascript%3Aalert(1)"));
    view->handleAuridLoadComplete(at("delegation_end?internal_url=https%3A%2F%2Fin.example.test%2Fend"));
    // An error with no address loads an empty one in the sign-in view, the last entry expected
    // below.
    view->handleAuridLoadComplete(at("delegation_error"));
    EXPECT_EQ(host.auridLoads,
              (std::vector<std::string>{"https://in.example.test/a?b=1", "x", "https://in.example.test/end", ""}));
    EXPECT_EQ(host.opened, (std::vector<std::string>{"https://out.example.test/c +params"}));
    EXPECT_EQ(host.broughtToFront, 2);
}

} // namespace
