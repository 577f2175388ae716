// Local (Unix-domain) stream sockets carrying framed text: each frame is a 4-byte length in network
// byte order followed by that many bytes. Used between the installer and its privileged helper tool.
//
// Every wait is bounded by a time-out in milliseconds (-1: no limit). Frames longer than maxBytes are
// refused. Descriptors are opened close-on-exec; writes never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace tavix::platform {

// Connects to the socket at path; the descriptor, or -1 with errno set.
int ConnectLocalSocket(const std::string& path);

// Writes one frame; false when the peer is gone or the write fails.
bool WriteFrame(int fd, const std::string& text);

enum class FrameRead { Ok, Closed, TimedOut, Failed, TooLong };
// Reads one frame within timeoutMs.
FrameRead ReadFrame(int fd, std::string& text, int timeoutMs, size_t maxBytes = 1 << 20);

// The credentials of the peer of a connected local socket; false when they cannot be read.
bool PeerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid);

} // namespace tavix::platform
