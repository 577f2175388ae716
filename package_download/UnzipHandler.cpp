/*
 * Extracts a ZIP archive below a destination folder: names that are absolute or hold ".." are
 * refused, folders are opened part by part from the destination's descriptor without following
 * links, and each file is written under an exclusive temporary name, renamed into place once
 * whole. unzipTo runs unzipFile over every entry, keeping the destination and last folder open,
 * and makes the recorded symbolic links at the end. A file's local record may not overlap another,
 * and outputLimit_ caps the bytes a run writes. LZMA2 entries are decoded while streaming;
 * "__MACOSX/" forks become extended attributes. A callback hears each entry's start, progress and
 * end.
 */
#include "package_download/UnzipHandler.h"

#include "package_download/AppleDoubleFile.h"
#include "package_download/LZMAHelper.h"
#include "package_download/ZipFileIO.h"
#include "platform/FdGuard.h"
#include "platform/PlatformSettings.h"
#include "utility/Logger.h"
#include "utility/StringUtils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr const char* kComponent = "UnzipHandler";
// Read buffer for unzipFile calls with useCentralBuffer and for LZMA input; allocated once in the
// constructor and freed in the destructor.
constexpr size_t kCentralBufferSize = 262144;
// Size of the chunk buffer extractData makes on first use when the central buffer is not asked
// for.
constexpr size_t kChunkSize = 65536;
constexpr size_t kLinkChunkSize = 65535;
// Link targets longer than this are refused; reading stops at most one chunk past it.
constexpr size_t kMaxLinkTarget = 4096;
// Added to an LZMA entry's declared size for the decoder's buffer and the memory-limit check: a
// 100000-byte entry asks for 165536.
constexpr size_t kLzmaSlack = 65536;
// Resource-fork data above 256 MiB is refused before it is read into memory.
constexpr uint64_t kMaxResourceForkFile = 256ull << 20;
constexpr const char* kResourceForkFolder = "__MACOSX/";
// mkostemp replaces the six X's; the 24 bytes with the terminator fit the 32-byte buffer in
// extractResourceFork.
constexpr const char* kTempTemplate = "/tmp/olxzip.temp.XXXXXX";
// Temporary entry files are this prefix plus 12 random characters, made in the entry's own folder
// so the commit is a rename within one folder.
constexpr const char* kTempPrefix = ".unzip-part.";

// Answers 0, carry on, to every event; with it callback_ is never null, since setCallback ignores
// a null callback.
ZLibCallbackAction ContinueAlways(ZLibCBData*) {
    return 0;
}

// The components of a relative path, without empty and "." ones.
std::vector<std::string> Components(const std::string& path) {
    // Example: "a//./b/" gives {"a","b"}; ".." is kept, and an empty path gives no parts. The loop
    // runs while start <= size so the last segment, without a trailing slash, is taken too.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    return parts;
}

// True when any component is exactly "..": "a/../b" yes, "a/..b" and "..." no; the length check
// keeps longer parts that start with ".." from matching.
bool HasDotDot(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) {
            return true;
        }
        start = slash + 1;
    }
    return false;
}

// Writes the whole buffer: a short write continues where it stopped, EINTR retries, and a write of
// zero bytes or any other error ends with false.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

using tavix::platform::FdGuard;

// Maps an AppleDouble entry to the file it describes: "__MACOSX/dir/._f" gives "dir/f" and
// "__MACOSX/._f" gives "f". The name must start with the folder, not end with "/", and its last
// part must be "._" plus at least one character.
bool IsResourceForkName(const std::string& name, std::string& targetRelative) {
    size_t prefix = std::strlen(kResourceForkFolder);
    if (name.compare(0, prefix, kResourceForkFolder) != 0 || name.back() == '/') {
        return false;
    }
    size_t slash = name.rfind('/');
    std::string last = name.substr(slash + 1);
    if (last.size() < 3 || last[0] != '.' || last[1] != '_') {
        return false;
    }
    // slash > prefix only when a folder sits between "__MACOSX/" and the last part; for
    // "__MACOSX/._f" the slash is at 8 and the prefix length is 9.
    std::string folder = slash > prefix ? name.substr(prefix, slash - prefix) : std::string();
    targetRelative = folder.empty() ? last.substr(2) : folder + "/" + last.substr(2);
    return true;
}

} // namespace

namespace {

// A byte count from the platform settings; the default when the key is missing or holds no positive number.
uint64_t LimitSetting(const char* key, uint64_t fallback) {
    // Missing keys read as 0, so 0 and negative values both give the fallback.
    long long value = tavix::platform::PlatformSettings::instance().getInt(key, 0);
    return value > 0 ? static_cast<uint64_t>(value) : fallback;
}

} // namespace

UnzipHandler::UnzipHandler(const char* archivePath) : callback_(ContinueAlways) {
    // Limits are read once here; a later settings change takes a new handler.
    memoryLimit_ = LimitSetting("extract_max_memory", kDefaultMemoryLimit);
    outputLimit_ = LimitSetting("extract_max_output", kDefaultOutputLimit);
    // May be null; unzipFile then refuses the entries that need it with kErrorMemory rather than
    // failing here.
    centralBuffer_ = static_cast<unsigned char*>(std::malloc(kCentralBufferSize));
    if (archivePath != nullptr) {
        // A failed open leaves zip_ null and lastError_ set; the constructor itself reports
        // nothing.
        openZip(archivePath);
    }
}

UnzipHandler::~UnzipHandler() {
    closeCurrentArchive();
    std::free(centralBuffer_);
    std::free(chunkBuffer_);
}

void UnzipHandler::log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TavixUtils::LibLogV(logger_, level, kComponent, format, args);
    va_end(args);
}

void UnzipHandler::forgetArchiveState() {
    // Record starts belong to one archive and written_ to one run, so both are dropped with the
    // archive.
    recordStarts_.clear();
    recordStartsLoaded_ = false;
    written_ = 0;
}

bool UnzipHandler::closeCurrentArchive() {
    forgetArchiveState();
    if (zip_ == nullptr) {
        return false;
    }
    // Any entry left open by a failed read is closed before the archive.
    unzCloseCurrentFile(zip_);
    int result = unzCloseBuffered(zip_);
    zip_ = nullptr;
    return result == UNZ_OK;
}

bool UnzipHandler::openZip(const char* path) {
    return openArchive(path, false);
}

bool UnzipHandler::openArchive(const char* path, bool growing) {
    closeCurrentArchive();
    lastError_ = kErrorNone;
    if (path == nullptr) {
        return false;
    }
    // With growing set (openZip2) the reader gets writtenCheck_, for an archive that is still
    // being written; otherwise an empty check.
    zip_ = unzOpenBuffered(path, growing, growing ? writtenCheck_ : ZipWrittenCheck{});
    if (zip_ == nullptr) {
        log(tavix::ERROR, "Failed to open zip file %s", path);
        lastError_ = UNZ_BADZIPFILE;
        return false;
    }
    // The default destination is the archive path without what follows its last dot, cut to fit
    // defaultDestination_: "/d/pkg.zip" gives "/d/pkg".
    std::string destination(path);
    size_t dot = destination.rfind('.');
    if (dot != std::string::npos) {
        destination.resize(dot);
    }
    if (destination.size() > sizeof defaultDestination_ - 1) {
        destination.resize(sizeof defaultDestination_ - 1);
    }
    std::memcpy(defaultDestination_, destination.c_str(), destination.size() + 1);
    return true;
}

