// The states both halves share: INITIAL, which configures a direction, and
// OUT_OF_SERVICE, which answers every request with a fixed result. Driven on
// an endpoint made by the running engine, on the engine thread.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EndpointMachineFixture.h"
#include "PSTNMediaEptSMStates.h"

using namespace Quorvel;
using namespace EngineTest;

namespace {

// Each test feeds events to the endpoint's machine through the fixture, then checks the callbacks
// heard, the state of each half, what the fake devices hold and what was logged. The factory and
// device fakes are set up before the event, since the configuration consults them while it is
// handled. Machine fields are read or changed only inside onEngine, which copies them to locals
// for the checks that follow. Calling heard() also empties the list of callbacks, so a later call
// shows just the newer ones.
constexpr MediaEndpoint::Direction RX = MediaEndpoint::RX_DIRECTION;
constexpr MediaEndpoint::Direction TX = MediaEndpoint::TX_DIRECTION;
// Logged once by a configuration that ends with no bus device, whether the bus was not wanted or
// was refused.
const char* const NO_BUS = "did NOT acquire a CTBus device";

class SharedStatesTest : public EndpointMachineFixture {
protected:
  // Gives a live reference into the machine, so use it inside onEngine. Anything but RX selects
  // the transmit half, so RXTX_DIRECTION must not be passed.
  PSTNMediaEptSM::DirSM& half(MediaEndpoint::Direction in_direction) {
    PSTNMediaEptSM& eptSM = machine();
    return in_direction == RX ? *eptSM.m_pRxSM : *eptSM.m_pTxSM;
  }
  // A null pointer is a valid argument here: it is how the null configuration is tested.
  bool configure(MediaEndpoint::Direction in_direction, const MediaEndpointConfig* in_pConfig) {
    return feed(EptConfigMediaEvent(in_direction, in_pConfig));
  }
  bool configure(MediaEndpoint::Direction in_direction) {
    // This local dies on return, which is fine because the half keeps its own copy of the
    // configuration and not the address.
    MediaEndpointConfig config;
    return configure(in_direction, &config);
  }
  // Gives the number as the callback texts show it: 0 for receive, 1 for transmit.
  std::string dir(MediaEndpoint::Direction in_direction) { return std::to_string(in_direction); }
};

// ---------------------------------------------------------------------------
// INITIAL: the configuration of one direction.

struct ConfigCase {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  MediaEndpoint::Direction direction;
  // Also the expected value of the half's peer-data-sent flag.
  bool inMemory;
  // Whether the bus applies to the endpoint. It stays true in the refused cases, where busHeld is
  // false.
  bool bus;
  // Prepares the devices and the factory before the configuration.
  std::function<void(FakeMediaDeviceFactory&, FakeCTBusDevice&)> arrange;
  // Compared as a whole, so the order of sending counts: in-memory data first, then the bus
  // timeslot.
  std::vector<std::string> peerData;
  // The status in configureCompleted: 0 for success, 1 for failure.
  int status;
  const char* next;
  bool busHeld;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the row.
void PrintTo(const ConfigCase& in_case, std::ostream* out) { *out << in_case.name; }

// Fills arrange for rows that need no preparation; calling an empty std::function would throw.
void nothing(FakeMediaDeviceFactory&, FakeCTBusDevice&) {}

class InitialConfiguration : public SharedStatesTest, public ::testing::WithParamInterface<ConfigCase> {};

// Runs one row from device setup to final state. For transmitBusRefused the half reports
// "configureCompleted 1 1", stays in INITIAL, holds no device and logs NO_BUS once.
TEST_P(InitialConfiguration, OffersPeerDataAcquiresTheBusAndReports) {
  const ConfigCase& c = GetParam();
  m_factory->setUses(IN_MEMORY_MEDIA_DEVICE, c.inMemory);
  m_factory->setUses(CTBUS_MEDIA_DEVICE, c.bus);
  c.arrange(*m_factory, *m_bus);

  EXPECT_TRUE(configure(c.direction));
  EXPECT_EQ(c.peerData, m_pCallback->peerData());
  // The whole list is compared, so a second report would fail the test as surely as a missing one.
  EXPECT_EQ(std::vector<std::string>{"configureCompleted " + dir(c.direction) + " " + std::to_string(c.status)},
            heard());
  EXPECT_EQ(c.next, stateOf(c.direction));
  // A configuration for one direction must leave the other half unconfigured.
  EXPECT_EQ(std::string(PSTNMediaEptSM::InitialState::NAME), stateOf(c.direction == RX ? TX : RX));
  bool busHeld = false;
  bool peerDataSent = false;
  onEngine([&] {
    busHeld = !machine().m_hCTBusDevice.isNull();
    peerDataSent = half(c.direction).m_bInMemoryPeerDataSent;
  });
  EXPECT_EQ(c.busHeld, busHeld);
  // The flag follows the in-memory device alone: in receiveBusRefused the data has already gone
  // out when the bus fails the configuration.
  EXPECT_EQ(c.inMemory, peerDataSent);
  EXPECT_EQ(c.busHeld ? 0u : 1u, logged(NO_BUS, LogLevel::Debug));
}

// The rows separate a bus that is not wanted from one that is refused. Both end without a device
// and log NO_BUS, but receiveNeither succeeds with status 0 and moves to STOPPED, while the
// refused rows report 1 and stay in INITIAL.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitialConfiguration,
    ::testing::Values(
        ConfigCase{"receiveBoth", RX, true, true, nothing,
                   {"peerData 0 InMemoryMediaDriver", "peerData 0 CTBus 5"}, 0, "STOPPED", true},
        // Only the receive half hands the peer its timeslot.
        ConfigCase{"transmitBoth", TX, true, true, nothing, {"peerData 1 InMemoryMediaDriver"}, 0, "STOPPED", true},
        ConfigCase{"receiveBusOnly", RX, false, true, nothing, {"peerData 0 CTBus 5"}, 0, "STOPPED", true},
        ConfigCase{"receiveNeither", RX, false, false, nothing, {}, 0, "STOPPED", false},
        // A timeslot that could not be read is not sent: the variable might
        // hold another call's.
        ConfigCase{"receiveTimeslotUnreadable", RX, true, true,
                   [](FakeMediaDeviceFactory&, FakeCTBusDevice& bus) { bus.refuse("getRxTimeslot"); },
                   {"peerData 0 InMemoryMediaDriver"}, 0, "STOPPED", true},
        // The bus applies but gave no device: the configuration fails and the
        // direction stays unconfigured.
        ConfigCase{"receiveBusRefused", RX, true, true,
                   [](FakeMediaDeviceFactory& f, FakeCTBusDevice&) {
                     f.setAnswer(CTBUS_MEDIA_DEVICE, FakeMediaDeviceFactory::Answer{1, nullptr});
                   },
                   {"peerData 0 InMemoryMediaDriver"}, 1, "INITIAL", false},
        ConfigCase{"transmitBusRefused", TX, false, true,
                   [](FakeMediaDeviceFactory& f, FakeCTBusDevice&) {
                     // With the in-memory device off as well, nothing at all reaches the peer
                     // before the failure.
                     f.setAnswer(CTBUS_MEDIA_DEVICE, FakeMediaDeviceFactory::Answer{1, nullptr});
                   },
                   {}, 1, "INITIAL", false}),
    [](const ::testing::TestParamInfo<ConfigCase>& in_info) { return std::string(in_info.param.name); });

TEST_F(SharedStatesTest, TheConfigurationIsCopiedAndHandedToTheFactory) {
  MediaEndpointConfig config;
  config.setStringParameter("codec", "pcmu");
  EXPECT_TRUE(configure(RX, &config));
  // Had the half kept the caller's pointer, the read below would find this value instead of
  // "pcmu".
  config.setStringParameter("codec", "changed later");
  std::string codec;
  const ROConfiguration* pCopy = nullptr;
  onEngine([&] {
    half(RX).m_config.getStringParameter("codec", codec);
    // Only the address leaves the engine thread; it is compared below and never dereferenced.
    pCopy = &half(RX).m_config;
  });
  EXPECT_EQ("pcmu", codec);
  // The factory must see the half's own copy, which outlives the event, and not the caller's
  // object.
  for (const ROConfiguration* pSeen : m_factory->configsSeen())
    EXPECT_EQ(pCopy, pSeen);
  EXPECT_EQ(1u, logged("acquired a CTBus device", LogLevel::Debug));
  EXPECT_EQ(1u, logged("Sending Rx timeslot 5 to peer", LogLevel::Debug));
}

TEST_F(SharedStatesTest, AnUnreadableTimeslotIsReportedAndNothingIsSentForIt) {
  m_bus->refuse("getRxTimeslot");
  EXPECT_TRUE(configure(RX));
  // The text is the asserted expression exactly as reported, spaces included, so reformatting that
  // expression breaks this count.
  EXPECT_EQ(1u, Assertion::countReports("eptSM.m_hCTBusDevice-> getRxTimeslot(uiRxTimeslot)"));
  EXPECT_EQ(0u, logged("Sending Rx timeslot"));
  // Reports are kept statically, so the expected one is removed before other tests count theirs.
  Assertion::clearReports();
}

// One event configures both halves, receive first. The transmit half adds only its in-memory data,
// as in the single-direction cases.
TEST_F(SharedStatesTest, ABothWaysConfigurationReachesBothHalves) {
  MediaEndpointConfig config;
  EXPECT_TRUE(configure(MediaEndpoint::RXTX_DIRECTION, &config));
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((std::vector<std::string>{"peerData 0 InMemoryMediaDriver", "peerData 0 CTBus 5",
                                      "peerData 1 InMemoryMediaDriver"}),
            m_pCallback->peerData());
  EXPECT_EQ("STOPPED", stateOf(RX));
  EXPECT_EQ("STOPPED", stateOf(TX));
}

// A half whose bus device is refused fails its configuration, but the device
// that the other half holds stays the endpoint's.
TEST_F(SharedStatesTest, ARefusedBusAcquisitionKeepsTheDeviceTheEndpointHolds) {
  // The transmit half goes first and acquires the device; only then is the factory told to refuse.
  EXPECT_TRUE(configure(TX));
  m_factory->setAnswer(CTBUS_MEDIA_DEVICE, FakeMediaDeviceFactory::Answer{1, nullptr});
  EXPECT_TRUE(configure(RX));
  EXPECT_EQ((std::vector<std::string>{"configureCompleted 1 0", "configureCompleted 0 1"}), heard());
  EXPECT_EQ("INITIAL", stateOf(RX));
  bool busHeld = false;
  onEngine([&] { busHeld = !machine().m_hCTBusDevice.isNull(); });
  EXPECT_TRUE(busHeld);
  // Exactly one hold remains: the failed half neither released the shared device nor took a second
  // hold on it.
  EXPECT_EQ(1, m_bus->heldCount());
}

TEST_F(SharedStatesTest, ANullConfigurationFailsAndALaterOneIsTaken) {
  // The event still counts as handled, so feed returns true; the failure travels in the callback's
  // status 1.
  EXPECT_TRUE(configure(RX, nullptr));
  EXPECT_EQ(1u, logged("null config ptr. Ignoring event.", LogLevel::Error));
  EXPECT_EQ(std::vector<std::string>{"configureCompleted 0 1"}, heard());
  EXPECT_EQ("INITIAL", stateOf(RX));
  EXPECT_TRUE(m_pCallback->peerData().empty());

  // Works because the null configuration left the half in INITIAL, where a configuration is still
  // accepted.
  EXPECT_TRUE(configure(RX));
  EXPECT_EQ(std::vector<std::string>{"configureCompleted 0 0"}, heard());
  EXPECT_EQ("STOPPED", stateOf(RX));
}

TEST_F(SharedStatesTest, AStartBeforeTheConfigurationWaitsForIt) {
  // INITIAL does not take a start, so the event is queued and its caller hears nothing yet.
  EXPECT_TRUE(feed(MediaCallDataEventImpl(RX, MediaCallData())));
  EXPECT_EQ(1u, logged(" unprocessed, enqueueing.", LogLevel::Debug));
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(configure(RX));
  // Configuring moves the half on and the queued start is replayed there, so one configuration
  // event yields both answers in this order.
  EXPECT_EQ((std::vector<std::string>{"configureCompleted 0 0", "startCompleted 0 0"}), heard());
  EXPECT_EQ("EPT_STARTED", stateOf(RX));
}

TEST_F(SharedStatesTest, InitialGoesOutOfServiceOnBothOutOfServiceEventsAndQueuesOtherBasicEvents) {
  // A basic event that is neither of the two out-of-service ones. It has no direction, so it goes
  // to both halves and each queues it.
  EXPECT_TRUE(feed(BasicEvent::Evt(7)));
  EXPECT_EQ(2u, logged(" unprocessed, enqueueing.", LogLevel::Debug)); // in each half
  EXPECT_EQ("INITIAL", stateOf(RX));
  EXPECT_TRUE(feed(BasicEvent::Evt(BasicEvent::GO_OUT_OF_SERVICE)));
  EXPECT_EQ("OUT_OF_SERVICE", stateOf(RX));
  EXPECT_EQ("OUT_OF_SERVICE", stateOf(TX));
  EXPECT_TRUE(isFinal());
  // An endpoint that is out of service is final, so the second event needs a fresh one.
  release();
  newEndpoint();
  EXPECT_TRUE(feed(BasicEvent::Evt(BasicEvent::OUT_OF_SERVICE_NOW)));
  EXPECT_TRUE(isFinal());
}

TEST_F(SharedStatesTest, AReusedEndpointStartsOverInInitialWithoutPeerDataSent) {
  // Sets the peer-data flag first, so that finding it false later proves it was cleared.
  EXPECT_TRUE(configure(RX));
  release();
  newEndpoint();
  // Starts as true so that the check cannot pass on the local's own initial value.
  bool peerDataSent = true;
  onEngine([&] { peerDataSent = half(RX).m_bInMemoryPeerDataSent; });
  EXPECT_FALSE(peerDataSent);
  EXPECT_EQ("INITIAL", stateOf(RX));
}

// ---------------------------------------------------------------------------
// OUT_OF_SERVICE: fixed answers, nothing queued, nothing logged.

enum class Req { START, STOP, MEDIA_13, START_STREAMING, STOP_STREAMING, COMPLETION, TONE, BASIC };

struct OosRow {
  const char* name;
  Req request;
  // The answer for the receive half; for the transmit half the direction
  // in it reads 1.
  const char* answer;
};

void PrintTo(const OosRow& in_row, std::ostream* out) { *out << in_row.name; }

// The parameter pairs a request with a direction, so each row runs once against each half.
class OutOfServiceAnswers : public SharedStatesTest,
                            public ::testing::WithParamInterface<std::tuple<OosRow, MediaEndpoint::Direction>> {
protected:
  // Builds the event for a request and feeds it. BASIC carries no direction, so its two cases send
  // the same event and differ only in the half whose state is checked.
  bool send(Req in_request, MediaEndpoint::Direction in_direction) {
    switch (in_request) {
    case Req::START: return feed(MediaCallDataEventImpl(in_direction, MediaCallData()));
    case Req::STOP: return feed(MediaEventWithDirImpl(MediaEvent::STOP, in_direction));
    case Req::MEDIA_13: return feed(MediaEventWithDirImpl(13, in_direction));
    // The outcome of a streaming request goes to the status object passed here, and heard()
    // includes it as "opFailure".
    case Req::START_STREAMING: return feed(InMemoryStartStreamingEvent(in_direction, m_pAudio, newStatus()));
    case Req::STOP_STREAMING: return feed(InMemoryStopStreamingEvent(in_direction, newStatus()));
    case Req::COMPLETION:
      return feed(PSTNMediaEngineImpl::OpStatusProxy::EventWithDir(nullptr, 0, true, in_direction));
    case Req::TONE: return feed(ToneDetectedEvent(in_direction, 1, 2));
    case Req::BASIC: return feed(BasicEvent::Evt(BasicEvent::GO_OUT_OF_SERVICE));
    }
    return false;
  }
};

TEST_P(OutOfServiceAnswers, AnswerEveryRequestAtOnceAndStay) {
  const OosRow& row = std::get<0>(GetParam());
  const MediaEndpoint::Direction direction = std::get<1>(GetParam());
  EXPECT_TRUE(configure(MediaEndpoint::RXTX_DIRECTION));
  EXPECT_TRUE(feed(BasicEvent::Evt(BasicEvent::OUT_OF_SERVICE_NOW)));
  // Drops the answers to the configuration, so that only the request's own answer is compared
  // below.
  heard();
  // The counts of zero below must cover this request alone, not the setup.
  m_log.clear();

  EXPECT_TRUE(send(row.request, direction));
  std::vector<std::string> expected;
  // A null answer means that the request is accepted in silence.
  if (row.answer) {
    std::string answer = row.answer;
    // Only the direction is swapped: "stopCompleted 0 0" becomes "stopCompleted 1 0", because the
    // last 0 has no space after it. "opFailure" has no match and stays as it is.
    if (direction == TX && answer.find(" 0 ") != std::string::npos)
      answer.replace(answer.find(" 0 "), 3, " 1 ");
    expected.push_back(answer);
  }
  EXPECT_EQ(expected, heard());
  EXPECT_EQ("OUT_OF_SERVICE", stateOf(direction));
  EXPECT_EQ(0u, logged(" unprocessed, enqueueing."));
  EXPECT_EQ(0u, logged(" unexpected event in state "));
}

// Eight requests in two directions give sixteen tests. A start is answered with failure (1) but a
// stop with success (0).
INSTANTIATE_TEST_SUITE_P(
    EveryRequest, OutOfServiceAnswers,
    ::testing::Combine(::testing::Values(OosRow{"start", Req::START, "startCompleted 0 1"},
                                         OosRow{"stop", Req::STOP, "stopCompleted 0 0"},
                                         OosRow{"media13", Req::MEDIA_13, nullptr},
                                         OosRow{"startStreaming", Req::START_STREAMING, "opFailure"},
                                         OosRow{"stopStreaming", Req::STOP_STREAMING, "opFailure"},
                                         OosRow{"completion", Req::COMPLETION, nullptr},
                                         OosRow{"tone", Req::TONE, nullptr},
                                         OosRow{"outOfService", Req::BASIC, nullptr}),
                       ::testing::Values(RX, TX)),
    [](const ::testing::TestParamInfo<std::tuple<OosRow, MediaEndpoint::Direction>>& in_info) {
      // Each row appears twice, so the direction is added to keep names unique, as in "start_rx"
      // and "start_tx".
      return std::string(std::get<0>(in_info.param).name) + (std::get<1>(in_info.param) == RX ? "_rx" : "_tx");
    });

TEST_F(SharedStatesTest, OutOfServiceWithoutACallbackDropsTheAnswers) {
  EXPECT_TRUE(configure(RX));
  EXPECT_TRUE(feed(BasicEvent::Evt(BasicEvent::OUT_OF_SERVICE_NOW)));
  heard();
  // Drops the machine's reference to the callback. The next check shows that it was the last one,
  // so from here on just the return values can be tested.
  onEngine([&] { machine().m_pCallback = CountedObjPtr<MediaEndpointCallback, ReferenceCount>(); });
  EXPECT_TRUE(m_callbackGone.load());
  EXPECT_TRUE(feed(MediaCallDataEventImpl(RX, MediaCallData())));
  EXPECT_TRUE(feed(MediaEventWithDirImpl(MediaEvent::STOP, RX)));
}

TEST_F(SharedStatesTest, EnteringOutOfServiceEndsTheDirectionsCall) {
  EXPECT_TRUE(configure(RX));
  // The in-memory device is taken by hand, which gives callEnd something to release without
  // running a start.
  onEngine([&] { ASSERT_TRUE(half(RX).acquireInMemoryDevice()); });
  EXPECT_EQ(1, m_memory->heldCount());
  EXPECT_TRUE(feed(BasicEvent::Evt(BasicEvent::OUT_OF_SERVICE_NOW)));
  EXPECT_EQ(0, m_memory->heldCount());
  // Starts at 1 so that the zero below must come from the emptied configuration.
  std::size_t parameters = 1;
  onEngine([&] { parameters = half(RX).m_config.size(); });
  EXPECT_EQ(0u, parameters);
  EXPECT_EQ(2u, logged("ENTER: PSTNMediaEptSM::DirSM::callEnd", LogLevel::Trace)); // each half's
}

// A request still waiting for its answer when a half is reset hears that it
// failed, instead of waiting for ever.
TEST_F(SharedStatesTest, APendingRequestDroppedByResetIsAnsweredWithFailure) {
  EXPECT_TRUE(configure(RX));
  onEngine([&] {
    // Plants a pending request directly; reset must answer it before letting go of it.
    half(RX).m_pInMemoryDevCallback = newStatus();
    half(RX).reset();
  });
  EXPECT_EQ(std::vector<std::string>{"opFailure"}, m_status->take());
}

} // namespace
