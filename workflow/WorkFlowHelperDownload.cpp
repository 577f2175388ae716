// The download path of the desktop application in the helper instance: the applications list from
// the package service, the newest desktop-app installer library and the install through it.
//
// Decisions of this implementation:
// - The downloaded library, and the copy of the installed one, pass the same checks as every other
//   OrlexPIM this root process loads (the maker's code signature and a safe folder chain): a tampered
//   download is refused with code 72 and never loaded. Operation folders are made 0700 and removed
//   when their step ends, whether it failed or not (the library's too, once it is loaded).
// - A download that cannot be initialised or started ends at once instead of being polled.
#include "workflow/WorkFlowHelper.h"

#include <chrono>
#include <thread>

#include "core/CoreLog.h"
#include "core/MessageData.h"
#include "core/PrivateTempFolder.h"
#include "package_download/AssetDownloadHandle.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"
#include "workflow/HelperOperationSupport.h"
#include "workflow/OrlexPIMInterface.h"

using orlex::core::CoreLog;
using TavixUtils::FileUtils;
using namespace orlex::workflow::helperops;
namespace pdm = orlex::PackageDownloadManager;

namespace {


// The request's values by element name below "messageData"; code 1 when it does not parse.
std::string RequestValue(TavixUtils::XMLParser1& request, const char* name) {
    std::string value;
    request.stringValueForXQuery(std::string("/messageData/") + name, value);
    return value;
}

// A new private folder below the temporary folder, removed when the step that made it ends; code 1
// when it cannot be made.
const std::string& OperationFolder(const orlex::core::PrivateTempFolder& folder) {
    if (folder.path().empty()) Fail(kCodeGeneric);
    return folder.path();
}

// Polls the started handle until it pauses, stops or completes (100 ms after every poll); the final
// error record and status.
pdm::PDMErrorStruct AwaitDownload(pdm::AssetDownloadHandle& handle, int32_t& status) {
    pdm::PDMErrorStruct error;
    for (;;) {
        pdm::PDMProgressStruct progress;
        handle.getCurrentProgress(progress);
        handle.getCurrentError(error);
        status = progress.status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (status == pdm::PDM_STATUS_RESUMABLE_ERROR || status == pdm::PDM_STATUS_FATAL_ERROR ||
            status == pdm::PDM_STATUS_COMPLETE)
            break;
    }
    handle.getCurrentError(error);
    return error;
}

} // namespace

void WorkFlowHelper::downloadApplicationXML(std::string& applicationsXml) {
    TavixUtils::XMLParser1 request;
    if (!request.initWithXMLString(currentRequest())) Fail(kCodeGeneric);
    const orlex::core::PrivateTempFolder operation(kComponent);
    const std::string& folder = OperationFolder(operation);
    pdm::PDMInputStruct input;
    input.assetInfo.workflowType = pdm::SingleFileWorkflow;
    input.assetInfo.initiatorURL = RequestValue(request, "packageServiceURL");
    input.assetInfo.operationLocation = folder;
    input.assetInfo.fileName = "applications.xml";
    input.assetInfo.validateSignature = false;
    input.downloadPreferences.proxyUserName = RequestValue(request, "ProxyUserName");
    input.downloadPreferences.proxyPassword = RequestValue(request, "ProxyPassword");
    input.downloadPreferences.isSingleStreamFileDownload = true;
    pdm::AssetDownloadHandle handle;
    // A handle that did not start would never reach an end status: fail at once.
    if (handle.initialize(input) != 0 || handle.startWorkflow() != 0)
        Fail(getPIMErrorCodeForPDMErrorCode(pdm::PDM_ERROR_INVALID_INPUT));
    int32_t status = 0;
    const pdm::PDMErrorStruct error = AwaitDownload(handle, status);
    if (error.errorCode != 0) Fail(getPIMErrorCodeForPDMErrorCode(error.errorCode));
    FileUtils::LoadContentOfFileAtPath(folder + "/applications.xml", applicationsXml);
}

