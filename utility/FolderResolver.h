// Folder keys of path tokens ("UserDocuments", "ColorSyncProfiles", ...) mapped to folders through the
// well-known folder kinds, with the key's sub-folders appended.
#pragma once

#include "utility/FileSystemPath.h"

#include <string>

class FolderResolver {
public:
    // Exact, case-sensitive key. False, with folder untouched, for an unknown key or a failed kind.
    static bool ExpandPathKey(const std::string& key, FileSystemPath& folder);
};
