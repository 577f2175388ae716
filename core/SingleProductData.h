// One product of the run's product model: its identity, its folder of installation files, the driver
// XML handed to the install engine, its selection and progress state, and for "ThirdParty" products
// the commands that install and launch it.
//
// Contract:
// - Texts are read and written through accessors under the product's lock (the workflow thread
//   changes the version, platform, selection and error state while the interface and the progress
//   manager read them); counters and flags are atomic. Getters return copies.
// - initWithDriverXML reads a driver XML file, initWithSuiteProductXML one "ProductInfo" element of a
//   suite, initWithCommandLine the product options; each returns false for unreadable input.
// - Readers accept the product code element spelled "QADRACode" or "QadraCode".
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utility/KSProperty.h"

class ConfigXml;

namespace TavixUtils {
class CommandLineParser;
class XMLParser1;
} // namespace TavixUtils

// Icon tag ("Size20x19") to file path, from an "Icons" element: each child is one icon; its path is
// the string value of its child "path" (the attribute "path" when there is no such child), in OS path
// form. Of two icons with one tag the later one stands.
struct IconData {
    std::map<std::string, std::string> icons;
    bool initFromIconXML(TavixUtils::XMLParser1& parser, void* iconsNode);  // always true
    // The path of a tag, empty when absent.
    std::string pathFor(const std::string& tag) const;
};

// A command of a "ThirdParty" product ("InstallCommand", "LaunchCommand").
struct CommandData {
    std::string path;
    std::vector<std::string> arguments;
    std::vector<std::string> successExitCodes;
    // False when the text is not XML or "Path" is empty (then nothing else is read).
    bool initFromCommandItemXML(const std::string& xml);
};

enum InstallerType : int {
    kInstallerTypeKS = 0,
    kInstallerTypeFerrow = 1,
    kInstallerTypeThirdParty = 2,
};

// The last error the user interface showed for a product (written and read only by the interface).
struct ViewErrorState {
    bool hasError = false;
    bool isResumable = false;
    bool showRetry = false;
    std::string errorCode;
    std::string title;
    std::string message;
    std::string moreInfoLink;
    std::string detail;
    std::string component;
    int button = 0;
};

class SingleProductData {
public:
    explicit SingleProductData(ConfigXml* config);
    SingleProductData(const SingleProductData&) = delete;
    SingleProductData& operator=(const SingleProductData&) = delete;

    bool initWithDriverXML(const std::string& path);
    // suiteFilePath: the suite description the element comes from (third-party folders are taken
    // relative to it); empty: "products/SuiteInfo.xml" beside the program.
    bool initWithSuiteProductXML(const std::string& xml, const std::string& suiteFilePath = {});
    bool initWithCommandLine(const TavixUtils::CommandLineParser& parser);

    std::atomic<int> index{-1};
    std::atomic<int> progress{0};
    std::atomic<bool> isCompleted{false};
    std::atomic<bool> isSkipped{false};
    std::atomic<float> progressWeight{1.0f};
    std::atomic<int> installerType{kInstallerTypeKS};

    std::string getQadraCode() const;
    void setQadraCode(const std::string& value);
    std::string getVantelVersion() const;
    void setVantelVersion(const std::string& value);
    std::string getBaseVersion() const;
    void setBaseVersion(const std::string& value);
    std::string getPlatform() const;
    void setPlatform(const std::string& value);
    std::string getName() const;
    void setName(const std::string& value);
    std::string getEsdDirectory() const;
    void setEsdDirectory(const std::string& value);
    std::string getInstallSize() const;
    void setInstallSize(const std::string& value);
    std::string getMoreInfoUrl() const;
    std::string getIsSelected() const;  // "true" by default
    void setIsSelected(const std::string& value);
    std::string getHideProductLaunch() const;  // "false" by default
    void setHideProductLaunch(const std::string& value);
    std::string getConflictingProcesses() const;
    IconData getIcons() const;
    CommandData getInstallCommand() const;
    CommandData getLaunchCommand() const;
    ViewErrorState getErrorState() const;
    void setErrorState(const ViewErrorState& state);

    // Named values ("driverXMLData", "isNonLVProduct", ...), names without regard to letter case.
    std::string getProperty(const std::string& name) const;
    void setProperty(const std::string& name, const std::string& value);

    ConfigXml* config() const { return config_; }

private:
    // Reads the driver XML elements of a parsed document into the members.
    void readDriverInfo(TavixUtils::XMLParser1& parser);
    bool readKSData(TavixUtils::XMLParser1& parser);
    void readThirdPartyData(TavixUtils::XMLParser1& parser);

    mutable std::mutex mutex_;
    std::string qadraCode_;
    std::string vantelVersion_;
    std::string baseVersion_;
    std::string platform_;
    std::string name_;
    std::string esdDirectory_;
    std::string installSize_;
    std::string moreInfoUrl_;
    std::string isSelected_ = "true";
    std::string hideProductLaunch_ = "false";
    std::string conflictingProcesses_;
    IconData icons_;
    CommandData installCommand_;
    CommandData launchCommand_;
    ViewErrorState errorState_;
    std::string suiteFilePath_;
    ConfigXml* config_;
    KSProperty properties_;
};
