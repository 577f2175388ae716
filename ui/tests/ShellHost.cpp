// A small program that runs the real shell with a mediator that prints what the shell asks of it.
//   ui_shell_host INTERFACE_FILE [--quit] [--settings=FILE] [--page=URL] [--testerSocket=PATH]
// --quit: once the loop runs, asks to quit (refused: a cancel click), then enters the quitting state
//   and asks again (accepted: the termination hook, then exit code 0).
// --choose=START: once the page is ready, a worker thread asks for a folder starting at START and
//   prints "chosen PATH CODE RESULT".
// --settings: the platform settings file to use. --page: shows the page in the main window's view:
//   page messages are printed, "documentReady" shows the window and answers with "initialize"; the
//   page test library is loaded from the kOrlexCommon folder and given the view as "main".
#include "platform/PlatformSettings.h"
#include "ui/ApplicationShell.h"
#include "ui/HTMLViewProxyManager.h"
#include "ui/HTMLViewTester.h"
#include "ui/HtmlView.h"
#include "ui/InstallFolderChooser.h"
#include "ui/MainThread.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

using namespace TavixUtils::UIUtils;

namespace {

// Quotes, a line break and a closing script tag, as a page must receive them.
const char* const kInitializeData = "{\"text\":\"say \\\"hi\\\"\",\"html\":\"</script>\"}\nline two";

struct PrintingMediator : ShellMediator {
    bool quitting = false;
    bool quitWhenStarted = false;
    std::string page;
    std::string chooseFrom;  // --choose=START: ask for a folder from a worker thread once the page is ready
    std::thread chooser;
    int argc = 0;
    char** argv = nullptr;
    HtmlView view;
    HTMLViewTester tester;

    void initializeMainWindow() override {
        say("initialized");
        if (!page.empty()) {
            HtmlViewInitData d;
            d.parentView = AppController::current()->mainView();
            d.url = page;
            d.context = this;
            d.messageCallback = [](const std::string& n, const std::string& data, void* c) {
                auto* self = static_cast<PrintingMediator*>(c);
                printf("message %s %s\n", n.c_str(), data.c_str());
                fflush(stdout);
                if (n == "documentReady") {
                    ShowMainWindowAndWait("Host Window");
                    self->view.sendMessageToView("initialize", kInitializeData);
                    if (!self->chooseFrom.empty() && !self->chooser.joinable()) {
                        self->chooser = std::thread([self] {
                            std::string path = self->chooseFrom, code;
                            bool ok = getSelectedFolder(path, code, "Choose", nullptr);
                            printf("chosen %s %s %d\n", path.c_str(), code.c_str(), ok ? 1 : 0);
                            fflush(stdout);
                        });
                    }
                }
                return true;
            };
            view.createHtmlView(d);
            say(tester.load(argc, argv) ? "tester loaded" : "no tester");
            tester.registerHTMLView("main", &view);
        }
        if (quitWhenStarted) {
            QuitApplication();
            PostToMainThread([this] {
                quitting = true;
                QuitApplication();
            });
        }
    }
    void handleCancelClick() override { say("cancel"); }
    void handleAuridType3WindowClose() override { say("type3Close"); }
    bool isViewInQuittingState() override { return quitting; }
    std::string getLocalizationStringForKey(const std::string&) override { return {}; }
    ~PrintingMediator() override {
        if (chooser.joinable()) chooser.join();
    }
    void applicationWillTerminate() override {
        view.deleteHtmlView();
        say("willTerminate");
    }
    static void say(const char* what) {
        printf("%s\n", what);
        fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HTMLViewProxyManager::setWebProcessExtensionFolder(TAVIX_WEB_PROCESS_FOLDER);  // outside the bundle
    PrintingMediator mediator;
    mediator.argc = argc;
    mediator.argv = argv;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quit") mediator.quitWhenStarted = true;
        else if (a.rfind("--settings=", 0) == 0) tavix::platform::PlatformSettings::instance().useFile(a.substr(11));
        else if (a.rfind("--page=", 0) == 0) mediator.page = a.substr(7);
        else if (a.rfind("--choose=", 0) == 0) mediator.chooseFrom = a.substr(9);
    }
    return AppController::initializeAndRunMessageLoop(argv[1], &mediator);
}
