// Copying files and folder trees in-process, keeping what a copy should keep: permission bits, access
// and modification times, symbolic links as links, FIFOs as FIFOs, extended attributes, and (when the
// process may) owner and group. Nothing is ever deleted before its replacement is complete.
#pragma once

#include <string>

namespace tavix::platform {

enum class CopyMode {
    // The destination must not exist (lstat); a folder is copied with its whole tree.
    Create,
    // The destination is created or merged into: folders are merged, files and links in the way are
    // replaced atomically (a temporary file renamed over them).
    Merge,
};

// Returns 0, or the errno of the first failure; errorPath names the item that failed.
int CopyItem(const std::string& source, const std::string& destination, CopyMode mode,
             std::string* errorPath = nullptr);

// Copies one regular file over a destination that may exist: the copy is written to a temporary file
// beside the destination and renamed over it, so the old file stays until the new one is complete.
int CopyFileReplacing(const std::string& source, const std::string& destination);

} // namespace tavix::platform
