// The engine task seen from inside the plug-in: its device getters, its
// peer-data routing and its configuration.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <quorvel/MediaEngineEndpoint.h>

#include "EngineInspector.h"
#include "EngineTestSupport.h"
#include "GatewayHost.h"
#include "PSTNMediaEngineImpl.h"
#include "PSTNMediaEptSM.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEngine.h"

using namespace Quorvel;
using EngineTest::FakeMediaDeviceFactory;
using EngineTest::LogCapture;

namespace {

// Calls the engine's methods directly on the test thread and does not start the engine, so results
// are there when a call returns and nothing has to be waited for. Each test gets a new engine with
// a fake device factory, and TearDown() checks that the engine left nothing behind.
class EngineTaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    GlobalConfig::getInstance();
    MediaEngineImplNoT::getTaskHandle();
    // These counts belong to the class, not to an engine, so they would otherwise carry over from
    // earlier tests.
    MediaEngineImplNoT::resetCounts();
    Assertion::clearReports();
    m_tags = std::make_unique<EngineTest::TagSnapshot>();
    m_engine = std::make_unique<PSTNMediaEngineImpl>();
    m_factory = new FakeMediaDeviceFactory;
    // From here on the engine's handle keeps the factory alive. The fixture has only a plain
    // pointer, which is not to be used once the engine is reset.
    m_engine->m_pMediaDevFactory = m_factory;
  }
  void TearDown() override {
    // Destroyed before the checks, so that whatever the engine still held is not taken for a
    // leftover.
    m_engine.reset();
    EXPECT_EQ(0, EngineTest::Companion::s_live.load());
    EXPECT_TRUE(m_tags->differences().empty());
  }

  LogCapture m_log;
  std::unique_ptr<EngineTest::TagSnapshot> m_tags;
  std::unique_ptr<PSTNMediaEngineImpl> m_engine;
  FakeMediaDeviceFactory* m_factory = nullptr;
  MediaEndpointConfig m_config;
};

// An Object that is neither of the two device classes, so narrowing a handle to it gives null.
class OtherDevice : public Object {};

struct DeviceCase {
  const char* name;
  int kind;
  int result;
  // A function rather than an object, so that each case makes its device when the factory is asked
  // and no device exists while the table is built.
  std::function<Object*()> device;
  bool expectDevice;
  // Null when the case expects no error line; the same holds for the assertion text below.
  const char* errorLine;
  const char* assertion;
};

void PrintTo(const DeviceCase& in_case, std::ostream* out) { *out << in_case.name; }

class DeviceGetterTest : public EngineTaskTest, public ::testing::WithParamInterface<DeviceCase> {};

// Separates two kinds of failure. A result that means refusal gives an error line and no device,
// even if the factory supplied one. An accepted result without a usable device gives an assertion
// report instead.
TEST_P(DeviceGetterTest, ReadsTheFactoryResultAndNarrowsTheHandle) {
  const DeviceCase& c = GetParam();
  m_factory->setAnswer(c.kind, FakeMediaDeviceFactory::Answer{c.result, c.device});
  bool gotDevice = false;
  if (c.kind == CTBUS_MEDIA_DEVICE)
    gotDevice = !m_engine->getCTBusMediaDevice(m_config).isNull();
  else
    gotDevice = !m_engine->getInMemoryMediaDevice(m_config).isNull();
  EXPECT_EQ(c.expectDevice, gotDevice);
  // Has to be fatal: it also guarantees that the list read by index in the next line is not empty.
  ASSERT_EQ(std::vector<int>{c.kind}, m_factory->acquiredKinds());
  EXPECT_EQ(&m_config, m_factory->configsSeen()[0]); // passed on unchanged
  // Both lines are checked in every case, the expected one for 1 and the other for 0, so a message
  // about the wrong kind of device fails too.
  for (const char* line : {"failed to get CTBusMediaDevice from the factory",
                           "failed to get InMemoryMediaDevice from the factory"})
    EXPECT_EQ(c.errorLine && std::string(c.errorLine) == line ? 1u : 0u, m_log.count(line, LogLevel::Error)) << line;
  for (const char* text : {"! hCTBusDev.isNull()", "! hInMemDev.isNull()"})
    EXPECT_EQ(c.assertion && std::string(c.assertion) == text ? 1u : 0u, Assertion::countReports(text)) << text;
  // The untyped handle is gone with the getter; a returned one went with the
  // statement above.
  EXPECT_EQ(0, EngineTest::Companion::s_live.load());
}

