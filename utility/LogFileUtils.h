// Small file, path and time helpers of the log target (tavix::LogTargetDefault) and its rotation: the
// log folders of the login and console user, time texts of log lines and copy names, path text
// operations, and the link-safe copy used when a log is rotated.
//
// Log folders: the user log folder is the login user's Logs folder (folder kind kUserLogs: the user's
// XDG state folder, resolved for the console user, missing folders made 0700 and owned by that user).
// The level markers lie in the same folder: it is the console user's Logs folder whenever somebody is
// logged in at the console and the process runs as that user or as root.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <string>

namespace tavix {

// The current time with microseconds.
bool getCurrentTime(struct timeval& now);
// Local time now as "%Y-%m-%d %H-%M-%S".
bool getDatetime(std::string& out);
// Local date of today plus `days` (negative for the past) as "%Y-%m-%d".
bool getOffSetDate(int days, std::string& out);
// Formats `format` with `args` into `buffer` (at most size - 1 bytes and the terminating zero). Without
// an argument list nothing is formatted: false.
bool getLogMessage(char* buffer, size_t size, const char* format, va_list* args);
std::string getStringFromInt(int value);

// The login user's home; a process whose effective user is not the console user resolves it for the
// console user.
bool getUserFolder(std::string& out);
// The user log folder, created (0700) when missing.
bool getTempPath(std::string& out);
// The console user's log folder, where the level markers lie; created (0700) when missing.
bool getMarkerLogsPath(std::string& out);
// The console user's user and group id; false when nobody is logged in at the console.
bool getConsoleUserIds(uid_t& uid, gid_t& gid);

// Path text operations ("/" separated).
bool appendPath(std::string& path, const std::string& component);
bool removeLastPathComponent(std::string& path);
bool changeFileExtension(std::string& path, const std::string& extension);
bool addFileExtension(std::string& path, const std::string& extension);
bool removeFileExtension(std::string& path);
// The text after the last "." of the last component; false when there is none.
bool getFileExtension(const std::string& path, std::string& extension);
// The last component without its extension.
bool getFilePathBaseName(const std::string& path, std::string& baseName);
// True when the text equals its own last path component (no separator in it).
bool isFileName(const std::string& text);

// Creates a folder with its missing parents (mode 0755 for new folders).
bool createDirectoryPath(const std::string& path);
// The same for a log folder that may lie in another user's folders: every component is opened without
// following a link (a link where a folder belongs fails the call, nothing is made through it), missing
// folders are made relative to their opened parent, and a folder root makes in a folder of another
// user is given to that user.
bool createLogFolder(const std::string& path);
// Something that is not a folder exists there (links are not followed).
bool fileExistsAtPath(const std::string& path);
bool folderExitsAtPath(const std::string& path);
bool getFileSize(const std::string& path, uint64_t& size);

// Turns a log path into the name of its time-stamped copy: the path without its extension, a blank,
// the local date and time "%Y-%m-%d %H-%M-%S", "." and the extension. Always true.
bool appendTimeStampToFile(std::string& path);
// Copies a file. Unless skipCheck is set, a symbolic link at the destination is deleted first and a
// hard-linked destination or one below a linked folder is refused. The destination is written without
// following a link and truncated; a failed read or write is a failure (false).
bool copyContentOfFileToFile(const std::string& source, const std::string& destination, bool skipCheck);

// Opens a log file for appending. Its folder is opened component by component without following a
// link, and the file relative to it: a link in the file's place is removed and never followed, a
// missing file is created 0644, and anything but a plain file with a single name (a FIFO, a device, a
// hard-linked file) is refused. When the calling process is root and the folder belongs to another
// user, a new file is given to that user so the user's own processes can append to it. Returns the
// descriptor or -1; `created` tells whether the file was new.
int openLogFileForAppend(const std::string& path, bool& created);
// The folder of an absolute log path opened without following a link in any component (a descriptor
// the caller closes, or -1), and the path's last component in name.
int openLogFolder(const std::string& path, std::string& name);
// Rotates the log open at logFd (which was opened from path): its content, read through that very
// descriptor and never through the path, goes into a new file with the log's owner and mode that is
// renamed to copyPath (same folder as path; a link standing there is replaced, not followed); then the
// log is emptied in place, so the other processes' append descriptors stay valid. False when anything
// fails; the log is then left as it was.
bool rotateOpenLogFile(int logFd, const std::string& path, const std::string& copyPath);

} // namespace tavix
