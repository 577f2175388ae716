// Path values and the small class layer over them: FileSystemPath (a path string with parent and child
// operations), FileSystemVolume (the mounted volume holding a path and its free space), and
// FileSystemUtils / FileSystemUtilsMac (working folder, folder test and listing, case sensitivity of a
// volume, recursive permission change). Only FileSystemPath::Parent and the FileSystemVolume constructor
// throw (std::runtime_error); everything else reports through its result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class FileSystemPath {
public:
    FileSystemPath() = default;
    // Trailing "/" removed (a lone "/" stays); ":x0D" becomes a carriage return.
    FileSystemPath(const std::string& path);  // NOLINT: converting on purpose
    FileSystemPath(const char* path) : FileSystemPath(std::string(path ? path : "")) {}

    const std::string& AsNative() const { return path_; }
    FileSystemPath Parent() const;
    FileSystemPath& AppendUTF8Segment(const std::string& segment);

    bool operator==(const FileSystemPath& other) const { return path_ == other.path_; }

private:
    std::string path_;
};

class FileSystemVolume {
public:
    explicit FileSystemVolume(const FileSystemPath& path);
    FileSystemVolume(const FileSystemVolume&) = delete;
    FileSystemVolume& operator=(const FileSystemVolume&) = delete;

    const FileSystemPath& Root() const { return root_; }
    bool FreeSpaceInBytes(uint64_t& out) const;

private:
    FileSystemPath root_;
};

class FileSystemUtils {
public:
    static FileSystemPath GetWorkingDirectory();
    static bool IsDirectory(const FileSystemPath& path, bool& isDirectory);
    static bool ChildrenForDirectory(const FileSystemPath& path, std::vector<FileSystemPath>& children);
};

class FileSystemUtilsMac {
public:
    // Sets permission bits without following a link; with recursive, also below a folder. The items
    // are opened without following links and changed through their descriptors, so a link swapped in
    // while the change runs (at the path or below it) is never followed.
    static bool SetMode(const FileSystemPath& path, uint16_t mode, bool recursive);
    // The same walk over a whole tree, with one mode for folders and another for every other item.
    static bool SetModes(const FileSystemPath& path, uint16_t folderMode, uint16_t fileMode);
    // The same for the item named in an opened folder.
    static bool SetModesAt(int folderFd, const std::string& name, uint16_t folderMode, uint16_t fileMode);
    static bool IsCaseSensitive(bool& caseSensitive, const FileSystemPath& path);
};

class MacUtils {
public:
    // True for a folder the desktop shows as one item: a bundle ("X.app" and the like with a
    // "Contents" folder).
    static bool IsFilePackageAtPath(const std::string& path);
};
