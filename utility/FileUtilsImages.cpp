// Disk images (attach, detach, listing, the running program's own image, embedded data), library
// versions from binaries and application versions from bundles.
#include "utility/FileUtils.h"

#include "platform/BinarySections.h"
#include "platform/DiskImage.h"
#include "platform/PropertyList.h"
#include "platform/SelfPath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace TavixUtils {

// imageIdentity falls back to this when realpath cannot resolve a path, for example when the path
// does not exist.
std::string StandardisePath(const std::string& path);

namespace {

// The component tag passed to each LibLog call in this file.
constexpr const char* kComponent = "FileUtils";

// The path an image is known by in the listing: its real path when it can be resolved.
std::string imageIdentity(const std::string& path) {
    // realpath writes into a caller buffer of PATH_MAX bytes. MountDmgAtPath runs both the
    // requested image and each listed image through this same function, so a symlink and its
    // target compare equal.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    return StandardisePath(path);
}

// Trailing slashes are stripped first, so "a/b.app/" gives "b.app". A path with no slash is
// returned whole, because npos + 1 wraps to 0. "/" keeps its one character and then yields "".
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p.substr(p.find_last_of('/') + 1);
}

// Compares device and inode, so two spellings of one file, or a hard link to it, match. The result
// is false if either stat fails, for example for a missing file.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A read-only private mapping of a whole file, released on every path.
class MappedFile {
public:
    // Logs the failure of each step with the texts of the version readers.
    bool open(const std::string& path, tavix::Logger* logger) {
        // O_CLOEXEC keeps the descriptor out of programs started through exec.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // On failure fd_ stays -1, so the destructor has nothing to release.
        if (fd_ < 0) {
            LibLog(logger, 50, kComponent, "Error Failed open the dylib %s while getting its version", path.c_str());
            return false;
        }
        struct stat st {};
        // If fstat fails, the descriptor stays open in fd_ and the destructor closes it.
        if (fstat(fd_, &st) != 0) {
            LibLog(logger, 50, kComponent, "Error Failed to fstat file '%s' while getting its version", path.c_str());
            return false;
        }
        size_ = static_cast<size_t>(st.st_size);
        // mmap cannot map zero bytes, so an empty file goes straight to MAP_FAILED and is logged
        // as a mapping failure.
        void* p = size_ ? mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0) : MAP_FAILED;
        if (p == MAP_FAILED) {
            LibLog(logger, 50, kComponent, "Error Failed map the dylib %s while getting its version", path.c_str());
            return false;
        }
        // data_ is set only after a successful mmap, so the destructor unmaps only a real mapping.
        data_ = static_cast<const unsigned char*>(p);
        return true;
    }
    // The destructor handles every point where open can stop: nothing opened, opened but not
    // mapped, or both.
    ~MappedFile() {
        if (data_) munmap(const_cast<unsigned char*>(data_), size_);
        if (fd_ >= 0) close(fd_);
    }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    // -1 means no descriptor is held.
    int fd_ = -1;
    // Null means no mapping is held.
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

// The "CFBundleVersion" of the property list in the given bytes.
bool versionFromPlistBytes(const unsigned char* bytes, size_t size, StringUtils::PackageVersion& version) {
    // The section bytes are copied, so the string does not depend on the mapping after parsing.
    std::string text(reinterpret_cast<const char*>(bytes), size);
    text.resize(strnlen(text.c_str(), text.size()));  // a section may be padded with zeros
    tavix::platform::PlistValue plist;
    // A parse failure, a missing key or a non-string value returns false with version unchanged.
    if (!tavix::platform::ParsePlist(text, plist)) return false;
    const tavix::platform::PlistValue* v = plist.find("CFBundleVersion");
    if (!v || v->type != tavix::platform::PlistValue::String) return false;
    // The result is true as soon as a string value is found; the conversion alone decides what
    // version then holds.
    StringUtils::GetPackageVersionFromPackageVersionString(v->text, version);
    return true;
}

// Looks for the __info_plist section in the __TEXT segment. range.offset is relative to data, so a
// caller reading a slice passes the slice's start. walk, when given, is handed on to
// FindMachOSection; the thin-file path passes nullptr.
bool versionFromMachO(const unsigned char* data, size_t size, StringUtils::PackageVersion& version,
                      tavix::platform::MachOWalk* walk) {
    tavix::platform::ByteRange range;
    return tavix::platform::FindMachOSection(data, size, "__TEXT", "__info_plist", range, walk) &&
           versionFromPlistBytes(data + range.offset, range.size, version);
}

} // namespace

