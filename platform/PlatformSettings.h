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
// The machine settings file, "/etc/opt/orlex/platform.conf", takes the place of the program's own file
// when that file is missing or ignored: a root instance started from a bundle the user downloaded (whose
// settings file is the user's) takes the machine's trust anchor, root folder, console user and the like
// from there, never from the user's file, which neither names, replaces nor adds to it. Only one of the
// two files is ever read. The machine file counts only when it is a regular file owned by root that
// group and others may not write, in folders that are root's and that nobody else may write, with no
// symbolic link on the way; otherwise it is ignored with a warning.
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
    // Reads this machine settings file instead of the built-in one (empty: the built-in one again).
    void useMachineFile(const std::string& path);

    // In-process values; they win over the file.
    void set(const std::string& key, const std::string& value);
    void unset(const std::string& key);
    void clearOverrides();
    // Default file, no in-process values.
    void reset();

    // The warnings of the last read of the files (why one was ignored), empty when none was ignored.
    // A warning is also logged when it arises; a program whose log starts after its first lookups
    // repeats it from here once its log exists.
    std::string fileWarning();

    // The default location for the running program.
    static std::string defaultFilePath();
    // The built-in location of the machine settings file.
    static constexpr const char* kMachineFile = "/etc/opt/orlex/platform.conf";

private:
    friend class ScopedSetting;
    std::optional<std::string> overrideOf(const std::string& key);
    PlatformSettings() = default;
    // What was last seen of one file, to notice changes.
    struct Stamp {
        std::string path;
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtimeNs = 0;
        int64_t ctimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    enum class Read { Missing, Ignored, Done };
    // What stat tells of path now (a link itself unless followLink); exists is false when it is
    // missing or cannot be seen, with errno's value in error.
    static Stamp stampOf(const std::string& path, bool followLink, int& error);
    void refreshLocked();
    Read readOwnLocked();
    Read readMachineLocked();
    void warnLocked(const std::string& text);

    std::mutex mutex_;
    std::string explicitPath_;
    std::string machinePath_;
    std::map<std::string, std::string> overrides_;
    std::map<std::string, std::string> fileValues_;
    std::string fileWarning_;
    // An empty path: nothing read yet.
    Stamp own_;
    Stamp machine_;
    Read ownRead_ = Read::Missing;  // how the own file's last read ended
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
