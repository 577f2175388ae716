// tavix::LogTargetDefault: the log target that writes lines to a file.
//
// One line per call: time, "[LEVEL]", session id, domain, sub-domain, component, text 1, text 2,
// thread id, effective user id and the message, joined by " | ". Messages are masked before they are
// written: a text shaped like an encoded access or device token replaces the whole message; the values
// of the listed XML elements (user names, passwords, proxy credentials) in every occurrence; the values
// of Authorization, Proxy-Authorization, Cookie and API-key headers; token, API-key and password values
// in URL queries, JSON and "--name=value" command lines ("code" and "key" only as URL parameters, "key"
// also as a command-line option); the password of an address's user part ("https://user:pw@host"). Several processes may append to one
// file: each line (and a rotation) is written under the file's cross-process lock (tavix::BinaryLock).
// A line is never dropped for want of the lock: when the lock cannot be had (another process kept it
// past the bounded wait, which a process sits out once, or its set cannot be trusted) the line is
// still appended whole in one write; only the rotation is left to a writer that holds the lock.
// A file that has grown past its size limit is copied aside with a time stamp and emptied in place
// (rotation), and old copies are cleaned up; the header block then opens the emptied file.
//
// Threads of one process are ordered by a mutex of the target before the cross-process lock. A
// registered target that is given another file moves to that file's lock.
//
// Files are opened without following links, relative to their folder opened without following a
// link in any component; the rotation reads the log through its open descriptor and writes the copy
// as a new file renamed into place, with the log's owner and mode. A new log file is 0644 (given to
// the folder's owner when root creates it in a user's folder) and the default log folder 0755.
//
// Further decisions of this implementation:
// - a message is formatted before the target's locks are taken, then cut to 4094 characters and only
//   then masked, so a long message costs no more under the cross-process lock than a short one. Every
//   masking pass is linear in the text. A secret that runs into the cut is still masked: a value runs
//   to the end of what is shown, an element whose closing tag was cut off is masked to the end, and an
//   address whose "@" was cut off is masked after the first ":" of its user part. The token-shape
//   check still looks at the whole message;
// - the time is written as "%m/%d/%y %H:%M:%S" whatever the process locale is;
// - lines always carry the thread id (the kernel's id of the calling thread);
// - a rotation copy that cannot be written completely (a read or write error) is a failed copy: the
//   live file keeps its content;
// - the clean-up walks the log folder without following links and removes entries relative to the
//   folder, so a link placed in the folder can never make it delete elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utility/LogTargetBase.h"

namespace tavix {

class BinaryLock;

// A header block: banner, entries (one line each, "key" directly followed by "value", in key order)
// and footer. A record with merge set changes the target's own header for good.
struct stLogHeader {
    std::string banner;
    std::map<std::string, std::string> entries;
    std::string footer;
    bool merge = false;
};

class LogTargetDefault : public LogTargetBase {
public:
    explicit LogTargetDefault(const char* identifier);
    // Detaches and frees the lock, closes the stream.
    ~LogTargetDefault() override;

    bool SetStreamHandle(FILE*& stream) override;
    bool onRegisterTarget() override;
    bool onUnregisterTarget() override;
    bool writeLog(int level, const char* sessionId, const char* domain, const char* subDomain,
                  const char* component, const char* text1, const char* text2, const char* format,
                  va_list* args, uint64_t timeMs, bool multiProcess) override;
    void logHeader(int level, const char* sessionId, const char* domain, const char* subDomain,
                   const char* component, const stLogHeader* header, bool multiProcess) override;
    // Writes the text, a line feed, and flushes. A target that shows lines elsewhere overrides it.
    virtual bool WriteStream(const char* text);

    // path = the user log folder + "/" + file name; false when that folder cannot be had.
    bool SetStreamPath(const char* fileName);

    // Builds one line (without its line feed). The level name printed may differ from the level when
    // the message was replaced (token-shaped text).
    void formatLog(uint64_t timeMs, int level, const char* sessionId, const char* domain, const char* subDomain,
                   const char* component, const char* text1, const char* text2, const char* message,
                   std::string& line);
    // Local time of the line, "MM/DD/YY hh:mm:ss" (24-hour clock, not the locale's format), then ":"
    // and three digits of milliseconds; 0 means now.
    void getTimeStr(uint64_t timeMs, std::string& out);
    std::string getCurrentThreadID() const;
    static const char* getLogLevelString(int level);

    // Masks the values of the listed XML elements, and of every element whose name ends like a secret
    // ("token", "secret", "password", ...), every occurrence, in any letter case. cut: the message was
    // cut short, so an element without its closing tag is masked to the end.
    void hideDataOfXMLTag(const std::string& message, std::string& result, bool cut = false) const;
    // Replaces the value between the opening tag starting at openStart (openLength long) and the
    // closing tag starting at closeStart by "****".
    static void hideDataOfXMLTagHelper(std::string& text, int openStart, int closeStart, int openLength);
    // Masks header, URL, JSON and command-line secrets (see the file comment); cut as above.
    static void hideSecretValues(std::string& text, bool cut = false);

    // Rotation: the size check under the file's lock, on the open log (its descriptor, never its
    // path); a log at its limit is copied through that descriptor and emptied in place. True when the
    // size was read and a needed rotation succeeded.
    bool SegmentLogFile();
    // Deletes copies named after the log so that the live log and the n newest copies of the last n
    // days remain; n <= 0 deletes nothing.
    void removeLogFilesExceptLastN(int n);
    // Empties the open log file in place (opening it first when it is not open).
    bool cleanFile();

    const stLogHeader& header() const { return header_; }
    bool isHeaderPending() const { return headerPending_; }
    // The cross-process lock's bounded wait (tests shorten it).
    void setLockWaitTimeoutMs(int ms) { lockWaitMs_ = ms; }

protected:
    void initializeXMLTagNameList();
    void initializeHeader();

    BinaryLock* lock_ = nullptr;
    stLogHeader header_;
    bool headerPending_ = false;
    bool threadIds_ = true;
    int64_t lastRotationCheck_ = 0;
    int64_t lastLineTime_ = 0;
    std::vector<std::string> maskedTags_;
    int lockWaitMs_ = 10000;
    // The path the lock is keyed on: a registered target that changes its file takes the new file's lock.
    std::string lockPath_;
    // Orders this process's threads before they take the cross-process lock (which also orders them);
    // recursive because header lines are written from inside a line.
    std::recursive_mutex writeMutex_;
};

} // namespace tavix