bool UnzipHandler::openZip2(const char* path) {
    return openArchive(path, true);
}

bool UnzipHandler::closeZip() {
    return closeCurrentArchive();
}

void UnzipHandler::setCallback(ZLibCallback callback, void* userData) {
    // A null callback keeps the current one, but the user data is replaced in every case.
    if (callback != nullptr) {
        callback_ = callback;
    }
    callbackData_.userData = userData;
}

ZLibCallbackAction UnzipHandler::notify(int32_t kind, uint64_t bytes, const std::string& entryName,
                                        const std::string& outputPath, bool isFolder) {
    // Kinds used in this file: 1 entry start, 2 bytes written, 3 entry finished or link made. The
    // name pointers are valid only during the call and are cleared after it.
    callbackData_.kind = kind;
    callbackData_.bytes = bytes;
    callbackData_.entryName = entryName.c_str();
    callbackData_.outputPath = outputPath.c_str();
    callbackData_.isFolder = isFolder;
    ZLibCallbackAction answer = callback_(&callbackData_);
    callbackData_.entryName = nullptr;
    callbackData_.outputPath = nullptr;
    return answer;
}

// ---- Names ----

bool UnzipHandler::isSafeEntryName(const std::string& name) {
    // Trailing slashes go first, so "dir/" is judged as "dir"; refused are empty names, absolute
    // ones, any ".." part and names made only of "." and empty parts such as "./".
    std::string trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    if (trimmed.empty() || trimmed.front() == '/' || HasDotDot(trimmed)) {
        return false;
    }
    return !Components(trimmed).empty();
}

bool UnzipHandler::isSafeLinkTarget(const std::string& linkName, const std::string& target) {
    // Absolute targets and ones holding a NUL byte are refused outright.
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) {
        return false;
    }
    std::vector<std::string> linkParts = Components(linkName);
    if (linkParts.empty()) {
        return false;
    }
    // depth is how many folders the link sits below the destination; every ".." climbs one and
    // must come before any named part. For link "a/b/l" (depth 2), "../../x" passes while
    // "../../../x" and "x/../y" fail.
    long depth = static_cast<long>(linkParts.size()) - 1;
    bool named = false;
    for (const std::string& part : Components(target)) {
        if (part == "..") {
            if (named || --depth < 0) {
                return false;
            }
        } else {
            named = true;
        }
    }
    return true;
}

// ---- Folders ----

bool UnzipHandler::createFolder(const char* path) {
    // Used for the destination and whole paths: it goes by path, so links among the leading parts
    // are followed, unlike walkFolders; only a ".." part is refused.
    if (path == nullptr || *path == '\0') {
        return false;
    }
    std::string text(path);
    // Trailing slashes are cut, but "/" itself is kept.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    if (HasDotDot(text)) {
        log(tavix::ERROR, "Refusing folder path with a '..' component: %s", path);
        return false;
    }
    return createFolderTries(text);
}

bool UnzipHandler::createFolderTries(const std::string& path) {
    // Parents are made first, by recursion on the part before the last slash. An existing entry
    // counts only when lstat sees a folder, so a link to a folder fails.
    if (path.empty()) {
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return true;
    }
    if (!createFolderTries(path.substr(0, slash))) {
        return false;
    }
    int error = 0;
    // Up to timing_.tries attempts, timing_.delayMs apart; EEXIST with a folder now there counts
    // as success.
    for (int attempt = 1; attempt <= timing_.tries; ++attempt) {
        if (::mkdir(path.c_str(), 0775) == 0) {
            return true;
        }
        error = errno;
        if (error == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return true; // made by someone else meanwhile
        }
        if (attempt < timing_.tries) {
            log(tavix::TRACE, "Failed to create directory: %s with code %s",
                path.c_str(), StringUtils::GetLastErrorString(error).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(timing_.delayMs));
        }
    }
    log(tavix::WARN, "Failed to create directory after %d retry attempts: %s with code %s", timing_.tries,
        path.c_str(), StringUtils::GetLastErrorString(error).c_str());
    return false;
}

bool UnzipHandler::createFilePath(const char* filePath) {
    if (filePath == nullptr) {
        return false;
    }
    std::string path(filePath);
    // A path without a slash has no folder to make and gives false.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    return createFolder(path.substr(0, slash).c_str());
}

bool UnzipHandler::setAttribute(const char* path, uint64_t mode) {
    // 0 and kEntryMode mean no mode to apply and give false; otherwise only the 0777 permission
    // bits are set, on the path itself and not on what a link there points to.
    if (path == nullptr || mode == 0 || mode == kEntryMode) {
        return false;
    }
    if ((mode & S_IFMT) == S_IFLNK) {
        // Links carry no permission bits of their own here; there is nothing to apply.
        return true;
    }
    return ::fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode & 0777), AT_SYMLINK_NOFOLLOW) == 0;
}

int UnzipHandler::openDestination(const std::string& destination) {
    // O_NOFOLLOW and O_DIRECTORY make a destination that is a link, or not a folder, fail here
    // with -1 and kErrorFileSystem.
    int fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log(tavix::ERROR, "Failed to open destination folder '%s'. %s",
            destination.c_str(), StringUtils::GetLastErrorString(errno).c_str());
        lastError_ = kErrorFileSystem;
    }
    return fd;
}

// Opens the folder reached by the first `count` parts below rootFd, one part at a time and never
// following a link; missing folders are made (0775) when create is set.
int UnzipHandler::walkFolders(int rootFd, const std::vector<std::string>& parts, size_t count, bool create) {
    // Works on a dup of rootFd so the caller's descriptor stays open; the returned descriptor is
    // the caller's to close. With count 0 it is a copy of rootFd.
    FdGuard current(::dup(rootFd));
    if (current.get() < 0) {
        lastError_ = kErrorFileSystem;
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only a missing part is made; any other open error falls to the checks below.
        if (next < 0 && errno == ENOENT && create) {
            int error = 0;
            bool made = false;
            for (int attempt = 1; attempt <= timing_.tries && !made; ++attempt) {
                if (::mkdirat(current.get(), part.c_str(), 0775) == 0) {
                    made = true;
                    break;
                }
                error = errno;
                if (error == EEXIST) {
                    made = true; // made by someone else meanwhile; checked when opened below
                    break;
                }
                if (attempt < timing_.tries) {
                    log(tavix::TRACE, "Failed to create directory: %s with code %s", part.c_str(),
                        StringUtils::GetLastErrorString(error).c_str());
                    std::this_thread::sleep_for(std::chrono::milliseconds(timing_.delayMs));
                }
            }
            if (!made) {
                log(tavix::WARN, "Failed to create directory after %d retry attempts: %s with code %s",
                    timing_.tries, part.c_str(), StringUtils::GetLastErrorString(error).c_str());
                lastError_ = kErrorFileSystem;
                return -1;
            }
            // The reopen with O_NOFOLLOW is what rejects a link that appeared in place of the
            // folder.
            next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int error = errno;
            // ELOOP (a link, refused by O_NOFOLLOW) or ENOTDIR (a file) in the path marks the
            // entry as kErrorUnsafeEntry rather than a file-system error.
            if (error == ELOOP || error == ENOTDIR) {
                log(tavix::ERROR, "Refusing to write through '%s': it is a link or not a folder", part.c_str());
                lastError_ = kErrorUnsafeEntry;
            } else {
                log(tavix::ERROR, "Failed to open folder '%s'. %s",
                    part.c_str(), StringUtils::GetLastErrorString(error).c_str());
                lastError_ = kErrorFileSystem;
            }
            return -1;
        }
        // reset closes the folder above, so at most two descriptors are held during the walk.
        current.reset(next);
    }
    return current.release();
}

