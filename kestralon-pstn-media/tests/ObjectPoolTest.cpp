// The object pool, its proxy-data containers, proxy data as a key, and the
// identifier generators.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <quorvel/TaskObjectPool.h>

#include "EngineTestSupport.h"
#include "kestralon/infra/Assertion.h"

using namespace Quorvel;

namespace {

// Checks the object pool from handing out an object to destroying it. Objects travel as counted
// pointers: the pool makes or reuses one, a container slot may hold it, and giving it back makes
// it a spare only when no other holder is left. The fixture compares live machines and tagged
// blocks after the pool is gone, so its tests also catch what outlives the pool. The remaining
// tests use proxy data as a hash key and run the identifier generator from several threads.
class Processor : public EventProcessor<CloneableEvent> {
public:
  bool processEvent(const CloneableEvent&) override { return true; }
};

// What the pool makes: counts its live instances.
class PooledMachine : public Processor {
public:
  PooledMachine() { ++s_live; }
  ~PooledMachine() override { --s_live; }
  static std::atomic<int> s_live;
};
std::atomic<int> PooledMachine::s_live{0};

using Pool = TaskObjectPool<EventProcessor<CloneableEvent>, PooledMachine>;
using ObjPtr = Pool::ObjPtr;
using Key = TaskObjectProxy<EventProcessor<CloneableEvent>>::ProxyData;
using KeyHash = TaskObjectProxy<EventProcessor<CloneableEvent>>::ProxyDataHash;

class ObjectPoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    PooledMachine::s_live = 0;
    Assertion::clearReports();
    m_tags = std::make_unique<EngineTest::TagSnapshot>();
  }
  void TearDown() override {
    // The pool goes first, so the checks below count only what survived its spares and bound
    // objects.
    m_pool.reset();
    EXPECT_EQ(0, PooledMachine::s_live.load());
    EXPECT_TRUE(m_tags->differences().empty());
  }
  Pool& pool() { return *m_pool; }

  std::unique_ptr<EngineTest::TagSnapshot> m_tags;
  // Gives containers 0 to 2, the indices the tests use.
  std::unique_ptr<Pool> m_pool = std::make_unique<Pool>(3);
};

TEST_F(ObjectPoolTest, SparesComeBackLastInFirstOut) {
  ObjPtr first = pool().getObject();
  ObjPtr second = pool().getObject();
  ASSERT_NE(first.get(), second.get());
  EXPECT_EQ(2, PooledMachine::s_live.load());
  // takeBack clears the pointers handed to it, so the addresses are kept separately for the
  // comparison.
  EventProcessor<CloneableEvent>* firstRaw = first.get();
  EventProcessor<CloneableEvent>* secondRaw = second.get();

  EXPECT_TRUE(pool().takeBack(first));
  EXPECT_TRUE(pool().takeBack(second));
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(2u, pool().getSpareCount());

  ObjPtr again = pool().getObject();
  EXPECT_EQ(secondRaw, again.get());
  EXPECT_TRUE(again.unique());
  ObjPtr again2 = pool().getObject();
  EXPECT_EQ(firstRaw, again2.get());
  // Both spares are out again, so this request has to build a machine and the live count goes from
  // 2 to 3.
  ObjPtr fresh = pool().getObject();
  EXPECT_EQ(3, PooledMachine::s_live.load());
}

TEST_F(ObjectPoolTest, TakeBackWhileAnotherHolderRemainsKeepsTheObjectWithIt) {
  ObjPtr caller = pool().getObject();
  ObjPtr call = caller; // e.g. the call still holds the machine
  // False means the object did not become a spare. The caller's pointer is cleared all the same,
  // which leaves call as the only holder.
  EXPECT_FALSE(pool().takeBack(caller));
  EXPECT_TRUE(caller.isNull());
  EXPECT_FALSE(call.isNull());
  EXPECT_TRUE(call.unique());
  EXPECT_EQ(0u, pool().getSpareCount());
  EXPECT_EQ(1, PooledMachine::s_live.load());

  ObjPtr empty;
  // A null pointer is turned down quietly, without an assertion report.
  EXPECT_FALSE(pool().takeBack(empty));
  EXPECT_EQ(0u, Assertion::getReports().size());
}

