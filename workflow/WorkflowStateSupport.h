// Small pieces the parent workflow's state files share: the manager from a state's context, the
// message data of a request, an error for the view, a screen that waits for the user's answer, a
// request that waits for the helper's answer, product progress and the desktop-application
// installation lock held for a scope.
#pragma once

#include "core/CoreLog.h"
#include "core/MessageData.h"
#include "core/ProgressManager.h"
#include "utility/NativeLock.h"
#include "workflow/WorkflowManager.h"

#include <map>
#include <string>

namespace WorkflowStates::support {

inline WorkflowManager& Manager(void* context) { return *static_cast<WorkflowManager*>(context); }

inline std::string Data(const std::map<std::string, std::string>& values) {
    std::string data;
    getMessageXMLForData(data, values);
    return data;
}

// Error data (no link, no detail) sent to the view under the given name.
inline void SendError(WorkflowManager& manager, const char* name, int code, bool resumable) {
    std::string data;
    getMessageXMLForError(data, code, resumable, "", "");
    manager.sendMessage(VIEW, name, data);
}

// Sends a screen with empty data and waits for the user's answer; the event code it left.
inline int32_t ShowAndWait(WorkflowManager& manager, const char* screen) {
    manager.sendMessage(VIEW, screen, "");
    manager.waitUserAction();
    return manager.eventCode();
}

// Sends a request to the helper instance and waits for its answer; the event code it left. Once the
// link is lost nothing is sent, and the wait ends with the link.
inline int32_t AskHelper(WorkflowManager& manager, const char* name, const std::string& data) {
    if (manager.helperLost()) {
        orlex::core::CoreLog(tavix::ERROR, "WorkflowManager", "The helper instance is gone; %s is not sent.", name);
        return manager.eventCode();
    }
    manager.sendMessage(IPC_PEER, name, data);
    manager.waitHelperAction();
    return manager.eventCode();
}

inline void ReportProductProgress(WorkflowManager& manager, int percentage) {
    if (ProgressManager* progress = manager.progressManager()) progress->normalizeAndUpdateProgress(percentage, -1, "");
}

// Holds the desktop-application installation lock for a scope when it can be taken; either failure is
// only logged.
class InstallationLockScope {
public:
    explicit InstallationLockScope(TavixUtils::NativeLock& lock) : lock_(lock) {
        if (!lock_.acquireLock())
            orlex::core::CoreLog(tavix::ERROR, "WorkflowManager", "Failed to Acquire olv installation lock.");
    }
    ~InstallationLockScope() {
        if (!lock_.releaseLock())
            orlex::core::CoreLog(tavix::ERROR, "WorkflowManager", "Failed to release olv installation lock.");
    }
    InstallationLockScope(const InstallationLockScope&) = delete;
    InstallationLockScope& operator=(const InstallationLockScope&) = delete;

private:
    TavixUtils::NativeLock& lock_;
};

} // namespace WorkflowStates::support