bool UnzipHandler::createEntryFolder(const char* destination, const char* relativeFolder, uint64_t mode) {
    // Makes one relative folder below the destination, walking it part by part, and sets its
    // permission bits unless mode is 0 or kEntryMode; a fchmod failure does not change the result.
    if (destination == nullptr || relativeFolder == nullptr || !isSafeEntryName(relativeFolder) ||
        !createFolder(destination)) {
        return false;
    }
    FdGuard root(openDestination(destination));
    if (root.get() < 0) {
        return false;
    }
    std::vector<std::string> parts = Components(relativeFolder);
    FdGuard folder(walkFolders(root.get(), parts, parts.size(), true));
    if (folder.get() < 0) {
        return false;
    }
    if (mode != 0 && mode != kEntryMode) {
        ::fchmod(folder.get(), static_cast<mode_t>(mode & 0777));
    }
    return true;
}

namespace {

// Removes what sits at `leaf` in parentFd when it is a FIFO, socket or device (or, with `links`, a
// symbolic link), without opening it. True when something was removed.
bool RemoveSpecialFile(int parentFd, const std::string& leaf, bool links) {
    // extractResourceFork calls this with links false, so a link stays and makes the later
    // O_NOFOLLOW open fail.
    struct stat st {};
    return ::fstatat(parentFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
           !S_ISDIR(st.st_mode) && (links || !S_ISLNK(st.st_mode)) && ::unlinkat(parentFd, leaf.c_str(), 0) == 0;
}

} // namespace

// A file entry's output: a fresh file under a temporary name in the entry's folder (created exclusively,
// so nothing already there is ever opened), renamed over the entry's name by commit; removed when it is
// not committed (a failed or stopped entry, or the owner going first).
class UnzipHandler::EntryFile {
public:
    explicit EntryFile(int folderFd) : folderFd_(folderFd) {}
    ~EntryFile() { discard(); }
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;

    // False with errno set.
    bool create() {
        // Up to 100 random names; only EEXIST tries another, any other error returns at once with
        // its errno.
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = TempName();
            // O_EXCL with O_NOFOLLOW means an existing file or link of that name is never opened.
            int fd = ::openat(folderFd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_.reset(fd);
                return true;
            }
            int error = errno;
            name_.clear();
            if (error != EEXIST) {
                errno = error;
                return false;
            }
        }
        errno = EEXIST;
        return false;
    }
    int fd() const { return fd_.get(); }
    // Closes the file and renames it over leaf: whatever is there (a file, a link, a FIFO) is replaced,
    // never followed or opened; a folder there stays and the entry fails. False with errno set.
    bool commit(const std::string& leaf) {
        // close's result is checked as well, since it can report a write error; on any failure the
        // temporary file is removed and errno kept for the caller's log.
        if (::close(fd_.release()) != 0 || ::renameat(folderFd_, name_.c_str(), folderFd_, leaf.c_str()) != 0) {
            int error = errno;
            discard();
            errno = error;
            return false;
        }
        // An empty name_ tells discard and the destructor that the file now is the entry's and
        // must stay.
        name_.clear();
        return true;
    }
    void discard() {
        // Can run any number of times: after a commit or a first discard name_ is empty and
        // nothing is removed.
        fd_.reset();
        if (!name_.empty()) {
            ::unlinkat(folderFd_, name_.c_str(), 0);
            name_.clear();
        }
    }

private:
    static std::string TempName() {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        // The generator is made once per thread, so threads never share its state.
        thread_local std::mt19937_64 random(SeedOfThisThread());
        std::string name = kTempPrefix;
        // One 64-bit draw gives all 12 base-36 characters: 36^12 is about 4.7e18, below 2^64, so
        // each character comes from the draw's bits.
        uint64_t bits = random();
        for (int i = 0; i < 12; ++i, bits /= 36) {
            name += kLetters[bits % 36];
        }
        return name;
    }
    static uint64_t SeedOfThisThread() {
        uint64_t seed = 0;
        // Falls back to the clock when getrandom cannot fill all 8 bytes without blocking; the
        // thread id and process id are mixed in so threads and processes seeded alike still
        // differ.
        if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        return seed ^ std::hash<std::thread::id>()(std::this_thread::get_id()) ^ static_cast<uint64_t>(::getpid());
    }

    int folderFd_; // owned by the caller, outlives this
    FdGuard fd_;
    std::string name_; // set while the temporary file exists
};

// Where an entry's data goes: its file, or the data sink.
struct UnzipHandler::Output {
    int fd = -1;
    UnzipDataSink* sink = nullptr;
    // A sink, when set, takes the data in place of the file descriptor.
    bool write(const unsigned char* data, size_t size) {
        return sink != nullptr ? sink->write(data, size) : WriteAll(fd, data, size);
    }
};

// The folder of a file entry (its name's parts but the last), opened below rootFd without following a
// link; made when missing. During unzipTo the last one stays open for the next entry in it.
int UnzipHandler::entryFolder(int rootFd, const std::vector<std::string>& parts, FdGuard& owned) {
    // parts must not be empty; the folder is every part but the last.
    size_t count = parts.size() - 1;
    // Outside unzipTo the folder is opened fresh and owned by the caller through owned; within a
    // run it is cached on the handler.
    if (runRoot_.get() < 0) {
        owned.reset(walkFolders(rootFd, parts, count, true));
        return owned.get();
    }
    // The key is the folder's parts joined with "/": "a/b/f1" then "a/b/f2" open a/b once, and
    // "a/c/f3" then opens a/c and closes a/b.
    std::string key;
    for (size_t i = 0; i < count; ++i) {
        key += parts[i];
        key += '/';
    }
    if (runFolder_.get() < 0 || key != runFolderKey_) {
        runFolder_.reset(walkFolders(rootFd, parts, count, true));
        runFolderKey_ = key;
    }
    return runFolder_.get();
}

// ---- Entries ----

bool UnzipHandler::gotoFirstFile(const char* extension) {
    if (zip_ == nullptr || unzGoToFirstFile(zip_) != UNZ_OK) {
        return false;
    }
    // A null or empty extension matches every entry; otherwise the first entry is tested before
    // moving on.
    if (extension == nullptr || *extension == '\0' || namesMatch(extension)) {
        return true;
    }
    return gotoNextFile(extension);
}

bool UnzipHandler::gotoNextFile(const char* extension) {
    if (zip_ == nullptr) {
        return false;
    }
    while (unzGoToNextFile(zip_) == UNZ_OK) {
        if (extension == nullptr || *extension == '\0' || namesMatch(extension)) {
            return true;
        }
    }
    return false;
}

bool UnzipHandler::namesMatch(const char* extension) {
    UZ_FileInfo info;
    if (!getFileInfo(&info)) {
        return false;
    }
    // Compared without case to the text after the last dot: "pkg.ZIP" matches "zip", and a name
    // without a dot matches nothing.
    const char* dot = std::strrchr(info.name, '.');
    return dot != nullptr && strcasecmp(dot + 1, extension) == 0;
}

