// Desktop-application operations of the helper instance (OrlexPIM): loading the library, the local
// install, the removal and the progress callback.
//
// Decisions of this implementation:
// - Every OrlexPIM this root process loads passes the maker's code-signature check and the
//   loadable-code check (platform/LoadableCode.h: trust anchor, and as root a root-owned folder chain
//   not writable by group or others); the copy made for removal is checked as well, in its new
//   root-owned 0700 folder, which is removed as soon as the copy is loaded (or has failed to load).
// - Desktop-app operations never overlap on the library: a new one waits until the library of an
//   earlier procedure that is still ending has been unloaded.
// - Processes are ended by folder on whole path components: the desktop common folder is passed with a
//   trailing "/", so a sibling folder whose name begins the same is left alone.
#include "workflow/WorkFlowHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/InstallerPlatform.h"
#include "core/KSBSUtils.h"
#include "core/MessageData.h"
#include "core/PrivateTempFolder.h"
#include "platform/CopyTree.h"
#include "platform/LoadableCode.h"
#include "utility/FileUtils.h"
#include "utility/ProcessUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"
#include "workflow/HelperOperationSupport.h"
#include "workflow/OrlexPIMInterface.h"

using orlex::core::CoreLog;
using TavixUtils::FileUtils;

namespace orlex::workflow::helperops {

// The maker's signature and, for this process, a safe place to load from.
bool PassesPIMChecks(const std::string& path) {
    if (!checkBinaryCodeSign(path)) return false;
    std::string why;
    if (!tavix::platform::CheckLoadableCode(path, why)) {
        CoreLog(50, kComponent, "Refusing to load %s: %s", path.c_str(), why.c_str());
        return false;
    }
    return true;
}

std::string Joined(std::string base, std::initializer_list<std::string> parts) {
    for (const auto& part : parts)
        if (!FileUtils::AppendPath(base, part)) return {};
    return base;
}

// <data>[<properties><property>..</property>...</properties>][<sourcePath>..</sourcePath>]</data>
std::string DataXML(const std::vector<std::string>& properties, bool withProperties, const std::string& sourcePath) {
    TavixUtils::XMLParser1 xml;
    void* data = nullptr;
    if (!xml.initWithXMLString("<data/>") || !xml.getRootNode(data)) return {};
    if (withProperties) {
        void* list = nullptr;
        xml.addChildToNode("properties", "", data, list);
        for (const auto& property : properties) xml.addChildToNode("property", property, list);
    }
    if (!sourcePath.empty()) xml.addChildToNode("sourcePath", sourcePath, data);
    std::string text;
    xml.getXMLStringOfNode(data, text);
    return text;
}

// An earlier desktop-app procedure may still be ending (its failure reaches the parent from the
// library's callback before the procedure has unloaded the library). A new operation waits until that
// library is gone, so it never shares it and never unloads it from under its owner.
void AwaitPreviousOrlexPIM(TavixUtils::NativeLibrary& library, WorkFlowHelper& helper) {
    const long long pollMs = WorkFlowHelper::GetTiming().pollMs > 0 ? WorkFlowHelper::GetTiming().pollMs : 100;
    while (library.isLoaded()) {
        if (helper.quitRequested()) Fail(kCodeGeneric);
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

} // namespace orlex::workflow::helperops

using namespace orlex::workflow::helperops;

void WorkFlowHelper::loadOrlexPIM() {
    AwaitPreviousOrlexPIM(orlexPIM_, *this);
    std::string path;
    if (!getPIMLibraryPath(path) || !FileUtils::PathExists(path)) {
        std::string platform;
        getPlatformString(platform);
        path = Joined(config_ ? config_->getValueForKey("esdSourcePath") : std::string(),
                      {"resources", platform, "OrlexPIM.dylib"});
    }
    // As root, a library in a place another account may change (the user's installer folder, which a
    // helper started through the elevation prompt runs from) is checked and loaded from a private copy.
    std::string why;
    if (geteuid() == 0 && FileUtils::PathExists(path) && !tavix::platform::IsSafeCodeLocation(path, why)) {
        CoreLog(30, kComponent, "Loading PIM from a private copy of %s (%s)", path.c_str(), why.c_str());
        loadPrivateCopyOfOrlexPIM(path);
    } else {
        if (!PassesPIMChecks(path)) {
            CoreLog(50, kComponent, "Sign-check failed for PIM at path: %s", path.c_str());
            Fail(kCodeSignCheckFailed);
        }
        if (!orlexPIM_.loadLibraryWithPath(path)) {
            CoreLog(50, kComponent, "Failed while loading PIM at path: %s", path.c_str());
            Fail(kCodeGeneric);
        }
        orlexPIMOwner_.store(std::this_thread::get_id());
    }
    CoreLog(30, kComponent, "Loaded PIM successfully from path: %s", path.c_str());
}

void WorkFlowHelper::installOLV() {
    PIMWorkflowInfo record{};
    record.workflowType = orlexpim::kWorkflowLocal;
    record.callback = &WorkFlowHelper::olvInstallProgressCallBack;
    uint64_t output = 0;
    int32_t result = 1;
    if (auto withData = EntryPoint<pim_startWorkflowWithDataFn>(orlexPIM_, "pim_startWorkflowWithData")) {
        std::string zrmRequired;
        TavixUtils::XMLParser1 request;
        if (request.initWithXMLString(currentRequest()))
            request.stringValueForXQuery("/messageData/IsZRMRequired", zrmRequired);
        std::string platform;
        getPlatformString(platform);
        std::string packages =
            Joined(config_ ? config_->getValueForKey("esdSourcePath") : std::string(), {"common", platform});
        bool isFolder = false;
        if (packages.empty() || !FileUtils::PathExists(packages, isFolder) || !isFolder) {
            std::string own;
            if (!getAppSelfDirectory(own)) {
                CoreLog(50, kComponent, "Failed to get current app directory path");
                Fail(kCodeGeneric);
            }
            packages = Joined(own, {"common", platform});
        }
        CoreLog(30, kComponent, "Path to ZRM/LVD packages: %s", packages.c_str());
        std::vector<std::string> properties;
        if (zrmRequired == "false") properties.push_back("skipOSU");
        const std::string data = DataXML(properties, !properties.empty(), packages);
        CoreLog(30, kComponent, "Inside InstallThreadProc. Passing dataXML to PIM: %s", data.c_str());
        result = withData(&record, data.c_str(), &output);
    } else if (auto plain = EntryPoint<pim_startWorkflowFn>(orlexPIM_, "pim_startWorkflow")) {
        result = plain(&record, &output);
    }
    if (result != 0) Fail(result);
    std::string progress;
    getMessageXMLForProgress(progress, 100.0f, "");
    sendMessage(IPC_PEER, "olvInstallProgress", progress);
}

void WorkFlowHelper::copyAndLoadOrlexPIM() {
    AwaitPreviousOrlexPIM(orlexPIM_, *this);
    std::string installed;
    if (FileUtils::GetDirectoryPath(FileUtils::kODCFolder, installed))
        installed = Joined(installed, {"Core", "OrlexPIM.dylib"});
    if (installed.empty() || !FileUtils::PathExists(installed)) {
        CoreLog(50, kComponent, "Could not find Orlex PIM DLL from path %s", installed.c_str());
        Fail(kCodeGeneric);
    }
    loadPrivateCopyOfOrlexPIM(installed);
}

void WorkFlowHelper::loadPrivateCopyOfOrlexPIM(const std::string& source) {
    // A folder of this process alone, and a copy owned by this process that nobody else may write:
    // nobody can swap the copy between its check and its load. The loaded library needs its file no
    // more, so the folder goes when this step ends, loaded or failed.
    const orlex::core::PrivateTempFolder folder(kComponent);
    struct stat st {};
    if (folder.path().empty() || lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        CoreLog(50, kComponent, "Failed while loading PIM at path: %s", source.c_str());
        Fail(kCodeGeneric);
    }
    const std::string loaded = Joined(folder.path(), {"OrlexPIM.dylib"});
    if (tavix::platform::CopyItem(source, loaded, tavix::platform::CopyMode::Create, nullptr,
                                  tavix::platform::CopyOwner::Process) != 0) {
        CoreLog(50, kComponent, "Failed while loading PIM at path: %s", source.c_str());
        Fail(kCodeGeneric);
    }
    if (!PassesPIMChecks(loaded)) {
        CoreLog(50, kComponent, "Sign-check failed for PIM at path: %s", loaded.c_str());
        Fail(kCodeSignCheckFailed);
    }
    if (!orlexPIM_.loadLibraryWithPath(loaded)) {
        CoreLog(50, kComponent, "Failed while loading PIM at path: %s", loaded.c_str());
        Fail(kCodeGeneric);
    }
    orlexPIMOwner_.store(std::this_thread::get_id());
}

void WorkFlowHelper::killAllRelatedProcesses() {
    for (auto kind : {FileUtils::kODCFolder, FileUtils::kZRMUtilities}) {
        std::string folder;
        if (!FileUtils::GetDirectoryPath(kind, folder) || folder.empty()) continue;
        // Whole path components only: ".../Orlex Desktop Common2/..." is not below this folder.
        if (folder.back() != '/') folder += "/";
        TavixUtils::ProcessUtils::KillAllProcessInstances("", folder, true);
    }
}

void WorkFlowHelper::uninstallOLV() {
    CoreLog(30, kComponent, "Starting OLV uninstall");
    auto odc = EntryPoint<pim_uninstallUsingCleanerToolFn>(orlexPIM_, "pim_uninstallODCUsingODCCleanerTool");
    auto zrm = EntryPoint<pim_uninstallUsingCleanerToolFn>(orlexPIM_, "pim_uninstallZRMUsingZRMCleanerTool");
    if (!odc || !zrm) {
        CoreLog(50, kComponent, "Error in finding uninstall functions in pim library");
        Fail(kCodeGeneric);
    }
    int32_t output = 0;
    auto result = static_cast<uint32_t>(odc(&output));
    if (result >= 2)
        CoreLog(40, kComponent, "Uninstalling the desktop common components returned the error code: %u", result);
    CoreLog(30, kComponent, "Completed ODS folder uninstall");
    result = static_cast<uint32_t>(zrm(&output));
    if (result >= 2)
        CoreLog(40, kComponent, "Uninstalling the former application manager returned the error code: %u", result);
    CoreLog(30, kComponent, "Completed ZRM folder uninstall");
    CoreLog(30, kComponent, "Completed OLV uninstall");
}

int32_t WorkFlowHelper::olvInstallProgressCallBack(CallBackInfo* info) {
    if (!info) return -1;
    WorkFlowHelper* self = callbackTarget();
    if (!self) return -1;
    if (info->errorCode != 0) {
        self->sendErrorToParent("olvInstallError", info->errorCode);
        return 4;
    }
    const auto whole = static_cast<int32_t>(std::floor(info->progress));
    int32_t last = self->lastDesktopAppPercentage_.load();
    while (whole > last) {
        if (self->lastDesktopAppPercentage_.compare_exchange_weak(last, whole)) {
            std::string data;
            getMessageXMLForProgress(data, info->progress, "");
            self->sendMessage(IPC_PEER, "olvInstallProgress", data);
            break;
        }
    }
    return 0;
}

int32_t WorkFlowHelper::getPIMErrorCodeForPDMErrorCode(int32_t pdmErrorCode) {
    static const std::pair<int32_t, int32_t> kTable[] = {
        {0, 0},     {-230, 46}, {-220, 203}, {-190, 204}, {-60, 205}, {-50, 206}, {-45, 207},
        {-30, 208}, {-20, 209}, {-15, 210},  {-10, 211},  {-8, 212},  {-4, 213},  {-3, 214},
    };
    for (const auto& [download, reported] : kTable)
        if (download == pdmErrorCode) return reported;
    return 201;
}
