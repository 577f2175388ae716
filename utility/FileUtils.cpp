// Path strings, existence and volume tests, special paths, folder creation and deletion, file writing,
// reading, copying and renaming.
#include "utility/FileUtils.h"

#include "platform/CopyTree.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/NoFollow.h"
#include "platform/Volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace TavixUtils {

// Declared ahead so that volumeRootClimbing and IsOSSpecialPath can normalise paths with it.
std::string StandardisePath(const std::string& path);

namespace {

constexpr const char* kComponent = "FileUtils";

// Works on a copy, because dirname may write into its argument. "/a/b" gives "/a", "a" gives ".",
// and "/" gives "/"; the loops that climb with it stop at that fixed point.
std::string dirnameOf(const std::string& path) {
    std::string copy = path;
    char* d = dirname(copy.data());
    return d ? std::string(d) : std::string();
}

bool validUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte fixes the sequence length: below 0x80 is one byte, 110xxxxx two, 1110xxxx
        // three, 11110xxx four, and anything else is invalid. For example, "\xC3\xA9" has 0xC3 >>
        // 5 == 6, so two bytes.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        // The lead bytes 0xC0 and 0xC1 could only encode code points below 0x80, an overlong form.
        if (n == 2 && c < 0xC2) return false;
        i += n;
    }
    return true;
}

// Encodes a code point as UTF-8; 0xE9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Text that is not UTF-8: UTF-16 with a byte-order mark, else Latin-1.
std::string detectAndConvert(const std::string& raw) {
    std::string out;
    // FF FE marks little-endian and FE FF big-endian UTF-16. The mark itself is skipped because i
    // starts at 2, and a trailing odd byte is dropped because the loop needs i + 1 < size.
    if (raw.size() >= 2 && ((raw[0] == '\xFF' && raw[1] == '\xFE') || (raw[0] == '\xFE' && raw[1] == '\xFF'))) {
        bool little = raw[0] == '\xFF';
        for (size_t i = 2; i + 1 < raw.size(); i += 2) {
            uint32_t unit = little ? (static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8)
                                   : (static_cast<unsigned char>(raw[i]) << 8 | static_cast<unsigned char>(raw[i + 1]));
            if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < raw.size()) {
                uint32_t low = little ? (static_cast<unsigned char>(raw[i + 2]) | static_cast<unsigned char>(raw[i + 3]) << 8)
                                      : (static_cast<unsigned char>(raw[i + 2]) << 8 | static_cast<unsigned char>(raw[i + 3]));
                if (low >= 0xDC00 && low < 0xE000) {
                    // A high surrogate followed by a low one combines into one code point: D83D
                    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate
                    // is encoded as it stands.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            appendUtf8(out, unit);
        }
        return out;
    }
    // Latin-1 maps each byte to the code point of the same value, so byte 0xE9 becomes 0xC3 0xA9.
    for (unsigned char c : raw) appendUtf8(out, c);
    return out;
}

// Removes a tree below an open folder without following links.
bool removeTreeAt(int parentFd, const char* name, std::string& error, const std::string& shownPath) {
    // With flag 0, unlinkat removes a file or a link itself, never the link's target. A folder
    // makes it fail with EISDIR or EPERM, and only those errors lead on to the folder branch.
    if (unlinkat(parentFd, name, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) {
        error = shownPath + ": " + strerror(errno);
        return false;
    }
    // O_NOFOLLOW makes the open fail if name has become a link meanwhile, instead of entering the
    // link's target.
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = shownPath + ": " + strerror(errno);
        return false;
    }
    // Once fdopendir succeeds, the DIR owns fd and closedir closes it; on failure fd has to be
    // closed here.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        error = shownPath + ": " + strerror(errno);
        return false;
    }
    // All names are read before anything is removed, so deletions do not disturb the listing.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    bool ok = true;
    for (const auto& child : names) {
        // Children are removed relative to the opened folder's descriptor, so the walk stays
        // inside it. The first failure stops the walk, and error names that child's path.
        if (!removeTreeAt(dirfd(dir), child.c_str(), error, shownPath + "/" + child)) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    // The folder itself goes last, with AT_REMOVEDIR, and only after all its children are gone.
    if (ok && unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
        error = shownPath + ": " + strerror(errno);
        ok = false;
    }
    return ok;
}

// Removes the item at a path whose parent folder was opened without following links (the resolved
// path is the one the special-path check looked at).
bool removeItem(const std::string& input, const tavix::platform::ParentFolder& parent, std::string& error) {
    struct stat st {};
    // The item must exist under the opened parent, tested without following a link. Error messages
    // show the path as the caller gave it.
    if (fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = input + ": " + strerror(errno);
        return false;
    }
    return removeTreeAt(parent.fd.get(), parent.name.c_str(), error, input);
}

bool folderHasEntries(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    // A path that cannot be opened as a folder, a file included, counts as having no entries.
    if (!dir) return false;
    bool any = false;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            any = true;
            break;
        }
    }
    closedir(dir);
    return any;
}

