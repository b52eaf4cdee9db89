// Seeded random sequences against one call of two endpoints, through the
// plug-in as the gateway loads it: gateway requests, configurations that
// refuse the bus device to one half, the peer's streaming requests, device
// completions (success, failure, late, after the release), refusals of the
// devices, answers the gateway or the peer refuses, tones and releases.
// After each sequence: every request answered exactly once, both machines
// back in the pool, every proxy unbound, nothing held of the fakes, no device
// action still running (no line listening, no playback, no recording, no
// tone detector) unless its device would not end it, every allocation tag
// back to zero.
//
// ENGINE_RANDOM_SEQUENCES sets how many sequences run (seeds 1, 2, ...);
// ENGINE_RANDOM_SEED runs just that seed, to replay a failing one;
// ENGINE_RANDOM_LOG=1 then prints what the engine logged.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "GatewayFixture.h"

using namespace Quorvel;
using EngineTest::FakeInMemoryDevice;
using EngineTest::GatewayEndpoint;
using EngineTest::PeerAudio;
using EngineTest::PeerAudioPtr;

namespace {

// A sequence takes about a tenth of a second, plain or under a sanitizer
// (most of it waiting for the engine thread): as many run under each.
constexpr unsigned DefaultSequences = 200;
constexpr int StepsPerSequence = 40;

unsigned long environmentNumber(const char* in_name, unsigned long in_default) {
  const char* text = std::getenv(in_name);
  return text && *text ? std::strtoul(text, nullptr, 10) : in_default;
}

class GatewayRandomTest : public EngineTest::GatewayFixture {
protected:
  void runSequence(unsigned long in_seed);

private:
  MediaEndpoint::Direction anyDirection() {
    static const MediaEndpoint::Direction all[] = {MediaEndpoint::RX_DIRECTION, MediaEndpoint::TX_DIRECTION,
                                                   MediaEndpoint::RXTX_DIRECTION};
    return all[pick(3)];
  }
  unsigned pick(unsigned in_count) { return std::uniform_int_distribution<unsigned>(0, in_count - 1)(m_random); }
  bool coin() { return pick(2) == 1; }
  void step(GatewayEndpoint& io_e);
  void refuseSomething(GatewayEndpoint& io_e);

  std::mt19937 m_random;
};

void GatewayRandomTest::refuseSomething(GatewayEndpoint& io_e) {
  static const char* const memory[] = {"startPlayback", "startRecord", "stopPlayback", "stopRecord"};
  static const char* const bus[] = {"listen", "unlisten", "getRxTimeslot"};
  switch (pick(3)) {
  case 0:
    io_e.memory->refuse(memory[pick(4)], coin());
    break;
  case 1:
    io_e.bus->refuse(bus[pick(3)], coin());
    break;
  default:
    io_e.detector->refuse("start", coin());
  }
}

// One random request or completion concerning the endpoint.
void GatewayRandomTest::step(GatewayEndpoint& io_e) {
  const bool alive = io_e.proxy != nullptr;
  const Stream stream = coin() ? PLAYBACK : RECORD;
  switch (pick(12)) {
  case 0:
    if (alive) {
      static const EngineTest::BusRefusal refusals[] = {EngineTest::NO_BUS_FOR_RX, EngineTest::NO_BUS_FOR_TX,
                                                        EngineTest::BUS_FOR_BOTH, EngineTest::BUS_FOR_BOTH};
      configure(io_e, anyDirection(), refusals[pick(4)]);
    }
    break;
  case 1:
  case 2:
    if (alive)
      start(io_e, anyDirection(), pick(4) != 0);
    break;
  case 3:
    if (alive)
      stop(io_e, anyDirection());
    break;
  case 4:
  case 5:
    // The peer reaches a released endpoint through the devices it kept, or
    // through a device it asks the peer data it kept for.
    startStreaming(io_e, stream, PeerAudioPtr(new PeerAudio));
    break;
  case 6:
    stopStreaming(io_e, stream);
    break;
  case 7:
  case 8:
    if (io_e.memory->pendingStops() != 0)
      io_e.memory->completeStop(pick(4) != 0, FakeInMemoryDevice::DEVICE_THREAD);
    break;
  case 9:
    // A tone heard after the gateway let the endpoint go is owed nobody.
    if (alive)
      reportTone(io_e, static_cast<int32_t>(pick(16)), static_cast<int32_t>(pick(100)));
    break;
  case 10:
    switch (pick(5)) {
    case 0:
      dropDevices(io_e);
      break;
    case 1:
      obtainDevice(io_e); // one more, also after the release
      break;
    default:
      refuseSomething(io_e);
    }
    break;
  default:
    if (pick(3) == 0)
      release(io_e);
  }
}

void GatewayRandomTest::runSequence(unsigned long in_seed) {
  m_random.seed(static_cast<std::mt19937::result_type>(in_seed));
  startEngine(configuration(coin()), ("call-random-" + std::to_string(in_seed)).c_str());
  if (HasFatalFailure())
    return;
  // In two sequences of three the gateway and the peer refuse an answer now
  // and then.
  if (pick(3) != 0)
    m_ledger->refuseOneIn(6, in_seed);
  // In some sequences the devices complete their stops by themselves, on
  // their threads, racing the requests that follow (such a seed replays its
  // requests, not their interleaving with the completions).
  if (pick(4) == 0)
    for (GatewayEndpoint& e : m_eps)
      e.memory->setAutoCompletion(coin() ? FakeInMemoryDevice::SUCCESS : FakeInMemoryDevice::FAILURE);
  // Each step runs to its end on the engine thread before the next, so that a
  // seed replays the same sequence.
  for (int i = 0; i < StepsPerSequence; ++i) {
    step(m_eps[pick(2)]);
    if (!settle()) {
      ADD_FAILURE() << "the engine did not run step " << i << " to its end";
      break;
    }
  }
  // The gateway lets go of what is left; the devices answer late, some with
  // failure, while the engine drives the endpoints out of service.
  for (GatewayEndpoint& e : m_eps) {
    dropDevices(e);
    release(e);
  }
  EngineTest::waitFor([this] {
    for (GatewayEndpoint& e : m_eps)
      if (e.memory->pendingStops() != 0)
        e.memory->completeStop(coin(), FakeInMemoryDevice::DEVICE_THREAD);
    return m_eps[0].callbackGone->load() && m_eps[1].callbackGone->load();
  });
  expectReleasedWhole(false);
  if (HasFailure() && environmentNumber("ENGINE_RANDOM_LOG", 0))
    for (const EngineTest::LoggedLine& line : m_log.lines())
      std::cout << line.logger << ": " << line.message << "\n";
  stopEngine();
}

TEST_F(GatewayRandomTest, EverySequenceEndsWithEveryRequestAnsweredOnceAndEverythingBack) {
  const unsigned long only = environmentNumber("ENGINE_RANDOM_SEED", 0);
  const unsigned long count = only ? 1 : environmentNumber("ENGINE_RANDOM_SEQUENCES", DefaultSequences);
  for (unsigned long i = 0; i < count; ++i) {
    const unsigned long seed = only ? only : i + 1;
    runSequence(seed);
    if (HasFailure()) {
      std::cout << "failing sequence: replay with ENGINE_RANDOM_SEED=" << seed << std::endl;
      ADD_FAILURE() << "sequence with seed " << seed << " failed; replay with ENGINE_RANDOM_SEED=" << seed;
      return;
    }
  }
}

} // namespace
