// Writing a whole file into a folder that someone else may control: a folder the caller names on behalf
// of a client, or a shared folder such as "/tmp" written by a root process.
//
// The contract:
// - The folder is opened one component at a time without following symbolic links (a relative folder
//   starts at the working directory); the file is then reached relative to that opened folder only, so
//   nothing swapped into the path afterwards changes where the bytes go.
// - The file name is one path component: not empty, ".", ".." or containing "/".
// - An existing entry of that name must be a regular file; a symbolic link, FIFO, folder or anything
//   else is refused and left alone.
// - A root process treats a folder not owned by root, or writable by group or others, as shared: there
//   it replaces only its own earlier file (a regular file owned by root with a single link) and never
//   another user's file.
// - The content goes into a new file made with O_CREAT|O_EXCL|O_NOFOLLOW in the folder, which is then
//   renamed over the name: bytes are never written into an existing file (so never through a link,
//   hard or symbolic), and readers see the old file or the new one, never a part. The new file gets
//   exactly `mode`.
#pragma once

#include <string>

#include <sys/types.h>

namespace tavix::platform {

// True when the file was written; otherwise false with the reason in why (nothing is left behind).
// With a folderOwner other than -1 the opened folder must belong to that user (a folder named on behalf
// of a client: the client's own, or root's when the client is root); any other folder is refused.
bool WriteFileInFolder(const std::string& folder, const std::string& name, const std::string& content, mode_t mode,
                       std::string& why, uid_t folderOwner = static_cast<uid_t>(-1));

// A new, empty file beside `name` in the opened folder, made with O_CREAT|O_EXCL|O_NOFOLLOW and mode
// 0600 under a random temporary name (given in `temporary`), for content that is renamed over `name`
// once it is whole. The descriptor (write-only) or -1 with errno set.
int CreateTemporaryFileAt(int folderFd, const std::string& name, std::string& temporary);

} // namespace tavix::platform
