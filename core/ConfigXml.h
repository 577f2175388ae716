// ConfigXml: the run configuration of Install. One table from text keys to text values, plus the
// process's command-line arguments.
//
// Contract:
// - A new table holds exactly "environment" = "PROD" and "appLocale" = "en_US"; any other key reads as
//   the empty text until it is set. Keys are compared exactly.
// - initWithESDConfigXML reads the interface configuration (root "Config", child "UIConfig") and
//   writes all eight interface keys on every successful call (the empty text for a missing element);
//   it returns false, changing nothing, only for text that is not XML.
// - Flag accessors are true exactly when the value, ASCII-lower-cased, is "true".
// - Address getters turn "environment" into the maker's service addresses; the hosts are deployment
//   settings (core/DeploymentSettings.h).
// - The table is guarded by a lock: message handlers write folders, language and proxy credentials
//   while other threads read. Getters return copies.
#pragma once

#include <map>
#include <mutex>
#include <string>

struct CmdLineArgs {
    int argc = 0;
    char** argv = nullptr;  // the process's own strings; neither copied nor owned
};

class ConfigXml {
public:
    ConfigXml();
    ConfigXml(const ConfigXml&) = delete;
    ConfigXml& operator=(const ConfigXml&) = delete;

    void setValueForKey(const std::string& key, const std::string& value);
    std::string getValueForKey(const std::string& key) const;

    bool initWithESDConfigXML(const std::string& xml);

    void setAppLocale(const std::string& locale);
    std::string getAppLocale() const;
    std::string getEnvironment() const;
    void setProductInstallLocation(const std::string& folder);
    std::string getProductInstallLocation() const;
    void setPackageDownloadLocation(const std::string& folder);
    std::string getPackageDownloadLocation() const;
    void setProductInstallLanguage(const std::string& language);
    std::string getProductInstallLanguage() const;
    std::string getCarouselType() const;

    bool isHideVersion() const;
    bool isSkipLaunch() const;
    bool isSkipOlvLaunch() const;
    bool isHidePIIScreen() const;
    bool isShowInstallOptions() const;
    bool isSkipUpdateInfo() const;
    bool isHideProductLaunch() const;

    void setCmdLineArguments(const CmdLineArgs& args);
    CmdLineArgs getCmdLineArguments() const;

    // "https://<catalogue host>/orlex-ondra-external" of the environment.
    std::string getOndraUrl() const;
    // "https://<content-delivery host>" of the environment.
    std::string getOndraUrl_CDN() const;
    std::string getFeatureServiceUrl() const;   // getOndraUrl() + "/core/v3/features"
    std::string getProductServiceUrl() const;   // getOndraUrl_CDN() + "/core/v5/products/all"
    std::string getPackageServiceUrl() const;   // getOndraUrl_CDN() + "/core/v1/applications"
    // getPackageServiceUrl() + "?name=Lumivex&name=ZODIRO&osVersion=X.Y.Z&platform=<platform text>".
    std::string getResolvedPackageServiceUrl() const;

private:
    bool isTrue(const std::string& key) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
    CmdLineArgs args_;
};
