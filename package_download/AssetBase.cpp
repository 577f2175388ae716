/*
 * Builds manifest assets from their XML, rewrites asset addresses, and runs each asset's actions,
 * unpacking ZIP archives and copying out disk images. AssetFactory::create picks the class from
 * asset_type, sets the CDN path and calls initialize, which reads the paths, numbers and actions.
 * The caller then sets the local file and the extraction destination with setAssetRequiredPaths
 * before executeActions. executeActions walks the actions in sequence-number order, and each
 * ExtractAction calls back into the asset's extract. DMGAsset keeps its attachment between extract
 * calls and gives it up in its destructor.
 */
#include "package_download/AssetBase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "package_download/LoggerBridge.h"
#include "package_download/UnzipHandler.h"
#include "platform/CopyTree.h"
#include "platform/PlatformSettings.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace orlex::PackageDownloadManager {

namespace {

constexpr const char* kComponent = "AssetBase";
constexpr int kUnzipAttempts = 3;
constexpr int kCopyAttempts = 4;
constexpr std::chrono::milliseconds kCopyRetryWait{100};

// False when the path is missing, unreadable or not a folder; a symbolic link counts by its
// target, since stat follows it.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// ---- AssetBase ----------------------------------------------------------------------------------

AssetBase::~AssetBase() { clearActionData(); }

std::string AssetBase::ApplyHostRule(const std::string& url) {
    static const std::string kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return url;  // already https, or not a web address
    const size_t hostStart = kScheme.size();
    size_t hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = url.size();
    std::string hostPort = url.substr(hostStart, hostEnd - hostStart);
    const size_t colon = hostPort.find(':');
    std::string host = hostPort.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : hostPort.substr(colon);
    std::string lower = host;
    // Only the copy used for comparing is lowered; the rewritten address keeps the host's original
    // case.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    auto& settings = tavix::platform::PlatformSettings::instance();
    const std::string cdnHost = settings.get("pdm_cdn_host", "cdn.orlex.com");
    const std::string stagingHost = settings.get("pdm_staging_host", "staging-files.orlex.com");
    const std::string rest = url.substr(hostEnd);
    // An empty setting turns that rule off; the setting is compared as it stands, so only a
    // lower-case value can match.
    if (!cdnHost.empty() && lower == cdnHost) {
        const size_t dot = host.find('.');
        const std::string renamed = dot == std::string::npos ? host + "s" : host.substr(0, dot) + "s" + host.substr(dot);
        return "https://" + renamed + port + rest;
    }
    if (!stagingHost.empty() && lower == stagingHost) return "https://" + host + port + rest;
    return url;
}

// Fills the fields from the description and answers false on the first missing or invalid one,
// logging why; fields read before that point keep their values.
bool AssetBase::initialize(const std::string& assetXML) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(assetXML)) {
        PDMLog(tavix::ERROR, kComponent, "Could not initialize the asset xml.");
        return false;
    }
    std::string text;
    // The four validation sources are tried in this order, and the first one present wins.
    if (parser.stringValueForXQuery("//asset/validation_data_rel_url", text)) {
        validationDataPath_ = cdnPath_ + text;
    } else if (parser.stringValueForXQuery("/asset/validation_urls/type2", text)) {
        PDMLog(tavix::INFO, kComponent, "Using Type2 validation URL");
        validationDataPath_ = text;
    } else if (parser.stringValueForXQuery("/asset/validation_urls/type1", text)) {
        PDMLog(tavix::INFO, kComponent, "Using Type1 validation URL");
        validationDataPath_ = text;
    } else if (parser.stringValueForXQuery("//asset/validation_data", text)) {
        validationDataPath_ = text;
    } else {
        PDMLog(tavix::ERROR, kComponent, "Neither relative nor absolute Validation data not found for asset.");
        return false;
    }
    if (parser.stringValueForXQuery("//asset/asset_rel_path", text)) {
        assetPath_ = cdnPath_ + text;
    } else if (parser.stringValueForXQuery("//asset/asset_path", text)) {
        assetPath_ = ApplyHostRule(text);
    } else {
        PDMLog(tavix::ERROR, kComponent, "Neither relative nor absolute Asset path not found for asset.");
        return false;
    }
    if (!parser.stringValueForXQuery("//asset/sequence_no", text)) {
        PDMLog(tavix::ERROR, kComponent, "Sequence number is not found or is invalid");
        return false;
    }
    sequenceNumber_ = ReadManifestInt32(text);
    if (sequenceNumber_ == 0) {
        PDMLog(tavix::ERROR, kComponent, "Sequence number (%s) is invalid", text.c_str());
        return false;
    }
    if (!parser.stringValueForXQuery("//asset/asset_size", text)) {
        PDMLog(tavix::ERROR, kComponent, "Asset size not specified for asset");
        return false;
    }
    // Only 0 is refused; text without digits reads as 0, and a negative number passes this check.
    assetSize_ = ReadManifestNumber(text);
    if (assetSize_ == 0) {
        PDMLog(tavix::ERROR, kComponent, "Specified asset size (%s) is invalid", text.c_str());
        return false;
    }
    int count = 0;
    void* list = parser.getNodeListForXQuery("//asset/actions/action", &count);
    for (int i = 0; list && i < count; ++i) {
        std::string actionXML;
        ActionBase* action = nullptr;
        if (parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), actionXML))
            action = actionFactory_.create(actionXML);
        if (!action) {
            PDMLog(tavix::ERROR, kComponent, "Actions specified for asset are invalid");
            // Actions already kept from earlier elements are dropped, so a refused asset holds
            // none.
            clearActionData();
            return false;
        }
        // The map keeps actions sorted by sequence number; reset deletes any earlier action stored
        // under the same number.
        actions_[action->getSequenceNumber()].reset(action);
    }
    return true;
}

