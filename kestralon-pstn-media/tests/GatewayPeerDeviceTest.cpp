// The peer's device of an endpoint the gateway has let go, through the
// plug-in as the gateway loads it: the peer still holds the endpoint's
// in-memory peer data and asks it for the device after the release. Every
// start and stop it sends through that device is answered, with opFailure.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "GatewayFixture.h"

using namespace Quorvel;
using EngineTest::GatewayEndpoint;
using EngineTest::PeerAudio;
using EngineTest::PeerAudioPtr;
using EngineTest::waitFor;

namespace {

class GatewayPeerDeviceTest : public EngineTest::GatewayFixture {
protected:
  // Both endpoints configured: A has sent the in-memory peer data the peer
  // keeps.
  void configureBoth() {
    for (GatewayEndpoint& e : m_eps)
      configure(e, MediaEndpoint::RXTX_DIRECTION);
    ASSERT_TRUE(waitFor([this] {
      std::lock_guard<std::mutex> lock(m_eps[0].side->mutex);
      return m_eps[0].side->driver != nullptr;
    }));
    ASSERT_TRUE(settle());
  }
  bool callIsOver() const { return m_log.count("call " + m_callId + " is over", LogLevel::Debug) == 1; }
};

class GatewayPeerDeviceLookup;

struct LookupCase {
  const char* name;
  // Leaves endpoint A released as the case has it.
  std::function<void(GatewayPeerDeviceLookup&, GatewayEndpoint&)> releaseA;
  const char* lookupLine; // what the lookup logs when it finds no endpoint
};

void PrintTo(const LookupCase& in_case, std::ostream* out_stream) { *out_stream << in_case.name; }

class GatewayPeerDeviceLookup : public GatewayPeerDeviceTest, public ::testing::WithParamInterface<LookupCase> {
public:
  using GatewayPeerDeviceTest::callIsOver;
  using GatewayPeerDeviceTest::obtainDevice;
  using GatewayPeerDeviceTest::release;
  GatewayEndpoint& b() { return m_eps[1]; }
};

TEST_P(GatewayPeerDeviceLookup, EveryRequestThroughTheDeviceOfAReleasedEndpointIsAnsweredWithFailure) {
  const LookupCase& c = GetParam();
  startEngine(configuration(false), "call-peer-device");
  GatewayEndpoint& a = m_eps[0];
  configureBoth();
  c.releaseA(*this, a);
  // Queued behind the release: the lookup finds no endpoint.
  ASSERT_NE(nullptr, obtainDevice(a));
  const PeerAudioPtr audio(new PeerAudio);
  const std::vector<std::string> requests{startStreaming(a, PLAYBACK, audio), startStreaming(a, RECORD, audio),
                                          stopStreaming(a, PLAYBACK), stopStreaming(a, RECORD)};
  for (const std::string& request : requests)
    EXPECT_TRUE(waitFor([&] { return !m_ledger->answersTo(request).empty(); })) << request << " unanswered";
  EXPECT_EQ(1u, m_log.count(c.lookupLine, LogLevel::Debug));
  dropDevices(a);
  release(b());
  EXPECT_TRUE(waitFor([this] { return callIsOver() && EngineTest::LedgerStatus::s_live.load() == 0; }));
  for (const std::string& request : requests)
    EXPECT_EQ(std::vector<std::string>{"opFailure"}, m_ledger->answersTo(request)) << request;
  EXPECT_EQ("", m_ledger->unbalanced());
  EXPECT_FALSE(a.memory->isStreaming(EngineTest::FakeInMemoryDevice::PLAYBACK));
  EXPECT_FALSE(a.memory->isStreaming(EngineTest::FakeInMemoryDevice::RECORD));
  EXPECT_EQ("", assertionsReported());
}

using T = GatewayPeerDeviceLookup;
using E = GatewayEndpoint;

INSTANTIATE_TEST_SUITE_P(
    ReleasedEndpoint, GatewayPeerDeviceLookup,
    ::testing::Values(
        LookupCase{"TheCallGoesOn", [](T& t, E& a) { t.release(a); },
                   "PSTNMediaEngineImpl::getDevice_i : hEptSM.isNull()"},
        LookupCase{"TheCallIsOver",
                   [](T& t, E& a) {
                     t.release(a);
                     t.release(t.b());
                     ASSERT_TRUE(waitFor([&] { return t.callIsOver(); }));
                   },
                   "PSTNMediaEngineImpl::getDevice_i : foundCall == m_callHash.end()"},
        // A device the peer obtained before keeps A's machine out of the pool.
        LookupCase{"AnEarlierDeviceHoldsTheMachine",
                   [](T& t, E& a) {
                     ASSERT_NE(nullptr, t.obtainDevice(a));
                     t.release(a);
                   },
                   "PSTNMediaEngineImpl::getDevice_i : pEvtProcessor.isNull()"}),
    [](const ::testing::TestParamInfo<LookupCase>& in_info) { return std::string(in_info.param.name); });

} // namespace