// The mount point of a path for the volume-root test: missing paths climb by their last component.
bool volumeRootClimbing(const std::string& path, std::string& mountPoint) {
    std::string current = path;
    for (;;) {
        int err = tavix::platform::MountPointOf(current, mountPoint);
        if (err == 0) return true;
        // Only a missing component or an overlong name lets the climb go on; any other error,
        // ENOTDIR included, ends it with false.
        if (err != ENOENT && err != ENAMETOOLONG) return false;
        std::string shorter = StandardisePath(current);
        auto slash = shorter.find_last_of('/');
        if (slash == std::string::npos) return false;
        // The last component is dropped: "/mnt/data/x" is tried as "/mnt/data", then "/mnt", then
        // "/".
        shorter = slash == 0 ? "/" : shorter.substr(0, slash);
        // Stops when dropping a component no longer shortens the path, so the loop always ends.
        if (shorter == current) return false;
        current = shorter;
    }
}

} // namespace

bool FileUtils::getAbsoluteFilePath(const std::string& path, std::string& out) {
    char resolved[PATH_MAX];
    // realpath resolves links, "." and "..", and needs the path to exist. On failure, out gets the
    // input unchanged.
    if (path.empty() || !realpath(path.c_str(), resolved)) {
        out = path;
        return false;
    }
    out = resolved;
    return true;
}

bool FileUtils::GetParentDirectory(std::string& path) {
    if (path.empty()) return false;
    // Rewrites the path in place; "file" becomes "." and "/" stays "/".
    path = dirnameOf(path);
    return true;
}

// Leading slashes of the component are dropped: "/tmp" plus "/a/b" gives "/tmp/a/b". A component
// made only of slashes leaves base with just a trailing "/".
bool FileUtils::AppendPath(std::string& base, const std::string& component) {
    if (base.empty() || component.empty()) return false;
    size_t start = component.find_first_not_of('/');
    if (base.back() != '/') base += "/";
    if (start != std::string::npos) base += component.substr(start);
    return true;
}

bool FileUtils::GetFileNameFromPath(const std::string& path, std::string& out, tavix::Logger*) {
    auto slash = path.find_last_of('/');
    // A path without a slash leaves out untouched, and a trailing slash gives an empty name; the
    // result is true either way.
    if (slash != std::string::npos) out = path.substr(slash + 1);
    return true;
}

// The extension passed in brings its own dot, and the last dot anywhere in the path is cut:
// "a.txt" with ".bak" gives "a.bak".
std::string FileUtils::RenameExtension(const std::string& path, const std::string& extension) {
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos) return path + extension;
    return path.substr(0, dot) + extension;
}

std::string FileUtils::GetUniquifiedFileInDirectory(const std::string& folder, const std::string& name) {
    std::string candidate = folder;
    AppendPath(candidate, name);
    auto dot = name.find_last_of('.');
    // The counter goes between the base and the extension: "report.txt" tries "report(1).txt",
    // then "report(2).txt", and so on, while "notes" tries "notes(1)".
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    auto taken = [](const std::string& path) {
        struct stat st {};
        // lstat is used, so a dangling link counts as taken.
        return lstat(path.c_str(), &st) == 0;
    };
    for (int n = 1; taken(candidate) && n < INT_MAX; ++n) {
        candidate = folder;
        AppendPath(candidate, base + "(" + std::to_string(n) + ")" + extension);
    }
    return candidate;
}

