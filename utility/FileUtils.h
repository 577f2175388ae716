// Folders, paths and file operations on plain UTF-8 path strings, plus disk images and library versions.
//
// Well-known folders: GetDirectoryPath turns a PathType into a folder through the platform's folder
// table (platform/Folders.h). User kinds are resolved while the calling thread runs as the console user
// (SwitchToLoginUser), so an elevated helper still gets the folders of the person at the screen.
// Decisions of this implementation:
// - every kind reports failure when a lookup inside it fails (the string is then left as passed);
// - folders of the user's own (user-domain kinds, and the kUserLogs chain) are created while switched to
//   the console user, so a root process never leaves root-owned folders in a user's home;
// - kUserLibraryPreferences is the user's preferences folder of the table (~/.config).
//
// File operations never retry. Functions with a logger argument log through TavixUtils::LibLog with the
// component "FileUtils"; the extra flags some callers pass are accepted and have no effect.
// Further decisions:
// - IsOSSpecialPath compares the normalised path ("/Users/" counts as "/Users"), and the special paths
//   are those of the folder table as well as the literal system folders;
// - DeleteDirectoryAtPath refuses a special path whether it is named as given or reached through links
//   in its folders (the parent's resolved path is checked too), and removes below that parent opened
//   component by component without following links, so a link swapped in after the check fails the
//   removal instead of redirecting it;
// - permission and owner changes (folder creation with permissions, the folder table's folders, the
//   copy's metadata) go through descriptors opened without following links (platform/NoFollow.h);
// - an overwriting copy of a file writes a temporary file beside the destination and renames it over
//   the old one, so a failed copy leaves the old file in place;
// - the copy keeps modes, times, links and extended attributes (in-process, no outside tool);
// - every length read from a disk image, property list or binary is checked against the file;
// - LoadContentOfFileAtPath reads regular files only: a FIFO or device is refused, never waited on.
#pragma once

#include "utility/Logger.h"
#include "utility/StringUtils.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TavixUtils {

class FileUtils {
public:
    enum PathType {
        kProgramFiles = 0,
        kSharedApplicationData = 2,
        kCommonApplicationData = 3,
        kUserHome = 9,
        kConsoleUserHome = 10,
        kUserDocuments = 11,
        kUserCommon = 13,
        kSharedDocuments = 14,
        kUtilities = 16,
        kLaunchAgents = 17,
        kTemp = 18,
        kSelfPath = 19,
        kSelfFolder = 20,
        kOrlexCommon = 21,
        kOrlexCommonAlt = 22,
        kOrlexCommonAlt2 = 23,
        kUserOrlexCommon = 24,
        kSharedOrlex = 25,
        kCommonTavix = 26,
        kUserTavix = 27,
        kSharedTavix = 28,
        kZRMUtilities = 29,
        kCommonZonapp = 30,
        kUserZonapp = 31,
        kZRMRefs = 32,
        kODCRefs = 33,
        kODCRefsAlt = 34,
        kODCFolder = 35,
        kODCFolderAlt = 36,
        kLumivexUtilities = 37,
        kLumivexUtilitiesAlt = 38,
        kLibraryPreferences = 39,
        kUserLibraryPreferences = 40,
        kUserLogs = 41,
        kLibrary = 42,
        kUserLibrary = 43,
        kUserDesktop = 44,
        kUserDownloads = 45,
    };

    // Link classes of CheckFileType.
    enum LinkClass { kNoLink = 0, kIsSymbolicLink = 1, kAncestorIsSymbolicLink = 2, kHasHardLinks = 3 };

    // ---- Well-known folders
    // Writes the folder of the kind into path (appending to what it holds: callers pass it empty).
    // False, with path untouched, for a reserved or unknown kind or a failed lookup. The logger is unused.
    static bool GetDirectoryPath(PathType kind, std::string& path, tavix::Logger* logger = nullptr);
    static bool GetDirectoryPath(int kind, std::string& path, tavix::Logger* logger = nullptr) {
        return GetDirectoryPath(static_cast<PathType>(kind), path, logger);
    }
    // Resolves the kind into path and creates the folder when it is missing (see the header comment).
    static bool CreateDirectoryAtPath(PathType kind, std::string& path, bool setOwnership);
    // Backslashes become "/", then the path is standardised ("~" expanded to the thread's user's home,
    // empty and "." components dropped, ".." resolved in absolute paths). Always true.
    static bool ConvertPathToOSPath(std::string& path);

