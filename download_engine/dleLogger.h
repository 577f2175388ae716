// The download engine's own log: one logger "ZAZ" per process with one file target, "DLM.log" in the
// engine's log folder below the console user's home (the user log folder, ".local/state", then
// "Lumivex/OLV/OrlexDownload"). The log lives from createDLELibRef to closeDLELibRef; lines logged
// while it is closed are dropped. Folders are made 0755 and handed to the console user when the
// process runs as root; the file is opened without following links.
#pragma once

#include <string>

namespace tavix {
class Logger;
}

class dleLogger {
public:
    // Opens the log (nothing when it is open). False when the folder or file cannot be made; the engine
    // then runs without a log.
    static bool initLogger();
    // The open logger, or null while the log is closed.
    static tavix::Logger* getCurrentLogger();
    static void closeLogger();

    // The folder that replaces the console user's log folder (tests; empty restores the default).
    static void setLogFolderOverride(const std::string& folder);
    // The log file's path as the next initLogger will use it.
    static std::string logFilePath();

    // Lines at the engine's levels; warnings and errors carry an empty first text.
    static void logTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