Object* busDevice() { return new EngineTest::FakeCTBusDevice; }
Object* inMemoryDevice() { return new EngineTest::FakeInMemoryDevice; }
Object* otherDevice() { return new OtherDevice; }
Object* noDevice() { return nullptr; }

// The two getters read the result differently. For the bus device 1 is a refusal while 0 and 2 are
// accepted, so 2 with a device succeeds and 2 without one is reported. For the in-memory device 2
// is a refusal.
INSTANTIATE_TEST_SUITE_P(
    Results, DeviceGetterTest,
    ::testing::Values(
        DeviceCase{"busAcquired", CTBUS_MEDIA_DEVICE, 0, busDevice, true, nullptr, nullptr},
        DeviceCase{"busResultOne", CTBUS_MEDIA_DEVICE, 1, busDevice, false,
                   "failed to get CTBusMediaDevice from the factory", nullptr},
        DeviceCase{"busResultTwoEmpty", CTBUS_MEDIA_DEVICE, 2, noDevice, false, nullptr, "! hCTBusDev.isNull()"},
        DeviceCase{"busResultTwoWithDevice", CTBUS_MEDIA_DEVICE, 2, busDevice, true, nullptr, nullptr},
        DeviceCase{"busWrongClass", CTBUS_MEDIA_DEVICE, 0, otherDevice, false, nullptr, "! hCTBusDev.isNull()"},
        DeviceCase{"inMemoryAcquired", IN_MEMORY_MEDIA_DEVICE, 0, inMemoryDevice, true, nullptr, nullptr},
        DeviceCase{"inMemoryResultTwo", IN_MEMORY_MEDIA_DEVICE, 2, inMemoryDevice, false,
                   "failed to get InMemoryMediaDevice from the factory", nullptr},
        DeviceCase{"inMemoryResultZeroEmpty", IN_MEMORY_MEDIA_DEVICE, 0, noDevice, false, nullptr,
                   "! hInMemDev.isNull()"},
        DeviceCase{"inMemoryWrongClass", IN_MEMORY_MEDIA_DEVICE, 0, busDevice, false, nullptr,
                   "! hInMemDev.isNull()"}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// The companion lives exactly as long as the device handle: one while it is held, none after
// setNull().
TEST_F(EngineTaskTest, AcquiredDeviceKeepsItsCompanionForAsLongAsItIsHeld) {
  m_factory->setAnswer(CTBUS_MEDIA_DEVICE, FakeMediaDeviceFactory::Answer{0, busDevice});
  MediaDeviceHandle<CTBusMediaDevice> bus = m_engine->getCTBusMediaDevice(m_config);
  ASSERT_FALSE(bus.isNull());
  EXPECT_EQ(1, EngineTest::Companion::s_live.load());
  unsigned timeslot = 0;
  EXPECT_TRUE(bus->getRxTimeslot(timeslot));
  EXPECT_EQ(7u, timeslot);
  bus.setNull();
  EXPECT_EQ(0, EngineTest::Companion::s_live.load());
}

// The test keeps its own shared pointers, so the fakes can still be questioned after the engine's
// handles are gone. What ends with a handle is the lease, seen in heldCount() going from 1 back to
// 0.
TEST_F(EngineTaskTest, SharedFakesAreLeasedPerAcquisitionAndLetGoWithTheHandle) {
  auto first = std::make_shared<EngineTest::FakeCTBusDevice>(11);
  auto second = std::make_shared<EngineTest::FakeCTBusDevice>(12);
  m_factory->handOut(std::vector<std::shared_ptr<EngineTest::FakeCTBusDevice>>{first, second});
  // Makes this fake answer its listen calls with false. The attempt is still recorded, while
  // listeningTo() stays at -1.
  second->refuse("listen");
  MediaDeviceHandle<CTBusMediaDevice> a = m_engine->getCTBusMediaDevice(m_config);
  MediaDeviceHandle<CTBusMediaDevice> b = m_engine->getCTBusMediaDevice(m_config);
  ASSERT_FALSE(a.isNull());
  ASSERT_FALSE(b.isNull());
  EXPECT_EQ(1, first->heldCount());
  EXPECT_EQ(1, second->heldCount());
  EXPECT_TRUE(a->listen(12));
  EXPECT_FALSE(b->listen(11));
  EXPECT_EQ(12, first->listeningTo());
  EXPECT_EQ(-1, second->listeningTo());
  EXPECT_EQ((std::vector<std::string>{"listen 11"}), second->calls());
  a.setNull();
  b.setNull();
  EXPECT_EQ(0, first->heldCount());
  EXPECT_EQ(0, second->heldCount());
  EXPECT_EQ(0, EngineTest::Companion::s_live.load());
}

// An endpoint of this engine's kind: takes MediaPeerData.
class PeerDataEndpoint : public MediaEngineEndpoint<MediaPeerData> {
public:
  const char* getName() const override { return "peer-data"; }
  MediaEndpointSpec* getHeldPtr() const override { return nullptr; }
  bool stop(Direction) override { return true; }
  int getCapacity(Direction) override { return 1; }
  bool sendPeerData(Direction in_direction, const MediaPeerData& in_peerData) override {
    m_direction = in_direction;
    // Keeps the address and not a copy, so that the test can check that the very same object
    // arrived. Valid only as long as the caller's object.
    m_pReceived = &in_peerData;
    return m_answer;
  }
  Direction m_direction = UNSPECIFIED_DIRECTION;
  const MediaPeerData* m_pReceived = nullptr;
  // Returned by sendPeerData(), so a test can see whether the engine passes the endpoint's answer
  // on.
  bool m_answer = true;
};

// An engine endpoint of another kind.
class ForeignEndpoint : public MediaEngineEndpointNoT {
public:
  const char* getName() const override { return "foreign"; }
  MediaEndpointSpec* getHeldPtr() const override { return nullptr; }
  bool stop(Direction) override { return true; }
  int getCapacity(Direction) override { return 1; }
};

TEST_F(EngineTaskTest, PeerDataGoesToEndpointsOfThisEngineKindOnly) {
  CTBusPeerData peerData(12);
  PeerDataEndpoint endpoint;
  EXPECT_TRUE(m_engine->sendPeerData(&endpoint, MediaEndpoint::TX_DIRECTION, &peerData));
  EXPECT_EQ(&peerData, endpoint.m_pReceived);
  EXPECT_EQ(MediaEndpoint::TX_DIRECTION, endpoint.m_direction);
  // A refusal by the endpoint itself comes back as false without a report.
  endpoint.m_answer = false;
  EXPECT_FALSE(m_engine->sendPeerData(&endpoint, MediaEndpoint::TX_DIRECTION, &peerData));

  ForeignEndpoint foreign;
  EXPECT_FALSE(m_engine->sendPeerData(&foreign, MediaEndpoint::RX_DIRECTION, &peerData));
  EXPECT_FALSE(m_engine->sendPeerData(nullptr, MediaEndpoint::RX_DIRECTION, &peerData));
  // One report for the foreign endpoint and one for the null pointer: both end up as a null
  // pointer after the cast.
  EXPECT_EQ(2u, Assertion::countReports("pEndpoint != 0"));
}

// With no peer data there is nothing to deliver, which counts as success: the call returns true
// and the endpoint is not called.
TEST_F(EngineTaskTest, NullPeerDataIsAcceptedWithADebugLineAndNoTypeLine) {
  PeerDataEndpoint endpoint;
  EXPECT_TRUE(m_engine->sendPeerData(&endpoint, MediaEndpoint::RX_DIRECTION, nullptr));
  EXPECT_EQ(nullptr, endpoint.m_pReceived);
  EXPECT_EQ(1u, m_log.count("dynamic_cast failed, no sending peer data to endpoint. Endpoint probably not interested "
                            "in this type of peer data",
                            LogLevel::Debug));
  // Counted by prefix, because the type name that follows depends on the compiler.
  std::size_t endpointTypeLines = 0;
  for (const EngineTest::LoggedLine& line : m_log.lines()) {
    EXPECT_EQ(std::string::npos, line.message.find("typeid(in_peerData).name()="));
    endpointTypeLines += line.message.rfind("typeid(in_engineEndpoint).name()=", 0) == 0;
  }
  EXPECT_EQ(1u, endpointTypeLines);
}

TEST_F(EngineTaskTest, ConfigureKeepsTheGlobalConfigurationWhenRefused) {
  TSHandle<GlobalConfig> global = GlobalConfig::getInstance();
  // Compared as the base class, the type in which the engine holds its configuration.
  EXPECT_EQ(static_cast<ROConfiguration*>(global.get()), m_engine->getEngineConfiguration().get());

  EXPECT_FALSE(m_engine->configure(EngineTest::GatewayHost::refusedConfiguration()));
  EXPECT_EQ(static_cast<ROConfiguration*>(global.get()), m_engine->getEngineConfiguration().get());

  TSHandle<ROConfiguration> gateway = EngineTest::GatewayHost::acceptedConfiguration();
  ASSERT_TRUE(m_engine->configure(gateway));
  EXPECT_EQ(gateway.get(), m_engine->getEngineConfiguration().get());
  EXPECT_EQ(gateway.get(), m_engine->getConfiguration().get()); // the task's own copy
  // Three holders: the test's own handle, the engine's and the task's.
  EXPECT_EQ(3u, gateway.useCount());

  // The engine's own handle object: accepted, nothing changes.
  EXPECT_TRUE(m_engine->configure(m_engine->getEngineConfiguration()));
  EXPECT_EQ(3u, gateway.useCount());
}

TEST_F(EngineTaskTest, ANeverStartedEngineGoesWithoutTouchingTheSharedMediaTask) {
  CountedObjPtr<ToneDetectorFactory, TSReferenceCount> tones(new EngineTest::FakeToneDetectorFactory);
  m_engine->m_pToneDetectorFactory = tones;
  // Held by the test and the engine; after the reset below only the test's handle is left.
  EXPECT_EQ(2u, tones.useCount());
  // One container each for the endpoint, in-memory device and callback proxies.
  EXPECT_EQ(3u, PSTNMediaEngineImplInspector::pool(*m_engine).getContainerCount());
  EXPECT_EQ("PSTNMediaEngineImpl", m_engine->getTaskName());
  // Done here and not left to TearDown(), so that the effects of the destructor can be checked.
  // The second reset there finds an empty pointer and does nothing.
  m_engine.reset();
  EXPECT_EQ(1u, tones.useCount());
  // SetUp() cleared both counts, so zero means that this engine neither started the shared media
  // task nor stopped it.
  EXPECT_EQ(0u, MediaEngineImplNoT::getStartCount());
  EXPECT_EQ(0u, MediaEngineImplNoT::getStopCount());
  EXPECT_EQ(1u, m_log.count("ENTER: PSTNMediaEngineImpl dtor", LogLevel::Trace));
  EXPECT_EQ(1u, m_log.count("ENTER: TaskObjectPool<T>::~TaskObjectPool", LogLevel::Trace));
}

} // namespace
