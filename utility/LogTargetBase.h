// The abstract base of every log target. A target is registered with tavix::LoggingCore under its
// identifier, filters by level, formats each line and writes it; it serialises its own writes.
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
    LogTargetBase() = default;
    LogTargetBase(const LogTargetBase&) = delete;
    LogTargetBase& operator=(const LogTargetBase&) = delete;

    // Virtual operations in their fixed order; a derived target may add operations after logHeader.
    virtual bool SetStreamHandle(FILE*& stream) = 0;
    virtual ~LogTargetBase() = default;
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

protected:
    std::string identifier_;
    int logLevel_ = INFO;

private:
    mutable std::mutex refMutex_;
    int refCount_ = 0;
};

} // namespace tavix
