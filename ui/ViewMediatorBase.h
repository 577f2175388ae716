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
// - setPermissionsOnOSF gives the shared folder and its "Installer" tree the modes 0755 (folders) and
//   0644 (files): readable by every user, writable by the owner only. Nothing is made world-writable.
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
