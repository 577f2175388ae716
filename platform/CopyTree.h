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

// Whose the copy is.
enum class CopyOwner {
    // The source's owner and group when the process may set them, its permission bits as they are.
    Keep,
    // The copying process's own user and group, with no write bit for group or others and no set-user
    // or set-group bit: what a root process stages for its own use from another account's files.
    Process,
};

// Returns 0, or the errno of the first failure; errorPath names the item that failed.
int CopyItem(const std::string& source, const std::string& destination, CopyMode mode,
             std::string* errorPath = nullptr, CopyOwner owner = CopyOwner::Keep);

// Copies one regular file over a destination that may exist: the copy is written to a temporary file
// beside the destination and renamed over it, so the old file stays until the new one is complete.
int CopyFileReplacing(const std::string& source, const std::string& destination);

} // namespace tavix::platform
