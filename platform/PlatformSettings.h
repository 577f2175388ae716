// The platform settings file: what a Linux machine or a test sets for the platform layer, in one
// "key=value" file named "platform.conf". Programs inside a bundle read it from the bundle's
// Contents/Resources folder, bare tools from beside the executable. Every key is optional.
//
// Format: one "key=value" per line; blanks around key and value are dropped; lines that are empty or
// start with "#" are skipped; a later line for the same key wins. The file is read again when it
// changes (checked on each lookup), so a value such as the proxy follows edits while the program runs.
//
// When the process runs as root, a file that is not a regular file owned by root, or that group or
// others may write, is ignored with a warning: it must not be a way to steer a root process.
//
// Keys in use (owners add their own through get()): root, console_user, os_locale,
// preferred_languages, proxy, ca_bundle, codesign_anchor, service_hosts_<ENV>, timing keys.
//
// In-process tests point the reader at a file of their own (useFile) or set values directly (set,
// ScopedSetting); values set in-process win over the file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tavix::platform {

class PlatformSettings {
public:
    static PlatformSettings& instance();

    // The value of a key: an in-process value first, then the file. nullopt when neither has it.
    std::optional<std::string> find(const std::string& key);
    std::string get(const std::string& key, const std::string& fallback = {});
    bool has(const std::string& key) { return find(key).has_value(); }
    // Leading decimal number of the value; fallback when the key is missing or holds no number.
    long long getInt(const std::string& key, long long fallback);
    double getDouble(const std::string& key, double fallback);

    // Reads this file instead of the default one (empty: the default one again).
    void useFile(const std::string& path);
    // The file that is read (the default location unless useFile was called).
    std::string filePath();

    // In-process values; they win over the file.
    void set(const std::string& key, const std::string& value);
    void unset(const std::string& key);
    void clearOverrides();
    // Default file, no in-process values.
    void reset();

    // The warning of the last read of the file (why it was ignored), empty when it was read or is
    // missing. The warning is also logged when it arises; a program whose log starts after its first
    // lookups repeats it from here once its log exists.
    std::string fileWarning();

    // The default location for the running program.
    static std::string defaultFilePath();

private:
    friend class ScopedSetting;
    std::optional<std::string> overrideOf(const std::string& key);
    PlatformSettings() = default;
    void refreshLocked();
    void warnLocked(const std::string& text);

    std::mutex mutex_;
    std::string explicitPath_;
    std::map<std::string, std::string> overrides_;
    std::map<std::string, std::string> fileValues_;
    std::string fileWarning_;
    // Identity of the file last read, to notice changes.
    std::string loadedPath_;
    bool loadedExists_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
    int64_t mtimeNs_ = 0;
    int64_t ctimeNs_ = 0;
};

// Sets one in-process value for a scope and puts the previous state back afterwards.
class ScopedSetting {
public:
    ScopedSetting(const std::string& key, const std::string& value);
    ~ScopedSetting();
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string key_;
    std::optional<std::string> previous_;
};

// Parses the text of a settings file (exposed for tests and the fuzzer).
std::map<std::string, std::string> ParseSettingsText(const std::string& text);

} // namespace tavix::platform
