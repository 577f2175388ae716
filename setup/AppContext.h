// The process context of the Setup program: it owns the command line, the exit code, the log, the finish
// event on which the main thread waits, the engine binding and the pipe link.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "setup/IPCInterface.h"
#include "setup/PIMHelperInterface.h"
#include "setup/SetupLogger.h"
#include "utility/CommandLineParser.h"
#include "utility/EventUtils.h"

class AppContext {
public:
    static AppContext* getInstance();
    ~AppContext();

    void setArgs(int argc, char** argv);
    void run();
    void finish();
    // Sets the finish event; any thread, any number of times.
    void signalFinish();

    bool isCommandLineMode() const;
    void resetErrors();
    void logExitCode();
    // Writes "Summary.htm" into `folder` ("/tmp" for an empty folder or exactly ".") as
    // tavix::platform::WriteFileInFolder does: no link followed, only over a regular file, and as root
    // in a folder others can write only over its own earlier file. A folder the client named must
    // belong to the client's account (the owner of the client's FIFO); "/tmp" is taken as it is. A
    // refusal is logged, not reported.
    void writeSummaryFile(const std::string& folder);
    // The pipe link broke (a read error or a frame the link's format does not allow) rather than being
    // ended by the client: the run is not a success, so an exit code still 0 becomes 1, also when a
    // later record would set 0.
    void noteBrokenLink();

    int exitCode() const { return exitCode_.load(); }
    void setExitCode(int code) { exitCode_.store(code); }

    TavixUtils::CommandLineParser& parser() { return parser_; }
    PIMHelperInterface& engine() { return *engine_; }
    IPCInterface& ipc() { return *ipc_; }
    SetupLogger& logger() { return *logger_; }

private:
    AppContext();

    int argc_ = 0;
    char** argv_ = nullptr;
    TavixUtils::CommandLineParser parser_;
    std::atomic<int> exitCode_{0};
    std::atomic<bool> linkBroken_{false};
    std::unique_ptr<SetupLogger> logger_;
    Tavix_Event_t finishEvent_ = nullptr;
    std::unique_ptr<PIMHelperInterface> engine_;
    std::unique_ptr<IPCInterface> ipc_;
};

// The folder that holds the program (the place of "KSPIM.dylib" and of the crash reporter).
std::string ProgramFolder();

// Loads and starts the crash reporter in pipe mode; false when it is not started.
bool initCrashReporter(int argc, char** argv);
