// The callback proxies that devices and tone detectors report through: what
// they report reaches the bound object on the engine thread, and their
// identifiers go back there.

#include <gtest/gtest.h>

#include <ace/Method_Request.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineInspector.h"
#include "EngineTestSupport.h"
#include "PSTNMediaEngineImpl.h"
#include "PSTNMediaEngineImplCallbackProxies.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/media/MediaEvents.h"

using namespace Quorvel;
using EngineTest::FakeInMemoryDevice;
using EngineTest::FakeToneDetector;
using EngineTest::waitFor;

namespace {

using ProxyData = PSTNMediaEngineImpl::ProxyData;
using EventPtr = std::unique_ptr<Cloneable>;

// Stands for an endpoint state machine: keeps a clone of every event, and
// whether it arrived on the engine thread.
class RecordingTarget : public EventProcessor<CloneableEvent> {
public:
  explicit RecordingTarget(const PSTNMediaEngineImpl& in_engine) : m_engine(in_engine) {}
  // The thread check has to be made here, during delivery, because a test looking at the event
  // later could no longer tell where it ran. The answer goes back to whoever delivered the event;
  // true is the default, and false lets a test play a target that refuses.
  bool processEvent(const CloneableEvent& in_event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The reference is good only for the length of the call, so a clone is kept for the test to
    // look at afterwards.
    m_events.emplace_back(in_event.clone());
    m_onEngineThread.push_back(m_engine.isTaskThread());
    return m_bAnswer.load();
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
  }
  // Gives null both for an index past the end and for an event of another type, so one null check
  // in a test covers both. The pointer stays good after the lock is released: growth of the vector
  // moves the owners, not the events they own.
  template <class Event>
  const Event* event(std::size_t in_index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return in_index < m_events.size() ? dynamic_cast<const Event*>(m_events[in_index].get()) : nullptr;
  }
  // An empty record also answers true, so tests wait for the expected count before they rely on
  // this.
  bool allOnEngineThread() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (bool on : m_onEngineThread)
      if (!on)
        return false;
    return true;
  }
  // Atomic because the test thread sets it while the engine thread may be reading it.
  std::atomic<bool> m_bAnswer{true};

private:
  // Held by reference, so the target must be released before the engine is destroyed; TearDown
  // keeps that order.
  const PSTNMediaEngineImpl& m_engine;
  mutable std::mutex m_mutex;
  std::vector<EventPtr> m_events;
  std::vector<bool> m_onEngineThread;
};

// Runs a started engine whose endpoint is set up by hand, so that proxies can be made and reported
// through without creating a real endpoint. The test thread plays the outside world: changes to
// the engine's maps and containers go through onEngine, while the count of outstanding identifiers
// is read directly.
class CallbackProxyTest : public ::testing::Test {
protected:
  void SetUp() override {
    // These process-wide objects are brought to life before the tag snapshot; otherwise what they
    // allocate on first use would show up as a difference in TearDown.
    GlobalConfig::getInstance();
    MediaEngineImplNoT::getTaskHandle();
    Assertion::clearReports();
    m_tags = std::make_unique<EngineTest::TagSnapshot>();
    m_engine = std::make_unique<PSTNMediaEngineImpl>();
    // Put in place before start, while no engine thread can be reading the member.
    m_engine->m_pMediaDevFactory = new EngineTest::FakeMediaDeviceFactory;
    ASSERT_TRUE(m_engine->start());
    // Start can return before the task has reached its started state, so the state is polled
    // before any work is queued.
    ASSERT_TRUE(waitFor([this] { return m_engine->getTaskState() == Task::STATE_STARTED; }));
    onEngine([this] { bindEndpoint(); });
  }