bool UnzipHandler::getFileInfo(UZ_FileInfo* info) {
    if (zip_ == nullptr || info == nullptr) {
        return false;
    }
    *info = UZ_FileInfo{};
    unz_file_info64 fileInfo{};
    unz_file_info64_internal2 internal{};
    // One byte is kept back so the name can always be terminated below.
    if (unzGetCurrentFileInfo2(zip_, &fileInfo, &internal, info->name, sizeof info->name - 1, nullptr, 0,
                               info->comment, sizeof info->comment) != UNZ_OK) {
        return false;
    }
    info->name[sizeof info->name - 1] = '\0';
    info->comment[sizeof info->comment - 1] = '\0';
    info->versionMadeBy = fileInfo.version;
    info->versionNeeded = fileInfo.version_needed;
    info->flags = fileInfo.flag;
    info->compressionMethod = fileInfo.compression_method;
    info->dosDate = fileInfo.dosDate;
    info->crc = fileInfo.crc;
    info->compressedSize = fileInfo.compressed_size;
    info->uncompressedSize = fileInfo.uncompressed_size;
    info->internalAttributes = fileInfo.internal_fa;
    // The Unix mode lives in the high 16 bits of the external attributes.
    info->unixMode = fileInfo.external_fa >> 16;
    info->localHeaderOffset = internal.offset_curfile;
    // Backslashes become slashes before the folder test, so "dir\" is taken as the folder "dir/".
    for (char* c = info->name; *c != '\0'; ++c) {
        if (*c == '\\') {
            *c = '/';
        }
    }
    size_t length = std::strlen(info->name);
    info->isFolder = length > 0 && info->name[length - 1] == '/';
    return true;
}

bool UnzipHandler::gotoFile(uint64_t centralPosition, uint64_t entryNumber) {
    if (zip_ == nullptr) {
        return false;
    }
    // A position saved with getFileOffset returns to the same entry.
    unz64_file_pos position{centralPosition, entryNumber};
    return unzGoToFilePos64(zip_, &position) == UNZ_OK;
}

bool UnzipHandler::getFileOffset(uint64_t* centralPosition, uint64_t* entryNumber) {
    if (zip_ == nullptr || centralPosition == nullptr || entryNumber == nullptr) {
        return false;
    }
    unz64_file_pos position{};
    if (unzGetFilePos64(zip_, &position) != UNZ_OK) {
        return false;
    }
    *centralPosition = position.pos_in_zip_directory;
    *entryNumber = position.num_of_file;
    return true;
}

uint64_t UnzipHandler::getcentralOffset() {
    ZPOS64_T offset = 0;
    if (zip_ == nullptr || unzGetCentralDirOffset(zip_, &offset) != UNZ_OK) {
        return 0;
    }
    return offset;
}

bool UnzipHandler::getEntryEndOffset(uint64_t* endOffset) {
    UZ_FileInfo info;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    if (endOffset == nullptr || !getFileInfo(&info) ||
        unzReadLocalHeaderLengths(zip_, info.localHeaderOffset, &nameLength, &extraLength) != UNZ_OK) {
        return false;
    }
    uint64_t descriptor = 0;
    // Bit 3 of the flags means a data descriptor follows the data: 16 bytes, or 24 when either
    // size needs 64 bits.
    if ((info.flags & 8) != 0) {
        descriptor = info.compressedSize >= 0xFFFFFFFFull || info.uncompressedSize >= 0xFFFFFFFFull ? 24 : 16;
    }
    *endOffset = info.localHeaderOffset + 30 + nameLength + extraLength + info.compressedSize + descriptor;
    return true;
}

// ---- Limits and record checks ----

bool UnzipHandler::outputFits(uint64_t bytes, const std::string& entryName) {
    // Checked as two comparisons so bytes + written never overflows: with a limit of 100 and 70
    // written, 30 fits and 31 does not.
    if (bytes <= outputLimit_ && written_ <= outputLimit_ - bytes) {
        return true;
    }
    log(tavix::ERROR, "Refusing %s: the extraction would write more than its limit of %llu bytes", entryName.c_str(),
        static_cast<unsigned long long>(outputLimit_));
    lastError_ = kErrorOutputLimit;
    return false;
}

bool UnzipHandler::reserveOutput(uint64_t bytes, const std::string& entryName) {
    if (!outputFits(bytes, entryName)) {
        return false;
    }
    // Counts the bytes only once they fit; outputFits alone checks a declared size without
    // counting it.
    written_ += bytes;
    return true;
}

// The reader stops at the end of an entry's data without checking the CRC when the data ended before
// the declared size: the byte count decides.
bool UnzipHandler::checkReadSize(uint64_t read, const UZ_FileInfo& info) {
    if (read == info.uncompressedSize) {
        return true;
    }
    log(tavix::ERROR, "The data of %s ends after %llu of its %llu bytes", info.name,
        static_cast<unsigned long long>(read), static_cast<unsigned long long>(info.uncompressedSize));
    lastError_ = kErrorSize;
    return false;
}

// Reads where every entry's local record and the central directory start.
bool UnzipHandler::loadRecordStarts() {
    // Cached until forgetArchiveState, so the central directory is read once per archive.
    if (recordStartsLoaded_) {
        return true;
    }
    std::vector<uint64_t> starts;
    ZPOS64_T central = 0;
    if (unzGetLocalHeaderOffsets(zip_, &starts) != UNZ_OK || unzGetCentralDirOffset(zip_, &central) != UNZ_OK) {
        return false;
    }
    // The central directory's start is added so the last entry's record has an end to be checked
    // against.
    starts.push_back(central);
    // Sorted so equal_range can find an entry's start and the next start after it.
    std::sort(starts.begin(), starts.end());
    recordStarts_ = std::move(starts);
    recordStartsLoaded_ = true;
    return true;
}

// The current entry's local record (header, name, extra field, data) must end before the next record
// starts, and no other entry may share its start.
bool UnzipHandler::checkEntryRecord(const UZ_FileInfo& info) {
    if (!loadRecordStarts()) {
        log(tavix::ERROR, "Failed to read the central directory for %s", info.name);
        lastError_ = UNZ_BADZIPFILE;
        return false;
    }
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    if (unzReadLocalHeaderLengths(zip_, info.localHeaderOffset, &nameLength, &extraLength) != UNZ_OK) {
        log(tavix::ERROR, "Failed to read the local header of %s", info.name);
        lastError_ = UNZ_BADZIPFILE;
        return false;
    }
    // [first, last) are the starts equal to this entry's; exactly one is allowed, and last then
    // points at the next record.
    auto [first, last] = std::equal_range(recordStarts_.begin(), recordStarts_.end(), info.localHeaderOffset);
    uint64_t headerEnd = info.localHeaderOffset + 30 + nameLength + extraLength;
    // The second test refuses a compressed size so large that headerEnd plus it would wrap around.
    bool overlaps = last - first != 1 || info.compressedSize > UINT64_MAX - headerEnd;
    if (!overlaps && last != recordStarts_.end()) {
        // Example: starts {0, 120, 900}, entry at 0 with a 10-byte name, no extra, 80 compressed:
        // 30 + 10 + 80 = 120 ends at the next start and passes; 81 compressed bytes would overlap.
        overlaps = headerEnd + info.compressedSize > *last;
    }
    if (overlaps) {
        log(tavix::ERROR, "Refusing %s: its local record overlaps another record of the archive", info.name);
        lastError_ = kErrorOverlap;
        return false;
    }
    return true;
}

