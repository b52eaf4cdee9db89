#pragma once

// A state machine that keeps named states in a table and moves between them
// by name, and the state-side interfaces that concrete states derive from.
//
// Lifecycle: one thread only (the engine thread); no locks. Construct with a
// logger, setInitialStateName, setInitialState, addState / addFinalState for
// the others, reset with an event to enter the initial state, then
// processEvent for every event and reset to start over. The table holds one
// counted reference to each state; a state dies with its last reference.

#include <cstdint>
#include <string>
#include <unordered_map>

#include <quorvel/CountedObjPtr.h>

#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/infra/Object.h"
#include "kestralon/infra/StateMachineNoT.h"
#include "kestralon/thread/Task.h"

namespace Quorvel {

enum StateType : int32_t { INITIAL_STATE = 0, NORMAL_STATE = 1, FINAL_STATE = 2, UNFILLED_STATE = 3 };

template <class Event>
class StateInterface {
public:
  virtual ~StateInterface() {}
  // Names the state to go to through io_outStateName; its own name stays.
  virtual void entryAction(const Event& in_event, std::string& io_outStateName) = 0;
  virtual bool processEvent(const Event& in_event, std::string& io_outStateName) = 0;
  virtual void exitAction(const Event&, const std::string&) {}
};

class NamedStateNoT {
public:
  virtual ~NamedStateNoT() {}
  virtual const char* getName() const = 0;
};

template <class Event>
class NamedState : public StateInterface<Event>, public virtual NamedStateNoT {
public:
  // By default a state stays where it is entered.
  void entryAction(const Event&, std::string& io_outStateName) override { io_outStateName = this->getName(); }
};

template <class Event>
class TimeoutStateInterface : public virtual NamedState<Event> {
public:
  // The concrete state's handler of every event but a timeout.
  virtual bool processEvent_i(const Event& in_event, std::string& io_outStateName) = 0;
  virtual bool timeoutAction(const TimeoutEvent&, std::string& io_outStateName) {
    io_outStateName = this->getName();
    return true;
  }

protected:
  bool dispatchTimeout(const Event& in_event, std::string& io_outStateName) {
    if (const TimeoutEvent* pTimeout = dynamic_cast<const TimeoutEvent*>(&in_event))
      return timeoutAction(*pTimeout, io_outStateName);
    return processEvent_i(in_event, io_outStateName);
  }
};

// A state without a timer of its own: timeouts go to timeoutAction, every
// other event to processEvent_i.
template <class Event>
class NoTimeoutState : public virtual TimeoutStateInterface<Event> {
public:
  bool processEvent(const Event& in_event, std::string& io_outStateName) override {
    return this->dispatchTimeout(in_event, io_outStateName);
  }
};

// The timed state kind; a reset of its machine cancels its timer.
template <class Event>
class TimeoutState : public virtual TimeoutStateInterface<Event>, public TimeoutStateNoT {
public:
  bool processEvent(const Event& in_event, std::string& io_outStateName) override {
    return this->dispatchTimeout(in_event, io_outStateName);
  }
};

template <class StatePtr>
struct StateInfo {
  StateInfo() : m_stateType(UNFILLED_STATE) {}
  StateInfo(StateType in_type, const StatePtr& in_pState) : m_stateType(in_type), m_pState(in_pState) {}
  StateType m_stateType;
  // Null only for a final state.
  StatePtr m_pState;
};

template <class Event, class State, class LoggerT, class StatePtr>
class StateMachine : public StateMachineNoT, public virtual EventProcessor<Event>, public virtual ObjectWithLogger<LoggerT> {
public:
  using Info = StateInfo<StatePtr>;
  using StateHash = std::unordered_map<std::string, Info>;

  explicit StateMachine(const LoggerT& in_logger) : m_stateHash(100), m_currentStateIter(m_stateHash.end()) {
    // The logger is a virtual base, built by the most derived class: copy here.
    this->m_logger = in_logger;
  }
  ~StateMachine() override {}

