// The check every piece of outside code passes before this system loads or runs it (engine libraries,
// the crash reporter, a copied program): its code signature must be valid and lead to the trust anchor,
// and a process running as root also requires the file and every folder above it to be owned by root
// and not writable by group or others (a root-owned folder with the sticky bit, such as /tmp, counts as
// safe), so that no other user can swap the code between the check and the load.
#pragma once

#include <string>

namespace tavix::platform {

// True when path may be loaded; otherwise false with the reason in why.
bool CheckLoadableCode(const std::string& path, std::string& why);

// The ownership half of the check (exposed for tests).
bool IsSafeCodeLocation(const std::string& path, std::string& why);

} // namespace tavix::platform