bool FileUtils::IsSinglePathComponent(const std::string& name) {
    // True only for a name that is exactly one path component: not ".", "..", or anything with a
    // slash or NUL.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool FileUtils::PathExists(const std::string& path, tavix::Logger*) {
    struct stat st {};
    // stat follows links, so a dangling link reports false.
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool FileUtils::PathExists(const std::string& path, bool& isDirectory, tavix::Logger*) {
    struct stat st {};
    bool exists = !path.empty() && stat(path.c_str(), &st) == 0;
    isDirectory = exists && S_ISDIR(st.st_mode);
    return exists;
}

bool FileUtils::isDriveCaseSensitive(const std::string& path, bool& caseSensitive) {
    return tavix::platform::IsCaseSensitive(path, caseSensitive);
}

bool FileUtils::IsVolumeRoot(const std::string& path) {
    std::string mountPoint;
    // The string must equal the mount point exactly, so the path must already be in the same form;
    // for example, "/" is a root.
    return !path.empty() && volumeRootClimbing(path, mountPoint) && mountPoint == path;
}

// Appends to out without clearing it, and skips any path already present, including ones the
// caller put there; the result is always true.
bool FileUtils::GetOrlexSpecialPaths(std::vector<std::string>& out) {
    static const char* const kSystemPaths[] = {"/Applications", "/Library", "/Library/Application Support",
                                               "/Library/Preferences", "/System", "/Users", "/usr", "/var", "/bin",
                                               "/sbin", "/etc", "/private", "/usr/local"};
    std::vector<std::string> paths;
    for (const char* p : kSystemPaths) paths.push_back(tavix::platform::MapSystemPath(p));
    std::string home;
    if (GetDirectoryPath(kUserHome, home)) paths.push_back(home);
    // This platform's own system folders, wherever the table puts the ones above.
    static const char* const kLinuxPaths[] = {"/", "/usr", "/var", "/bin", "/sbin", "/etc", "/opt", "/home",
                                              "/var/lib", "/var/log", "/boot", "/dev", "/lib", "/lib64", "/proc",
                                              "/root", "/run", "/srv", "/sys", "/tmp", "/media", "/mnt", "/usr/local"};
    for (const char* p : kLinuxPaths) paths.push_back(p);
    for (const auto& p : paths) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    return true;
}

bool FileUtils::IsOSSpecialPath(const std::string& path, tavix::Logger* logger) {
    // Normalising first lets the exact comparisons below match whatever form the caller wrote.
    std::string normalised = StandardisePath(path);
    if (normalised.empty()) return false;
    if (IsVolumeRoot(normalised)) {
        LibLog(logger, 40, kComponent, "Path %s is a special path: Volume Root", path.c_str());
        return true;
    }
    std::vector<std::string> special;
    GetOrlexSpecialPaths(special);
    for (const auto& s : special) {
        if (s == normalised) {
            LibLog(logger, 40, kComponent, "Path %s is a special path: System path", path.c_str());
            return true;
        }
    }
    return false;
}

int FileUtils::CheckFileType(const std::string& path, bool checkAncestors, bool checkHardLinks) {
    struct stat st {};
    bool readable = lstat(path.c_str(), &st) == 0;
    // Tests run in order: the path is a link, then the path has more than one hard link (only when
    // asked), then an ancestor is a link. A path that cannot be read skips the first two.
    if (readable && S_ISLNK(st.st_mode)) return kIsSymbolicLink;
    if (checkHardLinks && readable && st.st_nlink > 1) return kHasHardLinks;
    if (!checkAncestors) return kNoLink;
    std::string previous = path;
    for (;;) {
        std::string ancestor = dirnameOf(previous);
        // The climb ends at the fixed point of dirnameOf, "/" or ".", or on reaching "/var", so
        // ancestors above "/var" are never tested. For "/a/b/c" it tests "/a/b", "/a" and "/".
        if (ancestor == previous || ancestor == "/var") return kNoLink;
        struct stat ast {};
        if (lstat(ancestor.c_str(), &ast) == 0 && S_ISLNK(ast.st_mode)) return kAncestorIsSymbolicLink;
        previous = ancestor;
    }
}

// chdir changes the working folder of the whole process, not only of the calling thread.
bool FileUtils::SetWorkingDirectory(const std::string& path) { return !path.empty() && chdir(path.c_str()) == 0; }

// Does nothing and always reports success.
bool FileUtils::FlushFileBuffers(const std::string&) { return true; }

bool FileUtils::CreateDirectoryAtPath(const std::string& path, bool setPermissions, tavix::Logger* logger) {
    return CreateDirectoryAtPathEx(path, logger, setPermissions);
}

bool FileUtils::CreateDirectoryAtPathEx(const std::string& path, tavix::Logger* logger, bool setPermissions) {
    bool haveOwner = false;
    uid_t owner = 0;
    gid_t group = 0;
    // The owner and group of the nearest existing ancestor are given to each new folder; they are
    // not taken when that ancestor is a link.
    if (setPermissions) {
        std::string ancestor = GetExistentParentDirectory(path);
        LibLog(logger, 30, kComponent, " shouldSetPermission is true, parent folder found  =  %s ", ancestor.c_str());
        struct stat st {};
        if (lstat(ancestor.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            LibLog(logger, 30, kComponent, "shouldSetPermission is true,owner =%d,group =%d", static_cast<int>(st.st_uid),
                   static_cast<int>(st.st_gid));
            haveOwner = true;
            owner = st.st_uid;
            group = st.st_gid;
        }
    }
    bool ok = !path.empty();
    if (ok) {
        // Every missing folder from the outermost down.
        std::vector<std::string> missing;
        // Climbs until something exists. An existing item that is not a folder ends the whole call
        // with failure. For "/a/b/c" with only "/a" present, missing is ["/a/b/c", "/a/b"].
        for (std::string p = path; !p.empty();) {
            struct stat st {};
            if (stat(p.c_str(), &st) == 0) {
                ok = S_ISDIR(st.st_mode);
                break;
            }
            missing.push_back(p);
            std::string parent = dirnameOf(p);
            if (parent == p) break;
            p = parent;
        }
        // Created in reverse, outermost first, so each mkdir finds its parent.
        for (auto it = missing.rbegin(); ok && it != missing.rend(); ++it) {
            if (mkdir(it->c_str(), setPermissions ? 0775 : 0755) != 0) {
                // EEXIST means the folder appeared meanwhile; that is accepted if it is a folder.
                if (errno == EEXIST) {
                    struct stat st {};
                    ok = stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                } else {
                    ok = false;
                }
                continue;
            }
            if (setPermissions) {
                // Exact bits, whatever the umask; the owner of the nearest existing ancestor. Through a
                // descriptor of the new folder: a link put in its place meanwhile is not followed.
                ok = tavix::platform::SetModeAndOwnerNoFollow(*it, 0775, haveOwner ? owner : static_cast<uid_t>(-1),
                                                              haveOwner ? group : static_cast<gid_t>(-1)) == 0;
            }
        }
    }
    if (!ok) LibLog(logger, 50, kComponent, "Failed to create directory at path ex %s ", path.c_str());
    return ok;
}

// Returns the path itself when it exists, and lstat counts a dangling link as existing. A relative
// path that exists nowhere ends at ".".
std::string FileUtils::GetExistentParentDirectory(const std::string& path) {
    if (path.empty()) return {};
    std::string current = path;
    for (;;) {
        struct stat st {};
        if (lstat(current.c_str(), &st) == 0) return current;
        std::string parent = dirnameOf(current);
        if (parent == current) return current;
        current = parent;
    }
}

bool FileUtils::DeleteDirectoryAtPath(const std::string& path, bool recursive, tavix::Logger* logger, bool logSuccess,
                                      bool refuseSpecialPaths) {
    if (path.empty()) return false;
    // The folder that holds the item, with links resolved and opened without following any: the path
    // checked below is the one removed, even when a link in it is swapped meanwhile.
    tavix::platform::ParentFolder parent;
    int openError = tavix::platform::OpenParentFolder(path, parent);
    // The path is tested both as given and in its resolved form, so a path that leads through
    // links to a system folder is refused too.
    if (refuseSpecialPaths &&
        (IsOSSpecialPath(path, nullptr) || (openError == 0 && IsOSSpecialPath(parent.resolved, nullptr)))) {
        LibLog(logger, 40, kComponent, "Directory to delete: %s is a special path, skipping.", path.c_str());
        return false;
    }
    // A file or a folder that cannot be opened counts as empty here, so without recursive it is
    // still removed.
    if (!recursive && folderHasEntries(path)) return false;
    std::string error;
    // When the parent folder cannot be opened, error is taken from that open's error number.
    if (openError != 0) error = path + ": " + strerror(openError);
    if (openError != 0 || !removeItem(path, parent, error)) {
        LibLog(logger, 40, kComponent, "Failed to remove file. Error: %s", error.c_str());
        return false;
    }
    if (logSuccess)
        LibLog(logger, 30, kComponent, "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(),
               recursive ? 1 : 0);
    return true;
}

bool FileUtils::DeleteDirectoryAtPath(const std::string& path, bool recursive, bool, tavix::Logger* logger,
                                      bool logSuccess, bool refuseSpecialPaths) {
    return DeleteDirectoryAtPath(path, recursive, logger, logSuccess, refuseSpecialPaths);
}

bool FileUtils::GetFilePathsWithExtensionAtPath(const std::string& folder, const std::string& extension,
                                                std::vector<std::string>& out, bool recursive) {
    // "txt" and ".txt" give the same ending ".txt".
    std::string ending = (!extension.empty() && extension[0] == '.') ? extension : "." + extension;
    // Depth-first, in directory order, like the enumerator; links to folders are not entered.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string relativeFolder = pending.back();
        // pending holds paths relative to folder; "" stands for folder itself.
        pending.pop_back();
        std::string absolute = folder;
        if (!relativeFolder.empty()) AppendPath(absolute, relativeFolder);
        DIR* dir = opendir(absolute.c_str());
        // A folder that cannot be opened is skipped, and the result stays true.
        if (!dir) continue;
        std::vector<std::string> subfolders;
        while (dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            std::string relative = relativeFolder.empty() ? e->d_name : relativeFolder + "/" + e->d_name;
            std::string full = folder;
            AppendPath(full, relative);
            bool isDir = false;
            PathExists(full, isDir);
            // Without recursive, any folder is passed over, even one whose name ends in the
            // extension; PathExists follows links, so a link to a folder is passed over as well.
            if (!recursive && isDir) continue;
            // The name must be longer than the ending, so an entry named exactly ".txt" does not
            // match.
            if (relative.size() > ending.size() &&
                relative.compare(relative.size() - ending.size(), ending.size(), ending) == 0)
                out.push_back(full);
            struct stat st {};
            // lstat does not follow links, so a link to a folder is never queued.
            if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subfolders.push_back(relative);
        }
        closedir(dir);
        // Subfolders are pushed in reverse so that the first one listed is popped and walked
        // first.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(*it);
    }
    return true;
}

bool FileUtils::utilCopySrcFolderToDstFolder(const std::string& source, const std::string& destination, bool, bool) {
    bool isDir = false;
    // The source must be an existing folder.
    if (destination.empty() || !PathExists(source, isDir) || !isDir) return false;
    std::string parent = destination;
    // The destination's parent is created first; its result is ignored, because a failed copy
    // reports anyway.
    if (GetParentDirectory(parent)) CreateDirectoryAtPathEx(parent, nullptr, false);
    return tavix::platform::CopyItem(source, destination, tavix::platform::CopyMode::Merge) == 0;
}

bool FileUtils::CreateFileWithContentAtPath(const std::string& path, const std::string& content, tavix::Logger*,
                                            bool allowLinks) {
    if (path.empty()) return false;
    std::string target = path;
    if (!allowLinks) {
        // Without links: a link among the ancestors refuses the write, and a link at the path
        // itself is deleted so that a regular file takes its place.
        int linkClass = CheckFileType(path, true, false);
        if (linkClass == kAncestorIsSymbolicLink) return false;
        if (linkClass == kIsSymbolicLink && !DeleteFileAtPath(path)) return false;
        // A dangling link counts as missing for DeleteFileAtPath: it is replaced by the rename below.
    } else {
        char resolved[PATH_MAX];
        struct stat lst {};
        // With links, the content goes to the link's resolved target, and the link stays.
        if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(path.c_str(), resolved)) target = resolved;
    }
    struct stat st {};
    mode_t mode = 0644;
    // An existing regular file keeps its permission bits; any other target gets 0644.
    if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    return tavix::platform::WriteFileAtomically(target, content, mode);
}

