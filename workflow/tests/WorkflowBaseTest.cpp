// The table-driven state machine and the workflow base: table building rules, failures that leave the
// current state alone, the workflow thread's start rules and the joining destructor.
#include "workflow/KSStateMachine.h"
#include "workflow/WorkFlowBase.h"

#include "core/tests/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace {

int32_t ReturnTwo(void*) { return 2; }
int32_t ReturnThree(void*) { return 3; }
int32_t CountCalls(void* context) { return ++*static_cast<int*>(context); }

TEST(KSStateMachine, TableRulesAndTransitions) {
    KSStateMachine machine;
    machine.initializeMachine();
    EXPECT_EQ(machine.getCurrentState(), -1);
    EXPECT_THROW(machine.executeCurrentState(nullptr), std::exception);
    EXPECT_THROW(machine.addState(0, nullptr), std::exception);

    machine.addState(5, &ReturnTwo);
    // The target needs a handler before an edge may lead to it.
    EXPECT_THROW(machine.addTransition(5, 11, 2), std::exception);
    EXPECT_THROW(machine.addTransition(11, 5, 2), std::exception);
    machine.addState(11, &ReturnThree);
    machine.addTransition(5, 11, 2);
    machine.addTransition(5, 5, 3);
    machine.addTransition(5, 5, -1);
    // A second edge for the same (state, code) replaces the first.
    machine.addTransition(5, 11, -1);

    machine.setCurrentState(5);
    EXPECT_EQ(machine.executeCurrentState(nullptr), 2);
    EXPECT_EQ(machine.getNextState(-1), 11);
    // No edge for code 7: the call throws and the state stays.
    EXPECT_THROW(machine.goToNextState(7), std::exception);
    EXPECT_EQ(machine.getCurrentState(), 5);
    machine.goToNextState(2);
    EXPECT_EQ(machine.getCurrentState(), 11);
    EXPECT_EQ(machine.executeCurrentState(nullptr), 3);
    // State 11 has no transitions at all.
    EXPECT_THROW(machine.getNextState(3), std::exception);

    // A state set without a handler cannot run.
    machine.setCurrentState(42);
    EXPECT_THROW(machine.executeCurrentState(nullptr), std::exception);

    // Re-initialising empties both tables.
    machine.initializeMachine();
    EXPECT_EQ(machine.getCurrentState(), -1);
    machine.addState(0, &CountCalls);
    EXPECT_THROW(machine.addTransition(0, 5, 2), std::exception);
    machine.setCurrentState(0);
    int calls = 0;
    EXPECT_EQ(machine.executeCurrentState(&calls), 1);
    EXPECT_EQ(calls, 1);
}

class CountingWorkflow : public WorkFlowBase {
public:
    CountingWorkflow() : WorkFlowBase(nullptr) {}
    ~CountingWorkflow() override { joinWorkflowThread(); }
    void runWorkFlowThread() override {
        runs.fetch_add(1);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ranOn = std::this_thread::get_id();
    }
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    std::thread::id ranOn;
};

TEST(WorkFlowBase, StartsOnceOnItsThreadAndJoinsWhenDeleted) {
    core_test::LogCapture log;
    auto* workflow = new CountingWorkflow();
    workflow->startWorkflow(true);
    EXPECT_THROW(workflow->startWorkflow(true), std::exception);
    EXPECT_TRUE(log.contains("40 WorkflowBase StartWorkflow: thread ("));
    EXPECT_TRUE(log.contains(") is already running"));
    workflow->release.store(true);
    delete workflow;  // joins; a sanitizer run reports a thread left behind

    CountingWorkflow inline_;
    inline_.release.store(true);
    inline_.startWorkflow(false);
    EXPECT_EQ(inline_.runs.load(), 1);
    EXPECT_EQ(inline_.ranOn, std::this_thread::get_id());
}

TEST(WorkFlowBase, NeverStartedDoesNotWaitAndBaseBodiesAreEmpty) {
    WorkFlowBase base(nullptr);
    base.handleMessage("anything", "<messageData/>");
    base.sendMessage(IPC_PEER, "x", "");  // no gateway: nothing happens
    base.startWorkflow(false);
}

} // namespace
