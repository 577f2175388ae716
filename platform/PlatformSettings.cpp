/*
 * Answers settings lookups from in-process overrides first, then from one of two key=value files.
 * Each find takes the mutex, checks the overrides, and only then calls refreshLocked, which stats
 * the files and rereads only when a stamp (device, inode, size, times) differs from the one last
 * seen. The own file is tried first; the machine file is read only when the own file is missing or
 * ignored, so the two files' values never mix. A refused file adds to fileWarning_ and is logged.
 * ScopedSetting uses overrideOf, set and unset to put an override back on scope exit.
 */
#include "platform/PlatformSettings.h"

#include "platform/LoadableCode.h"
#include "platform/PlatformLog.h"
#include "platform/SelfPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavix::platform {

namespace {

// 1 MiB; ReadText stops as soon as a file grows past it.
constexpr size_t kMaxSettingsFileBytes = 1 << 20;

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool processIsRoot() {
    // A thread switched to another user still belongs to a root process: the real id tells.
    return getuid() == 0 || geteuid() == 0;
}

// Whole nanoseconds, e.g. 1 s and 500 ns give 1000000500.
int64_t ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The text of the open file fd, at most kMaxSettingsFileBytes; false when it is larger.
bool ReadText(int fd, std::string& text) {
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // An interrupted read is retried; end of file or any other read failure ends the loop with
        // the text gathered so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        text.append(buf, static_cast<size_t>(n));
        // A file of exactly 1048576 bytes is accepted; one more byte refuses it.
        if (text.size() > kMaxSettingsFileBytes) return false;
    }
}

} // namespace

std::map<std::string, std::string> ParseSettingsText(const std::string& text) {
    std::map<std::string, std::string> values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(pos, end - pos));
        // Past the last line pos exceeds the size, which ends the loop.
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // Only the first '=' splits, so "a = b=c" gives key a and value b=c; "key=" gives an empty
        // value.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        if (key.empty()) continue;
        // Assignment rather than insert, so a later line for the same key replaces the earlier
        // one.
        values[key] = trim(line.substr(eq + 1));
    }
    return values;
}

PlatformSettings& PlatformSettings::instance() {
    // A function-local static, built once even when the first calls race.
    static PlatformSettings settings;
    return settings;
}

std::string PlatformSettings::defaultFilePath() {
    std::string exe = SelfExecutablePath();
    if (exe.empty()) return {};
    if (SelfIsInBundle()) return SelfBundlePath() + "/Contents/Resources/platform.conf";
    auto slash = exe.find_last_of('/');
    // The executable's folder: /opt/x/bin/tool gives /opt/x/bin/platform.conf.
    return exe.substr(0, slash) + "/platform.conf";
}

PlatformSettings::Stamp PlatformSettings::stampOf(const std::string& path, bool followLink, int& error) {
    Stamp stamp;
    stamp.path = path;
    struct stat st {};
    error = 0;
    if (path.empty() || (followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
        // An empty path is reported as ENOENT. The stamp still carries the path, so a later
        // comparison can tell which file was missing.
        error = path.empty() ? ENOENT : errno;
        return stamp;
    }
    stamp.exists = true;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtimeNs = ns(st.st_mtim);
    stamp.ctimeNs = ns(st.st_ctim);
    return stamp;
}

void PlatformSettings::refreshLocked() {
    // Resolved on every refresh, so a useFile call takes effect at the next lookup.
    const std::string ownPath = explicitPath_.empty() ? defaultFilePath() : explicitPath_;
    const std::string machinePath = machinePath_.empty() ? std::string(kMachineFile) : machinePath_;
    int error = 0;
    Stamp own = stampOf(ownPath, true, error);
    // A thread acting as another user (the console user) may not see into the program's folder: the
    // file is still there for the process, so what was read stays.
    if (!own.exists && error == EACCES && ownPath == own_.path) return;
    // While the own file is read and unchanged, the machine file plays no part: no look at it.
    if (own == own_ && ownRead_ == Read::Done) return;
    // lstat here, so a symbolic link at the machine path changes the stamp on its own.
    Stamp machine = stampOf(machinePath, false, error);
    // A denied stat of the same machine file counts as no change, keeping its last stamp.
    if (!machine.exists && error == EACCES && machinePath == machine_.path) machine = machine_;
    if (own == own_ && machine == machine_) return;
    // Stamps are stored before reading, so a file refused now is not read again until it changes.
    own_ = own;
    machine_ = machine;
    fileValues_.clear();
    fileWarning_.clear();
    ownRead_ = readOwnLocked();
    // Ignored and Missing both hand over to the machine file.
    if (ownRead_ != Read::Done) readMachineLocked();
}

PlatformSettings::Read PlatformSettings::readOwnLocked() {
    if (!own_.exists) return Read::Missing;
    const std::string& path = own_.path;
    // O_NONBLOCK keeps the open from hanging on a FIFO; fstat below then checks what was actually
    // opened.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Read::Missing;
    struct stat fst {};
    if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        close(fd);
        return Read::Missing;
    }
    // A refused file returns Ignored, so a root process falls back to the machine file instead of
    // the user's values.
    if (processIsRoot() && (fst.st_uid != 0 || (fst.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        close(fd);
        warnLocked("Ignoring the platform settings file " + path +
                   ": a root process reads it only when root owns it and neither group nor others may write it");
        return Read::Ignored;
    }
    std::string text;
    const bool whole = ReadText(fd, text);
    close(fd);
    if (!whole) {
        warnLocked("Ignoring the platform settings file " + path + ": larger than " +
                   std::to_string(kMaxSettingsFileBytes) + " bytes");
        return Read::Ignored;
    }
    fileValues_ = ParseSettingsText(text);
    return Read::Done;
}

PlatformSettings::Read PlatformSettings::readMachineLocked() {
    if (!machine_.exists) return Read::Missing;
    const std::string& path = machine_.path;
    std::string text;
    // Empty when the file is root's alone, up to "/", and was read; else why not.
    const std::string why = [&]() -> std::string {
        std::string reason;
        if (!IsSafeCodeLocation(path, reason)) return reason;
        // O_NOFOLLOW refuses a symbolic link as the last path part.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) return std::string("cannot open it: ") + std::strerror(errno);
        struct stat fst {};
        if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) reason = "not a regular file";
        else if (fst.st_uid != 0 || (fst.st_mode & (S_IWGRP | S_IWOTH)) != 0) reason = "not root's alone";
        else if (!ReadText(fd, text)) reason = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
        close(fd);
        return reason;
    }();
    if (!why.empty()) {
        warnLocked("Ignoring the machine settings file " + path + ": " + why);
        return Read::Ignored;
    }
    fileValues_ = ParseSettingsText(text);
    return Read::Done;
}

void PlatformSettings::warnLocked(const std::string& text) {
    // Warnings from one refresh are joined: two give "first; second". Logged at level 40 on
    // PlatformLog's scale.
    fileWarning_ += (fileWarning_.empty() ? "" : "; ") + text;
    Log(40, "PlatformSettings", "%s", text.c_str());
}

std::string PlatformSettings::fileWarning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileWarning_;
}

