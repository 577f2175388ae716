#include "ui/PlatformHelpers.h"

#include "platform/Folders.h"
#include "platform/Volumes.h"
#include "ui/MainThread.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"
#include "utility/StringUtils.h"

#include <gtk/gtk.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

const char* const kComponent = "KSBSUtilsMac";

std::string canonical(const std::string& path) {
    if (path.empty()) return {};
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

void runDialog(const std::string& message) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "Error");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace

void showNativeDialog(bool silent, const std::string& message, const std::string&) {
    if (silent) {
        fprintf(stdout, "%s\n", message.c_str());
        fflush(stdout);
        return;
    }
    if (TavixUtils::UIUtils::IsMainThread() || gdk_display_get_default() == nullptr) {
        // Fatal start-up errors come before the window exists: start the toolkit for the alert.
        if (gdk_display_get_default() == nullptr && !gtk_init_check(nullptr, nullptr)) {
            fprintf(stderr, "Error: %s\n", message.c_str());
            return;
        }
        runDialog(message);
        return;
    }
    TavixUtils::UIUtils::RunOnMainThreadAndWait([&] { runDialog(message); });
}

bool isDiskSpaceAvailable(const std::string& path, uint64_t neededBytes, uint64_t& availableBytes) {
    uint64_t free = 0;
    if (!tavix::platform::FreeBytes(path, free)) return false;
    availableBytes = free;
    return free >= neededBytes;
}

bool isTempAccessible() { return true; }

bool utilIsDriveCaseSensitive(const std::string& path, bool& caseSensitive) {
    return TavixUtils::FileUtils::isDriveCaseSensitive(path, caseSensitive);
}

bool IsRemovableTempCopy(const std::string& folder, const std::string& tempFolder) {
    std::string f = canonical(folder), t = canonical(tempFolder);
    if (f.empty() || t.empty() || f == "/" || t == "/") return false;
    return f.size() > t.size() + 1 && f.compare(0, t.size(), t) == 0 && f[t.size()] == '/';
}

bool deleteSelfDirInTemp() {
    std::string self, temp;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kSelfPath, self)) return false;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kTemp, temp)) return false;
    std::string folder = self;
    if (!TavixUtils::FileUtils::GetParentDirectory(folder)) return false;
    if (!TavixUtils::FileUtils::PathExists(folder) || !IsRemovableTempCopy(folder, temp)) return false;
    return TavixUtils::FileUtils::DeleteDirectoryAtPath(canonical(folder), true, nullptr, true, true);
}

bool getAppSelfPath(std::string& path) {
    path.clear();
    std::string self;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kSelfPath, self) || self.empty()) return false;
    std::string encoded = self;
    StringUtils::GetURLEncodedString(encoded);
    std::string original;
    if (TavixUtils::FileUtils::GetMountPathForTranslocatedApp(encoded, original)) {
        if (original.empty()) return false;
        StringUtils::GetURLDecodedString(original);
        self = original;
    }
    path = self;
    TavixUtils::LibLog(nullptr, 20, kComponent, "Self Path for current App is %s", path.c_str());
    return true;
}

bool getAppSelfDirectory(std::string& folder) {
    folder.clear();
    std::string path;
    if (!getAppSelfPath(path)) return false;
    if (!TavixUtils::FileUtils::GetParentDirectory(path)) return false;
    folder = path;
    return true;
}

bool ExtractPackageData(const std::string& embedded, std::string& data) {
    static const std::string key = "<key>PackageData</key>", open = "<string>", close = "</string>";
    size_t k = embedded.find(key);
    if (k == std::string::npos) return false;
    size_t s = embedded.find(open, k + key.size());
    if (s == std::string::npos) return false;
    size_t e = embedded.find(close, s + open.size());
    if (e == std::string::npos) return false;
    std::string value = embedded.substr(s + open.size(), e - s - open.size());
    std::string decoded;
    if (!StringUtils::DecodeBase64Data(value.data(), static_cast<int>(value.size()), decoded)) return false;
    data = decoded;
    return true;
}

bool getPellarPackageDownloadMetaData(const std::string& ownPath, std::string& data) {
    using TavixUtils::FileUtils;
    using TavixUtils::LibLog;
    LibLog(nullptr, 30, kComponent, "Self Path for Current APP is %s ", ownPath.c_str());
    std::string image, encoded = ownPath, translocated;
    StringUtils::GetURLEncodedString(encoded);
    if (FileUtils::GetMountPathForTranslocatedApp(encoded, translocated)) {
        LibLog(nullptr, 30, kComponent, "Mount Path for Translocated app is %s ", translocated.c_str());
        std::string parent = translocated;
        FileUtils::GetParentDirectory(parent);
        StringUtils::GetURLDecodedString(parent);
        if (FileUtils::GetDmgPathFromMountPath(parent, image))
            LibLog(nullptr, 30, kComponent, "DMG path for Translocated app is %s ", image.c_str());
    } else {
        std::string mount;
        FileUtils::GetDirectoryPath(FileUtils::kSelfFolder, mount);
        LibLog(nullptr, 30, kComponent, "Mount path for app is %s ", mount.c_str());
        std::string volumes = tavix::platform::MapSystemPath("/Volumes") + "/";
        if (mount.rfind("/Volumes/", 0) == 0 || mount.rfind(volumes, 0) == 0) {
            if (FileUtils::GetDmgPathFromMountPath(mount, image))
                LibLog(nullptr, 30, kComponent, "DMG path for app is %s ", image.c_str());
        }
    }
    if (image.empty()) {
        std::string mountPoint;
        if (!FileUtils::GetSelfDmgPath("", image, mountPoint) || image.empty()) {
            LibLog(nullptr, 30, kComponent, "Unable to find self DMG path for App %s", ownPath.c_str());
            return false;
        }
    }
    LibLog(nullptr, 30, kComponent, "DMG path for current app is %s ", image.c_str());
    std::string embedded;
    if (!FileUtils::GetEmbeddedDataFromDMG(image, embedded)) {
        LibLog(nullptr, 30, kComponent, "Unable to find embedded data in DMG %s", image.c_str());
        return false;
    }
    LibLog(nullptr, 10, kComponent, "Embedded data found in DMG is %s", embedded.c_str());
    if (!ExtractPackageData(embedded, data)) return false;
    LibLog(nullptr, 30, kComponent, "Embedded data for package download is %s", data.c_str());
    return true;
}

float utilGetDpiRatio() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return 1.0f;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    return monitor ? static_cast<float>(gdk_monitor_get_scale_factor(monitor)) : 1.0f;
}

SwitchUserContextToLoginUser::SwitchUserContextToLoginUser()
    : scope_(std::make_unique<TavixUtils::SwitchToLoginUser>()), saved_(scope_->previousEffectiveUid()) {}

SwitchUserContextToLoginUser::~SwitchUserContextToLoginUser() = default;

namespace zrmOSUtilities {

bool utilGetUUIDString(std::string& out) {
    StringUtils::GUIDString(out);
    return true;
}

} // namespace zrmOSUtilities
