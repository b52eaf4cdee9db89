// The endpoint road inside the engine: endpoint and device proxies, their
// creation and release on the engine thread, calls, and the pool. The engine
// runs its own thread; the tests drive it through its proxies and read its
// state on that thread.

#include <gtest/gtest.h>

#include <ace/Method_Request.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineInspector.h"
#include "EngineTestSupport.h"
#include "PSTNMediaEngineImpl.h"
#include "PSTNMediaEngineImplNewProxy.h"
#include "PSTNMediaEngineImplProxyRelease.h"
#include "PSTNMediaEptSM.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/media/MediaEvents.h"
#include "kestralon/thread/OpStatusCallback.h"


using namespace Quorvel;
using EngineTest::LogCapture;
using EngineTest::RecordingEndpointCallback;
using EngineTest::waitFor;
using Inspector = PSTNMediaEngineImplInspector;
using ProxyData = PSTNMediaEngineImpl::ProxyData;

namespace {

// What the tests read of the engine's state, on the engine thread.
struct Counts {
  // These stay 0 when the job that should fill them could not run, so a test expecting zeros
  // relies on the failure onEngine() records in that case.
  std::size_t calls = 0;
  std::size_t boundProxies = 0;
  std::size_t spares = 0;
  std::size_t refused = 0;
  // One slot per proxy container of the pool, indexed by the engine's own constants such as
  // ENDPOINT_PROXIES. A fourth container would need a larger array here and a higher bound in
  // countsOf().
  std::size_t outstandingIds[3] = {0, 0, 0};
};

// Reads the engine's containers without a lock, so it has to run on the engine thread; tests go
// through counts() for that.
Counts countsOf(PSTNMediaEngineImpl& in_engine) {
  Counts c;
  c.calls = Inspector::calls(in_engine).size();
  c.boundProxies = Inspector::proxyCalls(in_engine).size();
  c.spares = Inspector::pool(in_engine).getSpareCount();
  c.refused = Inspector::standIns(in_engine);
  for (unsigned i = 0; i < 3; ++i)
    c.outstandingIds[i] = Inspector::pool(in_engine).getContainer(i).getIDGenerator().getOutstandingCount();
  return c;
}

// An unknown call and a call without endpoints both give 0, so only a nonzero result proves that
// the call exists.
std::size_t endpointsOfCall(PSTNMediaEngineImpl& in_engine, const std::string& in_callId) {
  auto it = Inspector::calls(in_engine).find(in_callId);
  return it == Inspector::calls(in_engine).end() ? 0 : it->second->m_vEptSMHandle.size();
}

// Hands out the live generator, not a number, so that a test can read the count from its own
// thread while a Gate holds the engine thread. counts() could not answer at such a moment.
StackIDGenerator& generatorOf(PSTNMediaEngineImpl& in_engine, unsigned in_container) {
  return Inspector::pool(in_engine).getContainer(in_container).getIDGenerator();
}

// Holds the engine thread until opened.
class Gate {
public:
  void open() { m_open.set_value(); }
  void wait() {
    m_reached.set_value();
    m_opened.wait();
  }
  // The engine thread waits at the gate.
  void waitUntilReached() { m_reached.get_future().wait(); }

private:
  std::promise<void> m_open;
  std::shared_future<void> m_opened = m_open.get_future().share();
  std::promise<void> m_reached;
};

class EndpointRoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The shared configuration and media task are touched before the snapshot. Created later, by
    // the engine, they would show up as differences in TearDown().
    GlobalConfig::getInstance();
    MediaEngineImplNoT::getTaskHandle();
    Assertion::clearReports();
    m_tags = std::make_unique<EngineTest::TagSnapshot>();
    m_engine = std::make_unique<PSTNMediaEngineImpl>();
    // The fixture keeps a counted handle of its own beside the engine's. A test can therefore take
    // the factory away from the engine and put the same one back, and m_factory stays valid
    // meanwhile.
    m_pFactory = m_factory = new EngineTest::FakeMediaDeviceFactory;
    m_engine->m_pMediaDevFactory = m_pFactory;
    ASSERT_TRUE(m_engine->start());
    // A fatal failure here makes gtest skip the test body, so no test queues work for an engine
    // that does not serve. TearDown() still runs.
    ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20)));
  }

  void TearDown() override {
    // A test may have stopped the engine itself and not started it again; then there is nothing
    // left to stop.
    if (m_engine->isServing()) {
      m_engine->stop();
      m_engine->waitUntilDone();
    }
    // The engine goes first and the last factory handle second. Both have to be gone before the
    // checks below, or what they still hold would be counted as left over.
    m_engine.reset();
    m_pFactory = CountedObjPtr<MediaDeviceFactory, TSReferenceCount>();
    EXPECT_EQ(0, EngineTest::Companion::s_live.load());
    EXPECT_TRUE(m_tags->differences().empty()) << m_tags->describeDifferences();
  }

  // Waits until everything queued so far has run, then runs the function on
  // the engine thread.
  void onEngine(const std::function<void()>& in_work = [] {}) {
    // ASSERT_TRUE returns from this helper only, not from the test that called it; the test goes
    // on with its failure recorded.
    ASSERT_TRUE(EngineTest::runOnEngine(m_engine->getActivationQueue(), "test", in_work));
  }

  // Also serves as a barrier: creations and releases queued earlier have taken effect in the
  // numbers returned. Call it only after opening a Gate, since its job waits behind the blocked
  // one.
  Counts counts() {
    Counts c;
    onEngine([&] { c = countsOf(*m_engine); });
    return c;
  }

  // Holds the engine thread until the gate opens; returns once the thread
  // waits there.
  void blockEngine(Gate& io_gate) {
    ASSERT_TRUE(Task::enqueue(m_engine->getActivationQueue(),
                              new EngineTest::RunOnEngine_MO([&io_gate] { io_gate.wait(); }),
                              "test gate"));
    io_gate.waitUntilReached();
  }

  struct Endpoint {
    // Owned by the test, which releases the endpoint by deleting it. Null when the engine refused
    // the request.
    MediaEndpoint* proxy = nullptr;
    RecordingEndpointCallback* callback = nullptr; // the engine's
    // Atomic because the callback may be destroyed on the engine thread while the test reads the
    // flag, and shared because an Endpoint is copied into vectors and m_flags holds it too.
    std::shared_ptr<std::atomic<bool>> callbackGone = std::make_shared<std::atomic<bool>>(false);
  };

  // Returns as soon as the creation is queued, so a non-null proxy does not yet mean that the
  // endpoint could be made. The callback is handed over in either case: it is deleted with a
  // refused request as well, after which e.callback dangles.
  Endpoint getEndpoint(const char* in_szCallId, const char* in_szIndex) {
    Endpoint e;
    e.callback = new RecordingEndpointCallback;
    // Set before the request, because a refused one deletes the callback before getEndpoint()
    // returns.
    e.callback->m_pDestroyed = e.callbackGone.get();
    m_flags.push_back(e.callbackGone); // releases may still run until the engine stops
    e.proxy = m_engine->getEndpoint(e.callback, in_szCallId, in_szIndex, new MediaEndpointSpec(in_szIndex));
    return e;
  }

  // Returns a copy, which a test can go on using after the proxy is deleted. The proxy must not be
  // null, and one of another class makes the reference cast throw std::bad_cast.
  static ProxyData proxyDataOf(MediaEndpoint* in_pProxy) {
    return dynamic_cast<EventProcessorProxy<CloneableEvent>&>(*in_pProxy).getProxyData();
  }

  LogCapture m_log;
  std::unique_ptr<EngineTest::TagSnapshot> m_tags;
  std::unique_ptr<PSTNMediaEngineImpl> m_engine;
  CountedObjPtr<MediaDeviceFactory, TSReferenceCount> m_pFactory;
  EngineTest::FakeMediaDeviceFactory* m_factory = nullptr;
  // Members are destroyed in reverse order, so these flags go before m_engine would. That is
  // harmless because TearDown() has already reset the engine, and with it the callbacks that point
  // here.
  std::vector<std::shared_ptr<std::atomic<bool>>> m_flags;
};

