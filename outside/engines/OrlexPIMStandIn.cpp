// Stand-in for the OrlexPIM desktop-application installer library. A local install (workflow type 1 with
// a data XML naming `sourcePath`) lays out the shared runtime folders from that packages folder:
//   <sourcePath>/Orlex Desktop Common/...  ->  the desktop common folder (KSBox with KSIM, KSPIM and the
//                                             installer copy, Core with OrlexPIM, ...)
//   <sourcePath>/OLV/...                   ->  "OLV" in the Lumivex utilities folder (the desktop
//                                             application's program)
// root-owned and not writable by group or others when the library runs as root. Progress arrives through
// the callback from a thread of the library's own; the entry point returns when the workflow has ended.
// The download workflows (type 0) report progress and install nothing. The cleaner tools remove the
// desktop common folder and the former application manager's utilities folder.
//
// Scenario file "OrlexPIM.scenario" beside the library: steps, step_delay_ms, fail_at with error_code
// (the callback reports the error and the workflow returns the code), cleaner_result.
// Built as "OrlexPIM.dylib" and as a variant with pim_startWorkflow only (no data or flag entry points,
// no cleaner tools).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "outside/engines/StandInCore.h"
#include "platform/CopyTree.h"
#include "utility/FileUtils.h"
#include "utility/XMLParser1.h"
#include "workflow/OrlexPIMInterface.h"

namespace {

namespace fs = std::filesystem;
using TavixUtils::FileUtils;

constexpr int32_t kBadRequest = 101;
constexpr int32_t kFileError = 112;

int Anchor() { return 0; }

standin::Scenario CurrentScenario() {
    return standin::LoadScenario(standin::ScenarioPathFor(reinterpret_cast<const void*>(&Anchor)));
}

// Root-owned, no write access for group or others, links left as they are.
void Harden(const std::string& folder) {
    std::error_code ec;
    auto fix = [](const fs::path& p) {
        struct stat st{};
        if (lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        if (geteuid() == 0) (void)lchown(p.c_str(), 0, 0);
        chmod(p.c_str(), (st.st_mode & 07755) | (S_ISDIR(st.st_mode) ? 0755 : 0));
    };
    fix(folder);
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fix(it->path());
}

int LayOut(const std::string& source, FileUtils::PathType kind, const std::string& below) {
    std::string destination;
    if (!FileUtils::GetDirectoryPath(kind, destination)) return kFileError;
    while (destination.size() > 1 && destination.back() == '/') destination.pop_back();
    if (!below.empty()) destination += "/" + below;
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return kFileError;
    if (tavix::platform::CopyItem(source, destination, tavix::platform::CopyMode::Merge) != 0) return kFileError;
    Harden(destination);
    return 0;
}

int InstallFrom(const std::string& sourcePath) {
    if (sourcePath.empty() || !fs::is_directory(sourcePath)) return kBadRequest;
    int rc = 0;
    const std::string common = sourcePath + "/Orlex Desktop Common";
    if (fs::is_directory(common)) rc = LayOut(common, FileUtils::kODCFolder, "");
    const std::string olv = sourcePath + "/OLV";
    if (rc == 0 && fs::is_directory(olv)) rc = LayOut(olv, FileUtils::kLumivexUtilitiesAlt, "OLV");
    return rc;
}

// Runs one workflow: progress on a thread of its own, then (local install) the layout. The result is
// 0 or the error the callback was given.
int32_t RunWorkflow(PIMWorkflowInfo* record, const std::string& sourcePath, uint64_t* output) {
    if (!record || !record->callback) return kBadRequest;
    if (output) *output = 0;
    const standin::Scenario scenario = CurrentScenario();
    int32_t result = 0;
    std::thread worker([&] {
        for (int i = 0; i <= scenario.steps; ++i) {
            CallBackInfo info{};
            info.progress = 100.0f * static_cast<float>(i) / static_cast<float>(scenario.steps);
            if (scenario.failAtPercent >= 0 && info.progress >= static_cast<float>(scenario.failAtPercent)) {
                result = scenario.errorCode != 0 ? scenario.errorCode : 1;
            } else if (i == scenario.steps && record->workflowType == orlexpim::kWorkflowLocal && !sourcePath.empty()) {
                result = InstallFrom(sourcePath);
            }
            info.errorCode = result;
            record->callback(&info);
            if (result != 0) return;
            if (i < scenario.steps && scenario.stepDelayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(scenario.stepDelayMs));
        }
    });
    worker.join();
    return result;
}

[[maybe_unused]] int32_t Cleaner(FileUtils::PathType kind, int32_t* output) {
    const standin::Scenario scenario = CurrentScenario();
    std::string folder;
    if (FileUtils::GetDirectoryPath(kind, folder)) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    if (output) *output = scenario.cleanerResult;
    return scenario.cleanerResult;
}

} // namespace

extern "C" {

#ifndef ORLEXPIM_STANDIN_BASIC
__attribute__((visibility("default"))) int32_t pim_startWorkflowWithData(PIMWorkflowInfo* record, const char* dataXML,
                                                                         uint64_t* output) {
    std::string sourcePath;
    TavixUtils::XMLParser1 xml;
    if (!dataXML || !xml.initWithXMLString(dataXML)) return kBadRequest;
    xml.stringValueForXQuery("/data/sourcePath", sourcePath);
    if (record && record->workflowType == orlexpim::kWorkflowLocal && sourcePath.empty()) return kBadRequest;
    return RunWorkflow(record, sourcePath, output);
}

__attribute__((visibility("default"))) int32_t pim_startWorkflowWithPropertyFlags(PIMWorkflowInfo* record,
                                                                                  const char*, uint64_t* output) {
    return RunWorkflow(record, {}, output);
}

__attribute__((visibility("default"))) int32_t pim_uninstallODCUsingODCCleanerTool(int32_t* output) {
    return Cleaner(FileUtils::kODCFolder, output);
}

__attribute__((visibility("default"))) int32_t pim_uninstallZRMUsingZRMCleanerTool(int32_t* output) {
    return Cleaner(FileUtils::kZRMUtilities, output);
}
#endif

// Without a data XML a local install has no packages folder: it reports progress and installs nothing.
__attribute__((visibility("default"))) int32_t pim_startWorkflow(PIMWorkflowInfo* record, uint64_t* output) {
    return RunWorkflow(record, {}, output);
}

} // extern "C"
