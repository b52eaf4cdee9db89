// Counted pointers, handles, the device handle, the cloning owner, the trace
// scope and the asserting down-cast.

#include <gtest/gtest.h>

#include <log4cplus/logger.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <quorvel/CloneableObjPtr.h>
#include <quorvel/CountedObjPtr.h>
#include <quorvel/DynCastAssert.h>
#include <quorvel/TraceScope.h>

#include "EngineTestSupport.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/Configuration.h"
#include "kestralon/infra/StaticMemAllocator.h"

using namespace Quorvel;

namespace {

// Counts its live instances and notes its destruction in a shared order log.
class Tracked : public virtual Object {
public:
  // The order log is optional and not owned, so it must outlive the object, whose destructor
  // writes to it.
  explicit Tracked(std::string in_name = "tracked", std::vector<std::string>* io_pOrder = nullptr)
      : m_name(std::move(in_name)), m_pOrder(io_pOrder) {
    ++s_live;
  }
  ~Tracked() override {
    --s_live;
    if (m_pOrder)
      m_pOrder->push_back(m_name);
  }
  static std::atomic<int> s_live;
  std::string m_name;

private:
  std::vector<std::string>* m_pOrder;
};
std::atomic<int> Tracked::s_live{0};

// Shares only Object with Tracked, so a dynamic cast from one to the other compiles but gives
// null.
class Other : public virtual Object {};

using Ptr = CountedObjPtr<Tracked, ReferenceCount>;

// Checks after each test that no Tracked is left and that the tagged allocations are back where
// they were, so a pointer that leaks fails even a test that does not look for it.
class CountedPointerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The counter is static: a leak in an earlier test would otherwise be charged to this one.
    Tracked::s_live = 0;
    Assertion::clearReports();
    GlobalConfig::getInstance(); // the process-wide handle, before the snapshot
    m_tags = std::make_unique<EngineTest::TagSnapshot>();
  }
  void TearDown() override {
    EXPECT_EQ(0, Tracked::s_live.load());
    EXPECT_TRUE(m_tags->differences().empty());
  }
  std::unique_ptr<EngineTest::TagSnapshot> m_tags;
};

// One case: two pointers a and b, an operation, and what must hold after it.
struct PointerCase {
  const char* name;
  std::function<void(Ptr& a, Ptr& b)> setUp;
  std::function<void(Ptr& a, Ptr& b)> operation;
  // Counted while a and b are both still in scope.
  int liveObjects;
  bool aNull;
  // A count of 0 goes with a pointer that has no count block. Null and 0 are separate matters: a
  // pointer given a raw null holds nothing but has a block whose count is 1.
  uint32_t aCount;
  bool bNull;
  uint32_t bCount;
};

void PrintTo(const PointerCase& in_case, std::ostream* out) { *out << in_case.name; }

