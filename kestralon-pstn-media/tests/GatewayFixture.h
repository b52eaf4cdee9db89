#pragma once

// The whole engine as the gateway drives it: the plug-in loaded with dlopen,
// endpoints of one call, the gateway's devices and tone detectors played by
// the fakes (one in-memory device, bus device and tone detector per
// endpoint), the peer's streaming requests made through the device proxies
// that the endpoints' in-memory peer data hands out. What the engine answers
// is kept in ledgers that outlive the callbacks the engine deletes, so that
// "every request answered exactly once" can be read after the release.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <quorvel/MediaEngineEndpoint.h>

#include "EngineTestSupport.h"
#include "GatewayHost.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/InMemoryMediaDriver.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/media/MediaEvents.h"
#include "kestralon/thread/OpStatusCallback.h"
#include "kestralon/thread/Task.h"

namespace EngineTest {

// Requests made and answers heard, by name ("A startCompleted 1", "B status 7");
// shared by the gateway's callbacks and the peer's status callbacks, which
// the engine deletes on its thread. It also decides whether the gateway or
// the peer takes an answer: every one, or, once told, a seeded share
// refused. The engine answers on its thread in an order a seed replays, so
// the refusals replay too.
class AnswerLedger {
public:
  void request(const std::string& in_what, int in_times = 1) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests[in_what] += in_times;
  }
  // Records the answer, refused or not; whether it is taken. An answer
  // held (holdNext) returns once its release is ready.
  bool answer(const std::string& in_what, const std::string& in_how) {
    std::shared_future<void> hold;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_answers[in_what].push_back(in_how);
      auto held = m_holds.find(in_what);
      if (held != m_holds.end()) {
        hold = held->second;
        m_holds.erase(held);
      }
      taken = m_refuseNext.erase(in_what) == 0 && takes_i();
    }
    if (hold.valid())
      hold.wait();
    return taken;
  }
  // The next answer to that request waits for the release: it holds the
  // engine thread that answers.
  void holdNext(const std::string& in_what, std::shared_future<void> in_release) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holds[in_what] = std::move(in_release);
  }
  // The next answer to that request is refused.
  void refuseNext(const std::string& in_what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseNext.insert(in_what);
  }
  // Whether a report that is no answer (peer data) is taken.
  bool takes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return takes_i();
  }
  // From now on one answer in so many is refused (0: none).
  void refuseOneIn(unsigned in_count, unsigned long in_seed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseOneIn = in_count;
    m_random.seed(static_cast<std::mt19937::result_type>(in_seed));
  }
  std::vector<std::string> answersTo(const std::string& in_what) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_answers.find(in_what);
    return it == m_answers.end() ? std::vector<std::string>() : it->second;
  }
  // Each request answered as many times as it was made; the differences.
  std::string unbalanced() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    std::map<std::string, int> all = m_requests;
    for (const auto& a : m_answers)
      all.emplace(a.first, 0);
    for (const auto& r : all) {
      auto it = m_answers.find(r.first);
      const int heard = it == m_answers.end() ? 0 : static_cast<int>(it->second.size());
      if (heard != r.second)
        text += " [" + r.first + ": asked " + std::to_string(r.second) + ", answered " + std::to_string(heard) + "]";
    }
    return text;
  }

private:
  mutable std::mutex m_mutex;
  std::map<std::string, int> m_requests;
  // REQUIRES: m_mutex held.
  bool takes_i() {
    return m_refuseOneIn == 0 || std::uniform_int_distribution<unsigned>(0, m_refuseOneIn - 1)(m_random) != 0;
  }

  std::map<std::string, std::vector<std::string>> m_answers;
  std::set<std::string> m_refuseNext;
  std::map<std::string, std::shared_future<void>> m_holds;
  unsigned m_refuseOneIn = 0;
  std::mt19937 m_random;
};

// The peer's status callback of one streaming request, "status <n>" in the
// ledger; the request owns it from then on.
class LedgerStatus : public Quorvel::OpStatusCallback {
public:
  LedgerStatus(std::shared_ptr<AnswerLedger> in_pLedger, std::string in_name)
      : m_pLedger(std::move(in_pLedger)), m_name(std::move(in_name)) {
    ++s_live;
  }
  ~LedgerStatus() override { --s_live; }
  bool opSuccess() override { return m_pLedger->answer(m_name, "opSuccess"); }
  bool opFailure() override { return m_pLedger->answer(m_name, "opFailure"); }
  static std::atomic<int> s_live;

private:
  std::shared_ptr<AnswerLedger> m_pLedger;
  std::string m_name;
};

// The peer's audio: counts the buffers the device hands it.
class PeerAudio : public Quorvel::InMemoryAudioCallback {
public:
  bool processAudio(void*, std::size_t) override {
    ++m_buffers;
    return true;
  }
  std::atomic<int> m_buffers{0};
};

