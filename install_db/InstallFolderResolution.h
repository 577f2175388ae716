// Where an installed product lives, and whether it still lives there.
//
// The install engine records a product's folder and launch path as alias or bookmark records (Base64
// text) or as a plain folder text. This platform has neither aliases nor bookmarks: such a record never
// resolves, so a non-empty one makes the product's folder unusable, an empty one falls through to the
// plain folder text ("InstallDir"), which must name an existing folder.
#pragma once

#include <string>

#include "install_db/InstallDb.h"

namespace InstallDb {

// The work of pimDbGetProductInstallDir: meta values are read through pimDbGetProductMetaInfoC, a
// resolved folder is copied into the session's memory.
int ResolveInstallFolder(const char* sessionId, const char* qadraCode, const char* productVersion,
                         KSProcessorFamily family, char** installDir);

// True when the path lies in a Trash folder: "/.Trash/" or "/.Trashes/" anywhere, and this platform's
// own places, the user's "/.local/share/Trash/" and a volume's "/.Trash-<uid>/".
bool IsPathInTrash(const std::string& path);

// Alias and bookmark records: Base64 text in, path out. Neither service exists on this platform.
bool ResolveAliasRecord(const std::string& base64, std::string& path);
bool ResolveBookmarkRecord(const std::string& base64, std::string& path);

} // namespace InstallDb
