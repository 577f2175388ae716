// The machine-wide installer locks of the parent instance: the keys shared with the maker's other
// installers, the key file they are derived from, taking our two run locks and probing the others.
//
// Every lock lives on a System V semaphore set derived from a key file and a key (utility/NativeLock.h).
// The key file is the platform setting `installer_lock_key_file` (default "/tmp", the file the other
// installers use); tests and private demo runs point it at a folder of their own so they never touch
// the sets of real installers.
//
// Lock error codes: 81 one of our locks is taken, or another installer's desktop-application, Ferrow
// or KS lock is held; 82 the ZRM lock is held. No lock here ever waits.
#pragma once

#include "utility/NativeLock.h"

#include <string>

namespace orlex::workflow {

constexpr int kBootstrapperLockKey = 36875944;   // SystemLevelMutex, held from state 6 to 37
constexpr int kBrekLockKey = 1133816989;         // NativeLock, 1 slot, held from state 6 to 37
constexpr int kOLVInstallationLockKey = 19791198;  // NativeLock, 1 slot, held around a product operation
constexpr int kFerrowWorkflowKey = 2097308744;   // probed only
constexpr int kKSWorkflowKey = 1724655217;       // probed only
constexpr int kZRMWorkflowKey = 8744545;         // probed only (NativeLock, 255 slots)

constexpr int kLockErrorInstallerRunning = 81;
constexpr int kLockErrorZRMRunning = 82;

// The setting `installer_lock_key_file`; "/tmp" when unset or empty.
std::string InstallerLockKeyFile();

// A one-slot installer NativeLock of this key on the key file (creates its set at once).
class InstallerNativeLock : public TavixUtils::NativeLock {
public:
    explicit InstallerNativeLock(int key, const std::string& keyFile = InstallerLockKeyFile())
        : TavixUtils::NativeLock(key, 1, TavixUtils::kLockTypeKeyFile, keyFile.c_str()) {}
};

// Probes the other installers' keys in their fixed order (19791198, 2097308744, 1724655217 as
// mutexes, then 8744545 as a 255-slot NativeLock). 0 when none is held; otherwise 81 or 82 with the
// log text of the first held one in `what`. Takes nothing.
int ProbeOtherInstallers(const std::string& keyFile, std::string& what);

// Takes the bootstrapper mutex, then the Brek lock, then probes the others; logs each step (component
// "WorkflowManager"). 0 with both held; 81/82 with neither held (what was taken is given back).
int AcquireInstallerLocks(TavixUtils::SystemLevelMutex& bootstrapper, TavixUtils::NativeLock& brek,
                          const std::string& keyFile);

// Gives both back, logging a failure of each.
void ReleaseInstallerLocks(TavixUtils::SystemLevelMutex& bootstrapper, TavixUtils::NativeLock& brek);

} // namespace orlex::workflow