bool FileUtils::DeleteFileAtPath(const std::string& path, bool, tavix::Logger*) {
    // A path that does not exist counts as deleted. C remove takes a file or an empty folder.
    if (!PathExists(path)) return true;
    return remove(path.c_str()) == 0;
}

bool FileUtils::LoadContentOfFileAtPath(const std::string& path, std::string& out, tavix::Logger*) {
    if (!PathExists(path)) return false;
    std::string raw;
    if (!tavix::platform::ReadWholeFile(path, raw)) return false;
    // A UTF-16 file starts with byte 0xFF or 0xFE, which is never valid in UTF-8, so it is
    // converted. For example, FF FE 41 00 becomes "A".
    std::string text = validUtf8(raw) ? raw : detectAndConvert(raw);
    // A leading UTF-8 byte-order mark is dropped, also one produced by the conversion.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    auto nul = text.find('\0');
    // The text is cut at the first NUL byte.
    if (nul != std::string::npos) text.resize(nul);
    out = text;
    return true;
}

bool FileUtils::GetFileSize(const std::string& path, uint64_t& out) {
    out = 0;
    struct stat st {};
    // stat follows links, so the size is that of the target; out stays 0 on failure.
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    out = static_cast<uint64_t>(st.st_size);
    return true;
}

bool FileUtils::CopyFileFromSourceToDestination(const std::string& source, const std::string& destination,
                                                bool overwrite, tavix::Logger* logger) {
    bool sourceIsDir = false;
    // Replacing applies only when the source exists and is not a folder; every other case goes
    // through CopyItem below.
    bool replace = overwrite && PathExists(source, sourceIsDir) && !sourceIsDir;
    std::string parent = destination;
    if (GetParentDirectory(parent)) CreateDirectoryAtPathEx(parent, nullptr, false);
    if (replace) {
        struct stat st {};
        // A non-empty folder at the destination blocks the copy. An empty one is removed first, so
        // the file can take its place.
        if (lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && folderHasEntries(destination)) {
            LibLog(logger, 50, kComponent, "Unable to delete destination file '%s'.", destination.c_str());
            return false;
        }
        if (lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rmdir(destination.c_str()) != 0) {
            LibLog(logger, 50, kComponent, "Unable to delete destination file '%s'.", destination.c_str());
            return false;
        }
        // The old file stays until the new one is complete.
        if (tavix::platform::CopyFileReplacing(source, destination) != 0) {
            LibLog(logger, 50, kComponent, "Error Failed to copy src file '%s' to dst file '%s'.", source.c_str(),
                   destination.c_str());
            return false;
        }
        return true;
    }
    // Without replacing, the copy runs in Create mode, which is also the path taken for a folder
    // as source.
    if (tavix::platform::CopyItem(source, destination, tavix::platform::CopyMode::Create) != 0) {
        LibLog(logger, 50, kComponent, "Error Failed to copy src file '%s' to dst file '%s'.", source.c_str(),
               destination.c_str());
        return false;
    }
    return true;
}

