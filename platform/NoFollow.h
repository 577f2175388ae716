// Acting on a path without following symbolic links that appear while the action runs: a privileged
// process that checks a path and then changes it by name can be redirected by a link swapped in
// between. Here the parent folder is resolved once and opened component by component without following
// any link, and the item itself is opened without following a link at its name; every change then goes
// through the descriptor.
//
// All functions return 0 or an errno value. ELOOP means a symbolic link stood where a real item was
// expected (at the item, or in a folder of the already resolved parent, where one was swapped in).
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tavix::platform {

// A descriptor that closes itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens an absolute folder without following a link in any component (ELOOP when one is there).
int OpenFolderNoFollow(const std::string& absoluteFolder, UniqueFd& folder);

// The parent folder of a path with its links resolved (realpath), opened without following links, and
// the path's last component (not ".", ".." or empty: EINVAL). `resolved` is the parent's resolved path
// joined with the name: the path the operation really acts on.
struct ParentFolder {
    UniqueFd fd;
    std::string name;
    std::string resolved;
};
int OpenParentFolder(const std::string& path, ParentFolder& out);

// An item opened without following a link at its name: read-only for regular files, folders and FIFOs
// (when readable), else a path-only descriptor. A symbolic link is ELOOP.
struct OpenItem {
    UniqueFd fd;
    bool pathOnly = false;
    struct stat info {};
};
int OpenItemNoFollow(int folderFd, const std::string& name, OpenItem& item);

// Mode bits (07777) and owner of an opened item, through its descriptor. For the owner, -1 keeps the
// user or group as it is.
int SetModeOf(const OpenItem& item, mode_t mode);
int SetOwnerOf(const OpenItem& item, uid_t uid, gid_t gid);
// Access and modification times of an opened item.
int SetTimesOf(const OpenItem& item, const struct timespec times[2]);
// The names in an opened folder, without "." and ".."; an error when it cannot be listed.
int ListFolder(const OpenItem& folder, std::vector<std::string>& names);

// A folder below a base folder, for a process about to write where other accounts may write too (root
// below the shared users' folder). The base is resolved with realpath (that part of the path is the
// system's); each component of `relative` is then opened relative to the folder above it, never following
// a link and, with create, made when missing (mode 0755 exactly). Every folder from the base down must
// belong to the calling thread's effective user and be one no other account can change: not writable by
// group or others, except that a folder above the last may be sticky (there no other account can rename
// or remove an entry the caller owns). After an answer of 0 no other account can change what the path
// names, so plain path operations below it stay inside. 0, ELOOP (a link on the way), EPERM (a folder of
// another account, or one others may change), ENOTDIR, EINVAL (an empty, absolute or ".." relative part),
// or the errno of a failed step.
int OpenOwnFolderBelow(const std::string& base, const std::string& relative, bool create, UniqueFd& folder);

// By path: the parent opened as above, then the item. Never changes what a link at the path points to.
int SetModeNoFollow(const std::string& path, mode_t mode);
// Mode and owner in one opening (owner -1: unchanged); both are tried, the first failure is returned.
int SetModeAndOwnerNoFollow(const std::string& path, mode_t mode, uid_t uid, gid_t gid);
int SetOwnerNoFollow(const std::string& path, uid_t uid, gid_t gid);

} // namespace tavix::platform