// Follows one call from two endpoints to none. The first release returns one machine to the pool
// and keeps the call, the second returns the other and ends the call, and a new request under the
// same identifier then takes a machine back out of the pool.
TEST_F(EndpointRoadTest, TwoEndpointsOfOneCallEndTheCallWhenBothAreReleased) {
  Endpoint a = getEndpoint("call-1", "0");
  Endpoint b = getEndpoint("call-1", "1");
  ASSERT_NE(nullptr, a.proxy);
  ASSERT_NE(nullptr, b.proxy);
  // Both creations are only queued so far; this waits for them before the call and its bindings
  // are counted.
  Counts c = counts();
  EXPECT_EQ(1u, c.calls);
  EXPECT_EQ(2u, c.boundProxies);
  EXPECT_EQ(2u, c.outstandingIds[PSTNMediaEngineImpl::ENDPOINT_PROXIES]);
  EXPECT_EQ(1u, m_log.count("PSTNMediaEngineImpl : new call : call-1", LogLevel::Debug));
  EXPECT_EQ(1u, m_log.count("Call::addEpt Number of entry after addition = 2", LogLevel::Debug));

  delete a.proxy;
  // One of the two machines is now spare. The call stays because the endpoint with index 1 is
  // still in it.
  c = counts();
  EXPECT_EQ(1u, c.calls);
  EXPECT_EQ(1u, c.spares);
  EXPECT_TRUE(a.callbackGone->load()); // dropped with the machine's reset
  EXPECT_FALSE(b.callbackGone->load());
  EXPECT_EQ(1u, m_log.count("Call::disableProxy MediaEngineTask releasing PSTNMediaEptSM.Number of entry after "
                            "deletion = 1",
                            LogLevel::Debug));

  delete b.proxy;
  c = counts();
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(0u, c.boundProxies);
  EXPECT_EQ(2u, c.spares);
  EXPECT_EQ(0u, c.outstandingIds[PSTNMediaEngineImpl::ENDPOINT_PROXIES]);
  EXPECT_EQ(1u, m_log.count("call call-1 is over", LogLevel::Debug));
  // The log adds up over the whole test, so this is one line for each of the two releases.
  EXPECT_EQ(2u, m_log.count("Call::disableProxy Pool took back a PSTNMediaEptSM", LogLevel::Debug));
  // Unconfigured machines reach their final state with the first request.
  EXPECT_EQ(0u, m_log.count("Call::disableProxy Endpoint is not in final state, ept index = 0"));
  EXPECT_TRUE(Assertion::getReports().empty());

  // The identifier makes a new call; its machine comes from the pool.
  m_log.clear();
  Endpoint again = getEndpoint("call-1", "0");
  c = counts();
  EXPECT_EQ(1u, c.calls);
  // Two machines were spare and one was taken, which leaves one. The missing constructor line
  // below confirms that none was built.
  EXPECT_EQ(1u, c.spares);
  EXPECT_EQ(1u, m_log.count("PSTNMediaEngineImpl : new call : call-1", LogLevel::Debug));
  EXPECT_EQ(0u, m_log.count("ENTER: PSTNMediaEptSM ctor"));
  delete again.proxy;
  EXPECT_EQ(0u, counts().calls);
}

// Asking twice for the same index is reported, yet both endpoints are added. A release must
// therefore find its machine by something other than the index, or deleting the second proxy could
// take the first one's machine.
TEST_F(EndpointRoadTest, TwoEndpointsWithOneIndexAreReleasedEachAsItself) {
  Endpoint first = getEndpoint("call-2", "0");
  Endpoint second = getEndpoint("call-2", "0");
  onEngine();
  // Reports are looked up by the text of the engine's condition, so rewording that condition means
  // changing this string as well.
  EXPECT_EQ(1u, Assertion::countReports("find_if(m_vEptSMHandle.begin(), m_vEptSMHandle.end(), "
                                        "HandleHasIndex(in_hEpt->getIndex())) == m_vEptSMHandle.end()"));
  // The newer one first: the older one must stay in the call, untouched.
  delete second.proxy;
  Counts c = counts();
  EXPECT_EQ(1u, c.spares);
  EXPECT_TRUE(second.callbackGone->load());
  EXPECT_FALSE(first.callbackGone->load());
  // Read separately because Counts holds the number of calls, not the endpoints within one.
  std::size_t left = 0;
  onEngine([&] { left = endpointsOfCall(*m_engine, "call-2"); });
  EXPECT_EQ(1u, left);

  delete first.proxy;
  c = counts();
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(2u, c.spares);
  EXPECT_TRUE(first.callbackGone->load());
  // Neither release offered the pool a machine it refused, nor failed to find its machine in the
  // call.
  EXPECT_EQ(0u, Assertion::countReports("in_eptPool.takeBack(objPtr)"));
  EXPECT_EQ(0u, Assertion::countReports("found != m_vEptSMHandle.end()"));
}

