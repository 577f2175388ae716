/*
 * Stores a handler for each state and a per-state table from event code to next state, and moves
 * the current state through that table; any lookup that finds nothing throws rather than guessing.
 */
#include "workflow/KSStateMachine.h"

#include <exception>

void KSStateMachine::addState(int32_t state, KSStateHandler handler) {
    if (!handler) throw std::exception();
    handlers_[state] = handler;
}

void KSStateMachine::addTransition(int32_t fromState, int32_t toState, int32_t eventCode) {
    if (handlers_.find(fromState) == handlers_.end() || handlers_.find(toState) == handlers_.end())
        throw std::exception();
    transitions_[fromState][eventCode] = toState;
}

int32_t KSStateMachine::getNextState(int32_t eventCode) const {
    // Example: after addTransition(0, 2, 5) with current state 0, event 5 gives 2, and any other
    // code throws.
    auto state = transitions_.find(currentState_.load());
    if (state == transitions_.end()) throw std::exception();
    auto target = state->second.find(eventCode);
    if (target == state->second.end()) throw std::exception();
    return target->second;
}

int32_t KSStateMachine::executeCurrentState(void* context) {
    int32_t current = currentState_.load();
    // -1 is the value initializeMachine sets, so running before setCurrentState throws here.
    if (current == -1) throw std::exception();
    auto handler = handlers_.find(current);
    if (handler == handlers_.end()) throw std::exception();
    return handler->second(context);
}

void KSStateMachine::goToNextState(int32_t eventCode) {
    currentState_.store(getNextState(eventCode));
}

void KSStateMachine::initializeMachine() {
    currentState_.store(-1);
    handlers_.clear();
    transitions_.clear();
}
