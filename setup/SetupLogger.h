// The log of the Setup program: "Install.log" in the machine-wide installer log folder, the process-wide
// log function handed to the library and the engine, and the collection of warning, error and fatal
// lines that ends up in the summary block of the log and of "Summary.htm".
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

#include "utility/LogTargetDefault.h"
#include "utility/Logger.h"

// A file target that writes nothing (it is never registered either).
class LogTargetConsole : public tavix::LogTargetDefault {
public:
    explicit LogTargetConsole(const char* identifier) : tavix::LogTargetDefault(identifier) {}
    bool WriteStream(const char* text) override;
};

class SetupLogger {
public:
    SetupLogger();
    ~SetupLogger();
    SetupLogger(const SetupLogger&) = delete;
    SetupLogger& operator=(const SetupLogger&) = delete;

    void writeLog(int level, const char* source, const char* component, const char* text1, const char* text2,
                  const char* format, va_list* args);
    void collectMessage(int level, const char* format, va_list* args);
    void resetErrors();
    // Appends the summary block to `text`.
    void getSummary(std::string& text) const;

    tavix::Logger* logger() { return logger_.get(); }

    // Logs what the platform layer warned about before this log existed (a platform settings file
    // that was ignored), which would otherwise have gone nowhere.
    void logEarlyWarnings();

    // The folder of "Install.log" and of the engine's session record.
    static std::string logFolder();

private:
    static std::string formatMessage(const char* format, va_list* args);

    std::unique_ptr<tavix::LogTargetDefault> fileTarget_;
    std::unique_ptr<tavix::Logger> logger_;
    std::unique_ptr<LogTargetConsole> consoleTarget_;
    int warnings_ = 0;
    int errors_ = 0;
    int fatals_ = 0;
    std::string fatalText_;
    std::string errorText_;
    std::string warningText_;
};

// The process-wide log function of Setup (also handed to the engine): 0 when logged, 1 without a logger.
int setupLogMessage(int level, const char* source, const char* component, const char* text1, const char* text2,
                    const char* format, ...) __attribute__((format(printf, 6, 7)));

// Logs "Exit Code: N" followed by the summary block as one finished text, under the log lock, without
// collecting it; returns the same text for the summary file.
std::string setupLogExitCode(int exitCode);

// Clears the collected error lines (warnings and fatal lines stay), under the log lock.
void setupResetErrors();

// printf-style formatting into at most 4,095 characters.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The program's own lines: source "ROVoder", the class name as component, two empty texts.
#define SETUP_LOG(level, component, ...) setupLogMessage(level, "ROVoder", component, "", "", __VA_ARGS__)
