// Plain platform functions that the installer core, the workflow, the view and the usage analytics
// call: the program's own path and folder, the customised-package data embedded in the installer's disk
// image, free disk space, case sensitivity, the native error dialog, removal of the temporary copy, a
// scoped switch to the console user, a new UUID text and the screen's resolution ratio. No function
// throws; failures are results. Logs use the component "KSBSUtilsMac".
//
// Decisions of this implementation:
// - deleteSelfDirInTemp deletes only a folder whose canonical path lies strictly below the canonical,
//   non-empty temporary folder (compared on whole path components), never the temporary folder itself
//   or a folder that merely contains its name; the caller runs it only in the relaunched copy;
// - getPellarPackageDownloadMetaData returns false when the package data is not valid Base64;
// - SwitchUserContextToLoginUser switches the calling thread only (other threads keep their user);
// - utilGetDpiRatio is GDK's scale factor of the primary monitor (1 without a display);
// - showNativeDialog without a display writes the message to standard error instead.
#pragma once

#include "utility/SwitchToLoginUser.h"

#include <cstdint>
#include <memory>
#include <string>

void showNativeDialog(bool silent, const std::string& message, const std::string& title);
bool isDiskSpaceAvailable(const std::string& path, uint64_t neededBytes, uint64_t& availableBytes);
bool isTempAccessible();
bool utilIsDriveCaseSensitive(const std::string& path, bool& caseSensitive);
bool deleteSelfDirInTemp();
bool getAppSelfPath(std::string& path);
bool getAppSelfDirectory(std::string& folder);
bool getPellarPackageDownloadMetaData(const std::string& ownPath, std::string& data);
float utilGetDpiRatio();

// The package data of a disk image's embedded text: the Base64 value of the first "<string>" after
// "<key>PackageData</key>", decoded. False when a marker is missing or the value does not decode.
bool ExtractPackageData(const std::string& embedded, std::string& data);

// The deletion rule of deleteSelfDirInTemp: whether folder may be removed as the temporary copy.
bool IsRemovableTempCopy(const std::string& folder, const std::string& tempFolder);

class SwitchUserContextToLoginUser {
public:
    SwitchUserContextToLoginUser();
    ~SwitchUserContextToLoginUser();
    SwitchUserContextToLoginUser(const SwitchUserContextToLoginUser&) = delete;
    SwitchUserContextToLoginUser& operator=(const SwitchUserContextToLoginUser&) = delete;

    int32_t savedEffectiveUid() const { return saved_; }

private:
    std::unique_ptr<TavixUtils::SwitchToLoginUser> scope_;
    int32_t saved_ = -1;
};

namespace zrmOSUtilities {
bool utilGetUUIDString(std::string& out);
} // namespace zrmOSUtilities