TEST_F(ObjectPoolTest, SetObjectGrowsTheContainerAndOffersAReplacedObjectToThePool) {
  Pool::ProxyData& container = pool().getContainer(1);
  container.setObject(1, pool().getObject());
  EXPECT_EQ(2u, container.getSlotCount());
  // The container grows to the identifier plus one: 5 gives 6 slots, and the slots skipped on the
  // way are null.
  container.setObject(5, pool().getObject());
  EXPECT_EQ(6u, container.getSlotCount());
  for (uint32_t id : {0u, 2u, 3u, 4u})
    EXPECT_TRUE(container.getObject(id).isNull()) << id;

  // Slot 5 was the replaced machine's only holder: it becomes a spare.
  EventProcessor<CloneableEvent>* replaced = container.getObject(5).get();
  // The argument is evaluated before the slot changes, while the old machine is still bound, so
  // that machine cannot be handed out for its own replacement.
  container.setObject(5, pool().getObject()); // a new one: no spare existed
  EXPECT_EQ(1u, pool().getSpareCount());
  EXPECT_EQ(replaced, pool().getObject().get());
}

TEST_F(ObjectPoolTest, ReleaseOffersTheObjectAndIdentifiersPastTheEndAreNoError) {
  Pool::ProxyData& container = pool().getContainer(2);
  ObjPtr shared = pool().getObject();
  container.setObject(0, shared);
  container.setObject(1, pool().getObject());

  container.releaseObject(0); // another holder remains: no spare
  EXPECT_EQ(0u, pool().getSpareCount());
  container.releaseObject(1); // the slot was the only holder
  EXPECT_EQ(1u, pool().getSpareCount());
  EXPECT_TRUE(container.getObject(1).isNull());

  EXPECT_TRUE(container.getObject(99).isNull());
  // Releasing past the end must not grow the container either: it still has 2 slots afterwards.
  container.releaseObject(99);
  EXPECT_EQ(2u, container.getSlotCount());
  EXPECT_EQ(0u, Assertion::getReports().size());
}

TEST_F(ObjectPoolTest, StoringANullObjectIsReported) {
  pool().getContainer(0).setObject(3, ObjPtr());
  EXPECT_EQ(1u, Assertion::countReports("! in_pObj.isNull()"));
  EXPECT_TRUE(pool().getContainer(0).getObject(3).isNull());
}

TEST_F(ObjectPoolTest, ProxyDataReachesItsContainerOnlyWhileValid) {
  Pool::ProxyData& container = pool().getContainer(1);
  Key valid(&container, 4, true);
  Key invalid(&container, 4, false);
  // The invalid key drops the machine instead of storing it, so the container still has no slots.
  // Slot 4 is then free for the valid key, which differs only in its flag.
  invalid.setObject(pool().getObject());
  EXPECT_EQ(0u, container.getSlotCount());
  ObjPtr machine = pool().getObject();
  valid.setObject(machine);
  EXPECT_EQ(machine.get(), valid.getObject().get());
  EXPECT_TRUE(invalid.getObject().isNull());
  EXPECT_TRUE(Key().getObjContainer().isNull());
  EXPECT_FALSE(valid.getObjContainer().isNull());
}

TEST_F(ObjectPoolTest, ClearAndDestructionFreeSparesAndBoundObjects) {
  EngineTest::LogCapture log;
  pool().getContainer(1).setObject(2, pool().getObject());
  // The first machine is bound to a slot, so this is a second one. Together they cover both places
  // where the pool keeps objects.
  ObjPtr spare = pool().getObject();
  pool().takeBack(spare);
  EXPECT_EQ(2, PooledMachine::s_live.load());
  // Done here and not left to TearDown, so that the log can still be examined; the later reset
  // finds a null pointer and does nothing.
  m_pool.reset();
  EXPECT_EQ(0, PooledMachine::s_live.load());
  EXPECT_EQ(1u, log.count("ENTER: TaskObjectPool<T>::~TaskObjectPool"));
  for (const char* line : {"destroying proxy 0", "m_objVector cleared for proxy 0", "destroying proxy 2"})
    EXPECT_EQ(1u, log.count(line)) << line;
}

TEST_F(ObjectPoolTest, ContainerCopiesKeepTheirReturnedIdentifiers) {
  Pool::ProxyData& container = pool().getContainer(0);
  const uint32_t a = container.getIDGenerator().getID();
  const uint32_t b = container.getIDGenerator().getID();
  container.getIDGenerator().takeBack(a);
  // The copy needs both the returned identifiers and the counter: it answers a, then b + 1, where
  // a copy of the counter alone would skip a.
  Pool::ProxyData copy(container);
  EXPECT_EQ(a, copy.getIDGenerator().getID()); // the returned one first
  EXPECT_EQ(b + 1, copy.getIDGenerator().getID());
  EXPECT_EQ(0u, copy.getIndex());
  EXPECT_EQ(&pool(), copy.getPool());
}