// What the gateway keeps of one endpoint for its peer: the endpoint's proxy,
// to hand it the peer's bus peer data, and a copy of the in-memory peer data
// the endpoint sent. Shared by the endpoint's callback (engine thread) and
// the test (the gateway's and the peer's thread).
struct GatewaySide {
  std::mutex mutex;
  Quorvel::MediaEndpoint* proxy = nullptr; // null once the gateway let it go
  std::unique_ptr<Quorvel::MediaPeerData> driver;
  long rxTimeslot = -1;
};

using PeerAudioPtr = Quorvel::CountedObjPtr<Quorvel::InMemoryAudioCallback, Quorvel::TSReferenceCount>;

// The gateway's callback of one endpoint: its answers go to the ledger as
// "<endpoint> <operation> <direction>" with the status as the answer, tones
// as "<endpoint> tone"; bus peer data goes on to the peer endpoint and
// in-memory peer data is kept, as the gateway does. Each operation answers
// what the ledger decides; refused peer data is neither passed on nor kept.
class GatewayCallback : public RecordingEndpointCallback {
public:
  GatewayCallback(std::shared_ptr<AnswerLedger> in_pLedger, std::string in_prefix,
                  std::shared_ptr<GatewaySide> in_pOwn, std::shared_ptr<GatewaySide> in_pPeer)
      : m_pLedger(std::move(in_pLedger)), m_prefix(std::move(in_prefix)), m_pOwn(std::move(in_pOwn)),
        m_pPeer(std::move(in_pPeer)) {}
  bool configureCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) override {
    const bool taken = note("configureCompleted", in_direction, in_status);
    return RecordingEndpointCallback::configureCompleted(in_direction, in_status) && taken;
  }
  bool startCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) override {
    const bool taken = note("startCompleted", in_direction, in_status);
    return RecordingEndpointCallback::startCompleted(in_direction, in_status) && taken;
  }
  bool stopCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) override {
    const bool taken = note("stopCompleted", in_direction, in_status);
    return RecordingEndpointCallback::stopCompleted(in_direction, in_status) && taken;
  }
  bool notifyEvent(Quorvel::MediaNotificationEvent* in_pEvent) override;
  bool sendPeerData(Quorvel::MediaEndpoint::Direction in_direction, Quorvel::MediaPeerData* in_pPeerData) override;

private:
  bool note(const char* in_operation, Quorvel::MediaEndpoint::Direction in_direction, int in_status) {
    return m_pLedger->answer(m_prefix + " " + in_operation + " " + std::to_string(in_direction),
                             std::to_string(in_status));
  }
  std::shared_ptr<AnswerLedger> m_pLedger;
  const std::string m_prefix;
  std::shared_ptr<GatewaySide> m_pOwn;
  std::shared_ptr<GatewaySide> m_pPeer;
};

// The endpoint a configuration is for: its "ept" parameter.
int endpointOf(const Quorvel::ROConfiguration& in_config);

// The halves of an endpoint whose bus device a configuration refuses.
enum BusRefusal : int { BUS_FOR_BOTH = 0, NO_BUS_FOR_RX = 1, NO_BUS_FOR_TX = 2 };

// Hands each endpoint its own fakes, picked by endpointOf. A configuration
// can refuse the bus device to one half: its parameters say which, for which
// direction it was sent, and which request it was (a both-way configuration
// reaches the receive half first).
class PerEndpointDeviceFactory : public Quorvel::MediaDeviceFactory {
public:
  explicit PerEndpointDeviceFactory(std::vector<std::unique_ptr<FakeMediaDeviceFactory>> in_factories)
      : m_factories(std::move(in_factories)) {}
  bool usesDevice(int in_kind, const Quorvel::ROConfiguration& in_config) override {
    return m_factories.at(endpointOf(in_config))->usesDevice(in_kind, in_config);
  }
  int acquireDevice(int in_kind, const Quorvel::ROConfiguration& in_config,
                    Quorvel::MediaDeviceHandle<Quorvel::Object>& out_hDevice) override;

private:
  std::vector<std::unique_ptr<FakeMediaDeviceFactory>> m_factories;
  std::mutex m_mutex;
  std::map<int, int> m_busAcquisitions; // by configuration request
};

class PerEndpointToneDetectorFactory : public Quorvel::ToneDetectorFactory {
public:
  explicit PerEndpointToneDetectorFactory(std::vector<std::unique_ptr<FakeToneDetectorFactory>> in_factories)
      : m_factories(std::move(in_factories)) {}
  int acquireToneDetector(const Quorvel::ROConfiguration& in_config, const std::set<int>& in_toneKinds,
                          Quorvel::MediaDeviceHandle<Quorvel::ToneDetector>& out_hDetector) override {
    return m_factories.at(endpointOf(in_config))->acquireToneDetector(in_config, in_toneKinds, out_hDetector);
  }

private:
  std::vector<std::unique_ptr<FakeToneDetectorFactory>> m_factories;
};

