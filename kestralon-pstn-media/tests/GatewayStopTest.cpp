// Requests around a stop of the engine, through the plug-in as the gateway
// loads it: what the engine took before stop() is answered before its thread
// ends, what comes after is refused at once, and a busy engine stops after
// the backlog it found.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <quorvel/MediaEngineEndpoint.h>

#include "GatewayFixture.h"

using namespace Quorvel;
using namespace EngineTest;

namespace {

constexpr MediaEndpoint::Direction RX = MediaEndpoint::RX_DIRECTION;
constexpr MediaEndpoint::Direction TX = MediaEndpoint::TX_DIRECTION;

class GatewayStopTest : public GatewayFixture {
protected:
  bool heard(const std::string& in_what, const std::vector<std::string>& in_answers) const {
    return waitFor([&] { return m_ledger->answersTo(in_what) == in_answers; });
  }

  // Both endpoints configured both ways; A's in-memory device obtained.
  void configureBoth() {
    configure(m_eps[1], MediaEndpoint::RXTX_DIRECTION);
    configure(m_eps[0], MediaEndpoint::RXTX_DIRECTION);
    ASSERT_TRUE(heard("A configureCompleted 1", {"0"}) && heard("B configureCompleted 1", {"0"}));
    ASSERT_NE(nullptr, obtainDevice(m_eps[0]));
  }

  // Holds the engine thread in the answer to the endpoint's receive stop
  // until the release is set.
  void holdEngineThread(GatewayEndpoint& io_e, std::promise<void>& io_release) {
    const std::string answer = io_e.name + " stopCompleted 0";
    m_ledger->holdNext(answer, io_release.get_future().share());
    stop(io_e, RX);
    ASSERT_TRUE(waitFor([&] { return m_ledger->answersTo(answer).size() == 1; }));
  }
};

TEST_F(GatewayStopTest, RequestsTakenBeforeTheStopAreAnsweredAndLaterOnesAreRefusedAtOnce) {
  startEngine(configuration(false), "call-stop");
  configureBoth();
  GatewayEndpoint& a = m_eps[0];
  std::promise<void> release;
  holdEngineThread(m_eps[1], release);

  // Taken while the engine thread is busy: queued ahead of the stop.
  stop(a, TX);
  const std::string takenStreamStop = stopStreaming(a, PLAYBACK);
  ASSERT_FALSE(takenStreamStop.empty());
  ASSERT_TRUE(m_engine->stop());

  // Refused at once: each deletes what it was handed but a device request's
  // status callback, which stays the caller's.
  MediaEndpointConfig config;
  EXPECT_FALSE(a.proxy->configure(RX, &config));
  EXPECT_FALSE(dynamic_cast<MediaEngineEndpointNoT&>(*a.proxy).start(TX, MediaCallData()));
  EXPECT_FALSE(a.proxy->stop(TX));
  EXPECT_FALSE(dynamic_cast<MediaEngineEndpoint<MediaPeerData>&>(*a.proxy).sendPeerData(TX, CTBusPeerData(3)));
  InMemoryMediaDevice* pDevice = a.devices.back();
  const int statuses = LedgerStatus::s_live.load();
  std::unique_ptr<LedgerStatus> refusedStop(new LedgerStatus(m_ledger, "refused"));
  std::unique_ptr<LedgerStatus> refusedStart(new LedgerStatus(m_ledger, "refused"));
  EXPECT_FALSE(pDevice->stopPlayback(refusedStop.get()));
  EXPECT_FALSE(pDevice->startRecord(PeerAudioPtr(new PeerAudio), refusedStart.get()));
  EXPECT_EQ(statuses + 2, LedgerStatus::s_live.load());
  refusedStop.reset();
  refusedStart.reset();
  EXPECT_EQ(nullptr, obtainDevice(a));
  std::atomic<bool> gone{false};
  auto* pCallback = new RecordingEndpointCallback;
  pCallback->m_pDestroyed = &gone;
  EXPECT_EQ(nullptr, m_engine->getEndpoint(pCallback, "call-stop", "2", new MediaEndpointSpec("2")));
  EXPECT_TRUE(gone.load());

  release.set_value();
  ASSERT_TRUE(m_engine->waitUntilDone());
  EXPECT_EQ(std::vector<std::string>{"0"}, m_ledger->answersTo("A stopCompleted 1"));
  EXPECT_EQ(std::vector<std::string>{"opSuccess"}, m_ledger->answersTo(takenStreamStop));
  EXPECT_TRUE(m_ledger->answersTo("refused").empty());
  EXPECT_EQ("", m_ledger->unbalanced());

  // Started again, the engine takes the same requests and serves them.
  ASSERT_TRUE(m_engine->start());
  stop(a, TX);
  EXPECT_TRUE(heard("A stopCompleted 1", {"0", "0"}));
  const std::string laterStreamStop = stopStreaming(a, PLAYBACK);
  EXPECT_TRUE(heard(laterStreamStop, {"opSuccess"}));
  EXPECT_EQ("", assertionsReported());
}

// Requests refused while the engine is stopped bound nothing, and leave
// nothing for the engine to release when it starts again.
TEST_F(GatewayStopTest, RequestsRefusedWhileStoppedLeaveNothingForTheNextStart) {
  startEngine(configuration(false), "call-stopped");
  configure(m_eps[0], MediaEndpoint::RXTX_DIRECTION);
  ASSERT_TRUE(heard("A configureCompleted 1", {"0"}));
  ASSERT_TRUE(m_engine->stop());
  ASSERT_TRUE(m_engine->waitUntilDone());
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> gone{false};
    auto* pCallback = new RecordingEndpointCallback;
    pCallback->m_pDestroyed = &gone;
    EXPECT_EQ(nullptr, m_engine->getEndpoint(pCallback, "call-stopped", "2", new MediaEndpointSpec("2")));
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(nullptr, obtainDevice(m_eps[0]));
  }
  m_log.clear();
  ASSERT_TRUE(m_engine->start());
  ASSERT_TRUE(settle());
  std::size_t carriedOut = 0;
  for (const LoggedLine& line : m_log.lines())
    carriedOut += line.message.find("carries out a release deferred") != std::string::npos;
  EXPECT_EQ(0u, carriedOut);
}

