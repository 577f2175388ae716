/*
 * Holds one workflow's data. initialize validates and copies the input, the states fill in the
 * texts and the progress, and the progress and error records sit behind recordsLock_ so polls can
 * copy them without the manager's lock. Progress is weighted: each state's value from 0 to 100
 * becomes a share of the whole that depends on the workflow type. That share is added to the
 * shares of the states already completed, and the published percentage only ever rises. The
 * destructor releases the asset and the validator, then deletes the folders recorded as owned.
 */
#include "package_download/AssetGlobalData.h"

#include "package_download/LoggerBridge.h"
#include "package_download/ValidatorBase.h"
#include "utility/CryptUtils.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"

namespace orlex::PackageDownloadManager {

namespace {

constexpr const char* kComponent = "AssetGlobalData";

// The share of the whole that a state's value (0 to 100) stands for, by workflow type.
int32_t ShareOfState(int32_t type, int32_t state, int32_t value) {
    switch (type) {
    case RemoteManifestWorkflow:
        if (state == PackageManifestDownload || state == AssetValidationDownload) return value / 20;
        if (state == AssetBitsDownload) return value * 70 / 100;
        if (state == ExecutionOfAsset) return value / 5;
        return 0;
    case SingleFileWorkflow:
        return state == AssetBitsDownload ? value : 0;
    case LocalManifestWorkflow:
    case LocalManifestOverlappedWorkflow:
        if (state == AssetValidationDownload) return value / 20;
        if (state == AssetBitsDownload) return value * 95 / 100;
        return 0;
    default:
        return 0;
    }
}

} // namespace

AssetGlobalData::AssetGlobalData() = default;

AssetGlobalData::~AssetGlobalData() {
    // The asset goes first: a disk image it attached is detached before its folders are removed.
    currentAsset.reset();
    validator.reset();
    // Only folders added through addOwnedFolder are deleted, recursively. Empty entries are
    // skipped, so no empty path reaches the delete.
    for (const std::string& folder : ownedFolders_) {
        if (folder.empty()) continue;
        TavixUtils::FileUtils::DeleteDirectoryAtPath(folder, true);
    }
}

bool AssetGlobalData::isUsableFileName(const std::string& name) {
    return TavixUtils::FileUtils::IsSinglePathComponent(name);
}

// The checks run in a fixed order, and the first one that fails logs and returns false.
bool AssetGlobalData::validateAssetInfo(const PDMAssetInfo& info) const {
    const bool localManifest =
        info.workflowType == LocalManifestWorkflow || info.workflowType == LocalManifestOverlappedWorkflow;
    if (info.initiatorURL.empty() && !localManifest) {
        PDMLog(tavix::ERROR, kComponent, "Failed to Init PDM instance as the initiator URL is empty");
        return false;
    }
    if (info.operationLocation.empty()) {
        PDMLog(tavix::ERROR, kComponent, "Failed to Init PDM instance as the operation URL is empty");
        return false;
    }
    if (localManifest && info.initiatorData.empty()) {
        PDMLog(tavix::ERROR, kComponent, "Failed to Init PDM instance as the initiator data is empty");
        return false;
    }
    if (info.workflowType == SingleFileWorkflow) {
        // The file lands inside operationLocation: its name must be one path component.
        std::string name = info.fileName;
        if (name.empty()) getFileNameFromURL(info.initiatorURL, name);
        if (!isUsableFileName(name)) {
            PDMLog(tavix::ERROR, kComponent, "Failed to Init PDM instance as the file name is not usable");
            return false;
        }
    }
    return true;
}

// Nothing is stored on refusal, so a refused re-initialise keeps the earlier input. Once set,
// initialized_ is never cleared.
int32_t AssetGlobalData::initialize(const PDMInputStruct& input) {
    if (!validateAssetInfo(input.assetInfo)) return PDM_ERROR_INVALID_INPUT;
    input_ = input.assetInfo;
    preferences_ = input.downloadPreferences;
    initialized_ = true;
    return 0;
}

// "a/b/c.zip" gives "c.zip". A URL ending in '/' gives an empty name, which isUsableFileName
// refuses.
void AssetGlobalData::getFileNameFromURL(const std::string& url, std::string& out) {
    const size_t slash = url.rfind('/');
    out = slash == std::string::npos ? url : url.substr(slash + 1);
}

bool AssetGlobalData::validateAssetSignature(bool honourFlag) {
    if (honourFlag && !input_.validateSignature) return true;
    std::string chain;
    // A failed lookup or an empty chain counts as not signed.
    if (TavixUtils::CryptUtils::GetFileDSCANameChain(assetLocalPath, chain) != 0 || chain.empty()) return false;
    if (!TavixUtils::CryptUtils::VerifyOrlexChainCertificate(chain)) {
        PDMLog(tavix::ERROR, "validateAssetSignature",
               "ZRM Helper: Process certificate didnt match to Orlex certificate!");
        return false;
    }
    return true;
}

// The value is clamped to 0..100 (100 when completed) and then weighted. The candidate is the
// completed shares plus this share, and it is kept only if it is higher, so progress never falls
// when a state starts again from 0. For a remote manifest with manifest and validation done (10),
// bits at 40 gives 10+28=38.
void AssetGlobalData::updateProgressForState(int32_t state, int32_t value, bool completed) {
    if (completed) value = 100;
    if (value < 0) value = 0;
    if (value > 100) value = 100;
    const int32_t share = ShareOfState(input_.workflowType, state, value);
    const int32_t candidate = completedShare_ + share;
    bool rose = false;
    {
        std::lock_guard<std::mutex> guard(recordsLock_);
        if (candidate > progress_.percentage) {
            progress_.percentage = candidate;
            rose = true;
        }
    }
    // The intercept is called outside the small lock, and only on a rise.
    if (rose) callIntercept(PDM_INTERCEPT_PROGRESS);
    // Added after publishing, so the next state's shares build on this one.
    if (completed) completedShare_ += share;
}

void AssetGlobalData::updateExtractionProgress(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(recordsLock_);
    progress_.extractedBytes = bytes;
}

// Sends a copy taken under the small lock, with its type and byte size. With no callback nothing
// happens, and any type other than error or progress is ignored.
void AssetGlobalData::callIntercept(PDMInterceptType type) {
    IPDMIntercept* intercept = input_.interceptCallback;
    if (!intercept) return;
    if (type == PDM_INTERCEPT_ERROR) {
        PDMErrorStruct record = error();
        intercept->execute(&type, &record, sizeof record);
    } else if (type == PDM_INTERCEPT_PROGRESS) {
        PDMProgressStruct record = progress();
        intercept->execute(&type, &record, sizeof record);
    }
}

void AssetGlobalData::getCurrentProgress(PDMProgressStruct& out) { out = progress(); }

void AssetGlobalData::getCurrentError(PDMErrorStruct& out) { out = error(); }

PDMProgressStruct AssetGlobalData::progress() {
    std::lock_guard<std::mutex> guard(recordsLock_);
    return progress_;
}

PDMErrorStruct AssetGlobalData::error() {
    std::lock_guard<std::mutex> guard(recordsLock_);
    return error_;
}

void AssetGlobalData::setStatus(int32_t status) {
    std::lock_guard<std::mutex> guard(recordsLock_);
    progress_.status = status;
}

void AssetGlobalData::setTotalSize(uint64_t size) {
    std::lock_guard<std::mutex> guard(recordsLock_);
    progress_.totalSize = size;
}

void AssetGlobalData::setErrorRecord(const PDMErrorStruct& record) {
    std::lock_guard<std::mutex> guard(recordsLock_);
    error_ = record;
}

} // namespace orlex::PackageDownloadManager
