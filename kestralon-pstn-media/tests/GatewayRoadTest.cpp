// The endpoint road as the gateway drives it: the plug-in loaded with
// dlopen, endpoints asked for, configured, started and stopped on the bus,
// released; what the engine keeps is read from what it logs and frees.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <quorvel/MediaEngineEndpoint.h>

#include "EngineTestSupport.h"
#include "GatewayHost.h"
#include "PluginFixture.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/thread/Task.h"

using namespace Quorvel;
using EngineTest::FakeCTBusDevice;
using EngineTest::GatewayHost;
using EngineTest::waitFor;

namespace {

const char* const EngineLogger = "kestralon.media.PSTNMediaEngineImpl";
const char* const CallLogger = "kestralon.media.PSTNMediaEngineImpl.Call";

// The gateway's side of one endpoint: records the answers, and hands the
// bus timeslot the endpoint receives on to its peer, as the gateway does. It
// runs on the engine thread; it belongs to the engine once handed over.
class GatewayEndpointCallback : public EngineTest::RecordingEndpointCallback {
public:
  bool sendPeerData(MediaEndpoint::Direction in_direction, MediaPeerData* in_pPeerData) override {
    if (const CTBusPeerData* pBus = dynamic_cast<const CTBusPeerData*>(in_pPeerData)) {
      m_rxTimeslot = pBus->getRxTimeslot();
      if (MediaEndpoint* pPeer = m_pPeer.load())
        dynamic_cast<MediaEngineEndpoint<MediaPeerData>&>(*pPeer).sendPeerData(MediaEndpoint::TX_DIRECTION, *pBus);
    }
    return RecordingEndpointCallback::sendPeerData(in_direction, in_pPeerData);
  }
  bool configureCompleted(MediaEndpoint::Direction in_direction, int in_status) override {
    if (m_pGate)
      m_pGate->wait();
    return RecordingEndpointCallback::configureCompleted(in_direction, in_status);
  }

  std::atomic<MediaEndpoint*> m_pPeer{nullptr};
  std::atomic<long> m_rxTimeslot{-1};
  std::shared_future<void>* m_pGate = nullptr; // holds the engine thread in configureCompleted
};

// A started engine loaded as the gateway loads it, with a device factory.
class GatewayRoadTest : public EngineTest::PluginFixture {
protected:
  void SetUp() override {
    PluginFixture::SetUp();
    if (HasFatalFailure())
      return;
    m_engine = loadAccepted();
    ASSERT_NE(nullptr, m_engine);
    m_factory = new EngineTest::FakeMediaDeviceFactory;
    m_host.setMediaDeviceFactory(m_engine, MediaDeviceFactoryPtr(m_factory));
    ASSERT_TRUE(m_engine->start());
    // The engine thread starts the shared media task once it serves.
    ASSERT_TRUE(waitFor([] { return sharedState() == Task::STATE_STARTED; }));
  }

  void TearDown() override {
    if (m_engine) {
      m_engine->stop();
      m_engine->waitUntilDone();
      delete m_engine;
    }
    PluginFixture::TearDown();
  }

  struct Endpoint {
    MediaEndpoint* proxy = nullptr;
    GatewayEndpointCallback* callback = nullptr; // the engine's: read only while the proxy lives
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  };

  Endpoint getEndpoint(const char* in_szCallId, const char* in_szIndex) {
    Endpoint e;
    e.callback = new GatewayEndpointCallback;
    e.callback->m_pDestroyed = e.gone.get();
    m_flags.push_back(e.gone);
    e.proxy = m_engine->getEndpoint(e.callback, in_szCallId, in_szIndex, new MediaEndpointSpec(in_szIndex));
    return e;
  }

  static bool hasCalls(const Endpoint& in_e, const std::vector<std::string>& in_calls) {
    const std::vector<std::string> calls = in_e.callback->calls();
    std::multiset<std::string> have(calls.begin(), calls.end());
    for (const std::string& c : in_calls) {
      auto it = have.find(c);
      if (it == have.end())
        return false;
      have.erase(it);
    }
    return true;
  }

  // The identifiers the engine bound endpoint proxies under, in order.
  std::vector<unsigned> boundEndpointIds() const {
    static const std::regex bound("^PSTNMediaEngineImpl::newEngineEndpoint_i  m_proxyCallHash before insert, "
                                  "size = \\d+, proxy id = (\\d+), obj container = .*");
    std::vector<unsigned> ids;
    std::smatch m;
    for (const EngineTest::LoggedLine& line : m_log.lines())
      if (std::regex_match(line.message, m, bound))
        ids.push_back(static_cast<unsigned>(std::stoul(m[1])));
    return ids;
  }

