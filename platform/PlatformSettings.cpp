#include "platform/PlatformSettings.h"

#include "platform/PlatformLog.h"
#include "platform/SelfPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavix::platform {

namespace {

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

int64_t ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

} // namespace

std::map<std::string, std::string> ParseSettingsText(const std::string& text) {
    std::map<std::string, std::string> values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        if (key.empty()) continue;
        values[key] = trim(line.substr(eq + 1));
    }
    return values;
}

PlatformSettings& PlatformSettings::instance() {
    static PlatformSettings settings;
    return settings;
}

std::string PlatformSettings::defaultFilePath() {
    std::string exe = SelfExecutablePath();
    if (exe.empty()) return {};
    if (SelfIsInBundle()) return SelfBundlePath() + "/Contents/Resources/platform.conf";
    auto slash = exe.find_last_of('/');
    return exe.substr(0, slash) + "/platform.conf";
}

void PlatformSettings::refreshLocked() {
    std::string path = explicitPath_.empty() ? defaultFilePath() : explicitPath_;
    struct stat st {};
    bool exists = !path.empty() && stat(path.c_str(), &st) == 0;
    // A thread acting as another user (the console user) may not see into the program's folder: the
    // file is still there for the process, so what was read stays.
    if (!exists && errno == EACCES && path == loadedPath_) return;
    if (path == loadedPath_ && exists == loadedExists_ &&
        (!exists || (st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ && ns(st.st_mtim) == mtimeNs_ &&
                     ns(st.st_ctim) == ctimeNs_))) {
        return;
    }
    loadedPath_ = path;
    loadedExists_ = exists;
    fileValues_.clear();
    fileWarning_.clear();
    dev_ = exists ? st.st_dev : 0;
    ino_ = exists ? st.st_ino : 0;
    size_ = exists ? st.st_size : 0;
    mtimeNs_ = exists ? ns(st.st_mtim) : 0;
    ctimeNs_ = exists ? ns(st.st_ctim) : 0;
    if (!exists) return;

    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat fst {};
    if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        close(fd);
        return;
    }
    if (processIsRoot() && (fst.st_uid != 0 || (fst.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        close(fd);
        warnLocked("Ignoring the platform settings file " + path +
                   ": a root process reads it only when root owns it and neither group nor others may write it");
        return;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxSettingsFileBytes) {
            warnLocked("Ignoring the platform settings file " + path + ": larger than " +
                       std::to_string(kMaxSettingsFileBytes) + " bytes");
            text.clear();
            break;
        }
    }
    close(fd);
    fileValues_ = ParseSettingsText(text);
}

void PlatformSettings::warnLocked(const std::string& text) {
    fileWarning_ = text;
    Log(40, "PlatformSettings", "%s", text.c_str());
}

std::string PlatformSettings::fileWarning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileWarning_;
}

std::optional<std::string> PlatformSettings::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto o = overrides_.find(key);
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
    if (end == v->c_str()) return fallback;
    return d;
}

void PlatformSettings::useFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    explicitPath_ = path;
    loadedPath_.clear();
    loadedExists_ = false;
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
    loadedPath_.clear();
    loadedExists_ = false;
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
