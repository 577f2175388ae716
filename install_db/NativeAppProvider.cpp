/*
 * Decides whether a native application with a given bundle identifier and version is installed.
 * nrGetNative_InstallState builds a FolderNativeAppProvider from the configured folders and passes
 * it to NativeInstallState. That function takes candidate bundles by document extension or by
 * identifier, reads each candidate's Info.plist text entries, and picks the first whose identifier
 * and version match and which is not in a Trash folder. The provider keeps only its folder list
 * and rescans the folders on every query.
 */
#include "install_db/NativeAppProvider.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "install_db/InstallDbConfig.h"
#include "install_db/InstallFolderResolution.h"
#include "install_db/ZidurDataStore.h"
#include "platform/PropertyList.h"

namespace InstallDb {

namespace {

namespace fs = std::filesystem;

// The bundle's Info.plist; false when it is missing or no property list.
bool readInfoPlist(const std::string& bundlePath, tavix::platform::PlistValue& plist) {
    const std::string path = bundlePath + "/Contents/Info.plist";
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path give false instead of throwing.
    return fs::is_regular_file(path, ec) && tavix::platform::ReadPlistFile(path, plist);
}

} // namespace

FolderNativeAppProvider::FolderNativeAppProvider(std::vector<std::string> folders) : folders_(std::move(folders)) {}

std::vector<std::string> FolderNativeAppProvider::bundles() const {
    std::vector<std::string> found;
    std::error_code ec;
    // The lambda receives itself as self so it can recurse. A depth of 1 from the outer call
    // covers folders directly in each configured folder and one level below.
    auto scan = [&](const fs::path& folder, int depth, auto& self) -> void {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_directory(ec)) continue;
            // A ".app" folder is recorded and never entered, so bundles nested inside bundles are
            // not found.
            if (it->path().extension() == ".app") {
                found.push_back(it->path().string());
            } else if (depth > 0) {
                self(it->path(), depth - 1, self);
            }
        }
        // The error is cleared so a failure in one folder does not stop the scan of the next.
        ec.clear();
    };
    for (const std::string& folder : folders_) scan(folder, 1, scan);
    // Sorting makes the order independent of directory order; NativeInstallState takes the first
    // match, so this order decides which of two matching bundles wins.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> FolderNativeAppProvider::applicationsWithIdentifier(const std::string& bundleIdentifier) {
    std::vector<std::string> out;
    for (const std::string& bundle : bundles()) {
        std::map<std::string, std::string> info;
        // operator[] yields an empty text when the key is missing, so a bundle without an
        // identifier matches only an empty identifier.
        if (bundleInformation(bundle, info) && info["CFBundleIdentifier"] == bundleIdentifier) out.push_back(bundle);
    }
    return out;
}

std::vector<std::string> FolderNativeAppProvider::applicationsForDocumentExtension(const std::string& extension) {
    std::vector<std::string> out;
    for (const std::string& bundle : bundles()) {
        tavix::platform::PlistValue plist;
        if (!readInfoPlist(bundle, plist)) continue;
        const tavix::platform::PlistValue* types = plist.find("CFBundleDocumentTypes");
        bool opens = false;
        // The search stops at the first exact, case-sensitive match; entries that are not strings
        // are skipped.
        for (size_t i = 0; types && i < types->items.size() && !opens; ++i) {
            const tavix::platform::PlistValue* extensions = types->items[i].find("CFBundleTypeExtensions");
            for (size_t e = 0; extensions && e < extensions->items.size() && !opens; ++e) {
                const tavix::platform::PlistValue& item = extensions->items[e];
                opens = item.type == tavix::platform::PlistValue::String && item.text == extension;
            }
        }
        if (opens) out.push_back(bundle);
    }
    return out;
}

bool FolderNativeAppProvider::bundleInformation(const std::string& bundlePath,
                                                std::map<std::string, std::string>& info) {
    tavix::platform::PlistValue plist;
    // The top level must be a dictionary; numbers, arrays and nested dictionaries are left out of
    // info.
    if (!readInfoPlist(bundlePath, plist) || plist.type != tavix::platform::PlistValue::Dictionary) return false;
    for (const auto& [key, value] : plist.entries) {
        if (value.type == tavix::platform::PlistValue::String) info.emplace(key, value.text);
    }
    info.emplace("ApplicationBundlePath", bundlePath);
    return true;
}

namespace {

// Copies at most 1023 bytes and always terminates, so longer paths are truncated.
void copyBounded(char (&out)[1024], const std::string& text) {
    const size_t length = std::min(text.size(), sizeof(out) - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

} // namespace

int NativeInstallState(NativeProductInfo* info, NativeAppProvider& provider) {
    // 1 is returned only for missing input; every other case returns 0, whether installed or not.
    if (!info || !info->bundleIdentifier || !info->bundleVersion) return 1;
    // Outputs are reset first, so a failed search leaves installed false and an empty bundlePath.
    info->installed = false;
    info->bundlePath[0] = '\0';
    const std::string identifier = info->bundleIdentifier;
    const std::string wanted = info->bundleVersion;
    // An empty extension text counts as none, and candidates are then chosen by identifier.
    const bool byDocument = info->documentExtension && *info->documentExtension;
    const std::vector<std::string> candidates = byDocument ? provider.applicationsForDocumentExtension(info->documentExtension)
                                                           : provider.applicationsWithIdentifier(identifier);
    std::vector<std::map<std::string, std::string>> maps;
    for (const std::string& candidate : candidates) {
        std::map<std::string, std::string> map;
        if (provider.bundleInformation(candidate, map)) maps.push_back(std::move(map));
    }
    for (auto& map : maps) {
        if (info->installed) break;
        // Candidates found by document extension must still carry the wanted identifier.
        if (map["CFBundleIdentifier"] != identifier) continue;
        // Only a prefix the length of the wanted version is compared. Wanted "12.1" matches
        // "12.1.3" but not "12". The short version string is used only when CFBundleVersion is
        // missing or empty.
        std::string version = map["CFBundleVersion"].substr(0, wanted.size());
        if (version.empty()) version = map["CFBundleShortVersionString"].substr(0, wanted.size());
        if (version != wanted) continue;
        info->installed = true;
        auto path = map.find("ApplicationBundlePath");
        // Without a bundle path, installed stays true and the loop ends at the next check, leaving
        // bundlePath empty.
        if (path == map.end()) continue;
        // A trashed bundle is not counted, and the search moves on to the next candidate.
        if (IsPathInTrash(path->second)) {
            info->installed = false;
            continue;
        }
        std::string parent;
        zidurPathParent(path->second, parent);
        copyBounded(info->bundlePath, path->second);
        copyBounded(info->parentFolderPath, parent);
        break;
    }
    return 0;
}

} // namespace InstallDb

// The C entry point catches every exception so that none crosses the C boundary. The settings are
// read on each call, so a change applies to the next query.
extern "C" int nrGetNative_InstallState(NativeProductInfo* info) {
    try {
        InstallDb::FolderNativeAppProvider provider(InstallDb::GetConfig().nativeApplicationFolders);
        return InstallDb::NativeInstallState(info, provider);
    } catch (...) {
        // Any failure leaves the application counted as not installed.
        return 0;
    }
}
