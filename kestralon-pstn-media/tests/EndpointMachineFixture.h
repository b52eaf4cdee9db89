#pragma once

// A fixture for the endpoint states: an endpoint made by the running engine,
// its events handed to the endpoint machine on the engine thread, the
// gateway's devices and tone detectors played by the fakes, which report from
// their own threads. Every test ends with the endpoint released, no device
// companion alive and every allocation tag back where it was.

#include <gtest/gtest.h>

#include <ace/Method_Request.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <quorvel/MediaEngineEndpoint.h>

#include "EngineInspector.h"
#include "EngineTestSupport.h"
#include "PSTNMediaEngineImpl.h"
#include "PSTNMediaEngineImplCallbackProxies.h"
#include "PSTNMediaEptSM.h"
#include "PSTNMediaEptSMDirSM.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/BasicEvent.h"
#include "kestralon/media/InMemoryMediaDriver.h"
#include "kestralon/media/MediaEvents.h"

namespace EngineTest {

// What the peer's streaming requests were answered, in order.
class StatusAnswers {
public:
  void add(const std::string& in_answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(in_answer);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> answers;
    answers.swap(m_answers);
    return answers;
  }
  // The answer the requester gives back: false plays a requester whose
  // queue no longer takes reports.
  std::atomic<bool> m_bAccept{true};

private:
  std::mutex m_mutex;
  std::vector<std::string> m_answers;
};

// The peer's status callback of one streaming request; the request owns it.
class RecordingStatus : public Quorvel::OpStatusCallback {
public:
  explicit RecordingStatus(std::shared_ptr<StatusAnswers> in_pAnswers) : m_pAnswers(std::move(in_pAnswers)) {}
  bool opSuccess() override {
    m_pAnswers->add("opSuccess");
    return m_pAnswers->m_bAccept;
  }
  bool opFailure() override {
    m_pAnswers->add("opFailure");
    return m_pAnswers->m_bAccept;
  }

private:
  std::shared_ptr<StatusAnswers> m_pAnswers;
};

// The peer's audio: counts the buffers it is handed.
class CountingAudio : public Quorvel::InMemoryAudioCallback {
public:
  bool processAudio(void*, std::size_t) override {
    ++m_buffers;
    return true;
  }
  std::atomic<int> m_buffers{0};
};
using AudioPtr = Quorvel::CountedObjPtr<Quorvel::InMemoryAudioCallback, Quorvel::TSReferenceCount>;

// The gateway's endpoint callback, also telling what peer data it was sent
// ("peerData <direction> CTBus <timeslot>" or "peerData <direction>
// InMemoryMediaDriver"), and able to refuse notifications and answers.
class PeerDataRecordingCallback : public RecordingEndpointCallback {
public:
  // The answer, as recorded ("startCompleted 1 0"), is refused from now on,
  // or taken again.
  void refuse(const std::string& in_answer, bool in_bRefuse = true) {
    std::lock_guard<std::mutex> lock(m_refusedMutex);
    if (in_bRefuse)
      m_refused.insert(in_answer);
    else
      m_refused.erase(in_answer);
  }
  bool configureCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) override {
    RecordingEndpointCallback::configureCompleted(in_direction, in_status);
    return taken("configureCompleted", in_direction, in_status);
  }
  bool startCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) override {
    RecordingEndpointCallback::startCompleted(in_direction, in_status);
    return taken("startCompleted", in_direction, in_status);
  }
  bool stopCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) override {
    RecordingEndpointCallback::stopCompleted(in_direction, in_status);
    return taken("stopCompleted", in_direction, in_status);
  }
  bool sendPeerData(Quorvel::MediaEndpoint::Direction in_direction, Quorvel::MediaPeerData* in_pPeerData) override {
    std::string kind = "other";
    if (auto* pBus = dynamic_cast<Quorvel::CTBusPeerData*>(in_pPeerData))
      kind = "CTBus " + std::to_string(pBus->getRxTimeslot());
    else if (dynamic_cast<Quorvel::InMemoryMediaDriver*>(in_pPeerData))
      kind = "InMemoryMediaDriver";
    {
      std::lock_guard<std::mutex> lock(m_peerDataMutex);
      m_peerData.push_back("peerData " + std::to_string(in_direction) + " " + kind);
    }
    return RecordingEndpointCallback::sendPeerData(in_direction, in_pPeerData);
  }
  bool notifyEvent(Quorvel::MediaNotificationEvent* in_pEvent) override {
    return RecordingEndpointCallback::notifyEvent(in_pEvent) && !m_bRefuseNotifications;
  }
  std::vector<std::string> peerData() const {
    std::lock_guard<std::mutex> lock(m_peerDataMutex);
    return m_peerData;
  }
  std::atomic<bool> m_bRefuseNotifications{false};

