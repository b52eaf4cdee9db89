// The bus device that a started transmit half listens on, through the plug-in
// as the gateway loads it: a later configuration of the receive half, whatever
// the factory answers it, leaves the listening device in place, every request
// that follows is answered, and the line stops listening with the half.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GatewayFixture.h"

using namespace Quorvel;
using namespace EngineTest;

namespace {

struct ReceiveBus {
  const char* name;
  bool refused;        // the factory refuses the device; otherwise the bus does not apply
  const char* answer;  // the receive half's configuration answer
};

void PrintTo(const ReceiveBus& in_case, std::ostream* out) { *out << in_case.name; }

class BusFixture : public GatewayFixture {
protected:
  bool heard(const std::string& in_what, const std::vector<std::string>& in_answers) const {
    return waitFor([&] { return m_ledger->answersTo(in_what) == in_answers; });
  }
};

class GatewayBusHoldTest : public BusFixture, public ::testing::WithParamInterface<ReceiveBus> {};

TEST_P(GatewayBusHoldTest, AReceiveConfigurationLeavesTheLineListeningUntilTheTransmitHalfStops) {
  startEngine(configuration(false), "call-bus-hold");
  GatewayEndpoint& a = m_eps[0];
  GatewayEndpoint& b = m_eps[1];
  configure(b, MediaEndpoint::RXTX_DIRECTION); // B's receive timeslot reaches A's transmit half
  configure(a, MediaEndpoint::TX_DIRECTION);
  ASSERT_TRUE(heard("A configureCompleted 1", {"0"}) && heard("B configureCompleted 0", {"0"}));
  start(a, MediaEndpoint::TX_DIRECTION);
  ASSERT_TRUE(heard("A startCompleted 1", {"0"}));
  ASSERT_EQ(12, a.bus->listeningTo()); // B's timeslot

  if (GetParam().refused)
    a.factory->setAnswer(CTBUS_MEDIA_DEVICE, FakeMediaDeviceFactory::Answer{1, nullptr});
  else
    a.factory->setUses(CTBUS_MEDIA_DEVICE, false);
  configure(a, MediaEndpoint::RX_DIRECTION);
  ASSERT_TRUE(heard("A configureCompleted 0", {GetParam().answer}));
  EXPECT_EQ(1, a.bus->heldCount());
  EXPECT_EQ(12, a.bus->listeningTo());

  // While it listens, the half keeps a second start and the peer's stream for
  // later; its stop unlistens, and the start it kept listens again.
  start(a, MediaEndpoint::TX_DIRECTION);
  const std::string playing = startStreaming(a, PLAYBACK, PeerAudioPtr(new PeerAudio));
  ASSERT_FALSE(playing.empty());
  ASSERT_TRUE(settle());
  EXPECT_EQ(std::vector<std::string>{"0"}, m_ledger->answersTo("A startCompleted 1"));
  stop(a, MediaEndpoint::TX_DIRECTION);
  ASSERT_TRUE(heard("A stopCompleted 1", {"0"}) && heard("A startCompleted 1", {"0", "0"}));
  EXPECT_EQ(12, a.bus->listeningTo());
  EXPECT_EQ((std::vector<std::string>{"listen 12", "unlisten", "listen 12"}), a.bus->calls());
  EXPECT_EQ("", assertionsReported());

  // Released while listening: the line stops listening with the half, and
  // the peer's stream still waiting is refused.
  dropDevices(a);
  release(a);
  release(b);
  expectReleasedWhole();
  EXPECT_EQ(std::vector<std::string>{"opFailure"}, m_ledger->answersTo(playing));
}

INSTANTIATE_TEST_SUITE_P(FactoryAnswers, GatewayBusHoldTest,
                         ::testing::Values(ReceiveBus{"busRefused", true, "1"}, ReceiveBus{"busNotUsed", false, "0"}),
                         [](const ::testing::TestParamInfo<ReceiveBus>& in_info) {
                           return std::string(in_info.param.name);
                         });

// The gateway refuses the transmit half's start answer and the bus device
// will not unlisten: the line listens on, owned by the half, and the next
// stop, or the release, unlistens it before the bus device goes.
enum class Ending { STOP, RELEASE };

class GatewayRefusedListenUndo : public BusFixture, public ::testing::WithParamInterface<Ending> {};

TEST_P(GatewayRefusedListenUndo, TheLineStillListeningIsUnlistenedByTheNextStopOrTheRelease) {
  startEngine(configuration(false), "call-listen-undo");
  GatewayEndpoint& a = m_eps[0];
  GatewayEndpoint& b = m_eps[1];
  configure(b, MediaEndpoint::RXTX_DIRECTION);
  configure(a, MediaEndpoint::TX_DIRECTION);
  ASSERT_TRUE(heard("A configureCompleted 1", {"0"}) && heard("B configureCompleted 0", {"0"}));
  a.bus->refuse("unlisten");
  m_ledger->refuseNext("A startCompleted 1");
  start(a, MediaEndpoint::TX_DIRECTION);
  ASSERT_TRUE(heard("A startCompleted 1", {"0"}));
  ASSERT_TRUE(settle());
  EXPECT_EQ((std::vector<std::string>{"listen 12", "unlisten"}), a.bus->calls());
  EXPECT_EQ(12, a.bus->listeningTo());
  a.bus->refuse("unlisten", false);

  if (GetParam() == Ending::STOP) {
    stop(a, MediaEndpoint::TX_DIRECTION);
    ASSERT_TRUE(heard("A stopCompleted 1", {"0"}));
    EXPECT_EQ(-1, a.bus->listeningTo());
    EXPECT_EQ(1, a.bus->heldCount());
  }
  release(a);
  release(b);
  expectReleasedWhole();
  EXPECT_EQ((std::vector<std::string>{"listen 12", "unlisten", "unlisten"}), a.bus->calls());
  EXPECT_EQ("", assertionsReported());
}

INSTANTIATE_TEST_SUITE_P(StopAndRelease, GatewayRefusedListenUndo, ::testing::Values(Ending::STOP, Ending::RELEASE),
                         [](const ::testing::TestParamInfo<Ending>& in_info) {
                           return std::string(in_info.param == Ending::STOP ? "stop" : "release");
                         });

} // namespace
