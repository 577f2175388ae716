/*
 * Finds the volume behind a path and reports facts about it. The mount table is parsed from
 * /proc/self/mountinfo. entryOf matches a path to its entry, first by the mount id that statx
 * reports, else by the longest mount point that is a whole-component prefix of the resolved path.
 * QueryVolume adds statvfs flags and a removable test through sysfs. IsCaseSensitive decides from
 * the file-system type, then from a directory's case-folding inode flag. A test function installed
 * under gProbeMutex replaces that decision while it is set.
 */
#include "platform/Volumes.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace tavix::platform {

namespace {

// mountinfo writes awkward characters as a backslash and three octal digits. A first digit of 0 to
// 3 keeps the value under 256, so "\040" becomes 4*8+0 = 32, a space. Any other backslash is
// copied as it stands.
std::string decodeEscapes(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool startsWithComponent(const std::string& path, const std::string& prefix) {
    // "/" matches every absolute path. Otherwise "/usr" matches "/usr" and "/usr/lib", but not
    // "/usrx".
    if (prefix == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::mutex gProbeMutex;
std::function<bool(const std::string&, bool&)> gProbe;

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// The /sys/dev/block/MAJOR:MINOR link is resolved to the device folder. A device with no removable
// flag but a "/usb" in its sysfs path still counts as removable.
bool sysfsRemovable(unsigned major, unsigned minor) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major, minor);
    char resolved[PATH_MAX];
    if (!realpath(link, resolved)) return false;
    std::string dev = resolved;
    std::string flag = readSmallFile(dev + "/removable");
    if (flag.empty()) flag = readSmallFile(dev + "/../removable");  // a partition: ask its disk
    if (flag == "1") return true;
    return dev.find("/usb") != std::string::npos;
}

const std::set<std::string>& networkTypes() {
    static const std::set<std::string> types{"nfs",  "nfs4",      "cifs",     "smb3",       "smbfs",
                                             "afpfs", "9p",       "ceph",     "glusterfs", "fuse.sshfs",
                                             "afs",  "fuse.glusterfs", "davfs", "fuse.davfs2"};
    return types;
}

} // namespace

// Each line reads: id, parent id, major:minor, root, mount point, options, optional fields, then
// "-", file-system type and source. A line short of any of these, or without the "-", is skipped
// rather than failing the whole table.
std::vector<MountEntry> ParseMountTable(const std::string& text) {
    std::vector<MountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        MountEntry e;
        std::string devno, field;
        if (!(fields >> e.id >> e.parentId >> devno >> e.root >> e.mountPoint >> e.options)) continue;
        if (sscanf(devno.c_str(), "%u:%u", &e.major, &e.minor) != 2) continue;
        // Optional fields up to the lone "-".
        bool separator = false;
        while (fields >> field) {
            if (field == "-") {
                separator = true;
                break;
            }
        }
        if (!separator || !(fields >> e.fsType >> e.source)) continue;
        e.root = decodeEscapes(e.root);
        e.mountPoint = decodeEscapes(e.mountPoint);
        e.source = decodeEscapes(e.source);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<MountEntry> ReadMountTable() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream ss;
    ss << in.rdbuf();
    return ParseMountTable(ss.str());
}

namespace {

// The mount table entry of an existing path (by mount id, else by the longest mount-point prefix).
int entryOf(const std::string& path, MountEntry& out) {
    struct statx stx {};
    // statx's errno is passed back, so a missing path gives ENOENT and callers can try a parent.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0) return errno;
    auto table = ReadMountTable();
    if (stx.stx_mask & STATX_MNT_ID) {
        // The table is searched from the end, so the last entry with the matching id wins.
        for (auto it = table.rbegin(); it != table.rend(); ++it) {
            if (static_cast<uint64_t>(it->id) == stx.stx_mnt_id) {
                out = *it;
                return 0;
            }
        }
    }
    char resolved[PATH_MAX];
    // This fallback runs when the kernel gives no mount id. The path is resolved first, so
    // symbolic links are matched where they point.
    if (!realpath(path.c_str(), resolved)) return errno;
    const MountEntry* best = nullptr;
    for (const auto& e : table) {
        // Using >= lets a later entry with an equally long mount point win, such as a mount
        // stacked on the same folder.
        if (startsWithComponent(resolved, e.mountPoint) && (!best || e.mountPoint.size() >= best->mountPoint.size()))
            best = &e;
    }
    if (!best) return ENOENT;
    out = *best;
    return 0;
}

} // namespace

int MountPointOf(const std::string& path, std::string& mountPoint) {
    if (path.empty()) return ENOENT;
    MountEntry e;
    int err = entryOf(path, e);
    if (err == 0) mountPoint = e.mountPoint;
    return err;
}

bool IsNetworkFileSystem(const std::string& fsType) { return networkTypes().count(fsType) != 0; }

bool QueryVolume(const std::string& path, VolumeFacts& out) {
    MountEntry e;
    if (path.empty() || entryOf(path, e) != 0) return false;
    struct statvfs vfs {};
    if (statvfs(path.c_str(), &vfs) != 0) return false;
    out.mountPoint = e.mountPoint;
    out.fsType = e.fsType;
    out.source = e.source;
    out.readOnly = (vfs.f_flag & ST_RDONLY) != 0;
    out.network = IsNetworkFileSystem(e.fsType);
    // Major number 0 is not looked up in sysfs, so volumes with it are never removable.
    out.removable = e.major != 0 && sysfsRemovable(e.major, e.minor);
    return true;
}

bool FreeBytes(const std::string& path, uint64_t& out) {
    struct statvfs vfs {};
    if (path.empty() || statvfs(path.c_str(), &vfs) != 0) return false;
    // Both fields are widened before multiplying, so large volumes do not overflow. For example,
    // 4096-byte fragments times 1000 available blocks gives 4,096,000.
    out = static_cast<uint64_t>(vfs.f_frsize) * static_cast<uint64_t>(vfs.f_bavail);
    return true;
}

bool ItemFlags(const std::string& path, bool& immutable, bool& caseFolded) {
    // O_NONBLOCK keeps opening a FIFO or device from hanging, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    int flags = 0;
    int rc = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    // errno is saved before close, which could overwrite it.
    int err = errno;
    close(fd);
    if (rc != 0) {
        // File systems without inode flags (tmpfs before 6.0, FUSE) have neither flag.
        if (err == ENOTTY || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) {
            immutable = caseFolded = false;
            return true;
        }
        return false;
    }
    immutable = (flags & FS_IMMUTABLE_FL) != 0;
#ifdef FS_CASEFOLD_FL
    caseFolded = (flags & FS_CASEFOLD_FL) != 0;
#else
    caseFolded = (flags & 0x40000000) != 0;
#endif
    return true;
}

bool IsCaseSensitive(const std::string& path, bool& caseSensitive) {
    {
        std::lock_guard<std::mutex> lock(gProbeMutex);
        // The test function runs while the lock is held.
        if (gProbe) return gProbe(path, caseSensitive);
    }
    VolumeFacts facts;
    if (!QueryVolume(path, facts)) return false;
    // Names on these types never differ only by case, whatever the folder.
    static const std::set<std::string> insensitive{"vfat", "msdos", "exfat", "cifs", "smb3", "smbfs"};
    if (insensitive.count(facts.fsType)) {
        caseSensitive = false;
        return true;
    }
    bool immutable = false, folded = false;
    struct stat st {};
    // Only a directory is checked for case folding. A plain file, an unreadable status or
    // unreadable flags all fall through to case-sensitive.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ItemFlags(path, immutable, folded) && folded) {
        caseSensitive = false;
        return true;
    }
    caseSensitive = true;
    return true;
}

// Always false here, so installing onto a case-sensitive volume is never refused.
bool CaseSensitiveVolumesUnsupported() { return false; }

void SetCaseSensitivityProbeForTesting(std::function<bool(const std::string&, bool&)> probe) {
    std::lock_guard<std::mutex> lock(gProbeMutex);
    // Passing an empty function restores the real probe.
    gProbe = std::move(probe);
}

} // namespace tavix::platform
