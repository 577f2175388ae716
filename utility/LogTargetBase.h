// The abstract base of every log target. A target is registered with tavix::LoggingCore under its
// identifier, filters by level, formats each line and writes it; it serialises its own writes.
//
// The base also holds what every file target shares: the log file's name and path, the stream, the
// level (which marker files may lower when it is set) and the enabled/registered flags. The file target
// itself is tavix::LogTargetDefault (utility/LogTargetDefault.h).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "utility/Logger.h"

namespace tavix {

struct stLogHeader;

class LogTargetBase {
public:
    // Defaults of setDefaultValues, without the marker lookup: a target that honours marker files
    // (tavix::LogTargetDefault) runs setLogLevel itself when it is constructed.
    LogTargetBase();
    LogTargetBase(const LogTargetBase&) = delete;
    LogTargetBase& operator=(const LogTargetBase&) = delete;

    // Virtual operations in their fixed order; a derived target may add operations after logHeader.
    virtual bool SetStreamHandle(FILE*& stream) = 0;
    // Closes the stream.
    virtual ~LogTargetBase();
    virtual bool onRegisterTarget() = 0;
    virtual bool onUnregisterTarget() = 0;
    // timeMs: milliseconds since the Unix epoch, 0 for now. args may be null (no arguments); a target
    // that consumes it works on its own copy. multiProcess asks to serialise with other processes.
    virtual bool writeLog(int level, const char* sessionId, const char* domain, const char* subDomain,
                          const char* component, const char* text1, const char* text2, const char* format,
                          va_list* args, uint64_t timeMs, bool multiProcess) = 0;
    virtual void logHeader(int level, const char* sessionId, const char* domain, const char* subDomain,
                           const char* component, const stLogHeader* header, bool multiProcess) = 0;

    bool setIdentifier(const char* identifier);
    const std::string& getIdentifier() const { return identifier_; }

    void incrementRefCount();
    void decrementRefCount();
    int getRefCount() const;

    virtual int getLogLevel() const { return logLevel_; }

    // Separator " | ", file name "Tavix.log", empty path, enabled, not registered, level INFO; then
    // setLogLevel(INFO), so marker files apply.
    void setDefaultValues();

    // Chooses the log file. A null or empty name keeps the current one; a name with a path separator
    // disables the target. An empty folder means the default folder (the user log folder +
    // "/Lumivex/OLV", created when missing and given to the console user); a given folder is used as it
    // is and must exist. A registered target reopens its stream at once; an unregistered one creates the
    // file. Returns the new enabled flag.
    bool setLogFile(const char* fileName, const char* folder);

    // Sets the level, then lets marker files in the console user's log folder lower it: the log's own
    // name with the extension "trace" (10) or "debug" (20), then "osu.trace" (10) and "osu.debug" (20);
    // the first that exists decides. Only existence counts.
    void setLogLevel(int level);

    const std::string& getLogFileName() const { return fileName_; }
    // The folder before setLogFile, the full path of the log file after it.
    const std::string& getLogPath() const { return path_; }
    bool isEnabled() const { return enabled_; }
    bool isRegistered() const { return registered_; }

protected:
    std::string identifier_;
    std::string separator_ = " | ";
    std::string fileName_ = "Tavix.log";
    std::string path_;
    int logLevel_ = INFO;
    FILE* stream_ = nullptr;
    bool enabled_ = true;
    bool registered_ = false;

private:
    mutable std::mutex refMutex_;
    int refCount_ = 0;
};

} // namespace tavix