void WorkFlowHelper::downloadAndLoadOrlexPIM(const std::string& applicationsXml) {
    if (!olvApplicationInfo_.parseApplicationInfoXML(applicationsXml)) Fail(kCodeGeneric);
    AwaitPreviousOrlexPIM(orlexPIM_, *this);
    // Nothing reads the folder once its library is loaded (a loaded library's file may go): it goes
    // when this step ends, loaded or failed.
    const orlex::core::PrivateTempFolder operation(kComponent);
    const std::string& folder = OperationFolder(operation);

    std::string installed;
    if (FileUtils::GetDirectoryPath(FileUtils::kODCFolder, installed))
        installed = Joined(installed, {"Core", "OrlexPIM.dylib"});
    StringUtils::PackageVersion installedVersion{}, offeredVersion{};
    if (installed.empty() || !FileUtils::GetDynamicLibraryVersion(installed, installedVersion)) {
        CoreLog(30, kComponent, "Failed to get the PIM version from location: %s", installed.c_str());
        installedVersion = StringUtils::PackageVersion{};
    }
    StringUtils::GetPackageVersionFromPackageVersionString(olvApplicationInfo_.version, offeredVersion);

    std::string library = Joined(folder, {"OrlexPIM.dylib"});
    if (StringUtils::ComparePackageVersion(installedVersion, offeredVersion) == -1) {
        TavixUtils::XMLParser1 request;
        if (!request.initWithXMLString(currentRequest())) Fail(kCodeGeneric);
        pdm::PDMInputStruct input;
        input.assetInfo.workflowType = pdm::RemoteManifestWorkflow;
        input.assetInfo.initiatorURL = olvApplicationInfo_.manifestURL;
        input.assetInfo.operationLocation = folder;
        input.assetInfo.validateSignature = false;
        input.downloadPreferences.proxyUserName = RequestValue(request, "ProxyUserName");
        input.downloadPreferences.proxyPassword = RequestValue(request, "ProxyPassword");
        pdm::AssetDownloadHandle handle;
        if (handle.initialize(input) != 0) {
            CoreLog(50, kComponent, "Failed to initialize ZODIRO asset downloader");
            Fail(kCodeGeneric);
        }
        if (handle.startWorkflow() != 0) {
            CoreLog(50, kComponent, "Failed to start ZODIRO asset download");
            Fail(kCodeGeneric);
        }
        int32_t status = 0;
        const pdm::PDMErrorStruct error = AwaitDownload(handle, status);
        if (status == pdm::PDM_STATUS_RESUMABLE_ERROR)
            CoreLog(50, kComponent, "PDM paused with error in downloading PIM with error %d", error.errorCode);
        else if (status == pdm::PDM_STATUS_FATAL_ERROR)
            CoreLog(50, kComponent, "PDM stopped with fatal error in downloading PIM with error %d", error.errorCode);
        else
            CoreLog(30, kComponent, "PDM completed with error in downloading PIM with error %d", error.errorCode);
        if (error.errorCode != 0) Fail(getPIMErrorCodeForPDMErrorCode(error.errorCode));
        std::vector<std::string> marks;
        FileUtils::GetFilePathsWithExtensionAtPath(folder, "pimx", marks, true);
        if (marks.size() == 1) {
            std::string markFolder = marks.front();
            FileUtils::GetParentDirectory(markFolder);
            library = Joined(markFolder, {"OrlexPIM.dylib"});
        }
    } else {
        if (installed.empty() || !FileUtils::CopyFileFromSourceToDestination(installed, library, true)) {
            CoreLog(50, kComponent, "failed to copy pim library from machine to %s", library.c_str());
            Fail(43);
        }
        CoreLog(30, kComponent, "PIM dll is latest on machine");
    }
    if (!PassesPIMChecks(library)) {
        CoreLog(50, kComponent, "Sign-check failed for PIM at path: %s", library.c_str());
        Fail(kCodeSignCheckFailed);
    }
    if (!orlexPIM_.loadLibraryWithPath(library)) {
        CoreLog(50, kComponent, "Failed while loading PIM at path: %s", library.c_str());
        Fail(kCodeGeneric);
    }
    orlexPIMOwner_.store(std::this_thread::get_id());
}

void WorkFlowHelper::downloadAndInstallOLV() {
    CoreLog(30, kComponent, "Installing latest OLV/Yaru");
    TavixUtils::XMLParser1 request;
    if (!request.initWithXMLString(currentRequest())) Fail(kCodeGeneric);
    const std::string proxyUserName = RequestValue(request, "ProxyUserName");
    const std::string proxyPassword = RequestValue(request, "ProxyPassword");
    std::string nonLV = RequestValue(request, "IsNonLVProduct");
    const std::string zrmRequired = RequestValue(request, "IsZRMRequired");
    if (RequestValue(request, "IsLVDRequired") == "true") {
        CoreLog(30, kComponent, "Since LVD is required with the Non-LV Product, we are not passing the SkipYaru flag.");
        nonLV = "false";
    }
    PIMWorkflowInfo record{};
    record.workflowType = orlexpim::kWorkflowDownload;
    record.callback = &WorkFlowHelper::olvInstallProgressCallBack;
    record.applicationXML = olvApplicationInfo_.applicationXML.c_str();
    record.proxyUserName = proxyUserName.c_str();
    record.proxyPassword = proxyPassword.c_str();
    uint64_t output = 0;
    int32_t result = 1;
    if (auto withData = EntryPoint<pim_startWorkflowWithDataFn>(orlexPIM_, "pim_startWorkflowWithData")) {
        std::vector<std::string> properties;
        if (nonLV == "true") properties.push_back("skipYaru");
        if (zrmRequired == "false") properties.push_back("skipOSU");
        const std::string data = DataXML(properties, true, "");
        result = withData(&record, data.c_str(), &output);
    } else if (auto withFlags =
                   EntryPoint<pim_startWorkflowWithPropertyFlagsFn>(orlexPIM_, "pim_startWorkflowWithPropertyFlags")) {
        result = withFlags(&record, nonLV == "true" ? "skipYaru" : "", &output);
    } else if (auto plain = EntryPoint<pim_startWorkflowFn>(orlexPIM_, "pim_startWorkflow")) {
        result = plain(&record, &output);
    }
    if (result != 0 && result != 6) Fail(result);
    std::string progress;
    getMessageXMLForProgress(progress, 100.0f, "");
    sendMessage(IPC_PEER, "olvInstallProgress", progress);
}