// The proxy's destructor gives the identifier back at once, while the release itself waits in the
// queue. The same identifier can thus be in use again before the old binding is gone, and only the
// order of the queue keeps the two apart.
TEST_F(EndpointRoadTest, AnIdentifierGoesBackOnTheThreadThatDestroysTheProxy) {
  Endpoint e = getEndpoint("call-3", "0");
  onEngine();
  StackIDGenerator& endpointIds = generatorOf(*m_engine, PSTNMediaEngineImpl::ENDPOINT_PROXIES);
  Gate gate;
  blockEngine(gate);
  // Deleted on a thread that is neither the test's nor the engine's. The join makes sure the
  // destructor is through before the count is read.
  std::thread other([&] { delete e.proxy; });
  other.join();
  // Back before the engine thread has run the release.
  EXPECT_EQ(0u, endpointIds.getOutstandingCount());
  // A new proxy may reuse it: its binding is queued behind the release.
  Endpoint reuse = getEndpoint("call-3", "0");
  // Identifier 1 is issued a second time. The queue now holds the release of the old 1, then the
  // binding of the new 1; run the other way round, the release would remove the new binding.
  EXPECT_EQ(proxyDataOf(reuse.proxy).getObjectId(), 1u);
  gate.open();
  Counts c = counts();
  EXPECT_EQ(1u, c.calls);
  EXPECT_EQ(1u, c.boundProxies);
  // The late release hit the old endpoint and left the new one alone.
  EXPECT_FALSE(reuse.callbackGone->load());
  delete reuse.proxy;
  EXPECT_EQ(0u, counts().calls);
}

TEST_F(EndpointRoadTest, ReleasesFromOtherThreadsWhileTheEngineThreadIsBusyAllGoThrough) {
  // Sixteen endpoints make eight calls of two: i = 5 gives call busy-2, index 1. The threads below
  // step by four, so thread 1 takes 1, 5, 9 and 13, and the two endpoints of a call are released
  // by different threads.
  constexpr int Endpoints = 16;
  std::vector<Endpoint> endpoints;
  for (int i = 0; i < Endpoints; ++i)
    endpoints.push_back(getEndpoint(("busy-" + std::to_string(i / 2)).c_str(), std::to_string(i % 2).c_str()));
  Gate gate;
  blockEngine(gate);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < Endpoints; i += 4) {
        // Queued ahead of the release by the same thread, so each machine gets its stop request
        // before it is let go, however the threads interleave.
        endpoints[i].proxy->stop(MediaEndpoint::TX_DIRECTION);
        delete endpoints[i].proxy;
      }
    });
  for (std::thread& t : threads)
    t.join();
  // Nothing queued by the four threads has run up to here; all the stops and releases now run in
  // one go.
  gate.open();
  Counts c = counts();
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(0u, c.boundProxies);
  EXPECT_EQ(static_cast<std::size_t>(Endpoints), c.spares);
  EXPECT_EQ(0u, c.outstandingIds[PSTNMediaEngineImpl::ENDPOINT_PROXIES]);
  for (const Endpoint& e : endpoints)
    EXPECT_TRUE(e.callbackGone->load());
}

TEST_F(EndpointRoadTest, AFailedCreationAnswersEveryRequestWithFailureAndLeavesNoCall) {
  Endpoint kept = getEndpoint("call-4", "0");
  // Queued between the creations: call-4 index 0 is made while the factory is still there, the
  // next two find it gone. Changing the handle on the engine thread also keeps it from being
  // swapped during a creation.
  onEngine([&] { m_engine->m_pMediaDevFactory = CountedObjPtr<MediaDeviceFactory, TSReferenceCount>(); });
  Endpoint refused = getEndpoint("call-4", "1");
  Endpoint alone = getEndpoint("call-5", "0");
  ASSERT_NE(nullptr, refused.proxy);
  // Runs behind both failing creations, so they cannot see the factory come back.
  onEngine([&] { m_engine->m_pMediaDevFactory = m_pFactory; });
  EXPECT_EQ(2u, m_log.count("failed to initialize new media engine endpoint", LogLevel::Error));
  Counts c = counts();
  EXPECT_EQ(1u, c.calls); // call-5 is not left behind empty; call-4 keeps its endpoint
  EXPECT_EQ(1u, c.boundProxies);
  EXPECT_EQ(2u, c.refused);

  MediaEndpointConfig config;
  MediaCallData callData;
  EXPECT_TRUE(refused.proxy->configure(MediaEndpoint::RX_DIRECTION, &config));
  // The start that takes call data belongs to the engine's endpoint interface, hence the cast. The
  // one without call data is refused by the proxy itself.
  EXPECT_TRUE(dynamic_cast<MediaEngineEndpointNoT*>(refused.proxy)->start(MediaEndpoint::TX_DIRECTION, callData));
  EXPECT_TRUE(refused.proxy->stop(MediaEndpoint::RXTX_DIRECTION));
  EXPECT_TRUE(refused.proxy->configure(MediaEndpoint::UNSPECIFIED_DIRECTION, &config));
  onEngine();
  // The first number is the direction, 0 for RX and 1 for TX. A request for both directions, or
  // for an unspecified one, is answered once per direction, RX first, so four requests give six
  // answers.
  EXPECT_EQ((std::vector<std::string>{"configureCompleted 0 1", "startCompleted 1 1", "stopCompleted 0 1",
                                      "stopCompleted 1 1", "configureCompleted 0 1", "configureCompleted 1 1"}),
            refused.callback->calls());

  // The callback goes with this release, so its recorded calls had to be read before.
  delete refused.proxy;
  delete alone.proxy;
  c = counts();
  EXPECT_TRUE(refused.callbackGone->load());
  EXPECT_TRUE(alone.callbackGone->load());
  EXPECT_EQ(0u, c.refused);
  EXPECT_EQ(1u, c.outstandingIds[PSTNMediaEngineImpl::ENDPOINT_PROXIES]); // "kept"
  // Matched by prefix because each line ends with its own proxy id. The two come from the refused
  // proxies, which have no call to be found.
  std::size_t notFound = 0;
  for (const EngineTest::LoggedLine& line : m_log.lines())
    notFound += line.message.rfind("PSTNMediaEngineImpl::proxyDtor_i  Call object not found, proxy id = ", 0) == 0;
  EXPECT_EQ(2u, notFound);
  delete kept.proxy;
  c = counts();
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(0u, c.outstandingIds[PSTNMediaEngineImpl::ENDPOINT_PROXIES]);
}

