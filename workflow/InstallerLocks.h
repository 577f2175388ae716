// Taking the machine-wide installer locks of the parent instance and probing the other installers'
// keys (WorkflowManager holds the lock objects and knows the keys and the key file).
//
// Lock error codes: 81 one of our locks is taken, or another installer's desktop-application, Ferrow
// or KS lock is held; 82 the ZRM lock is held. No lock here ever waits.
#pragma once

#include "utility/NativeLock.h"

#include <string>

namespace orlex::workflow {

constexpr int kLockErrorInstallerRunning = 81;
constexpr int kLockErrorZRMRunning = 82;

// Probes the other installers' keys in their fixed order (19791198, 2097308744, 1724655217 as
// mutexes, then 8744545 as a 255-slot NativeLock) on the key file. 0 when none is held; otherwise 81
// or 82 with the log text of the first held one in `what`. Takes nothing.
int ProbeOtherInstallers(const std::string& keyFile, std::string& what);

// Takes the bootstrapper mutex, then the Brek lock, then probes the others; logs each step (component
// "WorkflowManager"). 0 with both held; 81/82 with neither held (what was taken is given back).
int AcquireInstallerLocks(TavixUtils::SystemLevelMutex& bootstrapper, TavixUtils::NativeLock& brek,
                          const std::string& keyFile);

// Gives both back, logging a failure of each.
void ReleaseInstallerLocks(TavixUtils::SystemLevelMutex& bootstrapper, TavixUtils::NativeLock& brek);

} // namespace orlex::workflow
