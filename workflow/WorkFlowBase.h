// The common base of the two workflows of Install: the parent's workflow manager and the helper
// instance's WorkFlowHelper. The application context starts a workflow, hands it the messages
// addressed to the workflow and deletes it, all through this base (ContextWorkflow is the core's view
// of it).
//
// startWorkflow(true) runs runWorkFlowThread on the workflow thread and returns at once; a second
// start while the thread has a handle logs "StartWorkflow: thread (%d) is already running" and throws
// a plain std::exception, as does a thread that cannot be created ("failed to create a new worker
// thread."); both lines at level 40, component "WorkflowBase". startWorkflow(false) runs the body on
// the calling thread. The destructor joins a started workflow thread (never cancels it); a derived
// workflow whose body uses its own members calls joinWorkflowThread in its own destructor first.
#pragma once

#include "core/ContextParts.h"
#include "core/MessageGateway.h"
#include "utility/NativeThread.h"

#include <string>

class WorkFlowBase : public ContextWorkflow {
public:
    explicit WorkFlowBase(MessageGateway* gateway);
    ~WorkFlowBase() override;

    WorkFlowBase(const WorkFlowBase&) = delete;
    WorkFlowBase& operator=(const WorkFlowBase&) = delete;

    // The body of the workflow; empty here.
    virtual void runWorkFlowThread() {}
    // A message addressed to the workflow; ignored here.
    void handleMessage(const std::string& name, const std::string& data) override;

    void startWorkflow(bool ownThread) override;
    // Forwards to the gateway; synchronous on the calling thread.
    void sendMessage(MessageTarget target, const std::string& name, const std::string& data);

    static void WorkFlowThreadProc(void* workflow);

protected:
    // Joins the workflow thread when it was started (once; later calls do nothing).
    void joinWorkflowThread();

    MessageGateway* gateway_;
    TavixUtils::NativeThread workflowThread_{false};
};
