// One endpoint's whole life through the engine, with 10, 1,000 and 10,000
// endpoints alive at once, on each road: on the bus (created, configured,
// started, stopped, released), and in memory (created, configured; the peer
// obtains its device and streams to it; started; the peer stops streaming;
// stopped, released), the endpoints alive meanwhile streaming to their peer
// too. Prints, per road, the per-endpoint cost at 10,000 over that at 10, the
// median over several interleaved repetitions (goal: at most 1.5: the road's
// cost does not grow with the endpoints alive).
// ENDPOINT_LIFE_BENCH_REPETITIONS sets the number of repetitions (default 5).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "PSTNMediaEngineImpl.h"
#include "Repetitions.h"
#include "kestralon/media/InMemoryMediaDriver.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/media/MediaEvents.h"
#include "kestralon/thread/OpStatusCallback.h"

using namespace Quorvel;

namespace {

constexpr int Lives = 100; // endpoint lives per iteration

class BusDevice : public CTBusMediaDevice {
public:
  explicit BusDevice(unsigned in_timeslot) : m_timeslot(in_timeslot) {}
  bool getRxTimeslot(unsigned& out_timeslot) override {
    out_timeslot = m_timeslot;
    return true;
  }
  bool listen(unsigned) override { return true; }
  bool unlisten() override { return true; }

private:
  unsigned m_timeslot;
};

// Starts at once; a stop completes at once, on the engine's thread, through
// the status callback it is given.
class MemoryDevice : public InMemoryMediaDevice {
public:
  using AudioPtr = CountedObjPtr<InMemoryAudioCallback, TSReferenceCount>;
  bool startPlayback(const AudioPtr&, OpStatusCallback* in_pStatus) override { return started(in_pStatus); }
  bool startRecord(const AudioPtr&, OpStatusCallback* in_pStatus) override { return started(in_pStatus); }
  bool stopPlayback(OpStatusCallback* in_pStatus) override { return stopped(in_pStatus); }
  bool stopRecord(OpStatusCallback* in_pStatus) override { return stopped(in_pStatus); }

private:
  static bool started(OpStatusCallback* in_pStatus) {
    delete in_pStatus;
    return true;
  }
  static bool stopped(OpStatusCallback* in_pStatus) {
    in_pStatus->opSuccess();
    delete in_pStatus;
    return true;
  }
};

enum Road { BUS, IN_MEMORY };
const Road Roads[] = {BUS, IN_MEMORY};
const char* roadName(Road in_road) { return in_road == BUS ? "bus" : "in-memory"; }

// Every endpoint goes on the road's devices.
class RoadFactory : public MediaDeviceFactory {
public:
  explicit RoadFactory(Road in_road) : m_road(in_road) {}
  bool usesDevice(int in_kind, const ROConfiguration&) override { return in_kind == kind(); }
  int acquireDevice(int in_kind, const ROConfiguration&, MediaDeviceHandle<Object>& out_hDevice) override {
    if (in_kind != kind())
      return 1;
    if (m_road == BUS)
      out_hDevice.fill(new BusDevice(++m_next), nullptr);
    else
      out_hDevice.fill(new MemoryDevice, nullptr);
    return 0;
  }

private:
  int kind() const { return m_road == BUS ? CTBUS_MEDIA_DEVICE : IN_MEMORY_MEDIA_DEVICE; }
  const Road m_road;
  unsigned m_next = 0; // the engine thread only
};

// Where an endpoint's in-memory peer data waits for the peer: the first one
// the endpoint sends is kept, later ones go.
class PeerSlot {
public:
  ~PeerSlot() { delete m_pDriver.load(); }
  void offer(MediaPeerData* in_pPeerData) {
    MediaPeerData* pEmpty = nullptr;
    if (m_bTaken.load(std::memory_order_acquire) ||
        !m_pDriver.compare_exchange_strong(pEmpty, in_pPeerData, std::memory_order_acq_rel))
      delete in_pPeerData;
  }
  // The peer's thread: waits for the peer data, then a device proxy through it.
  InMemoryMediaDevice* awaitDevice() {
    MediaPeerData* pDriver;
    while (!(pDriver = m_pDriver.load(std::memory_order_acquire)))
      std::this_thread::yield();
    m_bTaken.store(true, std::memory_order_release);
    return dynamic_cast<InMemoryMediaDriver&>(*pDriver).getDevice();
  }

private:
  std::atomic<MediaPeerData*> m_pDriver{nullptr};
  std::atomic<bool> m_bTaken{false};
};

// The peer's status callback of a streaming request.
class PeerStatus : public OpStatusCallback {
public:
  bool opSuccess() override { return true; }
  bool opFailure() override { return true; }
};

// The gateway's side of an endpoint: counts its starts answered and tells
// when the engine let it go.
class Callback : public MediaEndpointCallback {
public:
  Callback(std::atomic<long>* in_pReleased, std::atomic<long>* in_pStarted, PeerSlot* in_pSlot)
      : m_pReleased(in_pReleased), m_pStarted(in_pStarted), m_pSlot(in_pSlot) {}
  ~Callback() override {
    if (m_pReleased)
      m_pReleased->fetch_add(1, std::memory_order_release);
  }
  bool capacityChanged(MediaEndpoint::Direction, int) override { return true; }
  bool endpointError(MediaEndpoint::Direction, int) override { return true; }
  bool configureCompleted(MediaEndpoint::Direction, int) override { return true; }
  bool startCompleted(MediaEndpoint::Direction, int) override {
    if (m_pStarted)
      m_pStarted->fetch_add(1, std::memory_order_release);
    return true;
  }
  bool stopCompleted(MediaEndpoint::Direction, int) override { return true; }
  bool notifyEvent(MediaNotificationEvent* in_pEvent) override {
    delete in_pEvent;
    return true;
  }
  bool sendPeerData(MediaEndpoint::Direction, MediaPeerData* in_pPeerData) override {
    if (m_pSlot && dynamic_cast<InMemoryMediaDriver*>(in_pPeerData))
      m_pSlot->offer(in_pPeerData);
    else
      delete in_pPeerData;
    return true;
  }

private:
  std::atomic<long>* m_pReleased;
  std::atomic<long>* m_pStarted;
  PeerSlot* m_pSlot;
};

const int AliveCounts[] = {10, 1000, 10000};

// Nanoseconds per endpoint life, by road and endpoints alive, one slot per
// repetition.
std::map<Road, std::map<int, std::vector<double>>> g_nsPerEndpoint;

MediaEndpoint* newEndpoint(MediaEngine& io_engine, const std::string& in_callId, int in_index,
                           std::atomic<long>* in_pReleased, std::atomic<long>* in_pStarted = nullptr,
                           PeerSlot* in_pSlot = nullptr) {
  const std::string index = std::to_string(in_index);
  return io_engine.getEndpoint(new Callback(in_pReleased, in_pStarted, in_pSlot), in_callId.c_str(), index.c_str(),
                               new MediaEndpointSpec(index));
}

void start(MediaEndpoint& io_endpoint, const MediaCallData& in_callData) {
  dynamic_cast<MediaEngineEndpointNoT&>(io_endpoint).start(MediaEndpoint::RXTX_DIRECTION, in_callData);
}

// The peer streams to the endpoint through a device it obtains from the
// endpoint's peer data: it plays back its audio and records the endpoint's.
InMemoryMediaDevice* streamTo(PeerSlot& io_slot, const MemoryDevice::AudioPtr& in_pAudio) {
  InMemoryMediaDevice* pDevice = io_slot.awaitDevice();
  pDevice->startPlayback(in_pAudio, new PeerStatus);
  pDevice->startRecord(in_pAudio, new PeerStatus);
  return pDevice;
}

void live(Road in_road, MediaEndpoint& io_endpoint, PeerSlot& io_slot, MediaEndpointConfig& io_config,
          const MediaCallData& in_callData, const MemoryDevice::AudioPtr& in_pAudio) {
  io_endpoint.configure(MediaEndpoint::RXTX_DIRECTION, &io_config);
  if (in_road == BUS) {
    start(io_endpoint, in_callData);
    io_endpoint.stop(MediaEndpoint::RXTX_DIRECTION);
    return;
  }
  InMemoryMediaDevice* pDevice = streamTo(io_slot, in_pAudio);
  start(io_endpoint, in_callData);
  pDevice->stopPlayback(new PeerStatus);
  pDevice->stopRecord(new PeerStatus);
  io_endpoint.stop(MediaEndpoint::RXTX_DIRECTION);
  delete pDevice;
}

// The peer's audio; never called, the devices here move no audio.
class Silence : public InMemoryAudioCallback {
public:
  bool processAudio(void*, std::size_t) override { return true; }
};

void waitFor(const std::atomic<long>& in_count, long in_expected) {
  while (in_count.load(std::memory_order_acquire) < in_expected)
    std::this_thread::yield();
}

void endpointLife(benchmark::State& state, Road in_road, int in_alive, double& out_nsPerEndpoint) {
  const int alive = in_alive;
  PSTNMediaEngineImpl engine;
  engine.m_pMediaDevFactory = new RoadFactory(in_road);
  const MemoryDevice::AudioPtr audio(new Silence);
  engine.start();
  engine.waitForStart(ACE_Time_Value(20));

  MediaEndpointConfig config;
  MediaCallData callData;
  callData.setStartedRxPeerTimeslot(0, 1);
  callData.setStartedRxPeerTimeslot(1, 2);

  // The endpoints alive meanwhile: configured and started, two to a call;
  // in memory, each with its peer streaming to it.
  std::atomic<long> backgroundReleased{0};
  std::atomic<long> backgroundStarted{0};
  std::vector<MediaEndpoint*> background;
  std::vector<PeerSlot> backgroundSlots(static_cast<std::size_t>(alive));
  std::vector<InMemoryMediaDevice*> backgroundDevices;
  for (int i = 0; i + 1 < alive; ++i) {
    background.push_back(newEndpoint(engine, "alive-" + std::to_string(i / 2), i % 2, &backgroundReleased,
                                     &backgroundStarted, &backgroundSlots[static_cast<std::size_t>(i)]));
    background.back()->configure(MediaEndpoint::RXTX_DIRECTION, &config);
    if (in_road == IN_MEMORY)
      backgroundDevices.push_back(streamTo(backgroundSlots[static_cast<std::size_t>(i)], audio));
    start(*background.back(), callData);
  }
  // Both halves of every one answered their start: the engine is idle again.
  waitFor(backgroundStarted, 2 * static_cast<long>(background.size()));

  std::atomic<long> released{0};
  long expected = 0;
  long call = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<PeerSlot> slots(Lives); // they go once their endpoints are released
    for (int i = 0; i < Lives; ++i) {
      PeerSlot& slot = slots[static_cast<std::size_t>(i)];
      MediaEndpoint* endpoint = newEndpoint(engine, "life-" + std::to_string(call++), 0, &released, nullptr, &slot);
      live(in_road, *endpoint, slot, config, callData, audio);
      delete endpoint;
    }
    expected += Lives;
    waitFor(released, expected);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
  state.SetItemsProcessed(state.iterations() * Lives);
  out_nsPerEndpoint = ns / static_cast<double>(state.iterations() * Lives);

  for (InMemoryMediaDevice* pDevice : backgroundDevices)
    delete pDevice;
  for (MediaEndpoint* endpoint : background) {
    endpoint->stop(MediaEndpoint::RXTX_DIRECTION);
    delete endpoint;
  }
  waitFor(backgroundReleased, static_cast<long>(background.size()));
  engine.stop();
  engine.waitUntilDone();
}

// The three sizes of a road run next to each other in every repetition, in
// an order that turns from one repetition to the next, so that no size always
// runs on a warmer or a busier machine.
void registerInterleaved(int in_repetitions) {
  for (Road road : Roads)
    for (int alive : AliveCounts)
      g_nsPerEndpoint[road][alive].assign(in_repetitions, 0);
  for (int rep = 0; rep < in_repetitions; ++rep)
    for (Road road : Roads)
      for (int k = 0; k < 3; ++k) {
        const int alive = AliveCounts[(rep + k) % 3];
        const std::string name = std::string("EndpointLife/") + roadName(road) + "/alive:" + std::to_string(alive) +
                                 "/rep:" + std::to_string(rep);
        benchmark::RegisterBenchmark(name.c_str(), [road, alive, rep](benchmark::State& state) {
          endpointLife(state, road, alive, g_nsPerEndpoint[road][alive][rep]);
        })->UseRealTime()->MinTime(0.5);
      }
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  const int repetitions = bench::repetitionsFromEnvironment("ENDPOINT_LIFE_BENCH_REPETITIONS", 5);
  registerInterleaved(repetitions);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Road road : Roads) {
    std::map<int, std::vector<double>>& nsPerEndpoint = g_nsPerEndpoint[road];
    std::vector<double> ratios;
    for (int rep = 0; rep < repetitions; ++rep)
      if (nsPerEndpoint[10][rep] > 0 && nsPerEndpoint[10000][rep] > 0)
        ratios.push_back(nsPerEndpoint[10000][rep] / nsPerEndpoint[10][rep]);
    for (int alive : AliveCounts) {
      std::vector<double> ran;
      for (double ns : nsPerEndpoint[alive])
        if (ns > 0)
          ran.push_back(ns);
      if (!ran.empty())
        std::printf("%s, %d endpoints alive: %.0f ns per endpoint life (median of %zu)\n", roadName(road), alive,
                    bench::median(ran), ran.size());
    }
    if (!ratios.empty()) {
      const double ratio = bench::median(ratios);
      std::printf("%s: per-endpoint cost at 10000 over 10: %.2f, the median of %zu repetitions (goal: at most 1.50) "
                  "%s\n",
                  roadName(road), ratio, ratios.size(), ratio <= 1.5 ? "met" : "NOT met");
    }
  }
  return 0;
}