private:
  bool taken(const char* in_operation, Quorvel::MediaEndpoint::Direction in_direction, int in_status) {
    const std::string answer =
        std::string(in_operation) + " " + std::to_string(in_direction) + " " + std::to_string(in_status);
    std::lock_guard<std::mutex> lock(m_refusedMutex);
    return m_refused.count(answer) == 0;
  }

  mutable std::mutex m_peerDataMutex;
  std::vector<std::string> m_peerData;
  std::mutex m_refusedMutex;
  std::set<std::string> m_refused;
};

class EndpointMachineFixture : public ::testing::Test {
protected:
  static constexpr const char* CALL_ID = "call-ept";
  static constexpr uint32_t ENDPOINT_INDEX = 1;

  void SetUp() override {
    Quorvel::GlobalConfig::getInstance();
    Quorvel::MediaEngineImplNoT::getTaskHandle();
    Quorvel::MediaEngineImplNoT::resetCounts();
    Quorvel::Assertion::clearReports();
    m_tags = std::make_unique<TagSnapshot>();
    m_engine = std::make_unique<Quorvel::PSTNMediaEngineImpl>();
    m_factory = new FakeMediaDeviceFactory;
    m_engine->m_pMediaDevFactory = m_factory;
    m_toneFactory = new FakeToneDetectorFactory;
    m_engine->m_pToneDetectorFactory = m_toneFactory;
    m_factory->setUses(Quorvel::IN_MEMORY_MEDIA_DEVICE, true);
    m_factory->setUses(Quorvel::CTBUS_MEDIA_DEVICE, true);
    m_factory->handOut(std::vector<std::shared_ptr<FakeCTBusDevice>>{m_bus});
    m_factory->handOut(std::vector<std::shared_ptr<FakeInMemoryDevice>>{m_memory});
    m_toneFactory->handOut(std::vector<std::shared_ptr<FakeToneDetector>>{m_detector});
    Quorvel::ParameterHashMap* pConfig = new Quorvel::ParameterHashMap;
    fillEngineConfiguration(*pConfig);
    ASSERT_TRUE(m_engine->configure(Quorvel::TSHandle<Quorvel::ROConfiguration>(pConfig)));
    ASSERT_TRUE(m_engine->start());
    ASSERT_TRUE(waitFor([&] { return m_engine->getTaskState() == Quorvel::Task::STATE_STARTED; }));
    newEndpoint();
  }

  // The gateway's configuration of the engine; empty unless a test's
  // fixture fills it.
  virtual void fillEngineConfiguration(Quorvel::ParameterHashMap&) {}

  void newEndpoint() {
    m_callbackGone = false;
    m_callsSeen = 0;
    m_pCallback = new PeerDataRecordingCallback;
    m_pCallback->m_pDestroyed = &m_callbackGone;
    m_pEndpoint = m_engine->newEngineEndpoint(CALL_ID, ENDPOINT_INDEX, m_pCallback, nullptr, "1");
    ASSERT_NE(nullptr, m_pEndpoint);
  }

  void TearDown() override {
    release();
    ASSERT_TRUE(m_engine->stop());
    EXPECT_TRUE(m_engine->waitUntilDone());
    // A callback that a fake still holds posts to the engine's queue as it
    // goes: the fakes go while the engine is there.
    m_memory.reset();
    m_bus.reset();
    m_detector.reset();
    m_engine.reset();
    EXPECT_EQ(0, Companion::s_live.load());
    EXPECT_TRUE(m_tags->differences().empty()) << m_tags->describeDifferences();
  }

  // The gateway releases the endpoint; the engine drives it out of service
  // and back into the pool. Stops still owed are then completed.
  void release() {
    if (!m_pEndpoint)
      return;
    dropEndpointProxy();
    while (m_memory->pendingStops() != 0)
      m_memory->completeStop(true, FakeInMemoryDevice::DEVICE_THREAD);
    drain();
    EXPECT_TRUE(waitFor([&] { return m_callbackGone.load(); }));
  }

  // The gateway lets the endpoint's proxy go; what else holds the machine
  // stays as it is.
  void dropEndpointProxy() {
    delete m_pEndpoint;
    m_pEndpoint = nullptr;
    drain();
  }

  template <class F>
  void onEngine(F in_work) {
    ASSERT_TRUE(runOnEngine(
        [this](ACE_Method_Request* in_pRun) { return m_engine->enqueue(in_pRun, "EndpointMachineFixture"); },
        std::move(in_work)));
  }
  // Everything queued so far has run on the engine thread.
  void drain() {
    onEngine([] {});
  }

  // REQUIRES: engine thread.
  Quorvel::PSTNMediaEptSM& machine() {
    const Quorvel::PSTNMediaEngineImpl::ProxyData proxyData =
        dynamic_cast<Quorvel::EventProcessorProxy<Quorvel::CloneableEvent>&>(*m_pEndpoint).getProxyData();
    Quorvel::CountedObjPtr<Quorvel::EventProcessor<Quorvel::CloneableEvent>, Quorvel::ReferenceCount> pObject =
        proxyData.getObject();
    auto* pMachine = dynamic_cast<Quorvel::PSTNMediaEptSM*>(pObject.get());
    EXPECT_NE(nullptr, pMachine);
    return *pMachine;
  }

