/*
 * Turns the caller's input into the engine's working preferences. init runs setPreference first,
 * which clamps the numbers and merges the headers. It then splits the URL into host, port, path
 * and file names, checks the optional size-probe URL, and fills in the folder, names, agent and
 * referer. Later calls to setPreference reuse the same clamping and header merge.
 */
#include "download_engine/DLEPreference.h"

#include "download_engine/dleLogger.h"
#include "download_engine/dleUtilities.h"
#include "utility/FileUtils.h"

// 12 is the thread count used when a caller's count is out of range under the old algorithm.
DLEPreference::DLEPreference() { preferences.threadCount = kDefaultThreadCount; }

bool DLEPreference::init(const DLEInputStruct* input) {
    if (!input) return false;
    setPreference(input->preferences);
    // This step also gets a file name from the URL's last path segment. The empty-name check below
    // depends on it running first.
    if (!validateAndSetServerPath(input->serverfullpath)) return false;
    // The result is ignored; this step only fails to set headCallPath when the URL is empty or has
    // no path.
    validateAndSetServerPathForHeadCall(input->serverfullpathForHeadCall);
    if (input->targetFileName.empty() && finalFileName.empty()) {
        dleLogger::logTrace("target file name is not specified and no file name is detected in the url passed to ZAZ - %s",
                            input->serverfullpath.c_str());
        return false;
    }
    serverFullPath = input->serverfullpath;
    headCallFullPath = input->serverfullpathForHeadCall;
    // The folder gets a trailing '/' so the file names can be appended directly; an empty folder
    // stays empty.
    outputFolder = input->targetDirectory.empty() ? std::string() : input->targetDirectory + "/";
    // An explicit target name overrides the name taken from the URL, and the temporary name is
    // rebuilt from it with the suffix.
    if (!input->targetFileName.empty()) {
        temporaryFileName = input->targetFileName + kTemporarySuffix;
        finalFileName = input->targetFileName;
    }
    // The name lands inside the output folder only as one plain path component.
    if (!isPlainFileName(finalFileName)) {
        dleLogger::logError("the target file name (%s) is not a plain file name; refusing the download",
                            finalFileName.c_str());
        return false;
    }
    isResumeFileEnabled = input->isResumeFileEnabled;
    isAdaptiveThreadControl = input->isAdaptiveThreadControl;
    reservedFlag = input->reservedFlag;
    // An empty user agent or referer falls back to the class defaults.
    userAgent = input->userAgent.empty() ? kDefaultUserAgent : input->userAgent;
    referer = input->referer.empty() ? kDefaultReferer : input->referer;
    return true;
}

bool DLEPreference::isPlainFileName(const std::string& name) {
    return TavixUtils::FileUtils::IsSinglePathComponent(name);
}

namespace {

// Splits "scheme://rest" (no separator: empty scheme, the whole text is the rest).
void splitScheme(const std::string& url, std::string& scheme, std::string& rest) {
    auto pos = url.find("://");
    if (pos == std::string::npos) {
        scheme.clear();
        rest = url;
    } else {
        scheme = url.substr(0, pos);
        rest = url.substr(pos + 3);
    }
}

} // namespace

bool DLEPreference::validateAndSetServerPath(const std::string& url) {
    if (url.empty()) {
        dleLogger::logError("ERROR: serverfullpath is empty in input structure of DLE");
        return false;
    }
    std::string scheme, rest;
    splitScheme(url, scheme, rest);
    std::string hostPart;
    auto slash = rest.find('/');
    if (slash == std::string::npos) {
        hostPart = rest;
        serverPath.clear();
    } else {
        hostPart = rest.substr(0, slash);
        serverPath = rest.substr(slash + 1);
    }
    std::string portText;
    // The last ':' in the host part separates the port, so "host:81" gives host "host" and port
    // text "81".
    auto colon = hostPart.rfind(':');
    if (colon != std::string::npos) {
        portText = hostPart.substr(colon + 1);
        serverHost = hostPart.substr(0, colon);
    } else {
        serverHost = hostPart;
    }
    auto lastSlash = serverPath.rfind('/');
    // When the path has no '/', the whole path is the file name; a URL with no path gives an empty
    // name.
    finalFileName = lastSlash == std::string::npos ? serverPath : serverPath.substr(lastSlash + 1);
    temporaryFileName = finalFileName + kTemporarySuffix;
    // Any scheme other than "https", including a URL without "://", is treated as plain HTTP on
    // port 80.
    if (scheme == "https") {
        schemeType = 1;
        serverPort = 443;
    } else {
        schemeType = 0;
        serverPort = 80;
    }
    // The default port stays unless a port text is present. The text is handed to
    // getInt32FromString with serverPort as its output.
    if (!portText.empty()) dleUtilities::getInt32FromString(portText, serverPort);
    return true;
}