// Attaches the image, named by its resolved path, at the requested mount point; on success this
// call is reported as the mounter. An empty requested mount point gives false even when
// AttachImage returns 0.
bool FileUtils::MountDmgAtPath(const std::string& image, const std::string& requestedMountPoint,
                               std::string& mountPoint, bool& mountedByThisCall, tavix::Logger* logger) {
    if (tavix::platform::AttachImage(imageIdentity(image), requestedMountPoint) == 0) {
        mountPoint = requestedMountPoint;
        mountedByThisCall = true;
        return !requestedMountPoint.empty();
    }
    LibLog(logger, 50, kComponent, "NOTE Failed to mount the package dmg. checking if already mounted...");
    // mountPoint is cleared first, so a search that finds nothing returns false.
    mountPoint.clear();
    // The search for an existing mount runs only when /proc/self/mountinfo is readable.
    if (access("/proc/self/mountinfo", R_OK) != 0) {
        LibLog(logger, 50, kComponent, "Error Failed to find the already mounted location ....");
        return false;
    }
    // wanted is computed once. Each listed image path is resolved the same way, so a link to the
    // image still matches.
    std::string wanted = imageIdentity(image);
    for (const auto& mounted : tavix::platform::ListMountedImages()) {
        if (imageIdentity(mounted.imagePath) != wanted) continue;
        mountPoint = mounted.mountPoint;
        mountedByThisCall = false;
        break;  // only the first matching image is looked at
    }
    return !mountPoint.empty();
}

// The extra unnamed bool is ignored; the call is forwarded unchanged.
bool FileUtils::MountDmgAtPath(const std::string& image, const std::string& requestedMountPoint,
                               std::string& mountPoint, bool, bool& mountedByThisCall, tavix::Logger* logger) {
    return MountDmgAtPath(image, requestedMountPoint, mountPoint, mountedByThisCall, logger);
}

bool FileUtils::UnmountDmgAtPath(const std::string& mountPoint, tavix::Logger* logger) {
    // DetachImage returns 0 on success.
    if (tavix::platform::DetachImage(mountPoint) == 0) return true;
    LibLog(logger, 50, kComponent, "Error Failed to unmount");
    return false;
}

bool FileUtils::GetDmgPathFromMountPath(const std::string& mountPointOrDevice, std::string& imagePath) {
    // An empty argument is rejected before listing; imagePath is left untouched whenever the
    // result is false.
    if (mountPointOrDevice.empty()) return false;
    LibLog(nullptr, 30, kComponent, "DMGMount path is %s ", mountPointOrDevice.c_str());
    for (const auto& mounted : tavix::platform::ListMountedImages()) {
        // The argument matches either a mount point or a device name. Entries with no device are
        // skipped for the device test, and the first match wins.
        if (mounted.mountPoint == mountPointOrDevice || (!mounted.device.empty() && mounted.device == mountPointOrDevice)) {
            imagePath = mounted.imagePath;
            return true;
        }
    }
    return false;
}

bool FileUtils::GetSelfDmgPath(const std::string& sourceFolder, std::string& imagePath, std::string& mountPoint) {
    // Without sourceFolder this is the running bundle's path. With it, the path becomes
    // sourceFolder plus the bundle's own last path component.
    std::string appPath = tavix::platform::SelfBundlePath();
    LibLog(nullptr, 30, kComponent, "getSelfDmgPath sourcePathValue: %s appPath: %s ", sourceFolder.c_str(),
           appPath.c_str());
    if (!sourceFolder.empty()) {
        appPath = sourceFolder;
        AppendPath(appPath, lastComponent(tavix::platform::SelfBundlePath()));
    }
    // The attached images are this platform's removable image volumes; the first that holds the
    // application decides.
    for (const auto& mounted : tavix::platform::ListMountedImages()) {
        std::string folder = mounted.mountPoint;
        // The trailing slash stops "/Volumes/App" from prefix-matching "/Volumes/App 2/X.app".
        if (folder.empty() || folder.back() != '/') folder += "/";
        // A mount holds the application if appPath lies under it by text, or if the entry of the
        // same name at the mount root is the same file by device and inode.
        bool holds = appPath.compare(0, folder.size(), folder) == 0 || sameFile(appPath, folder + lastComponent(appPath));
        if (!holds) continue;
        mountPoint = mounted.mountPoint;
        // Only the first mount that holds the application is tried. mountPoint stays set even when
        // no image path is found for it.
        if (GetDmgPathFromMountPath(mounted.mountPoint, imagePath)) return true;
        break;
    }
    // Every failure path clears imagePath.
    imagePath.clear();
    return false;
}

// Always false; both arguments are ignored.
bool FileUtils::GetMountPathForTranslocatedApp(const std::string&, std::string&) { return false; }

bool FileUtils::GetEmbeddedDataFromDMG(const std::string& image, std::string& out) {
    LibLog(nullptr, 30, kComponent, "Mounted DMG path : %s", image.c_str());
    std::string data;
    // The return is an errno-style code. EINVAL is reported separately from every other failure,
    // and out is untouched on any error.
    int err = tavix::platform::ReadImageEmbeddedData(image, data);
    if (err == EINVAL) {
        LibLog(nullptr, 50, kComponent, "The disk image trailer of %s points outside the file", image.c_str());
        return false;
    }
    if (err != 0) {
        LibLog(nullptr, 50, kComponent, "Unable to read DMG file from path: %s", image.c_str());
        return false;
    }
    // The data is cut at its first NUL, so "abc" followed by zero padding gives "abc".
    auto nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
    out = data;
    return true;
}

