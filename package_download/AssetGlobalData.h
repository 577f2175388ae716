// The data of one package workflow: the copied input, the workflow's texts, the progress and error
// records, the validator, the input rules, the weighted progress and the code-signing check of the
// downloaded file.
//
// Threads: the manager thread writes the data under the manager's lock; initialize and
// setDownloadPreference write it under the same lock. The two records are also copied by the caller's
// polls, which must not wait for a whole tick (a tick can be a long unpack), so the records have a
// small lock of their own: every write of a record and every copy takes it.
//
// File names: a file name taken from the input or from the URL is one path component: not empty, not
// "." or "..", without "/" (isUsableFileName); a type 1 input whose name breaks that rule is refused.
//
// Type 0 folders: each start makes a new operation folder (mode 0700) under the temporary folder; every
// folder this workflow made is deleted with the data, and no other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "package_download/AssetBase.h"
#include "package_download/PDMTypes.h"
#include "package_download/ValidatorFactory.h"

namespace orlex::PackageDownloadManager {

class AssetGlobalData {
public:
    AssetGlobalData();
    ~AssetGlobalData();
    AssetGlobalData(const AssetGlobalData&) = delete;
    AssetGlobalData& operator=(const AssetGlobalData&) = delete;

    // -10 (nothing stored) when validateAssetInfo refuses the input; else 0 with the input copied.
    int32_t initialize(const PDMInputStruct& input);
    bool validateAssetInfo(const PDMAssetInfo& info) const;
    bool IsDataInitialized() const { return initialized_; }
    // The text after the last "/" of the URL; the whole URL when it has none.
    static void getFileNameFromURL(const std::string& url, std::string& out);
    static bool isUsableFileName(const std::string& name);
    // With honourFlag and the input's validateSignature false: true without a check. Otherwise whether
    // the asset's code-signing chain names the maker.
    bool validateAssetSignature(bool honourFlag);
    void updateProgressForState(int32_t state, int32_t value, bool completed);
    void updateExtractionProgress(uint64_t bytes);
    void callIntercept(PDMInterceptType type);

    // ---- the records (small lock)
    void getCurrentProgress(PDMProgressStruct& out);
    void getCurrentError(PDMErrorStruct& out);
    void setStatus(int32_t status);
    void setTotalSize(uint64_t size);
    void setErrorRecord(const PDMErrorStruct& record);
    void resetErrorRecord() { setErrorRecord(PDMErrorStruct(0, true, std::string())); }
    // Copies of the records taken on the manager thread.
    PDMProgressStruct progress();
    PDMErrorStruct error();

    // ---- the input and the preferences (manager's lock)
    const PDMAssetInfo& assetInfo() const { return input_; }
    DLEPrefStruct& preferences() { return preferences_; }
    void setPreferences(const DLEPrefStruct& preferences) { preferences_ = preferences; }
    int32_t extendedErrorCode = 0;

    // ---- type 0: the operation folders this workflow made
    void addOwnedFolder(const std::string& folder) { ownedFolders_.push_back(folder); }

    // ---- the workflow's texts
    std::string baseURL;
    std::string operationFolder;
    std::string manifestURL;
    std::string manifestVersion;
    std::string manifestLocalPath;
    std::string manifestText;
    std::string validationURL;
    std::string validationLocalPath;
    std::string assetURL;
    std::string headCallURL;
    std::string assetFileName;
    std::string assetLocalPath;

    std::unique_ptr<ValidatorBase> validator;
    // Made in state 1; the last asset of the manifest.
    std::unique_ptr<AssetBase> currentAsset;
    AssetFactory assetFactory;
    ValidatorFactory validatorFactory;
    // State 4 found the asset's file complete and valid: nothing is downloaded (type 3 extracts it).
    bool assetAlreadyPresent = false;

private:
    int32_t completedShare_ = 0;
    bool initialized_ = false;
    std::mutex recordsLock_;
    PDMProgressStruct progress_;
    PDMErrorStruct error_{0, true, std::string()};
    PDMAssetInfo input_;
    DLEPrefStruct preferences_;
    std::vector<std::string> ownedFolders_;
};

} // namespace orlex::PackageDownloadManager
