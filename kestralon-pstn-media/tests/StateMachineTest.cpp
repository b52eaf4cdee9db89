// The state-machine templates over small scripted states: registration,
// entry and exit chains, transitions, the queue of refused events and its
// replay.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <quorvel/StateMachineWithEventQueue.h>

#include "EngineTestSupport.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEvents.h"

using namespace Quorvel;

namespace {

// The events are media events whose type tells them apart.
int typeOf(const CloneableEvent& in_event) {
  // The pointer form of the cast gives null for an event of another kind, which then reads as -1
  // instead of throwing.
  const MediaEvent* p = dynamic_cast<const MediaEvent*>(&in_event);
  return p ? p->getType() : -1;
}

// Joins the queueing state base to the timeout interface that the machine expects. The interface
// is a virtual base so that NoTimeoutState, mixed into ScriptState below, can supply its
// implementation.
class TestState : public StateMachineWithEventQueueState, public virtual TimeoutStateInterface<CloneableEvent> {};

// A state whose entry action and handler are given by the test; every call is
// written to the shared journal.
class ScriptState : public TestState, public NoTimeoutState<CloneableEvent> {
public:
  using Handler = std::function<bool(ScriptState&, const CloneableEvent&, std::string&)>;

  // The journal is held by reference and must outlive the state.
  ScriptState(std::string in_name, std::vector<std::string>& io_journal)
      : m_name(std::move(in_name)), m_journal(io_journal) {}
  const char* getName() const override { return m_name.c_str(); }

  // The name left in io_out decides what follows: a state's own name means stay, another name
  // moves the machine on at once. Without a script the state names itself, which ends an entry
  // chain.
  void entryAction(const CloneableEvent& in_event, std::string& io_out) override {
    m_journal.push_back("entry " + m_name);
    if (m_entry)
      m_entry(*this, in_event, io_out);
    else
      io_out = m_name;
  }
  void exitAction(const CloneableEvent&, const std::string& in_next) override {
    m_journal.push_back("exit " + m_name + " to " + in_next);
  }
  // Journals the event before the script runs, so refused and failed events are recorded too. True
  // means handled, false means failure, and io_out names the next state.
  bool processEvent_i(const CloneableEvent& in_event, std::string& io_out) override {
    m_journal.push_back(m_name + " got " + std::to_string(typeOf(in_event)));
    if (m_handler)
      return m_handler(*this, in_event, io_out);
    // The name must be set even when staying; leaving it out makes the machine warn and ignore the
    // event.
    io_out = m_name;
    return true;
  }

  // Not taken: the machine queues the event.
  void refuse() { m_pNotifiable->notifyUnprocessedEvent(); }

  std::string m_name;
  std::vector<std::string>& m_journal;
  // Shares the Handler type, but its bool result is ignored: an entry action cannot fail, only
  // name a state.
  Handler m_entry;
  Handler m_handler;
};

using TestStatePtr = CountedObjPtr<TestState, ReferenceCount, DeleteCountedObjDeleter<TestState>>;
using TestSMBase = StateMachineWithEventQueue<CloneableEvent, TestState, CallLogger, TestStatePtr>;

// Opens addState_i to the tests, so that a state can be registered with a type that addState would
// not pass.
class Machine : public TestSMBase {
public:
  Machine() : TestSMBase(CallLogger(Logger("test.StateMachine"))) {}
  // Leaves no trace in the journal, which lets a test tell this path from the event handlers.
  bool processTimeout(const TimeoutDatum&, uint32_t) override { return true; }
  using TestSMBase::addState_i;
};

class StateMachineTest : public ::testing::Test {
protected:
  // Reports are static and outlast a test, so they are cleared at both ends to keep the exact
  // counts independent of test order.
  StateMachineTest() { Assertion::clearReports(); }
  ~StateMachineTest() override { Assertion::clearReports(); }

