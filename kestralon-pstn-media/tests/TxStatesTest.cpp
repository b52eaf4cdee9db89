// The transmit half of an endpoint, state by state: an endpoint made by the
// running engine, its events handed to the endpoint machine on the engine
// thread, the gateway's devices played by the fakes, stop completions reported
// later from the device's own thread.

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "EndpointMachineFixture.h"
#include "PSTNMediaEngineImplPeerData.h"
#include "PSTNMediaEptSMTxStates.h"

using namespace Quorvel;
using EngineTest::AudioPtr;
using EngineTest::CountingAudio;
using EngineTest::FakeInMemoryDevice;
using EngineTest::FakeMediaDeviceFactory;

namespace {

constexpr MediaEndpoint::Direction TX = MediaEndpoint::TX_DIRECTION;
constexpr unsigned PEER_TIMESLOT = 11;

enum class Ev { START, STOP, START_STREAMING, STOP_STREAMING, STOP_OK, STOP_FAILED, GO_OOS, OOS_NOW };

const char* evName(Ev in_ev) {
  switch (in_ev) {
  case Ev::START: return "start";
  case Ev::STOP: return "stop";
  case Ev::START_STREAMING: return "startStreaming";
  case Ev::STOP_STREAMING: return "stopStreaming";
  case Ev::STOP_OK: return "stopCompletedOk";
  case Ev::STOP_FAILED: return "stopCompletedFailed";
  case Ev::GO_OOS: return "goOutOfService";
  case Ev::OOS_NOW: return "outOfServiceNow";
  }
  return "?";
}

class TxStatesTest : public EngineTest::EndpointMachineFixture {
protected:
  std::string txState() { return stateOf(TX); }

  // Lines of the message, with or without the logger's logging ids before it.
  std::size_t logged(const std::string& in_message, int in_level = -1) const {
    std::size_t n = 0;
    const std::string suffix = " : " + in_message;
    for (const EngineTest::LoggedLine& line : m_log.lines()) {
      const std::string& m = line.message;
      const bool match =
          m == in_message || (m.size() >= suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0);
      if (match && (in_level < 0 || line.level == in_level))
        ++n;
    }
    return n;
  }

  MediaCallData peerStarted() const {
    MediaCallData callData;
    callData.setStartedRxPeerTimeslot(ENDPOINT_INDEX, PEER_TIMESLOT);
    return callData;
  }

  bool configure() {
    MediaEndpointConfig config;
    return feed(EptConfigMediaEvent(TX, &config));
  }
  bool start(const MediaCallData& in_callData) { return feed(MediaCallDataEventImpl(TX, in_callData)); }
  bool start() { return start(peerStarted()); }
  bool stop() { return stopIn(TX); }
  bool startStreaming(const AudioPtr& in_pAudio) { return startStreamingIn(TX, in_pAudio); }
  bool startStreaming() { return startStreaming(m_pAudio); }
  bool stopStreaming() { return stopStreamingIn(TX); }

  // The peer's start streaming requests play the audio given.
  bool send(Ev in_ev, const AudioPtr& in_pAudio) {
    switch (in_ev) {
    case Ev::START: return start();
    case Ev::STOP: return stop();
    case Ev::START_STREAMING: return startStreaming(in_pAudio);
    case Ev::STOP_STREAMING: return stopStreaming();
    case Ev::STOP_OK: return completeStop(true);
    case Ev::STOP_FAILED: return completeStop(false);
    case Ev::GO_OOS: return basic(BasicEvent::GO_OUT_OF_SERVICE);
    case Ev::OOS_NOW: return basic(BasicEvent::OUT_OF_SERVICE_NOW);
    }
    return false;
  }

  // Drives a new endpoint into a transmit state: configured, then the peer's
  // first stream and the endpoint's requests on the way.
  void reach(const std::string& in_state) {
    static const std::map<std::string, std::vector<Ev>> paths = {
        {"STOPPED", {}},
        {"LISTENING_CTBUS", {Ev::START}},
        {"FAKE_STREAMING_STARTED", {Ev::START_STREAMING}},
        {"STREAMING_EPT_STARTED", {Ev::START_STREAMING, Ev::START}},
        {"STREAMING_STOPPING_EPT_STOPPING", {Ev::START_STREAMING, Ev::START, Ev::STOP}},
        {"STREAMING_STOPPING_EPT_STARTED", {Ev::START_STREAMING, Ev::START, Ev::STOP_STREAMING}},
        {"FAKE_EPT_STARTED", {Ev::START_STREAMING, Ev::START, Ev::STOP_STREAMING, Ev::STOP_OK}},
        {"STREAMING_STOPPING_OOS", {Ev::START_STREAMING, Ev::START, Ev::GO_OOS}},
    };
    ASSERT_TRUE(configure());
    for (Ev step : paths.at(in_state))
      ASSERT_TRUE(send(step, m_pAudio)) << evName(step);
    ASSERT_EQ(in_state, txState());
    heard();
  }

  std::vector<std::string> newDeviceCalls(std::size_t& io_seen, const std::vector<std::string>& in_calls) {
    std::vector<std::string> fresh(in_calls.begin() + static_cast<long>(io_seen), in_calls.end());
    io_seen = in_calls.size();
    return fresh;
  }
  // Refuses (or takes again) the endpoint callback's answer given, or the
  // peer's answers when none is.
  void refuseAnswer(const char* in_endpointAnswer, bool in_bRefuse = true) {
    if (in_endpointAnswer)
      m_pCallback->refuse(in_endpointAnswer, in_bRefuse);
    else
      m_status->m_bAccept = !in_bRefuse;
  }
  // Marks where the calls of the bus and in-memory devices end now.
  void markDeviceCalls() {
    m_busSeen = m_bus->calls().size();
    m_memorySeen = m_memory->calls().size();
  }
  // What both devices were asked since the mark, the bus's calls first.
  std::vector<std::string> deviceCallsSinceMark() {
    std::vector<std::string> deviceCalls = newDeviceCalls(m_busSeen, m_bus->calls());
    for (const std::string& call : newDeviceCalls(m_memorySeen, m_memory->calls()))
      deviceCalls.push_back(call);
    return deviceCalls;
  }
  std::size_t m_busSeen = 0;
  std::size_t m_memorySeen = 0;

