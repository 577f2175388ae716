/*
 * Connects to Unix-domain stream sockets and exchanges length-prefixed frames over them. ReadFrame
 * reads the 4-byte header and then the body through one helper that waits with WaitReadable before
 * each recv, so a single deadline covers the whole frame. WriteFrame sends header and body from
 * one buffer. PeerCredentials reads the kernel's record of the connected peer.
 */
#include "platform/LocalSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavix::platform {
namespace {

// Waits until fd is readable; false on time-out (errno ETIMEDOUT) or failure.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, bool limited) {
    for (;;) {
        int waitMs = -1;
        if (limited) {
            // The remaining time is recomputed on each pass, so a poll interrupted by a signal
            // (EINTR) or returning 0 does not extend the deadline; the next pass sees no time left
            // and reports ETIMEDOUT.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            waitMs = static_cast<int>(left);
        }
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, waitMs);
        // Readiness includes a hang-up, which the caller then sees as recv returning 0.
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

} // namespace

int ConnectLocalSocket(const std::string& path) {
    sockaddr_un address{};
    // An empty path is refused as well. Rejecting a size equal to sun_path keeps room for the
    // terminating NUL copied below.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved around close so that the caller sees the connect failure.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool WriteFrame(int fd, const std::string& text) {
    if (text.size() > 0xFFFFFFFFu) return false;
    uint32_t length = htonl(static_cast<uint32_t>(text.size()));
    // The header is the length in network byte order, so "hi" goes out as the bytes 00 00 00 02
    // 'h' 'i'. A single buffer lets one loop handle partial sends.
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += text;
    size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error (EPIPE) instead of SIGPIPE.
        ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

FrameRead ReadFrame(int fd, std::string& text, int timeoutMs, size_t maxBytes) {
    const bool limited = timeoutMs >= 0;
    // With no limit the deadline is never consulted, because WaitReadable then polls without a
    // time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    auto readExactly = [&](char* into, size_t size, bool first) -> FrameRead {
        size_t done = 0;
        while (done < size) {
            if (!WaitReadable(fd, deadline, limited)) return errno == ETIMEDOUT ? FrameRead::TimedOut : FrameRead::Failed;
            ssize_t n = recv(fd, into + done, size - done, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return FrameRead::Failed;
            // The result is Closed only when the peer shuts down before any header byte; an end of
            // stream inside a frame is Failed.
            if (n == 0) return first && done == 0 ? FrameRead::Closed : FrameRead::Failed;
            done += static_cast<size_t>(n);
        }
        return FrameRead::Ok;
    };
    uint32_t length = 0;
    FrameRead rc = readExactly(reinterpret_cast<char*>(&length), sizeof length, true);
    if (rc != FrameRead::Ok) return rc;
    length = ntohl(length);
    // The length is checked before text is resized, so an oversized header neither allocates nor
    // touches text. A zero length leaves text empty and returns Ok.
    if (length > maxBytes) return FrameRead::TooLong;
    text.assign(length, '\0');
    return length ? readExactly(text.data(), length, false) : FrameRead::Ok;
}

bool PeerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the credentials the peer had when the connection was made.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return false;
    pid = credentials.pid;
    uid = credentials.uid;
    gid = credentials.gid;
    return true;
}

} // namespace tavix::platform
