/*
 * Writes Setup's log to "Install.log" through the tavix logger and keeps the warning, error and
 * fatal lines for a summary. The constructor publishes the object as gSetupLogger under the log
 * lock and installs setupLogMessage as the library's log function. The destructor undoes both
 * before unregistering the targets. Each free function takes the same lock and checks
 * gSetupLogger, so calls made with no logger alive are dropped rather than reaching a destroyed
 * object.
 */
#include "setup/SetupLogger.h"

#include <cstdio>
#include <mutex>

#include "platform/Folders.h"
#include "platform/PlatformSettings.h"
#include "utility/FileUtils.h"

namespace {

// The log lock: serialises writing and collecting over every thread of the process.
std::mutex& LogLock() {
    // A function-local static exists from its first call, even when logging starts before other
    // statics of the process are built.
    static std::mutex lock;
    return lock;
}

// Read and written only under the log lock; null outside a SetupLogger's lifetime.
SetupLogger* gSetupLogger = nullptr;

constexpr const char* kNewline = "\n";
constexpr const char* kIdentifier = "ROVoder";
constexpr const char* kInstallerLogFolder = "/Library/Logs/Orlex/Installers";
constexpr const char* kLogFileName = "Install.log";

} // namespace

bool LogTargetConsole::WriteStream(const char*) { return true; }

std::string SetupLogger::logFolder() { return tavix::platform::MapSystemPath(kInstallerLogFolder); }

SetupLogger::SetupLogger()
    : fileTarget_(std::make_unique<tavix::LogTargetDefault>(kIdentifier)),
      logger_(std::make_unique<tavix::Logger>(kIdentifier, "", kIdentifier, kIdentifier, "")),
      consoleTarget_(std::make_unique<LogTargetConsole>(kIdentifier)) {
    std::string folder = logFolder();
    // The folder must exist before the file target opens "Install.log" in it.
    TavixUtils::FileUtils::CreateDirectoryAtPathEx(folder);
    fileTarget_->setLogFile(kLogFileName, folder.c_str());
    // Markers named after the program's own log count too.
    fileTarget_->setLogLevel(tavix::INFO);
    tavix::LoggingCore::getInstance()->registerTarget(fileTarget_.get());
    consoleTarget_->setLogFile(kLogFileName, folder.c_str());
    std::string sessionId;
    tavix::LoggingCore::generateSessionId(sessionId);
    logger_->setSessionId(sessionId.c_str());
    {
        std::lock_guard<std::mutex> lock(LogLock());
        // Published under the lock, so a logging thread sees either no logger or a fully built
        // one.
        gSetupLogger = this;
    }
    // Installed last, after the session id is set, so the first library message finds everything
    // ready.
    TavixUtils::SetLogger(&setupLogMessage, nullptr);
}

SetupLogger::~SetupLogger() {
    // Removed first, so no library message reaches this object while it is being torn down.
    TavixUtils::SetLogger(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(LogLock());
        gSetupLogger = nullptr;
    }
    tavix::LoggingCore::getInstance()->unregisterTarget(fileTarget_.get());
    tavix::LoggingCore::getInstance()->unregisterTarget(consoleTarget_.get());
}

void SetupLogger::logEarlyWarnings() {
    std::string warning = tavix::platform::PlatformSettings::instance().fileWarning();
    if (!warning.empty()) setupLogMessage(tavix::WARN, "ROVoder", "PlatformSettings", "", "", "%s", warning.c_str());
}

void SetupLogger::writeLog(int level, const char* source, const char* component, const char*, const char* text2,
                           const char* format, va_list* args) {
    logger_->setSubDomain(source ? source : "");
    logger_->setComponent(component ? component : "");
    // A copy is consumed, leaving the caller's list untouched. Without a list the format is
    // already finished text, so it goes in as a "%s" argument and any '%' inside prints literally.
    if (args) {
        va_list copy;
        va_copy(copy, *args);
        logger_->logit(level, text2, source, format, copy);
        va_end(copy);
    } else {
        logger_->log(level, text2, source, "%s", format);
    }
}

std::string SetupLogger::formatMessage(const char* format, va_list* args) {
    if (!format) return {};
    // With a list, output is cut at 4,094 characters plus the terminator.
    if (!args) return format;
    char buffer[4095];
    va_list copy;
    va_copy(copy, *args);
    vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    return buffer;
}

void SetupLogger::collectMessage(int level, const char* format, va_list* args) {
    std::string* text = nullptr;
    const char* prefix = nullptr;
    switch (level) {
    // Each case picks its text, prefix and counter together. For example, WARN with "disk %d" and
    // 3 appends "\nWARN: disk 3". Other levels are neither counted nor kept.
    case tavix::WARN: text = &warningText_, prefix = "WARN: ", ++warnings_; break;
    case tavix::ERROR: text = &errorText_, prefix = "ERROR: ", ++errors_; break;
    case tavix::FATAL: text = &fatalText_, prefix = "FATAL: ", ++fatals_; break;
    default: return;
    }
    *text += kNewline;
    *text += prefix;
    *text += formatMessage(format, args);
}

void SetupLogger::resetErrors() {
    errorText_.clear();
    errors_ = 0;
}

void SetupLogger::getSummary(std::string& text) const {
    text += kNewline;
    text += "-------------------------------------- Summary --------------------------------------";
    text += kNewline;
    text += " - " + std::to_string(fatals_) + " fatal error(s), " + std::to_string(errors_) + " error(s), " +
            std::to_string(warnings_) + " warnings(s) ";
    text += kNewline;
    text += fatalText_;
    text += errorText_;
    text += warningText_;
    text += kNewline;
    // Fatal lines come first, then errors, then warnings, each in the order collected, closed by a
    // rule of 85 dashes.
    text += std::string(85, '-');
    text += kNewline;
}

void setupResetErrors() {
    std::lock_guard<std::mutex> lock(LogLock());
    if (gSetupLogger) gSetupLogger->resetErrors();
}

int setupLogMessage(int level, const char* source, const char* component, const char* text1, const char* text2,
                    const char* format, ...) {
    // One lock over writing and collecting keeps two threads' lines from interleaving in the file
    // or the collected text.
    std::lock_guard<std::mutex> lock(LogLock());
    if (!gSetupLogger) return 1;
    va_list args;
    va_start(args, format);
    gSetupLogger->writeLog(level, source, component, text1, text2, format, &args);
    va_end(args);
    // The list is started again after va_end so collectMessage reads from the first variadic
    // argument.
    va_start(args, format);
    gSetupLogger->collectMessage(level, format, &args);
    va_end(args);
    return 0;
}

std::string setupLogExitCode(int exitCode) {
    std::lock_guard<std::mutex> lock(LogLock());
    std::string text = "Exit Code: " + std::to_string(exitCode);
    if (!gSetupLogger) return text;
    gSetupLogger->getSummary(text);
    // A null list writes the finished text literally, and bypassing collectMessage keeps the
    // summary out of its own counts.
    gSetupLogger->writeLog(tavix::INFO, "ROVoder", "AppContext", "", "", text.c_str(), nullptr);
    return text;
}

std::string formatString(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    // Output longer than 4,095 characters is truncated.
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}
