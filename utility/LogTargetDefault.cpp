#include "utility/LogTargetDefault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>
#include <utility>

#include "utility/BinaryLock.h"
#include "utility/FileUtils.h"
#include "utility/LocalizationUtils.h"
#include "utility/LogFileUtils.h"
#include "utility/OSUtils.h"

namespace tavix {
namespace {

constexpr int kLockId = 11;
constexpr size_t kMessageLimit = 4094;
constexpr int64_t kRotationCheckPeriod = 899;
const char* const kMask = "****";
const char* const kTokenSkipped = "Found access/device token. Log skipped.";

int64_t nowSeconds() { return static_cast<int64_t>(time(nullptr)); }

std::string lowerCopy(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// ---- What the header shows about the machine.

void osFacts(std::string& name, std::string& version, std::string& bitness) {
    TavixUtils::OSUtils::OSVersion v;
    if (TavixUtils::OSUtils::GetCurrentOSVersion(v)) {
        TavixUtils::OSUtils::GetOSVersionStringFromOSVersion(v, version);
        TavixUtils::OSUtils::GetCurrentOSName(v, name);
    }
    TavixUtils::OSUtils::OSBitness bits;
    if (TavixUtils::OSUtils::GetCurrentOSBitness(bits)) bitness = std::to_string(static_cast<int>(bits));
}

// The desktop application's version, when it is installed; empty otherwise.
std::string desktopApplicationVersion() {
    std::string folder;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kLumivexUtilities, folder)) return "";
    std::string bundle = folder;
    if (!TavixUtils::FileUtils::AppendPath(bundle, "OLV/Lumivex.app") || !folderExitsAtPath(bundle)) return "";
    std::string version;
    return TavixUtils::FileUtils::getApplicationVersion(bundle, version) ? version : "";
}

// ---- Masking. Every pass looks at each character a bounded number of times and collects the ranges
// to hide, which are then replaced in one rebuild of the text: masking grows linearly with the message.

// Ranges of one pass, ascending and not overlapping. One object serves all passes of a message, so the
// rebuilds reuse one spare buffer instead of allocating (and faulting in) a new one each time.
class MaskRanges {
public:
    void add(size_t begin, size_t end) {
        if (end > begin) ranges_.emplace_back(begin, end);
    }
    // Replaces every range by the mask in the text and in its lower-case copy alike.
    void apply(std::string& text, std::string& lower) {
        if (ranges_.empty()) return;
        rebuild(text);
        rebuild(lower);
        ranges_.clear();
    }

private:
    void rebuild(std::string& from) {
        size_t size = from.size();
        for (const auto& [begin, end] : ranges_) size = size - (end - begin) + strlen(kMask);
        spare_.clear();
        spare_.reserve(size);
        size_t pos = 0;
        for (const auto& [begin, end] : ranges_) {
            spare_.append(from, pos, begin - pos);
            spare_ += kMask;
            pos = end;
        }
        spare_.append(from, pos, std::string::npos);
        from.swap(spare_);
    }
    std::vector<std::pair<size_t, size_t>> ranges_;
    std::string spare_;
};

bool isKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names (lower case) whose values are secrets in key=value and JSON form.
bool isSecretKey(std::string_view key) {
    return endsWith(key, "token") || endsWith(key, "password") || endsWith(key, "passwd") ||
           endsWith(key, "secret") || endsWith(key, "api_key") || endsWith(key, "api-key") ||
           endsWith(key, "apikey") || key == "proxyusername" || key == "proxyuser" ||
           key == "proxy-user" || key == "authorization" || key == "proxy-authorization" || key == "cookie" ||
           key == "set-cookie";
}

// Header names whose whole value (to the end of the line) is a secret: a listed name, also after a
// "-"-separated prefix ("X-Proxy-Authorization").
bool isSecretHeader(std::string_view name) {
    for (std::string_view listed : {"authorization", "cookie", "api-key"}) {
        if (!endsWith(name, listed)) continue;
        size_t at = name.size() - listed.size();
        if (at == 0 || name[at - 1] == '-') return true;
    }
    return false;
}

// Masks the text of the element whose opening tag's name ends at nameEnd, up to the closing tag
// close. Returns where the scan goes on, or npos when it ends (no closing tag: with cut, the value
// runs to the end of what is shown).
size_t maskElementValue(const std::string& lower, size_t nameEnd, const std::string& close, bool cut,
                        MaskRanges& ranges) {
    if (nameEnd >= lower.size()) return std::string::npos;
    size_t openEnd;
    if (lower[nameEnd] == '>') {
        openEnd = nameEnd + 1;
    } else if (std::isspace(static_cast<unsigned char>(lower[nameEnd]))) {
        // An opening tag with attributes; a self-closing element has no value.
        size_t gt = lower.find('>', nameEnd);
        if (gt == std::string::npos) return std::string::npos;
        if (lower[gt - 1] == '/') return gt + 1;
        openEnd = gt + 1;
    } else {
        return nameEnd;  // another element whose name starts alike, e.g. <username> for <user>
    }
    size_t closeStart = lower.find(close, openEnd);
    if (closeStart == std::string::npos) {
        if (cut) ranges.add(openEnd, lower.size());
        return std::string::npos;
    }
    ranges.add(openEnd, closeStart);
    return closeStart + close.size();
}

// Elements whose names mark a secret (the isSecretKey rule: "...token", "...secret", "...password",
// ...), e.g. <userAuthenticationToken>: their text is masked like that of the listed elements.
void hideSecretNamedElements(std::string& text, std::string& lower, bool cut, MaskRanges& ranges) {
    size_t pos = 0;
    while ((pos = lower.find('<', pos)) != std::string::npos) {
        size_t nameStart = pos + 1;
        size_t nameEnd = nameStart;
        while (nameEnd < lower.size() && (isKeyChar(lower[nameEnd]) || lower[nameEnd] == ':')) ++nameEnd;
        std::string_view name = std::string_view(lower).substr(nameStart, nameEnd - nameStart);
        if (name.empty() || !isSecretKey(name)) {
            pos = nameStart;
            continue;
        }
        pos = maskElementValue(lower, nameEnd, "</" + std::string(name) + ">", cut, ranges);
    }
    ranges.apply(text, lower);
}

// "Name: value" headers; the value runs to the end of the line.
void maskHeaders(std::string& text, std::string& lower, MaskRanges& ranges) {
    size_t i = 0;
    while (i < lower.size()) {
        size_t colon = lower.find(':', i);
        if (colon == std::string::npos) break;
        // The walk back stops at the previous colon at the latest, so it covers each character once.
        size_t nameEnd = colon;
        while (nameEnd > i && lower[nameEnd - 1] == ' ') --nameEnd;
        size_t nameStart = nameEnd;
        while (nameStart > i &&
               (std::isalnum(static_cast<unsigned char>(lower[nameStart - 1])) || lower[nameStart - 1] == '-'))
            --nameStart;
        if (!isSecretHeader(std::string_view(lower).substr(nameStart, nameEnd - nameStart))) {
            i = colon + 1;
            continue;
        }
        size_t begin = colon + 1;
        while (begin < lower.size() && lower[begin] == ' ') ++begin;
        size_t end = lower.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = lower.size();
        ranges.add(begin, end);
        i = std::max(end, colon + 1);
    }
    ranges.apply(text, lower);
}

// key=value in URL queries, form bodies and "--key=value" command lines. "code" counts only as a URL
// parameter ("?code=" or "&code="), so texts such as "exit code=1" stay readable; "key" as a URL
// parameter or a command-line option ("--key="), so XML attributes such as key="autoInstall" do too.
void maskKeyValues(std::string& text, std::string& lower, MaskRanges& ranges) {
    size_t i = 0;
    while ((i = lower.find('=', i)) != std::string::npos) {
        size_t keyStart = i;
        while (keyStart > 0 && isKeyChar(lower[keyStart - 1])) --keyStart;
        char before = keyStart > 0 ? lower[keyStart - 1] : '\0';
        std::string_view key = std::string_view(lower).substr(keyStart, i - keyStart);
        size_t dashes = key.find_first_not_of('-');
        key.remove_prefix(dashes == std::string_view::npos ? key.size() : dashes);
        bool parameter = before == '?' || before == '&';
        bool option = dashes != std::string_view::npos && dashes > 0;
        bool secret = isSecretKey(key) || (key == "code" && parameter) || (key == "key" && (parameter || option));
        size_t begin = i + 1;
        if (!secret) {
            i = begin;
            continue;
        }
        size_t end = begin;
        bool quoted = end < lower.size() && (lower[end] == '"' || lower[end] == '\'');
        if (quoted) {
            char q = lower[end];
            ++begin;
            end = lower.find(q, begin);
            if (end == std::string::npos) end = lower.size();
        } else {
            end = lower.find_first_of("&# \t\r\n\"'<>,;)]}", begin);
            if (end == std::string::npos) end = lower.size();
        }
        ranges.add(begin, end);
        i = std::max(end, i + 1);
    }
    ranges.apply(text, lower);
}

// "key": "value" in JSON (also with escaped quotes inside the value).
void maskJson(std::string& text, std::string& lower, MaskRanges& ranges) {
    size_t i = 0;
    while ((i = lower.find('"', i)) != std::string::npos) {
        size_t keyEnd = lower.find('"', i + 1);
        if (keyEnd == std::string::npos) break;
        std::string_view key = std::string_view(lower).substr(i + 1, keyEnd - i - 1);
        size_t p = keyEnd + 1;
        while (p < lower.size() && std::isspace(static_cast<unsigned char>(lower[p]))) ++p;
        if (p >= lower.size() || lower[p] != ':' || !(isSecretKey(key) || key == "code")) {
            i = keyEnd;  // the closing quote may open the next key
            if (p < lower.size() && lower[p] == ':') i = keyEnd + 1;
            continue;
        }
        ++p;
        while (p < lower.size() && std::isspace(static_cast<unsigned char>(lower[p]))) ++p;
        if (p >= lower.size() || lower[p] != '"') {
            i = p;
            continue;
        }
        size_t begin = p + 1, end = begin;
        while (end < lower.size() && lower[end] != '"') end += lower[end] == '\\' ? 2 : 1;
        end = std::min(end, lower.size());
        ranges.add(begin, end);
        i = end + 1;
    }
    ranges.apply(text, lower);
}

// "Bearer <token>" anywhere.
void maskBearer(std::string& text, std::string& lower, MaskRanges& ranges) {
    size_t i = 0;
    while ((i = lower.find("bearer ", i)) != std::string::npos) {
        size_t begin = i + 7;
        while (begin < lower.size() && lower[begin] == ' ') ++begin;
        size_t end = lower.find_first_of(" \t\r\n\"'<>,;", begin);
        if (end == std::string::npos) end = lower.size();
        if (lower.compare(begin, end - begin, kMask) != 0) ranges.add(begin, end);
        i = std::max(end, i + 7);
    }
    ranges.apply(text, lower);
}

// The password of an address's user part, "scheme://user:password@host": from the first ":" of the
// user part to its last "@". In a cut text an address that runs into the cut without its "@" may
// still hold a password: what follows its first ":" is masked.
void maskUserInfo(std::string& text, std::string& lower, bool cut, MaskRanges& ranges) {
    size_t i = 0;
    while ((i = lower.find("://", i)) != std::string::npos) {
        size_t start = i + 3, end = start, colon = std::string::npos, at = std::string::npos;
        for (; end < lower.size(); ++end) {
            char c = lower[end];
            if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
                std::isspace(static_cast<unsigned char>(c)))
                break;
            if (c == '@') at = end;
            if (c == ':' && colon == std::string::npos) colon = end;
        }
        if (colon != std::string::npos) {
            if (at != std::string::npos && colon < at) {
                ranges.add(colon + 1, at);
            } else if (at == std::string::npos && cut && end == lower.size()) {
                ranges.add(colon + 1, end);
            }
        }
        i = std::max(end, start);
    }
    ranges.apply(text, lower);
}

