/*
 * Keeps the message gateway and the single workflow thread. startWorkflow either runs the virtual
 * body inline or starts it on that thread through the static trampoline, and destruction joins the
 * thread.
 */
#include "workflow/WorkFlowBase.h"

#include "core/CoreLog.h"

#include <exception>

namespace {
constexpr const char* kComponent = "WorkflowBase";
}

WorkFlowBase::WorkFlowBase(MessageGateway* gateway) : gateway_(gateway) {}

WorkFlowBase::~WorkFlowBase() { joinWorkflowThread(); }

void WorkFlowBase::handleMessage(const std::string&, const std::string&) {}

void WorkFlowBase::startWorkflow(bool ownThread) {
    if (!ownThread) {
        runWorkFlowThread();
        return;
    }
    // A non-zero handle marks an earlier start on the own thread, so a second start is refused by
    // throwing.
    if (workflowThread_.getHandle() != 0) {
        orlex::core::CoreLog(40, kComponent, "StartWorkflow: thread (%d) is already running",
                             static_cast<int>(workflowThread_.getHandle()));
        throw std::exception();
    }
    // Both a failed creation and a zero handle count as failure, since the duplicate check and the
    // join depend on a non-zero handle.
    if (!workflowThread_.createNativeThread(&WorkFlowBase::WorkFlowThreadProc, this) ||
        workflowThread_.getHandle() == 0) {
        orlex::core::CoreLog(40, kComponent, "%s", "failed to create a new worker thread.");
        throw std::exception();
    }
}

void WorkFlowBase::sendMessage(MessageTarget target, const std::string& name, const std::string& data) {
    // Without a gateway the message is dropped silently.
    if (gateway_) gateway_->sendMessage(target, name, data);
}

void WorkFlowBase::WorkFlowThreadProc(void* workflow) {
    // The thread entry receives only a void pointer. It is cast back here, and the virtual call
    // reaches the derived workflow's body.
    if (workflow) static_cast<WorkFlowBase*>(workflow)->runWorkFlowThread();
}

void WorkFlowBase::joinWorkflowThread() {
    // A workflow run with startWorkflow(false) never created a thread, so it has nothing to join.
    if (workflowThread_.getHandle() == 0) return;
    workflowThread_.waitForFinish();
}
