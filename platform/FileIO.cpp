/*
 * Reads a regular file whole up to a byte limit, and replaces a file atomically. The replace
 * writes a hidden temporary file in the target's folder, sets its mode, syncs it, and renames it
 * over the target.
 */
#include "platform/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tavix::platform {

bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes) {
    // Non-blocking open, then only regular files: a FIFO or device never stalls the reader.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    // Files above the limit are refused before any read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
        close(fd);
        return false;
    }
    std::string data;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        // Checked again while reading, since the file can grow after fstat.
        if (data.size() > maxBytes) {
            ok = false;
            break;
        }
    }
    close(fd);
    // `out` is replaced only on success and left as it was otherwise.
    if (ok) out.swap(data);
    return ok;
}

bool WriteFileAtomically(const std::string& target, const std::string& content, mode_t mode) {
    if (target.empty()) return false;
    auto slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary file lives in the target's folder so rename stays within one file system:
    // "/etc/app.conf" uses "/etc/.app.conf.XXXXXX".
    std::string templ = dir + "/." + base + ".XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; done < content.size();) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // mkostemp creates the file with mode 0600, hence fchmod. fsync puts the content on disk
    // before the name points at it.
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(name.data(), target.c_str()) != 0) ok = false;
    // On any failure the temporary file is removed and the target is left unchanged.
    if (!ok) unlink(name.data());
    return ok;
}

} // namespace tavix::platform