// Once the engine has stopped, a request fails within the call itself: the caller gets null, the
// callback is already deleted and the identifier is back. No engine thread runs any more, so the
// generators are read directly.
TEST_F(EndpointRoadTest, ARequestTheQueueRefusesFreesWhatItWasHanded) {
  m_engine->stop();
  m_engine->waitUntilDone();
  Endpoint e = getEndpoint("call-6", "0");
  EXPECT_EQ(nullptr, e.proxy);
  EXPECT_TRUE(e.callbackGone->load());
  EXPECT_EQ(0u, generatorOf(*m_engine, PSTNMediaEngineImpl::ENDPOINT_PROXIES).getOutstandingCount());
  EXPECT_EQ(nullptr, m_engine->getDevice("call-6", 0));
  EXPECT_EQ(0u, generatorOf(*m_engine, PSTNMediaEngineImpl::IN_MEMORY_DEVICE_PROXIES).getOutstandingCount());
}

// Covers both ways in which a release can miss the engine thread: queued but not reached before
// the stop, and refused by a closed queue. Each is kept as deferred and carried out by the next
// start.
TEST_F(EndpointRoadTest, ReleasesThatNeverRanAreCarriedOutWhenTheEngineServesAgain) {
  Endpoint e = getEndpoint("call-10", "0");
  OpStatusCallback* pStatus = nullptr;
  // The getter is called on the engine thread, behind the creation, so the endpoint is already
  // bound when its proxy data is looked up.
  onEngine([&] {
    pStatus = m_engine->getInMemoryMediaDeviceCallback(proxyDataOf(e.proxy), MediaEndpoint::TX_DIRECTION);
  });
  ASSERT_NE(nullptr, pStatus);
  // The endpoint's release is queued behind the stop, and never runs.
  Gate gate;
  // Holds the thread so that stop() and the delete are both queued before either is handled.
  // Otherwise the queue might close first and the release would take the refused path, leaving the
  // other one untested.
  blockEngine(gate);
  ASSERT_TRUE(m_engine->stop());
  delete e.proxy;
  gate.open();
  ASSERT_TRUE(m_engine->waitUntilDone());
  // The callback proxy's release is refused by the stopped engine's queue.
  delete pStatus;
  // One release from each path. The engine thread has ended, so the state may be read from here.
  EXPECT_EQ(2u, Inspector::deferredReleases(*m_engine));
  EXPECT_FALSE(e.callbackGone->load());
  // Given back on the engine thread only, once its binding is gone.
  EXPECT_EQ(1u, generatorOf(*m_engine, PSTNMediaEngineImpl::CALLBACK_PROXIES).getOutstandingCount());

  ASSERT_TRUE(m_engine->start());
  ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20)));
  // The deferred releases are carried out on the way into service, so the first job to run already
  // finds the call gone.
  const Counts c = counts();
  EXPECT_EQ(0u, Inspector::deferredReleases(*m_engine));
  EXPECT_TRUE(e.callbackGone->load());
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(0u, c.boundProxies);
  for (std::size_t outstanding : c.outstandingIds)
    EXPECT_EQ(0u, outstanding);
  EXPECT_EQ(1u, m_log.count("call call-10 is over"));
  EXPECT_TRUE(Assertion::getReports().empty());
}

// Releases that ran leave nothing for the next start, whatever proxy they
// release.
TEST_F(EndpointRoadTest, NothingIsDeferredWhileTheEngineServes) {
  // Repeated so that anything a round leaves behind shows up in the counts of the next one.
  for (int round = 0; round < 3; ++round) {
    Endpoint e = getEndpoint("call-serving", "0");
    InMemoryMediaDevice* pDevice = m_engine->getDevice("call-serving", 0);
    ASSERT_NE(nullptr, pDevice);
    OpStatusCallback* pStatus = nullptr;
    ToneDetectionCallback* pTones = nullptr;
    // Both callback proxies are asked for on the engine thread. The endpoint, the device and these
    // two make four proxies that hold on to the one machine.
    onEngine([&] {
      pStatus = m_engine->getInMemoryMediaDeviceCallback(proxyDataOf(e.proxy), MediaEndpoint::TX_DIRECTION);
      pTones = m_engine->getToneDetectionCallback(proxyDataOf(e.proxy));
    });
    ASSERT_NE(nullptr, pStatus);
    ASSERT_NE(nullptr, pTones);
    delete pStatus;
    delete pTones;
    delete pDevice;
    // The endpoint's proxy goes last, so the call can end only with this release.
    delete e.proxy;
    const Counts c = counts();
    EXPECT_TRUE(e.callbackGone->load());
    EXPECT_EQ(0u, c.calls);
    EXPECT_EQ(0u, Inspector::deferredReleases(*m_engine)) << "round " << round;
  }
}

// A request refused while the engine stops or is killed, or once it has
// stopped, is refused at once and makes nothing: nothing queued, allocated
// or bound, nothing to release now or when the engine starts again.
enum class Stopped { STOPPING, KILLING, STOPPED };

// Runs the same test with a stop still pending and with one completed; a request has to be refused
// alike in both.
class RefusedWhileStopped : public EndpointRoadTest, public ::testing::WithParamInterface<Stopped> {};

