// Support for the engine's transfer tests: a file served by the local web services, a download run
// in-process with shortened waits, its events, the SHA-256 of files and the server's request log.
#pragma once

#include <json/json.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/FileDownloadManager.h"
#include "testing/BackgroundProcess.h"
#include "testing/TestSupport.h"

namespace transfer_test {

using namespace std::chrono_literals;

using testing_support::Sha256OfFile;
using testing_support::WriteRandomFile;

// Short waits everywhere, so that retries, stalls and back-offs take milliseconds or a second.
inline DownloadTiming ShortTiming() {
    DownloadTiming t;
    t.createFileWaits = {0ms, 10ms, 10ms};
    t.extendFileWaits = {10ms, 10ms, 10ms, 10ms};
    t.fileOpenRetry = 10ms;
    t.errorPolicy.firstBackoffBaseSeconds = 1;
    t.errorPolicy.firstBackoffSpread = 0;
    t.errorPolicy.laterBackoffBaseSeconds = 1;
    t.errorPolicy.laterBackoffSpread = 0;
    t.transfer.readWait = 100ms;
    t.transfer.droppedConnectionPause = 10ms;
    t.transfer.rangeProbeTimeout = 3s;
    t.transfer.probeRetryWait = 10ms;
    t.transfer.renameRetryWait = 10ms;
    t.transfer.workerStartGap = 1ms;
    return t;
}

// The events of one download.
class Events : public IDleIntercept {
public:
    int execute(InterceptType type, const void* data, unsigned int size) override {
        std::lock_guard<std::mutex> guard(mutex_);
        switch (type) {
        case DOWNLOAD_STARTED: ++started; break;
        case DOWNLOAD_PROGRESS:
            if (size == sizeof(ProgressInterceptRecord)) {
                auto* p = static_cast<const ProgressInterceptRecord*>(data);
                progress = p->bytesDownloaded;
                lastState = p->downloadState;
            }
            break;
        case DOWNLOAD_COMPLETE: complete = std::string(static_cast<const char*>(data), size); break;
        case DOWNLOAD_ERROR:
            if (size == sizeof(ErrorStruct)) errors.push_back(*static_cast<const ErrorStruct*>(data));
            break;
        default: break;
        }
        cv_.notify_all();
        return 0;
    }
    // Until the download completed or reported an error that stops it.
    bool waitEnd(std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            if (!complete.empty()) return true;
            for (const auto& e : errors)
                if (e.errorAction != DLE_ACTION_RETRY && e.errorAction != DLE_ACTION_WAIT) return true;
            return false;
        });
    }
    bool waitProgress(uint64_t bytes, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return progress >= bytes || !complete.empty(); });
    }
    // Until a progress event carried the state (the last one follows the completion event).
    bool waitLastState(int32_t state, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return lastState == state; });
    }
    std::string completePath() {
        std::lock_guard<std::mutex> guard(mutex_);
        return complete;
    }
    std::vector<ErrorStruct> errorList() {
        std::lock_guard<std::mutex> guard(mutex_);
        return errors;
    }

    int started = 0;
    uint64_t progress = 0;
    int32_t lastState = -1;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string complete;
    std::vector<ErrorStruct> errors;
};

// One request of the server's log.
struct Request {
    std::string method;
    std::string path;
    int status = 0;
    std::string range;   // the Range header asked
    std::string fault;   // X-Fault of the answer
    std::string etag;
};

inline std::vector<Request> Requests(const testing_support::ServicesServer& server) {
    std::vector<Request> out;
    for (const std::string& line : server.logLines()) {
        Json::Value v;
        std::istringstream in(line);
        if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) continue;
        Request r;
        r.method = v["method"].asString();
        r.path = v["path"].asString();
        r.status = v["status"].asInt();
        r.range = v["headers"].get("Range", "").asString();
        r.fault = v.get("X-Fault", "").asString();
        r.etag = v.get("ETag", "").asString();
        out.push_back(r);
    }
    return out;
}

// Bytes asked by the ranged GETs of a log ("bytes=a-b" counts b - a + 1).
inline uint64_t RangeBytes(const std::vector<Request>& requests, size_t from = 0) {
    uint64_t total = 0;
    for (size_t i = from; i < requests.size(); ++i) {
        unsigned long long a = 0, b = 0;
        if (requests[i].method == "GET" && sscanf(requests[i].range.c_str(), "bytes=%llu-%llu", &a, &b) == 2 && b > a + 1)
            total += b - a + 1;
    }
    return total;
}

// Waits until the log has at least n lines (lines are written after each answer).
inline void WaitForLogLines(const testing_support::ServicesServer& server, size_t n, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (server.logLines().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

// The log lines of a server once they stop growing (an answer is logged when it ends, also a cut one).
inline std::vector<Request> SettledRequests(const testing_support::ServicesServer& server) {
    size_t last = 0, stable = 0;
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (stable < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        const size_t now = server.logLines().size();
        stable = now == last ? stable + 1 : 0;
        last = now;
    }
    return Requests(server);
}

inline DLEInputStruct Input(const std::string& url, const std::string& folder, uint64_t threads = 4,
                            uint64_t segment = 0x10000) {
    DLEInputStruct input;
    input.serverfullpath = url;
    input.targetDirectory = folder;
    input.preferences.threadCount = threads;
    input.preferences.segmentSize = segment;
    input.isAdaptiveThreadControl = false;
    return input;
}

} // namespace transfer_test