  virtual void setInitialStateName(const char* in_name) {
    auto it = m_stateHash.find(getInitialStateName());
    if (it != m_stateHash.end()) {
      m_currentStateIter = it;
      assertion(m_currentStateIter->second.m_stateType == INITIAL_STATE,
                "m_currentStateIter->second.m_stateType == INITIAL_STATE", __LINE__);
      it->second.m_stateType = NORMAL_STATE;
    }
    storeInitialStateName(in_name);
    it = m_stateHash.find(getInitialStateName());
    if (it != m_stateHash.end())
      it->second.m_stateType = INITIAL_STATE;
    m_currentStateIter = m_stateHash.end();
  }

  void setInitialState(const StatePtr& in_pState) {
    ScratchMemberGuard scratch(*this, &this->getLogger());
    m_strStateName = getInitialStateName();
    assertion(m_strStateName != getUndefStateName(), "m_strStateName != getUndefStateName()", __LINE__);
    m_stateHash[m_strStateName] = Info(INITIAL_STATE, in_pState);
    m_currentStateIter = m_stateHash.end();
  }

  bool addState(const char* in_name, const StatePtr& in_pState) { return addState_i(in_name, in_pState, NORMAL_STATE); }
  bool addFinalState(const char* in_name, const StatePtr& in_pState) {
    return addState_i(in_name, in_pState, FINAL_STATE);
  }

  bool processEvent(const Event& in_event) override {
    RecursivityGuard busy(*this, &this->getLogger());
    if (m_currentStateIter == m_stateHash.end()) {
      assertion(false, "m_currentStateIter != m_stateHash.end()", __LINE__);
      return false;
    }
    if (m_currentStateIter->second.m_pState.isNull()) {
      if (m_currentStateIter->second.m_stateType != FINAL_STATE) {
        assertion(false, "m_currentStateIter->second.m_stateType == FINAL_STATE", __LINE__);
        return false;
      }
      return true;
    }
    ScratchMemberGuard scratch(*this, &this->getLogger());
    State& state = *m_currentStateIter->second.m_pState;
    m_strStateName = getUndefStateName();
    if (!state.processEvent(in_event, m_strStateName)) {
      QUORVEL_LOG_ERROR(this->getLogger(), "state->processEvent failed");
      return false;
    }
    if (m_strStateName == getUndefStateName()) {
      QUORVEL_LOG_WARN(this->getLogger(), "Software error ? Looks like you are not setting the out state name in "
                                              << state.getName() << "::processEvent. Ignoring event");
      m_strStateName = state.getName();
    }
    if (m_currentStateIter->second.m_stateType == FINAL_STATE)
      return true;
    if (m_strStateName == m_currentStateIter->first)
      return true;
    return moveTo(in_event, false);
  }

  bool reset(const Event& in_event) {
    m_currentStateIter = m_stateHash.find(getInitialStateName());
    if (m_currentStateIter == m_stateHash.end()) {
      assertion(false, "m_currentStateIter != m_stateHash.end()", __LINE__);
      return false;
    }
    assertion(m_currentStateIter->second.m_stateType == INITIAL_STATE,
              "m_currentStateIter->second.m_stateType == INITIAL_STATE", __LINE__);
    if (m_currentStateIter->second.m_pState.isNull()) {
      assertion(false, "! m_currentStateIter->second.m_pState.isNull()", __LINE__);
      return false;
    }
    QUORVEL_LOG_DEBUG(this->getLogger(), "--> " << m_currentStateIter->first);
    ScratchMemberGuard scratch(*this, &this->getLogger());
    return runEntryAction(in_event);
  }