bool FileUtils::CopyFileFromSourceToDestination(const std::string& source, const std::string& destination,
                                                bool overwrite, bool, bool, tavix::Logger* logger) {
    return CopyFileFromSourceToDestination(source, destination, overwrite, logger);
}

bool FileUtils::CopyFileToDirectory(const std::string& source, const std::string& folder, bool overwrite,
                                    tavix::Logger* logger) {
    std::string name;
    GetFileNameFromPath(source, name);
    // The name is empty for a source that ends in "/" or contains no slash at all, since
    // GetFileNameFromPath then leaves it untouched.
    if (name.empty()) return false;
    std::string destination = folder;
    if (!AppendPath(destination, name)) return false;
    return CopyFileFromSourceToDestination(source, destination, overwrite, logger);
}

bool FileUtils::RenamePathToPath(const std::string& from, const std::string& to, tavix::Logger* logger) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    // errno is saved at once, because the logging below may change it.
    int err = errno;
    LibLog(logger, 50, kComponent, "Failed to rename Error code (%d:%s) the directory from %s to %s.", err, strerror(err),
           from.c_str(), to.c_str());
    return false;
}

bool FileUtils::RenamePathToPath(const std::string& from, const std::string& to, bool, tavix::Logger* logger) {
    return RenamePathToPath(from, to, logger);
}

int FileUtils::RenamePathToPathNoReplace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE fails with EEXIST when the target exists. EINVAL means the file system does
    // not support the flag.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: a hard link fails with EEXIST just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The two names both exist until unlink runs. A folder cannot be hard-linked, so for folders
    // this fallback fails with link's error.
    return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

namespace ErrorUtils {

void AddComponentError(const std::string& component, int32_t code, std::string& list) {
    std::string entry = component + ":" + std::to_string(code);
    // The newest entry goes first: adding "A", 1 to "B:2" gives "A:1,B:2".
    list = list.empty() ? entry : entry + "," + list;
}

} // namespace ErrorUtils

} // namespace TavixUtils
