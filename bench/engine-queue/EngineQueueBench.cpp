// Method objects per second through the engine task's activation queue,
// against a bare ACE_Activation_Queue with the same producer and consumer
// work. The two cases run interleaved, several repetitions of each pair
// (ENGINE_QUEUE_BENCH_REPETITIONS, default 7), and the median of the
// per-pair ratios decides (goal: the engine within 1.5x), so one noisy run
// cannot.

#include <benchmark/benchmark.h>

#include <ace/Activation_Queue.h>
#include <ace/Method_Request.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "PSTNMediaEngineImpl.h"
#include "Repetitions.h"
#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/media/MediaEngine.h"

using namespace Quorvel;

namespace {

constexpr int Batch = 1000;

// Like the engine's method objects: tagged allocation, a small call.
class Count_MO : public ACE_Method_Request {
public:
  QUORVEL_TAGGED_ALLOCATION("bench::Count_MO")
  explicit Count_MO(std::atomic<long>& io_done) : m_done(io_done) {}
  int call() override {
    m_done.fetch_add(1, std::memory_order_release);
    return 0;
  }

private:
  std::atomic<long>& m_done;
};

// Ends the bare consumer.
class Quit_MO : public ACE_Method_Request {
public:
  explicit Quit_MO(bool& io_quit) : m_quit(io_quit) {}
  int call() override {
    m_quit = true;
    return 0;
  }

private:
  bool& m_quit;
};

class NoDevices : public MediaDeviceFactory {
public:
  bool usesDevice(int, const ROConfiguration&) override { return false; }
  int acquireDevice(int, const ROConfiguration&, MediaDeviceHandle<Object>&) override { return 1; }
};

void produceBatch(ACE_Activation_Queue& io_queue, std::atomic<long>& io_done, long& io_expected) {
  for (int i = 0; i < Batch; ++i)
    Task::enqueue(io_queue, new Count_MO(io_done), "bench::Count_MO");
  io_expected += Batch;
  while (io_done.load(std::memory_order_acquire) < io_expected)
    std::this_thread::yield();
}

// Nanoseconds per method object, one slot per repetition; 0 when not run.
std::vector<double> g_engineNsPerItem;
std::vector<double> g_bareNsPerItem;

void recordRate(benchmark::State& state, double& out_nsPerItem, std::chrono::steady_clock::duration in_elapsed) {
  state.SetItemsProcessed(state.iterations() * Batch);
  out_nsPerItem = std::chrono::duration<double, std::nano>(in_elapsed).count() /
                  static_cast<double>(state.iterations() * Batch);
}

void engineTaskQueue(benchmark::State& state, double& out_nsPerItem) {
  PSTNMediaEngineImpl engine;
  engine.m_pMediaDevFactory = new NoDevices;
  engine.start();
  std::atomic<long> done{0};
  long expected = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state)
    produceBatch(engine.getActivationQueue(), done, expected);
  recordRate(state, out_nsPerItem, std::chrono::steady_clock::now() - begin);
  engine.stop();
  engine.waitUntilDone();
}

void bareActivationQueue(benchmark::State& state, double& out_nsPerItem) {
  ACE_Activation_Queue queue;
  queue.queue()->high_water_mark(static_cast<std::size_t>(1) << 40);
  bool quit = false; // set by the last method object, on the consumer thread
  std::thread consumer([&queue, &quit] {
    while (!quit) {
      ACE_Method_Request* request = queue.dequeue();
      if (!request)
        break;
      request->call();
      delete request;
    }
  });
  std::atomic<long> done{0};
  long expected = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state)
    produceBatch(queue, done, expected);
  recordRate(state, out_nsPerItem, std::chrono::steady_clock::now() - begin);
  queue.enqueue(new Quit_MO(quit));
  consumer.join();
}

// One pair per repetition, the two cases next to each other; the order
// within a pair alternates so neither case always runs on a warmer machine.
void registerInterleaved(int in_repetitions) {
  g_engineNsPerItem.assign(in_repetitions, 0);
  g_bareNsPerItem.assign(in_repetitions, 0);
  for (int rep = 0; rep < in_repetitions; ++rep) {
    const std::string suffix = "/rep:" + std::to_string(rep);
    auto registerEngine = [rep, &suffix] {
      benchmark::RegisterBenchmark(("EngineTaskQueue" + suffix).c_str(), [rep](benchmark::State& state) {
        engineTaskQueue(state, g_engineNsPerItem[rep]);
      })->UseRealTime()->MinTime(0.5);
    };
    auto registerBare = [rep, &suffix] {
      benchmark::RegisterBenchmark(("BareActivationQueue" + suffix).c_str(), [rep](benchmark::State& state) {
        bareActivationQueue(state, g_bareNsPerItem[rep]);
      })->UseRealTime()->MinTime(0.5);
    };
    if (rep % 2 == 0) {
      registerEngine();
      registerBare();
    } else {
      registerBare();
      registerEngine();
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  registerInterleaved(bench::repetitionsFromEnvironment("ENGINE_QUEUE_BENCH_REPETITIONS", 7));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::vector<double> ratios;
  for (std::size_t rep = 0; rep < g_engineNsPerItem.size(); ++rep) {
    if (g_engineNsPerItem[rep] <= 0 || g_bareNsPerItem[rep] <= 0)
      continue; // filtered out
    ratios.push_back(g_engineNsPerItem[rep] / g_bareNsPerItem[rep]);
    std::printf("rep %zu: engine task queue %.1f ns per method object, bare ACE_Activation_Queue %.1f ns, ratio %.2f\n",
                rep, g_engineNsPerItem[rep], g_bareNsPerItem[rep], ratios.back());
  }
  if (!ratios.empty()) {
    const double ratio = bench::median(ratios);
    std::printf("engine/bare time ratio, median of %zu pairs: %.2f (goal: at most 1.50) %s\n", ratios.size(), ratio,
                ratio <= 1.5 ? "met" : "NOT met");
  }
  return 0;
}
