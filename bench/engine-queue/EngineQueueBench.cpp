// Method objects per second through the engine task's activation queue,
// against a bare ACE_Activation_Queue with the same producer and consumer
// work. Prints the ratio of the two (goal: the engine within 1.5x).

#include <benchmark/benchmark.h>

#include <ace/Activation_Queue.h>
#include <ace/Method_Request.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "PSTNMediaEngineImpl.h"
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

double g_engineNsPerItem = 0;
double g_bareNsPerItem = 0;

void recordRate(benchmark::State& state, double& out_nsPerItem, std::chrono::steady_clock::duration in_elapsed) {
  state.SetItemsProcessed(state.iterations() * Batch);
  out_nsPerItem = std::chrono::duration<double, std::nano>(in_elapsed).count() /
                  static_cast<double>(state.iterations() * Batch);
}

void BM_EngineTaskQueue(benchmark::State& state) {
  PSTNMediaEngineImpl engine;
  engine.m_pMediaDevFactory = new NoDevices;
  engine.start();
  std::atomic<long> done{0};
  long expected = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state)
    produceBatch(engine.getActivationQueue(), done, expected);
  recordRate(state, g_engineNsPerItem, std::chrono::steady_clock::now() - begin);
  engine.stop();
  engine.waitUntilDone();
}

void BM_BareActivationQueue(benchmark::State& state) {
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
  recordRate(state, g_bareNsPerItem, std::chrono::steady_clock::now() - begin);
  queue.enqueue(new Quit_MO(quit));
  consumer.join();
}

BENCHMARK(BM_EngineTaskQueue)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareActivationQueue)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_engineNsPerItem > 0 && g_bareNsPerItem > 0) {
    const double ratio = g_engineNsPerItem / g_bareNsPerItem;
    std::printf("engine task queue: %.1f ns per method object; bare ACE_Activation_Queue: %.1f ns\n",
                g_engineNsPerItem, g_bareNsPerItem);
    std::printf("engine/bare time ratio: %.2f (goal: at most 1.50) %s\n", ratio,
                ratio <= 1.5 ? "met" : "NOT met");
  }
  return 0;
}
