#pragma once

// The gateway's view of the plug-in, shared by the tests that load it: the
// process-wide handles made before the snapshot of live blocks, and every
// tagged block back once a test is done.

#include <gtest/gtest.h>

#include <memory>

#include "EngineTestSupport.h"
#include "GatewayHost.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/thread/Task.h"

namespace EngineTest {

class PluginFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_host.isLoaded()) << m_host.getError();
    // The process-wide handles exist before the snapshot of live blocks.
    Quorvel::GlobalConfig::getInstance();
    Quorvel::MediaEngineImplNoT::getTaskHandle();
    Quorvel::MediaEngineImplNoT::setRefuseStart(false);
    Quorvel::MediaEngineImplNoT::resetCounts();
    Quorvel::Assertion::clearReports();
    m_tags = std::make_unique<EngineTest::TagSnapshot>();
  }

  void TearDown() override {
    // Whatever a test left running of the shared media task ends here.
    Quorvel::CountedObjPtr<Quorvel::ManageableTask, Quorvel::TSReferenceCount> shared =
        Quorvel::MediaEngineImplNoT::getTaskHandle();
    shared->stop();
    shared->waitUntilDone();
    Quorvel::MediaEngineImplNoT::setRefuseStart(false);
    EXPECT_EQ(0, Companion::s_live.load());
    EXPECT_TRUE(m_tags->differences().empty()) << m_tags->describeDifferences();
  }

  Quorvel::MediaEngine* loadAccepted() {
    GatewayHost::LoadResult r = m_host.load(GatewayHost::acceptedConfiguration());
    EXPECT_EQ(0, r.result);
    EXPECT_NE(nullptr, r.engine);
    return r.engine;
  }

  static Quorvel::Task::State sharedState() {
    return Quorvel::MediaEngineImplNoT::getTaskHandle()->getTaskState();
  }

  LogCapture m_log;
  GatewayHost m_host;
  std::unique_ptr<EngineTest::TagSnapshot> m_tags;
};

} // namespace EngineTest
