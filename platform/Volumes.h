// Volumes: mount points from /proc/self/mountinfo, space from statvfs, the removable flag from sysfs,
// immutable and case-folding flags of a folder from FS_IOC_GETFLAGS, and an honest case-sensitivity
// probe (ext4 and most Linux file systems are case-sensitive; FAT, exFAT and SMB shares are not, nor is
// a folder with case folding switched on).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavix::platform {

struct MountEntry {
    int id = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;        // the folder of the file system that is mounted
    std::string mountPoint;  // where it is mounted (escapes decoded)
    std::string options;
    std::string fsType;
    std::string source;
};

std::vector<MountEntry> ReadMountTable();
// Parses mountinfo text (exposed for tests).
std::vector<MountEntry> ParseMountTable(const std::string& text);

// The mount point of the volume that holds an existing path. Returns 0, or the errno of reading the
// path's status (ENOENT, ENOTDIR, ENAMETOOLONG, ...) so callers can climb to a parent.
int MountPointOf(const std::string& path, std::string& mountPoint);

struct VolumeFacts {
    std::string mountPoint;
    std::string fsType;
    std::string source;
    bool readOnly = false;
    bool removable = false;
    bool network = false;
};

// Whether a file-system type (as mountinfo names it) is a network one: NFS, SMB/CIFS, AFP, 9p, Ceph,
// GlusterFS, AFS, WebDAV, SSHFS.
bool IsNetworkFileSystem(const std::string& fsType);

// Facts of the volume holding an existing path; false when the path or its volume cannot be read.
bool QueryVolume(const std::string& path, VolumeFacts& out);

// Free bytes for unprivileged users (fragment size x available blocks); false when unreadable.
bool FreeBytes(const std::string& path, uint64_t& out);

// The inode flags of an existing item; false when they cannot be read.
bool ItemFlags(const std::string& path, bool& immutable, bool& caseFolded);

// Whether names on the volume of an existing path are case-sensitive; false when it cannot be told.
bool IsCaseSensitive(const std::string& path, bool& caseSensitive);

// Whether this platform refuses to install onto case-sensitive volumes (no: Linux supports them).
bool CaseSensitiveVolumesUnsupported();

// In-process tests: answer case-sensitivity questions with this function instead (null: the probe).
void SetCaseSensitivityProbeForTesting(std::function<bool(const std::string&, bool&)> probe);

} // namespace tavix::platform
