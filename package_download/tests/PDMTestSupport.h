// Support for the package download tests: polling a handle under a deadline, files of random bytes,
// SHA-256 of files, the engine's log kept inside the test's folder.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/dleLogger.h"
#include "package_download/AssetDownloadHandle.h"

namespace pdm_test {

using namespace std::chrono_literals;
namespace pdm = orlex::PackageDownloadManager;

inline std::string Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

inline void WriteRandomFile(const std::string& path, size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Polls the handle until the status is one of the wanted bits or the deadline passes; every progress
// record seen goes to onProgress. Returns the last progress record.
inline pdm::PDMProgressStruct WaitForStatus(pdm::AssetDownloadHandle& handle, int32_t wantedBits,
                                            std::chrono::milliseconds deadline = 30s,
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
