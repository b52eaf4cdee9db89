// The gateway's view: the plug-in loaded with dlopen, LoadMethod, the engine's
// life from configuration to deletion.

#include <gtest/gtest.h>

#include <log4cplus/logger.h>

#include <atomic>
#include <memory>

#include "EngineTestSupport.h"
#include "GatewayHost.h"
#include "PluginFixture.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/thread/Task.h"

using namespace Quorvel;
using EngineTest::GatewayHost;
using EngineTest::LogCapture;
using EngineTest::waitFor;

namespace {

// Drives the plug-in as its host would: load it, obtain a configured engine, hand over the
// factories, start the engine, end it and delete it. The engine works on its own thread and uses
// one media task shared by the whole process. The tests therefore wait for a state or report first
// and then read start and stop counts, log lines and assertion reports. An engine that was loaded
// belongs to the test, which must delete it before the fixture compares live blocks.
const char* const DllLogger = "kestralon.media.PSTNMediaEngineDLL";
const char* const EngineLogger = "kestralon.media.PSTNMediaEngineImpl";

class CountingFactory : public EngineTest::FakeMediaDeviceFactory {
public:
  // A null pointer means that nobody wants to know when the factory goes.
  explicit CountingFactory(std::atomic<bool>* out_pDestroyed = nullptr) : m_pDestroyed(out_pDestroyed) {}
  ~CountingFactory() override {
    if (m_pDestroyed)
      *m_pDestroyed = true;
  }

private:
  // Not owned. The flag must outlive the last reference to the factory, which may be the engine's.
  std::atomic<bool>* m_pDestroyed;
};

class PluginTest : public EngineTest::PluginFixture {};

TEST_F(PluginTest, LoadingThePluginCreatesItsFiveLoggers) {
  // No engine is made here, so loading alone must create the loggers. exists() only looks a name
  // up, whereas getInstance() would create the logger and hide a missing one.
  for (const char* name : {"kestralon.media.PSTNMediaEngineDLL", "kestralon.media.PSTNMediaEngine",
                           "kestralon.media.PSTNMediaEngineImpl", "kestralon.media.PSTNMediaEngineImpl.Call",
                           "kestralon.media.PSTNMediaEptSM"})
    EXPECT_TRUE(log4cplus::Logger::exists(name)) << name;
}

struct LoadCase {
  const char* name;
  // A function, so that the configuration is made inside the test, after the fixture's snapshot of
  // live blocks.
  std::function<TSHandle<ROConfiguration>()> config;
  const char* errorLine; // nullptr: accepted
};

void PrintTo(const LoadCase& in_case, std::ostream* out) { *out << in_case.name; }

// PluginTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LoadMethodTest : public PluginTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadMethodTest, AnswersZeroAndFillsTheSlotOnlyOnSuccess) {
  const LoadCase& c = GetParam();
  GatewayHost::LoadResult r = m_host.load(c.config());
  // The result is 0 for failures too, so a caller has to look at the engine pointer to learn
  // whether loading worked.
  EXPECT_EQ(0, r.result);
  if (!c.errorLine) {
    ASSERT_NE(nullptr, r.engine);
    EXPECT_EQ(0u, m_log.countFrom(DllLogger, "failed to configure PSTNMediaEngine"));
    delete r.engine;
  } else {
    EXPECT_EQ(nullptr, r.engine);
    EXPECT_EQ(1u, m_log.countFrom(DllLogger, c.errorLine, LogLevel::Error)) << c.errorLine;
    for (const EngineTest::LoggedLine& line : m_log.lines())
      if (line.logger == DllLogger) { // every line names its source
        EXPECT_NE(std::string::npos, line.file.find("PSTNMediaEngineDLL.cpp"));
        EXPECT_GT(line.line, 0);
      }
    // The engine that was made is gone again, its task with it.
    EXPECT_EQ(1u, m_log.countFrom(EngineLogger, "EXIT: PSTNMediaEngineImpl dtor", LogLevel::Trace));
  }
  // Loading only configures; the shared media task must not have been asked to start.
  EXPECT_EQ(0u, MediaEngineImplNoT::getStartCount());
}

