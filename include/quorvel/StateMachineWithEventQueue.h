#pragma once

// The timer layer and the queueing layer of the state machines: a state that
// does not take an event says so, the machine keeps a clone of the event and
// offers it again after the next event that a state takes.
//
// Lifecycle: one thread only (the engine thread). The queue owns its clones;
// reset empties it before the initial state is entered. States learn their
// machine (m_pNotifiable, not owned) when they are registered.

#include <deque>
#include <ostream>

#include <quorvel/StateMachine.h>

namespace Quorvel {

// The timer event as a state machine processes it.
class CloneableTimeoutEvent : public virtual TimeoutEvent, public virtual CloneableEvent {
public:
  CloneableTimeoutEvent(const TimeoutDatum& in_datum, uint32_t in_value) : TimeoutEvent(in_datum, in_value) {}
  CloneableTimeoutEvent(const CloneableTimeoutEvent& in_other)
      : Object(), OutputStreamable(), TimeoutEvent(in_other), EventIf(), Cloneable(), CloneableEvent() {}
  ~CloneableTimeoutEvent() override {}
  Cloneable* clone() const override { return new CloneableTimeoutEvent(*this); }
  std::ostream& write(std::ostream& out) const override { return TimeoutEvent::write(out); }
};

template <class Event, class State, class LoggerT, class StatePtr>
class TimeoutStateMachine : public StateMachine<Event, State, LoggerT, StatePtr>, public virtual TimeoutProcessor {
public:
  explicit TimeoutStateMachine(const LoggerT& in_logger) : StateMachine<Event, State, LoggerT, StatePtr>(in_logger) {}
  ~TimeoutStateMachine() override {}
};

class UnprocessedEventNotifiable {
public:
  virtual ~UnprocessedEventNotifiable() {}
  // The event being processed was not taken by the current state.
  virtual void notifyUnprocessedEvent() = 0;
};

class StateMachineWithEventQueueState {
public:
  virtual ~StateMachineWithEventQueueState() {}
  // The machine the state is registered with; not owned.
  UnprocessedEventNotifiable* m_pNotifiable = nullptr;
};

template <class Event, class State, class LoggerT, class StatePtr>
class StateMachineWithEventQueue : public TimeoutStateMachine<Event, State, LoggerT, StatePtr>,
                                   public virtual UnprocessedEventNotifiable {
public:
  using Base = StateMachine<Event, State, LoggerT, StatePtr>;
  using EventPtr = CountedObjPtr<CloneableEvent, ReferenceCount>;

  explicit StateMachineWithEventQueue(const LoggerT& in_logger)
      : TimeoutStateMachine<Event, State, LoggerT, StatePtr>(in_logger), m_bEventProcessed(false) {}
  ~StateMachineWithEventQueue() override {}

  void setInitialState(const StatePtr& in_pState) {
    bindState(in_pState);
    Base::setInitialState(in_pState);
  }
  bool addState(const char* in_name, const StatePtr& in_pState) {
    bindState(in_pState);
    return Base::addState(in_name, in_pState);
  }
  bool addFinalState(const char* in_name, const StatePtr& in_pState) {
    bindState(in_pState);
    return Base::addFinalState(in_name, in_pState);
  }

  bool processEvent(const Event& in_event) override {
    m_bEventProcessed = true;
    if (!Base::processEvent(in_event))
      return false;
    if (!m_bEventProcessed && this->getCurrentStateType() != FINAL_STATE)
      return enqueue(in_event);
    return replayQueue();
  }

  virtual bool enqueue(const Event& in_event) {
    Cloneable* pClone = in_event.clone();
    CloneableEvent* pEvent = dynamic_cast<CloneableEvent*>(pClone);
    if (pEvent == 0) {
      delete pClone;
      this->assertion(false, "pEvent != 0", __LINE__);
      return false;
    }
    m_eventQueue.push_back(EventPtr(pEvent));
    return true;
  }

  virtual EventPtr popEvent() {
    if (m_eventQueue.empty())
      return EventPtr();
    EventPtr front = m_eventQueue.front();
    m_eventQueue.pop_front();
    return front;
  }

  void clearEventQueue() {
    while (!popEvent().isNull()) {
    }
  }

  bool reset(const Event& in_event) {
    clearEventQueue();
    if (this->hasCurrentState() && !this->m_currentStateIter->second.m_pState.isNull()) {
      if (TimeoutStateNoT* pTimed = dynamic_cast<TimeoutStateNoT*>(this->m_currentStateIter->second.m_pState.get()))
        pTimed->cancelTimer();
    }
    return Base::reset(in_event);
  }

  void notifyUnprocessedEvent() override { m_bEventProcessed = false; }

  std::size_t getQueuedEventCount() const { return m_eventQueue.size(); }

protected:
  void bindState(const StatePtr& in_pState) {
    if (!in_pState.isNull())
      in_pState->m_pNotifiable = this;
  }

  // Offers the queued events, oldest first, until one is still refused. A
  // replayed event whose handler fails would block every later replay: it is
  // dropped with an error line.
  bool replayQueue() {
    while (!m_eventQueue.empty()) {
      m_bEventProcessed = true;
      EventPtr pFront = m_eventQueue.front();
      const bool bProcessed = Base::processEvent(*pFront);
      if (this->getCurrentStateType() == FINAL_STATE)
        m_bEventProcessed = true;
      if (!bProcessed) {
        QUORVEL_LOG_ERROR(this->getLogger(), "replayed event " << *pFront << " failed. Dropping it.");
        popEvent();
        continue;
      }
      if (!m_bEventProcessed)
        return true;
      popEvent();
    }
    return true;
  }

  std::deque<EventPtr> m_eventQueue;
  bool m_bEventProcessed;
};

} // namespace Quorvel
