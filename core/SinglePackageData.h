// The customised package of the package-download mode, read from its JSON description (member names
// without regard to letter case; every member optional; scalars as text, arrays and objects empty).
#pragma once

#include <string>

class ConfigXml;

class SinglePackageData {
public:
    explicit SinglePackageData(ConfigXml* config) : config(config) {}

    // False, setting nothing, when the text is not JSON.
    bool initWithPackageJSON(const std::string& json);

    std::string packageName;
    std::string packageId;
    std::string orgName;
    std::string orgId;
    std::string expiryTimestamp;
    std::string downloadUrl;
    std::string headUrl;
    std::string downloadFileSize;
    std::string downloadFileName;
    std::string adminConsoleUrl;
    ConfigXml* config;
};
