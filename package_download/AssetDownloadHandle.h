// The public face of the package download manager: one handle runs one package download. A caller
// creates it, initialises it with a PDMInputStruct, starts it, polls getCurrentProgress and
// getCurrentError until the status is 2, 4 or 32 (64/128 for type 3), and deletes it.
//
// Results (int32):
//   initialize             0, or -10 when the input is refused (nothing stored): an empty initiatorURL
//                          unless type 2 or 3, an empty operationLocation, type 2/3 without
//                          initiatorData, or a type 1 file name (given or from the URL) that is not one
//                          path component
//   startWorkflow          0; -40 not initialised; 30 when the status is not 8, 4 or 32; -1 when the
//                          state list, the operation folder or the manager thread cannot be made
//   resumeWorkflow         0; -40 not initialised; -1 unless the status is 1 or 2
//   closeWorkflow          0 (nothing done in 32, 8 or 4); -40 not initialised
//
// The calls never throw and never wait longer than one tick of the manager thread; the two polls never
// wait for a tick at all. Deleting the handle cancels a running workflow and returns after the manager
// thread has ended; a type 0 handle removes the operation folders it made, a type 1 handle leaves its
// file.
#pragma once

#include <cstdint>
#include <memory>

#include "package_download/PDMTypes.h"

namespace orlex::PackageDownloadManager {

class AssetDownloadManager;

class AssetDownloadHandle {
public:
    AssetDownloadHandle();
    ~AssetDownloadHandle();
    AssetDownloadHandle(const AssetDownloadHandle&) = delete;
    AssetDownloadHandle& operator=(const AssetDownloadHandle&) = delete;

    int32_t initialize(const PDMInputStruct& input);
    int32_t startWorkflow();
    int32_t resumeWorkflow();
    int32_t closeWorkflow();
    void setDownloadPreference(const DLEPrefStruct& preferences);
    void getCurrentProgress(PDMProgressStruct& out);
    void getCurrentError(PDMErrorStruct& out);

private:
    std::unique_ptr<AssetDownloadManager> manager_;
};

} // namespace orlex::PackageDownloadManager
