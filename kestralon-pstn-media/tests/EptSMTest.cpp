// The endpoint machine and its direction machines, driven on the test thread
// (the engine is not started) with small test states in place of the real
// ones: routing by direction, the out-of-service events, the shared in-memory
// device, initialize and reset.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "DeviceFakes.h"
#include "EngineTestSupport.h"
#include "PSTNMediaEngineImpl.h"
#include "PSTNMediaEngineImplPeerData.h"
#include "PSTNMediaEptSM.h"
#include "PSTNMediaEptSMDirSM.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/BasicEvent.h"
#include "kestralon/media/MediaEvents.h"

using namespace Quorvel;
using EngineTest::FakeInMemoryDevice;
using EngineTest::FakeMediaDeviceFactory;
using EngineTest::LogCapture;
using EngineTest::RecordingEndpointCallback;

namespace {

using Journal = std::vector<std::string>;

// The text carries the event's family and type number, for example "media 13" or "basic 3", so a
// journal entry can be compared without keeping the event.
std::string describe(const CloneableEvent& in_event) {
  if (auto* p = dynamic_cast<const MediaEvent*>(&in_event))
    return "media " + std::to_string(p->getType());
  if (auto* p = dynamic_cast<const BasicEvent::Evt*>(&in_event))
    return "basic " + std::to_string(p->getType());
  return "other";
}

// Records what it gets as "<direction> <event>" and answers m_bAnswer; a
// basic event moves it to DONE, the final state.
class TestState : public PSTNMediaEptSM::State, public NoTimeoutState<CloneableEvent> {
public:
  // Name and journal are kept by pointer and reference, so both must outlive the state. The tests
  // pass string literals and the fixture's journal.
  TestState(PSTNMediaEptSM::DirSM& in_dirSM, const char* in_name, Journal& io_journal)
      : PSTNMediaEptSM::State(in_dirSM), m_name(in_name), m_journal(io_journal) {}
  const char* getName() const override { return m_name; }
  bool processEvent_i(const CloneableEvent& in_event, std::string& io_out) override {
    // io_out names the state to go to next. Naming itself means staying, and a basic event
    // overwrites that with DONE below. When the answer is false the machine stays where it is,
    // whatever name was written.
    io_out = m_name;
    m_journal.push_back(std::string(MediaEndpoint::getDirectionString(m_dirSM.getDirection())) + " " +
                        describe(in_event));
    if (dynamic_cast<const BasicEvent::Evt*>(&in_event))
      io_out = "DONE";
    return m_bAnswer;
  }
  // Set to false by a test to play a handler that fails; the event is journaled either way.
  bool m_bAnswer = true;

private:
  const char* m_name;
  Journal& m_journal;
};

using StatePtr = PSTNMediaEptSMStatePtr;

// Lines of a logger that contain the text (machine lines carry logging ids
// before the message).
std::size_t countContaining(const LogCapture& in_log, const std::string& in_text, int in_level,
                            const std::string& in_logger = "kestralon.media.PSTNMediaEptSM") {
  // Searches for a part of the message, unlike LogCapture::count(), which needs the whole message
  // to be equal.
  std::size_t n = 0;
  for (const EngineTest::LoggedLine& line : in_log.lines())
    if (line.logger == in_logger && line.level == in_level && line.message.find(in_text) != std::string::npos)
      ++n;
  return n;
}

// The status callback of a peer's streaming request; writes its answers and
// its end to a journal that outlives it.
class RecordingOpStatus : public OpStatusCallback {
public:
  explicit RecordingOpStatus(std::shared_ptr<Journal> in_journal, bool in_bAnswer = true)
      : m_journal(std::move(in_journal)), m_bAnswer(in_bAnswer) {}
  // Shows when the owner let go of the callback. The journal is shared, so the test can still read
  // this entry afterwards.
  ~RecordingOpStatus() override { m_journal->push_back("deleted"); }
  bool opSuccess() override {
    m_journal->push_back("success");
    return m_bAnswer;
  }
  bool opFailure() override {
    m_journal->push_back("failure");
    return m_bAnswer;
  }

private:
  std::shared_ptr<Journal> m_journal;
  bool m_bAnswer;
};

// Builds an engine with a fake factory and one endpoint whose two direction machines are replaced
// by test machines. Everything runs on the test thread, so a processEvent() call has finished its
// work when it returns. TearDown() then checks that nothing is left over.
class EptSMTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Called ahead of the snapshot, so anything this first use allocates is not counted as left
    // over by the test.
    GlobalConfig::getInstance();
    Assertion::clearReports();
    // Must precede the engine, the factory and the endpoint, because TearDown() expects the live
    // counts to be back at these values once they are gone.
    m_tags = std::make_unique<EngineTest::TagSnapshot>();
    m_engine = std::make_unique<PSTNMediaEngineImpl>();
    // The plain pointer is for the tests to set answers with. The object is handed to the engine's
    // handle and the fixture does not delete it.
    m_factory = new FakeMediaDeviceFactory;
    m_engine->m_pMediaDevFactory = m_factory;
    m_device = std::make_shared<FakeInMemoryDevice>();
    m_factory->handOut(std::vector<std::shared_ptr<FakeInMemoryDevice>>{m_device});
    m_ept = std::make_unique<PSTNMediaEptSM>();
    m_rx = install(m_ept->m_pRxSM, MediaEndpoint::RX_DIRECTION);
    m_tx = install(m_ept->m_pTxSM, MediaEndpoint::TX_DIRECTION);
  }
  void TearDown() override {
    // The endpoint goes before the engine it is bound to. The checks below come after both, since
    // either could still hold devices or tagged blocks.
    m_ept.reset();
    m_engine.reset();
    EXPECT_EQ(0, m_device->heldCount());
    EXPECT_EQ(0, EngineTest::Companion::s_live.load());
    EXPECT_TRUE(m_tags->differences().empty());
    Assertion::clearReports();
  }

  // A direction machine with the test states ACTIVE (initial) and DONE
  // (final) in place of the endpoint's own.
  TestState* install(PSTNMediaEptSM::DirSM*& io_slot, MediaEndpoint::Direction in_direction) {
    // io_slot refers to the endpoint's own pointer, so deleting and assigning here swaps the
    // machine inside the endpoint. This has to happen before initialize(), which puts the machines
    // into their initial state.
    delete io_slot;
    io_slot = new PSTNMediaEptSM::DirSM(*m_ept, in_direction);
    // Both halves write to the same journal, so the order of its entries shows which half was
    // reached first.
    auto* active = new TestState(*io_slot, "ACTIVE", m_journal);
    io_slot->setInitialStateName("ACTIVE");
    io_slot->setInitialState(StatePtr(active));
    io_slot->addFinalState("DONE", StatePtr(new TestState(*io_slot, "DONE", m_journal)));
    // The state belongs to the handle given to the machine. The returned pointer is only borrowed,
    // to change m_bAnswer.
    return active;
  }
  RecordingEndpointCallback* newCallback() {
    auto* callback = new RecordingEndpointCallback;
    // Each callback made here reports to the same flag, which is cleared for the newest one. A
    // test that watches an earlier callback gives that one a flag of its own first.
    callback->m_pDestroyed = &m_callbackDestroyed;
    m_callbackDestroyed = false;
    return callback;
  }
  // For calls that are expected to succeed: a refused callback stays with the caller, and this
  // helper keeps no pointer to it.
  bool initialize(PSTNMediaEngineImpl* in_pEngine, const char* in_callId = "call-1", uint32_t in_index = 4) {
    PSTNMediaEptSM::ProxyData proxyData;
    return m_ept->initialize(in_pEngine, in_callId, in_index, newCallback(), proxyData);
  }

  LogCapture m_log;
  std::unique_ptr<EngineTest::TagSnapshot> m_tags;
  std::unique_ptr<PSTNMediaEngineImpl> m_engine;
  FakeMediaDeviceFactory* m_factory = nullptr;
  std::shared_ptr<FakeInMemoryDevice> m_device;
  std::unique_ptr<PSTNMediaEptSM> m_ept;
  Journal m_journal;
  TestState* m_rx = nullptr;
  TestState* m_tx = nullptr;
  std::atomic<bool> m_callbackDestroyed{false};
};

