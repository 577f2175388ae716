#include "install_db/InstallDbConfig.h"

#include <mutex>

namespace InstallDb {

namespace {

std::mutex& configLock() {
    static std::mutex lock;
    return lock;
}

Config& configStore() {
    static Config config;
    return config;
}

// The machine-wide Application Support folder and the shared users' folder of this platform.
constexpr const char* kCommonApplicationData = "/var/lib";
constexpr const char* kSharedUsersFolder = "/home/Shared";

std::string defaultMakerFolder() { return std::string(kCommonApplicationData) + "/Orlex"; }
std::string defaultSharedTavixFolder() { return std::string(kSharedUsersFolder) + "/Orlex/Tavix"; }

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
    std::string maker = GetConfig().makerFolder;
    if (maker.empty()) maker = defaultMakerFolder();
    if (maker.empty()) return {};
    while (maker.size() > 1 && maker.back() == '/') maker.pop_back();
    return maker == "/" ? "/caps" : maker + "/caps";
}

std::string SharedTavixFolder() {
    std::string folder = GetConfig().sharedTavixFolder;
    if (folder.empty()) folder = defaultSharedTavixFolder();
    return folder;
}

} // namespace InstallDb
