// An engine's in-memory device proxy refused by its stopped engine. The
// gateway's factory can hand an endpoint, as its in-memory device, the device
// proxy that another endpoint's peer data gave it: then the endpoint's half
// asks that proxy to stop. A start or stop that the proxy's engine refuses
// returns false and leaves the status callback with the caller, which
// deletes it once (ASan tells a second delete).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "EndpointMachineFixture.h"

using namespace Quorvel;
using EngineTest::FakeMediaDeviceFactory;
using EngineTest::RecordingEndpointCallback;

namespace {

constexpr MediaEndpoint::Direction RX = MediaEndpoint::RX_DIRECTION;
constexpr MediaEndpoint::Direction TX = MediaEndpoint::TX_DIRECTION;
constexpr const char* DEVICE_CALL_ID = "call-device";
constexpr uint32_t PEER_INDEX = 0;

// Where the device proxy comes from: this endpoint's own engine (another
// endpoint of the same call), or a second engine that is stopped alone.
enum class DeviceEngine { SAME, OTHER };

struct RoadCase {
  const char* name;
  DeviceEngine engine;
  MediaEndpoint::Direction direction; // RX: recording; TX: playback
};

void PrintTo(const RoadCase& in_case, std::ostream* out) { *out << in_case.name; }

class DeviceProxyRefusalTest : public EngineTest::EndpointMachineFixture {
protected:
  void TearDown() override {
    if (!m_engine->isServing()) {
      ASSERT_TRUE(m_engine->waitUntilDone());
      ASSERT_TRUE(m_engine->start());
      ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20)));
    }
    // The endpoint lets the device proxy go, then the peer its endpoint and
    // the device engine goes, before the fixture counts what is left.
    release();
    delete m_pPeer;
    drain();
    if (m_deviceEngine) {
      if (m_deviceEngine->isServing()) {
        m_deviceEngine->stop();
        m_deviceEngine->waitUntilDone();
      }
      m_deviceEngine.reset();
    }
    EndpointMachineFixture::TearDown();
  }

  // The peer endpoint, index 0 of its call, in the engine given; its device
  // proxy is what the factory hands this endpoint as its in-memory device.
  void peerIn(PSTNMediaEngineImpl& io_engine, const char* in_szCallId) {
    m_pPeer = io_engine.newEngineEndpoint(in_szCallId, PEER_INDEX, new RecordingEndpointCallback, nullptr, "0");
    ASSERT_NE(nullptr, m_pPeer);
    PSTNMediaEngineImpl* pEngine = &io_engine;
    const std::string callId = in_szCallId;
    m_factory->setAnswer(IN_MEMORY_MEDIA_DEVICE, FakeMediaDeviceFactory::Answer{0, [pEngine, callId]() -> Object* {
                           return pEngine->getDevice(callId.c_str(), PEER_INDEX);
                         }});
  }

  void startDeviceEngine() {
    m_deviceEngine = std::make_unique<PSTNMediaEngineImpl>();
    m_deviceEngine->m_pMediaDevFactory = new FakeMediaDeviceFactory;
    ASSERT_TRUE(m_deviceEngine->start());
    ASSERT_TRUE(m_deviceEngine->waitForStart(ACE_Time_Value(20)));
  }

  // Configured and streaming in the direction, on the peer's device proxy.
  void stream(MediaEndpoint::Direction in_direction) {
    MediaEndpointConfig config;
    ASSERT_TRUE(feed(EptConfigMediaEvent(in_direction, &config)));
    if (in_direction == RX) {
      ASSERT_TRUE(feed(MediaCallDataEventImpl(RX, MediaCallData())));
      ASSERT_TRUE(startStreamingIn(RX, m_pAudio));
      ASSERT_EQ("STREAMING", stateOf(RX));
    } else {
      ASSERT_TRUE(startStreamingIn(TX, m_pAudio));
      ASSERT_TRUE(feed(MediaCallDataEventImpl(TX, MediaCallData())));
      ASSERT_EQ("STREAMING_EPT_STARTED", stateOf(TX));
    }
    heard();
  }

  MediaEngineEndpointNoT* m_pPeer = nullptr;
  std::unique_ptr<PSTNMediaEngineImpl> m_deviceEngine;
};