// ---- Extraction ----

bool UnzipHandler::unzip(bool flatten) {
    if (zip_ == nullptr) {
        return false;
    }
    // The default destination, with each entry's own mode.
    return unzipTo(defaultDestination_, flatten, kEntryMode);
}

bool UnzipHandler::unzip(const char* archivePath, const char* destination, bool flatten, uint64_t mode) {
    closeCurrentArchive();
    if (!openZip(archivePath)) {
        return false;
    }
    // Read after openZip, so a null destination means the default derived from this archive's
    // path.
    std::string target = destination != nullptr ? destination : defaultDestination_;
    bool result = unzipTo(target.c_str(), flatten, mode);
    closeZip();
    return result;
}

bool UnzipHandler::unzipTo(const char* destination, bool flatten, uint64_t mode) {
    lastError_ = kErrorNone;
    if (zip_ == nullptr) {
        return false;
    }
    // The output limit counts per run.
    written_ = 0;
    if (destination == nullptr || !createFolder(destination)) {
        log(tavix::ERROR, "Folder creation failed: %s", destination == nullptr ? "(null)" : destination);
        lastError_ = kErrorFileSystem;
        return false;
    }
    unz_global_info64 global{};
    // An archive without entries is refused as bad.
    if (unzGetGlobalInfo64(zip_, &global) != UNZ_OK || global.number_entry < 1) {
        log(tavix::ERROR, "Failed to get file count.");
        lastError_ = UNZ_BADZIPFILE;
        return false;
    }
    if (unzGoToFirstFile(zip_) != UNZ_OK) {
        log(tavix::ERROR, "Failed to go to First File.");
        lastError_ = UNZ_BADZIPFILE;
        return false;
    }
    deferredLinks_.clear();
    // The destination and the folder of the last file stay open for the run (one owner: the handler).
    struct RunFolders {
        UnzipHandler& self;
        ~RunFolders() {
            self.runFolder_.reset();
            self.runFolderKey_.clear();
            self.runRoot_.reset();
        }
    } runFolders{*this};
    runRoot_.reset(openDestination(destination));
    if (runRoot_.get() < 0) {
        return false;
    }
    while (true) {
        // The run stops at the first failing entry; entries already written stay.
        if (!unzipFile(destination, flatten, mode, false)) {
            return false;
        }
        int next = unzGoToNextFile(zip_);
        if (next == UNZ_END_OF_LIST_OF_FILE) {
            break;
        }
        if (next != UNZ_OK) {
            // A directory that cannot be read on is damaged: never report the entries seen so far as
            // the whole archive.
            log(tavix::ERROR, "Failed to go to the next file: %d", next);
            lastError_ = next;
            return false;
        }
    }
    // Links are made only after every entry is written, so no entry's folder walk meets a link
    // from the archive. A callback answer of 1 stops making the rest, but the run still counts as
    // a success.
    for (const auto& [path, link] : deferredLinks_) {
        createLink(path, link);
        if (notify(3, 0, link.entryName, path, false) == 1) {
            break;
        }
    }
    deferredLinks_.clear();
    return true;
}

// Makes the recorded links without callbacks and keeps the list.
bool UnzipHandler::handleSymlinks() {
    for (const auto& [path, link] : deferredLinks_) {
        createLink(path, link);
    }
    return true;
}

bool UnzipHandler::createLink(const std::string& outputPath, const DeferredLink& link) {
    // The path is walked again from the destination, as the run's descriptors may be closed by
    // now; recordLink already checked the name, so parts is not empty.
    FdGuard root(openDestination(link.destination));
    if (root.get() < 0) {
        return false;
    }
    std::vector<std::string> parts = Components(link.relativePath);
    FdGuard parent(walkFolders(root.get(), parts, parts.size() - 1, true));
    if (parent.get() < 0) {
        log(tavix::WARN, "Failed to create link %s", outputPath.c_str());
        return false;
    }
    const std::string& leaf = parts.back();
    if (::symlinkat(link.target.c_str(), parent.get(), leaf.c_str()) != 0) {
        struct stat st {};
        int error = errno;
        // Only a link already at the leaf is replaced; a file or folder there makes the link fail.
        bool replaced = error == EEXIST && ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode) && ::unlinkat(parent.get(), leaf.c_str(), 0) == 0 &&
                        ::symlinkat(link.target.c_str(), parent.get(), leaf.c_str()) == 0;
        if (!replaced) {
            log(tavix::WARN, "Failed to create link %s -> %s. %s", outputPath.c_str(), link.target.c_str(),
                StringUtils::GetLastErrorString(error).c_str());
            return false;
        }
    }
    // Links carry no permission bits of their own here (see setAttribute).
    return true;
}