void AssetBase::setAssetRequiredPaths(const std::string& localPath, const std::string& extractionDestination) {
    assetLocalPath_ = localPath;
    extractionDestination_ = extractionDestination;
}

int32_t AssetBase::executeActions(ActionType& type, int64_t& exitCode) {
    // A new run starts only when none is active: the first call, or the call after a failure,
    // which clears runInProgress_ so the next call starts again from the first action.
    if (!runInProgress_) {
        position_ = actions_.begin();
        runInProgress_ = true;
    }
    // position_ stays on an in-progress action, so the next call runs that same action again.
    for (; position_ != actions_.end(); ++position_) {
        ActionBase& action = *position_->second;
        const int32_t result = action.execute(this);
        type = action.getActionType();
        if (result == ACTION_IN_PROGRESS) return ACTION_IN_PROGRESS;
        // exitCode is written only for actions that finish, done or failed; type is written for
        // every action executed.
        exitCode = action.getExitCode();
        if (result == ACTION_FAILED) {
            runInProgress_ = false;
            return ACTION_FAILED;
        }
    }
    // runInProgress_ stays true with position_ at the end, so later calls skip the loop and leave
    // type and exitCode untouched.
    return ACTION_DONE;
}

// ---- ZIPAsset -----------------------------------------------------------------------------------

int32_t ZIPAsset::extract() {
    UnzipHandler handler;
    const std::string archive = getAssetLocalPath();
    const std::string destination = getExtractionDestination();
    // On success attempts_ holds the attempt that worked, for example 2 when the first unzip
    // failed.
    for (attempts_ = 1; attempts_ <= kUnzipAttempts; ++attempts_) {
        if (handler.unzip(archive.c_str(), destination.c_str(), false, UnzipHandler::kEntryMode)) return ACTION_DONE;
    }
    // The loop leaves attempts_ at 4; this sets it back to the number of attempts actually made.
    attempts_ = kUnzipAttempts;
    PDMLog(tavix::ERROR, kComponent, "Error in unZip even after %d attempts. Source Package to unzip was: %s",
           kUnzipAttempts, archive.c_str());
    PDMLog(tavix::ERROR, kComponent, "Error in creating the process for extraction.");
    return ACTION_FAILED;
}

// ---- DMGAsset -----------------------------------------------------------------------------------

