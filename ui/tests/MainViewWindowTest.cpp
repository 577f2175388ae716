// The main view mediator in a real window and page (under Xvfb): the page's "documentReady" brings
// "initialize" to the page and "UILoaded" to the workflow; workflow messages reach the page through the
// main thread; an engine error becomes the page's alert and the page's Retry reaches the workflow; an
// address that is not a web address is refused; "quit" ends the application through the termination
// work and exit 0, and a later workflow message is dropped. The test page echoes every native message.
#include "core/CoreLog.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "testing/TestSupport.h"
#include "ui/ApplicationShell.h"
#include "ui/ViewMediatorWindow.h"
#include "ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace TavixUtils::UIUtils;

namespace {

using Messages = std::vector<std::pair<std::string, std::string>>;
Messages gToWorkflow;
std::vector<std::string> gLog;

void Deliver(MessageTarget target, const std::string& envelope) {
    std::string name, data;
    if (MessageGateway::ParseEnvelope(envelope, name, data) && target == WORKFLOW) gToWorkflow.emplace_back(name, data);
}

int RecordLog(int, const char*, const char*, const char*, const char*, const char* format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gLog.emplace_back(line);
    return 0;
}

bool Has(const Messages& messages, const std::string& name) {
    for (const auto& [n, d] : messages)
        if (n == name) return true;
    return false;
}

bool Logged(const std::string& text) {
    for (const auto& line : gLog)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(MainViewWindow, PageAndWorkflowMeetThroughTheMediator) {
    gToWorkflow.clear();
    gLog.clear();
    kLogMessageFnPtr = RecordLog;
    testing_support::TempDir dir("tavix-ui-mediator");
    ViewMediatorBase::SetTempBaseFolder(dir.path());
    const std::string folder = ViewMediatorBase::getTempLocation();
    {
        std::ifstream in(TAVIX_UI_TESTS_DIR "/mediator_page/main.html");
        std::ofstream out(folder + "/main.html");
        out << in.rdbuf();
    }
    ASSERT_EQ(mkdir((folder + "/Dictionary").c_str(), 0700), 0);
    {
        // The dictionary as the page's files are stored: UTF-16 with a byte-order mark.
        const std::string json = R"({"Select":{"message":"Select"}})";
        std::ofstream out(folder + "/Dictionary/en_US.json", std::ios::binary);
        out << '\xFF' << '\xFE';
        for (char c : json) out << c << '\0';
    }

    MessageGateway gateway;
    gateway.initialize("", Deliver);
    std::atomic<int> terminations{0};
    ViewMediatorWindow view(&gateway, nullptr, ESDProductMode, nullptr, nullptr, "", [&] { ++terminations; });
    ASSERT_TRUE(view.mapResources());
    EXPECT_EQ(view.getLocalizationStringForKey("Select"), "Select");
    std::string error;
    auto controller = AppController::load(TAVIX_UI_SOURCE_DIR "/resources/Application.ui", &view, error);
    ASSERT_TRUE(controller) << error;
    std::vector<int> exits;
    controller->setExitFunctionForTesting([&](int code) { exits.push_back(code); });
    AppController::setCurrentForTesting(controller.get());
    controller->applicationDidFinishLaunching();

    ASSERT_TRUE(ui_test::SpinUntil([] { return Has(gToWorkflow, "UILoaded"); })) << "the page never got ready\n"
                                                                                 << testing::PrintToString(gLog);
    EXPECT_TRUE(ui_test::SpinUntil([] { return Logged("Message: 'pageReceived' MessageData: '{\"name\":\"initialize\""); }));
    EXPECT_TRUE(ui_test::SpinUntil([] { return Logged("Refused to open an address that is not http or https"); }));

    // The workflow's thread reports an engine error; the page shows it and answers Retry.
    std::string data;
    getMessageXMLForError(data, 113, true, "", "");
    std::thread workflow([&] { view.handleMessage("viZadavivEzror", data); });
    workflow.join();
    EXPECT_TRUE(ui_test::SpinUntil([] { return Has(gToWorkflow, "retryClicked"); }));
    EXPECT_TRUE(Logged("ProductInstallationgenericHTTPError"));
    EXPECT_FALSE(view.errorAlertState().shown);

    // "quit": the quitting screen, then the application ends through the termination work and exit 0;
    // a workflow message after it is dropped.
    std::thread quit([&] {
        view.handleMessage("quit", "");
        view.handleMessage("showMainScreen", "");
    });
    quit.join();
    EXPECT_TRUE(ui_test::SpinUntil([&] { return terminations.load() == 1; }));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(Logged("Send message to view. Message: 'showQuittingScreen'"));
    EXPECT_TRUE(Logged("UI not loaded. Message: 'showMainScreen'"));

    view.mainView().deleteHtmlView();
    AppController::setCurrentForTesting(nullptr);
    ui_test::SpinFor(std::chrono::milliseconds(50));
    kLogMessageFnPtr = nullptr;
    ViewMediatorBase::SetTempBaseFolder("");
}

} // namespace
