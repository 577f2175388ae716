/*
 * Implements the platform helpers on top of FileUtils and StringUtils. Path helpers find the
 * running bundle and undo translocation by passing paths URL-encoded and decoding the result.
 * getPellarPackageDownloadMetaData locates the disk image the installer runs from and hands its
 * embedded text to ExtractPackageData. deleteSelfDirInTemp removes the relaunched copy's folder
 * only after IsRelaunchedCopyPath accepts it. The only shared state is gPresenter, an atomic
 * function pointer set by SetNativeDialogPresenter and read once per dialog.
 */
#include "core/InstallerPlatform.h"

#include "core/CoreLog.h"
#include "platform/Volumes.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"

#include <atomic>
#include <cstdio>
#include <filesystem>

using orlex::core::CoreLog;
using TavixUtils::FileUtils;

namespace {
const char* const kComponent = "KSBSUtilsMac";
std::atomic<orlex::core::NativeDialogPresenter> gPresenter{nullptr};

// Takes its argument by value because StringUtils edits the string in place.
std::string UrlEncoded(std::string text) {
    StringUtils::GetURLEncodedString(text);
    return text;
}

std::string UrlDecoded(std::string text) {
    StringUtils::GetURLDecodedString(text);
    return text;
}
} // namespace

namespace orlex::core {
void SetNativeDialogPresenter(NativeDialogPresenter presenter) { gPresenter = presenter; }

bool IsRelaunchedCopyPath(const std::string& bundlePath, const std::string& temporaryFolder) {
    if (bundlePath.empty() || temporaryFolder.empty()) return false;
    std::error_code ec;
    // canonical resolves links and ".." parts and fails for a missing path, so a path such as
    // "/tmp/../home/x" cannot pose as a folder inside the temporary folder.
    std::filesystem::path bundle = std::filesystem::canonical(bundlePath, ec);
    if (ec) return false;
    std::filesystem::path temp = std::filesystem::canonical(temporaryFolder, ec);
    if (ec) return false;
    std::filesystem::path folder = bundle.parent_path();
    // The bundle's folder must be a direct child of the temporary folder; deeper folders are
    // refused.
    if (folder.parent_path() != temp || folder == temp) return false;
    std::string name = folder.filename().string();
    // 36 characters are 32 hexadecimal digits plus hyphens at 8, 13, 18 and 23, for example
    // "0F8B2C4A-1D3E-4A5B-9C7D-112233445566"; lowercase digits are refused.
    if (name.size() != 36) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = name[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}
} // namespace orlex::core

bool getAppSelfPath(std::string& path) {
    path.clear();
    std::string self;
    if (!FileUtils::GetDirectoryPath(FileUtils::kSelfPath, self) || self.empty()) return false;
    std::string translocated;
    // A translocated app is reported by its mount path; an empty mount path is a failure rather
    // than a fall back to the translocated path.
    if (FileUtils::GetMountPathForTranslocatedApp(UrlEncoded(self), translocated)) {
        if (translocated.empty()) return false;
        path = UrlDecoded(translocated);
    } else {
        path = self;
    }
    CoreLog(20, kComponent, "Self Path for current App is %s", path.c_str());
    return true;
}

bool getAppSelfDirectory(std::string& folder) {
    folder.clear();
    std::string self;
    // folder receives self only after GetParentDirectory has turned it into the parent folder; an
    // empty result is a failure.
    if (!getAppSelfPath(self) || !FileUtils::GetParentDirectory(self) || self.empty()) return false;
    folder = self;
    return true;
}

bool getPellarPackageDownloadMetaData(const std::string& programPath, std::string& packageDescription) {
    CoreLog(30, kComponent, "Self Path for Current APP is %s ", programPath.c_str());
    std::string image;
    std::string translocated;
    if (FileUtils::GetMountPathForTranslocatedApp(UrlEncoded(programPath), translocated)) {
        CoreLog(30, kComponent, "Mount Path for Translocated app is %s ", translocated.c_str());
        FileUtils::GetParentDirectory(translocated);
        if (FileUtils::GetDmgPathFromMountPath(UrlDecoded(translocated), image))
            CoreLog(30, kComponent, "DMG path for Translocated app is %s ", image.c_str());
        else
            image.clear();
    } else {
        std::string folder;
        FileUtils::GetDirectoryPath(FileUtils::kSelfFolder, folder);
        CoreLog(30, kComponent, "Mount path for app is %s ", folder.c_str());
        // rfind with position 0 is a prefix test: only a program below "/Volumes/" is looked up as
        // a mounted disk image.
        if (folder.rfind("/Volumes/", 0) == 0) {
            if (FileUtils::GetDmgPathFromMountPath(folder, image))
                CoreLog(30, kComponent, "DMG path for app is %s ", image.c_str());
            else
                image.clear();
        }
    }
    if (image.empty()) {
        std::string mountPoint;
        // When neither route found an image, FileUtils searches for the image of the running
        // program itself.
        if (!FileUtils::GetSelfDmgPath("", image, mountPoint) || image.empty()) {
            CoreLog(30, kComponent, "Unable to find self DMG path for App %s", programPath.c_str());
            return false;
        }
    }
    CoreLog(30, kComponent, "DMG path for current app is %s ", image.c_str());
    std::string embedded;
    if (!FileUtils::GetEmbeddedDataFromDMG(image, embedded)) {
        CoreLog(30, kComponent, "Unable to find embedded data in DMG %s", image.c_str());
        return false;
    }
    CoreLog(10, kComponent, "Embedded data found in DMG is %s", embedded.c_str());
    // On failure packageDescription keeps its earlier value, because ExtractPackageData writes
    // only on success.
    if (!orlex::core::ExtractPackageData(embedded, packageDescription)) return false;
    CoreLog(30, kComponent, "Embedded data for package download is %s", packageDescription.c_str());
    return true;
}

bool isDiskSpaceAvailable(const std::string& path, uint64_t neededBytes, uint64_t& availableBytes) {
    uint64_t free = 0;
    if (!tavix::platform::FreeBytes(path, free)) return false;
    availableBytes = free;
    // availableBytes is set even when the space is too small: with 500 bytes needed and 300 free,
    // the result is false and availableBytes is 300. A failed query leaves it untouched.
    return free >= neededBytes;
}

bool isTempAccessible() { return true; }

bool utilIsDriveCaseSensitive(const std::string& path, bool& caseSensitive) {
    return FileUtils::isDriveCaseSensitive(path, caseSensitive);
}

void showNativeDialog(bool silent, const std::string& message, const std::string& title) {
    // The pointer is read once, so a concurrent SetNativeDialogPresenter cannot change it between
    // the test and the call.
    orlex::core::NativeDialogPresenter presenter = gPresenter;
    if (silent || !presenter) {
        std::fputs(message.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    presenter(message, title);
}

bool deleteSelfDirInTemp() {
    std::string self;
    std::string temp;
    if (!FileUtils::GetDirectoryPath(FileUtils::kSelfPath, self)) return false;
    if (!FileUtils::GetDirectoryPath(FileUtils::kTemp, temp)) return false;
    if (!orlex::core::IsRelaunchedCopyPath(self, temp)) return false;
    std::error_code ec;
    // self is made canonical again here, so the folder deleted is the same GUID folder that
    // IsRelaunchedCopyPath accepted.
    std::string folder = std::filesystem::canonical(self, ec).parent_path().string();
    if (ec) return false;
    return FileUtils::DeleteDirectoryAtPath(folder, true, nullptr, true, true);
}

namespace orlex::core {

bool ExtractPackageData(const std::string& embedded, std::string& data) {
    static const std::string key = "<key>PackageData</key>", open = "<string>", close = "</string>";
    size_t k = embedded.find(key);
    if (k == std::string::npos) return false;
    // The searches start after the key and then after "<string>", so the value taken is the first
    // string element after the key. With the key at 0, which is 22 characters long, "<string>" at
    // 22 puts the value's start at 30.
    size_t s = embedded.find(open, k + key.size());
    if (s == std::string::npos) return false;
    size_t e = embedded.find(close, s + open.size());
    if (e == std::string::npos) return false;
    std::string value = embedded.substr(s + open.size(), e - s - open.size());
    std::string decoded;
    if (!StringUtils::DecodeBase64Data(value.data(), static_cast<int>(value.size()), decoded)) return false;
    // The value is decoded into a local string, so data is not changed when decoding fails.
    data = decoded;
    return true;
}

} // namespace orlex::core
