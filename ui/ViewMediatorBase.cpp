/*
 * Holds the machinery shared by the view mediators: sending messages through the gateway, mapping
 * error codes to analytics error types, and preparing page resources. The temporary UI folder is
 * process-wide state kept in file-level globals under gTempLock. getTempLocation makes it on first
 * use, SetTempBaseFolder resets it, and RemoveTempLocation deletes it. extractHtmlResources copies
 * the application's resources into that folder. copyProductSpecificResources then fills its images
 * and carousel and the shared resources folder for the current mode, and cleanupResources deletes
 * the shared folder on uninstall. Each path component taken from the product model passes
 * IsPlainComponent, and each write or delete in a shared folder first passes MayWriteShared.
 */
#include "ui/ViewMediatorBase.h"

#include "analytics/AnalyticsManager.h"
#include "core/ConfigXml.h"
#include "core/CoreLog.h"
#include "core/ESDMetaData.h"
#include "core/InstallerPlatform.h"
#include "core/MessageData.h"
#include "package_download/UnzipHandler.h"
#include "platform/Folders.h"
#include "platform/NoFollow.h"
#include "platform/ThreadIdentity.h"
#include "utility/FileSystemPath.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using orlex::core::CoreLog;
using TavixUtils::FileUtils;

namespace {

const char* const kComponent = "ViewMediatorBase";

// Guards gTempBase and gTempLocation, which every mediator in the process shares through the
// static temp-folder functions.
std::mutex gTempLock;
std::string gTempBase;
std::string gTempLocation;

// base is taken by value, so the caller's string is left unchanged and the joined copy is
// returned.
std::string Join(std::string base, const std::string& component) {
    FileUtils::AppendPath(base, component);
    return base;
}

// False both for a missing path and for a path that exists but is not a directory.
bool IsFolder(const std::string& path) {
    bool isDirectory = false;
    return FileUtils::PathExists(path, isDirectory) && isDirectory;
}

// A failed copy is only logged; callers carry on with the next step.
void CopyFileLogged(const std::string& source, const std::string& destination, bool overwrite) {
    if (!FileUtils::CopyFileFromSourceToDestination(source, destination, overwrite))
        CoreLog(30, kComponent, "Failed to copy %s to %s", source.c_str(), destination.c_str());
}

void CopyFolderLogged(const std::string& source, const std::string& destination) {
    if (!FileUtils::utilCopySrcFolderToDstFolder(source, destination))
        CoreLog(30, kComponent, "Failed to copy %s to %s", source.c_str(), destination.c_str());
}

// Whether this process may write (with create, make when missing) or delete a shared resources folder:
// an account other than root as itself, always (it only reaches what it may change); root along real
// folders that root owns below the shared users' folder and no other account can change.
bool MayWriteShared(const std::string& folder, bool create) {
    const std::string users = tavix::platform::SharedUsersFolder();
    if (tavix::platform::ThreadEffectiveUid() != 0) {
        // For a non-root account a missing shared users' folder is only reported; the write is
        // still allowed.
        if (!IsFolder(users))
            CoreLog(40, kComponent, "The shared users' folder %s is missing; root makes it (the installer's elevated "
                    "helper, or the machine's set-up).", users.c_str());
        return true;
    }
    // Root first makes (or checks) the shared users' folder; any error there skips the ownership
    // walk and refuses the write.
    int err = tavix::platform::MakeSharedUsersFolder();
    tavix::platform::UniqueFd opened;
    if (err == 0)
        err = folder.compare(0, users.size() + 1, users + "/") == 0
                  ? tavix::platform::OpenOwnFolderBelow(users, folder.substr(users.size() + 1), create, opened)
                  : EINVAL;
    if (err != 0)
        CoreLog(40, kComponent, "Shared resources folder %s is not root's own (%s); nothing is written there.",
                folder.c_str(), strerror(err));
    // The opened descriptor is dropped on return; only the outcome of the walk is used.
    return err == 0;
}

// Folder and file name of a relative icon path; false (logged) when it could leave its folder.
bool SplitIconPath(const std::string& path, std::string& folder, std::string& name) {
    if (!ViewMediatorBase::IsContainedRelativePath(path)) {
        CoreLog(40, kComponent, "Icon path %s is not a relative path below the installer; skipped.", path.c_str());
        return false;
    }
    // For example "img/a.png" gives folder "img" and name "a.png", and "a.png" gives an empty
    // folder and name "a.png".
    auto slash = path.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
}

const std::set<int>& InstallErrorCodes() {
    // Built once on first use as a function-local static; it holds the twelve listed codes plus
    // the ranges 102–110, 136–143, 149–152 and 176–181.
    static const std::set<int> codes = [] {
        std::set<int> c = {128, 132, 133, 145, 146, 147, 156, 157, 160, 171, 188, 189};
        for (int i = 102; i <= 110; ++i) c.insert(i);
        for (int i = 136; i <= 143; ++i) c.insert(i);
        for (int i = 149; i <= 152; ++i) c.insert(i);
        for (int i = 176; i <= 181; ++i) c.insert(i);
        return c;
    }();
    return codes;
}

} // namespace

