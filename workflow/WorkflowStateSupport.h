// Small pieces the parent workflow's state files share: the manager from a state's context, the
// message data of a request, an error for the view, and a screen that waits for the user's answer.
#pragma once

#include "core/MessageData.h"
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

} // namespace WorkflowStates::support
