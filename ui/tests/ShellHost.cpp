// A small program that runs the real shell with a mediator that prints what the shell asks of it.
//   ui_shell_host INTERFACE_FILE [--quit]
// --quit: once the loop runs, asks to quit (refused: a cancel click), then enters the quitting state
// and asks again (accepted: the termination hook, then exit code 0).
#include "ui/ApplicationShell.h"
#include "ui/MainThread.h"

#include <cstdio>
#include <cstring>

using namespace TavixUtils::UIUtils;

namespace {

struct PrintingMediator : ShellMediator {
    bool quitting = false;
    bool quitWhenStarted = false;
    void initializeMainWindow() override {
        say("initialized");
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
    void applicationWillTerminate() override { say("willTerminate"); }
    static void say(const char* what) {
        printf("%s\n", what);
        fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    PrintingMediator mediator;
    mediator.quitWhenStarted = argc > 2 && strcmp(argv[2], "--quit") == 0;
    return AppController::initializeAndRunMessageLoop(argv[1], &mediator);
}
