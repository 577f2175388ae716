// The engine's own, validated copy of a download's preferences, with what it derives once from the
// input: the URL split into scheme, host, port and path, the output folder and the temporary and final
// file names, the user agent, and the custom request headers as objects. Out-of-range numbers are
// corrected, never refused. The download state sets a few switches while it runs; the transport may
// switch the vortane write pattern off for the rest of a download from any worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download_engine/DownloadEngine.h"

// One request header.
struct HTTPHeader {
    std::string headerName;
    std::string headerValue;
};

class DLEPreference {
public:
    DLEPreference();

    bool init(const DLEInputStruct* input);
    // Always true.
    bool setPreference(const DLEPrefStruct& incoming);
    bool validateAndSetServerPath(const std::string& url);
    bool validateAndSetServerPathForHeadCall(const std::string& url);
    bool constructCustomHTTPHeaders();
    // Whether a file name is one path component: not empty, "." or "..", without "/" (or NUL). The
    // final name, from the input or from the URL, must be one, else init fails.
    static bool isPlainFileName(const std::string& name);
    // The header objects in key order, or null when there are none.
    const std::vector<HTTPHeader>* getCustomHTTPHeaders() const { return customHeaderArray.get(); }
    // Adds one header object to the array without touching the map (rebuilt away by the next change).
    void appendHeaderObject(const std::string& name, const std::string& value);

    bool isVortaneDownload() const { return vortaneActive_.load(); }
    // Once switched off it stays off for the rest of the download.
    void switchVortaneDownloadOff() { vortaneActive_.store(false); }

    static constexpr const char* kTemporarySuffix = ".zrmdownload";
    static constexpr const char* kDefaultUserAgent = "Lumivex";
    static constexpr const char* kDefaultReferer = "Orlex.referer";
    static constexpr uint64_t kMinSegmentSize = 0x10000;
    static constexpr uint64_t kMaxSegmentSize = 0x400000;
    static constexpr uint64_t kDefaultThreadCount = 12;
    static constexpr uint64_t kMaxThreadCount = 15;
    static constexpr uint64_t kDefaultThreadCountNew = 40;
    static constexpr uint64_t kMaxThreadCountNew = 50;

    DLEPrefStruct preferences;
    std::string outputFolder;
    std::string temporaryFileName;
    std::string finalFileName;
    std::string serverFullPath;
    std::string serverHost;
    std::string serverPath;
    std::string headCallFullPath;
    std::string headCallPath;
    std::string userAgent;
    std::string referer;
    uint64_t serverPort = 80;
    int32_t schemeType = 0;  // 1 for "https"
    bool isResumeFileEnabled = true;
    bool isAdaptiveThreadControl = true;
    bool reservedFlag = false;
    bool isSingleStreamEffective = false;
    bool createJobsFromServer = true;
    bool noRetrialEffective = false;
    uint64_t maxRetryAfterEffective = 60;
    std::unique_ptr<std::vector<HTTPHeader>> customHeaderArray;

private:
    std::atomic<bool> vortaneActive_{false};
};
