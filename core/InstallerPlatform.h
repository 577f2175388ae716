// The plain platform helpers the installer core and workflow call: the running bundle's path and
// folder, customised-package data embedded in the installer's disk image, free space, the case
// sensitivity of a volume, the native error dialog, removal of the relaunched temporary copy and a
// scoped switch to the console user. None of them throws; failures are results.
//
// Decisions of this implementation:
// - The relaunched copy lies in "<temporary folder>/<GUID>/<bundle>". A running bundle counts as that
//   copy only when its folder's canonical path is a folder named by a GUID directly in the canonical
//   temporary folder - never by a substring test: a bundle in "/home/u/tmpfiles" or in any other
//   folder below "/tmp" is not the copy. deleteSelfDirInTemp deletes that folder only, so it never
//   deletes the temporary folder itself nor a folder of the user's.
// - showNativeDialog: a silent call prints the message on standard output. Otherwise the presenter
//   that the user-interface layer installs shows it; without one (no interface in this process) the
//   message is printed the same way, so it is never lost.
// - SwitchUserContextToLoginUser switches the calling thread only (TavixUtils::SwitchToLoginUser), so
//   other threads keep their identity.
#pragma once

#include "utility/SwitchToLoginUser.h"

#include <cstdint>
#include <string>

bool getAppSelfPath(std::string& path);
bool getAppSelfDirectory(std::string& folder);
bool getPellarPackageDownloadMetaData(const std::string& programPath, std::string& packageDescription);
bool isDiskSpaceAvailable(const std::string& path, uint64_t neededBytes, uint64_t& availableBytes);
bool isTempAccessible();
bool utilIsDriveCaseSensitive(const std::string& path, bool& caseSensitive);
void showNativeDialog(bool silent, const std::string& message, const std::string& title);
bool deleteSelfDirInTemp();

namespace orlex::core {
// The dialog of a non-silent showNativeDialog (message, title); null restores the printed fallback.
using NativeDialogPresenter = void (*)(const std::string& message, const std::string& title);
void SetNativeDialogPresenter(NativeDialogPresenter presenter);

// The package data of a disk image's embedded text: the Base64 value of the first "<string>" after
// "<key>PackageData</key>", decoded. False (data untouched) when a marker is missing or the value does
// not decode.
bool ExtractPackageData(const std::string& embedded, std::string& data);

// True when the bundle's folder is "<temporary folder>/<GUID>" (canonical paths; both must exist).
bool IsRelaunchedCopyPath(const std::string& bundlePath, const std::string& temporaryFolder);
} // namespace orlex::core

class SwitchUserContextToLoginUser {
public:
    SwitchUserContextToLoginUser() = default;
    ~SwitchUserContextToLoginUser() = default;
    SwitchUserContextToLoginUser(const SwitchUserContextToLoginUser&) = delete;
    SwitchUserContextToLoginUser& operator=(const SwitchUserContextToLoginUser&) = delete;

private:
    TavixUtils::SwitchToLoginUser switch_;
};
