// The records, codes and callback interface of a package download, shared by the handle
// (AssetDownloadHandle.h) and the classes that run the workflow.
//
// A caller fills a PDMInputStruct (what to fetch and the download engine's preferences), hands it to a
// handle, starts it and polls the handle for a PDMProgressStruct and a PDMErrorStruct until the status
// word reads 2, 4 or 32 (64/128 for an overlapped workflow).
#pragma once

#include <cstdint>
#include <string>

#include "download_engine/DownloadEngine.h"

namespace orlex::PackageDownloadManager {

enum PDMWorkflowType : int32_t {
    RemoteManifestWorkflow = 0,
    SingleFileWorkflow = 1,
    LocalManifestWorkflow = 2,
    LocalManifestOverlappedWorkflow = 3,
};

// The codes of PDMErrorStruct::errorCode.
enum PDMErrorTypes : int32_t {
    PDM_ERROR_NONE = 0,
    PDM_ERROR_INVALID_DATA = -3,          // manifest or validation data unusable
    PDM_ERROR_FILE_NOT_FOUND = -4,
    PDM_ERROR_PROXY_AUTH = -8,
    PDM_ERROR_INVALID_INPUT = -10,
    PDM_ERROR_FILE_PART_UNSUPPORTED = -15,
    PDM_ERROR_ACCESS_DENIED = -20,
    PDM_ERROR_DISK_FULL = -30,
    PDM_ERROR_CONNECTION = -45,
    PDM_ERROR_SERVER_UNREACHABLE = -50,
    PDM_ERROR_SEGMENT_VALIDATION = -60,
    PDM_ERROR_FILE_SYSTEM = -190,         // engine codes -70, -80, -90, -100
    PDM_ERROR_UNKNOWN_ACTION = -201,
    PDM_ERROR_DOWNLOAD = -210,            // any other engine error
    PDM_ERROR_SIGNATURE = -220,
    PDM_ERROR_ACTION_FAILED = -230,
};

// The status word (PDMProgressStruct::status and the manager's own copy).
enum PDMStatus : int32_t {
    PDM_STATUS_PAUSED = 1,
    PDM_STATUS_RESUMABLE_ERROR = 2,
    PDM_STATUS_FATAL_ERROR = 4,
    PDM_STATUS_IDLE = 8,
    PDM_STATUS_RUNNING = 16,
    PDM_STATUS_COMPLETE = 32,
    PDM_STATUS_EXTRACTION_FAILED = 64,
    PDM_STATUS_EXTRACTION_DONE = 128,
};

// Results of the handle's operations besides 0 and the error codes above.
enum PDMResultCodes : int32_t {
    PDM_RESULT_OK = 0,
    PDM_RESULT_FAILED = -1,
    PDM_RESULT_NOT_INITIALIZED = -40,
    PDM_RESULT_ALREADY_RUNNING = 30,
};

enum PDMInterceptType : int32_t {
    PDM_INTERCEPT_PROGRESS = 0,
    PDM_INTERCEPT_ERROR = 1,
};

// Receives the progress record each time its percentage rises and the error record each time the
// workflow enters its error state. Called on the manager thread with the manager's lock held: an
// implementation must not call back into the handle. The result is ignored.
class IPDMIntercept {
public:
    virtual int32_t execute(PDMInterceptType* type, void* record, uint32_t size) = 0;

protected:
    ~IPDMIntercept() = default;
};

struct PDMAssetInfo {
    int32_t workflowType = SingleFileWorkflow;
    std::string cdnPath;
    std::string initiatorURL;       // type 0: manifest URL; type 1: file URL
    std::string headCallURL;        // type 1: URL of the size probe; empty: the file URL
    std::string initiatorData;      // types 2 and 3: the manifest text
    std::string operationLocation;  // always required
    std::string fileName;           // empty: the last segment of the URL
    std::string extractionLocation;
    int32_t zipEntryMode = -1;
    bool reservedFlag = true;
    bool validateSignature = true;
    bool addCatalogueUserAgent = false;
    IPDMIntercept* interceptCallback = nullptr;  // not owned
    uint64_t assetSize = 0;         // single stream: expected size, for the percentage only
};

struct PDMInputStruct {
    PDMAssetInfo assetInfo;
    DLEPrefStruct downloadPreferences;
};

struct PDMProgressStruct {
    int32_t percentage = -1;
    uint64_t totalSize = 0;
    int32_t status = PDM_STATUS_IDLE;
    uint64_t extractedBytes = 0;
};

struct PDMErrorStruct {
    PDMErrorStruct(int32_t code = 0, bool resumable = true, std::string text = std::string())
        : errorCode(code), isResumable(resumable), componentErrors(std::move(text)) {}
    int32_t errorCode;
    bool isResumable;
    std::string componentErrors;  // "P:<code>[,PS:<extended>,G:<engine type>]", newest first
    std::string failedURL;        // the download's URL for an engine error
};

// Ids of the workflow states.
enum PDMWorkflowState : int32_t {
    PackageManifestDownload = 0,
    AssetManifestParsing = 1,
    AssetValidationDownload = 2,
    AssetValidationParsing = 3,
    CheckDownloadedAssetBits = 4,
    StartOverlappedExtraction = 5,
    AssetBitsDownload = 6,
    CloseOverlappedExtraction = 7,
    AssetSignatureValidation = 8,
    ExecutionOfAsset = 9,
    Complete = 10,
};

} // namespace orlex::PackageDownloadManager
