#include "download_engine/dleLogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <new>
#include <shared_mutex>
#include <vector>

#include "download_engine/dleUtilities.h"
#include "platform/ConsoleUser.h"
#include "platform/Folders.h"
#include "utility/LogTargetDefault.h"
#include "utility/Logger.h"

namespace {

constexpr const char* kLoggerName = "ZAZ";
constexpr const char* kVendorFolder = "/Lumivex";
constexpr const char* kProductFolder = "/Lumivex/OLV";
constexpr const char* kEngineFolder = "/OrlexDownload";
constexpr const char* kLogFileName = "DLM.log";
constexpr int kLogLevel = tavix::INFO;

struct LoggerState {
    std::shared_mutex mutex;
    // The logger lives in place here: it has no virtual destructor, so it is ended by a qualified call,
    // never deleted through a pointer.
    alignas(tavix::Logger) unsigned char storage[sizeof(tavix::Logger)];
    tavix::Logger* logger = nullptr;
    tavix::LogTargetDefault* target = nullptr;
    int level = kLogLevel;
    std::string folderOverride;
};

LoggerState& state() {
    static LoggerState instance;
    return instance;
}

// The console user's log folder (the effective user's when nobody is at the screen).
bool userLogsFolder(std::string& logsRoot, uid_t& owner) {
    tavix::platform::UserAccount account;
    owner = geteuid();
    if (tavix::platform::GetConsoleUser(account) == tavix::platform::ConsoleState::User) owner = account.uid;
    return tavix::platform::UserFolderPath(owner, tavix::platform::Folder::Logs, logsRoot);
}

// Folders between base and folder that do not exist yet.
std::vector<std::string> missingFolders(const std::string& base, const std::string& folder) {
    std::vector<std::string> missing;
    if (base.empty() || folder.compare(0, base.size(), base) != 0) return missing;
    for (size_t pos = folder.find('/', base.size() + 1);; pos = folder.find('/', pos + 1)) {
        std::string path = folder.substr(0, pos);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) missing.push_back(path);
        if (pos == std::string::npos) break;
    }
    return missing;
}

// A root process gives the vendor, product and log folders, and every folder it made on the way, to
// the console user, so that the user's own runs keep writing there. Links are not followed.
void handToUser(uid_t uid, const std::string& logsRoot, const std::string& folder, const std::vector<std::string>& made) {
    if (geteuid() != 0 || uid == 0) return;
    tavix::platform::UserAccount account;
    if (!tavix::platform::LookupUserById(uid, account)) return;
    std::vector<std::string> paths = made;
    for (const std::string& path : {logsRoot + kVendorFolder, logsRoot + kProductFolder, folder}) paths.push_back(path);
    for (const std::string& path : paths) {
        if (lchown(path.c_str(), account.uid, account.gid) != 0) continue;
    }
}

// A root process writes into a folder of the user's home only when no folder on the way from the home
// down is a link or belongs to someone other than root or that user: the user cannot steer the
// writes elsewhere.
// A folder that does not exist yet ends the check (it will be made by this process).
bool safeForRoot(uid_t user, const std::string& folder) {
    if (geteuid() != 0) return true;
    std::string home;
    if (!tavix::platform::HomeOfUser(user, home) || home.empty() || folder.size() <= home.size() ||
        folder.compare(0, home.size(), home) != 0 || folder[home.size()] != '/') {
        return true;
    }
    for (size_t pos = folder.find('/', home.size() + 1);; pos = folder.find('/', pos + 1)) {
        std::string path = folder.substr(0, pos);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != user)) return false;
        if (pos == std::string::npos) break;
    }
    return true;
}

// Lines are dropped while the log is closed and below its level. A line that cannot be written (no
// memory) is dropped too: logging never throws into the engine.
void logV(int level, const char* format, va_list args) {
    LoggerState& s = state();
    std::shared_lock<std::shared_mutex> guard(s.mutex);
    if (!s.logger || level < s.level) return;
    try {
        s.logger->logit(level, "", "", format, args);
    } catch (...) {
    }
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
    uid_t owner = 0;
    if (folder.empty() && userLogsFolder(logsRoot, owner)) folder = logsRoot + kProductFolder + kEngineFolder;
    return folder.empty() ? std::string() : folder + "/" + kLogFileName;
}

bool dleLogger::initLogger() {
    LoggerState& s = state();
    std::unique_lock<std::shared_mutex> guard(s.mutex);
    if (s.logger) return true;
    std::string folder = s.folderOverride;
    std::string logsRoot;
    uid_t owner = 0;
    if (folder.empty()) {
        if (!userLogsFolder(logsRoot, owner)) return false;
        folder = logsRoot + kProductFolder + kEngineFolder;
    }
    std::vector<std::string> made = missingFolders(logsRoot, folder);
    if (s.folderOverride.empty() && !safeForRoot(owner, logsRoot)) return false;
    uint64_t code = 0;
    if (!dleUtilities::createDirectory(folder, code)) return false;
    if (s.folderOverride.empty()) {
        if (!safeForRoot(owner, folder)) return false;
        handToUser(owner, logsRoot, folder, made);
    }

    auto* target = new (std::nothrow) tavix::LogTargetDefault(kLoggerName);
    if (!target) return false;
    target->setLogFile(kLogFileName, folder.c_str());
    target->setLogLevel(kLogLevel);
    if (!tavix::LoggingCore::getInstance()->registerTarget(target)) {
        delete target;
        return false;
    }
    s.target = target;
    s.level = target->getLogLevel();
    s.logger = new (s.storage) tavix::Logger(kLoggerName);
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
