// Whole-file reads and atomic whole-file writes, shared by the readers and writers of the layer and the
// utility library.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace tavix::platform {

// Reads a regular file whole; false for a missing or unreadable file, anything but a regular file
// (a FIFO is never opened for a blocking read), or a file above maxBytes.
bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes = static_cast<size_t>(-1));

// Writes the content to a new temporary file beside the target (mode bits exact) and renames it over
// the target: readers see the old file or the new one, never a part.
bool WriteFileAtomically(const std::string& target, const std::string& content, mode_t mode);

} // namespace tavix::platform