struct KeyCase {
  const char* name;
  uintptr_t containerA;
  uint32_t idA;
  bool validA;
  uintptr_t containerB;
  uint32_t idB;
  bool validB;
  bool equal;
  // Kept apart from equal because unequal keys may share a hash.
  bool sameHash;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const KeyCase& in_case, std::ostream* out) { *out << in_case.name; }

class ProxyDataKeyTest : public ::testing::TestWithParam<KeyCase> {};

// The addresses are plain numbers with no object behind them, so these keys may be compared and
// hashed but not used to reach a container.
Key keyOf(uintptr_t in_container, uint32_t in_id, bool in_valid) {
  return Key(reinterpret_cast<TaskObjectContainer<EventProcessor<CloneableEvent>>*>(in_container), in_id, in_valid);
}

TEST_P(ProxyDataKeyTest, EqualityUsesAllThreeFieldsAndTheHashOnlyLowBits) {
  const KeyCase& c = GetParam();
  const Key a = keyOf(c.containerA, c.idA, c.validA);
  const Key b = keyOf(c.containerB, c.idB, c.validB);
  EXPECT_EQ(c.equal, a == b);
  EXPECT_EQ(c.sameHash, KeyHash()(a) == KeyHash()(b));
  std::unordered_map<Key, int, KeyHash> map(100);
  map.emplace(a, 1);
  map.emplace(b, 2);
  // Keys with the same hash must still be two entries when they are unequal, as with
  // validFlagDiffers.
  EXPECT_EQ(c.equal ? 1u : 2u, map.size());
}

// In the low 16 bits 0x00010007 and 7 are both 0x0007, and 0x7f0000001000 and 0x7f0000051000 are
// both 0x1000, so those pairs collide without being equal.
INSTANTIATE_TEST_SUITE_P(
    Keys, ProxyDataKeyTest,
    ::testing::Values(KeyCase{"identical", 0x1000, 7, true, 0x1000, 7, true, true, true},
                      KeyCase{"validFlagDiffers", 0x1000, 7, true, 0x1000, 7, false, false, true},
                      KeyCase{"identifierDiffers", 0x1000, 7, true, 0x1000, 8, true, false, false},
                      KeyCase{"identifiersAgreeInLow16Bits", 0x1000, 0x00010007, true, 0x1000, 7, true, false, true},
                      KeyCase{"containersAgreeInLow16Bits", 0x7f0000001000, 7, true, 0x7f0000051000, 7, true, false,
                              true},
                      KeyCase{"containersDifferInLow16Bits", 0x1000, 7, true, 0x1008, 7, true, false, false}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(ProxyDataHash, IsComputedInThirtyTwoBits) {
  const Key key = keyOf(static_cast<uintptr_t>(0xABCD12345678ull), 0x00099ABCu, true);
  // The container's low half 0x5678 becomes the upper 16 bits and the identifier's low half 0x9ABC
  // the lower 16; everything above them is dropped.
  EXPECT_EQ(0x56789ABCu, key.hash32());
  EXPECT_EQ(static_cast<std::size_t>(0x56789ABCu), KeyHash()(key));
}

TEST(StackIDGenerator, NeverHandsOutAnIdentifierTwiceAcrossThreads) {
  StackIDGenerator generator(false);
  constexpr int Threads = 8;
  constexpr int Rounds = 2000;
  // At most 8 * 2000 = 16000 identifiers are out at once, so with reuse they fit below 16002.
  std::vector<std::atomic<bool>> inUse(Threads * Rounds + 2);
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      std::vector<uint32_t> mine;
      for (int i = 0; i < Rounds; ++i) {
        const uint32_t id = generator.getID();
        // The range is tested before the flag is touched. exchange returns the old value, so true
        // means another holder still has this identifier.
        if (id == 0 || id >= inUse.size() || inUse[id].exchange(true))
          ++duplicates;
        mine.push_back(id);
        if (i % 3 == 0) { // give one back now and then
          const uint32_t back = mine.back();
          mine.pop_back();
          // The flag is cleared before the identifier goes back; the other way round, another
          // thread could receive it while still marked and count a false duplicate.
          inUse[back] = false;
          generator.takeBack(back);
        }
      }
      // Each thread gave back 667 of its 2000 identifiers on the way (i = 0, 3, ..., 1998) and
      // returns the other 1333 here, hence none outstanding at the end.
      for (uint32_t id : mine) {
        inUse[id] = false;
        generator.takeBack(id);
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(0, duplicates.load());
  EXPECT_EQ(0u, generator.getOutstandingCount());
}

} // namespace
