// Support for the package download tests: polling a handle under a deadline, the engine's log kept
// inside the test's folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/dleLogger.h"
#include "package_download/AssetDownloadHandle.h"
#include "testing/TestSupport.h"

namespace pdm_test {

using namespace std::chrono_literals;
namespace pdm = orlex::PackageDownloadManager;

using testing_support::Sha256OfFile;
using testing_support::WriteRandomFile;

// Polls a handle (or its manager) until the status is one of the wanted bits or the deadline passes;
// every progress record seen goes to onProgress. Returns the last progress record.
template <typename Polled>
pdm::PDMProgressStruct WaitForStatus(Polled& handle, int32_t wantedBits, std::chrono::milliseconds deadline = 30s,
                                     const std::function<void(const pdm::PDMProgressStruct&)>& onProgress = {}) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    pdm::PDMProgressStruct progress;
    for (;;) {
        handle.getCurrentProgress(progress);
        if (onProgress) onProgress(progress);
        if (progress.status & wantedBits) return progress;
        if (std::chrono::steady_clock::now() >= until) return progress;
        std::this_thread::sleep_for(10ms);
    }
}

// The engine's log goes into the test's folder while the object lives.
class EngineLogFolder {
public:
    explicit EngineLogFolder(const std::string& folder) { dleLogger::setLogFolderOverride(folder); }
    ~EngineLogFolder() { dleLogger::setLogFolderOverride(""); }
};

} // namespace pdm_test
