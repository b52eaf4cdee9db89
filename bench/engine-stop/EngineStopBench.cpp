// The engine stopped while gateway threads keep creating and releasing
// endpoints without pause (each refused call followed at once by the next),
// against the same with callers that halt at their first refusal. Measured
// per case: the time from stop() to the end of waitUntilDone(), and the
// process's peak resident size. Each run is a process of its own, so that
// its peak is its own; the cases run interleaved, several repetitions
// (ENGINE_STOP_BENCH_REPETITIONS, default 5), and the medians decide. Goal:
// the callers that never pause within 1.5x of the halting ones, in time and
// in memory.
//   engine-stop-bench [threads (16)] [endpoints before the stop (200000)]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "PSTNMediaEngineImpl.h"
#include "Repetitions.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/media/MediaEvents.h"

using namespace Quorvel;

namespace {

// The gateway's factory: no device applies, none is acquired.
class NoDevices : public MediaDeviceFactory {
public:
  bool usesDevice(int, const ROConfiguration&) override { return false; }
  int acquireDevice(int, const ROConfiguration&, MediaDeviceHandle<Object>&) override { return 1; }
};

class Callback : public MediaEndpointCallback {
public:
  bool capacityChanged(MediaEndpoint::Direction, int) override { return true; }
  bool endpointError(MediaEndpoint::Direction, int) override { return true; }
  bool configureCompleted(MediaEndpoint::Direction, int) override { return true; }
  bool startCompleted(MediaEndpoint::Direction, int) override { return true; }
  bool stopCompleted(MediaEndpoint::Direction, int) override { return true; }
  bool notifyEvent(MediaNotificationEvent* in_pEvent) override {
    delete in_pEvent;
    return true;
  }
  bool sendPeerData(MediaEndpoint::Direction, MediaPeerData* in_pPeerData) override {
    delete in_pPeerData;
    return true;
  }
};

struct Result {
  double stopMs;
  long peakKb;
};

// One run, in this process: callers that halt at their first refusal, or
// that go on calling until the engine has ended.
Result runCase(bool in_bCallersHalt, int in_threads, long in_endpointsBeforeStop) {
  GlobalConfig::getInstance();
  MediaEngineImplNoT::getTaskHandle();
  PSTNMediaEngineImpl engine;
  engine.m_pMediaDevFactory = new NoDevices;
  engine.start();
  engine.waitForStart(ACE_Time_Value(20));
  std::atomic<long> created{0};
  std::atomic<bool> engineEnded{false};
  std::vector<std::thread> gateway;
  for (int t = 0; t < in_threads; ++t)
    gateway.emplace_back([&, t] {
      const std::string callId = "call-" + std::to_string(t);
      while (!engineEnded.load(std::memory_order_acquire)) {
        MediaEndpoint* pProxy = engine.getEndpoint(new Callback, callId.c_str(), "0", new MediaEndpointSpec("0"));
        if (!pProxy) {
          if (in_bCallersHalt)
            return;
          continue;
        }
        created.fetch_add(1, std::memory_order_relaxed);
        delete pProxy;
      }
    });
  while (created.load(std::memory_order_relaxed) < in_endpointsBeforeStop)
    std::this_thread::yield();
  const auto stopAt = std::chrono::steady_clock::now();
  engine.stop();
  engine.waitUntilDone();
  const auto doneAt = std::chrono::steady_clock::now();
  engineEnded.store(true, std::memory_order_release);
  for (std::thread& thread : gateway)
    thread.join();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Result{std::chrono::duration<double, std::milli>(doneAt - stopAt).count(), usage.ru_maxrss};
}

// The case in a child process; false when it did not report.
bool runInChild(bool in_bCallersHalt, int in_threads, long in_endpointsBeforeStop, Result& out_result) {
  int fds[2];
  if (pipe(fds) != 0)
    return false;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const Result result = runCase(in_bCallersHalt, in_threads, in_endpointsBeforeStop);
    const bool written = write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const bool read_ = child > 0 && read(fds[0], &out_result, sizeof out_result) == static_cast<ssize_t>(sizeof out_result);
  close(fds[0]);
  int status = 0;
  if (child > 0)
    waitpid(child, &status, 0);
  return read_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 16;
  const long endpointsBeforeStop = argc > 2 ? std::atol(argv[2]) : 200000;
  const int repetitions = bench::repetitionsFromEnvironment("ENGINE_STOP_BENCH_REPETITIONS", 5);
  if (threads <= 0 || endpointsBeforeStop <= 0) {
    std::fprintf(stderr, "usage: %s [threads] [endpoints before the stop]\n", argv[0]);
    return 2;
  }
  std::vector<double> ms[2], kb[2], timeRatios, memoryRatios;
  for (int rep = 0; rep < repetitions; ++rep) {
    Result results[2];
    for (int halting = 1; halting >= 0; --halting) {
      if (!runInChild(halting == 1, threads, endpointsBeforeStop, results[halting])) {
        std::fprintf(stderr, "a run did not report\n");
        return 1;
      }
      std::printf("%s callers, repetition %d: stop to done %.1f ms, peak resident %ld kB\n",
                  halting ? "halting" : "unpaused", rep, results[halting].stopMs, results[halting].peakKb);
      ms[halting].push_back(results[halting].stopMs);
      kb[halting].push_back(static_cast<double>(results[halting].peakKb));
    }
    // A stop faster than a millisecond counts as one.
    timeRatios.push_back(std::max(results[0].stopMs, 1.0) / std::max(results[1].stopMs, 1.0));
    memoryRatios.push_back(static_cast<double>(results[0].peakKb) / static_cast<double>(results[1].peakKb));
  }
  for (int halting = 1; halting >= 0; --halting)
    std::printf("%s callers (%d threads, %ld endpoints before the stop): stop to done %.1f ms, peak resident %.0f kB "
                "(medians of %d)\n",
                halting ? "halting" : "unpaused", threads, endpointsBeforeStop, bench::median(ms[halting]),
                bench::median(kb[halting]), repetitions);
  const double timeRatio = bench::median(timeRatios), memoryRatio = bench::median(memoryRatios);
  std::printf("unpaused over halting: time %.2f, memory %.2f (goal: each at most 1.50) %s\n", timeRatio, memoryRatio,
              timeRatio <= 1.5 && memoryRatio <= 1.5 ? "met" : "NOT met");
  return 0;
}
