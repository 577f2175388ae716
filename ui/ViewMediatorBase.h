// ViewMediatorBase: the view of Install as the installer core sees it, and the machinery both view
// mediators share: sending view-to-workflow messages through the gateway, turning reported errors into
// usage-analytics error events, and preparing the page resources - the application's resources copied
// into the temporary UI folder, each product's icons, configuration and carousel kept in its shared
// resources folder for later update and uninstall runs, and the resource map of page paths.
//
// Decisions of this implementation:
// - A mediator whose loadUI cannot prepare its view (the temporary UI folder cannot be made) sends
//   "uiLoadError" to the workflow instead of "UILoaded", so the workflow never waits for a view that
//   will not come.
// - Names taken from the product model that become path components (product code, versions, platform)
//   must each be one plain path component; icon paths must be relative and stay below the folder they
//   are read from. A value that is not is skipped with a log line: nothing is copied or deleted for it.
// - The shared resources folders lie in the shared users' folder (platform/Folders.h), which every
//   account may write in. setPermissionsOnOSF gives the maker's folder, its "Installer" and
//   "Installer/Icons" folders mode 01777 (every account may add its products' folders, none may remove
//   or replace another's), and each product folder of the calling account below "Icons" 0755 for
//   folders and 0644 for files (readable by every account, writable by its owner). Items of other
//   accounts are left as they are. Nothing is made world-writable without the sticky bit.
// - A root process writes (and deletes) shared resources folders only along real folders that root
//   owns and no other account can change (OpenOwnFolderBelow, which also makes the missing ones and
//   first the shared users' folder itself); a product folder another account made, or a maker's folder
//   of another account, is left alone with a log line. Other accounts write with the ordinary file
//   operations, as themselves.
// - The temporary UI folder is made with mkdtemp semantics (mode 0700, a fresh GUID name); a failed
//   attempt leaves it unset so the next request tries again with a new GUID. The folder is made once
//   per process, under a lock.
// - The exit code is atomic: the pipe listener ("genericError") and the workflow thread may both set it.
// - Log lines go through kLogMessageFnPtr with the component "ViewMediatorBase".
#pragma once

#include "core/ApplicationMode.h"
#include "core/ContextParts.h"
#include "core/MessageGateway.h"

#include <json/json.h>

#include <atomic>
#include <string>

class AnalyticsManager;
class ConfigXml;
class ESDMetaData;

// The kind of an error reported to a view; only 0 and 1 produce an analytics error event.
enum ErrorWorkflowType : int32_t {
    OLV_INSTALL_ERROR_TYPE = 0,   // the desktop application's installation
    KS_ERROR_TYPE = 1,            // an install-engine error
    PACKAGE_DOWNLOAD_ERROR_TYPE = 2,
    OTHER_ERROR_TYPE = 3,         // start-up failure, generic error
};

class ViewMediatorBase : public ContextView {
public:
    ViewMediatorBase(MessageGateway* gateway, ConfigXml* config, ApplicationMode mode, AnalyticsManager* analytics,
                     ESDMetaData* productModel);
    ~ViewMediatorBase() override;
    ViewMediatorBase(const ViewMediatorBase&) = delete;
    ViewMediatorBase& operator=(const ViewMediatorBase&) = delete;

    void loadUI() override = 0;
    void handleMessage(const std::string& name, const std::string& data) override = 0;
    int exitCode() const override { return exitCode_.load(); }

    void sendMessage(MessageTarget target, const std::string& name, const std::string& data);
    void sendMessage(MessageTarget target, const std::string& name, const std::string& key, const std::string& value);
    void sendErrorEvent(const std::string& errorCode, const std::string& errorDetail, ErrorWorkflowType type,
                        bool retryable);
    void getEventTypeFromKSErrorCode(const std::string& errorCode, std::string& errorType) const;

    // The temporary UI folder of this process; throws std::exception when it cannot be made.
    static std::string getTempLocation();
    // The folder the temporary UI folder is made in (the system's temporary folder when empty); it also
    // forgets a folder already made, so the next getTempLocation makes a new one. Tests point it into
    // their own folder.
    static void SetTempBaseFolder(const std::string& folder);
    // Deletes the temporary UI folder of this process, when one was made, and forgets it. The view that
    // made the folder calls it when it goes; the program's error paths, where no view is deleted, too.
    static void RemoveTempLocation();
    // The shared resources folder of the current product for a version; empty when it cannot be named.
    std::string getSharedResourcesFolderPath(const std::string& version, bool withPlatform) const;

    void extractHtmlResources();
    void copyProductSpecificResources();
    void copySuiteProductResources();
    void copyAndMapCarouselContent(const std::string& folder);
    bool copyIcon(const std::string& sourceFolder, const std::string& destinationFolder,
                  const std::string& sourceName, const std::string& destinationName);
    void cleanupResources();
    static bool setPermissionsOnOSF();

    // State shared with the mediators and read by tests.
    bool errorEventSent() const { return errorEventSent_.load(); }
    std::string progressText() const;
    const Json::Value& resourceMap() const { return resourceMap_; }
    ApplicationMode mode() const { return mode_; }

    // One plain path component: not empty, not "." or "..", no "/" and no NUL.
    static bool IsPlainComponent(const std::string& name);
    // A relative path whose components are all plain (an icon path below the installer's folder).
    static bool IsContainedRelativePath(const std::string& path);

protected:
    void setProgressText(const std::string& text);
    void setExitCode(int code) { exitCode_.store(code); }

    MessageGateway* gateway_;
    ConfigXml* config_;
    ESDMetaData* productModel_;
    ApplicationMode mode_;
    AnalyticsManager* analytics_;
    std::atomic<int> exitCode_{0};
    std::string updateVersion_;
    std::atomic<bool> errorEventSent_{false};
    Json::Value resourceMap_;

private:
    mutable std::atomic_flag progressLock_ = ATOMIC_FLAG_INIT;
    std::string progressText_ = "0";
};