class PointerTableTest : public CountedPointerTest, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(PointerTableTest, LeavesTheExpectedHoldersAndCounts) {
  const PointerCase& c = GetParam();
  {
    // The inner scope ends both pointers before the last check, which shows that their destructors
    // freed whatever the operation left.
    Ptr a;
    Ptr b;
    c.setUp(a, b);
    c.operation(a, b);
    EXPECT_EQ(c.liveObjects, Tracked::s_live.load());
    EXPECT_EQ(c.aNull, a.isNull());
    EXPECT_EQ(c.aCount, a.useCount());
    EXPECT_EQ(c.bNull, b.isNull());
    EXPECT_EQ(c.bCount, b.useCount());
  }
  EXPECT_EQ(0, Tracked::s_live.load());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, PointerTableTest,
    ::testing::Values(
        PointerCase{"selfAssignment", [](Ptr& a, Ptr&) { a = new Tracked; },
                    [](Ptr& a, Ptr&) {
                      Ptr& alias = a;
                      // The trap is releasing before taking: the only count would fall from 1 to 0
                      // and the object would be gone before it could be held again.
                      a = alias;
                    },
                    1, false, 1, true, 0},
        PointerCase{"assignPointerHoldingSameObject",
                    [](Ptr& a, Ptr& b) {
                      // Both share one block with the count 2. Releasing and taking the same
                      // object must end at 2 again, not at 1 or 3.
                      a = new Tracked;
                      b = a;
                    },
                    [](Ptr& a, Ptr& b) { a = b; }, 1, false, 2, false, 2},
        PointerCase{"rawNullToSoleHolder", [](Ptr& a, Ptr&) { a = new Tracked; },
                    [](Ptr& a, Ptr&) { a = static_cast<Tracked*>(nullptr); },
                    // the object goes; a keeps its block with the count 1
                    0, true, 1, true, 0},
        PointerCase{"rawPointerToOneOfTwoHolders",
                    [](Ptr& a, Ptr& b) {
                      // The pointer given a new object has to leave the shared block, not
                      // overwrite what it points to. Both blocks then stand at 1 and two objects
                      // live.
                      a = new Tracked;
                      b = a;
                    },
                    [](Ptr& a, Ptr&) { a = new Tracked("fresh"); }, 2, false, 1, false, 1},
        PointerCase{"rawNullToOneOfTwoHolders",
                    [](Ptr& a, Ptr& b) {
                      // Only a lets go: it moves to a block of its own with the count 1, and b
                      // keeps the object as its sole holder.
                      a = new Tracked;
                      b = a;
                    },
                    [](Ptr& a, Ptr&) { a = static_cast<Tracked*>(nullptr); }, 1, true, 1, false, 1},
        PointerCase{"assignOtherObjectReleasesOld",
                    [](Ptr& a, Ptr& b) {
                      // Two separate blocks at first. The assignment frees a's object, which
                      // leaves one object alive with the count 2 seen from both sides.
                      a = new Tracked;
                      b = new Tracked;
                    },
                    [](Ptr& a, Ptr& b) { a = b; }, 1, false, 2, false, 2},
        PointerCase{"assignEmptyToHolder", [](Ptr& a, Ptr&) { a = new Tracked; }, [](Ptr& a, Ptr& b) { a = b; }, 0,
                    true, 0, true, 0}),
    [](const ::testing::TestParamInfo<PointerCase>& info) { return std::string(info.param.name); });

TEST_F(CountedPointerTest, UniqueHoldsForEmptyAndForASoleHolder) {
  Ptr empty;
  // So unique means not shared; it does not promise that there is an object.
  EXPECT_TRUE(empty.unique());
  EXPECT_TRUE(empty.isNull());
  Ptr a(new Tracked);
  EXPECT_TRUE(a.unique());
  Ptr b(a);
  EXPECT_FALSE(a.unique());
  // Moves b out of the shared block, which takes a's count from 2 back to 1.
  b = static_cast<Tracked*>(nullptr);
  EXPECT_TRUE(a.unique());
  EXPECT_TRUE(b.unique()); // null with a count of its own
}

