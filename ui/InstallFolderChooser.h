// The install-folder chooser and the check that a folder can take an installation.
//
// Validation (`LVMOpenPanelDelegate::isInstallableFile`) applies these rules in order; the first that
// applies ends the check with false and writes its code into the error text (a valid folder leaves the
// text as it was):
//   "7" no path; not an existing folder; a package (a bundle folder shown as one item)
//   "4" a network volume: a network file-system type (nfs, cifs, smb3, sshfs, 9p, ceph, ...) or a
//       remote mount source ("//server/share", "host:/export"); a volume whose facts cannot be read
//       is not taken for a network volume
//   "3" unless the volume is known to be fixed and writable, the folder must lie inside the user's
//       home folder (compared on whole path components: "/home/al" does not contain "/home/alice2")
//   "7"/"6" the folder's flags cannot be read / it is immutable
//   "7"/"6" the volume's read-only state cannot be read / it is read-only
//   "7"/"5" the volume's case sensitivity cannot be read / it is case-sensitive on a platform that
//       refuses such volumes (Linux supports them, so the rule passes here)
//   "1" the folder is the mount point of its volume
// Code "2" (path too long) belongs to the workflow. Every volume question goes through
// `InstallFolderProbe`, which tests replace.
//
// Chooser (`getSelectedFolder`): a folder dialog (folders only, new folders allowed, one selection,
// title and accept button from the select text) run modally on the main thread while the caller waits;
// it starts in the given folder when that exists, else in the applications folder. A confirmed folder
// is validated: the result is false only when it fails, with its code; a cancelled dialog returns true
// with the start path and "0". Must not be called on a thread the main thread waits for.
#pragma once

#include "platform/Volumes.h"

#include <functional>
#include <string>

namespace TavixUtils::UIUtils {

struct InstallFolderProbe {
    std::function<bool(const std::string&, tavix::platform::VolumeFacts&)> volume = tavix::platform::QueryVolume;
    std::function<bool(const std::string&, bool&, bool&)> itemFlags = tavix::platform::ItemFlags;
    std::function<bool(const std::string&, bool&)> caseSensitive = tavix::platform::IsCaseSensitive;
    std::function<bool()> caseSensitiveUnsupported = tavix::platform::CaseSensitiveVolumesUnsupported;
    std::function<int(const std::string&, std::string&)> mountPointOf = tavix::platform::MountPointOf;
    std::function<std::string()> homeFolder;  // default: the effective user's home
};

// In-process tests: validate through this probe (a default-made one: the real platform).
void SetInstallFolderProbeForTesting(const InstallFolderProbe& probe);

} // namespace TavixUtils::UIUtils

class LVMOpenPanelDelegate {
public:
    static LVMOpenPanelDelegate* sharedDelegate();
    static void finalize();

    // An existing folder that is not a package.
    bool restrictFileOrPackage(const std::string& path);
    bool isInstallableFile(const std::string& path, std::string& errorNumStr);
};

class BrowseObject {
public:
    void browseCall(const std::string& startPath);  // main thread

    bool succeeded() const { return succeeded_; }
    std::string outDisplayPath() const { return outDisplayPath_; }
    std::string outErrNumStr() const { return outErrNumStr_; }
    std::string outInstallPath() const { return outInstallPath_; }

private:
    bool succeeded_ = true;
    std::string outDisplayPath_;
    std::string outErrNumStr_ = "0";
    std::string outInstallPath_;
};

// True for an empty path (nothing checked); otherwise the validation's answer.
bool checkIfFolderInstallable(const std::string& path, std::string& errorNumStr);

bool getSelectedFolder(std::string& path, std::string& errorNumStr, const std::string& selectText, void* window);