std::optional<std::string> PlatformSettings::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto o = overrides_.find(key);
    // An override answers without any refresh, so no file is looked at for that key.
    if (o != overrides_.end()) return o->second;
    refreshLocked();
    auto f = fileValues_.find(key);
    if (f != fileValues_.end()) return f->second;
    return std::nullopt;
}

std::optional<std::string> PlatformSettings::overrideOf(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto o = overrides_.find(key);
    if (o != overrides_.end()) return o->second;
    return std::nullopt;
}

std::string PlatformSettings::get(const std::string& key, const std::string& fallback) {
    auto v = find(key);
    return v ? *v : fallback;
}

long long PlatformSettings::getInt(const std::string& key, long long fallback) {
    auto v = find(key);
    if (!v || v->empty()) return fallback;
    // strtoll sets errno only on failure, so it is cleared first; "42ms" gives 42, "abc" or an
    // out-of-range number gives the fallback.
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(v->c_str(), &end, 10);
    if (end == v->c_str() || errno == ERANGE) return fallback;
    return n;
}

double PlatformSettings::getDouble(const std::string& key, double fallback) {
    auto v = find(key);
    if (!v || v->empty()) return fallback;
    char* end = nullptr;
    double d = strtod(v->c_str(), &end);
    // Only a value with no leading number falls back: "1.5x" gives 1.5.
    if (end == v->c_str()) return fallback;
    return d;
}

void PlatformSettings::useFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    explicitPath_ = path;
    // An empty stamp never equals a fresh one, so the next lookup rereads.
    own_ = Stamp{};
}

void PlatformSettings::useMachineFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    machinePath_ = path;
    machine_ = Stamp{};
}

std::string PlatformSettings::filePath() {
    std::lock_guard<std::mutex> lock(mutex_);
    return explicitPath_.empty() ? defaultFilePath() : explicitPath_;
}

void PlatformSettings::set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[key] = value;
}

void PlatformSettings::unset(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_.erase(key);
}

void PlatformSettings::clearOverrides() {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_.clear();
}

void PlatformSettings::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_.clear();
    explicitPath_.clear();
    machinePath_.clear();
    // Missing with empty stamps makes the next lookup read the files from scratch.
    ownRead_ = Read::Missing;
    own_ = Stamp{};
    machine_ = Stamp{};
    fileValues_.clear();
    fileWarning_.clear();
}

ScopedSetting::ScopedSetting(const std::string& key, const std::string& value)
    : key_(key), previous_(PlatformSettings::instance().overrideOf(key)) {
    PlatformSettings::instance().set(key, value);
}

ScopedSetting::~ScopedSetting() {
    if (previous_) {
        PlatformSettings::instance().set(key_, *previous_);
    } else {
        PlatformSettings::instance().unset(key_);
    }
}

} // namespace tavix::platform