  // The returned pointer does not own the state; the TestStatePtr that the caller wraps around it
  // does. The map keeps the same pointer so that a test can change the script after registration,
  // and it is valid only while the machine holds the state.
  ScriptState* state(const std::string& in_name) {
    auto* p = new ScriptState(in_name, m_journal);
    m_states[in_name] = p;
    return p;
  }
  // INITIAL, S, T and the final state F.
  void buildStandard() {
    // The initial state has its own setters because addState refuses the initial name.
    m_machine.setInitialStateName("INITIAL");
    m_machine.setInitialState(TestStatePtr(state("INITIAL")));
    ASSERT_TRUE(m_machine.addState("S", TestStatePtr(state("S"))));
    ASSERT_TRUE(m_machine.addState("T", TestStatePtr(state("T"))));
    ASSERT_TRUE(m_machine.addFinalState("F", TestStatePtr(state("F"))));
  }
  // The event is a temporary, so one that is refused can wait in the queue only as a clone.
  bool send(int in_type) { return m_machine.processEvent(MediaEventImpl(in_type)); }
  static ScriptState::Handler goTo(const std::string& in_name) {
    // The name is captured by value, since the handler outlives this call.
    return [in_name](ScriptState&, const CloneableEvent&, std::string& out) {
      out = in_name;
      return true;
    };
  }
  // Refuses the given types, takes the rest and stays.
  static ScriptState::Handler refusing(std::vector<int> in_types, std::string in_next = std::string()) {
    return [in_types, in_next](ScriptState& self, const CloneableEvent& e, std::string& out) {
      // Staying is the default; it also covers refusals, which need a valid name as well.
      out = self.m_name;
      for (int t : in_types)
        if (typeOf(e) == t) {
          // A refusal still returns true. Returning false would report a failure, and the event
          // would be lost instead of queued.
          self.refuse();
          return true;
        }
      // An empty in_next means that taken events leave the state unchanged.
      if (!in_next.empty())
        out = in_next;
      return true;
    };
  }

