// Logger front end, the process-wide target registry and the library's log sinks.
//
// A tavix::Logger carries the texts that identify its lines and turns each call into one request to
// tavix::LoggingCore, which hands it to every target registered under the logger's identifier.
// tavix::Logger's table of virtual operations is shared with code outside the programs (engine
// libraries log through it): its fourteen entries, their order and the absence of a virtual
// destructor are a binary interface and must not change.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <pthread.h>
#include <string>
#include <vector>

namespace tavix {

enum Log_Level : int {
    TRACE = 10,
    DEBUG = 20,
    INFO = 30,
    WARN = 40,
    ERROR = 50,
    FATAL = 60,
    NONE = 70,
};

// The level's printed name, "ALL" for a value outside the list.
const char* logLevelName(int level);

class LoggingCore;

class Logger {
public:
    Logger(const char* identifier, const char* sessionId, const char* domain, const char* subDomain,
           const char* component);
    explicit Logger(const char* identifier);
    // Not virtual on purpose (see above); owners delete a logger through its concrete type.
    ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool setSessionId(const char* text);
    bool setSubDomain(const char* text);
    bool setComponent(const char* text);

    const std::string& sessionId() const { return sessionId_; }
    const std::string& domain() const { return domain_; }
    const std::string& subDomain() const { return subDomain_; }
    const std::string& component() const { return component_; }
    const std::string& identifier() const { return identifier_; }

    // The fourteen virtual operations, in their fixed order.
    virtual void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void warn(const char* text, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void error(const char* text, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void fatal(const char* text, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void log(int level, const char* text1, const char* text2, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    virtual void logit(int level, const char* text1, const char* text2, const char* format, va_list args)
        __attribute__((format(printf, 5, 0)));
    virtual void logTrace(const char* component, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void logDebug(const char* component, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void logInfo(const char* component, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void logWarn(const char* component, const char* text, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    virtual void logError(const char* component, const char* text, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    virtual void logFatal(const char* component, const char* text, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    // The request of logTrace to logFatal: the given component in place of the logger's own.
    void _sendToRegisteredTarget(int level, const char* text1, const char* text2, const char* component,
                                 const char* format, va_list args) __attribute__((format(printf, 6, 0)));

private:
    LoggingCore* registry_;
    std::string sessionId_;
    std::string domain_;
    std::string subDomain_;
    std::string component_;
    std::string identifier_;
};

class LogTargetBase;

// One per process. Every operation may be called from any thread at any time: a target may be
// registered or unregistered while other threads log (the download engine adds and removes its target
// during a run). log() hands a line to the targets under a shared lock; registerTarget and
// unregisterTarget change the map under the exclusive lock, so unregisterTarget returns only after
// every line already handed to that target has been written, and the owner may delete the target then.
// onRegisterTarget and onUnregisterTarget run outside the lock (they may log themselves); a target's
// writeLog may log through the registry again on the same thread, but must not register or unregister.
class LoggingCore {
public:
    static LoggingCore* getInstance();

    bool registerTarget(LogTargetBase* target);
    bool unregisterTarget(LogTargetBase* target);
    void log(const char* identifier, int level, const char* sessionId, const char* domain,
             const char* subDomain, const char* component, const char* text1, const char* text2,
             const char* format, va_list args, uint64_t timeMs);
    // The process id as decimal text.
    static void generateSessionId(std::string& out);

private:
    LoggingCore();
    // Readers are the lines, the writer a registration change; writers go first, so a steady stream of
    // lines cannot hold a registration change off for ever.
    pthread_rwlock_t lock_;
    std::map<std::string, std::vector<LogTargetBase*>> registry_;
};

} // namespace tavix

// The library's two process-wide sinks, both null until a program sets them.
using TavixUtilsLogMessageFn = int (*)(int level, const char* module, const char* component, const char* text1,
                                       const char* text2, const char* format, ...);
extern TavixUtilsLogMessageFn tavixUtilsLogMessageFnPtr;
extern tavix::Logger* tavixUtilsLogger;

namespace TavixUtils {

// Replaces both sinks (either may be null); always true.
bool SetLogger(TavixUtilsLogMessageFn logFunction, tavix::Logger* logger);

// The library's logging rule: the caller's own logger when given, else the process-wide log function
// (module "TavixUtils"), else the process-wide logger, else the line is dropped. Every component of the
// utility library logs through these with its fixed component name.
void LibLog(tavix::Logger* own, int level, const char* component, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LibLogV(tavix::Logger* own, int level, const char* component, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

} // namespace TavixUtils
