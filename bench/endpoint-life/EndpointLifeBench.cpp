// One endpoint's whole life (created, configured on the bus, started,
// stopped, released) through the engine, with 10, 1,000 and 10,000
// endpoints alive at once. Prints the per-endpoint cost at 10,000 over that at
// 10, the median over several interleaved repetitions (goal: at most 1.5: the
// road's cost does not grow with the endpoints alive).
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
#include "kestralon/media/MediaEngine.h"
#include "kestralon/media/MediaEvents.h"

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

// Every endpoint goes on the bus.
class BusFactory : public MediaDeviceFactory {
public:
  bool usesDevice(int in_kind, const ROConfiguration&) override { return in_kind == CTBUS_MEDIA_DEVICE; }
  int acquireDevice(int in_kind, const ROConfiguration&, MediaDeviceHandle<Object>& out_hDevice) override {
    if (in_kind != CTBUS_MEDIA_DEVICE)
      return 1;
    out_hDevice.fill(new BusDevice(++m_next), nullptr);
    return 0;
  }

private:
  unsigned m_next = 0; // the engine thread only
};

// The gateway's side of an endpoint: counts its starts answered and tells
// when the engine let it go.
class Callback : public MediaEndpointCallback {
public:
  Callback(std::atomic<long>* in_pReleased, std::atomic<long>* in_pStarted)
      : m_pReleased(in_pReleased), m_pStarted(in_pStarted) {}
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
    delete in_pPeerData;
    return true;
  }

private:
  std::atomic<long>* m_pReleased;
  std::atomic<long>* m_pStarted;
};

const int AliveCounts[] = {10, 1000, 10000};

// Nanoseconds per endpoint life, by endpoints alive, one slot per repetition.
std::map<int, std::vector<double>> g_nsPerEndpoint;

MediaEndpoint* newEndpoint(MediaEngine& io_engine, const std::string& in_callId, int in_index,
                           std::atomic<long>* in_pReleased, std::atomic<long>* in_pStarted = nullptr) {
  const std::string index = std::to_string(in_index);
  return io_engine.getEndpoint(new Callback(in_pReleased, in_pStarted), in_callId.c_str(), index.c_str(),
                               new MediaEndpointSpec(index));
}

void live(MediaEndpoint& io_endpoint, MediaEndpointConfig& io_config, const MediaCallData& in_callData) {
  io_endpoint.configure(MediaEndpoint::RXTX_DIRECTION, &io_config);
  dynamic_cast<MediaEngineEndpointNoT&>(io_endpoint).start(MediaEndpoint::RXTX_DIRECTION, in_callData);
  io_endpoint.stop(MediaEndpoint::RXTX_DIRECTION);
}

void waitFor(const std::atomic<long>& in_count, long in_expected) {
  while (in_count.load(std::memory_order_acquire) < in_expected)
    std::this_thread::yield();
}

void endpointLife(benchmark::State& state, int in_alive, double& out_nsPerEndpoint) {
  const int alive = in_alive;
  PSTNMediaEngineImpl engine;
  engine.m_pMediaDevFactory = new BusFactory;
  engine.start();
  engine.waitForStart(ACE_Time_Value(20));

  MediaEndpointConfig config;
  MediaCallData callData;
  callData.setStartedRxPeerTimeslot(0, 1);
  callData.setStartedRxPeerTimeslot(1, 2);

  // The endpoints alive meanwhile: configured and started, two to a call.
  std::atomic<long> backgroundReleased{0};
  std::atomic<long> backgroundStarted{0};
  std::vector<MediaEndpoint*> background;
  for (int i = 0; i + 1 < alive; ++i) {
    background.push_back(
        newEndpoint(engine, "alive-" + std::to_string(i / 2), i % 2, &backgroundReleased, &backgroundStarted));
    background.back()->configure(MediaEndpoint::RXTX_DIRECTION, &config);
    dynamic_cast<MediaEngineEndpointNoT&>(*background.back()).start(MediaEndpoint::RXTX_DIRECTION, callData);
  }
  // Both halves of every one answered their start: the engine is idle again.
  waitFor(backgroundStarted, 2 * static_cast<long>(background.size()));

  std::atomic<long> released{0};
  long expected = 0;
  long call = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < Lives; ++i) {
      MediaEndpoint* endpoint = newEndpoint(engine, "life-" + std::to_string(call++), 0, &released);
      live(*endpoint, config, callData);
      delete endpoint;
    }
    expected += Lives;
    waitFor(released, expected);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
  state.SetItemsProcessed(state.iterations() * Lives);
  out_nsPerEndpoint = ns / static_cast<double>(state.iterations() * Lives);

  for (MediaEndpoint* endpoint : background) {
    endpoint->stop(MediaEndpoint::RXTX_DIRECTION);
    delete endpoint;
  }
  waitFor(backgroundReleased, static_cast<long>(background.size()));
  engine.stop();
  engine.waitUntilDone();
}

// The three sizes run next to each other in every repetition, in an order
// that turns from one repetition to the next, so that no size always runs on
// a warmer or a busier machine.
void registerInterleaved(int in_repetitions) {
  for (int alive : AliveCounts)
    g_nsPerEndpoint[alive].assign(in_repetitions, 0);
  for (int rep = 0; rep < in_repetitions; ++rep)
    for (int k = 0; k < 3; ++k) {
      const int alive = AliveCounts[(rep + k) % 3];
      const std::string name = "EndpointLife/alive:" + std::to_string(alive) + "/rep:" + std::to_string(rep);
      benchmark::RegisterBenchmark(name.c_str(), [alive, rep](benchmark::State& state) {
        endpointLife(state, alive, g_nsPerEndpoint[alive][rep]);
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
  std::vector<double> ratios;
  for (int rep = 0; rep < repetitions; ++rep)
    if (g_nsPerEndpoint[10][rep] > 0 && g_nsPerEndpoint[10000][rep] > 0)
      ratios.push_back(g_nsPerEndpoint[10000][rep] / g_nsPerEndpoint[10][rep]);
  for (int alive : AliveCounts) {
    std::vector<double> ran;
    for (double ns : g_nsPerEndpoint[alive])
      if (ns > 0)
        ran.push_back(ns);
    if (!ran.empty())
      std::printf("%d endpoints alive: %.0f ns per endpoint life (median of %zu)\n", alive, bench::median(ran), ran.size());
  }
  if (!ratios.empty()) {
    const double ratio = bench::median(ratios);
    std::printf("per-endpoint cost at 10000 over 10: %.2f, the median of %zu repetitions (goal: at most 1.50) %s\n",
                ratio, ratios.size(), ratio <= 1.5 ? "met" : "NOT met");
  }
  return 0;
}
