/*
 * Decides which folder a product is installed in, from its meta records. The folder's alias or
 * bookmark record is tried first; a resolved folder must exist and lie outside any Trash folder,
 * and the launch-path records are then checked in the same way before the folder is copied into
 * the session's pool. When the folder has no usable record, the plain "InstallDir" text is
 * returned instead, provided it names an existing path.
 */
#include "install_db/InstallFolderResolution.h"

#include <cctype>

#include "install_db/DBSessionManager.h"
#include "utility/FileUtils.h"

namespace InstallDb {

namespace {

// An empty path counts as missing without asking the file system.
bool pathExists(const std::string& path) { return !path.empty() && TavixUtils::FileUtils::PathExists(path); }

// A record read with pimDbGetProductMetaInfoC: present only when the lookup succeeded.
struct Record {
    // present separates a failed lookup from a record that exists with empty text.
    bool present = false;
    std::string text;
};

Record lookup(const char* sessionId, const char* code, const char* version, KSProcessorFamily family,
              const char* key) {
    Record record;
    char* value = nullptr;
    // A success that leaves value null still counts as a present record, with empty text.
    if (pimDbGetProductMetaInfoC(sessionId, code, version, family, key, &value) == PIMDB_SUCCESS) {
        record.present = true;
        record.text = value ? value : "";
    }
    return record;
}

// Resolved: path was filled. Unusable: a non-empty record did not resolve. Absent: no record, or
// only an empty one.
enum class Resolution { Resolved, Unusable, Absent };

// The alias record wins; the bookmark record is read only when the alias lookup failed.
Resolution resolvePair(const char* sessionId, const char* code, const char* version, KSProcessorFamily family,
                       const char* aliasKey, const char* bookmarkKey, std::string& path) {
    Record alias = lookup(sessionId, code, version, family, aliasKey);
    Record bookmark;
    if (!alias.present) bookmark = lookup(sessionId, code, version, family, bookmarkKey);
    // For example, an alias record with text "abc" is never consulted further, even if a bookmark
    // record also exists.
    if (!alias.present && !bookmark.present) return Resolution::Absent;
    const Record& record = alias.present ? alias : bookmark;
    const bool ok = alias.present ? ResolveAliasRecord(record.text, path) : ResolveBookmarkRecord(record.text, path);
    if (ok) return Resolution::Resolved;
    // An empty record that fails to resolve counts as Absent, so the caller falls back to the
    // plain folder text.
    return record.text.empty() ? Resolution::Absent : Resolution::Unusable;
}

// The copy belongs to the session's pool and lives as long as the pool does; the session lock is
// held because the pool belongs to the session.
int storeInSession(const char* sessionId, const std::string& folder, char** out) {
    auto session = PIMWrapper::DBSessionManager::getInstance().getSession(sessionId);
    if (!session) return PIMDB_UNKNOWN_SESSION;
    std::lock_guard<std::recursive_mutex> guard(session->lock());
    char* copy = session->pool().copyString(folder);
    if (!copy) return PIMDB_OUT_OF_MEMORY;
    *out = copy;
    return PIMDB_SUCCESS;
}

} // namespace

// Both return false for every input, so in ResolveInstallFolder every non-empty record yields
// Unusable.
bool ResolveAliasRecord(const std::string& /*base64*/, std::string& /*path*/) { return false; }
bool ResolveBookmarkRecord(const std::string& /*base64*/, std::string& /*path*/) { return false; }

bool IsPathInTrash(const std::string& path) {
    if (path.find("/.Trash/") != std::string::npos) return true;
    if (path.size() >= 10 && path.find("/.Trashes/") != std::string::npos) return true;
    if (path.find("/.local/share/Trash/") != std::string::npos) return true;
    // Checks each "/.Trash-" in turn: at least one digit must follow, then '/'.
    // "/mnt/d/.Trash-1000/f" gives true; "/.Trash-/f" and a path ending "/.Trash-12" do not.
    for (size_t at = path.find("/.Trash-"); at != std::string::npos; at = path.find("/.Trash-", at + 1)) {
        // 8 is the length of "/.Trash-".
        size_t i = at + 8;
        const size_t digits = i;
        while (i < path.size() && std::isdigit(static_cast<unsigned char>(path[i]))) ++i;
        if (i > digits && i < path.size() && path[i] == '/') return true;
    }
    return false;
}

int ResolveInstallFolder(const char* sessionId, const char* qadraCode, const char* productVersion,
                         KSProcessorFamily family, char** installDir) {
    std::string folder;
    switch (resolvePair(sessionId, qadraCode, productVersion, family, "installDirAliasData", "installDirBookmarkData",
                        folder)) {
    // An unusable folder record ends the search; the plain folder text is not consulted.
    case Resolution::Unusable: return PIMDB_NOT_FOUND;
    case Resolution::Resolved: {
        if (IsPathInTrash(folder) || !pathExists(folder)) return PIMDB_NOT_FOUND;
        std::string launchPath;
        // A missing launch-path record is acceptable; only an unusable one, or one resolving to a
        // trashed or missing path, rejects the product.
        const Resolution launch = resolvePair(sessionId, qadraCode, productVersion, family, "launchPathAliasData",
                                              "launchPathBookmarkData", launchPath);
        if (launch == Resolution::Unusable) return PIMDB_NOT_FOUND;
        if (launch == Resolution::Resolved && (IsPathInTrash(launchPath) || !pathExists(launchPath)))
            return PIMDB_NOT_FOUND;
        // The output pointer is checked only here, so earlier failures still return NOT_FOUND when
        // it is null.
        if (!installDir) return PIMDB_INVALID_ARGUMENT;
        return storeInSession(sessionId, folder, installDir);
    }
    case Resolution::Absent: break;
    }
    // The plain folder text, read straight into the caller's pointer.
    const int status = pimDbGetProductMetaInfoC(sessionId, qadraCode, productVersion, family, "InstallDir", installDir);
    // A failed lookup returns its own status unchanged, for example PIMDB_NOT_FOUND when the
    // product has no "InstallDir" entry.
    if (status != PIMDB_SUCCESS) return status;
    // A text naming no existing path gives PIMDB_NOT_FOUND even though the lookup succeeded.
    return pathExists(*installDir) ? PIMDB_SUCCESS : PIMDB_NOT_FOUND;
}

} // namespace InstallDb
