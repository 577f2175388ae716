/*
 * Reruns a root helper instance from a checked copy of its own bundle when the bundle's location
 * is not root's alone. RunHelperFromRootOwnedCopy decides whether that applies. StageBundle then
 * copies the bundle into a PrivateTempFolder, lets the settings file through only with bytes that
 * TrustedSettings accepted, and checks the copy's code. The copy is then spawned with the same
 * arguments, while gCopyPid lets the PassOn handler forward termination signals to it. The folder
 * object outlives the spawn, so the copy is removed only after it has ended.
 */
#include "core/HelperCopy.h"

#include "core/CoreLog.h"
#include "core/PrivateTempFolder.h"
#include "platform/CopyTree.h"
#include "platform/FdGuard.h"
#include "platform/LoadableCode.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "platform/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using orlex::core::CoreLog;

namespace orlex::core {
namespace {

constexpr const char* kComponent = "HelperCopy";

// Zero means there is no running copy; PassOn then does nothing, which also keeps kill from
// receiving 0, a value that would signal the whole process group.
volatile sig_atomic_t gCopyPid = 0;

void PassOn(int signal) {
    if (gCopyPid > 0) kill(static_cast<pid_t>(gCopyPid), signal);
}

// The settings file's bytes when root owns it, it has one link and nobody else may write it.
bool TrustedSettings(const std::string& path, std::string& content) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from blocking the open
    // (S_ISREG rejects it afterwards). The checks run fstat on the open descriptor, so they apply
    // to the very file that is read.
    tavix::platform::FdGuard fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    // One link only, so a hard link to some other file cannot pass as the settings file.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    content.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal, such as one PassOn handles, is retried rather than
        // treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        content.append(buffer, static_cast<size_t>(n));
    }
}

// The copy of bundle in the private folder, checked; empty on failure.
std::string StageBundle(const std::string& bundle, const std::string& folder) {
    if (folder.empty()) return {};
    // For bundle "/Users/u/Downloads/Install.app" and folder "/tmp/X" this gives
    // "/tmp/X/Install.app".
    const std::string copy = folder + "/" + std::filesystem::path(bundle).filename().string();
    std::string failed;
    if (int rc = tavix::platform::CopyItem(bundle, copy, tavix::platform::CopyMode::Create, &failed,
                                           tavix::platform::CopyOwner::Process);
        rc != 0) {
        CoreLog(50, kComponent, "Cannot copy %s: %s (%s)", bundle.c_str(), std::strerror(rc), failed.c_str());
        return {};
    }
    // Only settings this process itself trusts reach the copy.
    const std::string settings = "/Contents/Resources/platform.conf";
    std::string content;
    // Removing whatever settings file was copied along means an untrusted original leaves the copy
    // with none at all.
    unlink((copy + settings).c_str());
    if (TrustedSettings(bundle + settings, content)) {
        std::ofstream out(copy + settings, std::ios::binary | std::ios::trunc);
        out << content;
        // A failed write abandons the copy rather than run it with a partial settings file.
        if (!out.flush()) return {};
        chmod((copy + settings).c_str(), 0644);
    }
    std::string why;
    // The code check runs after the settings file has been replaced, so it judges the copy as it
    // will actually run.
    if (!tavix::platform::CheckLoadableCode(copy, why)) {
        CoreLog(50, kComponent, "The copy of %s is refused: %s", bundle.c_str(), why.c_str());
        return {};
    }
    return copy;
}

} // namespace

bool RunHelperFromRootOwnedCopy(int argc, char** argv, int& exitCode) {
    if (geteuid() != 0 || !tavix::platform::SelfIsInBundle()) return false;
    bool helper = false;
    // 11 is the length of "--pipename="; any argument with that prefix marks this process as a
    // helper instance.
    for (int i = 1; i < argc; ++i) helper = helper || std::strncmp(argv[i], "--pipename=", 11) == 0;
    std::string why;
    if (!helper || tavix::platform::IsSafeCodeLocation(tavix::platform::SelfExecutablePath(), why)) return false;

    const std::string bundle = tavix::platform::SelfBundlePath();
    CoreLog(30, kComponent, "The helper's bundle %s is not root's alone (%s): running a checked copy",
            bundle.c_str(), why.c_str());
    // Set before staging, so every later failure returns true with exit status 1.
    exitCode = 1;
    const PrivateTempFolder folder(kComponent);
    const std::string copy = StageBundle(bundle, folder.path());
    if (copy.empty()) return true;
    struct sigaction passOn{};
    passOn.sa_handler = PassOn;
    sigemptyset(&passOn.sa_mask);
    // The handlers are installed before the spawn, and onStarted records the pid as soon as the
    // copy exists.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &passOn, nullptr);
    tavix::platform::SpawnOptions options;
    options.workingDirectory = "/";
    options.onStarted = [](pid_t pid) { gCopyPid = pid; };
    tavix::platform::SpawnResult result;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // When the spawn fails, or the copy ends without a normal exit, exitCode keeps its value of 1.
    if (!tavix::platform::Spawn(copy + "/Contents/MacOS/Install", args, options, result))
        CoreLog(50, kComponent, "Cannot start the copy: %s", std::strerror(result.error));
    else if (result.exited)
        exitCode = result.exitCode;
    // Cleared so that a signal arriving after the copy ends is not sent to a pid that may have
    // been reused.
    gCopyPid = 0;
    CoreLog(30, kComponent, "The helper's copy ended with %d", exitCode);
    return true;
}

} // namespace orlex::core
