// Where the running program lies. A program inside a bundle ("X.app/Contents/MacOS/Install") reports the
// bundle folder as its bundle path; a bare tool reports the folder holding it.
#pragma once

#include <string>

namespace tavix::platform {

// The running executable's absolute path (/proc/self/exe); empty when it cannot be read.
std::string SelfExecutablePath();

// The bundle folder when the executable lies in "<bundle>/Contents/MacOS/", else the executable's folder.
std::string SelfBundlePath();

// True when the executable lies in "<bundle>/Contents/MacOS/".
bool SelfIsInBundle();

// In-process tests: pretend the executable lies at this path (empty: the real one again).
void SetSelfExecutablePathForTesting(const std::string& path);

} // namespace tavix::platform