TEST_P(RefusedWhileStopped, LeavesNothingToRelease) {
  constexpr int Requests = 200;
  Gate gate;
  if (GetParam() != Stopped::STOPPED)
    blockEngine(gate);
  if (GetParam() == Stopped::KILLING) {
    ASSERT_TRUE(m_engine->kill());
  } else {
    ASSERT_TRUE(m_engine->stop());
  }
  if (GetParam() == Stopped::STOPPED) {
    ASSERT_TRUE(m_engine->waitUntilDone());
  }
  const std::size_t queued = Inspector::queued(*m_engine);
  const EngineTest::TagSnapshot tags;
  for (int i = 0; i < Requests; ++i) {
    Endpoint e = getEndpoint("call-refused", "0");
    EXPECT_EQ(nullptr, e.proxy);
    EXPECT_TRUE(e.callbackGone->load());
    EXPECT_EQ(nullptr, m_engine->getDevice("call-refused", 0));
  }
  EXPECT_EQ(queued, Inspector::queued(*m_engine));
  EXPECT_TRUE(tags.differences().empty()) << tags.describeDifferences();
  EXPECT_EQ(0u, generatorOf(*m_engine, PSTNMediaEngineImpl::ENDPOINT_PROXIES).getOutstandingCount());
  EXPECT_EQ(0u, generatorOf(*m_engine, PSTNMediaEngineImpl::IN_MEMORY_DEVICE_PROXIES).getOutstandingCount());
  gate.open();
  ASSERT_TRUE(m_engine->waitUntilDone());
  EXPECT_EQ(0u, Inspector::deferredReleases(*m_engine));
  EXPECT_EQ(0u, Inspector::deferredUnboundDevices(*m_engine));
  EXPECT_EQ(0u, generatorOf(*m_engine, PSTNMediaEngineImpl::ENDPOINT_PROXIES).getOutstandingCount());
  EXPECT_EQ(0u, generatorOf(*m_engine, PSTNMediaEngineImpl::IN_MEMORY_DEVICE_PROXIES).getOutstandingCount());

  ASSERT_TRUE(m_engine->start());
  ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20)));
  const Counts c = counts();
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(0u, c.boundProxies);
  EXPECT_EQ(0u, c.refused);
  EXPECT_EQ(0u, m_log.count("PSTNMediaEngineImpl::onSvcEntry carries out a release deferred while the engine did "
                            "not serve, proxy id = 0"));
}

INSTANTIATE_TEST_SUITE_P(StoppingKillingAndStopped, RefusedWhileStopped,
                         ::testing::Values(Stopped::STOPPING, Stopped::KILLING, Stopped::STOPPED),
                         [](const ::testing::TestParamInfo<Stopped>& in_info) {
                           return std::string(in_info.param == Stopped::STOPPING ? "stopping"
                                              : in_info.param == Stopped::KILLING ? "killing"
                                                                                  : "stopped");
                         });

// The peer lets its device proxies, and a device its status callbacks, go on
// their own threads while the engine stops and starts again: releases queued
// behind the stop are handed to the engine by its thread as the queue closes,
// while those the closed queue refuses are handed over by the dropping
// threads, and the next start carries them out. Every one is carried out once.
TEST_F(EndpointRoadTest, ProxiesDroppedOnOtherThreadsWhileTheEngineStopsAndStartsAgainAllGo) {
  // Per kind. With the endpoint's own proxy that makes 2 * 2500 + 1 = 5001 bound proxies before
  // the first drop.
  constexpr int Proxies = 2500;
  // Many behind the stop: the queue takes a while to close.
  constexpr int DropsBeforeStop = 20;
  // Each round waits for at least 20 + 200 drops while any are left, so the 5000 proxies last for
  // at most 23 rounds.
  constexpr int DropsBehindStop = 200;
  Endpoint e = getEndpoint("call-restarts", "0");
  std::vector<InMemoryMediaDevice*> devices;
  std::vector<OpStatusCallback*> statuses;
  for (int i = 0; i < Proxies; ++i) {
    devices.push_back(m_engine->getDevice("call-restarts", 0));
    ASSERT_NE(nullptr, devices.back());
  }
  onEngine([&] {
    for (int i = 0; i < Proxies; ++i)
      statuses.push_back(m_engine->getInMemoryMediaDeviceCallback(proxyDataOf(e.proxy), MediaEndpoint::RX_DIRECTION));
  });
  ASSERT_EQ(2u * Proxies + 1, counts().boundProxies);
  std::atomic<int> dropped{0};
  // Each thread walks a vector of its own and shares only the counter, which goes up after the
  // delete: a counted drop has been queued or handed over already. The yield lets the threads mix.
  auto dropAll = [&dropped](auto& io_proxies) {
    for (auto* pProxy : io_proxies) {
      delete pProxy;
      ++dropped;
      std::this_thread::yield();
    }
  };
  std::thread peer([&] { dropAll(devices); });
  std::thread device([&] { dropAll(statuses); });
  // Waits for a number of further drops, counted from now. The limit keeps it from waiting for
  // drops that cannot come: from 4900, asking for 200 more waits for 5000.
  auto dropsGoOn = [&](int in_drops) {
    const int from = dropped.load();
    return waitFor([&] { return dropped.load() >= std::min(from + in_drops, 2 * Proxies); });
  };
  int restarts = 0;
  // At least three restarts, even if the dropping threads finish early.
  while (dropped.load() < 2 * Proxies || restarts < 3) {
    // Releases queue up behind a busy engine thread, then behind the stop.
    Gate gate;
    blockEngine(gate);
    ASSERT_TRUE(dropsGoOn(DropsBeforeStop));
    ASSERT_TRUE(m_engine->stop());
    ASSERT_TRUE(dropsGoOn(DropsBehindStop));
    // Opened only after the drops behind the stop are in. The wait that follows also keeps the
    // gate alive until the engine thread has left it.
    gate.open();
    ASSERT_TRUE(m_engine->waitUntilDone());
    ASSERT_TRUE(m_engine->start());
    ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20)));
    ++restarts;
  }
  peer.join();
  device.join();
  // The endpoint's proxy outlived all the others, so its call lasts through every restart of the
  // loop.
  delete e.proxy;
  // Releases deferred by the last stop wait for the next start.
  ASSERT_TRUE(m_engine->stop());
  ASSERT_TRUE(m_engine->waitUntilDone());
  ASSERT_TRUE(m_engine->start());
  ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20)));
  const Counts c = counts();
  // A lost release would leave a binding or an identifier behind; one carried out twice would be
  // expected to raise a report.
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(0u, c.boundProxies);
  for (std::size_t outstanding : c.outstandingIds)
    EXPECT_EQ(0u, outstanding);
  EXPECT_TRUE(e.callbackGone->load());
  EXPECT_EQ(0u, Inspector::deferredReleases(*m_engine));
  EXPECT_TRUE(Assertion::getReports().empty());
}

