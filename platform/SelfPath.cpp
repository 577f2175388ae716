/*
 * Finds the running executable's path and decides from the two folders above it whether it lies in
 * a bundle's "Contents/MacOS" folder. A test override, guarded by a mutex, takes the place of the
 * /proc/self/exe link while it is non-empty, and SelfIsInBundle and SelfBundlePath both read the
 * path through SelfExecutablePath.
 */
#include "platform/SelfPath.h"

#include <limits.h>
#include <unistd.h>

#include <mutex>

namespace tavix::platform {

namespace {
std::mutex gMutex;
std::string gOverride;

// The parent folder: "." for a bare name and "/" for an entry at the root, so "/opt/X.app" gives
// "/opt".
std::string dirOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

void SetSelfExecutablePathForTesting(const std::string& path) {
    std::lock_guard<std::mutex> lock(gMutex);
    gOverride = path;
}

std::string SelfExecutablePath() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gOverride.empty()) return gOverride;
    }
    char buf[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the string is built from the returned length; a path
    // longer than PATH_MAX comes back cut short.
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool SelfIsInBundle() {
    std::string exe = SelfExecutablePath();
    if (exe.empty()) return false;
    std::string macos = dirOf(exe);
    std::string contents = dirOf(macos);
    // "/Contents/MacOS/Install" is refused because no bundle folder lies above "/Contents".
    return baseOf(macos) == "MacOS" && baseOf(contents) == "Contents" && contents != "/Contents";
}

std::string SelfBundlePath() {
    std::string exe = SelfExecutablePath();
    if (exe.empty()) return {};
    // Three levels up from "/opt/X.app/Contents/MacOS/Install" gives "/opt/X.app"; a bare tool at
    // "/opt/bin/tool" gives "/opt/bin".
    if (SelfIsInBundle()) return dirOf(dirOf(dirOf(exe)));
    return dirOf(exe);
}

} // namespace tavix::platform