  EngineTest::LogCapture m_log;
  // Declared before the machine and so destroyed after it, because the states refer to this
  // journal.
  std::vector<std::string> m_journal;
  std::map<std::string, ScriptState*> m_states;
  Machine m_machine;
};

TEST_F(StateMachineTest, RegistrationRefusesTheInitialNameTheInitialTypeAndDuplicates) {
  // No initial state is registered yet, so reset has nothing to enter and must fail.
  EXPECT_FALSE(m_machine.reset(MediaEventImpl(0)));
  EXPECT_EQ(1u, Assertion::countReports("m_currentStateIter != m_stateHash.end()"));

  buildStandard();
  EXPECT_FALSE(m_machine.addState("INITIAL", TestStatePtr(state("X"))));
  EXPECT_EQ(1u, Assertion::countReports("strStateName != getInitialStateName()"));
  // The name is new here; the type alone causes the refusal, since there may be just one initial
  // state.
  EXPECT_FALSE(m_machine.addState_i("Y", TestStatePtr(state("Y")), INITIAL_STATE));
  EXPECT_EQ(1u, Assertion::countReports("in_stateType != INITIAL_STATE"));
  // The new state is filed under "S2" in m_states, so the entry for "S" still points to the
  // registered one.
  EXPECT_FALSE(m_machine.addState("S", TestStatePtr(state("S2"))));
  EXPECT_EQ(1u, m_log.count("Duplicate state name: S", LogLevel::Error));
  EXPECT_EQ(1u, Assertion::countReports("insertionResult.second"));

  // The table is unchanged: S is still the first S.
  m_states["INITIAL"]->m_handler = goTo("S");
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  ASSERT_TRUE(send(1));
  EXPECT_STREQ("S", m_machine.getCurrentStateName());
  EXPECT_EQ(NORMAL_STATE, m_machine.getCurrentStateType());
}

// The current state is kept as an iterator into a hash table, and a rehash invalidates iterators.
// Adding 300 states forces growth, after which the machine must still name and use its current
// state.
TEST_F(StateMachineTest, RegistrationKeepsTheCurrentStateAcrossTableGrowth) {
  buildStandard();
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(m_machine.addState(("N" + std::to_string(i)).c_str(), TestStatePtr(state("N" + std::to_string(i)))));
  EXPECT_STREQ("INITIAL", m_machine.getCurrentStateName());
  // Goes through the current state again, so a stale iterator would show here too.
  EXPECT_TRUE(send(1));
}

// One reset runs the whole chain: INITIAL's entry names S, S's entry names T, and T names itself
// and stops it. No handler is involved.
TEST_F(StateMachineTest, EntryActionsChainAndEachLeftStateExitsOnce) {
  buildStandard();
  m_states["INITIAL"]->m_entry = goTo("S");
  m_states["S"]->m_entry = goTo("T");
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  EXPECT_STREQ("T", m_machine.getCurrentStateName());
  const std::vector<std::string> expected{"entry INITIAL", "exit INITIAL to S", "entry S", "exit S to T", "entry T"};
  EXPECT_EQ(expected, m_journal);
  EXPECT_EQ(1u, m_log.count("INITIAL --> S", LogLevel::Debug));
  EXPECT_EQ(1u, m_log.count("--> INITIAL", LogLevel::Debug));
}

TEST_F(StateMachineTest, TransitionRunsExitThenEntryAndAnEntryMayMoveOnAtOnce) {
  buildStandard();
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  // Drops the "entry INITIAL" written by reset, so the list below starts with the event.
  m_journal.clear();
  // A handler and an entry action combine: event 7 leads to S, whose entry moves on to T before
  // send returns.
  m_states["INITIAL"]->m_handler = goTo("S");
  m_states["S"]->m_entry = goTo("T");
  EXPECT_TRUE(send(7));
  const std::vector<std::string> expected{"INITIAL got 7", "exit INITIAL to S", "entry S", "exit S to T", "entry T"};
  EXPECT_EQ(expected, m_journal);
  EXPECT_STREQ("T", m_machine.getCurrentStateName());
}

TEST_F(StateMachineTest, HandlerResultsAndForgottenOutNames) {
  buildStandard();
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  // A failure keeps the state whatever name was set.
  m_states["INITIAL"]->m_handler = [](ScriptState&, const CloneableEvent&, std::string& out) {
    out = "S";
    return false;
  };
  // A failed event is reported to the caller and not queued: only a refusal puts an event in the
  // queue.
  EXPECT_FALSE(send(1));
  EXPECT_EQ(1u, m_log.count("state->processEvent failed", LogLevel::Error));
  EXPECT_STREQ("INITIAL", m_machine.getCurrentStateName());
  EXPECT_EQ(0u, m_machine.getQueuedEventCount());

  // Returns true without naming a state. The machine treats that as handled and stays where it is,
  // with a warning.
  m_states["INITIAL"]->m_handler = [](ScriptState&, const CloneableEvent&, std::string&) { return true; };
  EXPECT_TRUE(send(2));
  EXPECT_EQ(1u, m_log.count("Software error ? Looks like you are not setting the out state name in INITIAL::processEvent. "
                            "Ignoring event",
                            LogLevel::Warn));
  EXPECT_STREQ("INITIAL", m_machine.getCurrentStateName());

  m_states["INITIAL"]->m_entry = [](ScriptState&, const CloneableEvent&, std::string&) { return true; };
  // The same slip in an entry action does not make reset fail; it only adds the warning.
  EXPECT_TRUE(m_machine.reset(MediaEventImpl(0)));
  EXPECT_EQ(1u, m_log.count("Software error ? Looks like you are not setting the out state name in INITIAL::entryAction. "
                            "Ignoring event",
                            LogLevel::Warn));
}

TEST_F(StateMachineTest, AnUnregisteredNameLeavesNoCurrentStateUntilReset) {
  buildStandard();
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  m_states["INITIAL"]->m_handler = goTo("NOWHERE");
  // INITIAL is left before the lookup fails, so the machine ends up with no current state and
  // cannot go back on its own.
  EXPECT_FALSE(send(1));
  EXPECT_EQ(1u, m_log.count("unable to transition to NOWHERE", LogLevel::Error));
  EXPECT_FALSE(m_machine.hasCurrentState());
  // With no current state the event reaches no handler; it fails on the assertion counted below.
  EXPECT_FALSE(send(2));
  EXPECT_EQ(1u, Assertion::countReports("m_currentStateIter != m_stateHash.end()"));

  // Clears the script first, or the next event after the reset would lead to NOWHERE again.
  m_states["INITIAL"]->m_handler = nullptr;
  EXPECT_TRUE(m_machine.reset(MediaEventImpl(0)));
  EXPECT_TRUE(send(3));
  EXPECT_STREQ("INITIAL", m_machine.getCurrentStateName());
}

TEST_F(StateMachineTest, AFinalStateIsNeverLeftAndDropsWhatItRefuses) {
  buildStandard();
  // Events 1 and 2 are queued; any other type moves the machine to F.
  m_states["INITIAL"]->m_handler = refusing({1, 2}, "F");
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  EXPECT_TRUE(send(1));
  EXPECT_TRUE(send(2));
  EXPECT_EQ(2u, m_machine.getQueuedEventCount());
  // F is entered; the replay offers both queued events to F, which drops them
  // even though it refuses them.
  m_states["F"]->m_handler = refusing({1, 2, 3}, "S");
  // INITIAL takes 4 and F is entered, then the replay empties the queue although F refuses both
  // events. No later state could ever take them.
  EXPECT_TRUE(send(4));
  EXPECT_STREQ("F", m_machine.getCurrentStateName());
  EXPECT_EQ(0u, m_machine.getQueuedEventCount());
  // An event sent straight to F and refused there is dropped in the same way.
  EXPECT_TRUE(send(3));
  EXPECT_EQ(0u, m_machine.getQueuedEventCount());
  EXPECT_STREQ("F", m_machine.getCurrentStateName());
}

TEST_F(StateMachineTest, RefusedEventsWaitInOrderForTheNextTakenEvent) {
  buildStandard();
  m_states["INITIAL"]->m_handler = goTo("S");
  // S holds back 1 and 2 and leaves for T on anything else, while T still refuses 2, so the replay
  // meets both outcomes.
  m_states["S"]->m_handler = refusing({1, 2}, "T");
  m_states["T"]->m_handler = refusing({2});
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  ASSERT_TRUE(send(9));
  m_journal.clear();

  EXPECT_TRUE(send(1));
  EXPECT_TRUE(send(2));
  EXPECT_EQ(2u, m_machine.getQueuedEventCount());
  EXPECT_TRUE(send(3)); // S takes it and moves to T; T takes 1, refuses 2
  EXPECT_STREQ("T", m_machine.getCurrentStateName());
  EXPECT_EQ(1u, m_machine.getQueuedEventCount());
  // The replay starts only after T is entered and keeps the order of arrival. Event 2 is refused
  // again and goes back to the queue, but it is offered just once per taken event, so the replay
  // ends.
  const std::vector<std::string> expected{"S got 1", "S got 2", "S got 3", "exit S to T", "entry T",
                                          "T got 1", "T got 2"};
  EXPECT_EQ(expected, m_journal);

  // Offered again after the next taken event, and taken this time.
  m_journal.clear();
  m_states["T"]->m_handler = nullptr;
  EXPECT_TRUE(send(5));
  // The new event is handled first and the waiting one after it, although 2 arrived earlier.
  EXPECT_EQ((std::vector<std::string>{"T got 5", "T got 2"}), m_journal);
  EXPECT_EQ(0u, m_machine.getQueuedEventCount());
}

TEST_F(StateMachineTest, AReplayedEventWhoseHandlerFailsIsDroppedAndTheRestGoOn) {
  buildStandard();
  m_states["INITIAL"]->m_handler = refusing({1, 2});
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  EXPECT_TRUE(send(1));
  EXPECT_TRUE(send(2));
  // From now on event 1 fails; 2 is taken.
  m_states["INITIAL"]->m_handler = [](ScriptState& self, const CloneableEvent& e, std::string& out) {
    out = self.m_name;
    // Changes the outcome for event 1 from refused to failed, so its replay must drop it instead
    // of queueing it again.
    return typeOf(e) != 1;
  };
  m_journal.clear();
  // The result belongs to event 3 alone; the failed replay of 1 is logged but does not turn it
  // into false.
  EXPECT_TRUE(send(3));
  EXPECT_EQ((std::vector<std::string>{"INITIAL got 3", "INITIAL got 1", "INITIAL got 2"}), m_journal);
  EXPECT_EQ(0u, m_machine.getQueuedEventCount());
  EXPECT_EQ(1u, m_log.count("replayed event MediaEvent(type=1) failed. Dropping it.", LogLevel::Error));
}

TEST_F(StateMachineTest, ResetEmptiesTheQueueBeforeTheInitialEntry) {
  buildStandard();
  m_states["INITIAL"]->m_handler = refusing({1});
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  ASSERT_TRUE(send(1));
  ASSERT_EQ(1u, m_machine.getQueuedEventCount());
  // A value the queue cannot have here, so a zero below proves that the entry action ran and saw
  // an empty queue.
  std::size_t seenInEntry = 99;
  // Looks at the queue from inside the entry, because a check after reset could not tell whether
  // clearing came before or after it.
  m_states["INITIAL"]->m_entry = [&](ScriptState& self, const CloneableEvent&, std::string& out) {
    seenInEntry = m_machine.getQueuedEventCount();
    out = self.m_name;
    return true;
  };
  EXPECT_TRUE(m_machine.reset(MediaEventImpl(0)));
  EXPECT_EQ(0u, seenInEntry);
}

TEST_F(StateMachineTest, NestedProcessingIsReportedAndStillDone) {
  buildStandard();
  // Calls back into the machine while event 1 is being handled. Only type 1 nests, so the
  // recursion stops after one level.
  m_states["INITIAL"]->m_handler = [&](ScriptState& self, const CloneableEvent& e, std::string& out) {
    out = self.m_name;
    if (typeOf(e) == 1)
      m_machine.processEvent(MediaEventImpl(2));
    return true;
  };
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  EXPECT_TRUE(send(1));
  // The nested call trips both guards once each, yet the event is still delivered, as "INITIAL got
  // 2" in the journal shows.
  EXPECT_EQ(1u, Assertion::countReports("! m_bProcessing"));
  EXPECT_EQ(1u, Assertion::countReports("! m_bStateNameInUse"));
  EXPECT_EQ((std::vector<std::string>{"entry INITIAL", "INITIAL got 1", "INITIAL got 2"}), m_journal);
}

TEST_F(StateMachineTest, TimeoutsGoToTheTimeoutAction) {
  buildStandard();
  ASSERT_TRUE(m_machine.reset(MediaEventImpl(0)));
  m_journal.clear();
  TimeoutDatum datum{};
  EXPECT_TRUE(m_machine.processEvent(CloneableTimeoutEvent(datum, 5)));
  // Had the timeout gone through the normal handler, "INITIAL got" would have been written here.
  EXPECT_TRUE(m_journal.empty());
  EXPECT_STREQ("INITIAL", m_machine.getCurrentStateName());
}

} // namespace
