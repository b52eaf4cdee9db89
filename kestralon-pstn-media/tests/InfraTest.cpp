// The infrastructure pieces that the engine's later parts build on:
// configuration values, logging identifiers, assertions and the guards of the
// state-machine base.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "EngineTestSupport.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/Configuration.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/infra/StateMachineNoT.h"
#include "kestralon/infra/StaticMemAllocator.h"

using namespace Quorvel;

namespace {

// The map and ParameterValue must own their text, since a caller may reuse or free its buffer as
// soon as the call returns.
TEST(ParameterMap, KeepsDeepCopiesOfText) {
  char buffer[] = "first";
  ParameterHashMap map;
  ASSERT_TRUE(map.setStringParameter("name", buffer));
  // Changing the buffer after the store tells a copy from a kept pointer, which would read back
  // "Xirst".
  buffer[0] = 'X';
  std::string value;
  ASSERT_TRUE(map.getStringParameter("name", value));
  EXPECT_EQ("first", value);

  ParameterValue original = ParameterValue::ofString("text");
  ParameterValue copy(original);
  // The original changes type only after the copy is made, so the copy passes only if its text
  // doesn't depend on what the original now holds.
  original = ParameterValue::ofInt(5);
  EXPECT_STREQ("text", copy.getString());

  int number = 0;
  EXPECT_FALSE(map.getIntParameter("name", number)); // a text is no int
  EXPECT_FALSE(map.parameterDefined("missing"));
  std::ostringstream text;
  map.write(text);
  EXPECT_EQ("{name=\"first\"}", text.str());
}

// callStart both sets the call identifier and logs a line of its own, so two macro calls give
// three lines. Identifiers add up in the order given, stand before " : ", and once cleared leave
// the message without a prefix.
TEST(Loggers, CallLoggerPrefixesItsIdentifiersAndTheLineKeepsItsSource) {
  EngineTest::LogCapture log;
  CallLogger logger{Logger("kestralon.test.CallLogger")};
  logger.callStart("call-7");
  logger.addLoggingId("ept-id=2");
  QUORVEL_LOG_WARN(logger, "something " << 42);
  logger.clearLoggingIds();
  QUORVEL_LOG_WARN(logger, "plain");
  const std::vector<EngineTest::LoggedLine> lines = log.lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("call-id=call-7 : call start", lines[0].message);
  EXPECT_EQ("call-id=call-7 ept-id=2 : something 42", lines[1].message);
  EXPECT_EQ("plain", lines[2].message);
  // Searched for as a part because __FILE__ may carry a path; the file is this one only if the
  // macro takes it where it is used.
  EXPECT_NE(std::string::npos, lines[1].file.find("InfraTest.cpp"));
  EXPECT_EQ(LogLevel::Warn, lines[1].level);
}

TEST(Loggers, MessagesAreBuiltOnlyWhenTheLevelIsOn) {
  EngineTest::LogCapture log(LogLevel::Error);
  const Logger logger("kestralon.test.Lazy");
  int built = 0;
  // Counts how often the message expression is evaluated: the debug call, below the captured Error
  // level, must leave it at 0, and the error call must bring it to 1.
  auto build = [&built] {
    ++built;
    return "text";
  };
  QUORVEL_LOG_DEBUG(logger, build());
  EXPECT_EQ(0, built);
  QUORVEL_LOG_ERROR(logger, build());
  EXPECT_EQ(1, built);
  EXPECT_EQ(1u, logger.getChainedNumAppender());
}

TEST(AssertionReports, GoToTheGivenLoggerOrTheAssertionLoggerAndAreKept) {
  EngineTest::LogCapture log;
  // Reports outlive the test that caused them, so they are cleared before counting and again at
  // the end.
  Assertion::clearReports();
  const Logger logger("kestralon.test.Asserting");
  Assertion(true, "holds", &logger, __FILE__, __LINE__);
  Assertion(false, "x != 0", &logger, __FILE__, __LINE__);
  Assertion(false, "y != 0", nullptr, __FILE__, __LINE__);
  const std::vector<Assertion::Report> reports = Assertion::getReports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ("kestralon.test.Asserting", reports[0].loggerName);
  EXPECT_EQ("kestralon.infra.Assertion", reports[1].loggerName);
  EXPECT_EQ(1u, log.countFrom("kestralon.test.Asserting", "Assertion failed: x != 0", LogLevel::Error));
  EXPECT_EQ(1u, log.countFrom("kestralon.infra.Assertion", "Assertion failed: y != 0", LogLevel::Error));
  Assertion::clearReports();
}

class Machine : public StateMachineNoT {};

// A guard that finds its flag already set reports it, and on leaving puts back the value it found
// rather than clearing it.
TEST(StateMachineGuards, ReportNestedUseAndRestoreTheFlags) {
  Assertion::clearReports();
  Machine machine;
  EXPECT_STREQ("StateMachineNoTUndefStateName", StateMachineNoT::getUndefStateName());
  EXPECT_EQ(StateMachineNoT::getUndefStateName(), machine.getInitialStateName());
  {
    RecursivityGuard outer(machine, nullptr);
    EXPECT_TRUE(machine.isProcessing());
    {
      RecursivityGuard inner(machine, nullptr);
      ScratchMemberGuard scratch(machine, nullptr);
      ScratchMemberGuard nested(machine, nullptr);
      // A flag of the owner's own is guarded apart from the scratch name.
      bool ownFlag = false;
      {
        ScratchMemberGuard own(machine, ownFlag, nullptr);
        EXPECT_TRUE(ownFlag);
        ScratchMemberGuard ownNested(machine, ownFlag, nullptr);
      }
      EXPECT_FALSE(ownFlag);
    }
    // The inner guard found the flag set and so leaves it set; the scratch flag was clear before
    // its outer guard and is clear again.
    EXPECT_TRUE(machine.isProcessing());
    EXPECT_FALSE(machine.isStateNameInUse());
  }
  EXPECT_FALSE(machine.isProcessing());
  // One report for each nested guard: inner, nested and ownNested. The condition text tells which
  // flag was found set, so the owner's flag is counted apart from the state name's.
  EXPECT_EQ(1u, Assertion::countReports("! m_bProcessing"));
  EXPECT_EQ(1u, Assertion::countReports("! m_bStateNameInUse"));
  EXPECT_EQ(1u, Assertion::countReports("! bScratchMemberInUse"));
  Assertion::clearReports();
}

TEST(TaggedAllocation, CountsLiveBlocksPerTag) {
  // Counts are kept for the whole process, so the test compares with the count it found.
  const long before = StaticMemAllocator::getLiveCount("test::Block");
  void* a = StaticMemAllocator::allocate(16, "test::Block");
  void* b = StaticMemAllocator::allocate(32, "test::Block");
  EXPECT_EQ(before + 2, StaticMemAllocator::getLiveCount("test::Block"));
  StaticMemAllocator::deallocate(a, 16, "test::Block");
  StaticMemAllocator::deallocate(b, 32, "test::Block");
  EXPECT_EQ(before, StaticMemAllocator::getLiveCount("test::Block"));
  Assertion::clearReports();
  void* c = StaticMemAllocator::allocate(8, "test::Other");
  StaticMemAllocator::deallocate(c, 8, "test::Unknown"); // freed under the wrong tag
  EXPECT_EQ(1u, Assertion::countReports("tagged block freed under a tag with no live block"));
  // The wrong free leaves this tag's count alone. The check is absolute and needs the tag to start
  // at zero; the free of d below takes it from 1 back to 0.
  EXPECT_EQ(1, StaticMemAllocator::getLiveCount("test::Other"));
  void* d = StaticMemAllocator::allocate(8, "test::Unknown");
  StaticMemAllocator::deallocate(d, 8, "test::Other"); // evens both counts out again
  Assertion::clearReports();
}

} // namespace
