#include "install_db/InstallDbConfig.h"

#include <mutex>

#include "platform/Folders.h"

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

std::string defaultMakerFolder() {
    std::string folder;
    if (!tavix::platform::FolderPath(tavix::platform::Domain::Local, tavix::platform::Folder::ApplicationSupport,
                                     folder))
        return {};
    return folder + "/Orlex";
}

std::string defaultSharedTavixFolder() { return tavix::platform::MapSystemPath("/Users/Shared") + "/Orlex/Tavix"; }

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
