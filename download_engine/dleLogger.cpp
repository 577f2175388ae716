#include "download_engine/dleLogger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "download_engine/dleUtilities.h"
#include "utility/LogTargetBase.h"
#include "utility/Logger.h"

namespace {

constexpr const char* kLoggerName = "ZAZ";
constexpr const char* kUserLogs = "/.local/state";  // the user's log folder
constexpr const char* kVendorFolder = "/Lumivex";
constexpr const char* kProductFolder = "/Lumivex/OLV";
constexpr const char* kEngineFolder = "/OrlexDownload";
constexpr const char* kLogFileName = "DLM.log";
constexpr int kLogLevel = tavix::INFO;

// The engine's file target: one line per request, written whole under a lock.
class EngineLogTarget : public tavix::LogTargetBase {
public:
    explicit EngineLogTarget(FILE* stream) : stream_(stream) {
        setIdentifier(kLoggerName);
        logLevel_ = kLogLevel;
    }
    ~EngineLogTarget() override {
        if (stream_) std::fclose(stream_);
    }

    bool SetStreamHandle(FILE*& stream) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stream_) std::fclose(stream_);
        stream_ = stream;
        return true;
    }
    bool onRegisterTarget() override { return true; }
    bool onUnregisterTarget() override { return true; }

    bool writeLog(int level, const char* /*sessionId*/, const char* /*domain*/, const char* /*subDomain*/,
                  const char* component, const char* text1, const char* text2, const char* format, va_list* args,
                  uint64_t /*timeMs*/, bool /*multiProcess*/) override {
        if (level < logLevel_ || !format) return true;
        char message[4096];
        if (args) {
            vsnprintf(message, sizeof message, format, *args);
        } else {
            snprintf(message, sizeof message, "%s", format);
        }
        timeval now {};
        gettimeofday(&now, nullptr);
        tm local {};
        localtime_r(&now.tv_sec, &local);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::lock_guard<std::mutex> guard(mutex_);
        if (!stream_) return false;
        std::fprintf(stream_, "%s.%03ld %d [%s] %s%s%s%s%s%s\n", stamp, static_cast<long>(now.tv_usec / 1000),
                     static_cast<int>(getpid()), tavix::logLevelName(level), component && *component ? component : "",
                     component && *component ? ": " : "", text1 && *text1 ? text1 : "", text1 && *text1 ? " " : "",
                     text2 && *text2 ? text2 : "", message);
        std::fflush(stream_);
        return true;
    }
    void logHeader(int, const char*, const char*, const char*, const char*, const tavix::stLogHeader*, bool) override {}

private:
    std::mutex mutex_;
    FILE* stream_;
};

struct LoggerState {
    std::shared_mutex mutex;
    // The logger lives in place here: it has no virtual destructor, so it is ended by a qualified call,
    // never deleted through a pointer.
    alignas(tavix::Logger) unsigned char storage[sizeof(tavix::Logger)];
    tavix::Logger* logger = nullptr;
    EngineLogTarget* target = nullptr;
    std::string folderOverride;
};

LoggerState& state() {
    static LoggerState instance;
    return instance;
}

// The engine's folder below the user's home, the vendor and product folders along the way.
std::string defaultFolder(std::string& logsRoot, std::string* homeOut = nullptr) {
    std::string home;
    dleUtilities::utilGetUserFolderPath(home);
    if (homeOut) *homeOut = home;
    if (home.empty()) return {};
    logsRoot = home + kUserLogs;
    return logsRoot + kProductFolder + kEngineFolder;
}

// Folders between the home folder and the log folder that do not exist yet.
std::vector<std::string> missingFolders(const std::string& home, const std::string& folder) {
    std::vector<std::string> missing;
    if (home.empty() || folder.compare(0, home.size(), home) != 0) return missing;
    for (size_t pos = folder.find('/', home.size() + 1);; pos = folder.find('/', pos + 1)) {
        std::string path = folder.substr(0, pos);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) missing.push_back(path);
        if (pos == std::string::npos) break;
    }
    return missing;
}