  // The order matters. The fakes go first: their destructors end their threads and delete the
  // callbacks they still own, and each deleted proxy queues its release on the engine. The
  // onEngine block then runs behind those releases, so the count of outstanding identifiers can be
  // checked straight after it.
  void TearDown() override {
    m_device.reset();
    m_detector.reset();
    onEngine([this] {
      PSTNMediaEngineImplInspector::proxyCalls(*m_engine).erase(m_endpoint);
      PSTNMediaEngineImplInspector::calls(*m_engine).clear();
      // This ends the binding that kept the recording target, so m_pTarget must not be used from
      // here on. A test may already have released the object, as the endpointUnbound case does;
      // the second release must be harmless.
      m_endpoint.getObjContainer()->releaseObject(m_endpoint.getObjectId());
      // bindEndpoint took this identifier by hand, so no proxy destructor will return it.
      endpointContainer().getIDGenerator().takeBack(m_endpoint.getObjectId());
    });
    EXPECT_EQ(0u, callbackContainer().getIDGenerator().getOutstandingCount());
    m_engine->stop();
    m_engine->waitUntilDone();
    // Only once the engine is gone can the companions and tagged allocations be expected to have
    // gone too, so the last two checks follow this line.
    m_engine.reset();
    EXPECT_EQ(0, EngineTest::Companion::s_live.load());
    EXPECT_TRUE(m_tags->differences().empty());
  }

  PSTNMediaEngineImpl::EptPool::ProxyData& callbackContainer() {
    return PSTNMediaEngineImplInspector::pool(*m_engine).getContainer(PSTNMediaEngineImpl::CALLBACK_PROXIES);
  }
  PSTNMediaEngineImpl::EptPool::ProxyData& endpointContainer() {
    return PSTNMediaEngineImplInspector::pool(*m_engine).getContainer(PSTNMediaEngineImpl::ENDPOINT_PROXIES);
  }

  // Runs the work on the engine thread and waits for it.
  void onEngine(const std::function<void()>& in_work) {
    // Blocks until the work has run, so it must not be called while a gate from holdEngine is
    // closed: the work would wait behind the gate. A failed assertion here leaves only this
    // helper, and the calling test goes on, which is why the proxy helpers start from null.
    ASSERT_TRUE(EngineTest::runOnEngine(m_engine->getActivationQueue(), "CallbackProxyTest", in_work));
  }