// A device lookup still queued when the engine is killed never runs: once
// the engine serves again, the peer's requests through that device are
// answered with failure.
TEST_F(GatewayStopTest, ADeviceWhoseLookupNeverRanAnswersThePeerWithFailureOnceTheEngineServesAgain) {
  startEngine(configuration(false), "call-kill");
  configure(m_eps[0], MediaEndpoint::RXTX_DIRECTION);
  ASSERT_TRUE(heard("A configureCompleted 1", {"0"}));
  GatewayEndpoint& a = m_eps[0];
  std::promise<void> release;
  holdEngineThread(a, release);
  ASSERT_NE(nullptr, obtainDevice(a));
  ASSERT_TRUE(m_engine->kill());
  release.set_value();
  ASSERT_TRUE(m_engine->waitUntilDone());

  ASSERT_TRUE(m_engine->start());
  const std::string started = startStreaming(a, PLAYBACK, PeerAudioPtr(new PeerAudio));
  const std::string stopped = stopStreaming(a, RECORD);
  EXPECT_TRUE(heard(started, {"opFailure"}));
  EXPECT_TRUE(heard(stopped, {"opFailure"}));
  EXPECT_FALSE(a.memory->isStreaming(FakeInMemoryDevice::PLAYBACK));
}

// Gateway threads that go on creating and releasing endpoints do not keep a
// stop from coming: from stop() on, each of their requests is refused, and
// the engine thread ends once it has served what it had taken.
class CountedCallback : public RecordingEndpointCallback {
public:
  explicit CountedCallback(std::atomic<int>& io_live) : m_live(io_live) { ++m_live; }
  ~CountedCallback() override { --m_live; }

private:
  std::atomic<int>& m_live;
};

TEST_F(GatewayStopTest, ABusyEngineStopsOnceItHasServedWhatItTookBeforeTheStop) {
  constexpr int Threads = 16;
  startEngine(configuration(false), "call-busy");
  std::atomic<int> live{0};
  std::atomic<int> created{0};
  std::atomic<int> takenAfterStop{0};
  std::atomic<bool> stopReturned{false};
  std::vector<std::thread> gateway;
  for (int t = 0; t < Threads; ++t)
    gateway.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        const bool bAfterStop = stopReturned.load();
        const std::string callId = "call-busy-" + std::to_string(t) + "-" + std::to_string(i);
        MediaEndpoint* pProxy =
            m_engine->getEndpoint(new CountedCallback(live), callId.c_str(), "0", new MediaEndpointSpec("0"));
        if (!pProxy)
          return;
        ++created;
        if (bAfterStop)
          ++takenAfterStop;
        delete pProxy;
      }
    });
  ASSERT_TRUE(waitFor([&] { return created.load() >= 20 * Threads; }));
  ASSERT_TRUE(m_engine->stop());
  stopReturned = true;

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    m_engine->waitUntilDone();
    done = true;
  });
  const bool bStopped = waitFor([&] { return done.load(); }, std::chrono::seconds(120));
  EXPECT_TRUE(bStopped) << "the engine thread did not end";
  if (!bStopped)
    m_engine->kill();
  waiter.join();
  for (std::thread& thread : gateway)
    thread.join();
  EXPECT_EQ(0, takenAfterStop.load());

  // The releases the stop left are carried out at the next start.
  ASSERT_TRUE(m_engine->start());
  EXPECT_TRUE(waitFor([&] { return live.load() == 0; })) << live.load() << " callbacks still held";
}

} // namespace