  // Hands the event to the endpoint machine on the engine thread; its result.
  bool feed(const Quorvel::CloneableEvent& in_event) {
    bool result = false;
    onEngine([&] { result = machine().processEvent(in_event); });
    return result;
  }

  std::string stateOf(Quorvel::MediaEndpoint::Direction in_direction) {
    std::string name;
    onEngine([&] {
      Quorvel::PSTNMediaEptSM& eptSM = machine();
      name = (in_direction == Quorvel::MediaEndpoint::RX_DIRECTION ? eptSM.m_pRxSM : eptSM.m_pTxSM)
                 ->getCurrentStateName();
    });
    return name;
  }
  // Endpoint machines the pool keeps as spares.
  std::size_t spares() {
    std::size_t count = 0;
    onEngine([&] { count = Quorvel::PSTNMediaEngineImplInspector::pool(*m_engine).getSpareCount(); });
    return count;
  }
  bool isFinal() {
    bool final = false;
    onEngine([&] { final = machine().isInFinalState(); });
    return final;
  }

  // The endpoint callback's answers since the last call (peer data apart,
  // which peerData() tells), then the peer's.
  std::vector<std::string> heard() {
    std::vector<std::string> calls = m_pCallback->calls();
    std::vector<std::string> answers;
    for (std::size_t i = m_callsSeen; i < calls.size(); ++i)
      if (calls[i].rfind("sendPeerData", 0) != 0)
        answers.push_back(calls[i]);
    m_callsSeen = calls.size();
    for (const std::string& answer : m_status->take())
      answers.push_back(answer);
    return answers;
  }

  Quorvel::OpStatusCallback* newStatus() { return new RecordingStatus(m_status); }

  // The requests of the gateway and the peer to one half, handed over on the
  // engine thread; each returns the machine's result.
  bool stopIn(Quorvel::MediaEndpoint::Direction in_direction) {
    return feed(Quorvel::MediaEventWithDirImpl(Quorvel::MediaEvent::STOP, in_direction));
  }
  bool startStreamingIn(Quorvel::MediaEndpoint::Direction in_direction, const AudioPtr& in_pAudio) {
    return feed(Quorvel::InMemoryStartStreamingEvent(in_direction, in_pAudio, newStatus()));
  }
  bool stopStreamingIn(Quorvel::MediaEndpoint::Direction in_direction) {
    return feed(Quorvel::InMemoryStopStreamingEvent(in_direction, newStatus()));
  }
  // The device reports the oldest owed stop from its own thread; the report
  // has reached the machine when this returns.
  bool completeStop(bool in_bSuccess) {
    const bool taken = m_memory->completeStop(in_bSuccess, FakeInMemoryDevice::DEVICE_THREAD);
    drain();
    return taken;
  }
  bool basic(int in_type) { return feed(Quorvel::BasicEvent::Evt(in_type)); }

  // Lines that contain the text (after the logging ids that a machine's
  // logger puts first), at the level and from the logger when given.
  std::size_t logged(const std::string& in_text, int in_level = -1, const char* in_logger = nullptr) const {
    std::size_t n = 0;
    for (const LoggedLine& line : m_log.lines())
      if (line.message.find(in_text) != std::string::npos && (in_level < 0 || line.level == in_level) &&
          (!in_logger || line.logger == in_logger))
        ++n;
    return n;
  }

  LogCapture m_log;
  std::unique_ptr<TagSnapshot> m_tags;
  std::unique_ptr<Quorvel::PSTNMediaEngineImpl> m_engine;
  // After the engine: the fakes go first.
  std::shared_ptr<FakeCTBusDevice> m_bus = std::make_shared<FakeCTBusDevice>(5);
  std::shared_ptr<FakeInMemoryDevice> m_memory = std::make_shared<FakeInMemoryDevice>();
  std::shared_ptr<FakeToneDetector> m_detector = std::make_shared<FakeToneDetector>();
  FakeMediaDeviceFactory* m_factory = nullptr;
  FakeToneDetectorFactory* m_toneFactory = nullptr;
  Quorvel::MediaEngineEndpointNoT* m_pEndpoint = nullptr;
  PeerDataRecordingCallback* m_pCallback = nullptr; // the engine's
  std::atomic<bool> m_callbackGone{false};
  std::size_t m_callsSeen = 0;
  std::shared_ptr<StatusAnswers> m_status = std::make_shared<StatusAnswers>();
  CountingAudio* m_pPeerAudio = new CountingAudio;
  AudioPtr m_pAudio{m_pPeerAudio};
};

} // namespace EngineTest