bool looksLikeToken(std::string_view message) {
    size_t first = message.find("eyJ");
    return first != std::string_view::npos && message.find(".eyJ", first) != std::string_view::npos;
}

// ---- Clean-up walk: every entry below a folder, without following links.

void walkFolder(int dirFd, const std::string& relative, int depth,
                const std::function<void(const std::string&)>& visit) {
    if (depth > 32) return;
    int own = dup(dirFd);
    if (own < 0) return;
    DIR* dir = fdopendir(own);
    if (!dir) {
        close(own);
        return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (struct dirent* e = readdir(dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st{};
        bool isDir = fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(e->d_name, isDir);
    }
    closedir(dir);
    for (const auto& [name, isDir] : entries) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        if (isDir) {
            int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                walkFolder(sub, rel, depth + 1, visit);
                close(sub);
            }
        }
        visit(rel);
    }
}

// Removes folder/relative without following a link in any of its components.
void removeBelow(int folderFd, const std::string& relative) {
    int dirFd = dup(folderFd);
    if (dirFd < 0) return;
    std::string rest = relative;
    size_t slash;
    while ((slash = rest.find('/')) != std::string::npos) {
        int next = openat(dirFd, rest.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dirFd);
        if (next < 0) return;
        dirFd = next;
        rest = rest.substr(slash + 1);
    }
    if (unlinkat(dirFd, rest.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
        unlinkat(dirFd, rest.c_str(), AT_REMOVEDIR);
    close(dirFd);
}

} // namespace

LogTargetDefault::LogTargetDefault(const char* identifier) {
    setIdentifier(identifier);
    // Thread ids are always available on this platform.
    threadIds_ = true;
    initializeXMLTagNameList();
    initializeHeader();
    headerPending_ = false;
    setDefaultValues();
}

LogTargetDefault::~LogTargetDefault() {
    if (lock_) {
        lock_->finalize();
        delete lock_;
        lock_ = nullptr;
    }
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
}

void LogTargetDefault::initializeXMLTagNameList() {
    maskedTags_ = {"proxyusername", "proxy-user", "proxyuser",    "user",     "username",
                   "proxy-password", "proxypassword", "password", "proxypass"};
}

void LogTargetDefault::initializeHeader() {
    header_ = stLogHeader{};
    header_.banner = std::string(78, '*');
    header_.footer = std::string(78, '*');
    std::string name, version, bitness;
    osFacts(name, version, bitness);
    header_.entries["OS Name: "] = name;
    header_.entries["OS Version: "] = version;
    std::string locale;
    TavixUtils::LocalizationUtils::GetOSLocale(locale);
    header_.entries["OS Locale: "] = locale;
    header_.entries["Bit: "] = bitness;
    std::string olv = desktopApplicationVersion();
    if (!olv.empty()) header_.entries["OLV Version: "] = olv;
}

bool LogTargetDefault::SetStreamHandle(FILE*& stream) {
    if (stream) {
        fclose(stream);
        stream = nullptr;
    }
    bool created = false;
    int fd = openLogFileForAppend(path_, created);
    if (fd >= 0) {
        stream = fdopen(fd, "a");
        if (!stream) close(fd);
    }
    if (stream && registered_ && lock_ && lockPath_ != path_) {
        // Another file for a registered target: its lines are ordered with the other writers of that file.
        lock_->finalize();
        lock_->create(path_.c_str(), kLockId);
        lockPath_ = path_;
    }
    if (!created || !stream) return stream != nullptr;
    if (fchmod(fileno(stream), 0644) != 0)
        fprintf(stderr, "\n Error Set File permissions. errno = %s", strerror(errno));
    return true;
}

bool LogTargetDefault::SetStreamPath(const char* fileName) {
    std::string folder;
    if (!fileName || !getTempPath(folder)) return false;
    path_ = folder + "/" + fileName;
    return true;
}

bool LogTargetDefault::onRegisterTarget() {
    if (!enabled_) return false;
    if (path_.empty() && !SetStreamPath(fileName_.c_str())) return false;
    if (!SetStreamHandle(stream_)) return false;
    if (!lock_) {
        lock_ = new BinaryLock();
        lock_->setWaitTimeout(std::chrono::milliseconds(lockWaitMs_));
        lock_->create(path_.c_str(), kLockId);
        lockPath_ = path_;
    }
    lastRotationCheck_ = lastLineTime_ = nowSeconds();
    if (lock_->wait()) {
        SegmentLogFile();
        lock_->release();
    }
    registered_ = true;
    return true;
}

bool LogTargetDefault::onUnregisterTarget() {
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
    if (lock_) {
        lock_->finalize();
        delete lock_;
        lock_ = nullptr;
    }
    lockPath_.clear();
    registered_ = false;
    return true;
}

bool LogTargetDefault::writeLog(int level, const char* sessionId, const char* domain, const char* subDomain,
                                const char* component, const char* text1, const char* text2, const char* format,
                                va_list* args, uint64_t timeMs, bool multiProcess) {
    if (level < logLevel_) return true;
    // Formatted before any lock is taken; formatLog cuts it to its limit before masking it.
    std::string message;
    if (format && args) {
        va_list copy;
        va_copy(copy, *args);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n > 0) {
            message.resize(static_cast<size_t>(n));
            va_copy(copy, *args);
            vsnprintf(message.data(), message.size() + 1, format, copy);
            va_end(copy);
        }
    } else if (format) {
        message = format;
    }
    std::lock_guard<std::recursive_mutex> ordered(writeMutex_);
    // Without the lock (another process kept it past the bounded wait, or no set could be trusted)
    // the line is still written: one whole line in one append. Only the rotation needs the lock.
    bool locked = false;
    if (multiProcess) {
        locked = lock_ && lock_->wait();
        if (locked && lastLineTime_ - lastRotationCheck_ > kRotationCheckPeriod && SegmentLogFile())
            lastRotationCheck_ = lastLineTime_;
    }
    if (headerPending_) logHeader(INFO, sessionId, domain, subDomain, component, nullptr, false);

    std::string line;
    formatLog(timeMs, level, sessionId, domain, subDomain, component, text1, text2, message.c_str(), line);
    WriteStream(line.c_str());

    if (locked) lock_->release();
    return true;
}

