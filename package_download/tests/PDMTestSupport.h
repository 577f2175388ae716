// Support for the package download tests: polling a handle under a deadline, the engine's log kept
// inside the test's folder, the services' request log, and the package driver's progress lines.
#pragma once

#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/dleLogger.h"
#include "package_download/AssetDownloadHandle.h"
#include "testing/BackgroundProcess.h"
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

inline bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// One request of the services' log.
struct Request {
    std::string method;
    std::string path;
    std::string range;
    std::string fault;
    std::string userAgent;
};

// The requests the services logged (only the GET requests unless all is set).
inline std::vector<Request> Requests(const testing_support::ServicesServer& server, bool all = false) {
    std::vector<Request> out;
    for (const std::string& line : server.logLines()) {
        Json::Value v;
        std::istringstream in(line);
        if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) continue;
        if (!all && v["method"].asString() != "GET") continue;
        out.push_back({v["method"].asString(), v["path"].asString(), v["headers"].get("Range", "").asString(),
                       v.get("X-Fault", "").asString(), v["headers"].get("User-Agent", "").asString()});
    }
    return out;
}

// The highest percentage of the package driver's "PROGRESS <percentage> <status>" lines while the
// status was 16 (running); -1 when there is none.
inline int HighestRunningPercentage(const std::string& driverOutput) {
    std::istringstream lines(driverOutput);
    std::string word;
    int reached = -1, percentage = 0, status = 0;
    while (lines >> word)
        if (word == "PROGRESS" && lines >> percentage >> status && status == 16) reached = std::max(reached, percentage);
    return reached;
}

// Starts the package driver in the background and waits (up to 30 s) until its progress reaches
// `wanted` percent while running, or it ends; the highest running percentage it reached.
inline int StartDriverUntil(testing_support::BackgroundProcess& driver, const std::vector<std::string>& argv,
                            const std::string& outputFile, int wanted) {
    if (!driver.start(argv, outputFile)) return -1;
    int reached = -1;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (reached < wanted && driver.running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        reached = HighestRunningPercentage(driver.output());
    }
    return reached;
}

} // namespace pdm_test
