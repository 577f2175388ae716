/*
 * Passes each workflow, preference, progress and error call straight to an AssetDownloadManager
 * that the handle creates on construction and owns for its whole life; every answer is the
 * manager's.
 */
#include "package_download/AssetDownloadHandle.h"

#include "package_download/AssetDownloadManager.h"

namespace orlex::PackageDownloadManager {

AssetDownloadHandle::AssetDownloadHandle() : manager_(std::make_unique<AssetDownloadManager>()) {}

// Defined here, where AssetDownloadManager is a complete type, as std::unique_ptr needs in order
// to delete it.
AssetDownloadHandle::~AssetDownloadHandle() = default;

int32_t AssetDownloadHandle::initialize(const PDMInputStruct& input) { return manager_->initialize(input); }

int32_t AssetDownloadHandle::startWorkflow() { return manager_->startWorkflow(); }

int32_t AssetDownloadHandle::resumeWorkflow() { return manager_->resumeWorkflow(); }

int32_t AssetDownloadHandle::closeWorkflow() { return manager_->closeWorkflow(); }

void AssetDownloadHandle::setDownloadPreference(const DLEPrefStruct& preferences) {
    manager_->setDownloadPreference(preferences);
}

void AssetDownloadHandle::getCurrentProgress(PDMProgressStruct& out) { manager_->getCurrentProgress(out); }

void AssetDownloadHandle::getCurrentError(PDMErrorStruct& out) { manager_->getCurrentError(out); }

} // namespace orlex::PackageDownloadManager
