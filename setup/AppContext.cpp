#include "setup/AppContext.h"

#include <cstring>

#include "platform/FolderFileWrite.h"
#include "platform/LoadableCode.h"
#include "utility/FileUtils.h"
#include "utility/NativeLibrary.h"

namespace {

constexpr const char* kEngineLibraryName = "KSPIM.dylib";
constexpr const char* kCrashReporterPath = "OrlexCrashReporter.framework/OrlexCrashReporter";
constexpr const char* kSetupVersion = "5.7.0.1307";
constexpr int kPipeSetupFailed = 1;
// The generic failure of a run whose pipe link broke.
constexpr int kLinkBroken = 1;
constexpr const char* kSummaryFileName = "Summary.htm";

} // namespace

std::string ProgramFolder() {
    std::string path;
    TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kSelfPath, path);
    TavixUtils::FileUtils::GetParentDirectory(path);
    return path;
}

AppContext* AppContext::getInstance() {
    static AppContext instance;
    return &instance;
}

AppContext::AppContext()
    : engine_(std::make_unique<PIMHelperInterface>()), ipc_(std::make_unique<IPCInterface>()) {
    finishEvent_ = TavixUtils::EventUtils::CreateEvnt();
    logger_ = std::make_unique<SetupLogger>();
    SETUP_LOG(tavix::INFO, "AppContext", "************************* START Orlex Setup *************************");
    SETUP_LOG(tavix::INFO, "AppContext", "Orlex Setup Version: %s", kSetupVersion);
    logger_->logEarlyWarnings();
}

AppContext::~AppContext() {
    SETUP_LOG(tavix::INFO, "AppContext", "*************************  END Orlex Setup  *************************");
    logger_.reset();
    ipc_.reset();
    engine_.reset();
}

void AppContext::setArgs(int argc, char** argv) {
    argc_ = argc;
    argv_ = argv;
}

bool AppContext::isCommandLineMode() const { return !parser_.isArgumentPresent("pipeName"); }

void AppContext::run() {
    parser_.parseCommandLineArguments(argc_, argv_);

    std::string enginePath = ProgramFolder();
    TavixUtils::FileUtils::AppendPath(enginePath, kEngineLibraryName);
    engine_->load(enginePath);

    std::string pipeName;
    if (parser_.getValueForArgument("pipeName", pipeName)) {
        ipc_->setPipeName(pipeName);
        if (!ipc_->init()) {
            // No client can be served: the run failed.
            setExitCode(kPipeSetupFailed);
            signalFinish();
        }
    } else {
        engine_->runCommandLineMode();
    }

    int rc = TavixUtils::EventUtils::WaitforEvent(finishEvent_, -1);
    if (rc != 0) SETUP_LOG(tavix::ERROR, "AppContext", "WaitforEvent returned error = %d", rc);
}

void AppContext::signalFinish() { TavixUtils::EventUtils::SetEvnt(finishEvent_); }

void AppContext::resetErrors() { setupResetErrors(); }

void AppContext::logExitCode() { setupLogExitCode(exitCode_.load()); }

void AppContext::writeSummaryFile(const std::string& folder) {
    std::string path = folder;
    // A folder the client named is written only when it is the client's own: the account that owns the
    // client's FIFO (root's folder for a root client), so nobody gets a file made where they cannot write.
    uid_t owner = ipc_->clientUid();
    if (path.empty() || path == ".") {
        TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kTemp, path);
        owner = static_cast<uid_t>(-1);
    }
    std::string content = "<PRE>" + setupLogExitCode(exitCode_.load()) + "</PRE>";
    // The folder comes from the client (or is the shared temporary folder): never through a link, only
    // over a regular file, and as root only our own earlier file in a folder others can write.
    std::string why;
    if (!tavix::platform::WriteFileInFolder(path, kSummaryFileName, content, 0644, why, owner))
        SETUP_LOG(tavix::INFO, "AppContext", "%s not written: %s", kSummaryFileName, why.c_str());
}

void AppContext::noteBrokenLink() {
    linkBroken_ = true;
    int success = 0;
    exitCode_.compare_exchange_strong(success, kLinkBroken);
}

void AppContext::finish() {
    logExitCode();
    ipc_->close();
    engine_->unload();
    // Records of sessions ended by the unload may have set 0 again.
    if (linkBroken_) noteBrokenLink();
    TavixUtils::EventUtils::DestroyEvent(finishEvent_);
    finishEvent_ = nullptr;
}

bool initCrashReporter(int argc, char** argv) {
    TavixUtils::CommandLineParser parser;
    parser.parseCommandLineArguments(argc, argv);
    if (!parser.isArgumentPresent("pipeName")) return false;

    std::string path = ProgramFolder();
    TavixUtils::FileUtils::AppendPath(path, kCrashReporterPath);
    std::string why;
    if (!tavix::platform::CheckLoadableCode(path, why)) return false;
    TavixUtils::NativeLibrary library;
    if (!library.loadLibraryWithPath(path)) return false;
    using InitializeFn = void (*)(int, int, int);
    using ShowOnlyOnceFn = void (*)();
    auto initialize = reinterpret_cast<InitializeFn>(library.getMethodHandle("OrlexCrashReporterInitialize"));
    if (!initialize) return false;
    initialize(0, 0, 1);
    if (auto showOnlyOnce = reinterpret_cast<ShowOnlyOnceFn>(library.getMethodHandle("OrlexCrashReporterShowOnlyOnce")))
        showOnlyOnce();
    return true;
}