class RefusedStopRoad : public DeviceProxyRefusalTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(RefusedStopRoad, TheHalfAnswersThePeerOnceAndFreesTheStopStatusOnce) {
  const RoadCase& c = GetParam();
  if (c.engine == DeviceEngine::SAME) {
    peerIn(*m_engine, CALL_ID);
  } else {
    startDeviceEngine();
    peerIn(*m_deviceEngine, DEVICE_CALL_ID);
  }
  stream(c.direction);

  if (c.engine == DeviceEngine::SAME) {
    // The peer's stop is taken while the engine thread is busy, then the
    // engine stops: the thread serves the stop, and the half's own stop
    // through the device proxy comes after the gate closed.
    InMemoryMediaDevice* pPeerDevice = m_engine->getDevice(CALL_ID, ENDPOINT_INDEX);
    ASSERT_NE(nullptr, pPeerDevice);
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    ASSERT_TRUE(m_engine->enqueue(new EngineTest::RunOnEngine_MO([opened] { opened.wait(); }), "test gate"));
    ASSERT_TRUE(c.direction == RX ? pPeerDevice->stopRecord(newStatus()) : pPeerDevice->stopPlayback(newStatus()));
    ASSERT_TRUE(m_engine->stop());
    open.set_value();
    ASSERT_TRUE(m_engine->waitUntilDone());
    delete pPeerDevice;
  } else {
    // Only the device's engine stops; this endpoint's engine still serves.
    ASSERT_TRUE(m_deviceEngine->stop());
    ASSERT_TRUE(m_deviceEngine->waitUntilDone());
    ASSERT_TRUE(stopStreamingIn(c.direction));
  }
  // The refusal reached the half: the peer hears at once that its stop failed.
  EXPECT_EQ(std::vector<std::string>{"opFailure"}, heard());
}

INSTANTIATE_TEST_SUITE_P(Roads, RefusedStopRoad,
                         ::testing::Values(RoadCase{"OneEnginePlayback", DeviceEngine::SAME, TX},
                                           RoadCase{"OneEngineRecord", DeviceEngine::SAME, RX},
                                           RoadCase{"TwoEnginesPlayback", DeviceEngine::OTHER, TX},
                                           RoadCase{"TwoEnginesRecord", DeviceEngine::OTHER, RX}),
                         [](const ::testing::TestParamInfo<RoadCase>& in_info) {
                           return std::string(in_info.param.name);
                         });

// Every start and stop of a stopped engine's device proxy: false, the status
// callback still alive, unanswered and the caller's to delete.
TEST_F(DeviceProxyRefusalTest, EveryRefusedRequestLeavesItsStatusCallbackWithTheCaller) {
  startDeviceEngine();
  InMemoryMediaDevice* pDevice = m_deviceEngine->getDevice(DEVICE_CALL_ID, PEER_INDEX);
  ASSERT_NE(nullptr, pDevice);
  ASSERT_TRUE(m_deviceEngine->stop());
  ASSERT_TRUE(m_deviceEngine->waitUntilDone());
  std::atomic<int> live{0};
  using Request = bool (*)(InMemoryMediaDevice&, OpStatusCallback*, const EngineTest::AudioPtr&);
  const std::vector<std::pair<const char*, Request>> requests = {
      {"startPlayback", [](InMemoryMediaDevice& d, OpStatusCallback* s, const EngineTest::AudioPtr& a) {
         return d.startPlayback(a, s);
       }},
      {"startRecord", [](InMemoryMediaDevice& d, OpStatusCallback* s, const EngineTest::AudioPtr& a) {
         return d.startRecord(a, s);
       }},
      {"stopPlayback", [](InMemoryMediaDevice& d, OpStatusCallback* s, const EngineTest::AudioPtr&) {
         return d.stopPlayback(s);
       }},
      {"stopRecord", [](InMemoryMediaDevice& d, OpStatusCallback* s, const EngineTest::AudioPtr&) {
         return d.stopRecord(s);
       }},
  };
  for (const auto& request : requests) {
    std::atomic<int> answers{0};
    auto* pStatus = new EngineTest::CountingStatus(answers, &live);
    EXPECT_FALSE(request.second(*pDevice, pStatus, m_pAudio)) << request.first;
    EXPECT_EQ(1, live.load()) << request.first;
    EXPECT_EQ(0, answers.load()) << request.first;
    delete pStatus;
  }
  delete pDevice;
}

} // namespace