// One endpoint of the call, as the gateway and the peer hold it.
struct GatewayEndpoint {
  std::string name; // "A", "B": the ledger's prefix
  unsigned index = 0;
  Quorvel::MediaEndpoint* proxy = nullptr;
  std::shared_ptr<GatewaySide> side = std::make_shared<GatewaySide>();
  std::shared_ptr<std::atomic<bool>> callbackGone = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FakeInMemoryDevice> memory = std::make_shared<FakeInMemoryDevice>();
  std::shared_ptr<FakeCTBusDevice> bus;
  std::shared_ptr<FakeToneDetector> detector = std::make_shared<FakeToneDetector>();
  // The endpoint's device factory; the engine's factory owns it.
  FakeMediaDeviceFactory* factory = nullptr;
  // The peer's device proxies on this endpoint's in-memory device.
  std::vector<Quorvel::InMemoryMediaDevice*> devices;
};

class GatewayFixture : public ::testing::Test {
protected:
  static constexpr const char* ToneRelayParameter = "kestralon.media.PSTNEngine.doPostConnectToneRelay";

  void SetUp() override;
  void TearDown() override;

  // Loads and starts an engine with the gateway's configuration, the
  // per-endpoint device factory and the tone detector factory; two endpoints
  // A (index 0) and B (index 1) of the call are asked for.
  void startEngine(const Quorvel::TSHandle<Quorvel::ROConfiguration>& in_hConfig, const char* in_szCallId);
  static Quorvel::TSHandle<Quorvel::ROConfiguration> configuration(bool in_bToneRelay);
  // Completes what the devices still owe, lets the fakes go, stops and
  // deletes the engine; every check that needs the engine gone follows.
  void stopEngine();

  GatewayEndpoint& peerOf(const GatewayEndpoint& in_e) { return &in_e == &m_eps[0] ? m_eps[1] : m_eps[0]; }

  // Gateway requests, recorded in the ledger per direction they concern.
  void configure(GatewayEndpoint& io_e, Quorvel::MediaEndpoint::Direction in_direction,
                 BusRefusal in_busRefusal = BUS_FOR_BOTH);
  void start(GatewayEndpoint& io_e, Quorvel::MediaEndpoint::Direction in_direction, bool in_bWithPeerTimeslot = true);
  void stop(GatewayEndpoint& io_e, Quorvel::MediaEndpoint::Direction in_direction);
  // The peer's requests on the endpoint's device, through its latest device
  // proxy (one is obtained when there is none).
  enum Stream { PLAYBACK, RECORD };
  Quorvel::InMemoryMediaDevice* obtainDevice(GatewayEndpoint& io_e);
  // Each returns the ledger name of the request's status callback.
  std::string startStreaming(GatewayEndpoint& io_e, Stream in_stream, const PeerAudioPtr& in_pAudio);
  std::string stopStreaming(GatewayEndpoint& io_e, Stream in_stream);
  void dropDevices(GatewayEndpoint& io_e);
  // The gateway lets the endpoint go. From here on the engine has only its
  // release to end what the endpoint's devices run: earlier excuses go.
  void release(GatewayEndpoint& io_e);
  // A tone heard by the endpoint's detector, on the detector's thread; one
  // notification is owed when its callback took it.
  void reportTone(GatewayEndpoint& io_e, int32_t in_first, int32_t in_second) {
    if (io_e.detector->reportTone(in_first, in_second))
      m_ledger->request(io_e.name + " tone");
  }
  // Waits until the engine ran everything queued so far: a marker sent
  // through an endpoint the gateway still holds comes back in the receive
  // half's log. Without such an endpoint there is nothing to wait on.
  bool settle();
  // Assertions reported since the engine started, one a line.
  static std::string assertionsReported();
  // Completes the device's pending stops on its thread until none is left.
  static void completeAll(GatewayEndpoint& io_e, bool in_bSuccess);


  // After both endpoints are released and everything owed was completed:
  // every request answered exactly once, both machines back in the pool
  // without being found short of their final state, the call over, every
  // proxy bound unbound again, nothing held of the fakes, no tone detector
  // running; no device action running (no stream, no bus timeslot listened
  // to), or, without in_bDevicesIdle, none but those a device would not end.
  void expectReleasedWhole(bool in_bDevicesIdle = true);
  // Proxies bound and not unbound, from the engine's debug lines.
  std::string proxiesStillBound() const;

  LogCapture m_log{Quorvel::LogLevel::Debug};
  GatewayHost m_host;
  std::unique_ptr<TagSnapshot> m_tags;
  std::shared_ptr<AnswerLedger> m_ledger = std::make_shared<AnswerLedger>();
  Quorvel::MediaEngine* m_engine = nullptr;
  std::string m_callId;
  GatewayEndpoint m_eps[2];
  int m_statuses = 0;
  int m_configurations = 0;
  std::size_t m_markers = 0;

private:
  // The device proxy the peer's next request goes through.
  Quorvel::InMemoryMediaDevice* requestDevice(GatewayEndpoint& io_e);
  // A status callback for one request, its name owed one answer.
  Quorvel::OpStatusCallback* newStatus(const GatewayEndpoint& in_e, std::string& out_name);
};

} // namespace EngineTest