  CountingAudio* m_pOtherPeerAudio = new CountingAudio;
  AudioPtr m_pOtherAudio{m_pOtherPeerAudio};
};

// ---------------------------------------------------------------------------
// Every transmit state against every request, device completion and
// out-of-service event it can meet.

struct Row {
  const char* state;
  Ev event;
  std::vector<std::string> answers;
  const char* next;
  // What the bus and in-memory devices were asked, in order.
  std::vector<std::string> deviceCalls;
};

void PrintTo(const Row& in_row, std::ostream* out) { *out << in_row.state << " + " << evName(in_row.event); }

const std::string OK0 = "startCompleted 1 0";
const std::string FAIL0 = "startCompleted 1 1";
const std::string STOP_OK = "stopCompleted 1 0";
const std::string STOP_FAIL = "stopCompleted 1 1";

const Row kRows[] = {
    {"STOPPED", Ev::START, {OK0}, "LISTENING_CTBUS", {"listen 11"}},
    {"STOPPED", Ev::STOP, {STOP_OK}, "STOPPED", {}},
    {"STOPPED", Ev::START_STREAMING, {"opSuccess"}, "FAKE_STREAMING_STARTED", {}},
    {"STOPPED", Ev::STOP_STREAMING, {"opSuccess"}, "STOPPED", {}},
    {"STOPPED", Ev::GO_OOS, {}, "OUT_OF_SERVICE", {}},
    {"STOPPED", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", {}},

    {"LISTENING_CTBUS", Ev::START, {}, "LISTENING_CTBUS", {}},
    {"LISTENING_CTBUS", Ev::STOP, {STOP_OK}, "STOPPED", {"unlisten"}},
    {"LISTENING_CTBUS", Ev::START_STREAMING, {}, "LISTENING_CTBUS", {}},
    {"LISTENING_CTBUS", Ev::STOP_STREAMING, {}, "LISTENING_CTBUS", {}},
    {"LISTENING_CTBUS", Ev::GO_OOS, {}, "OUT_OF_SERVICE", {"unlisten"}},
    {"LISTENING_CTBUS", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", {"unlisten"}},

    {"FAKE_STREAMING_STARTED", Ev::START, {OK0}, "STREAMING_EPT_STARTED", {"startPlayback"}},
    {"FAKE_STREAMING_STARTED", Ev::STOP, {STOP_OK}, "FAKE_STREAMING_STARTED", {}},
    {"FAKE_STREAMING_STARTED", Ev::START_STREAMING, {}, "FAKE_STREAMING_STARTED", {}},
    {"FAKE_STREAMING_STARTED", Ev::STOP_STREAMING, {"opSuccess"}, "STOPPED", {}},
    {"FAKE_STREAMING_STARTED", Ev::GO_OOS, {}, "OUT_OF_SERVICE", {}},
    {"FAKE_STREAMING_STARTED", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", {}},

    {"STREAMING_EPT_STARTED", Ev::START, {FAIL0}, "STREAMING_EPT_STARTED", {}},
    {"STREAMING_EPT_STARTED", Ev::STOP, {}, "STREAMING_STOPPING_EPT_STOPPING", {"stopPlayback"}},
    {"STREAMING_EPT_STARTED", Ev::START_STREAMING, {"opFailure"}, "STREAMING_EPT_STARTED", {}},
    {"STREAMING_EPT_STARTED", Ev::STOP_STREAMING, {}, "STREAMING_STOPPING_EPT_STARTED", {"stopPlayback"}},
    {"STREAMING_EPT_STARTED", Ev::GO_OOS, {}, "STREAMING_STOPPING_OOS", {"stopPlayback"}},
    {"STREAMING_EPT_STARTED", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", {"stopPlayback"}},

    {"STREAMING_STOPPING_EPT_STOPPING", Ev::STOP_OK, {STOP_OK}, "FAKE_STREAMING_STARTED", {}},
    {"STREAMING_STOPPING_EPT_STOPPING", Ev::STOP_FAILED, {STOP_FAIL}, "STREAMING_EPT_STARTED", {}},
    {"STREAMING_STOPPING_EPT_STOPPING", Ev::START, {}, "STREAMING_STOPPING_EPT_STOPPING", {}},
    {"STREAMING_STOPPING_EPT_STOPPING", Ev::STOP, {}, "STREAMING_STOPPING_EPT_STOPPING", {}},
    {"STREAMING_STOPPING_EPT_STOPPING", Ev::START_STREAMING, {"opFailure"}, "STREAMING_STOPPING_EPT_STOPPING", {}},
    {"STREAMING_STOPPING_EPT_STOPPING", Ev::STOP_STREAMING, {}, "STREAMING_STOPPING_EPT_STOPPING", {}},
    // Going out of service answers the endpoint stop still owed.
    {"STREAMING_STOPPING_EPT_STOPPING", Ev::GO_OOS, {STOP_OK}, "STREAMING_STOPPING_OOS", {}},
    {"STREAMING_STOPPING_EPT_STOPPING", Ev::OOS_NOW, {STOP_OK}, "OUT_OF_SERVICE", {}},

    {"STREAMING_STOPPING_EPT_STARTED", Ev::STOP_OK, {"opSuccess"}, "FAKE_EPT_STARTED", {}},
    {"STREAMING_STOPPING_EPT_STARTED", Ev::STOP_FAILED, {"opFailure"}, "STREAMING_EPT_STARTED", {}},
    {"STREAMING_STOPPING_EPT_STARTED", Ev::START, {}, "STREAMING_STOPPING_EPT_STARTED", {}},
    {"STREAMING_STOPPING_EPT_STARTED", Ev::STOP, {}, "STREAMING_STOPPING_EPT_STARTED", {}},
    {"STREAMING_STOPPING_EPT_STARTED", Ev::START_STREAMING, {}, "STREAMING_STOPPING_EPT_STARTED", {}},
    {"STREAMING_STOPPING_EPT_STARTED", Ev::STOP_STREAMING, {}, "STREAMING_STOPPING_EPT_STARTED", {}},
    {"STREAMING_STOPPING_EPT_STARTED", Ev::GO_OOS, {}, "STREAMING_STOPPING_OOS", {}},
    // Going out of service at once refuses the stop streaming request still owed.
    {"STREAMING_STOPPING_EPT_STARTED", Ev::OOS_NOW, {"opFailure"}, "OUT_OF_SERVICE", {}},

    {"FAKE_EPT_STARTED", Ev::START, {}, "FAKE_EPT_STARTED", {}},
    {"FAKE_EPT_STARTED", Ev::STOP, {STOP_OK}, "STOPPED", {}},
    {"FAKE_EPT_STARTED", Ev::START_STREAMING, {"opSuccess"}, "STREAMING_EPT_STARTED", {"startPlayback"}},
    {"FAKE_EPT_STARTED", Ev::STOP_STREAMING, {"opSuccess"}, "FAKE_EPT_STARTED", {}},
    {"FAKE_EPT_STARTED", Ev::GO_OOS, {}, "OUT_OF_SERVICE", {}},
    {"FAKE_EPT_STARTED", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", {}},

    {"STREAMING_STOPPING_OOS", Ev::STOP_OK, {}, "OUT_OF_SERVICE", {}},
    {"STREAMING_STOPPING_OOS", Ev::STOP_FAILED, {}, "STREAMING_STOPPING_OOS", {}},
    {"STREAMING_STOPPING_OOS", Ev::START, {}, "STREAMING_STOPPING_OOS", {}},
    {"STREAMING_STOPPING_OOS", Ev::STOP, {}, "STREAMING_STOPPING_OOS", {}},
    {"STREAMING_STOPPING_OOS", Ev::START_STREAMING, {}, "STREAMING_STOPPING_OOS", {}},
    {"STREAMING_STOPPING_OOS", Ev::STOP_STREAMING, {}, "STREAMING_STOPPING_OOS", {}},
    {"STREAMING_STOPPING_OOS", Ev::GO_OOS, {}, "STREAMING_STOPPING_OOS", {}},
    {"STREAMING_STOPPING_OOS", Ev::OOS_NOW, {}, "OUT_OF_SERVICE", {}},
};

class TxStateTable : public TxStatesTest, public ::testing::WithParamInterface<Row> {};

TEST_P(TxStateTable, AnswersAndMovesAsItsRowSays) {
  const Row& row = GetParam();
  reach(row.state);
  markDeviceCalls();

  EXPECT_TRUE(send(row.event, m_pOtherAudio));
  EXPECT_EQ(row.answers, heard());
  EXPECT_EQ(row.next, txState());
  EXPECT_EQ(row.deviceCalls, deviceCallsSinceMark());
  EXPECT_TRUE(Assertion::getReports().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryState, TxStateTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& in_info) {
                           return std::string(in_info.param.state) + "_" + evName(in_info.param.event);
                         });

// ---------------------------------------------------------------------------
// The bus road

TEST_F(TxStatesTest, BusStartListensToThePeersStartedReceiveTimeslotUntilTheStop) {
  reach("STOPPED");
  EXPECT_TRUE(start());
  EXPECT_EQ(static_cast<long>(PEER_TIMESLOT), m_bus->listeningTo());
  EXPECT_EQ(1u, logged("PSTNMediaEndPoint success listen to timeslot 11", LogLevel::Debug));
  EXPECT_TRUE(stop());
  EXPECT_EQ(-1, m_bus->listeningTo());
  EXPECT_EQ((std::vector<std::string>{OK0, STOP_OK}), heard());
  EXPECT_EQ("STOPPED", txState());
}

TEST_F(TxStatesTest, BusStartThatFailsACheckIsAnsweredWithFailure) {
  reach("STOPPED");
  EXPECT_FALSE(start(MediaCallData())); // the peer has started no timeslot
  EXPECT_EQ(1u, Assertion::countReports("CTBusPeerData:: getStartedRxPeerTimeslot(m_dirSM.m_eptSM.getIndex(), "
                                        "pCallDataEvent->m_mediaCallData, ulTimeslot)"));
  EXPECT_FALSE(feed(MediaEventWithDirImpl(MediaEvent::START, TX))); // no call data
  EXPECT_EQ(1u, Assertion::countReports("QUORVEL_DYNCAST_ASSERT(const MediaCallDataEventImpl, pMediaEvent) != 0"));
  EXPECT_EQ((std::vector<std::string>{FAIL0, FAIL0}), heard());
  EXPECT_EQ(2u, logged("state->processEvent failed", LogLevel::Error));
  EXPECT_EQ("STOPPED", txState());
  EXPECT_TRUE(m_bus->calls().empty());
  Assertion::clearReports();
}

TEST_F(TxStatesTest, BusStartWithoutABusDeviceIsAnsweredWithFailure) {
  m_factory->setUses(CTBUS_MEDIA_DEVICE, false);
  reach("STOPPED");
  EXPECT_FALSE(start());
  EXPECT_EQ(1u, Assertion::countReports("! m_dirSM.m_eptSM. m_hCTBusDevice.isNull()"));
  EXPECT_EQ(std::vector<std::string>{FAIL0}, heard());
  EXPECT_EQ("STOPPED", txState());
  Assertion::clearReports();
}

TEST_F(TxStatesTest, RefusedListenAndUnlistenAreAnsweredWithFailureAndKeepTheState) {
  reach("STOPPED");
  m_bus->refuse("listen");
  EXPECT_TRUE(start());
  EXPECT_EQ(1u, logged("PSTNMediaEndPoint failed to listen to timeslot 11", LogLevel::Error));
  EXPECT_EQ("STOPPED", txState());
  m_bus->refuse("listen", false);
  EXPECT_TRUE(start());
  m_bus->refuse("unlisten");
  EXPECT_TRUE(stop());
  EXPECT_EQ("LISTENING_CTBUS", txState());
  EXPECT_EQ((std::vector<std::string>{FAIL0, OK0, STOP_FAIL}), heard());
}

// A bus device that will not unlisten does not keep the endpoint from going
// out of service, and so back to the pool.
class TxRefusedUnlisten : public TxStatesTest, public ::testing::WithParamInterface<int> {};

TEST_P(TxRefusedUnlisten, OnGoingOutOfServiceIsLoggedAndTheHalfEndsAllTheSame) {
  reach("LISTENING_CTBUS");
  m_bus->refuse("unlisten");
  m_log.clear();
  EXPECT_TRUE(basic(GetParam()));
  EXPECT_EQ("OUT_OF_SERVICE", txState());
  EXPECT_TRUE(isFinal());
  EXPECT_EQ(1u, logged("failed to unlisten the CTBus device on going out of service", LogLevel::Error));
  EXPECT_EQ(0u, logged("state->processEvent failed"));
}

INSTANTIATE_TEST_SUITE_P(BothOutOfServiceEvents, TxRefusedUnlisten,
                         ::testing::Values(BasicEvent::GO_OUT_OF_SERVICE, BasicEvent::OUT_OF_SERVICE_NOW));

// The receive half's configuration while this half listens: whatever the
// factory says, the device that listens stays, and the stop unlistens it.
struct BusCase {
  const char* name;
  bool uses;            // the bus applies to the receive half's configuration
  bool acquires;        // the factory gives a device
  std::string answer;   // the receive half's configuration answer
};

void PrintTo(const BusCase& in_case, std::ostream* out) { *out << in_case.name; }

class TxBusKept : public TxStatesTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(TxBusKept, AReceiveConfigurationLeavesTheListeningDeviceInPlace) {
  const BusCase& c = GetParam();
  reach("LISTENING_CTBUS");
  auto other = std::make_shared<EngineTest::FakeCTBusDevice>(6);
  m_factory->setUses(CTBUS_MEDIA_DEVICE, c.uses);
  if (c.acquires)
    m_factory->handOut(std::vector<std::shared_ptr<EngineTest::FakeCTBusDevice>>{other});
  else
    m_factory->setAnswer(CTBUS_MEDIA_DEVICE, FakeMediaDeviceFactory::Answer{1, nullptr});
  MediaEndpointConfig config;
  feed(EptConfigMediaEvent(MediaEndpoint::RX_DIRECTION, &config));
  EXPECT_EQ(std::vector<std::string>{c.answer}, heard());
  EXPECT_EQ(1, m_bus->heldCount());
  EXPECT_EQ(0, other->heldCount()); // a device acquired meanwhile goes unused
  if (c.acquires) {
    // The receive half's timeslot is the one of the device the endpoint keeps.
    std::vector<std::string> busPeerData;
    for (const std::string& sent : m_pCallback->peerData())
      if (sent.find("CTBus") != std::string::npos)
        busPeerData.push_back(sent);
    EXPECT_EQ(std::vector<std::string>{"peerData 0 CTBus 5"}, busPeerData);
  }
  EXPECT_EQ(static_cast<long>(PEER_TIMESLOT), m_bus->listeningTo());
  EXPECT_EQ("LISTENING_CTBUS", txState());

  EXPECT_TRUE(stop());
  EXPECT_EQ(std::vector<std::string>{STOP_OK}, heard());
  EXPECT_EQ(-1, m_bus->listeningTo());
  EXPECT_TRUE(other->calls().empty());
  EXPECT_TRUE(Assertion::getReports().empty());
}

INSTANTIATE_TEST_SUITE_P(FactoryAnswers, TxBusKept,
                         ::testing::Values(BusCase{"busRefused", true, false, "configureCompleted 0 1"},
                                           BusCase{"busAcquiredAnew", true, true, "configureCompleted 0 0"},
                                           BusCase{"busNotUsed", false, false, "configureCompleted 0 0"}),
                         [](const ::testing::TestParamInfo<BusCase>& in_info) { return std::string(in_info.param.name); });

// A state that has lost the device it works with answers every request with
// failure, and the engine's out-of-service events still end the half.
struct LostDeviceCase {
  const char* state;
  Ev event;
  std::vector<std::string> answers;
  const char* next;
};

void PrintTo(const LostDeviceCase& in_case, std::ostream* out) { *out << in_case.state << " + " << evName(in_case.event); }

class TxLostDevice : public TxStatesTest, public ::testing::WithParamInterface<LostDeviceCase> {};

TEST_P(TxLostDevice, AnswersEveryRequestWithFailureAndStillGoesOutOfService) {
  const LostDeviceCase& c = GetParam();
  reach(c.state);
  onEngine([&] {
    PSTNMediaEptSM& eptSM = machine();
    if (std::string(c.state) == "LISTENING_CTBUS")
      eptSM.m_hCTBusDevice.setNull();
    else
      eptSM.m_pTxSM->releaseInMemoryDevice();
  });
  const bool bOutOfService = c.event == Ev::GO_OOS || c.event == Ev::OOS_NOW;
  EXPECT_EQ(bOutOfService, send(c.event, m_pOtherAudio));
  EXPECT_EQ(c.answers, heard());
  EXPECT_EQ(c.next, txState());
  EXPECT_EQ(0u, logged(" unprocessed, enqueueing."));
  EXPECT_EQ(bOutOfService ? 0u : 1u, logged("state->processEvent failed", LogLevel::Error));
  EXPECT_FALSE(Assertion::getReports().empty());
  Assertion::clearReports();
  if (!bOutOfService) {
    // However long it lasts, the endpoint's release still ends the half.
    EXPECT_TRUE(basic(BasicEvent::OUT_OF_SERVICE_NOW));
    EXPECT_EQ("OUT_OF_SERVICE", txState());
    Assertion::clearReports();
  }
}

INSTANTIATE_TEST_SUITE_P(
    ListeningAndStreaming, TxLostDevice,
    ::testing::Values(LostDeviceCase{"LISTENING_CTBUS", Ev::START, {FAIL0}, "LISTENING_CTBUS"},
                      LostDeviceCase{"LISTENING_CTBUS", Ev::STOP, {STOP_FAIL}, "LISTENING_CTBUS"},
                      LostDeviceCase{"LISTENING_CTBUS", Ev::START_STREAMING, {"opFailure"}, "LISTENING_CTBUS"},
                      LostDeviceCase{"LISTENING_CTBUS", Ev::STOP_STREAMING, {"opFailure"}, "LISTENING_CTBUS"},
                      LostDeviceCase{"LISTENING_CTBUS", Ev::GO_OOS, {}, "OUT_OF_SERVICE"},
                      LostDeviceCase{"LISTENING_CTBUS", Ev::OOS_NOW, {}, "OUT_OF_SERVICE"},
                      LostDeviceCase{"STREAMING_EPT_STARTED", Ev::START, {FAIL0}, "STREAMING_EPT_STARTED"},
                      LostDeviceCase{"STREAMING_EPT_STARTED", Ev::STOP, {STOP_FAIL}, "STREAMING_EPT_STARTED"},
                      LostDeviceCase{"STREAMING_EPT_STARTED", Ev::START_STREAMING, {"opFailure"},
                                     "STREAMING_EPT_STARTED"},
                      LostDeviceCase{"STREAMING_EPT_STARTED", Ev::STOP_STREAMING, {"opFailure"},
                                     "STREAMING_EPT_STARTED"},
                      LostDeviceCase{"STREAMING_EPT_STARTED", Ev::GO_OOS, {}, "OUT_OF_SERVICE"},
                      LostDeviceCase{"STREAMING_EPT_STARTED", Ev::OOS_NOW, {}, "OUT_OF_SERVICE"}),
    [](const ::testing::TestParamInfo<LostDeviceCase>& in_info) {
      return std::string(in_info.param.state) + "_" + evName(in_info.param.event);
    });

TEST_F(TxStatesTest, StoppedWarnsOfAPotentialDeadlockWithoutInMemoryPeerData) {
  m_factory->setUses(IN_MEMORY_MEDIA_DEVICE, false);
  reach("STOPPED");
  m_log.clear();
  EXPECT_TRUE(stop());
  EXPECT_EQ(1u, logged("No InMemoryPeerData was sent. Potential Deadlock", LogLevel::Debug));
  EXPECT_EQ(std::vector<std::string>{STOP_OK}, heard()); // handled as usual
}

TEST_F(TxStatesTest, PeerDataNeverReachesAState) {
  reach("STOPPED");
  m_log.clear();
  EXPECT_TRUE(feed(SendPeerDataEvent(TX, CTBusPeerData(3))));
  EXPECT_EQ(0u, logged("Ignored Peer data type : "));
  EXPECT_TRUE(feed(SendPeerDataEvent(TX, PSTNMediaEngineImpl::InMemoryMediaDriverPeerData(*m_engine, "call-tx", 2))));
  const std::string ignored =
      std::string("Ignored Peer data type : ") + typeid(PSTNMediaEngineImpl::InMemoryMediaDriverPeerData).name();
  EXPECT_EQ(1u, logged(ignored, LogLevel::Debug));
  EXPECT_EQ(0u, logged(" unprocessed, enqueueing."));
  EXPECT_EQ("STOPPED", txState());
  EXPECT_TRUE(heard().empty());
}

// ---------------------------------------------------------------------------
// The in-memory road

TEST_F(TxStatesTest, PlaybackPlaysThePeersAudioAndSurvivesAnEndpointStopAndStart) {
  reach("STOPPED");
  EXPECT_TRUE(startStreaming());
  EXPECT_EQ(std::vector<std::string>{"opSuccess"}, heard()); // nothing plays yet
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));

  EXPECT_TRUE(start());
  EXPECT_TRUE(m_memory->pumpAudio(FakeInMemoryDevice::PLAYBACK, 160));
  EXPECT_EQ(1, m_pPeerAudio->m_buffers.load());
  EXPECT_EQ(1, m_memory->heldCount());

  EXPECT_TRUE(stop());
  EXPECT_EQ("STREAMING_STOPPING_EPT_STOPPING", txState());
  EXPECT_EQ(std::vector<std::string>{OK0}, heard()); // the stop is answered on its completion
  EXPECT_TRUE(completeStop(true));
  EXPECT_EQ(std::vector<std::string>{STOP_OK}, heard());
  EXPECT_EQ("FAKE_STREAMING_STARTED", txState());
  EXPECT_EQ(0, m_memory->heldCount());

  // The peer still streams: the next start plays its audio again.
  EXPECT_TRUE(start());
  EXPECT_EQ(std::vector<std::string>{OK0}, heard());
  EXPECT_EQ("STREAMING_EPT_STARTED", txState());
  EXPECT_TRUE(m_memory->pumpAudio(FakeInMemoryDevice::PLAYBACK, 160));
  EXPECT_EQ(2, m_pPeerAudio->m_buffers.load());
  EXPECT_TRUE(Assertion::getReports().empty());
}

TEST_F(TxStatesTest, AStreamStartedWhileTheEndpointRunsPlaysItsOwnAudio) {
  reach("FAKE_EPT_STARTED");
  EXPECT_TRUE(startStreaming(m_pOtherAudio));
  EXPECT_EQ(std::vector<std::string>{"opSuccess"}, heard());
  EXPECT_TRUE(m_memory->pumpAudio(FakeInMemoryDevice::PLAYBACK, 160));
  EXPECT_EQ(1, m_pOtherPeerAudio->m_buffers.load());

  // An endpoint stop and start while that stream runs plays it again.
  EXPECT_TRUE(stop());
  EXPECT_TRUE(completeStop(true));
  EXPECT_TRUE(start());
  EXPECT_EQ((std::vector<std::string>{STOP_OK, OK0}), heard());
  EXPECT_TRUE(m_memory->pumpAudio(FakeInMemoryDevice::PLAYBACK, 160));
  EXPECT_EQ(2, m_pOtherPeerAudio->m_buffers.load());
  EXPECT_EQ(0, m_pPeerAudio->m_buffers.load());
}

TEST_F(TxStatesTest, AStopQueuedWhileTheStreamStopsIsAnsweredOnceItHasStopped) {
  reach("STREAMING_STOPPING_EPT_STARTED");
  EXPECT_TRUE(stop());
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(completeStop(true));
  EXPECT_EQ((std::vector<std::string>{STOP_OK, "opSuccess"}), heard());
  EXPECT_EQ("STOPPED", txState());
}

TEST_F(TxStatesTest, RefusedPlaybackStartIsAnsweredWithFailureAndKeepsTheFakeState) {
  reach("FAKE_STREAMING_STARTED");
  m_memory->refuse("startPlayback");
  EXPECT_TRUE(start());
  EXPECT_EQ("FAKE_STREAMING_STARTED", txState());
  m_memory->refuse("startPlayback", false);
  EXPECT_TRUE(start()); // the saved audio is still there
  EXPECT_EQ((std::vector<std::string>{FAIL0, OK0}), heard());
  EXPECT_EQ("STREAMING_EPT_STARTED", txState());
}

TEST_F(TxStatesTest, NoDeviceForThePlaybackIsAnsweredWithFailure) {
  m_factory->setAnswer(IN_MEMORY_MEDIA_DEVICE, FakeMediaDeviceFactory::Answer{1, nullptr});
  reach("FAKE_STREAMING_STARTED");
  EXPECT_TRUE(start());
  EXPECT_EQ(std::vector<std::string>{FAIL0}, heard());
  EXPECT_EQ(1u, logged("Failed to acquire an InMemoryMediaDevice", LogLevel::Debug));
  EXPECT_EQ("FAKE_STREAMING_STARTED", txState());
}

TEST_F(TxStatesTest, AStartWithoutTheSavedAudioIsAnsweredWithFailure) {
  reach("STOPPED");
  EXPECT_TRUE(startStreaming(AudioPtr()));
  EXPECT_FALSE(start());
  EXPECT_EQ(1u, Assertion::countReports("! m_txSM.m_pInMemAudioCallback.isNull()"));
  EXPECT_EQ((std::vector<std::string>{FAIL0, "opSuccess"}), heard());
  EXPECT_EQ("FAKE_STREAMING_STARTED", txState());
  Assertion::clearReports();
}

// A stop that the device refuses at once is answered with failure; the status
// callback made for it goes at once.
class TxRefusedPlaybackStop : public TxStatesTest, public ::testing::WithParamInterface<Ev> {};

TEST_P(TxRefusedPlaybackStop, IsAnsweredWithFailureAndKeepsPlaying) {
  reach("STREAMING_EPT_STARTED");
  m_memory->refuse("stopPlayback");
  EXPECT_TRUE(send(GetParam(), m_pAudio));
  EXPECT_EQ(1u, logged("failed to stop playback", LogLevel::Error));
  EXPECT_EQ(std::vector<std::string>{GetParam() == Ev::STOP ? STOP_FAIL : "opFailure"}, heard());
  EXPECT_EQ("STREAMING_EPT_STARTED", txState());
  drain();
  EXPECT_EQ(0, m_tags->differences()["PSTNMediaEngineImpl::OpStatusProxy"]);
}

INSTANTIATE_TEST_SUITE_P(EndpointStopAndStopStreaming, TxRefusedPlaybackStop,
                         ::testing::Values(Ev::STOP, Ev::STOP_STREAMING),
                         [](const ::testing::TestParamInfo<Ev>& in_info) { return evName(in_info.param); });

// A playback that would not stop still runs: the half keeps its hold and goes
// back to streaming, and a later stop can end it.
TEST_F(TxStatesTest, FailedPlaybackStopKeepsTheHoldAndGoesBackToStreaming) {
  reach("STREAMING_STOPPING_EPT_STOPPING");
  EXPECT_TRUE(completeStop(false));
  EXPECT_EQ(std::vector<std::string>{STOP_FAIL}, heard());
  EXPECT_EQ("STREAMING_EPT_STARTED", txState());
  EXPECT_EQ(1, m_memory->heldCount());
  EXPECT_TRUE(m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));

  EXPECT_TRUE(stopStreaming());
  EXPECT_TRUE(completeStop(false));
  EXPECT_EQ(std::vector<std::string>{"opFailure"}, heard());
  EXPECT_EQ("STREAMING_EPT_STARTED", txState());

  EXPECT_TRUE(stop());
  EXPECT_TRUE(completeStop(true));
  EXPECT_EQ(std::vector<std::string>{STOP_OK}, heard());
  EXPECT_EQ("FAKE_STREAMING_STARTED", txState());
  EXPECT_EQ(0, m_memory->heldCount());
}

// Events queued in a state that waits for a completion are answered by
// OUT_OF_SERVICE once the half goes out of service, after the request whose
// stop was still owed.
TEST_F(TxStatesTest, QueuedRequestsAreAnsweredWhenTheHalfGoesOutOfService) {
  reach("STREAMING_STOPPING_EPT_STARTED");
  EXPECT_TRUE(start());
  EXPECT_TRUE(stopStreaming());
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(basic(BasicEvent::OUT_OF_SERVICE_NOW));
  EXPECT_EQ((std::vector<std::string>{FAIL0, "opFailure", "opFailure"}), heard());
  EXPECT_EQ("OUT_OF_SERVICE", txState());
  EXPECT_EQ(0, m_memory->heldCount());
}

// A state leaves nothing of the peer's stream behind: the audio the half kept
// for a start goes as the stream stops.
TEST_F(TxStatesTest, ThePeersAudioGoesWhenTheHalfStopsBeforeTheEndpointStarted) {
  reach("FAKE_STREAMING_STARTED");
  const std::size_t held = m_pAudio.useCount();
  EXPECT_TRUE(stopStreaming());
  EXPECT_EQ("STOPPED", txState());
  EXPECT_EQ(held - 1, m_pAudio.useCount());
  EXPECT_EQ(1u, m_pAudio.useCount());
}

// ---------------------------------------------------------------------------
// Refused answers: a handler whose answer the gateway or the peer refuses
// undoes what it started on a device, so that a device action lasts exactly
// as long as the state that started it. Where the undo is done at once, the
// half stays in its state.

struct RefusalCase {
  const char* name;
  const char* state;
  Ev event;
  const char* refused; // the endpoint callback's answer refused; the peer's when null
  std::vector<std::string> answers;
  std::vector<std::string> deviceCalls;
};

void PrintTo(const RefusalCase& in_case, std::ostream* out) { *out << in_case.name; }

class TxRefusedAnswer : public TxStatesTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TxRefusedAnswer, StaysAndUndoesTheDeviceAction) {
  const RefusalCase& c = GetParam();
  reach(c.state);
  markDeviceCalls();
  refuseAnswer(c.refused);

  EXPECT_FALSE(send(c.event, m_pOtherAudio));
  EXPECT_EQ(c.answers, heard()); // one answer, the refused one
  EXPECT_EQ(c.state, txState());
  EXPECT_EQ(c.deviceCalls, deviceCallsSinceMark());
  // The stop of the undone playback completes; nothing waits for it.
  while (m_memory->pendingStops() != 0)
    completeStop(true);
  EXPECT_TRUE(heard().empty());
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  EXPECT_EQ(1u, m_pOtherAudio.useCount()); // nothing kept of the refused stream
  EXPECT_EQ(std::string(c.state) == "LISTENING_CTBUS" ? static_cast<long>(PEER_TIMESLOT) : -1L,
            m_bus->listeningTo());
  EXPECT_TRUE(Assertion::getReports().empty());

  // Taken again, the same request gets going.
  refuseAnswer(c.refused, false);
  EXPECT_TRUE(send(c.event, m_pOtherAudio));
  EXPECT_NE(c.state, txState());
}

INSTANTIATE_TEST_SUITE_P(
    DeviceActions, TxRefusedAnswer,
    ::testing::Values(
        RefusalCase{"listenStartRefused", "STOPPED", Ev::START, "startCompleted 1 0", {OK0}, {"listen 11", "unlisten"}},
        RefusalCase{"unlistenStopRefused", "LISTENING_CTBUS", Ev::STOP, "stopCompleted 1 0", {STOP_OK},
                    {"unlisten", "listen 11"}},
        RefusalCase{"streamReportRefused", "STOPPED", Ev::START_STREAMING, nullptr, {"opSuccess"}, {}}),
    [](const ::testing::TestParamInfo<RefusalCase>& in_info) { return std::string(in_info.param.name); });

// The bus road's undos when the device refuses them too. A listen the device
// would not end stays owned by LISTENING_CTBUS, where the next stop or going
// out of service unlistens it; a line that would not listen again after a
// refused stop answer listens to nothing, and what follows finds nothing left
// running.
struct BusUndoCase {
  const char* name;
  const char* state;
  Ev event;
  const char* refusedAnswer;
  const char* refusedUndo; // the bus device's operation refused
  bool result;
  std::vector<std::string> answers;
  std::vector<std::string> deviceCalls;
  const char* next;
  long listeningTo;
};

void PrintTo(const BusUndoCase& in_case, std::ostream* out) { *out << in_case.name; }

class TxRefusedBusUndo : public TxStatesTest, public ::testing::WithParamInterface<std::tuple<BusUndoCase, Ev>> {};

TEST_P(TxRefusedBusUndo, LeavesNoListenThatALaterStopOrTheReleaseWouldNotEnd) {
  const BusUndoCase& c = std::get<0>(GetParam());
  const Ev ending = std::get<1>(GetParam());
  reach(c.state);
  markDeviceCalls();
  refuseAnswer(c.refusedAnswer);
  m_bus->refuse(c.refusedUndo);

  EXPECT_EQ(c.result, send(c.event, m_pOtherAudio));
  EXPECT_EQ(c.answers, heard());
  EXPECT_EQ(c.next, txState());
  EXPECT_EQ(c.deviceCalls, deviceCallsSinceMark());
  EXPECT_EQ(c.listeningTo, m_bus->listeningTo());
  EXPECT_EQ(1, m_bus->heldCount());

  refuseAnswer(c.refusedAnswer, false);
  m_bus->refuse(c.refusedUndo, false);
  EXPECT_TRUE(send(ending, m_pOtherAudio));
  EXPECT_EQ(ending == Ev::STOP ? std::vector<std::string>{STOP_OK} : std::vector<std::string>{}, heard());
  EXPECT_EQ(ending == Ev::STOP ? "STOPPED" : "OUT_OF_SERVICE", txState());
  EXPECT_EQ(-1, m_bus->listeningTo());
  EXPECT_EQ(std::vector<std::string>(), m_bus->runningActions());
  EXPECT_TRUE(Assertion::getReports().empty());
}

INSTANTIATE_TEST_SUITE_P(
    ListenAndUnlisten, TxRefusedBusUndo,
    ::testing::Combine(
        ::testing::Values(BusUndoCase{"listenUndoRefused", "STOPPED", Ev::START, "startCompleted 1 0", "unlisten",
                                      true, {OK0}, {"listen 11", "unlisten"}, "LISTENING_CTBUS",
                                      static_cast<long>(PEER_TIMESLOT)},
                          BusUndoCase{"unlistenUndoRefused", "LISTENING_CTBUS", Ev::STOP, "stopCompleted 1 0",
                                      "listen", false, {STOP_OK}, {"unlisten", "listen 11"}, "LISTENING_CTBUS", -1}),
        ::testing::Values(Ev::STOP, Ev::GO_OOS, Ev::OOS_NOW)),
    [](const ::testing::TestParamInfo<std::tuple<BusUndoCase, Ev>>& in_info) {
      return std::string(std::get<0>(in_info.param).name) + "_then_" + evName(std::get<1>(in_info.param));
    });

// A playback whose start answer is refused is stopped again, and the refusal
// was the request's one answer. The half waits for that stop like any other,
// answering nobody: stopped, it is back where it was; still playing, whether
// the device refused the stop at once or failed it later, it owns the playback
// in STREAMING_EPT_STARTED, and going out of service stops it.
enum class UndoStop { REFUSED_AT_ONCE, COMPLETES, FAILS_LATER };

struct UndoCase {
  const char* name;
  const char* state;
  Ev event;
  const char* refused; // the endpoint callback's answer refused; the peer's when null
  UndoStop stop;
  const char* waitingIn; // the state right after the refused answer
  const char* endsIn;    // the state once the stop's outcome is known
};

void PrintTo(const UndoCase& in_case, std::ostream* out) { *out << in_case.name; }

class TxUndonePlayback : public TxStatesTest, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(TxUndonePlayback, AnswersNothingMoreAndNeverDropsAHoldThatStillPlays) {
  const UndoCase& c = GetParam();
  reach(c.state);
  markDeviceCalls();
  refuseAnswer(c.refused);
  if (c.stop == UndoStop::REFUSED_AT_ONCE)
    m_memory->refuse("stopPlayback");

  EXPECT_TRUE(send(c.event, m_pOtherAudio));
  EXPECT_EQ(std::vector<std::string>{c.refused ? c.refused : "opSuccess"}, heard());
  EXPECT_EQ(c.waitingIn, txState());
  EXPECT_EQ((std::vector<std::string>{"startPlayback", "stopPlayback"}), deviceCallsSinceMark());
  if (c.stop != UndoStop::REFUSED_AT_ONCE) {
    EXPECT_TRUE(completeStop(c.stop == UndoStop::COMPLETES));
  }
  EXPECT_TRUE(heard().empty()); // the refusal was the one answer
  EXPECT_EQ(c.endsIn, txState());
  const bool bPlaying = c.stop != UndoStop::COMPLETES;
  EXPECT_EQ(bPlaying, m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  EXPECT_EQ(bPlaying ? 1 : 0, m_memory->heldCount());
  EXPECT_EQ(0u, m_memory->pendingStops());

  // Whatever still plays belongs to the half: going out of service stops it
  // before the hold goes.
  refuseAnswer(c.refused, false);
  m_memory->refuse("stopPlayback", false);
  markDeviceCalls();
  EXPECT_TRUE(basic(BasicEvent::GO_OUT_OF_SERVICE));
  EXPECT_EQ(bPlaying ? std::vector<std::string>{"stopPlayback"} : std::vector<std::string>{}, deviceCallsSinceMark());
  EXPECT_EQ(bPlaying ? 1 : 0, m_memory->heldCount());
  while (m_memory->pendingStops() != 0)
    completeStop(true);
  EXPECT_EQ("OUT_OF_SERVICE", txState());
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  EXPECT_EQ(0, m_memory->heldCount());
  EXPECT_TRUE(heard().empty());
}

INSTANTIATE_TEST_SUITE_P(
    StartAnswerAndSuccessReport, TxUndonePlayback,
    ::testing::Values(
        UndoCase{"startAnswerStopRefusedAtOnce", "FAKE_STREAMING_STARTED", Ev::START, "startCompleted 1 0",
                 UndoStop::REFUSED_AT_ONCE, "STREAMING_EPT_STARTED", "STREAMING_EPT_STARTED"},
        UndoCase{"startAnswerStopCompletes", "FAKE_STREAMING_STARTED", Ev::START, "startCompleted 1 0",
                 UndoStop::COMPLETES, "STREAMING_STOPPING_EPT_STOPPING", "FAKE_STREAMING_STARTED"},
        UndoCase{"startAnswerStopFailsLater", "FAKE_STREAMING_STARTED", Ev::START, "startCompleted 1 0",
                 UndoStop::FAILS_LATER, "STREAMING_STOPPING_EPT_STOPPING", "STREAMING_EPT_STARTED"},
        UndoCase{"successReportStopRefusedAtOnce", "FAKE_EPT_STARTED", Ev::START_STREAMING, nullptr,
                 UndoStop::REFUSED_AT_ONCE, "STREAMING_EPT_STARTED", "STREAMING_EPT_STARTED"},
        UndoCase{"successReportStopCompletes", "FAKE_EPT_STARTED", Ev::START_STREAMING, nullptr, UndoStop::COMPLETES,
                 "STREAMING_STOPPING_EPT_STARTED", "FAKE_EPT_STARTED"},
        UndoCase{"successReportStopFailsLater", "FAKE_EPT_STARTED", Ev::START_STREAMING, nullptr,
                 UndoStop::FAILS_LATER, "STREAMING_STOPPING_EPT_STARTED", "STREAMING_EPT_STARTED"}),
    [](const ::testing::TestParamInfo<UndoCase>& in_info) { return std::string(in_info.param.name); });

// Going out of service while the undo's stop is owed answers no endpoint
// stop, as none was asked; the stop's outcome still decides the hold.
class TxUndoOutOfService : public TxStatesTest, public ::testing::WithParamInterface<Ev> {};

TEST_P(TxUndoOutOfService, AnswersNoEndpointStop) {
  reach("FAKE_STREAMING_STARTED");
  refuseAnswer(OK0.c_str());
  EXPECT_TRUE(start());
  EXPECT_EQ(std::vector<std::string>{OK0}, heard());
  EXPECT_EQ("STREAMING_STOPPING_EPT_STOPPING", txState());
  EXPECT_TRUE(send(GetParam(), m_pAudio));
  while (m_memory->pendingStops() != 0)
    completeStop(true);
  EXPECT_EQ("OUT_OF_SERVICE", txState());
  EXPECT_TRUE(heard().empty());
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  EXPECT_EQ(0, m_memory->heldCount());
}

INSTANTIATE_TEST_SUITE_P(BothOutOfServiceEvents, TxUndoOutOfService, ::testing::Values(Ev::GO_OOS, Ev::OOS_NOW),
                         [](const ::testing::TestParamInfo<Ev>& in_info) { return evName(in_info.param); });

// The playback that the device would not stop after a refused start answer is
// stopped by the endpoint's next stop; the stream then plays again on the next
// start, from the audio the half kept.
TEST_F(TxStatesTest, APlaybackTheUndoCouldNotStopEndsWithTheNextEndpointStop) {
  reach("FAKE_STREAMING_STARTED");
  m_pCallback->refuse(OK0);
  m_memory->refuse("stopPlayback");
  EXPECT_TRUE(start());
  m_pCallback->refuse(OK0, false);
  m_memory->refuse("stopPlayback", false);
  EXPECT_TRUE(stop());
  EXPECT_TRUE(completeStop(true));
  EXPECT_EQ((std::vector<std::string>{OK0, STOP_OK}), heard());
  EXPECT_EQ("FAKE_STREAMING_STARTED", txState());
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  EXPECT_EQ(0, m_memory->heldCount());
  EXPECT_TRUE(start());
  EXPECT_EQ(std::vector<std::string>{OK0}, heard());
  EXPECT_EQ("STREAMING_EPT_STARTED", txState());
}

// A stop completion changes what the device does whatever its answer: the
// half follows the device even when the answer is refused, so that a playback
// that still runs is stopped at the release.
class TxRefusedCompletionAnswer : public TxStatesTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TxRefusedCompletionAnswer, MovesOnAsTheDeviceDid) {
  const RefusalCase& c = GetParam();
  reach(c.state);
  refuseAnswer(c.refused);
  EXPECT_TRUE(send(c.event, m_pOtherAudio));
  EXPECT_EQ(c.answers, heard());
  EXPECT_EQ(c.deviceCalls.front(), txState());
  const bool bPlaying = c.deviceCalls.front() == std::string("STREAMING_EPT_STARTED");
  EXPECT_EQ(bPlaying, m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  EXPECT_EQ(bPlaying ? 1 : 0, m_memory->heldCount());
  release();
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
}

// Here deviceCalls holds the state that the half moves to.
INSTANTIATE_TEST_SUITE_P(
    Completions, TxRefusedCompletionAnswer,
    ::testing::Values(RefusalCase{"endpointStopCompleted", "STREAMING_STOPPING_EPT_STOPPING", Ev::STOP_OK, STOP_OK.c_str(),
                                  {STOP_OK}, {"FAKE_STREAMING_STARTED"}},
                      RefusalCase{"endpointStopFailed", "STREAMING_STOPPING_EPT_STOPPING", Ev::STOP_FAILED,
                                  STOP_FAIL.c_str(), {STOP_FAIL}, {"STREAMING_EPT_STARTED"}},
                      RefusalCase{"streamStopCompleted", "STREAMING_STOPPING_EPT_STARTED", Ev::STOP_OK, nullptr,
                                  {"opSuccess"}, {"FAKE_EPT_STARTED"}},
                      RefusalCase{"streamStopFailed", "STREAMING_STOPPING_EPT_STARTED", Ev::STOP_FAILED, nullptr,
                                  {"opFailure"}, {"STREAMING_EPT_STARTED"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& in_info) { return std::string(in_info.param.name); });

// The playback undone in FAKE_STREAMING_STARTED does not outlive the state:
// the stop streaming that follows leads to STOPPED with nothing playing and
// nothing held.
TEST_F(TxStatesTest, APlaybackWhoseStartWasRefusedDoesNotPlayOnIntoStopped) {
  reach("FAKE_STREAMING_STARTED");
  m_pCallback->refuse(OK0);
  EXPECT_TRUE(start());
  EXPECT_TRUE(completeStop(true));
  EXPECT_TRUE(stopStreaming());
  EXPECT_EQ("STOPPED", txState());
  EXPECT_FALSE(m_memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  EXPECT_EQ(0, m_memory->heldCount());
  EXPECT_EQ((std::vector<std::string>{OK0, "opSuccess"}), heard());
}

// A request for both directions reaches the transmit half only when the
// receive half took it; otherwise the transmit half does not act, and its part
// is answered with failure.
struct BothWayCase {
  const char* name;
  const char* txState;
  std::function<bool(TxStatesTest&)> request;
  const char* rxRefused; // the receive half's answer that the gateway refuses
  std::vector<std::string> answers;
};

void PrintTo(const BothWayCase& in_case, std::ostream* out) { *out << in_case.name; }

class TxBothWays : public TxStatesTest, public ::testing::WithParamInterface<BothWayCase> {
public:
  bool feedBoth(const CloneableEvent& in_event) { return feed(in_event); }
  MediaCallData callData() const { return peerStarted(); }
};

TEST_P(TxBothWays, TheTransmitPartOfARequestTheReceiveHalfFailedIsAnsweredWithFailure) {
  const BothWayCase& c = GetParam();
  if (std::string(c.txState) != "INITIAL") {
    MediaEndpointConfig config;
    ASSERT_TRUE(feed(EptConfigMediaEvent(MediaEndpoint::RXTX_DIRECTION, &config)));
    if (std::string(c.txState) == "LISTENING_CTBUS") {
      ASSERT_TRUE(feed(MediaCallDataEventImpl(MediaEndpoint::RXTX_DIRECTION, peerStarted())));
    }
    heard();
  }
  std::size_t busSeen = m_bus->calls().size();
  m_pCallback->refuse(c.rxRefused);
  EXPECT_FALSE(c.request(*this));
  EXPECT_EQ(c.answers, heard());
  EXPECT_EQ(c.txState, txState());
  // The receive half reads its timeslot as it configures; the transmit half
  // touches nothing.
  for (const std::string& call : newDeviceCalls(busSeen, m_bus->calls()))
    EXPECT_EQ("getRxTimeslot", call);
}

INSTANTIATE_TEST_SUITE_P(
    ConfigureStartStop, TxBothWays,
    ::testing::Values(
        BothWayCase{"configure", "INITIAL",
                    [](TxStatesTest& t) {
                      MediaEndpointConfig config;
                      return static_cast<TxBothWays&>(t).feedBoth(EptConfigMediaEvent(MediaEndpoint::RXTX_DIRECTION,
                                                                                      &config));
                    },
                    "configureCompleted 0 0", {"configureCompleted 0 0", "configureCompleted 1 1"}},
        BothWayCase{"start", "STOPPED",
                    [](TxStatesTest& t) {
                      auto& self = static_cast<TxBothWays&>(t);
                      return self.feedBoth(MediaCallDataEventImpl(MediaEndpoint::RXTX_DIRECTION, self.callData()));
                    },
                    "startCompleted 0 0", {"startCompleted 0 0", FAIL0}},
        BothWayCase{"stop", "LISTENING_CTBUS",
                    [](TxStatesTest& t) {
                      return static_cast<TxBothWays&>(t).feedBoth(
                          MediaEventWithDirImpl(MediaEvent::STOP, MediaEndpoint::RXTX_DIRECTION));
                    },
                    "stopCompleted 0 0", {"stopCompleted 0 0", STOP_FAIL}}),
    [](const ::testing::TestParamInfo<BothWayCase>& in_info) { return std::string(in_info.param.name); });

// ---------------------------------------------------------------------------
// Release: the engine drives the endpoint out of service itself.

// The stop made at release cannot be bound to the released endpoint: the
// device still gets a real callback (its answer is the callback's), and the
// endpoint goes back to the pool without waiting for it.
TEST_F(TxStatesTest, ReleaseWhilePlayingStopsThePlaybackAndTheEndpointGoesBackToThePool) {
  reach("STREAMING_EPT_STARTED");
  const std::size_t spare = spares();
  delete m_pEndpoint;
  m_pEndpoint = nullptr;
  drain();
  EXPECT_EQ(1u, m_memory->pendingStops());
  EXPECT_TRUE(EngineTest::waitFor([&] { return m_callbackGone.load(); }));
  EXPECT_EQ(spare + 1, spares());
  EXPECT_EQ(0, m_memory->heldCount());
  EXPECT_TRUE(m_memory->completeStop(true, FakeInMemoryDevice::DEVICE_THREAD));
  drain();
  EXPECT_EQ(spare + 1, spares());
}

// The pool's reset lets go of the peer's audio that the half kept for a start.
TEST_F(TxStatesTest, ReleaseLetsGoOfTheSavedAudio) {
  reach("FAKE_STREAMING_STARTED");
  EXPECT_LT(1u, m_pAudio.useCount());
  release();
  EXPECT_EQ(1u, m_pAudio.useCount());
}

} // namespace
