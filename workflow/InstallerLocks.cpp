/*
 * Takes the parent instance's two own locks and checks that no other installer holds its key, so
 * only one install runs on the machine at a time. AcquireInstallerLocks takes the bootstrapper
 * mutex, then the Brek lock, then calls ProbeOtherInstallers. Any failure gives back only what was
 * already taken, so the caller holds both locks exactly when it gets 0, and must later hand them
 * to ReleaseInstallerLocks.
 */
#include "workflow/InstallerLocks.h"

#include "core/CoreLog.h"
#include "workflow/WorkflowManager.h"

using orlex::core::CoreLog;

namespace orlex::workflow {
namespace {
constexpr const char* kComponent = "WorkflowManager";
}

int ProbeOtherInstallers(const std::string& keyFile, std::string& what) {
    struct Probe {
        int key;
        const char* text;
    };
    static const Probe mutexes[] = {
        {WorkflowManager::kOlvInstallationLockKey, "OLV installation is going on"},
        {WorkflowManager::kFerrowWorkflowLockKey, "Ferrow workflow is going on"},
        {WorkflowManager::kKSWorkflowLockKey, "KS workflow is going on"},
    };
    // All four are probed; the first held one in this order decides.
    bool held[3];
    for (int i = 0; i < 3; ++i) held[i] = TavixUtils::SystemLevelMutex::IsLocked(mutexes[i].key, keyFile);
    const bool zrm = TavixUtils::NativeLock::IsLocked(WorkflowManager::kZRMWorkflowLockKey, 255,
                                                      TavixUtils::kLockTypeKeyFile, keyFile.c_str(), false);
    for (int i = 0; i < 3; ++i) {
        if (held[i]) {
            what = mutexes[i].text;
            return kLockErrorInstallerRunning;
        }
    }
    // ZRM is reported only when none of the three mutexes is held: with the KS mutex and ZRM both
    // held, the result is 81, not 82.
    if (zrm) {
        what = "ZRM workflow is going on";
        return kLockErrorZRMRunning;
    }
    what.clear();
    return 0;
}

int AcquireInstallerLocks(TavixUtils::SystemLevelMutex& bootstrapper, TavixUtils::NativeLock& brek,
                          const std::string& keyFile) {
    if (!bootstrapper.acquireLock()) {
        CoreLog(tavix::ERROR, kComponent, "Failed to acquire Bootstrapper Lock");
        return kLockErrorInstallerRunning;
    }
    CoreLog(tavix::INFO, kComponent, "Bootstrapper Lock acquired");
    if (!brek.acquireLock()) {
        CoreLog(tavix::ERROR, kComponent, "Failed to acquire Brek Lock");
        // Brek was not taken, so only the bootstrapper mutex is given back, and not through
        // ReleaseInstallerLocks.
        bootstrapper.releaseLock();
        return kLockErrorInstallerRunning;
    }
    CoreLog(tavix::INFO, kComponent, "Brek Lock acquired");
    std::string what;
    int code = ProbeOtherInstallers(keyFile, what);
    if (code == 0) return 0;
    CoreLog(tavix::ERROR, kComponent, "%s", what.c_str());
    // Both locks are held at this point; they are given back so a refused run keeps neither.
    ReleaseInstallerLocks(bootstrapper, brek);
    return code;
}

void ReleaseInstallerLocks(TavixUtils::SystemLevelMutex& bootstrapper, TavixUtils::NativeLock& brek) {
    if (!bootstrapper.releaseLock()) CoreLog(tavix::ERROR, kComponent, "Failed to release bootstrapper lock");
    if (!brek.releaseLock()) CoreLog(tavix::ERROR, kComponent, "Failed to release brek lock");
}

} // namespace orlex::workflow