// Work deferred while the engine does not serve is carried out in the order
// it came: the lookup of a device P1, P1's release, and the lookup of P2,
// which took P1's identifier, are all still queued when the engine is
// killed. At the next start P1's binding comes and goes before P2's: P2 is
// bound (to a stand-in, its endpoint being unknown) and answers the peer.
TEST_F(EndpointRoadTest, DeferredLookupsAndReleasesAreCarriedOutInTheOrderTheyCame) {
  auto idOf = [](InMemoryMediaDevice* in_pDevice) {
    return dynamic_cast<EventProcessorProxy<CloneableEvent>&>(*in_pDevice).getProxyData().getObjectId();
  };
  Gate gate;
  blockEngine(gate);
  InMemoryMediaDevice* pFirst = m_engine->getDevice("call-order", 0);
  ASSERT_NE(nullptr, pFirst);
  const uint32_t firstId = idOf(pFirst);
  delete pFirst;
  InMemoryMediaDevice* pSecond = m_engine->getDevice("call-order", 0);
  ASSERT_NE(nullptr, pSecond);
  ASSERT_EQ(firstId, idOf(pSecond));
  ASSERT_TRUE(m_engine->kill());
  gate.open();
  ASSERT_TRUE(m_engine->waitUntilDone());
  EXPECT_EQ(2u, Inspector::deferredUnboundDevices(*m_engine));
  EXPECT_EQ(1u, Inspector::deferredReleases(*m_engine));

  ASSERT_TRUE(m_engine->start());
  ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20)));
  EXPECT_EQ(1u, counts().refused);
  std::atomic<int> answers{0};
  ASSERT_TRUE(pSecond->stopRecord(new EngineTest::CountingStatus(answers)));
  EXPECT_TRUE(waitFor([&] { return answers.load() == 1; })) << "the stop through P2 went unanswered";
  delete pSecond;
  const Counts c = counts();
  EXPECT_EQ(1, answers.load());
  EXPECT_EQ(0u, c.refused);
  EXPECT_EQ(0u, c.outstandingIds[PSTNMediaEngineImpl::IN_MEMORY_DEVICE_PROXIES]);
}

// A release deferred behind the lookup it undoes comes after it: nothing is
// left bound under the identifier once the engine serves again.
TEST_F(EndpointRoadTest, ADeferredReleaseUndoesTheDeferredLookupBeforeIt) {
  Gate gate;
  blockEngine(gate);
  InMemoryMediaDevice* pDevice = m_engine->getDevice("call-order", 0);
  ASSERT_NE(nullptr, pDevice);
  delete pDevice;
  ASSERT_TRUE(m_engine->kill());
  gate.open();
  ASSERT_TRUE(m_engine->waitUntilDone());
  ASSERT_TRUE(m_engine->start());
  ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20)));
  const Counts c = counts();
  EXPECT_EQ(0u, c.refused);
  EXPECT_EQ(0u, Inspector::deferredReleases(*m_engine) + Inspector::deferredUnboundDevices(*m_engine));
}

// The gateway's callback of one endpoint; tells when the engine deleted it.
class FlaggedCallback : public RecordingEndpointCallback {
public:
  explicit FlaggedCallback(std::shared_ptr<std::atomic<bool>> in_pGone) : m_pGone(std::move(in_pGone)) {}
  ~FlaggedCallback() override { *m_pGone = true; }

private:
  std::shared_ptr<std::atomic<bool>> m_pGone;
};

// Gateway threads that keep asking for endpoints, without pause, while the
// engine stops and starts again, a stop right after a start among them (the
// new thread starts serving after that stop). Every endpoint the engine took
// is created before its thread ends: its callback lives as long as the
// gateway holds the proxy. Every call made after stop() returned and before
// the next start() is refused.
TEST_F(EndpointRoadTest, CallersThatNeverPauseLoseNoEndpointAcrossStopsAndStarts) {
  constexpr int Threads = 4;
  constexpr int Rounds = 20;
  constexpr std::size_t HeldPerThread = 16;
  std::atomic<int> startedEpoch{0}; // the engine started in SetUp
  std::atomic<int> stoppedEpoch{-1};
  std::atomic<bool> done{false};
  std::atomic<long> taken{0};
  std::atomic<int> takenWhileStopped{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> gateway;
  for (int t = 0; t < Threads; ++t)
    gateway.emplace_back([&, t] {
      const std::string callId = "call-unpaused-" + std::to_string(t);
      struct Held {
        MediaEndpoint* proxy;
        std::shared_ptr<std::atomic<bool>> gone;
      };
      std::vector<Held> held;
      auto letGo = [&](const Held& in_held) {
        lost += in_held.gone->load() ? 1 : 0;
        delete in_held.proxy;
      };
      while (!done.load()) {
        const int stoppedAtCall = stoppedEpoch.load();
        auto gone = std::make_shared<std::atomic<bool>>(false);
        MediaEndpoint* pProxy =
            m_engine->getEndpoint(new FlaggedCallback(gone), callId.c_str(), "0", new MediaEndpointSpec("0"));
        if (!pProxy)
          continue;
        ++taken;
        if (stoppedAtCall == startedEpoch.load())
          ++takenWhileStopped;
        held.push_back(Held{pProxy, gone});
        if (held.size() > HeldPerThread) {
          letGo(held.front());
          held.erase(held.begin());
        }
      }
      for (const Held& h : held)
        letGo(h);
    });
  auto callersGoOn = [&] {
    const long from = taken.load();
    return waitFor([&] { return taken.load() >= from + 10 * Threads; });
  };
  auto stopAndWait = [&] {
    ASSERT_TRUE(m_engine->stop());
    stoppedEpoch = startedEpoch.load();
    ASSERT_TRUE(m_engine->waitUntilDone());
  };
  for (int round = 0; round < Rounds && !HasFailure(); ++round) {
    ASSERT_TRUE(callersGoOn());
    stopAndWait();
    // Started and stopped at once: the new thread serves after the stop.
    ++startedEpoch;
    ASSERT_TRUE(m_engine->start());
    stopAndWait();
    ++startedEpoch;
    ASSERT_TRUE(m_engine->start());
    ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20)));
  }
  done = true;
  for (std::thread& thread : gateway)
    thread.join();
  EXPECT_EQ(0, lost.load()) << "endpoints taken and never created";
  EXPECT_EQ(0, takenWhileStopped.load()) << "calls taken between a stop and the next start";
  const Counts c = counts();
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(0u, c.outstandingIds[PSTNMediaEngineImpl::ENDPOINT_PROXIES]);
}

