// Command-line driver of the package download manager (end-to-end tests and demonstrations). Runs one
// package download handle and prints what a caller polling it sees, one line per change:
//
//   PROGRESS <percentage> <status> <extracted bytes>
//   ERROR <code> <resumable 0|1> <component list> <failed URL>
//   RESULT <status>
//
// It ends when the status is 2, 4 or 32 (64/128), or after --timeout-seconds with a close. Exit status:
// 0 complete (32 or 128), 1 stopped by an error, a failed extraction or the time-out, 2 usage error.
//
//   pdm_driver --url URL --folder DIR [--type N] [--name FILE] [--head-url URL] [--asset-size BYTES]
//              [--single-stream] [--threads N] [--segment-size BYTES] [--validate-signature]
//              [--proxy-user NAME] [--proxy-password-file FILE] [--log-folder DIR] [--timeout-seconds N]
//              [--manifest-file FILE] [--extract-folder DIR] [--zip-entry-mode N] [--cdn-path TEXT]
//
// Types 2 and 3 take the manifest's text from --manifest-file (no --url needed); type 3 extracts into
// --extract-folder while it downloads.
//
// The proxy password is read from a file (first line) so that it never appears in a process listing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "download_engine/dleLogger.h"
#include "package_download/AssetDownloadHandle.h"

namespace pdm = orlex::PackageDownloadManager;

namespace {

int usage(const char* why) {
    fprintf(stderr,
            "pdm_driver: %s\n"
            "usage: pdm_driver --url URL --folder DIR [--type N] [--name FILE] [--head-url URL]\n"
            "       [--asset-size BYTES] [--single-stream] [--threads N] [--segment-size BYTES]\n"
            "       [--validate-signature] [--proxy-user NAME] [--proxy-password-file FILE]\n"
            "       [--log-folder DIR] [--timeout-seconds N] [--manifest-file FILE]\n"
            "       [--extract-folder DIR] [--zip-entry-mode N] [--cdn-path TEXT]\n",
            why);
    return 2;
}

bool number(const std::string& text, unsigned long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = strtoull(text.c_str(), &end, 10);
    return end && *end == '\0';
}

} // namespace

int main(int argc, char** argv) {
    pdm::PDMInputStruct input;
    input.assetInfo.validateSignature = false;
    std::string logFolder;
    unsigned long long timeoutSeconds = 3600;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        auto numeric = [&](unsigned long long& out) {
            std::string text;
            return value(text) && number(text, out);
        };
        unsigned long long n = 0;
        std::string text;
        if (a == "--url" && value(input.assetInfo.initiatorURL)) continue;
        if (a == "--folder" && value(input.assetInfo.operationLocation)) continue;
        if (a == "--name" && value(input.assetInfo.fileName)) continue;
        if (a == "--head-url" && value(input.assetInfo.headCallURL)) continue;
        if (a == "--proxy-user" && value(input.downloadPreferences.proxyUserName)) continue;
        if (a == "--log-folder" && value(logFolder)) continue;
        if (a == "--extract-folder" && value(input.assetInfo.extractionLocation)) continue;
        if (a == "--cdn-path" && value(input.assetInfo.cdnPath)) continue;
        if (a == "--type" && numeric(n)) {
            input.assetInfo.workflowType = static_cast<int32_t>(n);
        } else if (a == "--asset-size" && numeric(n)) {
            input.assetInfo.assetSize = n;
        } else if (a == "--zip-entry-mode" && value(text)) {
            input.assetInfo.zipEntryMode = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
        } else if (a == "--manifest-file" && value(text)) {
            std::ifstream in(text);
            std::ostringstream content;
            if (!in || !(content << in.rdbuf())) return usage("cannot read the manifest file");
            input.assetInfo.initiatorData = content.str();
        } else if (a == "--threads" && numeric(n)) {
            input.downloadPreferences.threadCount = n;
        } else if (a == "--segment-size" && numeric(n)) {
            input.downloadPreferences.segmentSize = n;
        } else if (a == "--timeout-seconds" && numeric(n)) {
            timeoutSeconds = n;
        } else if (a == "--single-stream") {
            input.downloadPreferences.isSingleStreamFileDownload = true;
        } else if (a == "--validate-signature") {
            input.assetInfo.validateSignature = true;
        } else if (a == "--proxy-password-file" && value(text)) {
            std::ifstream in(text);
            if (!in || !std::getline(in, input.downloadPreferences.proxyPassword))
                return usage("cannot read the proxy password file");
        } else {
            return usage(("unknown or incomplete option " + a).c_str());
        }
    }
    if (!logFolder.empty()) dleLogger::setLogFolderOverride(logFolder);

    pdm::AssetDownloadHandle handle;
    const int32_t initialized = handle.initialize(input);
    if (initialized != 0) {
        printf("ERROR %d 0 P:%d \n", initialized, initialized);
        return 1;
    }
    const int32_t started = handle.startWorkflow();
    if (started != 0) {
        printf("ERROR %d 0 P:%d \n", started, started);
        return 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pdm::PDMProgressStruct last;
    last.status = -1;
    pdm::PDMProgressStruct progress;
    for (;;) {
        handle.getCurrentProgress(progress);
        if (progress.percentage != last.percentage || progress.status != last.status ||
            progress.extractedBytes != last.extractedBytes) {
            printf("PROGRESS %d %d %llu\n", progress.percentage, progress.status,
                   static_cast<unsigned long long>(progress.extractedBytes));
            fflush(stdout);
            last = progress;
        }
        if (progress.status & (pdm::PDM_STATUS_RESUMABLE_ERROR | pdm::PDM_STATUS_FATAL_ERROR | pdm::PDM_STATUS_COMPLETE |
                               pdm::PDM_STATUS_EXTRACTION_FAILED | pdm::PDM_STATUS_EXTRACTION_DONE))
            break;
        if (std::chrono::steady_clock::now() >= until) {
            handle.closeWorkflow();
            handle.getCurrentProgress(progress);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pdm::PDMErrorStruct error;
    handle.getCurrentError(error);
    if (error.errorCode != 0)
        printf("ERROR %d %d %s %s\n", error.errorCode, error.isResumable ? 1 : 0, error.componentErrors.c_str(),
               error.failedURL.c_str());
    printf("RESULT %d\n", progress.status);
    fflush(stdout);
    return progress.status == pdm::PDM_STATUS_COMPLETE || progress.status == pdm::PDM_STATUS_EXTRACTION_DONE ? 0 : 1;
}