// The three throwing cases differ in what is thrown and so in the expected log line. In each of
// them the exception must stay inside the plug-in, and the caller still gets 0 and a null engine.
INSTANTIATE_TEST_SUITE_P(
    Configurations, LoadMethodTest,
    ::testing::Values(
        LoadCase{"accepted", [] { return GatewayHost::acceptedConfiguration(); }, nullptr},
        LoadCase{"refused", [] { return GatewayHost::refusedConfiguration(); }, "failed to configure PSTNMediaEngine"},
        LoadCase{"null", [] { return TSHandle<ROConfiguration>(); }, "failed to configure PSTNMediaEngine"},
        LoadCase{"throwsQuorvelException",
                 [] {
                   return TSHandle<ROConfiguration>(
                       new EngineTest::ThrowingConfiguration(EngineTest::ThrowingConfiguration::QUORVEL_EXCEPTION));
                 },
                 "configuration unreadable: kestralon.thread.PSTNMediaEngineImpl.enabled"},
        LoadCase{"throwsStdException",
                 [] {
                   return TSHandle<ROConfiguration>(
                       new EngineTest::ThrowingConfiguration(EngineTest::ThrowingConfiguration::STD_EXCEPTION));
                 },
                 "exception while loading PSTNMediaEngine: configuration store went away"},
        LoadCase{"throwsAnythingElse",
                 [] {
                   return TSHandle<ROConfiguration>(
                       new EngineTest::ThrowingConfiguration(EngineTest::ThrowingConfiguration::INT));
                 },
                 "unknown exception while loading PSTNMediaEngine"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(PluginTest, RefusedConfigurationLogsNothingWhenErrorsAreOff) {
  log4cplus::Logger dll = log4cplus::Logger::getInstance(DllLogger);
  // The logger is process-wide, so its level is restored right after the load; left at Fatal it
  // would swallow the error lines that other tests count. NOT_SET makes it inherit its level
  // again.
  dll.setLogLevel(LogLevel::Fatal);
  GatewayHost::LoadResult r = m_host.load(GatewayHost::refusedConfiguration());
  dll.setLogLevel(log4cplus::NOT_SET_LOG_LEVEL);
  EXPECT_EQ(0, r.result);
  EXPECT_EQ(nullptr, r.engine);
  EXPECT_EQ(0u, m_log.countFrom(DllLogger, "failed to configure PSTNMediaEngine"));
}

TEST_F(PluginTest, StartWithoutDeviceFactoryAssertsOnTheEngineThreadAndStopsItself) {
  MediaEngine* engine = loadAccepted();
  ASSERT_NE(nullptr, engine);
  ASSERT_TRUE(engine->start());
  // The assertion is raised on the engine's thread, some time after start() has answered true, so
  // it has to be waited for.
  ASSERT_TRUE(waitFor([] { return Assertion::countReports("! m_pMediaDevFactory.isNull()") == 1; }));
  EXPECT_TRUE(engine->waitUntilDone()); // ends by itself
  // The engine gave up over the missing factory before it asked the shared media task to start.
  EXPECT_EQ(0u, MediaEngineImplNoT::getStartCount());
  const std::vector<Assertion::Report> reports = Assertion::getReports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(EngineLogger, reports[0].loggerName);
  EXPECT_EQ(1u, m_log.countFrom(EngineLogger, "Assertion failed: ! m_pMediaDevFactory.isNull()", LogLevel::Error));
  delete engine;
}

TEST_F(PluginTest, SharedMediaTaskRefusingToStartIsLoggedAndStopsTheEngine) {
  MediaEngine* engine = loadAccepted();
  ASSERT_NE(nullptr, engine);
  // With a factory in place the engine gets past its factory check and as far as starting the
  // shared media task.
  m_host.setMediaDeviceFactory(engine, MediaDeviceFactoryPtr(new CountingFactory));
  MediaEngineImplNoT::setRefuseStart(true);
  ASSERT_TRUE(engine->start());
  EXPECT_TRUE(engine->waitUntilDone());
  // A refused attempt counts as a start as well.
  EXPECT_EQ(1u, MediaEngineImplNoT::getStartCount());
  EXPECT_EQ(1u, m_log.countFrom(EngineLogger, "the shared media task refused to start: PSTNMediaEngineImpl stops",
                                LogLevel::Error));
  EXPECT_EQ(0u, Assertion::countReports("! m_pMediaDevFactory.isNull()"));
  delete engine;
}

TEST_F(PluginTest, StartThenStopRunsAndStopsTheSharedMediaTask) {
  std::atomic<bool> factoryGone{false};
  MediaEngine* engine = loadAccepted();
  ASSERT_NE(nullptr, engine);
  {
    // The inner scope ends the test's own references, so from then on the factory lives only as
    // long as the engine holds it.
    MediaDeviceFactoryPtr factory(new CountingFactory(&factoryGone));
    m_host.setMediaDeviceFactory(engine, factory);
    m_host.setToneDetectorFactory(engine, ToneDetectorFactoryPtr(new EngineTest::FakeToneDetectorFactory));
    EXPECT_EQ(2u, factory.useCount()); // shared with the engine
  }
  ASSERT_TRUE(engine->start());
  ASSERT_TRUE(waitFor([] { return sharedState() == Task::STATE_STARTED; }));
  EXPECT_EQ(1u, MediaEngineImplNoT::getStartCount());

  ASSERT_TRUE(engine->stop());
  EXPECT_TRUE(engine->waitUntilDone());
  // The engine thread stopped the shared media task and waited for it.
  EXPECT_EQ(1u, MediaEngineImplNoT::getStopCount());
  EXPECT_EQ(Task::STATE_STOPPED, sharedState());
  EXPECT_EQ(1u, m_log.countFrom(EngineLogger, "ENTER: PSTNMediaEngineImpl::handleMOCallStop", LogLevel::Trace));
  EXPECT_EQ(0u, Assertion::getReports().size());
  // A stopped engine refuses further stops.
  EXPECT_FALSE(engine->stop());

  // Stopping keeps the factory; it takes the deletion of the engine to release it.
  EXPECT_FALSE(factoryGone.load());
  delete engine;
  EXPECT_TRUE(factoryGone.load());
  EXPECT_EQ(0u, m_log.countFrom(EngineLogger, "PSTNMediaEngineImpl deleted while its thread ran: the thread was killed"));
}

TEST_F(PluginTest, KillEndsTheEngineThreadWithoutTouchingTheSharedMediaTask) {
  MediaEngine* engine = loadAccepted();
  ASSERT_NE(nullptr, engine);
  m_host.setMediaDeviceFactory(engine, MediaDeviceFactoryPtr(new CountingFactory));
  ASSERT_TRUE(engine->start());
  ASSERT_TRUE(waitFor([] { return sharedState() == Task::STATE_STARTED; }));
  ASSERT_TRUE(engine->kill());
  EXPECT_TRUE(engine->waitUntilDone());
  // Unlike a stop, a kill does not pass through the engine's stop handling, so the shared media
  // task keeps running. The fixture's TearDown ends it.
  EXPECT_EQ(0u, MediaEngineImplNoT::getStopCount());
  EXPECT_EQ(Task::STATE_STARTED, sharedState());
  delete engine;
  EXPECT_EQ(Task::STATE_STARTED, sharedState());
}

TEST_F(PluginTest, DeletingARunningEngineEndsItsThreadFirst) {
  MediaEngine* engine = loadAccepted();
  ASSERT_NE(nullptr, engine);
  m_host.setMediaDeviceFactory(engine, MediaDeviceFactoryPtr(new CountingFactory));
  ASSERT_TRUE(engine->start());
  ASSERT_TRUE(waitFor([] { return sharedState() == Task::STATE_STARTED; }));
  delete engine; // no stop, no wait
  EXPECT_EQ(1u, m_log.countFrom(EngineLogger, "PSTNMediaEngineImpl deleted while its thread ran: the thread was killed",
                                LogLevel::Warn));
  // Deleting leaves the shared media task alone.
  EXPECT_EQ(0u, MediaEngineImplNoT::getStopCount());
  EXPECT_EQ(Task::STATE_STARTED, sharedState());
}

TEST_F(PluginTest, AnEngineThatStoppedItselfCanBeDeletedWithoutWaiting) {
  MediaEngine* engine = loadAccepted();
  ASSERT_NE(nullptr, engine);
  ASSERT_TRUE(engine->start());
  // The report appears while the engine's thread is still on its way out, so the deletion that
  // follows may meet that thread at any point of its ending.
  ASSERT_TRUE(waitFor([] { return Assertion::countReports("! m_pMediaDevFactory.isNull()") == 1; }));
  delete engine; // its thread may still be ending: it is joined first
  EXPECT_EQ(1u, m_log.countFrom(EngineLogger, "EXIT: PSTNMediaEngineImpl dtor", LogLevel::Trace));
  EXPECT_EQ(0u, MediaEngineImplNoT::getStartCount());
}

TEST_F(PluginTest, ANewFactoryReleasesTheEnginesHoldOnTheOldOne) {
  MediaEngine* engine = loadAccepted();
  ASSERT_NE(nullptr, engine);
  // Declared before the pointer, so it is still alive when the factory's destructor writes to it
  // at the end of the test.
  std::atomic<bool> firstGone{false};
  MediaDeviceFactoryPtr first(new CountingFactory(&firstGone));
  m_host.setMediaDeviceFactory(engine, first);
  // Two holders, the test and the engine; replacing the factory must bring this down to 1.
  EXPECT_EQ(2u, first.useCount());
  m_host.setMediaDeviceFactory(engine, MediaDeviceFactoryPtr(new CountingFactory));
  EXPECT_EQ(1u, first.useCount());
  delete engine;
  // The test's own pointer still holds the first factory, so deleting the engine must not destroy
  // it.
  EXPECT_FALSE(firstGone.load());
}

} // namespace