// A start() that races the end of a stopping thread: the thread it starts
// after all, once the old one has ended, serves every request.
TEST_F(EndpointRoadTest, AStartThatRacesTheEndOfAStoppingThreadServesRequests) {
  constexpr int Rounds = 60;
  auto state = [&] { return m_engine->getTaskState(); };
  for (int round = 0; round < Rounds; ++round) {
    ASSERT_TRUE(m_engine->stop());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Without pause: the thread ends soon after it took the stop.
    while (state() != Task::STATE_STOPPING && state() != Task::STATE_STOPPED &&
           std::chrono::steady_clock::now() < deadline) {
    }
    // Started again and again while the old thread ends: one of the starts
    // finds it gone and starts a new thread. The state is read now and then
    // only, its lock being the one the ending thread takes to say it ended.
    for (unsigned calls = 1;; ++calls) {
      ASSERT_TRUE(m_engine->start());
      if (calls % 256 == 0 && ((state() == Task::STATE_STARTING || state() == Task::STATE_STARTED) ||
                               std::chrono::steady_clock::now() > deadline))
        break;
    }
    ASSERT_TRUE(m_engine->waitForStart(ACE_Time_Value(20))) << "round " << round;
    Endpoint e = getEndpoint("call-race", "0");
    ASSERT_NE(nullptr, e.proxy) << "round " << round << ": the new thread serves but refuses requests";
    delete e.proxy;
  }
}

// The request owns the callback from its construction on, so deleting it without running it has to
// free the callback. That happens within the delete, which is why a local flag is enough here.
TEST_F(EndpointRoadTest, ACreationThatNeverRunsDeletesItsCallback) {
  std::atomic<bool> gone{false};
  RecordingEndpointCallback* callback = new RecordingEndpointCallback;
  callback->m_pDestroyed = &gone;
  delete new PSTNMediaEngineImpl::NewEngEpt_MO(m_engine.get(), ProxyData(), "call-7", 0, callback);
  EXPECT_TRUE(gone.load());
}

// A default ProxyData names no container, so the engine cannot tell which proxy is meant. It
// reports that and leaves the endpoint of call-8 bound.
TEST_F(EndpointRoadTest, AReleaseWithoutContainerIsReportedAndChangesNothing) {
  Endpoint e = getEndpoint("call-8", "0");
  ASSERT_TRUE(Task::enqueue(m_engine->getActivationQueue(),
                            new PSTNMediaEngineImpl::ProxyDtor_MO(m_engine.get(), ProxyData()), "test"));
  Counts c = counts();
  EXPECT_EQ(1u, Assertion::countReports("! in_proxyData.getObjContainer().isNull()"));
  EXPECT_EQ(1u, c.calls);
  EXPECT_EQ(1u, c.boundProxies);
  delete e.proxy;
}

// The thread check only reports; the function goes on to the container check and returns 1. Called
// off the thread it raises both reports, called on it only the second, so the counts end at one
// and two.
TEST_F(EndpointRoadTest, AReleaseRunOffTheEngineThreadIsReported) {
  ProxyData withoutContainer;
  EXPECT_EQ(1, m_engine->proxyDtor_i(withoutContainer));
  EXPECT_EQ(1u, Assertion::countReports("isTaskThread()"));
  onEngine([&] { EXPECT_EQ(1, m_engine->proxyDtor_i(withoutContainer)); });
  EXPECT_EQ(1u, Assertion::countReports("isTaskThread()"));
  EXPECT_EQ(2u, Assertion::countReports("! in_proxyData.getObjContainer().isNull()"));
}

TEST_F(EndpointRoadTest, StartWithoutCallDataIsRefusedByTheProxy) {
  Endpoint e = getEndpoint("call-9", "0");
  // Refused before anything is queued, so the result is known at once, without waiting for the
  // engine.
  EXPECT_FALSE(e.proxy->start(MediaEndpoint::RX_DIRECTION));
  EXPECT_EQ(1u, Assertion::countReports("Not implemented : MediaEngineEndpointNoT::start"));
  EXPECT_EQ("", std::string(e.proxy->getName()));
  delete e.proxy;
}

// The delivery runs later on the engine thread, when the caller's object may already be destroyed.
// The endpoint therefore has to be handed a copy made during the call.
TEST_F(EndpointRoadTest, PeerDataReachesTheEndpointAsACloneOfTheCallersObject) {
  Endpoint e = getEndpoint("call-10", "0");
  {
    CTBusPeerData peerData(21);
    EXPECT_TRUE(m_engine->sendPeerData(dynamic_cast<MediaEngineEndpointNoT*>(e.proxy), MediaEndpoint::TX_DIRECTION,
                                       &peerData));
  } // the caller's object goes at once
  onEngine();
  // Both fragments have to be in the same line, which is why the lines are searched here one by
  // one.
  std::size_t delivered = 0;
  for (const EngineTest::LoggedLine& line : m_log.lines())
    delivered += line.message.find("PSTNMediaEptSM processing ") != std::string::npos &&
                 line.message.find("type=9") != std::string::npos;
  EXPECT_EQ(1u, delivered);
  delete e.proxy;
}

// The device lookup of a peer, case by case.
struct DeviceCase {
  const char* name;
  const char* callId;
  uint32_t index;
  // Deletes the proxy of index 0 before the lookup is queued. Index 1 stays and keeps the call
  // alive, so the lookup gets as far as searching for the endpoint.
  bool releaseEndpointFirst;
  const char* debugLine; // nullptr: bound
};

// gtest prints the parameter of a failed case through this overload; without it the struct would
// appear as raw bytes.
void PrintTo(const DeviceCase& in_case, std::ostream* out) { *out << in_case.name; }

class DeviceLookupTest : public EndpointRoadTest, public ::testing::WithParamInterface<DeviceCase> {};