  // Holds the engine thread until the returned gate is opened.
  std::shared_ptr<std::promise<void>> holdEngine() {
    // The caller owns the only gate, and the queued work holds just the future. If a failed
    // assertion ends the test early, the gate's destruction breaks the promise, which also wakes
    // the waiting engine thread, so TearDown does not hang.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    Task::enqueue(m_engine->getActivationQueue(), new EngineTest::RunOnEngine_MO([open] { open.wait(); }),
                  "CallbackProxyTest gate");
    return gate;
  }

  // What an endpoint proxy's creation leaves: the target bound under an
  // endpoint identifier, and that proxy data mapped to a call.
  void bindEndpoint() {
    m_endpoint = ProxyData(&endpointContainer(), endpointContainer().getIDGenerator().getID(), true);
    CountedObjPtr<EventProcessor<CloneableEvent>, ReferenceCount> target(new RecordingTarget(*m_engine));
    // A plain pointer that adds no count: it may be used only while the endpoint's binding stands.
    m_pTarget = static_cast<RecordingTarget*>(target.get());
    m_endpoint.setObject(target);
    // The same call object goes into both maps, so a lookup by call identifier and one by endpoint
    // proxy lead to one shared call.
    PSTNMediaEngineImpl::CallPtr call(new PSTNMediaEngineImpl::Call);
    call->m_strCallId = "call-7";
    PSTNMediaEngineImplInspector::calls(*m_engine)["call-7"] = call;
    // The factories look for the endpoint's call here; RefusedFactoryTest shows that they give
    // null when the entry is missing.
    PSTNMediaEngineImplInspector::proxyCalls(*m_engine)[m_endpoint] = call;
  }

  // Calls the factory on the engine thread and passes its result out; null means the factory
  // refused. The caller owns the proxy and must delete it or hand it to a device that will.
  OpStatusCallback* opStatusProxy(MediaEndpoint::Direction in_direction) {
    OpStatusCallback* pProxy = nullptr;
    onEngine([&] { pProxy = m_engine->getInMemoryMediaDeviceCallback(m_endpoint, in_direction); });
    return pProxy;
  }

  // Same ownership as opStatusProxy; here the detector takes the proxy over in start and deletes
  // it in stop.
  ToneDetectionCallback* toneProxy() {
    ToneDetectionCallback* pProxy = nullptr;
    onEngine([&] { pProxy = m_engine->getToneDetectionCallback(m_endpoint); });
    return pProxy;
  }

  // The callback proxy bound under the identifier, if any.
  bool callbackBound(uint32_t in_id) {
    // Bound means both halves are there: an object in the container and an entry in the call map.
    // False therefore says that at least one is missing. As the look is taken on the engine
    // thread, releases queued earlier have already run.
    bool bound = false;
    onEngine([&] {
      bound = !callbackContainer().getObject(in_id).isNull() &&
              PSTNMediaEngineImplInspector::proxyCalls(*m_engine).count(ProxyData(&callbackContainer(), in_id, true)) == 1;
    });
    return bound;
  }

  // Declared first and so destroyed last, which keeps log lines captured for as long as the other
  // members live.
  EngineTest::LogCapture m_log;
  std::unique_ptr<EngineTest::TagSnapshot> m_tags;
  std::unique_ptr<PSTNMediaEngineImpl> m_engine;
  ProxyData m_endpoint;
  RecordingTarget* m_pTarget = nullptr;
  // After the engine: they go first.
  std::shared_ptr<FakeInMemoryDevice> m_device = std::make_shared<FakeInMemoryDevice>();
  std::shared_ptr<FakeToneDetector> m_detector = std::make_shared<FakeToneDetector>();
};

struct StopCase {
  const char* name;
  MediaEndpoint::Direction direction;
  bool success;
};

// GoogleTest finds this by its name and prints the case name in failures instead of the bytes of
// the struct.
void PrintTo(const StopCase& in_case, std::ostream* out) { *out << in_case.name; }

class StopCompletionTest : public CallbackProxyTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopCompletionTest, ReachesTheTargetOnTheEngineThreadWithTheHalfsDirection) {
  const StopCase& c = GetParam();
  OpStatusCallback* pStatus = opStatusProxy(c.direction);
  ASSERT_NE(nullptr, pStatus);
  // Read before the device gets the proxy, since the proxy is deleted as soon as the stop is
  // answered.
  const uint32_t id = dynamic_cast<PSTNMediaEngineImpl::OpStatusProxy&>(*pStatus).getObjectId();
  EXPECT_TRUE(callbackBound(id));

  // The transmit cases go through stopRecord as well: the direction in the event comes from the
  // proxy, fixed when it was made, and not from the device's operation.
  ASSERT_TRUE(m_device->stopRecord(pStatus)); // the device owns it now
  // The answer says that the proxy queued the event, not what the target made of it; that is why a
  // failed stop also expects true here.
  EXPECT_TRUE(m_device->completeStop(c.success, FakeInMemoryDevice::DEVICE_THREAD));
  ASSERT_TRUE(waitFor([this] { return m_pTarget->count() == 1; }));

  const auto* pEvent = m_pTarget->event<PSTNMediaEngineImpl::OpStatusProxy::EventWithDir>(0);
  ASSERT_NE(nullptr, pEvent);
  EXPECT_EQ(c.success, pEvent->isSuccess());
  EXPECT_EQ(c.direction, pEvent->getDirection());
  // The event names the proxy that sent it, not the endpoint that receives it.
  EXPECT_EQ(ProxyData(&callbackContainer(), id, true), pEvent->getTarget());
  EXPECT_TRUE(m_pTarget->allOnEngineThread());