bool UnzipHandler::unzipFile(const char* destinationArg, bool flatten, uint64_t mode, bool useCentralBuffer) {
    lastError_ = kErrorNone;
    if (zip_ == nullptr) {
        return false;
    }
    // LZMA entries (zipEntryMode_ 1) always read through the central buffer.
    if ((useCentralBuffer || zipEntryMode_ == 1) && centralBuffer_ == nullptr) {
        log(tavix::ERROR, "Central buffer has not been allocated.");
        lastError_ = kErrorMemory;
        return false;
    }
    std::string destination = destinationArg != nullptr ? destinationArg : defaultDestination_;
    // In a run the destination was already made and opened; alone, it is made here and opened
    // below.
    bool inRun = runRoot_.get() >= 0; // unzipTo made and opened the destination
    if (!inRun && !createFolder(destination.c_str())) {
        log(tavix::ERROR, "Failed to create destinationFolder '%s'.  %s", destination.c_str(),
            StringUtils::GetLastErrorString(errno).c_str());
        lastError_ = kErrorFileSystem;
        return false;
    }
    UZ_FileInfo info;
    if (!getFileInfo(&info)) {
        log(tavix::ERROR, "Failed to read the entry information in %s", destination.c_str());
        lastError_ = UNZ_BADZIPFILE;
        return false;
    }
    std::string entryName = info.name;
    std::string name = entryName;
    if (flatten) {
        // Flattening keeps the last part only: "a/b/c.txt" becomes "c.txt", and "dir/" becomes "".
        size_t slash = name.rfind('/');
        if (slash != std::string::npos) {
            name = name.substr(slash + 1);
        }
    }
    std::string outputPath = destination;
    if (!outputPath.empty() && outputPath.back() != '/') {
        outputPath += '/';
    }
    outputPath += name;
    // kEntryMode means each entry's own mode from the archive.
    uint64_t effectiveMode = mode == kEntryMode ? info.unixMode : mode;
    // The mode, not the name, decides a link; a link whose name ends in "/" still counts as a
    // link.
    bool isLink = (info.unixMode & S_IFMT) == S_IFLNK;
    bool isFolder = info.isFolder && !isLink;

    // A folder entry that names no folder below the destination (a flattened "dir/", "./") is the
    // destination itself.
    if (isFolder && (name.empty() || (name.front() != '/' && !HasDotDot(name) && Components(name).empty()))) {
        return notify(3, 0, entryName, outputPath, true) != 1;
    }
    if (!isSafeEntryName(name)) {
        log(tavix::ERROR, "Refusing entry '%s': its name leaves the destination", entryName.c_str());
        lastError_ = kErrorUnsafeEntry;
        return false;
    }

    // Folders read no data, so only file and link records are checked for overlap.
    if (!isFolder && !checkEntryRecord(info)) {
        return false;
    }

    // Alone, the handler opens its own destination descriptor, closed when the entry is done.
    FdGuard ownedRoot(inRun ? -1 : openDestination(destination));
    int rootFd = inRun ? runRoot_.get() : ownedRoot.get();
    if (rootFd < 0) {
        return false;
    }
    std::vector<std::string> parts = Components(name);

    if (isLink) {
        return recordLink(rootFd, destination, name, outputPath, info, effectiveMode);
    }

    std::string resourceTarget;
    bool resourceFork = IsResourceForkName(name, resourceTarget);
    // Files under "__MACOSX/" that are not "._" entries are skipped as a success, with no callback
    // and no output.
    if (!isFolder && !resourceFork && name.compare(0, std::strlen(kResourceForkFolder), kResourceForkFolder) == 0) {
        log(tavix::DEBUG, "Skipping '%s': not a resource-fork entry", entryName.c_str());
        return true;
    }

    if (isFolder) {
        FdGuard folder(walkFolders(rootFd, parts, parts.size(), true));
        if (folder.get() < 0) {
            log(tavix::ERROR, "Failed to CreateFilePath: %s. %s",
                outputPath.c_str(), StringUtils::GetLastErrorString(errno).c_str());
            return false;
        }
        // A fchmod failure is ignored; the folder still counts as made.
        if (effectiveMode != 0 && effectiveMode != kEntryMode) {
            ::fchmod(folder.get(), static_cast<mode_t>(effectiveMode & 0777));
        }
        if (notify(3, 0, entryName, outputPath, true) == 1) {
            lastError_ = kErrorCallback;
            return false;
        }
        return true;
    }

    if (resourceFork) {
        return extractResourceFork(rootFd, info, resourceTarget);
    }

    FdGuard ownedFolder;
    int folderFd = -1;
    // With a data sink the data never reaches disk, so no folder is opened.
    if (dataSink_ == nullptr) {
        folderFd = entryFolder(rootFd, parts, ownedFolder);
        if (folderFd < 0) {
            log(tavix::ERROR, "Failed to CreateFilePath: %s. %s",
                outputPath.c_str(), StringUtils::GetLastErrorString(errno).c_str());
            return false;
        }
    }
    // Answer 1 stops the run with kErrorCallback, 2 skips this entry as a success, anything else
    // goes on.
    ZLibCallbackAction answer = notify(1, 0, entryName, outputPath, false);
    if (answer == 1) {
        lastError_ = kErrorCallback;
        return false;
    }
    if (answer == 2) {
        return true;
    }
    // The declared size is checked up front; extractData still counts the bytes really written.
    // LZMA entries check their declared size while decoding.
    if ((zipEntryMode_ == 0 || zipEntryMode_ == -1) && !outputFits(info.uncompressedSize, entryName)) {
        return false;
    }
    Output out;
    out.sink = dataSink_;
    if (dataSink_ != nullptr) {
        bool ok = extractData(out, info, outputPath, effectiveMode, useCentralBuffer);
        // The end event is sent whatever the result.
        notify(3, 0, entryName, outputPath, false);
        return ok;
    }
    EntryFile file(folderFd);
    if (!createEntryFile(file, outputPath)) {
        return false;
    }
    out.fd = file.fd();
    bool ok = extractData(out, info, outputPath, effectiveMode, useCentralBuffer);
    // The temporary file is renamed over the entry's last name part only when every byte arrived
    // and the CRC matched.
    if (ok && !file.commit(parts.back())) {
        int error = errno;
        log(tavix::ERROR, "Failed to put %s in place. %s", outputPath.c_str(),
            StringUtils::GetLastErrorString(error).c_str());
        lastError_ = kErrorFileSystem;
        ok = false;
    }
    // After a commit this does nothing; after a failure it removes the temporary file.
    file.discard(); // a failed entry leaves no file
    notify(3, 0, entryName, outputPath, false);
    return ok;
}

// Makes the entry's temporary file, retried as the folder creation is.
bool UnzipHandler::createEntryFile(EntryFile& file, const std::string& outputPath) {
    int error = 0;
    // Same retry as folder creation: timing_.tries attempts, timing_.delayMs apart.
    for (int attempt = 1; attempt <= timing_.tries; ++attempt) {
        if (file.create()) {
            return true;
        }
        error = errno;
        if (attempt < timing_.tries) {
            log(tavix::TRACE, "Failed to open file : %s with code %s",
                outputPath.c_str(), StringUtils::GetLastErrorString(error).c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(timing_.delayMs));
        }
    }
    log(tavix::WARN, "Cannot open file '%s' after all retries for writing: %s", outputPath.c_str(),
        StringUtils::GetLastErrorString(error).c_str());
    lastError_ = kErrorFileSystem;
    return false;
}