bool FileUtils::GetDynamicLibraryVersion(const std::string& path, StringUtils::PackageVersion& version,
                                         tavix::Logger* logger) {
    bool found = false;
    {
        // The mapping lives in an inner block so that it is released before the logging below.
        MappedFile file;
        if (!file.open(path, logger)) return false;
        // magic doubles as a flag: the ELF and thin Mach-O branches set it to 0, so only a fat
        // header reaches the universal reader below.
        uint32_t magic = tavix::platform::LeadingMagic(file.data(), file.size());
        if (magic == tavix::platform::kFatMagic || magic == tavix::platform::kFatMagicSwapped) {
            LibLog(logger, 30, kComponent,
                   "Dynamic library is universal so calling the GetUniversalDynamicLibraryVersion method");
        } else if (tavix::platform::IsElf(file.data(), file.size())) {
            tavix::platform::ByteRange range;
            // For ELF, a section named __info_plist is searched for by name alone.
            found = tavix::platform::FindElfSection(file.data(), file.size(), "__info_plist", range) &&
                    versionFromPlistBytes(file.data() + range.offset, range.size, version);
            magic = 0;
        } else {
            // Anything that is neither fat nor ELF is read as a thin Mach-O; if the section is not
            // found, the result is false.
            found = versionFromMachO(file.data(), file.size(), version, nullptr);
            magic = 0;
        }
        // The universal reader maps the file again on its own. This mapping is still held during
        // that call, because its destructor runs only as the return leaves the block.
        if (magic) return GetUniversalDynamicLibraryVersion(path, version, logger);
    }
    if (found) {
        LibLog(logger, 30, kComponent, "Version for the dylib %s successfully obtained", path.c_str());
        return true;
    }
    LibLog(logger, 50, kComponent, "Error Failed to get the dylib %s  version", path.c_str());
    return false;
}

bool FileUtils::GetUniversalDynamicLibraryVersion(const std::string& path, StringUtils::PackageVersion& version,
                                                  tavix::Logger* logger) {
    MappedFile file;
    if (!file.open(path, logger)) return false;
    tavix::platform::ByteRange slice;
    bool found = false;
    // Only the first slice of the universal file is read. If no slice is found, found stays false
    // and the failure is logged.
    if (tavix::platform::FirstFatSlice(file.data(), file.size(), slice)) {
        // slice.offset counts from the start of the file, and slice.size bounds every read below.
        const unsigned char* data = file.data() + slice.offset;
        uint32_t magic = tavix::platform::LeadingMagic(data, slice.size);
        // The slice must start with the 64-bit Mach-O magic; anything else is logged in hex and
        // rejected.
        if (magic != tavix::platform::kMachOMagic64) {
            LibLog(logger, 50, kComponent, "magic value of dylib not matched %x", magic);
            return false;
        }
        tavix::platform::MachOWalk walk;
        found = versionFromMachO(data, slice.size, version, &walk);
        // walk records the load commands and segments passed over, and they are logged whether or
        // not a version was found.
        for (uint32_t cmd : walk.commands) LibLog(logger, 30, kComponent, "Type of load command 0x%x", cmd);
        for (const auto& [name, sections] : walk.segments)
            LibLog(logger, 30, kComponent, "Segment loaded: %s and it contains sections: %d", name.c_str(),
                   static_cast<int>(sections));
    }
    if (found) {
        LibLog(logger, 30, kComponent, "Version for the dylib %s successfully obtained", path.c_str());
        return true;
    }
    LibLog(logger, 50, kComponent, "Error Failed to get the dylib %s  version", path.c_str());
    return false;
}

// Reads CFBundleShortVersionString from the bundle's Contents/Info.plist; the binary readers above
// read CFBundleVersion instead. version is untouched on false.
bool FileUtils::getApplicationVersion(const std::string& bundlePath, std::string& version) {
    std::string plistPath = bundlePath;
    // Fails if the path cannot be joined or the plist does not exist, before any parsing.
    if (!AppendPath(plistPath, "/Contents/Info.plist") || !PathExists(plistPath)) return false;
    tavix::platform::PlistValue plist;
    // The root of the plist must be a dictionary.
    if (!tavix::platform::ReadPlistFile(plistPath, plist) || plist.type != tavix::platform::PlistValue::Dictionary)
        return false;
    const tavix::platform::PlistValue* v = plist.find("CFBundleShortVersionString");
    if (!v || v->type != tavix::platform::PlistValue::String) return false;
    version = v->text;
    return true;
}

} // namespace TavixUtils