TEST_F(CountedPointerTest, ThreadSafeCountSurvivesCopiesAndReleasesOnManyThreads) {
  std::vector<std::string> order;
  CountedObjPtr<Tracked, TSReferenceCount> shared(new Tracked("shared", &order));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, &ready] {
      // Taken before the barrier, so each thread has a count of its own and the object cannot go
      // while the loops run. With shared itself, nine holders are in place when the loops begin.
      CountedObjPtr<Tracked, TSReferenceCount> mine(shared);
      ++ready;
      // Waits until all eight threads have their copy, so that the loops overlap instead of
      // running one after another.
      while (ready.load() < 8)
        std::this_thread::yield();
      for (int i = 0; i < 5000; ++i) {
        // Each pass adds two counts and drops two. Over 8 threads and 5000 passes that makes 40000
        // passes on one block, so a count that was not atomic would very likely end up wrong.
        CountedObjPtr<Tracked, TSReferenceCount> copy(mine);
        CountedObjPtr<Tracked, TSReferenceCount> other;
        other = copy;
        EXPECT_FALSE(other.isNull());
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(1u, shared.useCount());
  EXPECT_EQ(1, Tracked::s_live.load());
  shared = static_cast<Tracked*>(nullptr);
  // One entry proves one destruction; a second one would have written the name again.
  EXPECT_EQ(std::vector<std::string>{"shared"}, order);
}

TEST_F(CountedPointerTest, ThreadSafeLastReleaseOnAnotherThreadDestroysOnce) {
  std::vector<std::string> order;
  CountedObjPtr<Tracked, TSReferenceCount>* holder =
      new CountedObjPtr<Tracked, TSReferenceCount>(new Tracked("once", &order));
  // Brings the count to 2. The other thread's delete takes it to 1 and the object must survive;
  // the last release is the keeper's, on the test thread.
  CountedObjPtr<Tracked, TSReferenceCount> keeper(*holder);
  std::thread releaser([holder] { delete holder; });
  releaser.join();
  EXPECT_EQ(1, Tracked::s_live.load());
  keeper = CountedObjPtr<Tracked, TSReferenceCount>();
  EXPECT_EQ(std::vector<std::string>{"once"}, order);
}

TEST_F(CountedPointerTest, HandleConversionCastsAndSharesTheCount) {
  TSHandle<GlobalConfig> global = GlobalConfig::getInstance();
  // The handle is process-wide and has other holders, so the test compares with this starting
  // count and not with a fixed number.
  const uint32_t before = global.useCount();
  {
    TSHandle<ROConfiguration> readOnly(global);
    EXPECT_FALSE(readOnly.isNull());
    EXPECT_EQ(before + 1, global.useCount());
    // The same block, not merely an equal count: the configuration is freed by one shared count,
    // whichever type it is held through.
    EXPECT_EQ(global.getCountBlock(), readOnly.getCountBlock());
  }
  EXPECT_EQ(before, global.useCount());
}

TEST_F(CountedPointerTest, FailedHandleConversionIsNullAndLeavesTheSourceCount) {
  Handle<Tracked> source(new Tracked);
  // The cast fails, so the new handle must not take a count it would later have to drop: it stays
  // at 0 and the source at 1.
  Handle<Other> converted(source);
  EXPECT_TRUE(converted.isNull());
  EXPECT_EQ(0u, converted.useCount());
  EXPECT_EQ(1u, source.useCount());
  EXPECT_EQ(0u, Assertion::getReports().size()); // the caller reports, not the handle
}

TEST_F(CountedPointerTest, AssignedHandleViewFollowsItsOwnCount) {
  Handle<Tracked> a(new Tracked("a"));
  Handle<Tracked> b(new Tracked("b"));
  a = b;
  // The same handle seen through its untyped base. After the assignment the base must show b's
  // block and object; stale values there would make the next conversion share the wrong count.
  const UntypedHandle<ReferenceCount>& view = a;
  EXPECT_EQ(a.getCountBlock(), view.getCountBlock());
  EXPECT_EQ(static_cast<Object*>(b.get()), view.getObject());
  Handle<Tracked> converted(view);
  // The three holders are a, b and converted.
  EXPECT_EQ(3u, b.useCount());
  a = a; // self-assignment changes nothing
  EXPECT_EQ(3u, b.useCount());
}

TEST_F(CountedPointerTest, DeviceHandleReleasesASharedCompanionFirstAndKeepsItAliveForItsOtherHolder) {
  std::vector<std::string> order;
  CountedObjPtr<Object, TSReferenceCount> companionHolder;
  {
    MediaDeviceHandle<Object> untyped;
    Tracked* companion = new Tracked("companion", &order);
    untyped.fill(new Tracked("device", &order), companion);
    // Takes a count of its own on the companion, which now stands at 2: the handle's and this one.
    companionHolder = untyped.getCompanion();
    MediaDeviceHandle<Tracked> narrowed(untyped);
    ASSERT_FALSE(narrowed.isNull());
    // The third holder is narrowed: a typed handle shares the companion as well as the device. The
    // copy below makes it four.
    EXPECT_EQ(3u, untyped.getCompanion().useCount());
    MediaDeviceHandle<Tracked> copy(narrowed);
    EXPECT_EQ(4u, untyped.getCompanion().useCount());
  }
  // The device went with its last handle; the companion lives on with its
  // other holder.
  EXPECT_EQ(std::vector<std::string>{"device"}, order);
  companionHolder = CountedObjPtr<Object, TSReferenceCount>();
  EXPECT_EQ((std::vector<std::string>{"device", "companion"}), order);

  // Released together, the companion goes before the device.
  order.clear();
  {
    // Here the handle is the only holder of both, so the log shows the order in which it lets them
    // go.
    MediaDeviceHandle<Object> h;
    h.fill(new Tracked("device", &order), new Tracked("companion", &order));
  }
  EXPECT_EQ((std::vector<std::string>{"companion", "device"}), order);
}

TEST_F(CountedPointerTest, DeviceHandleNarrowedToTheWrongTypeIsNullButSharesTheCompanion) {
  MediaDeviceHandle<Object> untyped;
  untyped.fill(new Tracked("device"), new Tracked("companion"));
  // The device cannot be cast, so its count stays at 1, yet the companion is shared and goes to 2.
  // Being null does not mean holding nothing.
  MediaDeviceHandle<Other> wrong(untyped);
  EXPECT_TRUE(wrong.isNull());
  EXPECT_EQ(2u, untyped.getCompanion().useCount());
  EXPECT_EQ(1u, untyped.getDeviceHandle().useCount());
  // Must drop the companion even though there is no device to release.
  wrong.setNull();
  EXPECT_EQ(1u, untyped.getCompanion().useCount());
}

// Cloneable test objects; a Wrong clone is not of the type asked for.
class Peer : public virtual Cloneable {
public:
  explicit Peer(bool in_cloneWrong = false, std::atomic<int>* io_pClones = nullptr)
      : m_cloneWrong(in_cloneWrong), m_pClones(io_pClones) {}
  Peer(const Peer&) = default;
  Cloneable* clone() const override;
  bool m_cloneWrong;
  // Copied along with the object, so a clone of a clone adds to the same counter.
  std::atomic<int>* m_pClones;
};

class Wrong : public virtual Cloneable {
public:
  Wrong() { ++s_live; }
  // Written out so that copies are counted too; the implicit copy constructor would skip the
  // increment while the destructor still decremented.
  Wrong(const Wrong&) : Object(), Cloneable() { ++s_live; }
  ~Wrong() override { --s_live; }
  Cloneable* clone() const override { return new Wrong(*this); }
  static std::atomic<int> s_live;
};
std::atomic<int> Wrong::s_live{0};

// The caller owns the result. It comes back as the base type, so nothing but a cast in the caller
// can find out that a Wrong was returned.
Cloneable* Peer::clone() const {
  if (m_pClones)
    ++*m_pClones;
  if (m_cloneWrong)
    return new Wrong;
  return new Peer(*this);
}

TEST_F(CountedPointerTest, CloneableOwnerCopiesThroughCloneButNotWhenEmpty) {
  std::atomic<int> clones{0};
  Peer original(false, &clones);
  // The owner takes a clone, never the object itself, so an original on the stack is fine here.
  CloneableObjPtr<Peer> owner(original);
  EXPECT_EQ(1, clones.load());
  ASSERT_FALSE(owner.isNull());
  EXPECT_NE(&original, owner.get());
  CloneableObjPtr<Peer> copy(owner);
  EXPECT_EQ(2, clones.load());
  EXPECT_NE(owner.get(), copy.get());

  CloneableObjPtr<Peer> empty;
  // There is nothing to clone, so the counter must stay at 2.
  CloneableObjPtr<Peer> emptyCopy(empty);
  EXPECT_TRUE(emptyCopy.isNull());
  EXPECT_EQ(2, clones.load());
}

TEST_F(CountedPointerTest, CloneOfTheWrongTypeIsReportedAndFreed) {
  {
    Peer wrongCloner(true);
    CloneableObjPtr<Peer> owner(wrongCloner);
    EXPECT_TRUE(owner.isNull());
    // The rejected clone has no other owner; if the owner only turned null, this object would
    // leak.
    EXPECT_EQ(0, Wrong::s_live.load());
    std::vector<Assertion::Report> reports = Assertion::getReports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("(pCloneable == 0) || m_ptr", reports[0].text);
    // Tied to the place of the assertion in CloneableObjPtr.h: an edit above it in that header
    // changes the value expected here and in the second half of the test.
    EXPECT_EQ(49, reports[0].line);
    EXPECT_NE(std::string::npos, reports[0].file.find("CloneableObjPtr.h"));

    // A copy whose clone fails: the held object turns into a wrong cloner.
    Assertion::clearReports();
    // Braces are needed: with parentheses this would declare a function and not an object.
    CloneableObjPtr<Peer> good{Peer()};
    good->m_cloneWrong = true;
    CloneableObjPtr<Peer> copy(good);
    EXPECT_TRUE(copy.isNull());
    EXPECT_EQ(0, Wrong::s_live.load());
    reports = Assertion::getReports();
    ASSERT_EQ(1u, reports.size());
    // This text belongs to copying from another owner, which sets it apart from the report for a
    // plain object above.
    EXPECT_EQ("aCP.isNull() || m_ptr", reports[0].text);
    EXPECT_EQ(93, reports[0].line);
  }
}

TEST_F(CountedPointerTest, TraceScopeDecidesOnceWhetherToLog) {
  // At this level trace output is off, which the first scope relies on.
  EngineTest::LogCapture log(LogLevel::Debug);
  const Logger logger("kestralon.test.Trace");
  {
    QUORVEL_TRACE_SCOPE(logger, "Disabled::scope");
    // Trace is turned on while the scope is open. It decided on entry, so no exit line may appear
    // without its enter line. The level stays on for the scopes below.
    log4cplus::Logger::getRoot().setLogLevel(LogLevel::Trace);
  }
  EXPECT_EQ(0u, log.count("ENTER: Disabled::scope"));
  EXPECT_EQ(0u, log.count("EXIT: Disabled::scope"));
  {
    QUORVEL_TRACE_SCOPE(logger, "Enabled::scope");
  }
  EXPECT_EQ(1u, log.count("ENTER: Enabled::scope", LogLevel::Trace));
  EXPECT_EQ(1u, log.count("EXIT: Enabled::scope", LogLevel::Trace));
  // A cached level that says trace is off wins over the logger's own level.
  LoggingIdLogger cached{logger};
  cached.setCachedLogLevel(LogLevel::Info);
  {
    QUORVEL_TRACE_SCOPE(cached, "Cached::scope");
  }
  EXPECT_EQ(0u, log.count("ENTER: Cached::scope"));
}

TEST_F(CountedPointerTest, TraceScopeWithoutAppendersStaysSilent) {
  // No capture installed: the root logger has no appender here.
  const Logger logger("kestralon.test.NoAppender");
  // The test means something only without appenders, so a capture left by another test would be
  // noticed here.
  ASSERT_TRUE(log4cplus::Logger::getRoot().getAllAppenders().empty());
  TraceScope scope(logger, "Quiet::scope", LogLevel::Trace);
  EXPECT_FALSE(scope.isEnabled());
}

// Event stand-ins for the asserting down-cast.
class Base : public virtual Object {};
class Target : public Base {};
class Sibling : public Base {};

// The macro puts its argument's spelling into the report, so the name pBase is part of the texts
// expected below.
const Target* castFrom(const Base& in_event) {
  const Base* pBase = &in_event;
  const Target* pTarget = QUORVEL_DYNCAST_ASSERT(const Target, pBase);
  return pTarget;
}

TEST_F(CountedPointerTest, AssertingDownCastReportsTheTypeAndTheMacroText) {
  EngineTest::LogCapture log;
  Target target;
  EXPECT_EQ(&target, castFrom(target));
  EXPECT_EQ(0u, Assertion::getReports().size());

  Sibling sibling;
  EXPECT_EQ(nullptr, castFrom(sibling));
  EXPECT_EQ(1u, Assertion::countReports("QUORVEL_DYNCAST_ASSERT(const Target, pBase) != 0"));
  // The type name depends on the compiler, so it is taken from typeid and only looked for within
  // the message.
  bool typeLine = false;
  for (const EngineTest::LoggedLine& line : log.lines())
    typeLine = typeLine || (line.logger == "kestralon.infra.DynCastAssert" &&
                            line.message.find("pBase") != std::string::npos &&
                            line.message.find(typeid(Sibling).name()) != std::string::npos);
  EXPECT_TRUE(typeLine);

  // A null input is reported just as a wrong type is, and under its own text, so the earlier count
  // stays at one.
  const Base* pNothing = nullptr;
  EXPECT_EQ(nullptr, QUORVEL_DYNCAST_ASSERT(const Target, pNothing));
  EXPECT_EQ(1u, Assertion::countReports("QUORVEL_DYNCAST_ASSERT(const Target, pNothing) != 0"));
}

} // namespace

