#include "utility/LogTargetBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utility/LogFileUtils.h"

namespace tavix {
namespace {

// Gives a log folder to the console user with mode 0755, without following a link.
void giveFolderToConsoleUser(const std::string& folder) {
    uid_t uid;
    gid_t gid;
    if (!getConsoleUserIds(uid, gid)) return;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (fchown(fd, uid, gid) != 0 || fchmod(fd, 0755) != 0) {
        // Logging still works for the process that made the folder.
    }
    close(fd);
}

bool exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

LogTargetBase::LogTargetBase() = default;

LogTargetBase::~LogTargetBase() {
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
}

void LogTargetBase::setDefaultValues() {
    separator_ = " | ";
    fileName_ = "Tavix.log";
    path_.clear();
    enabled_ = true;
    registered_ = false;
    setLogLevel(INFO);
}

bool LogTargetBase::setLogFile(const char* fileName, const char* folder) {
    bool haveName = fileName && *fileName;
    std::string path;
    if (folder && *folder) {
        path = folder;
    } else {
        if (!getTempPath(path)) {
            enabled_ = false;
            return false;
        }
        std::string lumivex = path + "/Lumivex";
        path = lumivex + "/OLV";
        if (!folderExitsAtPath(path)) {
            // Below the console user's log folder: never made through a link placed there.
            if (!createLogFolder(path)) {
                enabled_ = false;
                return false;
            }
            giveFolderToConsoleUser(lumivex);
            giveFolderToConsoleUser(path);
        }
    }
    std::string name = haveName ? std::string(fileName) : fileName_;
    if (haveName && !isFileName(name)) {
        enabled_ = false;
        return false;
    }
    if (!appendPath(path, name)) {
        enabled_ = false;
        return false;
    }
    path_ = path;
    fileName_ = name;

    if (registered_) {
        enabled_ = SetStreamHandle(stream_);
    } else {
        FILE* probe = nullptr;
        enabled_ = SetStreamHandle(probe);
        if (probe) fclose(probe);
    }
    return enabled_;
}

void LogTargetBase::setLogLevel(int level) {
    logLevel_ = level;
    std::string folder;
    if (!getMarkerLogsPath(folder) && !getTempPath(folder)) return;

    std::string named = fileName_;
    std::string traceMarker = named, debugMarker = named;
    changeFileExtension(traceMarker, "trace");
    changeFileExtension(debugMarker, "debug");
    if (exists(folder + "/" + traceMarker)) {
        logLevel_ = TRACE;
    } else if (exists(folder + "/" + debugMarker)) {
        if (level > DEBUG) logLevel_ = DEBUG;
    } else if (exists(folder + "/osu.trace")) {
        logLevel_ = TRACE;
    } else if (exists(folder + "/osu.debug")) {
        if (level > DEBUG) logLevel_ = DEBUG;
    }
}

} // namespace tavix
