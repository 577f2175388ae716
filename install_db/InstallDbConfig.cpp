/*
 * Keeps one process-wide Config behind a mutex. SetConfig replaces it and GetConfig returns a
 * copy, both under the same lock. DatabaseFolder and SharedTavixFolder work from such a copy and
 * fall back to folders from the folder service when the configured folder is empty.
 */
#include "install_db/InstallDbConfig.h"

#include <mutex>

#include "utility/FileUtils.h"

namespace InstallDb {

namespace {

// The lock and the store are function-local statics, built on first use, so a call made during
// another file's static initialisation still finds them ready.
std::mutex& configLock() {
    static std::mutex lock;
    return lock;
}

Config& configStore() {
    static Config config;
    return config;
}

// The default is the common application data folder plus "Orlex"; empty when either step fails.
std::string defaultMakerFolder() {
    std::string folder;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kCommonApplicationData, folder) ||
        !TavixUtils::FileUtils::AppendPath(folder, "Orlex"))
        return {};
    return folder;
}

std::string defaultSharedTavixFolder() {
    std::string folder;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kSharedTavix, folder)) return {};
    return folder;
}

} // namespace

void SetConfig(const Config& config) {
    std::lock_guard<std::mutex> guard(configLock());
    configStore() = config;
}

Config GetConfig() {
    std::lock_guard<std::mutex> guard(configLock());
    return configStore();
}

std::string DatabaseFolder() {
    // Working on a copy keeps the lock out of the folder-service and path calls that follow.
    std::string maker = GetConfig().makerFolder;
    if (maker.empty()) maker = defaultMakerFolder();
    // "caps" is appended to both the configured and the default folder; empty when neither is
    // available or the append fails.
    if (maker.empty() || !TavixUtils::FileUtils::AppendPath(maker, "caps")) return {};
    return maker;
}

std::string SharedTavixFolder() {
    std::string folder = GetConfig().sharedTavixFolder;
    if (folder.empty()) folder = defaultSharedTavixFolder();
    return folder;
}

} // namespace InstallDb