  // The device deleted the proxy after answering: unbound, identifier free.
  ASSERT_TRUE(waitFor([this] { return callbackContainer().getIDGenerator().getOutstandingCount() == 0; }));
  EXPECT_FALSE(callbackBound(id));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, StopCompletionTest,
                         ::testing::Values(StopCase{"receiveSucceeded", MediaEndpoint::RX_DIRECTION, true},
                                           StopCase{"receiveFailed", MediaEndpoint::RX_DIRECTION, false},
                                           StopCase{"transmitSucceeded", MediaEndpoint::TX_DIRECTION, true},
                                           StopCase{"transmitFailed", MediaEndpoint::TX_DIRECTION, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(CallbackProxyTest, ToneFromTheDetectorThreadArrivesAsAReceiveToneEvent) {
  ToneDetectionCallback* pTones = toneProxy();
  ASSERT_NE(nullptr, pTones);
  ASSERT_TRUE(m_detector->start(pTones));
  // The report is made on the detector's own thread. The negative first value checks that the sign
  // survives the trip; the second report has a zero.
  EXPECT_TRUE(m_detector->reportTone(-5, 1209));
  EXPECT_TRUE(m_detector->reportTone(7, 0));
  ASSERT_TRUE(waitFor([this] { return m_pTarget->count() == 2; }));

  const auto* pFirst = m_pTarget->event<ToneDetectedEvent>(0);
  ASSERT_NE(nullptr, pFirst);
  EXPECT_EQ(MediaEndpoint::RX_DIRECTION, pFirst->getDirection());
  EXPECT_EQ(18, pFirst->getType());
  EXPECT_EQ(2, pFirst->getNotificationCode());
  EXPECT_EQ(-5, pFirst->getFirstTone());
  EXPECT_EQ(1209, pFirst->getSecondTone());
  // The second report must come second: the queue keeps the order in which the detector spoke.
  const auto* pSecond = m_pTarget->event<ToneDetectedEvent>(1);
  ASSERT_NE(nullptr, pSecond);
  EXPECT_EQ(7, pSecond->getFirstTone());
  EXPECT_TRUE(m_pTarget->allOnEngineThread());

  EXPECT_TRUE(m_detector->stop()); // deletes the proxy
  ASSERT_TRUE(waitFor([this] { return callbackContainer().getIDGenerator().getOutstandingCount() == 0; }));
}

TEST_F(CallbackProxyTest, IdentifierGoesBackOnTheEngineThreadAfterTheEventsPostedBeforeIt) {
  OpStatusCallback* pStatus = opStatusProxy(MediaEndpoint::TX_DIRECTION);
  ASSERT_NE(nullptr, pStatus);
  const uint32_t id = dynamic_cast<PSTNMediaEngineImpl::OpStatusProxy&>(*pStatus).getObjectId();
  // With the engine held, the event and the release both stay queued, so the state between them
  // can be looked at without a race.
  std::shared_ptr<std::promise<void>> gate = holdEngine();
  std::thread device([pStatus] {
    pStatus->opSuccess();
    delete pStatus;
  });
  device.join();
  // Destroyed on the device's thread: the identifier is still out.
  EXPECT_EQ(1u, callbackContainer().getIDGenerator().getOutstandingCount());
  // Nothing has been delivered either: the proxy queued its event instead of calling the target on
  // the device's thread.
  EXPECT_EQ(0u, m_pTarget->count());
  gate->set_value();
  ASSERT_TRUE(waitFor([this] { return callbackContainer().getIDGenerator().getOutstandingCount() == 0; }));
  EXPECT_EQ(1u, m_pTarget->count()); // the release ran behind the event
  EXPECT_FALSE(callbackBound(id));
  // The next proxy reuses the identifier and is bound afresh.
  ToneDetectionCallback* pTones = toneProxy();
  ASSERT_NE(nullptr, pTones);
  // Both kinds of proxy draw identifiers from the same container, so a tone proxy can get the one
  // a status proxy has just given back.
  EXPECT_EQ(id, dynamic_cast<PSTNMediaEngineImpl::ToneDetectionCallbackProxy&>(*pTones).getObjectId());
  EXPECT_TRUE(callbackBound(id));
  // Queues one more release; the first onEngine in TearDown runs behind it.
  delete pTones;
}

TEST_F(CallbackProxyTest, ReportAfterTheTargetIsGoneIsDroppedWithoutFailure) {
  OpStatusCallback* pStatus = opStatusProxy(MediaEndpoint::RX_DIRECTION);
  ASSERT_NE(nullptr, pStatus);
  const uint32_t id = dynamic_cast<PSTNMediaEngineImpl::OpStatusProxy&>(*pStatus).getObjectId();
  // Only the container lets go of the object. The proxy itself lives on and its identifier stays
  // out.
  onEngine([&] { callbackContainer().releaseObject(id); }); // the endpoint let the binding go
  ASSERT_TRUE(m_device->stopPlayback(pStatus));
  EXPECT_TRUE(m_device->completeStop(false)); // queued all the same
  onEngine([] {});                            // everything queued before has run
  EXPECT_EQ(0u, m_pTarget->count());
  // A missing target counts as handled, unlike the refusal in the next test, which makes the task
  // log this line.
  EXPECT_EQ(0u, m_log.count("task PSTNMediaEngineImpl: a method object answered 1"));
}

TEST_F(CallbackProxyTest, RefusedEventIsHandedToTheTasksFailureHandling) {
  m_pTarget->m_bAnswer = false;
  OpStatusCallback* pStatus = opStatusProxy(MediaEndpoint::RX_DIRECTION);
  ASSERT_NE(nullptr, pStatus);
  // True although the target will refuse: the device's thread learns only that the event was
  // queued, and the refusal comes up later on the engine thread.
  EXPECT_TRUE(pStatus->opFailure());
  onEngine([] {});
  EXPECT_EQ(1u, m_pTarget->count());
  EXPECT_EQ(1u, m_log.count("task PSTNMediaEngineImpl: a method object answered 1"));
  delete pStatus;
}

struct RefusalCase {
  const char* name;
  bool unbindEndpoint; // the endpoint's binding is gone
  bool forgetCall;     // the endpoint's call entry is gone
  // The text of the condition that fails, as the assertion reports it; the test counts reports by
  // this text.
  const char* assertion;
};

void PrintTo(const RefusalCase& in_case, std::ostream* out) { *out << in_case.name; }

class RefusedFactoryTest : public CallbackProxyTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedFactoryTest, GivesNullAndReleasesTheNewProxy) {
  const RefusalCase& c = GetParam();
  onEngine([&] {
    // Each case takes away one of the two things bindEndpoint set up, so each refusal is reached
    // alone.
    if (c.unbindEndpoint)
      endpointContainer().releaseObject(m_endpoint.getObjectId());
    if (c.forgetCall)
      PSTNMediaEngineImplInspector::proxyCalls(*m_engine).erase(m_endpoint);
  });
  EXPECT_EQ(nullptr, opStatusProxy(MediaEndpoint::RX_DIRECTION));
  EXPECT_EQ(nullptr, toneProxy());
  // One report from each of the two factories, hence two.
  EXPECT_EQ(2u, Assertion::countReports(c.assertion));
  onEngine([] {}); // the releases queued by the factories have run
  EXPECT_EQ(0u, callbackContainer().getIDGenerator().getOutstandingCount());
  for (uint32_t id = 0; id < 3; ++id)
    EXPECT_FALSE(callbackBound(id)) << id;
  // Each new proxy's release found no call for it.
  std::size_t notFound = 0;
  // Searching from position 0 makes this a test of how the line begins, as the identifier at its
  // end differs.
  for (const EngineTest::LoggedLine& line : m_log.lines())
    notFound += line.message.rfind("PSTNMediaEngineImpl::proxyDtor_i  Call object not found, proxy id = ", 0) == 0;
  EXPECT_EQ(2u, notFound);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedFactoryTest,
    ::testing::Values(RefusalCase{"endpointUnbound", true, false, "! pEvtProcessor.isNull()"},
                      RefusalCase{"callForgotten", false, true, "foundCall != m_proxyCallHash.end()"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(CallbackProxyTest, FactoryLogsTheMapBeforeInsertAndMapsTheProxyToTheCall) {
  OpStatusCallback* pStatus = opStatusProxy(MediaEndpoint::TX_DIRECTION);
  ASSERT_NE(nullptr, pStatus);
  const uint32_t id = dynamic_cast<PSTNMediaEngineImpl::OpStatusProxy&>(*pStatus).getObjectId();
  std::ostringstream line;
  // The size is 1 because the map holds just the endpoint's own entry at that moment; the new
  // proxy is not in it yet.
  line << "PSTNMediaEngineImpl::getInMemoryMediaDeviceCallback m_proxyCallHash before insert, size = 1, proxy id = "
       << id << ", obj container = " << static_cast<const void*>(&callbackContainer());
  EXPECT_EQ(1u, m_log.count(line.str(), LogLevel::Debug));
  onEngine([&] {
    auto it = PSTNMediaEngineImplInspector::proxyCalls(*m_engine).find(ProxyData(&callbackContainer(), id, true));
    ASSERT_NE(PSTNMediaEngineImplInspector::proxyCalls(*m_engine).end(), it);
    // Compares addresses: the proxy must share the endpoint's call, not hold a copy of it.
    EXPECT_EQ(PSTNMediaEngineImplInspector::proxyCalls(*m_engine)[m_endpoint].get(), it->second.get());
  });
  EXPECT_EQ(1, StaticMemAllocator::getLiveCount("PSTNMediaEngineImpl::OpStatusProxy"));
  delete pStatus;
}

TEST_F(CallbackProxyTest, EventsAndProxiesUseTheirTags) {
  OpStatusCallback* pStatus = opStatusProxy(MediaEndpoint::RX_DIRECTION);
  ToneDetectionCallback* pTones = toneProxy();
  ASSERT_NE(nullptr, pStatus);
  ASSERT_NE(nullptr, pTones);
  EXPECT_EQ(1, StaticMemAllocator::getLiveCount("ToneDetectionCallbackProxy"));
  // Keeps the queued objects alive while they are counted; without the gate the engine could run
  // and free them first.
  std::shared_ptr<std::promise<void>> gate = holdEngine();
  pStatus->opSuccess();
  pTones->toneDetected(1, 2);
  // One method object for each report, whatever the kind of event it carries.
  EXPECT_EQ(2, StaticMemAllocator::getLiveCount("EventProcessorProxy<>::Event_MO"));
  EXPECT_EQ(1, StaticMemAllocator::getLiveCount("EventWithDir"));
  EXPECT_EQ(1, StaticMemAllocator::getLiveCount("ToneDetectedEvent"));
  delete pStatus;
  delete pTones;
  // The proxies are gone, but each left a method object that will give its identifier back on the
  // engine thread.
  EXPECT_EQ(2, StaticMemAllocator::getLiveCount("PSTNMediaEngineImpl::SameThreadProxyDtor_MO"));
  gate->set_value();
  ASSERT_TRUE(waitFor([this] { return m_pTarget->count() == 2; }));
  // The target keeps clones, made with the same tags.
  EXPECT_EQ(1, StaticMemAllocator::getLiveCount("EventWithDir"));
  EXPECT_EQ(1, StaticMemAllocator::getLiveCount("ToneDetectedEvent"));
  ASSERT_TRUE(waitFor([this] { return callbackContainer().getIDGenerator().getOutstandingCount() == 0; }));
}

} // namespace