// A root process gives the vendor, product and log folders, and every folder it made on the way,
// to the console user, so that the user's own runs keep writing there.
void handToConsoleUser(const std::string& logsRoot, const std::string& folder, const std::vector<std::string>& made) {
    if (geteuid() != 0) return;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", nullptr, &uid) < 0 || uid == 0) return;
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    gid_t gid = static_cast<gid_t>(-1);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) gid = found->pw_gid;
    std::vector<std::string> paths = made;
    for (const std::string& path : {logsRoot + kVendorFolder, logsRoot + kProductFolder, folder}) paths.push_back(path);
    for (const std::string& path : paths) {
        if (lchown(path.c_str(), uid, gid) != 0) continue;
    }
}

// Lines are dropped while the log is closed and below its level.
void logV(int level, const char* format, va_list args) {
    LoggerState& s = state();
    std::shared_lock<std::shared_mutex> guard(s.mutex);
    if (!s.logger || level < kLogLevel) return;
    s.logger->logit(level, "", "", format, args);
}

} // namespace

void dleLogger::setLogFolderOverride(const std::string& folder) {
    LoggerState& s = state();
    std::unique_lock<std::shared_mutex> guard(s.mutex);
    s.folderOverride = folder;
}

std::string dleLogger::logFilePath() {
    LoggerState& s = state();
    std::string folder;
    {
        std::shared_lock<std::shared_mutex> guard(s.mutex);
        folder = s.folderOverride;
    }
    std::string logsRoot;
    if (folder.empty()) folder = defaultFolder(logsRoot);
    return folder.empty() ? std::string() : folder + "/" + kLogFileName;
}

bool dleLogger::initLogger() {
    LoggerState& s = state();
    std::unique_lock<std::shared_mutex> guard(s.mutex);
    if (s.logger) return true;
    std::string logsRoot, home;
    std::string folder = s.folderOverride.empty() ? defaultFolder(logsRoot, &home) : s.folderOverride;
    if (folder.empty()) return false;
    std::vector<std::string> made = missingFolders(home, folder);
    uint64_t code = 0;
    if (!dleUtilities::createDirectory(folder, code)) return false;
    if (s.folderOverride.empty()) handToConsoleUser(logsRoot, folder, made);
    std::string path = folder + "/" + kLogFileName;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    FILE* stream = fdopen(fd, "a");
    if (!stream) {
        close(fd);
        return false;
    }
    s.target = new EngineLogTarget(stream);
    s.logger = new (s.storage) tavix::Logger(kLoggerName);
    tavix::LoggingCore::getInstance()->registerTarget(s.target);
    return true;
}

tavix::Logger* dleLogger::getCurrentLogger() {
    LoggerState& s = state();
    std::shared_lock<std::shared_mutex> guard(s.mutex);
    return s.logger;
}

void dleLogger::closeLogger() {
    LoggerState& s = state();
    std::unique_lock<std::shared_mutex> guard(s.mutex);
    if (!s.logger) return;
    tavix::LoggingCore::getInstance()->unregisterTarget(s.target);
    delete s.target;
    s.logger->tavix::Logger::~Logger();
    s.target = nullptr;
    s.logger = nullptr;
}

#define DLE_LOG_BODY(level)     \
    va_list args;               \
    va_start(args, format);     \
    logV(level, format, args);  \
    va_end(args)

void dleLogger::logTrace(const char* format, ...) { DLE_LOG_BODY(tavix::TRACE); }
void dleLogger::logDebug(const char* format, ...) { DLE_LOG_BODY(tavix::DEBUG); }
void dleLogger::logInfo(const char* format, ...) { DLE_LOG_BODY(tavix::INFO); }
void dleLogger::logWarn(const char* format, ...) { DLE_LOG_BODY(tavix::WARN); }
void dleLogger::logError(const char* format, ...) { DLE_LOG_BODY(tavix::ERROR); }
#undef DLE_LOG_BODY