struct RouteCase {
  const char* name;
  int direction; // -1: an event without a direction
  // The journal entries expected, in order, so the receive half has to come first where both are
  // reached.
  Journal reached;
  bool result;
};

class EptSMRouting : public EptSMTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(EptSMRouting, EventsGoToTheHalvesTheirDirectionNames) {
  const RouteCase& c = GetParam();
  ASSERT_TRUE(initialize(m_engine.get()));
  // Drops whatever was journaled before, so that the comparison sees the event under test alone.
  m_journal.clear();
  bool result;
  if (c.direction < 0)
    result = m_ept->processEvent(MediaEventImpl(13));
  else
    result = m_ept->processEvent(MediaEventWithDirImpl(13, static_cast<MediaEndpoint::Direction>(c.direction)));
  EXPECT_EQ(c.result, result);
  EXPECT_EQ(c.reached, m_journal);
  // 4 lies past the directions 0 to 3, so neither half is reached, the result is false and one
  // error line is logged. The cast lets the test send such a value.
  if (c.direction == 4) {
    EXPECT_EQ(1u, countContaining(m_log, "unexpected evt direction for event MediaEvent(type=13", LogLevel::Error));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EptSM, EptSMRouting,
    ::testing::Values(RouteCase{"Receive", 0, {"RX media 13"}, true},
                      RouteCase{"Transmit", 1, {"TX media 13"}, true},
                      RouteCase{"Both", 2, {"RX media 13", "TX media 13"}, true},
                      RouteCase{"Unspecified", 3, {"RX media 13", "TX media 13"}, true},
                      RouteCase{"NoDirection", -1, {"RX media 13", "TX media 13"}, true},
                      RouteCase{"OutOfRange", 4, {}, false}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST_F(EptSMTest, ABothWayEventStopsAtAFailingReceiveHalf) {
  ASSERT_TRUE(initialize(m_engine.get()));
  m_journal.clear();
  // The receive half is asked first. Its false ends the routing, so the journal has no "TX media
  // 13" and the caller gets false.
  m_rx->m_bAnswer = false;
  EXPECT_FALSE(m_ept->processEvent(MediaEventWithDirImpl(13, MediaEndpoint::RXTX_DIRECTION)));
  EXPECT_EQ(Journal{"RX media 13"}, m_journal);
}

// The transmit half does not act on a both-direction request that the receive
// half failed, but its part is answered with failure; what is no request is
// answered to nobody.
TEST_F(EptSMTest, TheTransmitPartOfARequestThatStoppedAtTheReceiveHalfIsAnsweredWithFailure) {
  MediaEndpointConfig config;
  const MediaEventWithDirImpl start(MediaEvent::START, MediaEndpoint::RXTX_DIRECTION);
  const MediaEventWithDirImpl stop(MediaEvent::STOP, MediaEndpoint::UNSPECIFIED_DIRECTION);
  const EptConfigMediaEvent configure(MediaEndpoint::RXTX_DIRECTION, &config);
  const MediaEventImpl other(13);
  const struct {
    const CloneableEvent* event;
    // The first number is the direction, 1 for transmit, and the second the status, 1 for failure.
    // No answer for direction 0 is expected, because the endpoint speaks here only for the half
    // that was never asked.
    std::vector<std::string> answers;
  } cases[] = {{&start, {"startCompleted 1 1"}},
               {&stop, {"stopCompleted 1 1"}},
               {&configure, {"configureCompleted 1 1"}},
               {&other, {}}};
  for (const auto& c : cases) {
    // The endpoint owns the callback after initialize(). The plain pointer is good until reset()
    // at the end of the round, so calls() is read before that.
    auto* callback = newCallback();
    PSTNMediaEptSM::ProxyData proxyData;
    ASSERT_TRUE(m_ept->initialize(m_engine.get(), "call-1", 4, callback, proxyData));
    m_journal.clear();
    m_rx->m_bAnswer = false;
    EXPECT_FALSE(m_ept->processEvent(*c.event));
    EXPECT_EQ(1u, m_journal.size()); // the receive half only
    EXPECT_EQ(c.answers, callback->calls());
    m_ept->reset();
  }
}

TEST_F(EptSMTest, OutOfServiceEventsReachBothHalvesWhateverTheReceiveHalfAnswers) {
  for (int type : {BasicEvent::GO_OUT_OF_SERVICE, BasicEvent::OUT_OF_SERVICE_NOW}) {
    // Unlike media events, these must not stop at a failing receive half. The transmit half
    // answers true in each round, so the expected overall result equals the receive half's answer.
    for (bool rxAnswer : {true, false}) {
      SCOPED_TRACE("type " + std::to_string(type) + (rxAnswer ? " rx true" : " rx false"));
      ASSERT_TRUE(initialize(m_engine.get()));
      EXPECT_FALSE(m_ept->isInFinalState());
      m_journal.clear();
      m_rx->m_bAnswer = rxAnswer;
      EXPECT_EQ(rxAnswer, m_ept->processEvent(BasicEvent::Evt(type)));
      const std::string what = " basic " + std::to_string(type);
      EXPECT_EQ((Journal{"RX" + what, "TX" + what}), m_journal);
      // A failed handler keeps its half in place; the other one is final.
      EXPECT_EQ(rxAnswer, m_ept->isInFinalState());
      EXPECT_EQ(FINAL_STATE, m_ept->m_pTxSM->getCurrentStateType());
      // Ends the round, so the next initialize() starts both halves from ACTIVE again.
      m_ept->reset();
    }
  }
}

TEST_F(EptSMTest, TheEnginesOutOfServiceRequestsAreBasicEventsOfTheirTypeForBothHalves) {
  struct Request {
    // A pointer to the member function lets one loop drive both requests, each checked against the
    // event type it has to produce.
    bool (PSTNMediaEptSM::*send)();
    const char* reached;
  };
  for (const Request& request : {Request{&PSTNMediaEptSM::processBasicEvtType2, " basic 2"},
                                 Request{&PSTNMediaEptSM::processBasicEvtType3, " basic 3"}}) {
    for (bool rxAnswer : {true, false}) {
      SCOPED_TRACE(std::string(request.reached) + (rxAnswer ? " rx true" : " rx false"));
      ASSERT_TRUE(initialize(m_engine.get()));
      m_journal.clear();
      m_rx->m_bAnswer = rxAnswer;
      EXPECT_EQ(rxAnswer, (m_ept.get()->*request.send)());
      EXPECT_EQ((Journal{std::string("RX") + request.reached, std::string("TX") + request.reached}), m_journal);
      m_ept->reset();
    }
  }
}

TEST_F(EptSMTest, IsInFinalStateNeedsBothHalvesWithACurrentState) {
  EXPECT_FALSE(m_ept->isInFinalState()); // never reset: no current state
  ASSERT_TRUE(initialize(m_engine.get()));
  // A single basic event is enough: it moves both halves from ACTIVE to DONE.
  EXPECT_TRUE(m_ept->processEvent(BasicEvent::Evt(3)));
  EXPECT_TRUE(m_ept->isInFinalState());
}

TEST_F(EptSMTest, TheInMemoryDeviceIsSharedByCountAndGoesWithItsLastHolder) {
  ASSERT_TRUE(initialize(m_engine.get()));
  PSTNMediaEptSM::DirSM& rx = *m_ept->m_pRxSM;
  PSTNMediaEptSM::DirSM& tx = *m_ept->m_pTxSM;
  // The device handle is null exactly when the count is zero. The count is the number of halves
  // holding the device, not the number of acquire calls, and runs 0, 1, 1, 2, 1, 1, 0 through this
  // test.
  auto invariant = [&] { return m_ept->m_hInMemoryDevice.isNull() == (m_ept->m_uiInMemoryDevRefCount == 0); };

  EXPECT_TRUE(rx.acquireInMemoryDevice());
  EXPECT_TRUE(rx.acquireInMemoryDevice()); // counted once
  EXPECT_EQ(1u, m_ept->m_uiInMemoryDevRefCount);
  EXPECT_TRUE(tx.acquireInMemoryDevice());
  EXPECT_EQ(2u, m_ept->m_uiInMemoryDevRefCount);
  // The second half gets the device the endpoint already has, so the factory sees one request for
  // two holders.
  EXPECT_EQ(std::vector<int>{IN_MEMORY_MEDIA_DEVICE}, m_factory->acquiredKinds()); // asked once
  EXPECT_TRUE(invariant());

  rx.releaseInMemoryDevice();
  EXPECT_EQ(1u, m_ept->m_uiInMemoryDevRefCount);
  EXPECT_FALSE(m_ept->m_hInMemoryDevice.isNull());
  EXPECT_FALSE(rx.inMemoryDeviceAcquired());
  // The release is logged when the last holder lets go, so nothing is expected yet while the
  // transmit half still holds the device.
  EXPECT_EQ(0u, countContaining(m_log, "released an InMemoryMediaDevice", LogLevel::Debug));
  rx.releaseInMemoryDevice(); // holds nothing: no change
  EXPECT_EQ(1u, m_ept->m_uiInMemoryDevRefCount);

  tx.releaseInMemoryDevice();
  EXPECT_EQ(0u, m_ept->m_uiInMemoryDevRefCount);
  EXPECT_TRUE(m_ept->m_hInMemoryDevice.isNull());
  EXPECT_TRUE(invariant());
  EXPECT_EQ(1u, countContaining(m_log, "PSTNMediaEptSM::DirSM released an InMemoryMediaDevice", LogLevel::Debug));
  EXPECT_EQ(0, m_device->heldCount());
  EXPECT_EQ(0u, Assertion::getReports().size());
}

TEST_F(EptSMTest, ARefusedAcquisitionCountsNothingAndIsAskedAgain) {
  // Replaces the fixture's answer with one that carries no device. The refusal must leave no trace
  // in the count, or the later release would not bring it back to zero.
  m_factory->setAnswer(IN_MEMORY_MEDIA_DEVICE, FakeMediaDeviceFactory::Answer{1, nullptr});
  ASSERT_TRUE(initialize(m_engine.get()));
  EXPECT_FALSE(m_ept->m_pRxSM->acquireInMemoryDevice());
  EXPECT_EQ(0u, m_ept->m_uiInMemoryDevRefCount);
  EXPECT_EQ(1u, countContaining(m_log, "Failed to acquire an InMemoryMediaDevice", LogLevel::Debug));
  m_factory->handOut(std::vector<std::shared_ptr<FakeInMemoryDevice>>{m_device});
  // A refusal is not remembered: the other half's request goes to the factory again and now gets
  // the device.
  EXPECT_TRUE(m_ept->m_pTxSM->acquireInMemoryDevice());
  m_ept->m_pTxSM->releaseInMemoryDevice();
  EXPECT_EQ(0u, m_ept->m_uiInMemoryDevRefCount);
  EXPECT_TRUE(m_ept->m_hInMemoryDevice.isNull());
}

TEST_F(EptSMTest, ResetReleasesWhatTheHalvesHoldAndTheCallback) {
  ASSERT_TRUE(initialize(m_engine.get()));
  ASSERT_TRUE(m_ept->m_pRxSM->acquireInMemoryDevice());
  ASSERT_TRUE(m_ept->m_pTxSM->acquireInMemoryDevice());
  auto statusJournal = std::make_shared<Journal>();
  // Stands for a streaming request still waiting for its result when the endpoint is reset. Both
  // halves also hold the device, so reset() has to bring the count from 2 to 0.
  m_ept->m_pRxSM->m_pInMemoryDevCallback = new RecordingOpStatus(statusJournal);
  m_ept->reset();
  EXPECT_EQ((Journal{"failure", "deleted"}), *statusJournal); // the pending request hears it failed
  EXPECT_TRUE(m_callbackDestroyed);
  EXPECT_TRUE(m_ept->m_pCallback.isNull());
  EXPECT_EQ(0u, m_ept->m_uiInMemoryDevRefCount);
  EXPECT_TRUE(m_ept->m_hInMemoryDevice.isNull());
  EXPECT_FALSE(m_ept->m_pRxSM->inMemoryDeviceAcquired());
  EXPECT_FALSE(m_ept->m_pTxSM->inMemoryDeviceAcquired());
  EXPECT_TRUE(m_ept->m_pRxSM->m_pInMemoryDevCallback.isNull());
  EXPECT_EQ(0, m_device->heldCount()); // no device kept alive in the pool

  // The next call starts clean: no stale copy, no count assertion.
  ASSERT_TRUE(initialize(m_engine.get(), "call-2", 5));
  // Reports are looked up by the text of the asserted expression, so rewording that assertion
  // means changing the string here too.
  EXPECT_EQ(0u, Assertion::countReports("m_eptSM.m_uiInMemoryDevRefCount > 0"));
  EXPECT_EQ("call-2", m_ept->m_strCallId);
}

TEST_F(EptSMTest, InitializeRefusedLeavesTheCallbackToItsCallerAndKeepsTheBinding) {
  ASSERT_TRUE(initialize(m_engine.get(), "call-1", 4));
  std::atomic<bool> firstDestroyed{false};
  // The first callback needs its own flag, because newCallback() below clears and reuses the
  // shared one.
  static_cast<RecordingEndpointCallback*>(m_ept->m_pCallback.get())->m_pDestroyed = &firstDestroyed;

  PSTNMediaEptSM::ProxyData proxyData;
  // The test keeps ownership, since a refused initialize() must not take the callback. Deleting it
  // there would show in m_callbackDestroyed and lead to a second deletion here.
  std::unique_ptr<RecordingEndpointCallback> refused(newCallback());
  EXPECT_FALSE(m_ept->initialize(nullptr, "call-9", 9, refused.get(), proxyData));
  EXPECT_EQ(1u, Assertion::countReports("! in_pEngine.isNull()"));
  EXPECT_FALSE(m_callbackDestroyed);

  // An engine without a device factory gets past the null check and fails the next precondition.
  PSTNMediaEngineImpl bare;
  EXPECT_FALSE(m_ept->initialize(&bare, "call-9", 9, refused.get(), proxyData));
  EXPECT_EQ(1u, Assertion::countReports("! in_pEngine->m_pMediaDevFactory.isNull()"));
  EXPECT_FALSE(m_callbackDestroyed);
  refused.reset();
  EXPECT_TRUE(m_callbackDestroyed);

  EXPECT_FALSE(firstDestroyed);
  // Engine, call id and index are still those of the first call, so a refusal is decided before
  // any of them is overwritten.
  EXPECT_EQ(m_engine.get(), m_ept->m_pEngine);
  EXPECT_EQ("call-1", m_ept->m_strCallId);
  EXPECT_EQ(4u, m_ept->getIndex());
}

TEST_F(EptSMTest, ASecondInitializeReplacesTheCallbackAndResetsBothHalves) {
  ASSERT_TRUE(initialize(m_engine.get()));
  std::atomic<bool> firstDestroyed{false};
  static_cast<RecordingEndpointCallback*>(m_ept->m_pCallback.get())->m_pDestroyed = &firstDestroyed;
  // Moves both halves to DONE first, so that finding them in ACTIVE afterwards proves the second
  // initialize() reset them.
  ASSERT_TRUE(m_ept->processEvent(BasicEvent::Evt(3)));
  ASSERT_TRUE(m_ept->isInFinalState());
  ASSERT_TRUE(initialize(m_engine.get(), "call-2", 1));
  EXPECT_TRUE(firstDestroyed);
  EXPECT_FALSE(m_ept->isInFinalState());
  EXPECT_STREQ("ACTIVE", m_ept->m_pRxSM->getCurrentStateName());
  EXPECT_STREQ("ACTIVE", m_ept->m_pTxSM->getCurrentStateName());
}

TEST_F(EptSMTest, ADirectionMachineLogsForItsEndpointAndDirection) {
  ASSERT_TRUE(initialize(m_engine.get(), "call-7", 3));
  // The endpoint id and the direction are logging ids of the machine, while the call id is kept
  // apart from them. The endpoint's own logger is checked for the endpoint id as well.
  const std::vector<std::string>& ids = m_ept->m_pTxSM->getLogger().getLoggingIds();
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), "ept-id=3"));
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), "dir=TX"));
  EXPECT_EQ("call-7", m_ept->m_pTxSM->getLogger().getCallId());
  const std::vector<std::string>& eptIds = m_ept->getLogger().getLoggingIds();
  EXPECT_NE(eptIds.end(), std::find(eptIds.begin(), eptIds.end(), "ept-id=3"));
}

