// The privileged helper tool's request side on arbitrary bytes, as any local peer may send them: the
// frames read off a socket, and each frame's action document with the checks on its arguments and
// dependencies. Whatever arrives, a frame is within its limit, and what the checks accept stays below
// the folders it must stay below.
#include "outside/helper_tool/HelperToolRequest.h"
#include "platform/LocalSocket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

using namespace tavix::helpertool;

namespace {

// True when path splits on "/" into plain names only (no empty, "." or ".." part).
bool PlainNames(const std::string& path) {
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

void CheckRequest(const std::string& text) {
    CreateProcessRequest request;
    if (ParseCreateProcess(text, request) != 0) return;
    AllowedArguments(request.args);
    for (const Dependency& dependency : request.dependencies) {
        const std::string& destination = dependency.destination;
        if (AllowedDestination(destination, "Install.app") &&
            (!PlainNames(destination) || destination.substr(0, destination.find('/')) == "Install.app"))
            abort();
        const std::string& source = dependency.source;
        if (LiesBelow(source, "/installer") && (source.rfind("/installer/", 0) != 0 || !PlainNames(source.substr(1))))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes as the whole document, and as a stream of frames from a peer.
    CheckRequest(std::string(reinterpret_cast<const char*>(data), size));
    if (size > 1 << 16) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);
    constexpr size_t kLimit = 4096;
    for (;;) {
        std::string frame;
        const auto read = tavix::platform::ReadFrame(fds[0], frame, 0, kLimit);
        if (read != tavix::platform::FrameRead::Ok) break;
        if (frame.size() > kLimit) abort();
        CheckRequest(frame);
    }
    close(fds[0]);
    return 0;
}