bool DLEPreference::validateAndSetServerPathForHeadCall(const std::string& url) {
    if (url.empty()) {
        dleLogger::logInfo("INFO: serverfullpathForHeadCall is empty in input structure of DLE");
        return true;
    }
    dleLogger::logInfo("INFO: serverfullpathForHeadCall is set in input structure of DLE");
    std::string scheme, rest;
    splitScheme(url, scheme, rest);
    auto slash = rest.find('/');
    // Only the path after the first '/' of the probe URL is kept; its host and port are not used.
    if (slash != std::string::npos) headCallPath = rest.substr(slash + 1);
    return true;
}

bool DLEPreference::setPreference(const DLEPrefStruct& incoming) {
    uint64_t segment = incoming.segmentSize;
    // Sizes from 0 to 0xFFFF become kMinSegmentSize (0x10000) and sizes above kMaxSegmentSize
    // become 0x400000. The default 0x200000 passes unchanged.
    if (segment <= 0xFFFF) {
        dleLogger::logTrace("preference segment size (%d) is less than the minimum value and hence setting the minimum "
                            "value (%d) now",
                            static_cast<int>(segment), static_cast<int>(kMinSegmentSize));
        segment = kMinSegmentSize;
    } else if (segment > kMaxSegmentSize) {
        dleLogger::logTrace("preference segment size (%d) is more than the maximum value and hence setting the maximum "
                            "value (%d) now",
                            static_cast<int>(segment), static_cast<int>(kMaxSegmentSize));
        segment = kMaxSegmentSize;
    }
    preferences.segmentSize = segment;

    preferences.useNewAdaptiveAlgorithm = incoming.useNewAdaptiveAlgorithm;
    preferences.vortaneDownload = incoming.vortaneDownload;
    // The atomic copy is the flag workers read, and it can be switched off later without touching
    // preferences.
    vortaneActive_.store(incoming.vortaneDownload);
    preferences.isOverlappedExtraction = incoming.isOverlappedExtraction;
    preferences.useURLAsIs = incoming.useURLAsIs;
    preferences.partialChunkSize = incoming.partialChunkSize;

    if (incoming.useNewAdaptiveAlgorithm) {
        dleLogger::logInfo("Using New Adaptive Algorithm");
        // With the new algorithm, a count outside 1 to 50 becomes 40.
        preferences.threadCount = (incoming.threadCount >= 1 && incoming.threadCount <= kMaxThreadCountNew)
                                      ? incoming.threadCount
                                      : kDefaultThreadCountNew;
    } else if (incoming.threadCount >= 1 && incoming.threadCount <= kMaxThreadCount) {
        preferences.threadCount = incoming.threadCount;
    }

    // Empty credentials never clear ones already set, so a later call can leave them out.
    if (!incoming.proxyUserName.empty()) preferences.proxyUserName = incoming.proxyUserName;
    if (!incoming.proxyPassword.empty()) preferences.proxyPassword = incoming.proxyPassword;
    if (!incoming.serverUserName.empty()) preferences.serverUserName = incoming.serverUserName;
    if (!incoming.serverPassword.empty()) preferences.serverPassword = incoming.serverPassword;

    preferences.startAddress = incoming.startAddress;
    preferences.bytesToDownload = incoming.bytesToDownload;
    preferences.isSingleStreamFileDownload = incoming.isSingleStreamFileDownload;
    preferences.noRetrialOnSpecificHTTPErrors = incoming.noRetrialOnSpecificHTTPErrors;
    preferences.maxRetryAfterValue = incoming.maxRetryAfterValue;

    // Replace swaps in the whole map. Otherwise each incoming key overwrites or adds, and existing
    // keys the caller left out stay.
    if (incoming.replaceCustomHTTPHeaders) {
        preferences.customHTTPHeaders = incoming.customHTTPHeaders;
    } else {
        // With nothing to merge, the array is not rebuilt, so headers added by appendHeaderObject
        // survive.
        if (incoming.customHTTPHeaders.empty()) return true;
        for (const auto& [key, value] : incoming.customHTTPHeaders) preferences.customHTTPHeaders[key] = value;
    }
    constructCustomHTTPHeaders();
    return true;
}

bool DLEPreference::constructCustomHTTPHeaders() {
    // The array is rebuilt from the map only, in key order. Anything appended earlier is dropped,
    // and an empty map leaves it null.
    customHeaderArray.reset();
    if (preferences.customHTTPHeaders.empty()) return true;
    customHeaderArray = std::make_unique<std::vector<HTTPHeader>>();
    for (const auto& [key, value] : preferences.customHTTPHeaders) customHeaderArray->push_back({key, value});
    return true;
}

void DLEPreference::appendHeaderObject(const std::string& name, const std::string& value) {
    // The array is created when none exists, so the getter stops returning null after the first
    // append.
    if (!customHeaderArray) customHeaderArray = std::make_unique<std::vector<HTTPHeader>>();
    customHeaderArray->push_back({name, value});
}