// getDevice() returns a proxy whether or not the endpoint exists, because the lookup runs later on
// the engine thread. Only the debug line and the number of bound proxies tell the cases apart.
TEST_P(DeviceLookupTest, BindsTheDeviceProxyOnlyToALiveEndpoint) {
  const DeviceCase& c = GetParam();
  Endpoint peer = getEndpoint("call-d", "0");
  Endpoint other = getEndpoint("call-d", "1");
  if (c.releaseEndpointFirst) {
    delete peer.proxy;
    // Cleared because the proxy is deleted again below, where a null pointer does nothing.
    peer.proxy = nullptr;
  }
  InMemoryMediaDevice* device = m_engine->getDevice(c.callId, c.index);
  ASSERT_NE(nullptr, device);
  Counts counted = counts();
  if (c.debugLine) {
    EXPECT_EQ(1u, m_log.count(c.debugLine, LogLevel::Debug));
    // Just the endpoints are bound, two or the one that is left; a bound device would add one
    // more.
    EXPECT_EQ(c.releaseEndpointFirst ? 1u : 2u, counted.boundProxies);
  } else {
    EXPECT_EQ(3u, counted.boundProxies);
  }
  Gate gate;
  blockEngine(gate);
  delete device;
  // Back on this thread, before the engine has run the release.
  EXPECT_EQ(0u, generatorOf(*m_engine, PSTNMediaEngineImpl::IN_MEMORY_DEVICE_PROXIES).getOutstandingCount());
  gate.open();
  delete peer.proxy;
  delete other.proxy;
  counted = counts();
  EXPECT_EQ(0u, counted.calls);
  EXPECT_EQ(0u, counted.boundProxies);
  // Both machines are back in every case: a device that was not bound holds none, and a bound one
  // has let go by now.
  EXPECT_EQ(2u, counted.spares);
  EXPECT_TRUE(peer.callbackGone->load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLookupTest,
    ::testing::Values(
        DeviceCase{"bound", "call-d", 0, false, nullptr},
        DeviceCase{"unknownCall", "call-x", 0, false, "PSTNMediaEngineImpl::getDevice_i : foundCall == m_callHash.end()"},
        DeviceCase{"unknownIndex", "call-d", 7, false, "PSTNMediaEngineImpl::getDevice_i : hEptSM.isNull()"},
        DeviceCase{"endpointReleased", "call-d", 0, true, "PSTNMediaEngineImpl::getDevice_i : hEptSM.isNull()"}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// Every proxy bound to a machine keeps it from the pool, not only the endpoint's own. The callback
// and the call stay as long as the machine does.
TEST_F(EndpointRoadTest, ADeviceKeepsItsEndpointOutOfThePoolUntilItGoes) {
  Endpoint peer = getEndpoint("call-k", "0");
  InMemoryMediaDevice* first = m_engine->getDevice("call-k", 0);
  InMemoryMediaDevice* second = m_engine->getDevice("call-k", 0);
  EXPECT_EQ(3u, counts().boundProxies); // both devices bound to the one machine

  delete peer.proxy;
  Counts c = counts();
  EXPECT_EQ(1u, m_log.count("Call::disableProxy PSTNMediaEptSM not ready to be taken back by pool", LogLevel::Debug));
  // The machine is still held by two devices, so releasing the endpoint's proxy frees neither it
  // nor the call.
  EXPECT_EQ(1u, c.calls);
  EXPECT_EQ(0u, c.spares);
  EXPECT_FALSE(peer.callbackGone->load());
  // Asked for once the endpoint's own proxy is gone: left unbound.
  InMemoryMediaDevice* late = m_engine->getDevice("call-k", 0);
  onEngine();
  // The machine is still in the call, so this is not the line of a missing endpoint; the lookup
  // fails because the endpoint's own proxy is gone.
  EXPECT_EQ(1u, m_log.count("PSTNMediaEngineImpl::getDevice_i : pEvtProcessor.isNull()", LogLevel::Debug));
  delete late;

  delete first;
  // One device still holds the machine; only the release of the second one gives it back.
  EXPECT_EQ(0u, counts().spares);
  delete second;
  c = counts();
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(1u, c.spares);
  EXPECT_TRUE(peer.callbackGone->load());
  // Counts the late device too, which took an identifier although it was not bound.
  EXPECT_EQ(0u, c.outstandingIds[PSTNMediaEngineImpl::IN_MEMORY_DEVICE_PROXIES]);
}

TEST_F(EndpointRoadTest, ACallbackProxyOutlivingItsEndpointIsHarmless) {
  Endpoint e = getEndpoint("call-11", "0");
  // Copied while the proxy is alive, since it is used again after the proxy has been deleted.
  const ProxyData endpointData = proxyDataOf(e.proxy);
  OpStatusCallback* status = nullptr;
  onEngine([&] { status = m_engine->getInMemoryMediaDeviceCallback(endpointData, MediaEndpoint::RX_DIRECTION); });
  ASSERT_NE(nullptr, status);

  delete e.proxy;
  Counts c = counts();
  EXPECT_EQ(1u, c.calls); // held by the callback proxy
  EXPECT_EQ(0u, c.spares);

  // A device reports from its own thread, then lets the callback go.
  std::thread device([status] {
    // The endpoint's own proxy is released by now. The report is safe to deliver because this
    // proxy still holds the machine, and its release is queued behind the report.
    status->opSuccess();
    delete status;
  });
  device.join();
  c = counts();
  EXPECT_EQ(0u, c.calls);
  EXPECT_EQ(1u, c.spares);
  EXPECT_EQ(0u, c.outstandingIds[PSTNMediaEngineImpl::CALLBACK_PROXIES]);
  EXPECT_TRUE(e.callbackGone->load());

  // Asked for once the endpoint is gone: reported, and none is made.
  OpStatusCallback* late = nullptr;
  onEngine([&] { late = m_engine->getInMemoryMediaDeviceCallback(endpointData, MediaEndpoint::RX_DIRECTION); });
  EXPECT_EQ(nullptr, late);
  onEngine();
  // The refused request took no identifier, or gave it back.
  EXPECT_EQ(0u, counts().outstandingIds[PSTNMediaEngineImpl::CALLBACK_PROXIES]);
}

} // namespace
