/*
 * Plays the gateway's part for one engine with a call of two endpoints, A and B, on fake devices.
 * The engine's callbacks record answers in a ledger and carry each endpoint's bus timeslot to the
 * other. Requests are entered in that ledger before the call is made, because answers may come
 * from other threads. Each endpoint's side holds, under its mutex, what callbacks and test share:
 * proxy, receive timeslot and in-memory driver. The end has a fixed order: release both endpoints,
 * check the release while the fakes are in place, then stop the engine.
 */
#include "GatewayFixture.h"

#include <regex>

#include "PSTNMediaEngine.h"

using namespace Quorvel;

namespace EngineTest {

// Counts the status callbacks alive in the whole process; expectReleasedWhole() waits for zero and
// stopEngine() checks it again.
std::atomic<int> LedgerStatus::s_live{0};

namespace {
const char* const CallLoggerName = "kestralon.media.PSTNMediaEngineImpl.Call";
const char* const EndpointParameter = "ept";
// These three travel inside the endpoint's configuration: configure() writes them and
// acquireDevice() reads them back, so a test can refuse the bus to one half without touching the
// fake factory.
const char* const BusRefusalParameter = "test.busRefusal";
const char* const DirectionParameter = "test.direction";
const char* const RequestParameter = "test.request";
} // namespace

// The result picks the endpoint's own factory, so it has to be the index that configure() wrote, 0
// for A or 1 for B.
int endpointOf(const ROConfiguration& in_config) {
  int index = 0;
  in_config.getIntParameter(EndpointParameter, index);
  return index;
}

// Returns 1 for a bus device the test refuses to the asking half; whatever else is asked for is
// answered by the endpoint's own factory.
int PerEndpointDeviceFactory::acquireDevice(int in_kind, const ROConfiguration& in_config,
                                            MediaDeviceHandle<Object>& out_hDevice) {
  if (in_kind == CTBUS_MEDIA_DEVICE) {
    int refusal = BUS_FOR_BOTH, direction = 0, request = 0;
    in_config.getIntParameter(BusRefusalParameter, refusal);
    in_config.getIntParameter(DirectionParameter, direction);
    in_config.getIntParameter(RequestParameter, request);
    // A configuration of one direction names the half itself. One of both directions does not, so
    // the order of asking decides: the first bus request under a request number counts as the
    // receive half, later ones as the transmit half. With NO_BUS_FOR_TX and both directions, the
    // first is passed on and the second returns 1.
    int half = direction;
    if (direction >= MediaEndpoint::RXTX_DIRECTION) {
      // Guards the counts alone and is let go before the endpoint's factory is called.
      std::lock_guard<std::mutex> lock(m_mutex);
      half = m_busAcquisitions[request]++ == 0 ? MediaEndpoint::RX_DIRECTION : MediaEndpoint::TX_DIRECTION;
    }
    if ((half == MediaEndpoint::RX_DIRECTION && (refusal & NO_BUS_FOR_RX)) ||
        (half == MediaEndpoint::TX_DIRECTION && (refusal & NO_BUS_FOR_TX)))
      return 1;
  }
  return m_factories.at(endpointOf(in_config))->acquireDevice(in_kind, in_config, out_hDevice);
}

bool GatewayCallback::notifyEvent(MediaNotificationEvent* in_pEvent) {
  bool taken = true;
  if (auto* pTone = dynamic_cast<ToneDetectedEvent*>(in_pEvent))
    taken = m_pLedger->answer(m_prefix + " tone",
                              std::to_string(pTone->getFirstTone()) + " " + std::to_string(pTone->getSecondTone()));
  // The base call stands on the left of the && so that the event is recorded even when the ledger
  // refused the tone.
  return RecordingEndpointCallback::notifyEvent(in_pEvent) && taken;
}

bool GatewayCallback::sendPeerData(MediaEndpoint::Direction in_direction, MediaPeerData* in_pPeerData) {
  // A refusing ledger still lets the data be recorded, but nothing is stored or passed to the
  // peer.
  if (!m_pLedger->takes()) {
    RecordingEndpointCallback::sendPeerData(in_direction, in_pPeerData);
    return false;
  }
  if (const CTBusPeerData* pBus = dynamic_cast<const CTBusPeerData*>(in_pPeerData)) {
    {
      // The own mutex is let go before the peer's is taken. If both were held, A and B sending to
      // each other at the same moment could each wait for the other's.
      std::lock_guard<std::mutex> lock(m_pOwn->mutex);
      m_pOwn->rxTimeslot = pBus->getRxTimeslot();
    }
    // Held across the call into the peer's proxy, because release() deletes that proxy under the
    // same mutex. The timeslot goes to the peer's transmit half, which listens where this endpoint
    // receives; a peer already released gets nothing.
    std::lock_guard<std::mutex> lock(m_pPeer->mutex);
    if (m_pPeer->proxy)
      dynamic_cast<MediaEngineEndpoint<MediaPeerData>&>(*m_pPeer->proxy).sendPeerData(MediaEndpoint::TX_DIRECTION,
                                                                                      *pBus);
  } else if (dynamic_cast<InMemoryMediaDriver*>(in_pPeerData)) {
    std::lock_guard<std::mutex> lock(m_pOwn->mutex);
    // The side keeps a clone of its own, which replaces the driver of an earlier configuration.
    m_pOwn->driver.reset(dynamic_cast<MediaPeerData*>(in_pPeerData->clone()));
  }
  return RecordingEndpointCallback::sendPeerData(in_direction, in_pPeerData);
}

void GatewayFixture::SetUp() {
  ASSERT_TRUE(m_host.isLoaded()) << m_host.getError();
  // The process-wide handles exist before the snapshot of live blocks.
  GlobalConfig::getInstance();
  MediaEngineImplNoT::getTaskHandle();
  MediaEngineImplNoT::setRefuseStart(false);
  Assertion::clearReports();
  // Taken last, since stopEngine() reports as a leak whatever differs from this snapshot.
  m_tags = std::make_unique<TagSnapshot>();
}

void GatewayFixture::TearDown() {
  // stopEngine() clears m_engine, so a test that stopped the engine itself is not stopped twice.
  // The task shared by the process ends after the engine.
  if (m_engine)
    stopEngine();
  CountedObjPtr<ManageableTask, TSReferenceCount> shared = MediaEngineImplNoT::getTaskHandle();
  shared->stop();
  shared->waitUntilDone();
}

TSHandle<ROConfiguration> GatewayFixture::configuration(bool in_bToneRelay) {
  ParameterHashMap* config = new ParameterHashMap;
  if (in_bToneRelay)
    config->setBoolParameter(ToneRelayParameter, true);
  return TSHandle<ROConfiguration>(config);
}

// A failed ASSERT leaves only this function, not the test that called it; the caller goes on
// unless it checks for a fatal failure.
void GatewayFixture::startEngine(const TSHandle<ROConfiguration>& in_hConfig, const char* in_szCallId) {
  m_log.clear();
  // Goes back to zero together with the log, because settle() compares this number with the marker
  // lines found there.
  m_markers = 0;
  m_configurations = 0;
  Assertion::clearReports();
  m_ledger = std::make_shared<AnswerLedger>();
  m_callId = in_szCallId;
  GatewayHost::LoadResult loaded = m_host.load(in_hConfig);
  ASSERT_NE(nullptr, loaded.engine);
  m_engine = loaded.engine;

  std::vector<std::unique_ptr<FakeMediaDeviceFactory>> deviceFactories;
  std::vector<std::unique_ptr<FakeToneDetectorFactory>> toneFactories;
  for (unsigned i = 0; i < 2; ++i) {
    GatewayEndpoint& e = m_eps[i];
    // Brings a fresh side, in-memory device and detector; only the bus device is made here, as its
    // timeslot depends on the index: 11 for A, 12 for B. A test that sees A listen to 12 therefore
    // knows it hears B.
    e = GatewayEndpoint();
    e.name = i == 0 ? "A" : "B";
    e.index = i;
    e.bus = std::make_shared<FakeCTBusDevice>(11 + i);
    auto devices = std::make_unique<FakeMediaDeviceFactory>();
    devices->setUses(IN_MEMORY_MEDIA_DEVICE, true);
    devices->setUses(CTBUS_MEDIA_DEVICE, true);
    devices->handOut(std::vector<std::shared_ptr<FakeCTBusDevice>>{e.bus});
    devices->handOut(std::vector<std::shared_ptr<FakeInMemoryDevice>>{e.memory});
    // Taken before the ownership moves on with the factories, so that a test can change the
    // answers later. It does not own the factory.
    e.factory = devices.get();
    deviceFactories.push_back(std::move(devices));
    auto tones = std::make_unique<FakeToneDetectorFactory>();
    tones->handOut(std::vector<std::shared_ptr<FakeToneDetector>>{e.detector});
    toneFactories.push_back(std::move(tones));
  }
  // Both factories are in place before the engine starts and before an endpoint exists that could
  // ask for a device.
  m_host.setMediaDeviceFactory(m_engine, MediaDeviceFactoryPtr(new PerEndpointDeviceFactory(std::move(deviceFactories))));
  m_host.setToneDetectorFactory(m_engine,
                                ToneDetectorFactoryPtr(new PerEndpointToneDetectorFactory(std::move(toneFactories))));
  ASSERT_TRUE(m_engine->start());
  // The shared task reaches its started state on its own thread, so a true answer from start() is
  // not enough to go on.
  ASSERT_TRUE(waitFor([] { return MediaEngineImplNoT::getTaskHandle()->getTaskState() == Task::STATE_STARTED; }));

  for (GatewayEndpoint& e : m_eps) {
    auto* callback = new GatewayCallback(m_ledger, e.name, e.side, peerOf(e).side);
    // The callback reports its end through this plain pointer, so the endpoint may be replaced
    // only after callbackGone is set; stopEngine() waits for that.
    callback->m_pDestroyed = e.callbackGone.get();
    const std::string index = std::to_string(e.index);
    std::lock_guard<std::mutex> lock(e.side->mutex);
    // The proxy is kept twice: the test's thread uses the endpoint's copy, the peer's callback
    // reads the side's copy under the mutex.
    e.proxy = e.side->proxy = m_engine->getEndpoint(callback, in_szCallId, index.c_str(), new MediaEndpointSpec(index));
    ASSERT_NE(nullptr, e.proxy);
  }
}

void GatewayFixture::stopEngine() {
  for (GatewayEndpoint& e : m_eps) {
    dropDevices(e);
    release(e);
  }
  // What the devices still owe is answered, so that every proxy goes.
  EXPECT_TRUE(waitFor([this] {
    // Repeated on every poll, since a release may ask for a stop only after an earlier pass found
    // none pending.
    for (GatewayEndpoint& e : m_eps)
      completeAll(e, true);
    return m_eps[0].callbackGone->load() && m_eps[1].callbackGone->load();
  }));
  for (GatewayEndpoint& e : m_eps) {
    std::lock_guard<std::mutex> lock(e.side->mutex);
    e.side->driver.reset(); // it refers to the engine
  }
  // A fake that still holds a callback posts to the engine's queue as it
  // goes: the fakes go while the engine is there.
  for (GatewayEndpoint& e : m_eps)
    e = GatewayEndpoint();
  EXPECT_TRUE(m_engine->stop());
  EXPECT_TRUE(m_engine->waitUntilDone());
  delete m_engine;
  m_engine = nullptr;
  // The counts are read after the engine is deleted, so that objects it held until then are not
  // taken for leaks.
  EXPECT_EQ(0, Companion::s_live.load());
  EXPECT_EQ(0, LedgerStatus::s_live.load());
  EXPECT_TRUE(m_tags->differences().empty()) << m_tags->describeDifferences();
}

void GatewayFixture::configure(GatewayEndpoint& io_e, MediaEndpoint::Direction in_direction,
                               BusRefusal in_busRefusal) {
  MediaEndpointConfig config;
  config.setIntParameter(EndpointParameter, static_cast<int>(io_e.index));
  config.setIntParameter(BusRefusalParameter, in_busRefusal);
  config.setIntParameter(DirectionParameter, in_direction);
  // A new number for each configuration makes acquireDevice() count its bus requests from zero
  // again.
  config.setIntParameter(RequestParameter, ++m_configurations);
  // Enters one expected answer per half: direction 0 or 1 enters that half alone, 2 enters both.
  // It comes before the call, because the answer may arrive before configure() returns.
  for (int d = 0; d < 2; ++d)
    if (in_direction == d || in_direction >= 2)
      m_ledger->request(io_e.name + " configureCompleted " + std::to_string(d));
  ASSERT_TRUE(io_e.proxy->configure(in_direction, &config));
}

void GatewayFixture::start(GatewayEndpoint& io_e, MediaEndpoint::Direction in_direction, bool in_bWithPeerTimeslot) {
  MediaCallData callData;
  if (in_bWithPeerTimeslot) {
    GatewaySide& peer = *peerOf(io_e).side;
    std::lock_guard<std::mutex> lock(peer.mutex);
    // A negative timeslot means the peer has sent none yet. It is left out, as the cast to
    // unsigned would turn it into a huge number.
    if (peer.rxTimeslot >= 0)
      callData.setStartedRxPeerTimeslot(io_e.index, static_cast<unsigned long>(peer.rxTimeslot));
  }
  for (int d = 0; d < 2; ++d)
    if (in_direction == d || in_direction >= 2)
      m_ledger->request(io_e.name + " startCompleted " + std::to_string(d));
  ASSERT_TRUE(dynamic_cast<MediaEngineEndpointNoT&>(*io_e.proxy).start(in_direction, callData));
}

void GatewayFixture::stop(GatewayEndpoint& io_e, MediaEndpoint::Direction in_direction) {
  for (int d = 0; d < 2; ++d)
    if (in_direction == d || in_direction >= 2)
      m_ledger->request(io_e.name + " stopCompleted " + std::to_string(d));
  ASSERT_TRUE(io_e.proxy->stop(in_direction));
}

// Null when no driver has arrived or the driver gives no device. A device obtained belongs to the
// endpoint's list until dropDevices() deletes it.
InMemoryMediaDevice* GatewayFixture::obtainDevice(GatewayEndpoint& io_e) {
  std::lock_guard<std::mutex> lock(io_e.side->mutex);
  auto* pDriver = dynamic_cast<InMemoryMediaDriver*>(io_e.side->driver.get());
  if (!pDriver)
    return nullptr;
  InMemoryMediaDevice* pDevice = pDriver->getDevice();
  if (pDevice)
    io_e.devices.push_back(pDevice);
  return pDevice;
}

InMemoryMediaDevice* GatewayFixture::requestDevice(GatewayEndpoint& io_e) {
  // Uses the device obtained last, so that a stop reaches the same device as the start before it;
  // after dropDevices() a new one is obtained.
  return io_e.devices.empty() ? obtainDevice(io_e) : io_e.devices.back();
}

OpStatusCallback* GatewayFixture::newStatus(const GatewayEndpoint& in_e, std::string& out_name) {
  // The number runs on across both endpoints, so no two requests share a ledger entry: "A status
  // 0" may be followed by "B status 1".
  out_name = in_e.name + " status " + std::to_string(m_statuses++);
  m_ledger->request(out_name);
  return new LedgerStatus(m_ledger, out_name);
}

// Returns the ledger name under which the answer will appear, not the answer itself. The name is
// empty when there was no device to ask.
std::string GatewayFixture::startStreaming(GatewayEndpoint& io_e, Stream in_stream, const PeerAudioPtr& in_pAudio) {
  std::string name;
  if (InMemoryMediaDevice* pDevice = requestDevice(io_e)) {
    OpStatusCallback* pStatus = newStatus(io_e, name);
    EXPECT_TRUE(in_stream == PLAYBACK ? pDevice->startPlayback(in_pAudio, pStatus)
                                      : pDevice->startRecord(in_pAudio, pStatus));
  }
  return name;
}

std::string GatewayFixture::stopStreaming(GatewayEndpoint& io_e, Stream in_stream) {
  std::string name;
  if (InMemoryMediaDevice* pDevice = requestDevice(io_e)) {
    OpStatusCallback* pStatus = newStatus(io_e, name);
    EXPECT_TRUE(in_stream == PLAYBACK ? pDevice->stopPlayback(pStatus) : pDevice->stopRecord(pStatus));
  }
  return name;
}

void GatewayFixture::dropDevices(GatewayEndpoint& io_e) {
  for (InMemoryMediaDevice* pDevice : io_e.devices)
    delete pDevice;
  // An emptied list makes a second call harmless, which stopEngine() relies on after tests that
  // dropped their devices.
  io_e.devices.clear();
}

void GatewayFixture::release(GatewayEndpoint& io_e) {
  if (!io_e.proxy)
    return;
  for (FakeDevice* pDevice : {static_cast<FakeDevice*>(io_e.bus.get()), static_cast<FakeDevice*>(io_e.memory.get()),
                              static_cast<FakeDevice*>(io_e.detector.get())})
    pDevice->clearExcuses();
  // Held until the proxy is deleted: a peer passing on its timeslot has either finished with the
  // proxy or finds null. The deletion only begins the release; its end shows in callbackGone.
  std::lock_guard<std::mutex> lock(io_e.side->mutex);
  io_e.side->proxy = nullptr;
  delete io_e.proxy;
  io_e.proxy = nullptr;
}

void GatewayFixture::completeAll(GatewayEndpoint& io_e, bool in_bSuccess) {
  if (!io_e.memory)
    return;
  while (io_e.memory->pendingStops() != 0)
    io_e.memory->completeStop(in_bSuccess, FakeInMemoryDevice::DEVICE_THREAD);
}

namespace {
// Peer data that no endpoint takes: the receive half logs it and goes on.
class MarkerPeerData : public MediaPeerData {
public:
  Cloneable* clone() const override { return new MarkerPeerData(*this); }
};
} // namespace

bool GatewayFixture::settle() {
  for (GatewayEndpoint& e : m_eps) {
    if (!e.proxy)
      continue;
    // Lines of earlier markers stay in the log, so the wait is for the running total: the third
    // marker needs three such lines.
    const std::size_t marker = ++m_markers;
    dynamic_cast<MediaEngineEndpoint<MediaPeerData>&>(*e.proxy).sendPeerData(MediaEndpoint::RX_DIRECTION,
                                                                             MarkerPeerData());
    // The receive half's lines carry its logging ids in front.
    static const std::string logged = ": RxSM not interested in any PeerData. Ignoring event.";
    return waitFor([&] {
      std::size_t seen = 0;
      // The length is compared first, because the subtraction would wrap round for a message
      // shorter than the text looked for.
      for (const LoggedLine& line : m_log.lines())
        seen += line.message.size() >= logged.size() &&
                line.message.compare(line.message.size() - logged.size(), logged.size(), logged) == 0;
      return seen >= marker;
    });
  }
  return true;
}

// Empty when nothing was reported, so that comparing it with "" prints the reports themselves on
// failure.
std::string GatewayFixture::assertionsReported() {
  std::string text;
  for (const Assertion::Report& r : Assertion::getReports())
    text += "\n" + r.text + " (" + r.file + ":" + std::to_string(r.line) + ")";
  return text;
}

// Replays the log: an insert adds one to the pair of container and proxy id, a removal takes one
// away. Proxy 4 in container X goes to 1 and back to 0; if it was never removed, the result holds
// " X#4=1". A removal without an insert shows as -1. The patterns must follow the wording of the
// engine's log, since other lines are skipped.
std::string GatewayFixture::proxiesStillBound() const {
  static const std::regex bound("m_proxyCallHash before insert, size = \\d+, proxy id = (\\d+), obj container = (.*)$");
  static const std::regex unbound("before removing proxy id = (\\d+), obj container = (.*)$");
  std::map<std::string, int> live;
  std::smatch m;
  for (const LoggedLine& line : m_log.lines()) {
    if (std::regex_search(line.message, m, bound))
      ++live[m[2].str() + "#" + m[1].str()];
    else if (std::regex_search(line.message, m, unbound))
      --live[m[2].str() + "#" + m[1].str()];
  }
  std::string text;
  for (const auto& l : live)
    if (l.second != 0)
      text += " " + l.first + "=" + std::to_string(l.second);
  return text;
}

// Needs both proxies released beforehand. The waits come first, so that the checks after them can
// read the ledger and the fakes once, without polling.
void GatewayFixture::expectReleasedWhole(bool in_bDevicesIdle) {
  const std::string over = "call " + m_callId + " is over";
  EXPECT_TRUE(waitFor([&] {
    for (GatewayEndpoint& e : m_eps)
      completeAll(e, true);
    // Exactly one such line is accepted; a call reported over twice fails as well.
    return m_log.count(over, LogLevel::Debug) == 1 && m_eps[0].callbackGone->load() && m_eps[1].callbackGone->load();
  })) << "the call is not over";
  EXPECT_TRUE(waitFor([this] {
    return m_log.countFrom(CallLoggerName, "Call::disableProxy Pool took back a PSTNMediaEptSM", LogLevel::Debug) ==
           2;
  })) << "the pool did not take both machines back";
  EXPECT_TRUE(waitFor([] { return LedgerStatus::s_live.load() == 0; })) << "status callbacks left";
  EXPECT_EQ("", m_ledger->unbalanced());
  EXPECT_EQ(0u, Assertion::countReports("hEptSMToRelease->isInFinalState()"));
  EXPECT_EQ(0u, Assertion::countReports("in_eptPool.takeBack(objPtr)"));
  EXPECT_EQ("", proxiesStillBound());
  for (GatewayEndpoint& e : m_eps) {
    EXPECT_EQ(0, e.memory->heldCount()) << e.name;
    EXPECT_EQ(0, e.bus->heldCount()) << e.name;
    EXPECT_EQ(0, e.detector->heldCount()) << e.name;
    EXPECT_FALSE(e.detector->isRunning()) << e.name;
    // The detector is missing here because its running state is checked just above. A road that
    // leaves a device refusing is held to actionsLeftRunning() instead of runningActions().
    for (const FakeDevice* pDevice : {static_cast<const FakeDevice*>(e.bus.get()),
                                      static_cast<const FakeDevice*>(e.memory.get())})
      EXPECT_EQ(std::vector<std::string>(),
                in_bDevicesIdle ? pDevice->runningActions() : pDevice->actionsLeftRunning())
          << e.name << " still runs it";
  }
}

} // namespace EngineTest
