/*
 * Turns each Logger call into one request to the LoggingCore singleton, which hands it to every
 * target registered under the logger's identifier. Lines take a shared read lock and registration
 * changes take the exclusive lock, so a target is never unregistered while a line is inside it. A
 * per-thread depth counter lets a target log again from inside its own write without taking the
 * read lock twice. Targets are reference counted per registration, and only the last
 * unregistration calls the target's close hook. LibLog and LibLogV pick one sink per line: the
 * caller's logger, then the process-wide function, then the process-wide logger.
 */
#include "utility/Logger.h"

#include <unistd.h>

#include <algorithm>

#include "utility/LogTargetBase.h"

// Both sinks stay null until TavixUtils::SetLogger sets them; while all are null, a library line
// without its own logger is dropped.
TavixUtilsLogMessageFn tavixUtilsLogMessageFnPtr = nullptr;
tavix::Logger* tavixUtilsLogger = nullptr;

namespace tavix {
namespace {

// Turns a null text into an empty one, so the stored strings and the registry never see a null
// pointer.
const char* orEmpty(const char* s) { return s ? s : ""; }

} // namespace

// Matches only the exact enum values; any other number, such as 25 or 0, prints as "ALL".
const char* logLevelName(int level) {
    switch (level) {
    case TRACE: return "TRACE";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARN: return "WARN";
    case ERROR: return "ERROR";
    case FATAL: return "FATAL";
    case NONE: return "NONE";
    default: return "ALL";
    }
}

// Null texts are stored as empty strings, so the getters always return valid references.
Logger::Logger(const char* identifier, const char* sessionId, const char* domain, const char* subDomain,
               const char* component)
    : registry_(LoggingCore::getInstance()),
      sessionId_(orEmpty(sessionId)),
      domain_(orEmpty(domain)),
      subDomain_(orEmpty(subDomain)),
      component_(orEmpty(component)),
      identifier_(orEmpty(identifier)) {}

Logger::Logger(const char* identifier) : Logger(identifier, nullptr, nullptr, nullptr, nullptr) {}

Logger::~Logger() = default;

// A null text is refused and the previous value is kept. The setters below do the same.
bool Logger::setSessionId(const char* text) {
    if (!text) return false;
    sessionId_ = text;
    return true;
}

bool Logger::setSubDomain(const char* text) {
    if (!text) return false;
    subDomain_ = text;
    return true;
}

bool Logger::setComponent(const char* text) {
    if (!text) return false;
    component_ = text;
    return true;
}

// A null format drops the call before va_start. va_start needs format to be the last named
// parameter of each method that uses this macro.
#define TAVIX_FORWARD_TO_LOGIT(level, t1, t2)        \
    do {                                             \
        if (!format) return;                         \
        va_list args;                                \
        va_start(args, format);                      \
        this->logit(level, orEmpty(t1), t2, format, args); \
        va_end(args);                                \
    } while (0)

void Logger::trace(const char* format, ...) { TAVIX_FORWARD_TO_LOGIT(TRACE, "", ""); }
void Logger::debug(const char* format, ...) { TAVIX_FORWARD_TO_LOGIT(DEBUG, "", ""); }
void Logger::info(const char* format, ...) { TAVIX_FORWARD_TO_LOGIT(INFO, "", ""); }
void Logger::warn(const char* text, const char* format, ...) { TAVIX_FORWARD_TO_LOGIT(WARN, text, ""); }
void Logger::error(const char* text, const char* format, ...) { TAVIX_FORWARD_TO_LOGIT(ERROR, text, ""); }
void Logger::fatal(const char* text, const char* format, ...) { TAVIX_FORWARD_TO_LOGIT(FATAL, text, ""); }
void Logger::log(int level, const char* text1, const char* text2, const char* format, ...) {
    TAVIX_FORWARD_TO_LOGIT(level, text1, orEmpty(text2));
}
#undef TAVIX_FORWARD_TO_LOGIT

// Passes time 0, so the target stamps the line with the current time. The registry gives each
// target its own copy of args.
void Logger::logit(int level, const char* text1, const char* text2, const char* format, va_list args) {
    if (!format) return;
    registry_->log(identifier_.c_str(), level, sessionId_.c_str(), domain_.c_str(), subDomain_.c_str(),
                   component_.c_str(), orEmpty(text1), orEmpty(text2), format, args, 0);
}

// The given component replaces the logger's own only for this line. Its callers have already
// rejected a null component and format.
void Logger::_sendToRegisteredTarget(int level, const char* text1, const char* text2, const char* component,
                                     const char* format, va_list args) {
    registry_->log(identifier_.c_str(), level, sessionId_.c_str(), domain_.c_str(), subDomain_.c_str(),
                   orEmpty(component), orEmpty(text1), orEmpty(text2), format, args, 0);
}

#define TAVIX_SEND_WITH_COMPONENT(level, t1)                       \
    do {                                                           \
        va_list args;                                              \
        va_start(args, format);                                    \
        _sendToRegisteredTarget(level, t1, "", component, format, args); \
        va_end(args);                                              \
    } while (0)

// A null component, text or format drops the line silently. The same holds for logDebug to
// logFatal.
void Logger::logTrace(const char* component, const char* format, ...) {
    if (!component || !format) return;
    TAVIX_SEND_WITH_COMPONENT(TRACE, "");
}
void Logger::logDebug(const char* component, const char* format, ...) {
    if (!component || !format) return;
    TAVIX_SEND_WITH_COMPONENT(DEBUG, "");
}
void Logger::logInfo(const char* component, const char* format, ...) {
    if (!component || !format) return;
    TAVIX_SEND_WITH_COMPONENT(INFO, "");
}
void Logger::logWarn(const char* component, const char* text, const char* format, ...) {
    if (!component || !text || !format) return;
    TAVIX_SEND_WITH_COMPONENT(WARN, text);
}
void Logger::logError(const char* component, const char* text, const char* format, ...) {
    if (!component || !text || !format) return;
    TAVIX_SEND_WITH_COMPONENT(ERROR, text);
}
void Logger::logFatal(const char* component, const char* text, const char* format, ...) {
    if (!component || !text || !format) return;
    TAVIX_SEND_WITH_COMPONENT(FATAL, text);
}
#undef TAVIX_SEND_WITH_COMPONENT

// A function-local static is built once, even when the first calls race. It lives until the
// process exits, so targets and loggers may use it at any time.
LoggingCore* LoggingCore::getInstance() {
    static LoggingCore instance;
    return &instance;
}

namespace {

// How many lines this thread is handing to targets right now: a target that logs again from inside its
// writeLog must not take the shared lock a second time (a waiting writer would block it for ever).
thread_local int tLogDepth = 0;

class ReadLock {
public:
    // Only the outermost line of a thread takes the read lock. A nested line stores null, so its
    // destructor releases nothing. For example, depth 0 takes the lock and depth 1 takes none.
    explicit ReadLock(pthread_rwlock_t& lock) : lock_(tLogDepth == 0 ? &lock : nullptr) {
        if (lock_) pthread_rwlock_rdlock(lock_);
        ++tLogDepth;
    }
    ~ReadLock() {
        --tLogDepth;
        if (lock_) pthread_rwlock_unlock(lock_);
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    pthread_rwlock_t* lock_;
};

class WriteLock {
public:
    // No depth check here: a thread that holds the read lock and takes this lock would deadlock,
    // which is why writeLog must not register or unregister.
    explicit WriteLock(pthread_rwlock_t& lock) : lock_(lock) { pthread_rwlock_wrlock(&lock_); }
    ~WriteLock() { pthread_rwlock_unlock(&lock_); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    pthread_rwlock_t& lock_;
};

} // namespace

// With writer preference, a second read lock on the same thread can block behind a waiting writer.
// This is the reason for tLogDepth.
LoggingCore::LoggingCore() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

// onRegisterTarget runs before the lock and may refuse the target. Registering the same target
// twice under its identifier returns true without taking a second reference.
bool LoggingCore::registerTarget(LogTargetBase* target) {
    if (!target || !target->onRegisterTarget()) return false;
    WriteLock lock(lock_);
    auto it = registry_.find(target->getIdentifier());
    if (it == registry_.end()) {
        target->incrementRefCount();
        registry_.emplace(target->getIdentifier(), std::vector<LogTargetBase*>{target});
        return true;
    }
    auto& list = it->second;
    if (std::find(list.begin(), list.end(), target) != list.end()) return true;
    target->incrementRefCount();
    list.push_back(target);
    return true;
}

// An unknown identifier counts as success. A known identifier without this target returns false
// and leaves the count unchanged.
bool LoggingCore::unregisterTarget(LogTargetBase* target) {
    if (!target) return false;
    bool last = false;
    {
        WriteLock lock(lock_);
        auto it = registry_.find(target->getIdentifier());
        if (it == registry_.end()) return true;
        auto& list = it->second;
        auto pos = std::find(list.begin(), list.end(), target);
        if (pos == list.end()) return false;
        target->decrementRefCount();
        last = target->getRefCount() == 0;
        list.erase(pos);
        if (list.empty()) registry_.erase(it);
    }
    // No line can reach the target any more: it closes its file without a writer inside it.
    return last ? target->onUnregisterTarget() : true;
}

// Lines for a null or unregistered identifier are dropped. Every target is told the line may share
// its file with other processes.
void LoggingCore::log(const char* identifier, int level, const char* sessionId, const char* domain,
                      const char* subDomain, const char* component, const char* text1, const char* text2,
                      const char* format, va_list args, uint64_t timeMs) {
    if (!identifier) return;
    ReadLock lock(lock_);
    auto it = registry_.find(identifier);
    if (it == registry_.end()) return;
    for (LogTargetBase* target : it->second) {
        // Each target formats from its own copy, so the next one sees the same arguments.
        va_list copy;
        va_copy(copy, args);
        target->writeLog(level, sessionId, domain, subDomain, component, text1, text2, format, &copy, timeMs, true);
        va_end(copy);
    }
}

// Lines from one process therefore share the same session id.
void LoggingCore::generateSessionId(std::string& out) { out = std::to_string(static_cast<long>(getpid())); }

bool LogTargetBase::setIdentifier(const char* identifier) {
    if (!identifier) return false;
    identifier_ = identifier;
    return true;
}

// The count is changed under refMutex_ so it can be read from any thread.
void LogTargetBase::incrementRefCount() {
    std::lock_guard<std::mutex> lock(refMutex_);
    ++refCount_;
}

void LogTargetBase::decrementRefCount() {
    std::lock_guard<std::mutex> lock(refMutex_);
    --refCount_;
}

int LogTargetBase::getRefCount() const {
    std::lock_guard<std::mutex> lock(refMutex_);
    return refCount_;
}

} // namespace tavix

namespace TavixUtils {

// Either sink may be null, which turns that step of LibLogV off.
bool SetLogger(TavixUtilsLogMessageFn logFunction, tavix::Logger* logger) {
    tavixUtilsLogMessageFnPtr = logFunction;
    tavixUtilsLogger = logger;
    return true;
}

// On the logger paths, the component travels as text2 with an empty text1, and the logger keeps
// its own component field.
void LibLogV(tavix::Logger* own, int level, const char* component, const char* format, va_list args) {
    if (!format) return;
    if (!component) component = "";
    if (own) {
        own->logit(level, "", component, format, args);
    } else if (tavixUtilsLogMessageFnPtr) {
        // A C variadic sink cannot be handed a va_list: the line is formatted here and passed as "%s".
        std::string text;
        va_list copy;
        va_copy(copy, args);
        // First pass measures the result. For example, "%d items" with 12 gives n = 8; the second
        // pass writes 8 characters plus the terminator into the string's buffer. When n is 0 or
        // negative, an empty text is passed.
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n > 0) {
            text.resize(static_cast<size_t>(n));
            va_copy(copy, args);
            vsnprintf(text.data(), text.size() + 1, format, copy);
            va_end(copy);
        }
        tavixUtilsLogMessageFnPtr(level, "TavixUtils", component, "", "", "%s", text.c_str());
    } else if (tavixUtilsLogger) {
        tavixUtilsLogger->logit(level, "", component, format, args);
    }
}

// A variadic wrapper so library code can log without building a va_list itself.
void LibLog(tavix::Logger* own, int level, const char* component, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LibLogV(own, level, component, format, args);
    va_end(args);
}

} // namespace TavixUtils