ViewMediatorBase::ViewMediatorBase(MessageGateway* gateway, ConfigXml* config, ApplicationMode mode,
                                   AnalyticsManager* analytics, ESDMetaData* productModel)
    : gateway_(gateway), config_(config), productModel_(productModel), mode_(mode), analytics_(analytics) {}

ViewMediatorBase::~ViewMediatorBase() = default;

bool ViewMediatorBase::IsPlainComponent(const std::string& name) {
    // The NUL check matters because a std::string can carry an embedded NUL, and c_str would
    // silently cut the name there.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool ViewMediatorBase::IsContainedRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    // Looping while start <= size lets a trailing slash yield an empty last part, which is
    // rejected. For example "a/" fails on its empty second part, and "a//b" fails on the empty
    // middle part.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!IsPlainComponent(part)) return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

std::string ViewMediatorBase::progressText() const {
    // A spin lock on an atomic_flag. The string is copied while the flag is held, so a reader
    // never sees a half-assigned value. The flag is mutable so this const getter can take it.
    while (progressLock_.test_and_set(std::memory_order_acquire)) {
    }
    std::string copy = progressText_;
    progressLock_.clear(std::memory_order_release);
    return copy;
}

void ViewMediatorBase::setProgressText(const std::string& text) {
    while (progressLock_.test_and_set(std::memory_order_acquire)) {
    }
    progressText_ = text;
    progressLock_.clear(std::memory_order_release);
}

void ViewMediatorBase::sendMessage(MessageTarget target, const std::string& name, const std::string& data) {
    CoreLog(20, kComponent, "Send message to message gateway. Message: '%s' MessageData: '%s'", name.c_str(),
            data.c_str());
    // The message is logged even when there is no gateway; with a null gateway it goes no further.
    if (gateway_) gateway_->sendMessage(target, name, data);
}

void ViewMediatorBase::sendMessage(MessageTarget target, const std::string& name, const std::string& key,
                                   const std::string& value) {
    std::string data;
    // When the key/value pair cannot be turned into message XML, nothing is sent and the failure
    // is logged with the message name.
    if (!getMessageXMLForData(data, key, value)) {
        CoreLog(50, kComponent, "Message not sent: '%s'", name.c_str());
        return;
    }
    sendMessage(target, name, data);
}

void ViewMediatorBase::sendErrorEvent(const std::string& errorCode, const std::string& errorDetail,
                                      ErrorWorkflowType type, bool retryable) {
    std::string errorType;
    EventCode code;
    if (type == OLV_INSTALL_ERROR_TYPE) {
        errorType = "InstallationError";
        code = OLV_INSTALL_ERROR;
    } else if (type == KS_ERROR_TYPE) {
        getEventTypeFromKSErrorCode(errorCode, errorType);
        code = WORKFLOW_ERROR;
    } else {
        // Types 2 and 3 return here: no event is sent and errorEventSent_ is left unchanged.
        return;
    }
    // The current progress text travels with the event. Without an analytics manager no event goes
    // out, but a non-retryable error still sets errorEventSent_.
    if (analytics_) analytics_->createAndSendErrorEvent(code, progressText(), errorType, errorCode, errorDetail, retryable);
    // The flag is only ever set here, never cleared, so one non-retryable error marks it for the
    // rest of the run.
    if (!retryable) errorEventSent_ = true;
}

void ViewMediatorBase::getEventTypeFromKSErrorCode(const std::string& errorCode, std::string& errorType) const {
    // Install codes are checked first, then download and extraction codes. For example "120" gives
    // DownloadError, "127" gives ExtractionError, "105" in ESDUpdateMode gives UpdateError, and
    // "200" gives GenericError.
    const int code = StringUtils::NativeStringToInt(errorCode);
    if (InstallErrorCodes().count(code)) {
        switch (mode_) {
        case ESDProductMode:
        case ESDSuiteMode:
        case ZeltInstallMode: errorType = "InstallationError"; break;
        case ESDUpdateMode: errorType = "UpdateError"; break;
        case ESDUninstallMode: errorType = "UninstallError"; break;
        default: break;  // modes 3 and 6 leave the output as it is
        }
    } else if (code == 113 || (code >= 115 && code <= 126)) {
        errorType = "DownloadError";
    } else if (code == 114 || code == 127) {
        errorType = "ExtractionError";
    } else {
        errorType = "GenericError";
    }
}

void ViewMediatorBase::SetTempBaseFolder(const std::string& folder) {
    std::lock_guard<std::mutex> hold(gTempLock);
    gTempBase = folder;
    // Only the name of an earlier folder is forgotten; that folder stays on disk and
    // RemoveTempLocation no longer reaches it.
    gTempLocation.clear();
}

std::string ViewMediatorBase::getTempLocation() {
    std::lock_guard<std::mutex> hold(gTempLock);
    // The lock is held across creation, so concurrent first callers end up with one folder.
    if (gTempLocation.empty()) {
        std::string folder = gTempBase;
        std::string guid;
        // An empty base falls back to the system temporary folder. A failure there, or in GUID
        // creation, counts as failure to make the folder.
        bool made = (!folder.empty() || FileUtils::GetDirectoryPath(FileUtils::kTemp, folder)) &&
                    StringUtils::GUIDString(guid);
        if (made) {
            FileUtils::AppendPath(folder, guid);
            // A fresh name made here with owner-only access; an existing item is never taken over.
            made = mkdir(folder.c_str(), 0700) == 0;
        }
        // On failure gTempLocation stays empty, so the next call tries again with a new GUID. The
        // thrown std::exception carries no message.
        if (!made) {
            CoreLog(40, kComponent, "Failed to create resources directory in temp.");
            throw std::exception();
        }
        CoreLog(30, kComponent, "Resources directory in temp: %s", folder.c_str());
        gTempLocation = folder;
    }
    return gTempLocation;
}

void ViewMediatorBase::RemoveTempLocation() {
    std::string folder;
    {
        std::lock_guard<std::mutex> hold(gTempLock);
        // The name is taken out under the lock and the deletion runs outside it, so a
        // getTempLocation call made meanwhile creates a fresh folder.
        folder.swap(gTempLocation);
    }
    if (folder.empty()) return;
    if (!FileUtils::DeleteDirectoryAtPath(folder, true))
        CoreLog(50, kComponent, "Failed to delete resources directory in temp.");
}

std::string ViewMediatorBase::getSharedResourcesFolderPath(const std::string& version, bool withPlatform) const {
    std::string folder;
    if (!FileUtils::GetDirectoryPath(FileUtils::kSharedOrlex, folder)) {
        CoreLog(40, kComponent, "Failed to get shared file path.");
        return {};
    }
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    const std::string code = product ? product->getQadraCode() : std::string();
    const std::string platform = product ? product->getPlatform() : std::string();
    // For example code "ABC", version "1.0" and platform "p" give "ABC_1.0", or "ABC_1.0_p" with
    // the platform, below <shared>/Installer/Icons. The name is built before the check only for
    // the log line.
    std::string name = code + "_" + version;
    if (withPlatform) name += "_" + platform;
    // Without a current product the code is empty and fails the check, so the result is empty.
    if (!IsPlainComponent(code) || !IsPlainComponent(version) || (withPlatform && !IsPlainComponent(platform))) {
        CoreLog(40, kComponent, "Shared resources folder name %s is not a plain folder name; skipped.", name.c_str());
        return {};
    }
    FileUtils::AppendPath(folder, "Installer");
    FileUtils::AppendPath(folder, "Icons");
    FileUtils::AppendPath(folder, name);
    return folder;
}

void ViewMediatorBase::extractHtmlResources() {
    // Makes the temporary UI folder if needed, and may throw. A missing own path or a failed copy
    // of Contents/Resources is passed over silently.
    const std::string temp = getTempLocation();
    std::string self;
    if (FileUtils::GetDirectoryPath(FileUtils::kSelfPath, self))
        FileUtils::utilCopySrcFolderToDstFolder(Join(Join(self, "Contents"), "Resources"), temp);
    // In this mode the app icons are also kept in "preserve", which copyProductSpecificResources
    // later carries to the shared folder. This call therefore has to come first.
    if (mode_ == ZeltInstallMode) {
        const std::string preserve = Join(temp, "preserve");
        const std::string images = Join(temp, "images");
        FileUtils::CreateDirectoryAtPathEx(preserve);
        FileUtils::CopyFileFromSourceToDestination(Join(images, "appIcon.png"), Join(preserve, "appIcon.png"), true);
        FileUtils::CopyFileFromSourceToDestination(Join(images, "appIcon2x.png"), Join(preserve, "appIcon2x.png"), true);
    }
}

bool ViewMediatorBase::copyIcon(const std::string& sourceFolder, const std::string& destinationFolder,
                                const std::string& sourceName, const std::string& destinationName) {
    const std::string source = Join(sourceFolder, sourceName);
    const std::string destination = Join(destinationFolder, destinationName);
    // The copy overwrites the destination. The result is returned so callers can fall back to
    // another source name.
    if (FileUtils::CopyFileFromSourceToDestination(source, destination, true)) {
        CoreLog(10, kComponent, "Copied %s to %s", source.c_str(), destination.c_str());
        return true;
    }
    CoreLog(30, kComponent, "Failed to copy %s to %s", source.c_str(), destination.c_str());
    return false;
}

void ViewMediatorBase::copyAndMapCarouselContent(const std::string& folder) {
    const std::string carousel = Join(getTempLocation(), "carousel");
    // The carousel folder in temp is created even when the source has no index.html.
    if (!IsFolder(carousel)) FileUtils::CreateDirectoryAtPathEx(carousel);
    const std::string index = Join(folder, "index.html");
    if (!FileUtils::PathExists(index)) {
        CoreLog(30, kComponent, "Carousel path %s doesn't exist", folder.c_str());
        return;
    }
    if (FileUtils::utilCopySrcFolderToDstFolder(folder, carousel))
        resourceMap_["carouselHtml"] = index;
    else
        CoreLog(30, kComponent, "Failed to copy %s to %s", folder.c_str(), carousel.c_str());
}

void ViewMediatorBase::copyProductSpecificResources() {
    // The package-download and helper modes prepare no product resources; the suite mode has its
    // own routine.
    if (mode_ == PellarPackageDownloadMode || mode_ == ESDHelperMode) return;
    if (mode_ == ESDSuiteMode) {
        copySuiteProductResources();
        return;
    }
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    const std::string baseVersion = product ? product->getBaseVersion() : std::string();
    const std::string temp = getTempLocation();
    const std::string images = Join(temp, "images");
    // The shared folder is named by the base version without the platform. It is empty when the
    // product values are not plain, which turns off every shared step below.
    const std::string shared = getSharedResourcesFolderPath(baseVersion, false);
    const std::string sharedCarousel = shared.empty() ? std::string() : Join(shared, "carousel");

    if (mode_ == ESDProductMode) {
        std::string self;
        if (!getAppSelfDirectory(self)) {
            CoreLog(40, kComponent, "Failed to get current application directory path.");
            return;
        }
        const std::string resources = Join(self, "resources");
        const std::string icons = Join(Join(resources, "content"), "images");
        const std::string carousel = Join(resources, "carousel");
        // The permission check runs once and gates every shared write in this mode. The temp
        // images get each icon both as productIcon and as appIcon.
        const bool writeShared = !shared.empty() && MayWriteShared(shared, true);
        if (writeShared) {
            copyIcon(icons, shared, "appIcon.png", "appIcon.png");
            copyIcon(icons, shared, "appIcon2x.png", "appIcon2x.png");
        }
        copyIcon(icons, images, "appIcon.png", "productIcon.png");
        copyIcon(icons, images, "appIcon2x.png", "productIcon2x.png");
        copyIcon(icons, images, "appIcon.png", "appIcon.png");
        copyIcon(icons, images, "appIcon2x.png", "appIcon2x.png");
        // The installer's configuration is "Config.xml" (the name the core reads it by); names are
        // case-sensitive here, so it is named as written. The shared copy keeps its own spelling.
        if (writeShared) CopyFileLogged(Join(resources, "Config.xml"), Join(shared, "config.xml"), false);
        copyAndMapCarouselContent(carousel);
        if (writeShared) {
            if (!IsFolder(sharedCarousel)) FileUtils::CreateDirectoryAtPathEx(sharedCarousel);
            if (!FileUtils::utilCopySrcFolderToDstFolder(carousel, sharedCarousel))
                CoreLog(30, kComponent, "Failed to copy %s to %s", carousel.c_str(), shared.c_str());
        }
        return;
    }

    if (mode_ == ESDUninstallMode || mode_ == ESDUpdateMode) {
        CoreLog(30, kComponent, "Base Version %s", baseVersion.c_str());
        if (shared.empty()) return;
        // When the base-version folder is missing, the first existing older-named candidate is
        // migrated: base version with platform, then the other version without and with platform.
        // The old folder is deleted only after a permitted copy succeeds. The loop stops at the
        // first existing candidate whether or not it was moved.
        if (!IsFolder(shared)) {
            const std::string version = product ? product->getVantelVersion() : std::string();
            const std::string candidates[] = {getSharedResourcesFolderPath(baseVersion, true),
                                              getSharedResourcesFolderPath(version, false),
                                              getSharedResourcesFolderPath(version, true)};
            for (const auto& older : candidates) {
                if (older.empty() || !IsFolder(older)) continue;
                if (MayWriteShared(older, false) && MayWriteShared(shared, true) &&
                    FileUtils::utilCopySrcFolderToDstFolder(older, shared))
                    FileUtils::DeleteDirectoryAtPath(older, true, nullptr, true, true);
                break;
            }
        }
        copyIcon(shared, images, "appIcon.png", "appIcon.png");
        // When the shared folder has no appIcon2x.png, appIcon.png fills the 2x slot.
        if (!copyIcon(shared, images, "appIcon2x.png", "appIcon2x.png"))
            copyIcon(shared, images, "appIcon.png", "appIcon2x.png");
        copyAndMapCarouselContent(sharedCarousel);
        return;
    }

    if (mode_ == ZeltInstallMode) {
        const std::string preserve = Join(temp, "preserve");
        const std::string carousel = Join(temp, "carousel");
        const std::string zip = Join(temp, "carousel.zip");
        // carousel.zip is expected in the temporary folder; without it the carousel folder is used
        // as already present.
        if (FileUtils::PathExists(zip)) {
            UnzipHandler unzip(zip.c_str());
            unzip.unzip(false);
        }
        const std::string index = Join(carousel, "index.html");
        if (FileUtils::PathExists(index)) resourceMap_["carouselHtml"] = index;
        // Later update and uninstall runs read the shared copy as "config.xml"; names are case-sensitive
        // here, so the preserved copy takes that spelling.
        CopyFileLogged(Join(temp, "Config.xml"), Join(preserve, "config.xml"), true);
        if (shared.empty() || !MayWriteShared(shared, true)) return;
        if (!IsFolder(sharedCarousel)) FileUtils::CreateDirectoryAtPathEx(sharedCarousel);
        CopyFolderLogged(carousel, Join(preserve, "carousel"));
        CopyFolderLogged(preserve, shared);
    }
}

void ViewMediatorBase::copySuiteProductResources() {
    // Suite resources come from the product model; without one nothing is copied, not even the
    // carousel.
    if (!productModel_) return;
    const IconData suiteIcons = productModel_->getIcons();
    const std::string temp = getTempLocation();
    std::string self;
    if (!getAppSelfDirectory(self)) {
        CoreLog(40, kComponent, "Failed to get current application directory path.");
        return;
    }
    copyAndMapCarouselContent(Join(Join(self, "resources"), "carousel"));
    const std::pair<const char*, const char*> suiteSizes[] = {{"Size88x84", "appIcon.png"},
                                                             {"Size176x168", "appIcon2x.png"}};
    for (const auto& [size, target] : suiteSizes) {
        std::string folder, name;
        // The suite's two largest icons become appIcon.png and appIcon2x.png in temp/images. Their
        // paths are taken relative to the application's own folder.
        if (SplitIconPath(suiteIcons.pathFor(size), folder, name))
            copyIcon(Join(self, folder), Join(temp, "images"), name, target);
    }
    std::string iconsFolder;
    if (!FileUtils::GetDirectoryPath(FileUtils::kSharedOrlex, iconsFolder)) {
        CoreLog(40, kComponent, "Failed to get shared file path.");
        return;
    }
    iconsFolder = Join(Join(iconsFolder, "Installer"), "Icons");
    static const char* const kSizes[] = {"Size20x19", "Size32x32", "Size44x42", "Size64x64", "Size88x84", "Size176x168"};
    for (const auto& product : *productModel_) {
        const std::string code = product->getQadraCode();
        const std::string version = product->getVantelVersion();
        const std::string platform = product->getPlatform();
        // Suite product folders always include the platform and use the Vantel version, not the
        // base version as single-product runs do.
        const std::string name = code + "_" + version + "_" + platform;
        const bool plain = IsPlainComponent(code) && IsPlainComponent(version) && IsPlainComponent(platform);
        if (!plain)
            CoreLog(40, kComponent, "Shared resources folder name %s is not a plain folder name; skipped.", name.c_str());
        const std::string shared = Join(iconsFolder, name);
        // When the name is not plain or the shared folder may not be written, the icons still go
        // to temp and only the shared copies are skipped.
        const bool sharedOk = plain && MayWriteShared(shared, true);
        const IconData icons = product->getIcons();
        for (const char* size : kSizes) {
            std::string folder, file;
            if (!SplitIconPath(icons.pathFor(size), folder, file)) continue;
            const std::string source = folder.empty() ? self : Join(self, folder);
            // Each icon keeps its relative folder and file name inside temp. Only the 88x84 and
            // 176x168 sizes are also copied to the shared folder, as appIcon.png and
            // appIcon2x.png.
            copyIcon(source, folder.empty() ? temp : Join(temp, folder), file, file);
            if (!sharedOk) continue;
            if (std::string(size) == "Size88x84") copyIcon(source, shared, file, "appIcon.png");
            if (std::string(size) == "Size176x168") copyIcon(source, shared, file, "appIcon2x.png");
        }
    }
}

void ViewMediatorBase::cleanupResources() {
    // Only uninstall runs remove shared resources, and only for a current product.
    if (mode_ != ESDUninstallMode) return;
    SingleProductData* product = productModel_ ? productModel_->getCurrentProduct() : nullptr;
    if (!product) return;
    const std::string candidates[] = {getSharedResourcesFolderPath(product->getBaseVersion(), false),
                                      getSharedResourcesFolderPath(product->getBaseVersion(), true),
                                      getSharedResourcesFolderPath(product->getVantelVersion(), true)};
    // Candidates are tried in order: base version without platform, base version with platform,
    // then Vantel version with platform. Only the first existing one is handled. When it may not
    // be deleted, the others are not tried.
    for (const auto& folder : candidates) {
        if (folder.empty() || !IsFolder(folder)) continue;
        if (!MayWriteShared(folder, false)) return;
        if (!FileUtils::DeleteDirectoryAtPath(folder, true, nullptr, true, true))
            CoreLog(40, kComponent, "Failed to delete Shared Resources Directory.");
        return;
    }
}

bool ViewMediatorBase::setPermissionsOnOSF() {
    std::string shared;
    if (!FileUtils::GetDirectoryPath(FileUtils::kSharedOrlex, shared)) return false;
    // Below the shared users' folder every folder is opened without following a link.
    char users[PATH_MAX];
    if (!realpath(tavix::platform::SharedUsersFolder().c_str(), users)) return false;
    // The part of the shared path below the users' folder is appended to that folder's real path.
    // For example users "/u" and shared "/u/m" open "/u/m", then "/u/m/Installer", then
    // "/u/m/Installer/Icons" once users resolves.
    const std::string below = shared.substr(tavix::platform::SharedUsersFolder().size());
    const uid_t self = tavix::platform::ThreadEffectiveUid();
    tavix::platform::UniqueFd icons;
    for (const char* container : {"", "/Installer", "/Installer/Icons"}) {
        tavix::platform::UniqueFd folder;
        struct stat info {};
        if (tavix::platform::OpenFolderNoFollow(users + below + container, folder) != 0 ||
            fstat(folder.get(), &info) != 0)
            return false;
        // Only folders owned by the calling account get mode 01777; folders of other accounts are
        // left as they are. Any open, stat or chmod failure ends the whole call with false.
        if (info.st_uid == self && fchmod(folder.get(), 01777) != 0) return false;
        // Each pass replaces the descriptor, so after the loop it holds "Installer/Icons".
        icons = std::move(folder);
    }
    tavix::platform::OpenItem iconsItem;
    iconsItem.fd = std::move(icons);
    if (fstat(iconsItem.fd.get(), &iconsItem.info) != 0) return false;
    std::vector<std::string> names;
    if (tavix::platform::ListFolder(iconsItem, names) != 0) return false;
    bool ok = true;
    for (const auto& name : names) {
        struct stat info {};
        // Entries are examined without following links, and entries of other accounts are skipped.
        // A failed SetModesAt makes the result false but does not stop the remaining entries.
        if (fstatat(iconsItem.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != self) continue;
        ok = FileSystemUtilsMac::SetModesAt(iconsItem.fd.get(), name, 0755, 0644) && ok;
    }
    return ok;
}