  void releaseAndWait(std::vector<Endpoint>& io_endpoints) {
    for (Endpoint& e : io_endpoints)
      delete e.proxy;
    for (Endpoint& e : io_endpoints)
      ASSERT_TRUE(waitFor([&] { return e.gone->load(); }));
  }

  MediaEngine* m_engine = nullptr;
  EngineTest::FakeMediaDeviceFactory* m_factory = nullptr; // the engine's
  std::vector<std::shared_ptr<std::atomic<bool>>> m_flags;
};

TEST_F(GatewayRoadTest, TwoEndpointsOfOneCallReleasedWithoutConfigurationEndTheCall) {
  std::vector<Endpoint> endpoints{getEndpoint("call-a", "0"), getEndpoint("call-a", "1")};
  for (const Endpoint& e : endpoints)
    ASSERT_NE(nullptr, e.proxy);
  releaseAndWait(endpoints);
  ASSERT_TRUE(waitFor([this] { return m_log.count("call call-a is over", LogLevel::Debug) == 1; }));
  EXPECT_EQ(1u, m_log.countFrom(EngineLogger, "PSTNMediaEngineImpl : new call : call-a", LogLevel::Debug));
  EXPECT_EQ(2u, m_log.countFrom(CallLogger, "Call::disableProxy Pool took back a PSTNMediaEptSM", LogLevel::Debug));
  EXPECT_TRUE(Assertion::getReports().empty());

  // Both machines and both identifiers are used again, nothing new is made.
  const std::vector<unsigned> first = boundEndpointIds();
  m_log.clear();
  std::vector<Endpoint> again{getEndpoint("call-a", "0"), getEndpoint("call-a", "1")};
  ASSERT_TRUE(waitFor([this] { return boundEndpointIds().size() == 2; }));
  const std::vector<unsigned> second = boundEndpointIds();
  EXPECT_EQ(std::set<unsigned>(first.begin(), first.end()), std::set<unsigned>(second.begin(), second.end()));
  EXPECT_EQ(0u, m_log.count("ENTER: PSTNMediaEptSM ctor"));
  releaseAndWait(again);
}

TEST_F(GatewayRoadTest, TwoEndpointsOfOneCallGoTheBusRoadAndBackToThePool) {
  auto busA = std::make_shared<FakeCTBusDevice>(11);
  auto busB = std::make_shared<FakeCTBusDevice>(12);
  m_factory->setUses(CTBUS_MEDIA_DEVICE, true);
  // Each endpoint's two halves acquire in turn, A's first.
  m_factory->handOut(std::vector<std::shared_ptr<FakeCTBusDevice>>{busA, busA, busB, busB});
  Endpoint a = getEndpoint("call-b", "0");
  Endpoint b = getEndpoint("call-b", "1");
  a.callback->m_pPeer = b.proxy;
  b.callback->m_pPeer = a.proxy;

  MediaEndpointConfig config;
  ASSERT_TRUE(a.proxy->configure(MediaEndpoint::RXTX_DIRECTION, &config));
  ASSERT_TRUE(waitFor([&] { return hasCalls(a, {"configureCompleted 0 0", "configureCompleted 1 0"}); }));
  ASSERT_TRUE(b.proxy->configure(MediaEndpoint::RXTX_DIRECTION, &config));
  ASSERT_TRUE(waitFor([&] { return hasCalls(b, {"configureCompleted 0 0", "configureCompleted 1 0"}); }));
  // Each receive timeslot went to the gateway as peer data.
  EXPECT_EQ(11, a.callback->m_rxTimeslot.load());
  EXPECT_EQ(12, b.callback->m_rxTimeslot.load());
  EXPECT_TRUE(hasCalls(a, {"sendPeerData 0"}));

  // The gateway starts each endpoint with the timeslot its peer receives on.
  MediaCallData callDataA, callDataB;
  callDataA.setStartedRxPeerTimeslot(0, b.callback->m_rxTimeslot.load());
  callDataB.setStartedRxPeerTimeslot(1, a.callback->m_rxTimeslot.load());
  ASSERT_TRUE(dynamic_cast<MediaEngineEndpointNoT&>(*a.proxy).start(MediaEndpoint::RXTX_DIRECTION, callDataA));
  ASSERT_TRUE(dynamic_cast<MediaEngineEndpointNoT&>(*b.proxy).start(MediaEndpoint::RXTX_DIRECTION, callDataB));
  ASSERT_TRUE(waitFor([&] { return hasCalls(a, {"startCompleted 0 0", "startCompleted 1 0"}); }));
  ASSERT_TRUE(waitFor([&] { return hasCalls(b, {"startCompleted 0 0", "startCompleted 1 0"}); }));
  EXPECT_EQ(12, busA->listeningTo());
  EXPECT_EQ(11, busB->listeningTo());

  ASSERT_TRUE(a.proxy->stop(MediaEndpoint::RXTX_DIRECTION));
  ASSERT_TRUE(b.proxy->stop(MediaEndpoint::RXTX_DIRECTION));
  ASSERT_TRUE(waitFor([&] { return hasCalls(a, {"stopCompleted 0 0", "stopCompleted 1 0"}); }));
  ASSERT_TRUE(waitFor([&] { return hasCalls(b, {"stopCompleted 0 0", "stopCompleted 1 0"}); }));
  EXPECT_EQ(-1, busA->listeningTo());
  EXPECT_EQ(-1, busB->listeningTo());

  std::vector<Endpoint> both{a, b};
  releaseAndWait(both);
  ASSERT_TRUE(waitFor([this] { return m_log.count("call call-b is over", LogLevel::Debug) == 1; }));
  EXPECT_EQ(2u, m_log.countFrom(CallLogger, "Call::disableProxy Pool took back a PSTNMediaEptSM", LogLevel::Debug));
  EXPECT_EQ(0, busA->heldCount());
  EXPECT_EQ(0, busB->heldCount());
  EXPECT_TRUE(Assertion::getReports().empty());
}

TEST_F(GatewayRoadTest, ReleasesFromAnotherThreadWhileTheEngineThreadIsBusyAllGoThrough) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  Endpoint busy = getEndpoint("call-c", "0");
  Endpoint other = getEndpoint("call-c", "1");
  busy.callback->m_pGate = &gate;
  MediaEndpointConfig config;
  ASSERT_TRUE(busy.proxy->configure(MediaEndpoint::RX_DIRECTION, &config)); // holds the engine thread
  std::thread gatewayThread([&] {
    other.proxy->stop(MediaEndpoint::RX_DIRECTION);
    delete other.proxy;
    Endpoint late = getEndpoint("call-c", "2");
    delete late.proxy;
  });
  gatewayThread.join();
  EXPECT_FALSE(other.gone->load()); // its release waits behind the busy configuration
  open.set_value();
  ASSERT_TRUE(waitFor([&] { return other.gone->load(); }));
  std::vector<Endpoint> rest{busy};
  releaseAndWait(rest);
  ASSERT_TRUE(waitFor([this] { return m_log.count("call call-c is over", LogLevel::Debug) == 1; }));
  EXPECT_EQ(3u, m_log.countFrom(CallLogger, "Call::disableProxy Pool took back a PSTNMediaEptSM", LogLevel::Debug));
}