DMGAsset::~DMGAsset() {
    // Only an attachment this asset made is detached; the folder it asked for goes with it.
    if (mountedByThisAsset_ && !mountPoint_.empty()) {
        // The folder is removed only after a successful detach; rmdir leaves it in place if it is
        // not empty.
        if (TavixUtils::FileUtils::UnmountDmgAtPath(mountPoint_)) {
            ::rmdir(mountPoint_.c_str());
        } else {
            PDMLog(tavix::ERROR, kComponent, "Could not detach the disk image at %s", mountPoint_.c_str());
        }
    } else if (!requestedMountFolder_.empty()) {
        ::rmdir(requestedMountFolder_.c_str());  // made by a failed attach; removed only when empty
    }
}

int32_t DMGAsset::extract() {
    // A mount point from an earlier call is reused, so a repeated extract only copies again and
    // never attaches twice.
    if (mountPoint_.empty()) {
        std::string folder;
        std::string guid;
        if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kTemp, folder) || folder.empty() ||
            !StringUtils::GUIDString(guid) || guid.empty() || !TavixUtils::FileUtils::AppendPath(folder, guid)) {
            PDMLog(tavix::ERROR, kComponent, "Could not make a mount folder for the disk image");
            return ACTION_FAILED;
        }
        // Recorded before attaching so the destructor can remove the folder even when the attach
        // fails.
        requestedMountFolder_ = folder;
        bool mountedHere = false;
        std::string mountPoint;
        if (!TavixUtils::FileUtils::MountDmgAtPath(getAssetLocalPath(), folder, mountPoint, mountedHere) ||
            mountPoint.empty()) {
            PDMLog(tavix::ERROR, kComponent, "Could not attach the disk image %s", getAssetLocalPath().c_str());
            return ACTION_FAILED;
        }
        mountPoint_ = mountPoint;
        // mountedHere is false when the image was already attached elsewhere; only an attachment
        // made here is detached by the destructor.
        mountedByThisAsset_ = mountedHere;
    }
    copied_ = UtilCopySourceFolderToDestinationFolder(mountPoint_, getExtractionDestination(), false);
    return copied_ ? ACTION_DONE : ACTION_FAILED;
}

bool UtilCopySourceFolderToDestinationFolder(const std::string& source, const std::string& destination,
                                             bool keepExisting) {
    if (!IsFolder(source)) return false;
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
        // Checked on every attempt, since an earlier failed copy may have left the destination
        // folder behind.
        if (IsFolder(destination)) {
            if (keepExisting) return false;
            TavixUtils::FileUtils::DeleteDirectoryAtPath(destination, false);
        }
        std::string failedPath;
        const int error = tavix::platform::CopyItem(source, destination, tavix::platform::CopyMode::Create, &failedPath);
        if (error == 0) return true;
        PDMLog(tavix::WARN, kComponent, "Failed to copy assests from:%s to:%s with error:%s", source.c_str(),
               destination.c_str(), std::strerror(error));
        // The wait comes only between attempts, so four failures cost three waits, 300 ms in all.
        if (attempt < kCopyAttempts) std::this_thread::sleep_for(kCopyRetryWait);
    }
    return false;
}

// ---- AssetFactory -------------------------------------------------------------------------------

AssetBase* AssetFactory::create(const std::string& assetXML, const std::string& cdnPath) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(assetXML)) return nullptr;
    std::string type;
    if (!parser.stringValueForXQuery("//asset/asset_type", type)) return nullptr;
    AssetBase* asset = nullptr;
    if (type == "BINARY")
        asset = new BinaryAsset;
    else if (type == "ZIP")
        asset = new ZIPAsset;
    else if (type == "DMG")
        asset = new DMGAsset;
    if (!asset) {
        PDMLog(tavix::ERROR, kComponent, "The type %s does not correspond to any asset type", type.c_str());
        return nullptr;
    }
    // Set before initialize, which joins the relative paths to it.
    asset->setCdnPath(cdnPath);
    if (!asset->initialize(assetXML)) {
        PDMLog(tavix::ERROR, kComponent, "The asset initialization failed");
        // The half-initialised asset is deleted here; the caller gets null and owns nothing.
        delete asset;
        return nullptr;
    }
    return asset;
}

} // namespace orlex::PackageDownloadManager
