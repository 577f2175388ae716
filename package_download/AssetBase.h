// The assets of a package manifest: one file each, with its download path, its validation data, its
// size and the actions run on it once it is downloaded and validated. Three kinds: "BINARY" (a file
// used as it is), "ZIP" (a zip archive unpacked with UnzipHandler) and "DMG" (a disk image whose
// content is copied out).
//
// Asset description (an XML element "asset"), read in this order:
//   validation_data_rel_url       validation data path = cdnPath + text
//   validation_urls/type2, type1  otherwise the first present, as it stands
//   validation_data               otherwise; with none of the four the description is refused
//   asset_rel_path                asset path = cdnPath + text
//   asset_path                    otherwise, then the host rule below; with neither: refused
//   sequence_no, asset_size       required decimal numbers, 0 refused (ReadManifestNumber)
//   actions/action                zero or more (ActionBase.h), kept by sequence number, ascending; a
//                                 later action with the same number replaces the earlier; one refused
//                                 action refuses the asset
//   asset_type                    read by AssetFactory first: "BINARY", "ZIP" or "DMG", exactly
//
// Host rule for an absolute "asset_path": an "http" address on the content-delivery host (setting
// "pdm_cdn_host") becomes "https" with the host's first label followed by "s"; an "http" address on
// the staging file host (setting "pdm_staging_host") becomes "https". Only the scheme and the host are
// rewritten, and only when the host is exactly that name: the path and query are never touched.
//
// Disk images: the image is attached at a new folder below the temporary folder; the content is copied
// from the place the image is actually attached (an image attached already elsewhere is used where it
// is), and the asset detaches, when it goes, exactly the attachment it made itself, whether or not the
// copy worked; an attachment made by someone else is left alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "package_download/ActionBase.h"

namespace orlex::PackageDownloadManager {

enum AssetType : int32_t {
    ASSET_TYPE_BINARY = 2,
    ASSET_TYPE_DMG = 3,
    ASSET_TYPE_ZIP = 4,
};

class AssetBase {
public:
    explicit AssetBase(AssetType type) : assetType_(type) {}
    virtual ~AssetBase();
    AssetBase(const AssetBase&) = delete;
    AssetBase& operator=(const AssetBase&) = delete;

    virtual int32_t getSequenceNumber() { return sequenceNumber_; }
    virtual std::string getAssetPath() { return assetPath_; }
    virtual std::string getValidationDataPath() { return validationDataPath_; }
    virtual bool initialize(const std::string& assetXML);
    virtual std::string getAssetLocalPath() { return assetLocalPath_; }
    virtual void setAssetRequiredPaths(const std::string& localPath, const std::string& extractionDestination);
    // Runs the actions in ascending sequence number from where the last call stopped: 0 all done (and
    // every later call answers 0 at once), 1 an action is in progress (call again), 2 one failed.
    virtual int32_t executeActions(ActionType& type, int64_t& exitCode);

    int64_t getAssetSize() const { return assetSize_; }
    AssetType getAssetType() const { return assetType_; }
    void setCdnPath(const std::string& cdnPath) { cdnPath_ = cdnPath; }
    const std::string& getExtractionDestination() const { return extractionDestination_; }
    size_t actionCount() const { return actions_.size(); }
    void clearActionData() { actions_.clear(); }

    // The host rule for an absolute asset path (see above).
    static std::string ApplyHostRule(const std::string& url);

private:
    int32_t sequenceNumber_ = 0;
    std::map<int32_t, std::unique_ptr<ActionBase>> actions_;
    std::map<int32_t, std::unique_ptr<ActionBase>>::iterator position_;
    bool runInProgress_ = false;
    bool runFinished_ = false;
    AssetType assetType_;
    std::string cdnPath_;
    std::string assetPath_;
    std::string validationDataPath_;
    int64_t assetSize_ = 0;
    ActionFactory actionFactory_;
    std::string assetLocalPath_;
    std::string extractionDestination_;
};

class BinaryAsset final : public AssetBase {
public:
    BinaryAsset() : AssetBase(ASSET_TYPE_BINARY) {}
};

class CompressedAssetBase : public AssetBase {
public:
    using AssetBase::AssetBase;
    // 0 done, 1 in progress (call again), 2 failed.
    virtual int32_t extract() = 0;
};

class ZIPAsset final : public CompressedAssetBase {
public:
    ZIPAsset() : CompressedAssetBase(ASSET_TYPE_ZIP) {}
    // Unzips the asset's file into the extraction destination: three attempts, no delay between them.
    int32_t extract() override;
    virtual bool getNextAvailableFolderName(std::string&) { return false; }
    // Attempts made by the last extract (tests).
    int attempts() const { return attempts_; }

private:
    int attempts_ = 0;
};

class DMGAsset final : public CompressedAssetBase {
public:
    DMGAsset() : CompressedAssetBase(ASSET_TYPE_DMG) {}
    ~DMGAsset() override;
    // Attaches the image and copies its content into the extraction destination.
    int32_t extract() override;
    const std::string& mountPoint() const { return mountPoint_; }

private:
    bool copied_ = false;
    std::string mountPoint_;
    bool mountedByThisAsset_ = false;
    std::string requestedMountFolder_;
};

class AssetFactory {
public:
    virtual ~AssetFactory() = default;
    // An initialised asset owned by the caller, or null (the reason is logged).
    virtual AssetBase* create(const std::string& assetXML, const std::string& cdnPath);
};

// Copies a folder's content to a destination that must not exist (an empty folder there is removed
// first; with keepExisting an existing folder fails at once): up to four attempts, 100 ms apart.
bool UtilCopySourceFolderToDestinationFolder(const std::string& source, const std::string& destination,
                                             bool keepExisting);

} // namespace orlex::PackageDownloadManager