TEST_F(GatewayRoadTest, AnEndpointWhoseCreationIsRefusedAnswersWithFailure) {
  // Refused by the engine: it has no device factory when the creation runs.
  m_host.setMediaDeviceFactory(m_engine, MediaDeviceFactoryPtr());
  Endpoint refused = getEndpoint("call-d", "0");
  ASSERT_NE(nullptr, refused.proxy);
  MediaEndpointConfig config;
  MediaCallData callData;
  ASSERT_TRUE(refused.proxy->configure(MediaEndpoint::RXTX_DIRECTION, &config));
  ASSERT_TRUE(dynamic_cast<MediaEngineEndpointNoT&>(*refused.proxy).start(MediaEndpoint::RX_DIRECTION, callData));
  ASSERT_TRUE(refused.proxy->stop(MediaEndpoint::TX_DIRECTION));
  ASSERT_TRUE(waitFor([&] { return refused.callback->calls().size() == 4; }));
  EXPECT_EQ((std::vector<std::string>{"configureCompleted 0 1", "configureCompleted 1 1", "startCompleted 0 1",
                                      "stopCompleted 1 1"}),
            refused.callback->calls());
  EXPECT_EQ(1u, m_log.countFrom(EngineLogger, "failed to initialize new media engine endpoint", LogLevel::Error));
  std::vector<Endpoint> one{refused};
  releaseAndWait(one);

  // No call was left behind: the identifier opens a new one.
  m_host.setMediaDeviceFactory(m_engine, MediaDeviceFactoryPtr(m_factory = new EngineTest::FakeMediaDeviceFactory));
  std::vector<Endpoint> next{getEndpoint("call-d", "0")};
  ASSERT_TRUE(waitFor([this] { return m_log.count("PSTNMediaEngineImpl : new call : call-d") == 2; }));
  releaseAndWait(next);

  // Refused by the queue: the engine has stopped.
  ASSERT_TRUE(m_engine->stop());
  ASSERT_TRUE(m_engine->waitUntilDone());
  Endpoint late = getEndpoint("call-d", "1");
  EXPECT_EQ(nullptr, late.proxy);
  EXPECT_TRUE(late.gone->load());
  EXPECT_EQ(nullptr, m_engine->getEndpointNoId(new GatewayEndpointCallback, "0", new MediaEndpointSpec("0")));
}

