// A table-driven state machine. Each state has a handler that takes the owner (an untyped context
// pointer) and returns an event code; a transition table maps (state, event code) to the next state.
//
// Every failure throws a plain std::exception (no message): a null handler, a transition whose ends
// have no handler yet, no transition for (current state, code), executing with no current state or
// a current state without a handler. The machine takes no lock: one thread builds and drives it; the
// only access from another thread is getCurrentState, which reads one atomic value.
//
// Building a table: initializeMachine, addState for every state, then addTransition for every edge,
// then setCurrentState(0); the owner's loop runs executeCurrentState and goToNextState.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

using KSStateHandler = int32_t (*)(void* context);

class KSStateMachine {
public:
    KSStateMachine() = default;
    virtual ~KSStateMachine() = default;

    KSStateMachine(const KSStateMachine&) = delete;
    KSStateMachine& operator=(const KSStateMachine&) = delete;

    // Stores the handler for the state, replacing an earlier one.
    void addState(int32_t state, KSStateHandler handler);
    // Stores toState under (fromState, eventCode), replacing an earlier target. Both states must have
    // handlers. Code -1 is an ordinary key.
    void addTransition(int32_t fromState, int32_t toState, int32_t eventCode);
    // The target stored under (current state, eventCode).
    int32_t getNextState(int32_t eventCode) const;
    int32_t getCurrentState() const { return currentState_.load(); }
    // Sets the current state without a check.
    void setCurrentState(int32_t state) { currentState_.store(state); }
    // Runs the current state's handler with the context and returns its event code.
    int32_t executeCurrentState(void* context);
    // Moves to getNextState(eventCode); when that throws the current state stays.
    void goToNextState(int32_t eventCode);
    // Current state -1 (none), both tables emptied.
    void initializeMachine();

private:
    // Unset until initializeMachine; every owner calls it before use.
    std::atomic<int32_t> currentState_{-1};
    std::map<int32_t, KSStateHandler> handlers_;
    std::map<int32_t, std::map<int32_t, int32_t>> transitions_;
};
