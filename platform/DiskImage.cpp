/*
 * Reads and writes the trailer that locates an image's embedded data, lists attached images from
 * the mount table, and attaches and detaches images. AttachImage refuses an image
 * ListMountedImages already reports, creates the mount point, then tries a loop-device mount when
 * running as root, falling back to spawning squashfuse. DetachImage tries umount2 and, on EPERM,
 * spawns fusermount3 or fusermount. The file-local helpers supply the byte-order conversion,
 * complete positional reads, program lookup and folder creation these need.
 */
#include "platform/DiskImage.h"

#include "platform/PlatformLog.h"
#include "platform/PlatformSettings.h"
#include "platform/Spawn.h"
#include "platform/Volumes.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace tavix::platform {

namespace {

// Most significant byte first: the bytes 00 00 00 00 00 00 01 00 give 256.
uint64_t readBE64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Inverse of readBE64, filling from p[7] backwards: 256 puts 01 in p[6] and 00 everywhere else.
void writeBE64(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

// Repeats pread until all bytes arrive, retrying on EINTR and after short reads. It returns false
// on an error or on end of file (n == 0) before size bytes, so a truncated file fails.
bool preadAll(int fd, void* buf, size_t size, off_t offset) {
    char* p = static_cast<char*>(buf);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// An unopenable file yields an empty string, which ListMountedImages treats as no backing file.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// Looks only in this fixed folder list, in order, not in PATH; the first executable match wins,
// and an empty string means none.
std::string findProgram(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string candidate = std::string(dir) + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Creates each prefix that ends before a '/', then the whole path; "/a/b" creates "/a" and then
// "/a/b". Existing folders (EEXIST) are accepted. The final stat returns ENOTDIR when a non-folder
// sits at the path, else 0 or errno.
int makeFolders(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        // Only an empty path produces an empty prefix; it is skipped and the loop ends.
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Takes a free loop device from /dev/loop-control, binds the image to it read-only with autoclear,
// and mounts it as squashfs. Another process can claim the free device between the query and the
// configure, so up to 16 attempts are made while the result stays EBUSY.
int attachWithLoop(const std::string& image, const std::string& mountPoint) {
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) return errno;
    int imageFd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (imageFd < 0) {
        int err = errno;
        close(ctl);
        return err;
    }
    // Starting at EBUSY makes the loop run at least once.
    int result = EBUSY;
    for (int attempt = 0; attempt < 16 && result == EBUSY; ++attempt) {
        int number = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (number < 0) {
            result = errno;
            break;
        }
        std::string device = "/dev/loop" + std::to_string(number);
        int loopFd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (loopFd < 0) {
            result = errno;
            break;
        }
        loop_config config {};
        config.fd = static_cast<__u32>(imageFd);
        config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        // The config is zeroed and at most LO_NAME_SIZE - 1 bytes are copied, so the name keeps a
        // terminating NUL.
        strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        if (ioctl(loopFd, LOOP_CONFIGURE, &config) != 0) {
            result = errno;
            if (result == EINVAL || result == ENOTTY) {
                // Kernels before 5.8: the two-step setup.
                loop_info64 info = config.info;
                if (ioctl(loopFd, LOOP_SET_FD, imageFd) == 0) {
                    result = ioctl(loopFd, LOOP_SET_STATUS64, &info) == 0 ? 0 : errno;
                    // A failed status call unbinds the image again so the device is not left
                    // attached.
                    if (result) ioctl(loopFd, LOOP_CLR_FD, 0);
                } else {
                    result = errno;
                }
            }
            // For an error other than EBUSY, the continue still re-tests the loop condition, which
            // then ends the loop and returns that error.
            if (result) {
                close(loopFd);
                continue;  // EBUSY: someone took it first, try the next free one
            }
        }
        result = mount(device.c_str(), mountPoint.c_str(), "squashfs", MS_RDONLY | MS_NODEV | MS_NOSUID, nullptr) == 0
                     ? 0
                     : errno;
        // A failed mount releases the loop device rather than leaving it bound to the image.
        if (result) ioctl(loopFd, LOOP_CLR_FD, 0);
        close(loopFd);  // with autoclear the device is freed when the mount goes away
        if (result == EBUSY) result = EIO;  // not a loop race: do not retry
    }
    // The loop device holds its own reference to the backing file, so closing these descriptors
    // does not detach it.
    close(imageFd);
    close(ctl);
    return result;
}

// squashfuse mounts and then returns, and it gets up to 60 s. Results: ENOSYS when it is not
// installed, the spawn error when it cannot start, and EIO with its error output logged when it
// fails or does not exit normally.
int attachWithFuse(const std::string& image, const std::string& mountPoint) {
    std::string program = findProgram("squashfuse");
    if (program.empty()) return ENOSYS;
    std::vector<std::string> args;
    // The image path as the file system's name makes the mount findable in the mount table.
    if (image.find_first_of(",\\") == std::string::npos) args = {"-o", "fsname=" + image + ",subtype=squashfuse"};
    args.push_back(image);
    args.push_back(mountPoint);
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Null;
    options.stderrMode = SpawnOptions::Stream::Capture;
    options.timeoutMs = 60000;
    SpawnResult result;
    if (!Spawn(program, args, options, result)) return result.error;
    if (!result.exited || result.exitCode != 0) {
        Log(40, "DiskImage", "squashfuse could not attach %s: %s", image.c_str(), result.errorOutput.c_str());
        return EIO;
    }
    return 0;
}

} // namespace

// limit is where the trailer starts; `len > limit - off` is the overflow-free form of off + len >
// limit. Example: fileSize 1536 gives limit 1024; off 1000 with len 24 passes, with len 25 fails.
// The 64 MiB cap applies as well.
bool ParseImageTrailer(const unsigned char* trailer, size_t trailerSize, uint64_t fileSize, uint64_t& offset,
                       uint64_t& length) {
    if (!trailer || trailerSize < kImageTrailerSize || fileSize < kImageTrailerSize) return false;
    uint64_t off = readBE64(trailer + kImageTrailerOffsetField);
    uint64_t len = readBE64(trailer + kImageTrailerLengthField);
    uint64_t limit = fileSize - kImageTrailerSize;
    if (off > limit || len > limit - off || len > kMaxEmbeddedDataBytes) return false;
    offset = off;
    length = len;
    return true;
}

int ReadImageEmbeddedData(const std::string& image, std::string& data) {
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    // A folder or device has no trailer to read, so anything but a regular file is EINVAL.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL;
    }
    unsigned char trailer[kImageTrailerSize];
    uint64_t offset = 0, length = 0;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kImageTrailerSize || !preadAll(fd, trailer, sizeof trailer, static_cast<off_t>(size - kImageTrailerSize)) ||
        !ParseImageTrailer(trailer, sizeof trailer, size, offset, length)) {
        close(fd);
        return EINVAL;
    }
    std::string text(static_cast<size_t>(length), '\0');
    // A zero length skips the read and yields empty data.
    bool ok = length == 0 || preadAll(fd, text.data(), text.size(), static_cast<off_t>(offset));
    close(fd);
    if (!ok) return EIO;
    // `data` is replaced only after a full read, so it is untouched on any failure.
    data.swap(text);
    return 0;
}

// The data goes at the current end of the file, so the offset field is the file size before the
// append. Example: a 4096-byte image with 100 bytes of data gets offset 4096 and length 100, and
// grows to 4708 bytes.
int AppendImageTrailer(const std::string& image, const std::string& data) {
    int fd = open(image.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    unsigned char trailer[kImageTrailerSize] = {};
    memcpy(trailer, "koly", 4);
    writeBE64(trailer + kImageTrailerOffsetField, static_cast<uint64_t>(st.st_size));
    writeBE64(trailer + kImageTrailerLengthField, data.size());
    // Data and trailer travel in one buffer through a single write loop, in that order.
    std::string block = data + std::string(reinterpret_cast<char*>(trailer), sizeof trailer);
    size_t done = 0;
    while (done < block.size()) {
        ssize_t n = write(fd, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write ends the loop instead of spinning, and is reported as EIO.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    int err = done == block.size() ? 0 : EIO;
    // A close error is reported only when the writes themselves succeeded.
    if (close(fd) != 0 && !err) err = errno;
    return err;
}

// For a loop-backed squashfs mount, the backing file comes from sysfs: source "/dev/loop3" gives
// "loop3", read from /sys/block/loop3/loop/backing_file. A squashfuse mount's source is the image
// path set through fsname, taken only when it is absolute.
std::vector<MountedImage> ListMountedImages() {
    std::vector<MountedImage> images;
    for (const auto& e : ReadMountTable()) {
        if (e.fsType == "squashfs" && e.source.rfind("/dev/loop", 0) == 0) {
            std::string name = e.source.substr(5);  // "loopN"
            std::string backing = firstLine("/sys/block/" + name + "/loop/backing_file");
            if (!backing.empty()) images.push_back({backing, e.mountPoint, e.source});
        } else if (e.fsType == "fuse.squashfuse" && !e.source.empty() && e.source[0] == '/') {
            images.push_back({e.source, e.mountPoint, ""});
        }
    }
    return images;
}

int AttachImage(const std::string& image, const std::string& mountPoint) {
    if (image.empty() || mountPoint.empty()) return EINVAL;
    struct stat st {};
    if (stat(image.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // An image is attached once; a second attach is refused, as the listing already names its mount.
    char resolved[PATH_MAX];
    // The resolved path is compared with the listing; when realpath fails, the path as given is
    // used.
    std::string identity = realpath(image.c_str(), resolved) ? resolved : image;
    for (const auto& mounted : ListMountedImages())
        if (mounted.imagePath == identity) return EBUSY;
    if (int err = makeFolders(mountPoint)) return err;
    // "disk_image_attach=fuse" makes even a root process use squashfuse (machines without loop devices).
    bool fuseOnly = PlatformSettings::instance().get("disk_image_attach") == "fuse";
    // Only root can use loop devices. A loop failure is logged and falls through to squashfuse,
    // which is also the only route for other users.
    if (geteuid() == 0 && !fuseOnly) {
        int err = attachWithLoop(image, mountPoint);
        if (err == 0) return 0;
        Log(30, "DiskImage", "Loop attach of %s failed (%s); trying squashfuse", image.c_str(), strerror(err));
    }
    return attachWithFuse(image, mountPoint);
}

int DetachImage(const std::string& mountPoint) {
    if (mountPoint.empty()) return EINVAL;
    // UMOUNT_NOFOLLOW refuses a mount point that is a symbolic link.
    if (umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0) return 0;
    int err = errno;
    // Only EPERM, an unprivileged caller, falls back to fusermount, which can unmount the user's
    // own FUSE mounts. Without either program, EPERM is returned.
    if (err != EPERM) return err;
    std::string program = findProgram("fusermount3");
    if (program.empty()) program = findProgram("fusermount");
    if (program.empty()) return err;
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Null;
    options.stderrMode = SpawnOptions::Stream::Null;
    options.timeoutMs = 60000;
    SpawnResult result;
    if (!Spawn(program, {"-u", mountPoint}, options, result)) return result.error;
    return result.exited && result.exitCode == 0 ? 0 : EIO;
}

} // namespace tavix::platform