TEST_F(EptSMTest, SavedStatusCallbackAnswersOnceThenTheReportsAreTrue) {
  ASSERT_TRUE(initialize(m_engine.get()));
  auto statusJournal = std::make_shared<Journal>();
  m_ept->m_pRxSM->m_pInMemoryDevCallback = new RecordingOpStatus(statusJournal, false);
  // The false comes from the saved callback and is passed through. Reporting also empties the
  // handle, so the next report finds nobody to tell, returns true and leaves the journal at 2
  // entries.
  EXPECT_FALSE(m_ept->m_pRxSM->reportInMemoryDevOpFailure());
  EXPECT_EQ((Journal{"failure", "deleted"}), *statusJournal);
  EXPECT_TRUE(m_ept->m_pRxSM->m_pInMemoryDevCallback.isNull());
  EXPECT_TRUE(m_ept->m_pRxSM->reportInMemoryDevOpSuccess());
  EXPECT_EQ(2u, statusJournal->size());
}

} // namespace

namespace {

TEST(InMemoryDriverPeerData, ACloneOwnsItsOwnCallIdentifier) {
  PSTNMediaEngineImpl engine;
  std::string callId = "call-42";
  auto* first = new PSTNMediaEngineImpl::InMemoryMediaDriverPeerData(engine, callId.c_str(), 3);
  // Changing the source string, and deleting the original before the clone is read, would expose
  // an identifier that was merely pointed to.
  callId.assign("changed");
  std::unique_ptr<Cloneable> copy(first->clone());
  delete first;
  auto* peerData = dynamic_cast<MediaPeerData*>(copy.get());
  ASSERT_TRUE(peerData);
  // The peer finds the driver side from the peer data it was handed.
  auto* driver = dynamic_cast<PSTNMediaEngineImpl::InMemoryMediaDriverPeerData*>(peerData);
  ASSERT_TRUE(driver);
  // The same object must also be reachable as the driver interface, by a cast across from the peer
  // data type.
  EXPECT_NE(nullptr, dynamic_cast<InMemoryMediaDriver*>(peerData));
  EXPECT_EQ("call-42", driver->getCallId());
  EXPECT_EQ(3u, driver->getIndex());
  // The clone refers to the same engine rather than a copy, so the engine has to outlive it. Here
  // it does, being declared first.
  EXPECT_EQ(&engine, &driver->getEngine());
}

} // namespace