void LogTargetDefault::logHeader(int level, const char* sessionId, const char* domain, const char* subDomain,
                                 const char* component, const stLogHeader* header, bool multiProcess) {
    headerPending_ = false;
    const stLogHeader* chosen = &header_;
    if (header && header->merge) {
        if (!header->banner.empty()) header_.banner = header->banner;
        if (!header->footer.empty()) header_.footer = header->footer;
        for (const auto& [key, value] : header->entries) header_.entries[key] = value;
    } else if (header) {
        chosen = header;
    }
    auto line = [&](const std::string& text) {
        writeLog(level, sessionId, domain, subDomain, component, "", "", text.c_str(), nullptr, 0, multiProcess);
    };
    if (!chosen->banner.empty()) line(chosen->banner);
    for (const auto& [key, value] : chosen->entries) line(key + value);
    if (!chosen->footer.empty()) line(chosen->footer);
}

bool LogTargetDefault::WriteStream(const char* text) {
    if (!stream_ || !text) return false;
    std::string out = text;
    out += '\n';
    // One write of the whole line on the append descriptor: lines of processes that write without the
    // lock never interleave.
    if (fflush(stream_) != 0) return false;
    const int fd = fileno(stream_);
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void LogTargetDefault::formatLog(uint64_t timeMs, int level, const char* sessionId, const char* domain,
                                 const char* subDomain, const char* component, const char* text1, const char* text2,
                                 const char* message, std::string& line) {
    auto safe = [](const char* s) { return s ? s : ""; };
    std::string time;
    getTimeStr(timeMs, time);
    const std::string_view whole = safe(message);
    const char* levelName = getLogLevelString(level);
    std::string text;
    if (looksLikeToken(whole)) {
        text = kTokenSkipped;
        levelName = "WARN";
    } else {
        // Cut first, so masking never works on more than the limit; a secret that runs into the cut is
        // masked as far as it is shown.
        bool cut = whole.size() > kMessageLimit;
        std::string shown(whole.substr(0, kMessageLimit));
        hideDataOfXMLTag(shown, text, cut);
        hideSecretValues(text, cut);
        if (text.size() > kMessageLimit) text.resize(kMessageLimit);
    }
    const std::string& sep = separator_;
    line.clear();
    line += time;
    line += sep + "[" + levelName + "]";
    line += sep + safe(sessionId);
    line += sep + safe(domain);
    line += sep + safe(subDomain);
    line += sep + safe(component);
    line += sep + safe(text1);
    line += sep + safe(text2);
    line += sep + getCurrentThreadID();
    line += sep + std::to_string(geteuid());
    line += sep + text;
}

void LogTargetDefault::getTimeStr(uint64_t timeMs, std::string& out) {
    if (timeMs == 0) {
        struct timeval now{};
        getCurrentTime(now);
        timeMs = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
    }
    time_t seconds = static_cast<time_t>(timeMs / 1000);
    struct tm local{};
    localtime_r(&seconds, &local);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%m/%d/%y %H:%M:%S", &local);
    snprintf(buf + n, sizeof buf - n, ":%.3d", static_cast<int>(timeMs % 1000));
    out = buf;
    lastLineTime_ = static_cast<int64_t>(seconds);
}

std::string LogTargetDefault::getCurrentThreadID() const {
    if (!threadIds_) return "";
    return std::to_string(static_cast<int32_t>(gettid()));
}

const char* LogTargetDefault::getLogLevelString(int level) { return logLevelName(level); }

void LogTargetDefault::hideDataOfXMLTagHelper(std::string& text, int openStart, int closeStart, int openLength) {
    size_t begin = static_cast<size_t>(openStart) + static_cast<size_t>(openLength);
    if (openStart < 0 || closeStart < 0 || begin > static_cast<size_t>(closeStart) ||
        static_cast<size_t>(closeStart) > text.size())
        return;
    text.replace(begin, static_cast<size_t>(closeStart) - begin, kMask);
}

void LogTargetDefault::hideDataOfXMLTag(const std::string& message, std::string& result, bool cut) const {
    result = message;
    std::string lower = lowerCopy(message);
    MaskRanges ranges;
    for (const std::string& tag : maskedTags_) {
        const std::string open = "<" + tag;
        const std::string close = "</" + tag + ">";
        size_t pos = 0;
        while ((pos = lower.find(open, pos)) != std::string::npos)
            pos = maskElementValue(lower, pos + open.size(), close, cut, ranges);
        ranges.apply(result, lower);
    }
    hideSecretNamedElements(result, lower, cut, ranges);
}

void LogTargetDefault::hideSecretValues(std::string& text, bool cut) {
    std::string lower = lowerCopy(text);
    MaskRanges ranges;
    maskHeaders(text, lower, ranges);
    maskBearer(text, lower, ranges);
    maskUserInfo(text, lower, cut, ranges);
    maskKeyValues(text, lower, ranges);
    maskJson(text, lower, ranges);
}

bool LogTargetDefault::SegmentLogFile() {
    // Everything goes through the open log and its folder opened without following a link: a name
    // swapped for a link meanwhile is never read, copied or written through.
    if (!stream_ && !SetStreamHandle(stream_)) return false;
    std::string name;
    int folder = openLogFolder(path_, name);
    if (folder < 0) return false;
    bool keepLogs = false;
    int marker = openat(folder, "osu.trace", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(folder);
    if (marker >= 0) {
        char buffer[10] = {};
        struct stat st{};
        if (fstat(marker, &st) == 0 && S_ISREG(st.st_mode)) {
            ssize_t n = read(marker, buffer, 9);
            (void)n;
        }
        keepLogs = strcmp(buffer, "keeplogs") == 0;
        close(marker);
    }

    struct stat st{};
    if (fstat(fileno(stream_), &st) != 0) return false;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t limit = logLevel_ == TRACE ? 52428800ull : logLevel_ == DEBUG ? 20971520ull : 10485760ull;
    if (size < limit) return true;

    headerPending_ = true;
    std::string copy = path_;
    appendTimeStampToFile(copy);
    bool result = rotateOpenLogFile(fileno(stream_), path_, copy);
    if (!keepLogs) removeLogFilesExceptLastN(2);
    return result;
}

bool LogTargetDefault::cleanFile() {
    if (!stream_ && !SetStreamHandle(stream_)) return false;
    return ftruncate(fileno(stream_), 0) == 0;
}

void LogTargetDefault::removeLogFilesExceptLastN(int n) {
    std::string folder = path_;
    if (!removeLastPathComponent(folder)) return;
    std::string base, extension;
    getFilePathBaseName(path_, base);
    getFileExtension(path_, extension);
    std::string live = base + "." + extension;
    if (n <= 0 || base.empty()) return;

    std::vector<std::string> prefixes;
    for (int d = 0; d < n; ++d) {
        std::string date;
        if (getOffSetDate(-d, date)) prefixes.push_back(base + " " + date);
    }
    std::string name;
    int folderFd = openLogFolder(path_, name);
    if (folderFd < 0) return;
    std::vector<std::string> candidates;
    walkFolder(folderFd, "", 0, [&](const std::string& rel) {
        if (rel.compare(0, base.size(), base) != 0) return;
        bool dated = std::any_of(prefixes.begin(), prefixes.end(),
                                 [&](const std::string& p) { return rel.compare(0, p.size(), p) == 0; });
        if (dated || rel == live) {
            candidates.push_back(rel);
        } else {
            removeBelow(folderFd, rel);
        }
    });
    std::sort(candidates.begin(), candidates.end());
    size_t keep = static_cast<size_t>(n) + 1;
    for (size_t i = 0; i + keep < candidates.size(); ++i) removeBelow(folderFd, candidates[i]);
    close(folderFd);
}

} // namespace tavix