bool UnzipHandler::recordLink(int rootFd, const std::string& destination, const std::string& name,
                              const std::string& outputPath, const UZ_FileInfo& info, uint64_t effectiveMode) {
    const std::string entryName = info.name;
    // The folders above the link are made now, though the link itself is made after the run.
    std::vector<std::string> parts = Components(name);
    FdGuard parent(walkFolders(rootFd, parts, parts.size() - 1, true));
    if (parent.get() < 0) {
        log(tavix::ERROR, "Failed to CreateFilePath: %s", outputPath.c_str());
        return false;
    }
    if (unzOpenCurrentFilePassword(zip_, password_) != UNZ_OK) {
        log(tavix::ERROR, "Failed to unzOpenCurrentFilePassword: %s", entryName.c_str());
        lastError_ = UNZ_BADZIPFILE;
        return false;
    }
    std::string target;
    std::vector<char> chunk(kLinkChunkSize);
    int read = 0;
    // The entry's data is the target text; reading ends at the entry's end, at an error, or once
    // more than kMaxLinkTarget bytes are held.
    while ((read = unzReadCurrentFile(zip_, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
        target.append(chunk.data(), static_cast<size_t>(read));
        if (target.size() > kMaxLinkTarget) {
            break;
        }
    }
    // Closed before the checks so no return leaves the entry open; its CRC result is used only
    // after the size checks.
    int closed = unzCloseCurrentFile(zip_);
    if (read < 0) {
        log(tavix::ERROR, "Failed to read the link entry %s: %d", entryName.c_str(), read);
        lastError_ = read;
        return false;
    }
    if (target.size() > kMaxLinkTarget) {
        log(tavix::ERROR, "Refusing link '%s': its target is too long", entryName.c_str());
        lastError_ = kErrorUnsafeEntry;
        return false;
    }
    // A target shorter than the declared size is refused here, as the CRC result does not catch
    // that case.
    if (!checkReadSize(target.size(), info)) {
        return false;
    }
    if (closed == UNZ_CRCERROR) {
        log(tavix::ERROR, "CRC mismatch in %s", entryName.c_str());
        lastError_ = UNZ_CRCERROR;
        return false;
    }
    // Checked against the name after flattening, the place the link will really be made.
    if (!isSafeLinkTarget(name, target)) {
        log(tavix::ERROR, "Refusing link '%s' -> '%s': it points outside the destination", entryName.c_str(),
            target.c_str());
        lastError_ = kErrorUnsafeEntry;
        return false;
    }
    DeferredLink link;
    link.target = target;
    link.entryName = entryName;
    link.mode = effectiveMode;
    link.destination = destination;
    link.relativePath = name;
    deferredLinks_.emplace(outputPath, std::move(link)); // an earlier record for the path stays
    return true;
}

bool UnzipHandler::extractResourceFork(int rootFd, const UZ_FileInfo& info, const std::string& targetRelative) {
    const std::string entryName = info.name;
    // The file the attributes belong to must itself stay below the destination.
    if (!isSafeEntryName(targetRelative)) {
        log(tavix::ERROR, "Refusing entry '%s': its name leaves the destination", entryName.c_str());
        lastError_ = kErrorUnsafeEntry;
        return false;
    }
    // The file the data belongs to; made empty when the archive does not hold it (yet).
    std::vector<std::string> parts = Components(targetRelative);
    FdGuard parent(walkFolders(rootFd, parts, parts.size() - 1, true));
    if (parent.get() < 0) {
        return false;
    }
    // A FIFO, socket or device there is replaced by the empty file, never opened; a link is refused.
    RemoveSpecialFile(parent.get(), parts.back(), false);
    // O_NONBLOCK keeps the open from waiting if a FIFO appears there after the removal; O_NOFOLLOW
    // makes a link fail with ELOOP.
    FdGuard target(::openat(parent.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (target.get() < 0 && errno == ENOENT) {
        // O_EXCL: if something appeared meanwhile, this open fails and the reopen below judges
        // whatever is there.
        int made = ::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0666);
        if (made >= 0) {
            ::close(made);
        }
        target.reset(::openat(parent.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    struct stat targetStat {};
    // Only a regular file or a folder may take the attributes; anything else is refused as if it
    // existed.
    if (target.get() >= 0 && (::fstat(target.get(), &targetStat) != 0 ||
                              !(S_ISREG(targetStat.st_mode) || S_ISDIR(targetStat.st_mode)))) {
        target.reset();
        errno = EEXIST;
    }
    if (target.get() < 0) {
        log(tavix::ERROR, "Failed to open the file of resource-fork entry %s. %s", entryName.c_str(),
            StringUtils::GetLastErrorString(errno).c_str());
        // ELOOP comes from O_NOFOLLOW meeting a link.
        lastError_ = errno == ELOOP ? kErrorUnsafeEntry : kErrorFileSystem;
        return false;
    }

    // The temporary file is always made with mkstemp (exclusive creation); a name-only variant would
    // open a race on the shared temporary folder.
    char tempPath[32];
    std::strcpy(tempPath, kTempTemplate);
    int tempFd = ::mkostemp(tempPath, O_CLOEXEC);
    if (tempFd < 0) {
        log(tavix::ERROR, "Failed to create temp file: %s", kTempTemplate);
        lastError_ = kErrorFileSystem;
        return false;
    }
    // The read descriptor is opened before tempFd is closed; applyResourceFork reads through it,
    // and a failed open reaches it as -1 and fails there.
    FdGuard reader(::open(tempPath, O_RDONLY | O_CLOEXEC));
    // The declared size is checked against the output limit before anything is decompressed; mode
    // 0 leaves the temporary file's mode alone.
    bool written = outputFits(info.uncompressedSize, entryName);
    if (written) {
        Output out;
        out.fd = tempFd;
        written = extractData(out, info, tempPath, 0, false);
        ::close(tempFd);
        notify(3, 0, entryName, tempPath, false);
    } else {
        ::close(tempFd);
    }
    bool result = written;
    if (written) {
        result = applyResourceFork(reader.get(), target.get(), entryName);
    }
    ::unlink(tempPath);
    return result;
}

bool UnzipHandler::applyResourceFork(int tempFd, int targetFd, const std::string& entryName) {
    struct stat st {};
    // The whole file is read into memory, so its size is capped first; a 300 MiB fork is refused
    // here.
    if (tempFd < 0 || ::fstat(tempFd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxResourceForkFile) {
        log(tavix::ERROR, "Failed to read the resource-fork data of %s", entryName.c_str());
        lastError_ = kErrorFileSystem;
        return false;
    }
    std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        // pread at the running offset; a read of 0 bytes, the file shorter than fstat said, counts
        // as failure.
        ssize_t got = ::pread(tempFd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (got <= 0) {
            log(tavix::ERROR, "Failed to read the resource-fork data of %s", entryName.c_str());
            lastError_ = kErrorFileSystem;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    AppleDoubleFile file;
    if (!file.parse(data)) {
        log(tavix::ERROR, "Resource-fork entry %s holds no valid AppleDouble data", entryName.c_str());
        lastError_ = kErrorFormat;
        return false;
    }
    int failed = 0;
    int dropped = 0;
    // failed receives the error of the attribute that could not be set; dropped counts those the
    // file system cannot hold, which only warns.
    if (!file.applyTo(targetFd, failed, dropped)) {
        log(tavix::ERROR, "Failed to set the extended attributes of %s. %s", entryName.c_str(),
            StringUtils::GetLastErrorString(failed).c_str());
        lastError_ = kErrorFileSystem;
        return false;
    }
    if (dropped > 0) {
        log(tavix::WARN, "The file system cannot hold %d extended attribute(s) of %s; they were left out", dropped,
            entryName.c_str());
    }
    return true;
}

// Writes the current entry's data into out, then finishes the entry: mode, entry close with its CRC
// check. True when the data is whole and right.
bool UnzipHandler::extractData(Output& out, const UZ_FileInfo& info, const std::string& outputPath,
                               uint64_t effectiveMode, bool useCentralBuffer) {
    const std::string entryName = info.name;
    if (unzOpenCurrentFilePassword(zip_, password_) != UNZ_OK) {
        log(tavix::ERROR, "Failed to unzOpenCurrentFilePassword: %s", entryName.c_str());
        lastError_ = UNZ_BADZIPFILE;
        return false;
    }
    bool ok = true;
    if (zipEntryMode_ == 0 || zipEntryMode_ == -1) {
        unsigned char* buffer = centralBuffer_;
        size_t size = kCentralBufferSize;
        if (!useCentralBuffer) {
            // The chunk buffer is made on first use and kept until the destructor.
            if (chunkBuffer_ == nullptr) {
                chunkBuffer_ = static_cast<unsigned char*>(std::malloc(kChunkSize));
            }
            buffer = chunkBuffer_;
            size = kChunkSize;
        }
        if (buffer == nullptr) {
            log(tavix::ERROR, "Failed to allocate a read buffer for file %s", entryName.c_str());
            lastError_ = kErrorMemory;
            unzCloseCurrentFile(zip_);
            return false;
        }
        uint64_t total = 0;
        while (true) {
            int read = unzReadCurrentFile(zip_, buffer, static_cast<unsigned>(size));
            if (read == 0) {
                ok = checkReadSize(total, info);
                break;
            }
            if (read < 0) {
                log(tavix::ERROR, "Failed to read %s: %d", entryName.c_str(), read);
                lastError_ = read;
                ok = false;
                break;
            }
            total += static_cast<uint64_t>(read);
            // Each chunk is counted against the output limit before it is written, so a declared
            // size that is too small is still caught.
            if (!reserveOutput(static_cast<uint64_t>(read), entryName)) {
                ok = false;
                break;
            }
            if (!out.write(buffer, static_cast<size_t>(read))) {
                log(tavix::ERROR, "Failed to write %s. %s",
                    outputPath.c_str(), StringUtils::GetLastErrorString(errno).c_str());
                lastError_ = kErrorFileSystem;
                ok = false;
                break;
            }
            // Unlike the start event, any non-zero answer here stops the entry with
            // kErrorCallback.
            if (notify(2, static_cast<uint64_t>(read), entryName, outputPath, false) != 0) {
                lastError_ = kErrorCallback;
                ok = false;
                break;
            }
        }
    } else if (zipEntryMode_ == 1) {
        // -1 means the entry was never decoded; it is closed here, and neither mode nor CRC is
        // looked at.
        int result = decodeLzmaEntry(out, info, outputPath);
        if (result < 0) { // failed before decoding began
            unzCloseCurrentFile(zip_);
            return false;
        }
        ok = result == 1;
    }
    // The mode is set on the still-open file, before it is renamed into place.
    if (ok && out.fd >= 0 && effectiveMode != 0 && effectiveMode != kEntryMode) {
        ::fchmod(out.fd, static_cast<mode_t>(effectiveMode & 0777));
    }
    // Always closed; its CRC result counts only when everything else succeeded, so an earlier
    // error is not overwritten.
    int closed = unzCloseCurrentFile(zip_);
    if (ok && closed == UNZ_CRCERROR) {
        log(tavix::ERROR, "CRC mismatch in %s", entryName.c_str());
        lastError_ = UNZ_CRCERROR;
        ok = false;
    }
    return ok;
}

// Decodes the current LZMA2 entry into out as it streams. -1: failed before decoding (extra field, limits,
// property byte, decoder); 0: failed while decoding or writing; 1: written.
int UnzipHandler::decodeLzmaEntry(Output& out, const UZ_FileInfo& info, const std::string& outputPath) {
    const std::string entryName = info.name;
    // The extra field carries the uncompressed size as decimal text; with a null buffer the call
    // gives the field's length.
    int extraLength = unzGetLocalExtrafield(zip_, nullptr, 0);
    if (extraLength < 1) {
        log(tavix::ERROR, "Failed to get extra local size for file %s", entryName.c_str());
        lastError_ = kErrorFormat;
        return -1;
    }
    // One byte more than the field, zeroed, so the digit scan always stops.
    std::vector<char> extra(static_cast<size_t>(extraLength) + 1, '\0');
    if (unzGetLocalExtrafield(zip_, extra.data(), static_cast<unsigned>(extraLength)) != extraLength) {
        log(tavix::ERROR, "Failed to get extra local size for file %s", entryName.c_str());
        lastError_ = kErrorFormat;
        return -1;
    }
    // The decimal uncompressed size; anything else counts as 0.
    uint64_t size = 0;
    bool tooLarge = false;
    // Digits are read up to the first other byte: "4096" gives 4096, "12ab" gives 12, "x" gives 0.
    // The check stops before size * 10 + 9 could pass UINT64_MAX.
    for (int i = 0; i < extraLength && extra[i] >= '0' && extra[i] <= '9'; ++i) {
        if (size > (UINT64_MAX - 9) / 10) {
            tooLarge = true;
            break;
        }
        size = size * 10 + static_cast<uint64_t>(extra[i] - '0');
    }
    // The decoder needs size plus kLzmaSlack bytes: with a 1 MiB limit (1048576), a declared
    // 983040 fits exactly and 983041 is refused.
    if (!tooLarge && size <= SIZE_MAX - kLzmaSlack && size + kLzmaSlack > memoryLimit_) {
        log(tavix::ERROR, "Refusing %s: its size %llu needs more memory than the limit of %llu bytes",
            entryName.c_str(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(memoryLimit_));
        lastError_ = kErrorMemory;
        return -1;
    }
    // Sizes that cannot be held in size_t with the slack added fail as a memory error.
    if (tooLarge || size > SIZE_MAX - kLzmaSlack) {
        log(tavix::ERROR, "Failed to allocate buffer for file %s of size %lu", entryName.c_str(),
            static_cast<unsigned long>(size));
        log(tavix::ERROR, "Failed memory allocation after sleep also");
        lastError_ = kErrorMemory;
        return -1;
    }
    if (!outputFits(size, entryName)) {
        return -1; // refused before anything is decoded
    }
    // The first byte of the stream is the LZMA2 property byte; it sits at the buffer's start when
    // the decoder is set up.
    if (unzReadCurrentFile(zip_, centralBuffer_, 1) != 1) {
        log(tavix::ERROR, "Failed to read the LZMA2 property byte of %s", entryName.c_str());
        lastError_ = kErrorLzma;
        return -1;
    }
    // Decoded bytes count against the output limit and go out as they come.
    struct Sink {
        UnzipHandler* self;
        Output* out;
        const std::string* entryName;
        bool refused = false; // by the output limit or the output
    } sink{this, &out, &entryName};
    // A lambda with no captures, so it passes as a plain function with the Sink as its context. On
    // false the decoder stops; refused marks the handler's own refusal, whose lastError_ is
    // already set.
    auto take = [](void* context, const unsigned char* data, size_t length) {
        auto* to = static_cast<Sink*>(context);
        if (!to->self->reserveOutput(length, *to->entryName)) {
            to->refused = true;
            return false;
        }
        if (!to->out->write(data, length)) {
            to->self->log(tavix::ERROR, "Failed to write %s. %s", to->entryName->c_str(),
                          StringUtils::GetLastErrorString(errno).c_str());
            to->self->lastError_ = kErrorFileSystem;
            to->refused = true;
            return false;
        }
        return true;
    };
    // Starts at 1 for the property byte: it counts every byte the zip reader gave, to compare with
    // the entry's size as stored in the archive.
    uint64_t read = 1;
    TavixUtils::LZMAHelper decoder;
    if (!decoder.initDecoder(centralBuffer_, size + kLzmaSlack, take, &sink)) {
        log(tavix::ERROR, "Failed to set up the LZMA2 decoder for %s", entryName.c_str());
        lastError_ = kErrorLzma;
        return -1;
    }
    bool ok = true;
    uint64_t total = 0;
    while (true) {
        int chunk = unzReadCurrentFile(zip_, centralBuffer_, static_cast<unsigned>(kCentralBufferSize));
        if (chunk < 0) {
            lastError_ = chunk;
            ok = false;
            break;
        }
        if (chunk == 0) {
            ok = checkReadSize(read, info);
            break;
        }
        read += static_cast<uint64_t>(chunk);
        uint64_t before = total;
        // total is the decoder's running count of decoded bytes; its growth from before is this
        // chunk's progress.
        if (decoder.decodeLZMA2(centralBuffer_, static_cast<size_t>(chunk), &total) != 0) {
            // A refusal by the sink keeps its own, more precise lastError_.
            if (!sink.refused) {
                lastError_ = kErrorLzma;
            }
            ok = false;
            break;
        }
        if (notify(2, total - before, entryName, outputPath, false) != 0) {
            lastError_ = kErrorCallback;
            ok = false;
            break;
        }
    }
    if (ok && !decoder.reachedEnd()) {
        // A stream cut short decodes without complaint up to the cut; only its end marker proves it whole.
        lastError_ = kErrorLzma;
        ok = false;
    }
    if (!ok) {
        log(tavix::ERROR, "some error for file %s", entryName.c_str());
    }
    // The decoder is released on every path once it was set up.
    decoder.exitDecoder();
    return ok ? 1 : 0;
}