// The gateway stops the engine, releases an endpoint, starts the engine again
// and asks for a new endpoint, which gets the released proxy's identifier; a
// few times over.
TEST_F(GatewayRoadTest, AnEndpointReleasedWhileTheEngineIsStoppedGoesOnceItServesAgain) {
  auto bus = std::make_shared<FakeCTBusDevice>(11);
  m_factory->setUses(CTBUS_MEDIA_DEVICE, true);
  m_factory->handOut(std::vector<std::shared_ptr<FakeCTBusDevice>>{bus});
  MediaEndpointConfig config;
  const int Cycles = 3;
  for (int cycle = 0; cycle < Cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::string oldCall = "call-stopped-" + std::to_string(cycle);
    const std::string newCall = "call-restarted-" + std::to_string(cycle);
    m_log.clear();
    Endpoint old = getEndpoint(oldCall.c_str(), "0");
    ASSERT_NE(nullptr, old.proxy);
    ASSERT_TRUE(old.proxy->configure(MediaEndpoint::RXTX_DIRECTION, &config));
    ASSERT_TRUE(waitFor([&] { return hasCalls(old, {"configureCompleted 0 0", "configureCompleted 1 0"}); }));
    EXPECT_EQ(1, bus->heldCount()); // the endpoint's one bus handle

    ASSERT_TRUE(m_engine->stop());
    ASSERT_TRUE(m_engine->waitUntilDone());
    delete old.proxy; // the stopped engine's queue refuses the release
    EXPECT_FALSE(old.gone->load());
    ASSERT_TRUE(m_engine->start());
    ASSERT_TRUE(waitFor([] { return sharedState() == Task::STATE_STARTED; }));

    Endpoint fresh = getEndpoint(newCall.c_str(), "0");
    ASSERT_NE(nullptr, fresh.proxy);
    ASSERT_TRUE(waitFor([&] { return old.gone->load(); })) << "the old endpoint's callback is still held";
    ASSERT_TRUE(waitFor([&] { return m_log.count("call " + oldCall + " is over", LogLevel::Debug) == 1; }));
    EXPECT_EQ(0, bus->heldCount());
    ASSERT_TRUE(waitFor([this] { return boundEndpointIds().size() == 2; }));
    EXPECT_EQ(boundEndpointIds()[0], boundEndpointIds()[1]) << "the new endpoint took another identifier";

    // The new endpoint answers for itself and ends its own call.
    ASSERT_TRUE(fresh.proxy->configure(MediaEndpoint::RX_DIRECTION, &config));
    ASSERT_TRUE(waitFor([&] { return hasCalls(fresh, {"configureCompleted 0 0"}); }));
    std::vector<Endpoint> last{fresh};
    releaseAndWait(last);
    ASSERT_TRUE(waitFor([&] { return m_log.count("call " + newCall + " is over", LogLevel::Debug) == 1; }));
    EXPECT_EQ(2u, m_log.countFrom(CallLogger, "Call::disableProxy Pool took back a PSTNMediaEptSM", LogLevel::Debug));
    EXPECT_EQ(0u, m_log.countFrom(CallLogger, "Endpoint is not in final state, ept index = 0", LogLevel::Error));
  }
  EXPECT_EQ("", [] {
    std::string text;
    for (const Assertion::Report& r : Assertion::getReports())
      text += "\n" + r.text;
    return text;
  }());
}

TEST_F(GatewayRoadTest, GetEndpointNoIdMakesAnEndpointOfACallOfItsOwn) {
  std::atomic<bool> gone{false};
  GatewayEndpointCallback* callback = new GatewayEndpointCallback;
  callback->m_pDestroyed = &gone;
  MediaEndpoint* proxy = m_engine->getEndpointNoId(callback, "0", new MediaEndpointSpec("0"));
  ASSERT_NE(nullptr, proxy);
  delete proxy;
  ASSERT_TRUE(waitFor([&] { return gone.load(); }));
  // The callback goes with the machine's reset, just before the call ends.
  auto callsOver = [this] {
    std::size_t over = 0;
    for (const EngineTest::LoggedLine& line : m_log.lines())
      over += line.message.rfind("call noid-call-", 0) == 0 && line.message.find(" is over") != std::string::npos;
    return over;
  };
  EXPECT_TRUE(waitFor([&] { return callsOver() != 0; }));
  EXPECT_EQ(1u, callsOver());
}

} // namespace