    // ---- Path strings
    static bool getAbsoluteFilePath(const std::string& path, std::string& out);
    static bool GetParentDirectory(std::string& path);
    static bool AppendPath(std::string& base, const std::string& component);
    static bool GetFileNameFromPath(const std::string& path, std::string& out, tavix::Logger* logger = nullptr);
    static std::string RenameExtension(const std::string& path, const std::string& extension);
    // folder joined with name, or when that is taken the first free "base(N).ext" (N from 1) beside it.
    // A name counts as taken when anything has it, a link to nothing included (a rename that must not
    // replace would fail on it).
    static std::string GetUniquifiedFileInDirectory(const std::string& folder, const std::string& name);
    // Whether a name taken from outside is one path component: not empty, "." or "..", and without
    // "/" or NUL.
    static bool IsSinglePathComponent(const std::string& name);
    static bool PathExists(const std::string& path, tavix::Logger* logger = nullptr);
    static bool PathExists(const std::string& path, bool& isDirectory, tavix::Logger* logger = nullptr);
    static bool isDriveCaseSensitive(const std::string& path, bool& caseSensitive);
    static bool IsVolumeRoot(const std::string& path);
    static bool GetOrlexSpecialPaths(std::vector<std::string>& out);
    static bool IsOSSpecialPath(const std::string& path, tavix::Logger* logger = nullptr);
    static int CheckFileType(const std::string& path, bool checkAncestors, bool checkHardLinks);
    static bool SetWorkingDirectory(const std::string& path);
    static bool FlushFileBuffers(const std::string& path);

    // ---- Folders
    static bool CreateDirectoryAtPath(const std::string& path, bool setPermissions, tavix::Logger* logger = nullptr);
    static bool CreateDirectoryAtPathEx(const std::string& path, tavix::Logger* logger = nullptr,
                                        bool setPermissions = false);
    static std::string GetExistentParentDirectory(const std::string& path);
    static bool DeleteDirectoryAtPath(const std::string& path, bool recursive, tavix::Logger* logger,
                                      bool logSuccess = false, bool refuseSpecialPaths = false);
    static bool DeleteDirectoryAtPath(const std::string& path, bool recursive, bool unused = false,
                                      tavix::Logger* logger = nullptr, bool logSuccess = false,
                                      bool refuseSpecialPaths = false);
    static bool GetFilePathsWithExtensionAtPath(const std::string& folder, const std::string& extension,
                                                std::vector<std::string>& out, bool recursive);
    // Copies a folder tree into a destination that is created or merged into; false when the source is
    // not a folder or a part of the copy fails.
    static bool utilCopySrcFolderToDstFolder(const std::string& source, const std::string& destination,
                                             bool unused1 = false, bool unused2 = false);

    // ---- Files
    static bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                            tavix::Logger* logger = nullptr, bool allowLinks = false);
    static bool DeleteFileAtPath(const std::string& path, bool unused = false, tavix::Logger* logger = nullptr);
    static bool LoadContentOfFileAtPath(const std::string& path, std::string& out, tavix::Logger* logger = nullptr);
    static bool GetFileSize(const std::string& path, uint64_t& out);
    static bool CopyFileFromSourceToDestination(const std::string& source, const std::string& destination,
                                                bool overwrite, tavix::Logger* logger = nullptr);
    static bool CopyFileFromSourceToDestination(const std::string& source, const std::string& destination,
                                                bool overwrite, bool unused1, bool unused2,
                                                tavix::Logger* logger = nullptr);
    static bool CopyFileToDirectory(const std::string& source, const std::string& folder, bool overwrite,
                                    tavix::Logger* logger = nullptr);
    static bool RenamePathToPath(const std::string& from, const std::string& to, tavix::Logger* logger = nullptr);
    static bool RenamePathToPath(const std::string& from, const std::string& to, bool unused,
                                 tavix::Logger* logger = nullptr);
    // Moves from to to without ever replacing an entry at to: 0 when moved, EEXIST when to exists
    // (nothing changed), else the errno of the failure. Logs nothing; the caller knows what a taken
    // name means.
    static int RenamePathToPathNoReplace(const std::string& from, const std::string& to);

    // ---- Disk images (squashfs images carrying the 512-byte trailer)
    static bool MountDmgAtPath(const std::string& image, const std::string& requestedMountPoint,
                               std::string& mountPoint, bool& mountedByThisCall, tavix::Logger* logger = nullptr);
    static bool MountDmgAtPath(const std::string& image, const std::string& requestedMountPoint,
                               std::string& mountPoint, bool unused, bool& mountedByThisCall,
                               tavix::Logger* logger = nullptr);
    static bool UnmountDmgAtPath(const std::string& mountPoint, tavix::Logger* logger = nullptr);
    static bool GetDmgPathFromMountPath(const std::string& mountPointOrDevice, std::string& imagePath);
    static bool GetSelfDmgPath(const std::string& sourceFolder, std::string& imagePath, std::string& mountPoint);
    // Linux does not translocate applications: always false.
    static bool GetMountPathForTranslocatedApp(const std::string& locationURL, std::string& original);
    static bool GetEmbeddedDataFromDMG(const std::string& image, std::string& out);

    // ---- Versions
    static bool GetDynamicLibraryVersion(const std::string& path, StringUtils::PackageVersion& version,
                                         tavix::Logger* logger = nullptr);
    static bool GetUniversalDynamicLibraryVersion(const std::string& path, StringUtils::PackageVersion& version,
                                                  tavix::Logger* logger = nullptr);
    static bool getApplicationVersion(const std::string& bundlePath, std::string& version);
};

namespace ErrorUtils {
// Puts "component:code" in front of the comma-separated list.
void AddComponentError(const std::string& component, int32_t code, std::string& list);
} // namespace ErrorUtils

} // namespace TavixUtils
