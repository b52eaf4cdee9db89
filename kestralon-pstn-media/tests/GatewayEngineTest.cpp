// The whole engine through the plug-in as the gateway loads it: the in-memory
// road between two endpoints of one call, tones relayed to the gateway, and
// the release of both endpoints in every state the roads pass through while
// device completions arrive from the devices' own threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GatewayFixture.h"

using namespace Quorvel;
using EngineTest::FakeInMemoryDevice;
using EngineTest::GatewayEndpoint;
using EngineTest::PeerAudio;
using EngineTest::PeerAudioPtr;
using EngineTest::waitFor;

namespace {

const MediaEndpoint::Direction RX = MediaEndpoint::RX_DIRECTION;
const MediaEndpoint::Direction TX = MediaEndpoint::TX_DIRECTION;
const MediaEndpoint::Direction BOTH = MediaEndpoint::RXTX_DIRECTION;

class GatewayEngineTest : public EngineTest::GatewayFixture {
protected:
  bool heard(const std::string& in_what, const std::vector<std::string>& in_answers) const {
    return waitFor([&] { return m_ledger->answersTo(in_what) == in_answers; });
  }
  // The endpoint sent its in-memory peer data and its receive timeslot.
  static bool sentPeerData(const GatewayEndpoint& in_e) {
    return waitFor([&] {
      std::lock_guard<std::mutex> lock(in_e.side->mutex);
      return in_e.side->driver && in_e.side->rxTimeslot >= 0;
    });
  }
  static bool pumps(const GatewayEndpoint& in_e, FakeInMemoryDevice::Stream in_stream, PeerAudio& in_audio) {
    const int before = in_audio.m_buffers.load();
    return in_e.memory->pumpAudio(in_stream, 160) && in_audio.m_buffers.load() == before + 1;
  }
};

// Endpoint A's in-memory peer data reaches the peer through the gateway; the
// peer obtains A's device, streams to it and stops, while A is started and
// stopped around it: A plays back the peer's audio only while both hold and
// waits in the fake states otherwise.
TEST_F(GatewayEngineTest, InMemoryRoadPlaysThePeersAudioWhileBothHoldAndEndsBackInThePool) {
  startEngine(configuration(false), "call-mem");
  GatewayEndpoint& a = m_eps[0];
  a.memory->setAutoCompletion(FakeInMemoryDevice::SUCCESS); // stops complete on the device's thread
  configure(a, BOTH);
  configure(m_eps[1], BOTH);
  ASSERT_TRUE(heard("A configureCompleted 0", {"0"}) && heard("A configureCompleted 1", {"0"}));
  ASSERT_TRUE(sentPeerData(a));

  PeerAudio* pPlayed = new PeerAudio;
  PeerAudio* pRecorded = new PeerAudio;
  PeerAudioPtr played(pPlayed), recorded(pRecorded);
  // The peer streams before A is started: the transmit half waits, faking.
  const std::string playing = startStreaming(a, PLAYBACK, played);
  ASSERT_TRUE(heard(playing, {"opSuccess"}));
  const std::string recording = startStreaming(a, RECORD, recorded);
  EXPECT_FALSE(a.memory->isStreaming(FakeInMemoryDevice::PLAYBACK));

  start(a, BOTH);
  ASSERT_TRUE(heard("A startCompleted 0", {"0"}) && heard("A startCompleted 1", {"0"}));
  ASSERT_TRUE(heard(recording, {"opSuccess"})); // waited in the queue for the start
  EXPECT_TRUE(pumps(a, FakeInMemoryDevice::PLAYBACK, *pPlayed));
  EXPECT_TRUE(pumps(a, FakeInMemoryDevice::RECORD, *pRecorded));

  // A stops and starts again while the peer keeps streaming: the playback
  // stops, and starts again with the audio the peer gave first.
  stop(a, TX);
  ASSERT_TRUE(heard("A stopCompleted 1", {"0"}));
  EXPECT_FALSE(a.memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  start(a, TX);
  ASSERT_TRUE(heard("A startCompleted 1", {"0", "0"}));
  EXPECT_TRUE(pumps(a, FakeInMemoryDevice::PLAYBACK, *pPlayed));

  // The peer stops and starts again with other audio while A stays started.
  const std::string pausing = stopStreaming(a, PLAYBACK);
  ASSERT_TRUE(heard(pausing, {"opSuccess"}));
  EXPECT_FALSE(a.memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  PeerAudio* pNext = new PeerAudio;
  PeerAudioPtr next(pNext);
  const std::string resuming = startStreaming(a, PLAYBACK, next);
  ASSERT_TRUE(heard(resuming, {"opSuccess"}));
  EXPECT_TRUE(pumps(a, FakeInMemoryDevice::PLAYBACK, *pNext));
  const std::string recordingEnds = stopStreaming(a, RECORD);
  ASSERT_TRUE(heard(recordingEnds, {"opSuccess"}));
  EXPECT_FALSE(a.memory->isStreaming(FakeInMemoryDevice::RECORD));

  // A stops while the peer streams, then the peer stops too.
  stop(a, BOTH);
  ASSERT_TRUE(heard("A stopCompleted 0", {"0"}) && heard("A stopCompleted 1", {"0", "0"}));
  const std::string playingEnds = stopStreaming(a, PLAYBACK);
  ASSERT_TRUE(heard(playingEnds, {"opSuccess"}));
  EXPECT_FALSE(a.memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
  EXPECT_EQ(0, a.memory->heldCount()); // each half let go at its stop
  EXPECT_EQ("", assertionsReported());

  dropDevices(a);
  release(a);
  release(m_eps[1]);
  expectReleasedWhole();
}

// With the post-connect relay set, a started receive half runs a tone
// detector and relays what it hears, while streaming too; the stop ends it.
TEST_F(GatewayEngineTest, TonesOfAStartedReceiveHalfReachTheGatewayWithThePostConnectRelay) {
  startEngine(configuration(true), "call-tone");
  GatewayEndpoint& a = m_eps[0];
  a.memory->setAutoCompletion(FakeInMemoryDevice::SUCCESS);
  configure(a, BOTH);
  configure(m_eps[1], BOTH);
  ASSERT_TRUE(sentPeerData(a));
  EXPECT_FALSE(a.detector->reportTone(1, 1)); // not started: nobody listens
  start(a, RX);
  ASSERT_TRUE(heard("A startCompleted 0", {"0"}));
  ASSERT_TRUE(waitFor([&] { return a.detector->isRunning(); }));
  reportTone(a, 3, 7); // on the detector's thread
  ASSERT_TRUE(heard("A tone", {"3 7"}));

  PeerAudioPtr recorded(new PeerAudio);
  const std::string recording = startStreaming(a, RECORD, recorded);
  ASSERT_TRUE(heard(recording, {"opSuccess"}));
  reportTone(a, 4, 9);
  ASSERT_TRUE(heard("A tone", {"3 7", "4 9"}));
  ASSERT_TRUE(heard(stopStreaming(a, RECORD), {"opSuccess"}));

  stop(a, RX);
  ASSERT_TRUE(heard("A stopCompleted 0", {"0"}));
  ASSERT_TRUE(waitFor([&] { return !a.detector->isRunning(); }));
  EXPECT_EQ((std::vector<std::string>{"start", "stop"}), a.detector->calls());
  dropDevices(a);
  release(a);
  release(m_eps[1]);
  expectReleasedWhole();
}

TEST_F(GatewayEngineTest, WithoutThePostConnectRelayNoToneDetectorIsUsed) {
  startEngine(configuration(false), "call-notone");
  GatewayEndpoint& a = m_eps[0];
  configure(a, BOTH);
  start(a, RX);
  ASSERT_TRUE(heard("A startCompleted 0", {"0"}));
  stop(a, RX);
  ASSERT_TRUE(heard("A stopCompleted 0", {"0"}));
  EXPECT_TRUE(a.detector->calls().empty());
  release(a);
  release(m_eps[1]);
  expectReleasedWhole();
}

// ---- release in every state ------------------------------------------------

class GatewayReleaseTest;

// One step of a road, made on both endpoints, and what it waits for.
struct Step {
  const char* name;
  std::function<void(GatewayReleaseTest&, GatewayEndpoint&)> act;
  std::function<bool(GatewayReleaseTest&, GatewayEndpoint&)> settled;
};

struct Road {
  const char* name;
  std::vector<Step> steps;
  bool devicesIdleAtRelease; // false where the road leaves a device refusing
};

class GatewayReleaseTest : public GatewayEngineTest, public ::testing::WithParamInterface<std::pair<int, int>> {
public:
  static const std::vector<Road>& roads();

  // Makes the step on each endpoint, then waits until it settled on each.
  void walk(const Step& in_step) {
    for (GatewayEndpoint& e : m_eps)
      in_step.act(*this, e);
    for (GatewayEndpoint& e : m_eps)
      ASSERT_TRUE(waitFor([&] { return in_step.settled(*this, e); })) << in_step.name << " on " << e.name;
  }
  bool answeredTimes(const GatewayEndpoint& in_e, const std::string& in_what, std::size_t in_times) const {
    return m_ledger->answersTo(in_e.name + " " + in_what).size() == in_times;
  }
  bool lastAnswered(const GatewayEndpoint& in_e) const {
    return !m_ledger->answersTo(m_lastStatus[in_e.index]).empty();
  }
  void startStreamingOn(GatewayEndpoint& in_e, Stream in_stream) {
    m_lastStatus[in_e.index] = startStreaming(in_e, in_stream, PeerAudioPtr(new PeerAudio));
  }
  void stopStreamingOn(GatewayEndpoint& in_e, Stream in_stream) {
    m_lastStatus[in_e.index] = stopStreaming(in_e, in_stream);
  }

  std::string m_lastStatus[2];
};

const std::vector<Road>& GatewayReleaseTest::roads() {
  using T = GatewayReleaseTest;
  using E = GatewayEndpoint;
  static const Step configureBoth{"configure",
                                  [](T& t, E& e) { t.configure(e, BOTH); },
                                  [](T& t, E& e) {
                                    return t.answeredTimes(e, "configureCompleted 1", 1) && sentPeerData(e) &&
                                           sentPeerData(t.peerOf(e));
                                  }};
  static const Step startBoth{"start",
                              [](T& t, E& e) { t.start(e, BOTH); },
                              [](T& t, E& e) {
                                return t.answeredTimes(e, "startCompleted 0", 1) &&
                                       t.answeredTimes(e, "startCompleted 1", 1) && e.detector->isRunning();
                              }};
  static const std::vector<Road> all{
      {"bus",
       {configureBoth,
        startBoth,
        {"tone", [](T& t, E& e) { t.reportTone(e, 2, 5); },
         [](T& t, E& e) { return t.answeredTimes(e, "tone", 1); }},
        {"stop", [](T& t, E& e) { t.stop(e, BOTH); },
         [](T& t, E& e) { return t.answeredTimes(e, "stopCompleted 1", 1); }}},
       true},
      {"bus, unlisten refused",
       {configureBoth, startBoth,
        {"refuse unlisten", [](T&, E& e) { e.bus->refuse("unlisten"); }, [](T&, E&) { return true; }}},
       false},
      {"in memory",
       {configureBoth,
        {"peer plays back", [](T& t, E& e) { t.startStreamingOn(e, PLAYBACK); },
         [](T& t, E& e) { return t.lastAnswered(e); }},
        {"peer records", [](T& t, E& e) { t.startStreamingOn(e, RECORD); }, [](T&, E&) { return true; }},
        {"start", [](T& t, E& e) { t.start(e, BOTH); },
         [](T& t, E& e) { return t.answeredTimes(e, "startCompleted 1", 1) && t.lastAnswered(e); }},
        {"tone", [](T& t, E& e) { t.reportTone(e, 2, 5); },
         [](T& t, E& e) { return t.answeredTimes(e, "tone", 1); }},
        {"stop transmit", [](T& t, E& e) { t.stop(e, TX); },
         [](T&, E& e) { return e.memory->pendingStops() == 1; }},
        {"playback stop completes", [](T&, E& e) { completeAll(e, true); },
         [](T& t, E& e) { return t.answeredTimes(e, "stopCompleted 1", 1); }},
        {"start transmit", [](T& t, E& e) { t.start(e, TX); },
         [](T& t, E& e) { return t.answeredTimes(e, "startCompleted 1", 2); }},
        {"peer stops playback", [](T& t, E& e) { t.stopStreamingOn(e, PLAYBACK); },
         [](T&, E& e) { return e.memory->pendingStops() == 1; }},
        {"playback stop completes", [](T&, E& e) { completeAll(e, true); },
         [](T& t, E& e) { return t.lastAnswered(e); }},
        {"peer stops recording", [](T& t, E& e) { t.stopStreamingOn(e, RECORD); },
         [](T&, E& e) { return e.memory->pendingStops() == 1; }},
        {"record stop fails", [](T&, E& e) { completeAll(e, false); },
         [](T& t, E& e) { return t.lastAnswered(e); }},
        {"peer stops recording again", [](T& t, E& e) { t.stopStreamingOn(e, RECORD); },
         [](T&, E& e) { return e.memory->pendingStops() == 1; }},
        {"record stop completes", [](T&, E& e) { completeAll(e, true); },
         [](T& t, E& e) { return t.lastAnswered(e); }},
        {"stop", [](T& t, E& e) { t.stop(e, BOTH); },
         [](T& t, E& e) { return t.answeredTimes(e, "stopCompleted 0", 1); }},
        {"peer lets the device go", [](T& t, E& e) { t.dropDevices(e); }, [](T&, E&) { return true; }}},
       true},
  };
  return all;
}

// Both endpoints are walked along the road for as many steps as the
// parameter says, then released from the gateway's thread while the devices
// complete what they owe on their own threads.
TEST_P(GatewayReleaseTest, BothEndpointsReleasedInTheStateTheRoadLeftThemIn) {
  const Road& road = roads()[static_cast<std::size_t>(GetParam().first)];
  const int steps = GetParam().second;
  SCOPED_TRACE(std::string(road.name) + ", released after " + std::to_string(steps) + " steps");
  startEngine(configuration(true), "call-release");
  for (int i = 0; i < steps; ++i) {
    walk(road.steps[static_cast<std::size_t>(i)]);
    if (HasFatalFailure())
      return;
  }

  std::atomic<bool> releasing{true};
  std::thread devices([&] {
    while (releasing.load()) {
      for (GatewayEndpoint& e : m_eps)
        if (e.memory->pendingStops() != 0)
          e.memory->completeStop(true, FakeInMemoryDevice::DEVICE_THREAD);
      std::this_thread::yield();
    }
  });
  for (GatewayEndpoint& e : m_eps) {
    dropDevices(e);
    release(e);
  }
  // Stops that the release itself asks for are answered by the thread above.
  const bool over = waitFor([&] { return m_eps[0].callbackGone->load() && m_eps[1].callbackGone->load(); });
  releasing = false;
  devices.join();
  EXPECT_TRUE(over);
  expectReleasedWhole(road.devicesIdleAtRelease);
}

std::vector<std::pair<int, int>> everyPrefixOfEveryRoad() {
  std::vector<std::pair<int, int>> cases;
  const std::vector<Road>& roads = GatewayReleaseTest::roads();
  for (std::size_t r = 0; r < roads.size(); ++r)
    for (std::size_t steps = 0; steps <= roads[r].steps.size(); ++steps)
      cases.emplace_back(static_cast<int>(r), static_cast<int>(steps));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryState, GatewayReleaseTest, ::testing::ValuesIn(everyPrefixOfEveryRoad()),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& in_info) {
                           std::string name = GatewayReleaseTest::roads()[static_cast<std::size_t>(in_info.param.first)].name;
                           std::string id;
                           for (char c : name)
                             id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return id + "_after_" + std::to_string(in_info.param.second);
                         });

} // namespace