  bool hasCurrentState() const { return m_currentStateIter != m_stateHash.end(); }
  // The current state's type, UNFILLED_STATE without a current state.
  StateType getCurrentStateType() const {
    return hasCurrentState() ? m_currentStateIter->second.m_stateType : UNFILLED_STATE;
  }
  // The current state's name, the undefined name without one.
  const char* getCurrentStateName() const {
    return hasCurrentState() ? m_currentStateIter->first.c_str() : getUndefStateName();
  }

protected:
  bool addState_i(const char* in_name, const StatePtr& in_pState, StateType in_stateType) {
    const std::string strStateName(in_name ? in_name : "");
    if (strStateName == getInitialStateName()) {
      assertion(false, "strStateName != getInitialStateName()", __LINE__);
      return false;
    }
    if (in_stateType == INITIAL_STATE) {
      assertion(false, "in_stateType != INITIAL_STATE", __LINE__);
      return false;
    }
    const std::string current = hasCurrentState() ? m_currentStateIter->first : std::string(getUndefStateName());
    auto insertionResult = m_stateHash.insert(typename StateHash::value_type(strStateName, Info(in_stateType, in_pState)));
    if (!insertionResult.second) {
      QUORVEL_LOG_ERROR(this->getLogger(), "Duplicate state name: " << strStateName);
      assertion(insertionResult.second, "insertionResult.second", __LINE__);
      return false;
    }
    // The insertion may have moved the table: find the current state again.
    if (current == getUndefStateName()) {
      m_currentStateIter = m_stateHash.end();
      return true;
    }
    m_currentStateIter = m_stateHash.find(current);
    if (m_currentStateIter == m_stateHash.end()) {
      assertion(false, "m_currentStateIter != m_stateHash.end()", __LINE__);
      return false;
    }
    return true;
  }

  // Runs the current state's entry action and follows the names it gives
  // until a state keeps itself. Uses the scratch name; the caller guards it.
  bool runEntryAction(const Event& in_event) {
    for (;;) {
      if (m_currentStateIter->second.m_pState.isNull()) {
        if (m_currentStateIter->second.m_stateType != FINAL_STATE)
          assertion(false, "m_currentStateIter->second.m_stateType == FINAL_STATE", __LINE__);
        return true;
      }
      State& state = *m_currentStateIter->second.m_pState;
      m_strStateName = getUndefStateName();
      state.entryAction(in_event, m_strStateName);
      if (m_strStateName == getUndefStateName()) {
        QUORVEL_LOG_WARN(this->getLogger(), "Software error ? Looks like you are not setting the out state name in "
                                                << state.getName() << "::entryAction. Ignoring event");
        m_strStateName = state.getName();
      }
      if (m_strStateName == m_currentStateIter->first)
        return true;
      if (!moveTo(in_event, true))
        return false;
    }
  }

  // Moves to the state named by the scratch name and calls the exit action of
  // the state left. After processEvent the new state's entry chain follows.
  bool moveTo(const Event& in_event, bool in_bFromEntry) {
    QUORVEL_LOG_DEBUG(this->getLogger(), m_currentStateIter->first << " --> " << m_strStateName);
    StatePtr pLeft = m_currentStateIter->second.m_pState;
    m_currentStateIter = m_stateHash.find(m_strStateName);
    if (m_currentStateIter == m_stateHash.end()) {
      if (in_bFromEntry)
        assertion(false, "m_currentStateIter != m_stateHash.end()", __LINE__);
      else
        QUORVEL_LOG_ERROR(this->getLogger(), "unable to transition to " << m_strStateName);
      return false;
    }
    if (!pLeft.isNull())
      pLeft->exitAction(in_event, m_strStateName);
    return in_bFromEntry ? true : runEntryAction(in_event);
  }

  void assertion(bool in_condition, const char* in_text, int in_line) const {
    Assertion(in_condition, in_text, &this->getLogger(), __FILE__, in_line);
  }

  StateHash m_stateHash;
  typename StateHash::iterator m_currentStateIter;
};

} // namespace Quorvel
