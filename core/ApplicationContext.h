// ApplicationContext: the process-wide context of Install. It owns the logger, the parsed command line,
// the application mode, the run configuration, the product model, the message gateway and - through
// the small interfaces of ContextParts.h - the analytics, the workflow and the view. The program entry
// drives it: getInstance, initialize, then (unless the process relaunched itself from a temporary copy)
// startWorkflow, finalize and getExitCode, and last deleteInstance.
//
// Start-up (initialize): the command line is parsed and logged as XML (masked values never reach the
// log), the mode is chosen by the fixed rule order, the start-up checks run (code signature, free space
// in the temporary folder, OS minimum and case-sensitive volumes, the product description, the signed
// member list, the product named for uninstall and update), uninstall and update runs relaunch from a
// copy in the temporary folder, and the options go into the configuration.
//
// Decisions of this implementation:
// - The log function returns int (the utility library's process-wide function type); always 0.
// - Each log line carries its own call's sub-domain and component: the update of the shared logger and
//   the write are one exclusive section.
// - "Already the temporary copy" means the bundle lies in a GUID-named folder directly in the
//   temporary folder, by canonical paths (never a substring test); only such a copy deletes its own
//   folder at the end (see InstallerPlatform.h).
// - The OS minimum is the platform's constant (OSUtils::MinimumOSVersionString) and its name; the
//   case-sensitivity refusal applies only where the platform does not support such volumes.
// - Without a factory for the mode's workflow (a build without the workflow) startWorkflow logs
//   "No workflow is available for application mode %d." at level 50 and the exit code is 1.
// - A message for the view or the workflow while none exists is logged at level 20 and dropped.
// - When this run gets no view (none in this build, or none for this kind of run), the workflow is sent
//   "uiLoadError" in place of the view's load report, and the exit code is 1: the run ends instead of
//   waiting for a view that will not come.
// - ShutDownAnalytics drains and joins the analytics workers; the program entry calls it on its
//   exception paths, where the context itself is not deleted.
// - An uninstall or update run knows it is the relaunched copy in the temporary folder before its
//   start-up checks: a copy that fails them deletes itself as a copy that ran does (finalize), also
//   on the program entry's exception paths (RemoveRelaunchedCopy).
#pragma once

#include "core/ApplicationMode.h"
#include "core/ContextParts.h"
#include "core/MessageGateway.h"
#include "utility/CommandLineParser.h"
#include "utility/CryptUtils.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ConfigXml;
class ESDMetaData;
namespace tavix {
class Logger;
class LogTargetDefault;
} // namespace tavix

// The version this program reports in its log banners.
constexpr const char* kInstallerVersion = "5.7.0.1307";
// The title of the start-up dialogs.
constexpr const char* kInstallerDialogTitle = "Orlex Installer";
constexpr const char* kDamagedInstallerMessage =
    "The installation cannot continue as the installer file may be damaged. Download the installer file again.";
constexpr const char* kCorruptInstallerMessage = "Installer is corrupt. Please re-download the installer and try again.";

class ApplicationContext {
public:
    static ApplicationContext* getInstance();
    static void deleteInstance();
    // The factories of the parts above the core; set before initialize (the program entry does).
    static void setFactories(ContextFactories factories);
    // Drains and joins the analytics of the singleton, when there are any.
    static void ShutDownAnalytics();
    // Deletes the relaunched copy this process runs from (nothing when it is not such a copy).
    static void RemoveRelaunchedCopy();

    bool initialize(int argc, char** argv, bool& relaunched);
    void startWorkflow();
    // Marks the link inactive, tells the helper to quit (parent only, and only while the link is still
    // connected: a helper that ended after the workflow's own "quit" is not written to), closes the
    // link and deletes a temporary copy of the program.
    void finalize();
    int getExitCode();

    static void handleMessage(MessageTarget target, const std::string& envelope);
    static int logMessage(int level, const char* module, const char* component, const char* text,
                          const char* text2, const char* format, ...) __attribute__((format(printf, 6, 7)));

    // Start-up checks and relaunch.
    bool checkForSanity();
    void checkSanityForLVDComponents();
    bool runSelfFromTemp();
    bool checkSystemRequirements(std::string& message);
    bool checkInstallerValidity();
    bool checkBinariesSigning();
    bool verifyMetadataFileSignature();

    // Configuration reading.
    void parseConfiguration();
    void parseProductConfig();
    void parseUIConfig();
    void parseOlvConfigXml();
    void setAppLocale();
    std::string getDefaultInstallLanguage();

    void loadAndWaitOnUIView();

    bool isParent() const { return isParent_; }
    bool isRunningFromTemp() const { return runningFromTemp_; }
    bool isSilent() const { return silent_; }
    ApplicationMode mode() const { return mode_; }
    TavixUtils::CommandLineParser& commandLine() { return commandLine_; }
    MessageGateway* gateway() { return gateway_; }
    ConfigXml* config() { return config_; }
    ESDMetaData* productModel() { return productModel_; }
    ContextWorkflow* workflow() { return workflow_; }
    const std::string& embeddedPackageDescription() const { return embeddedPackage_; }
    const std::map<std::string, std::string>& memberSignatures() const { return memberSignatures_; }
    tavix::Logger* logger() { return logger_.get(); }

private:
    ApplicationContext();
    ~ApplicationContext();
    ApplicationContext(const ApplicationContext&) = delete;
    ApplicationContext& operator=(const ApplicationContext&) = delete;

    void setUpLogger();
    void setApplicationMode();
    void removeRelaunchedCopy();
    bool checkCommandLineProduct();
    bool dialog(const std::string& message);
    // The option's value, empty when it was not given.
    std::string option(const char* name) const;

    bool isParent_ = false;
    bool runningFromTemp_ = false;
    bool silent_ = false;
    ApplicationMode mode_ = ESDProductMode;
    TavixUtils::CommandLineParser commandLine_;
    MessageGateway* gateway_ = nullptr;
    ConfigXml* config_ = nullptr;
    ESDMetaData* productModel_ = nullptr;
    std::string embeddedPackage_;
    std::map<std::string, std::string> memberSignatures_;
    // Read by message senders on any thread.
    std::atomic<ContextWorkflow*> workflow_{nullptr};
    std::atomic<ContextView*> view_{nullptr};
    ContextAnalytics* analytics_ = nullptr;
    tavix::LogTargetDefault* logTarget_ = nullptr;
    std::unique_ptr<tavix::Logger> logger_;  // deleted through its concrete type (see Logger.h)
    int exitCodeWithoutView_ = 0;
    std::mutex logLock_;
};

// The files the signed member list must cover in this mode, in checking order.
void getFilePathsToBeVerified(ApplicationMode mode, std::vector<std::string>& paths);

// One RSA public key and the check of a file's sampled SHA-256 signature against it.
class SecureHashUtils {
public:
    SecureHashUtils(const std::string& keyText, bool isPrivate);
    ~SecureHashUtils();
    SecureHashUtils(const SecureHashUtils&) = delete;
    SecureHashUtils& operator=(const SecureHashUtils&) = delete;
    bool verifyEncryptedHash(const std::string& path, const std::string& signature);

private:
    TavixUtils::CryptUtils::CryxKey key_{};
};
