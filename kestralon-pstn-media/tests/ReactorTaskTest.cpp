// The task platform's reactor task and the media platform's proxies, as the
// engine relies on them.

#include <gtest/gtest.h>

#include <ace/Thread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <quorvel/TaskObjectPool.h>
#include <quorvel/TaskObjectProxy.h>

#include "EngineTestSupport.h"
#include "kestralon/infra/Assertion.h"
#include "kestralon/media/MediaEvents.h"
#include "kestralon/media/MediaProxies.h"
#include "kestralon/thread/ReactorTask.h"

using namespace Quorvel;
using EngineTest::waitFor;

namespace {

// Shared record of what ran where.
struct Journal {
  // Guards entries, which the task's thread fills while the test's thread reads; deleted is atomic
  // and needs no lock.
  std::mutex mutex;
  std::vector<std::string> entries;
  std::atomic<int> deleted{0};
  void add(const std::string& in_entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(in_entry);
  }
  // Returns a copy, so the caller can examine it without the lock while the task goes on adding.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

// Writes its text when it runs and counts its own deletion, so a test can tell an object that ran
// from one that was deleted unrun. It keeps a reference to the journal, which must outlive any
// queue holding the object.
class Note_MO : public ACE_Method_Request {
public:
  Note_MO(Journal& io_journal, std::string in_text, int in_result = 0)
      : m_journal(io_journal), m_text(std::move(in_text)), m_result(in_result) {}
  ~Note_MO() override { ++m_journal.deleted; }
  int call() override {
    m_journal.add(m_text);
    return m_result;
  }

private:
  Journal& m_journal;
  std::string m_text;
  int m_result;
};

// Holds the task's thread until it is opened.
class Gate_MO : public Note_MO {
public:
  Gate_MO(Journal& io_journal, std::atomic<bool>& out_entered, std::atomic<bool>& in_open)
      : Note_MO(io_journal, "gate"), m_entered(out_entered), m_open(in_open) {}
  int call() override {
    // Set before the wait, so the test knows that the thread is held inside this object and can
    // run nothing else.
    m_entered = true;
    EngineTest::waitFor([this] { return m_open.load(); });
    // The "gate" entry is written only after the gate has opened.
    return Note_MO::call();
  }

private:
  std::atomic<bool>& m_entered;
  std::atomic<bool>& m_open;
};

class JournalTask : public StaticReactorTaskImpl {
public:
  explicit JournalTask(Journal& io_journal) : m_journal(io_journal) { setTaskName("JournalTask"); }
  // The thread calls overrides of this class and uses m_journal, so it has to end while this part
  // of the object still exists; the base destructor would be too late.
  ~JournalTask() override { endThreadBeforeDestruction(); }
  // Not atomic. It is written before "entry" goes into the journal and read after the test has
  // seen that entry, so the journal's mutex orders the two accesses.
  ACE_thread_t m_serviceThread{};
  // Starts as true, so only a refused wait in the stop hook can make it false.
  std::atomic<bool> m_waitFromOwnThread{true};

protected:
  void onSvcEntry() override {
    m_serviceThread = ACE_Thread::self();
    m_journal.add("entry");
    StaticReactorTaskImpl::onSvcEntry();
  }
  // Runs on the task's own thread, where waiting for the task's end would mean waiting for itself.
  // The answer is stored for the test to check once the task is done.
  void handleMOCallStop() override {
    m_journal.add("stop");
    m_waitFromOwnThread = waitUntilDone(); // must refuse on the task's own thread
    StaticReactorTaskImpl::handleMOCallStop();
  }

private:
  Journal& m_journal;
};

class ReactorTaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    Assertion::clearReports();
    m_tags = std::make_unique<EngineTest::TagSnapshot>();
  }
  void TearDown() override {
    // The task goes first, and with it its thread and whatever is still queued, so the comparison
    // sees only blocks that were left behind.
    m_task.reset();
    EXPECT_TRUE(m_tags->differences().empty());
  }
  // The new object passes to enqueue whatever the answer: it is deleted after running, or at once
  // when the queue refuses it.
  bool post(const std::string& in_text, int in_result = 0) {
    return Task::enqueue(m_task->getActivationQueue(), new Note_MO(m_journal, in_text, in_result), in_text.c_str());
  }

  // Declared before m_task and so destroyed after it: objects deleted along with the task's queue
  // still count themselves here.
  Journal m_journal;
  std::unique_ptr<EngineTest::TagSnapshot> m_tags;
  std::unique_ptr<JournalTask> m_task = std::make_unique<JournalTask>(m_journal);
};

TEST_F(ReactorTaskTest, RunsEntryThenQueuedMethodObjectsInOrderOnItsThread) {
  // The queue accepts objects before the thread exists; they run after the entry hook.
  ASSERT_TRUE(post("queued before start"));
  ASSERT_TRUE(m_task->start());
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(post("mo " + std::to_string(i)));
  // 52 is the entry hook, the object queued early and the 50 from the loop. The hook is no method
  // object, which is why 51 deletions are expected below.
  ASSERT_TRUE(waitFor([&] { return m_journal.get().size() == 52; }));
  std::vector<std::string> entries = m_journal.get();
  EXPECT_EQ("entry", entries[0]);
  EXPECT_EQ("queued before start", entries[1]);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ("mo " + std::to_string(i), entries[2 + i]);
  EXPECT_FALSE(ACE_OS::thr_equal(m_task->m_serviceThread, ACE_Thread::self()));
  EXPECT_TRUE(m_task->waitForStart(ACE_Time_Value(10)));
  EXPECT_EQ(Task::STATE_STARTED, m_task->getTaskState());
  EXPECT_EQ(51, m_journal.deleted.load()); // each ran once and was deleted
  EXPECT_EQ(1u, m_task->getThreadCount());
}

TEST_F(ReactorTaskTest, StopRunsTheHookOnTheThreadAndTheEndedQueueRefusesAndDeletes) {
  ASSERT_TRUE(m_task->start());
  ASSERT_TRUE(post("before stop"));
  // The stop takes its turn behind "before stop", so that object still runs and the journal shows
  // it ahead of the hook's entry.
  ASSERT_TRUE(m_task->stop());
  ASSERT_TRUE(m_task->waitUntilDone());
  EXPECT_FALSE(m_task->m_waitFromOwnThread.load());
  EXPECT_EQ((std::vector<std::string>{"entry", "before stop", "stop"}), m_journal.get());
  EXPECT_EQ(Task::STATE_STOPPED, m_task->getTaskState());
  EXPECT_FALSE(m_task->isServing());

  const int deletedBefore = m_journal.deleted.load();
  EXPECT_FALSE(post("after the end"));
  EXPECT_EQ(deletedBefore + 1, m_journal.deleted.load()); // refused, deleted, never run
  EXPECT_EQ(3u, m_journal.get().size());
  // A task that has already stopped answers false to both requests.
  EXPECT_FALSE(m_task->stop());
  EXPECT_FALSE(m_task->kill());
}

TEST_F(ReactorTaskTest, KillEndsTheThreadAheadOfWhatIsQueuedWhichIsDeletedUnrun) {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  // Queued before the start, so the gate is the first method object the thread takes up.
  ASSERT_TRUE(Task::enqueue(m_task->getActivationQueue(), new Gate_MO(m_journal, entered, open), "gate"));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(post("queued " + std::to_string(i)));
  ASSERT_TRUE(m_task->start());
  ASSERT_TRUE(waitFor([&] { return entered.load(); }));
  ASSERT_TRUE(m_task->kill()); // queued behind the 20, while the gate holds the thread
  // Opened only after kill() has returned; earlier, the thread could have run some of the 20
  // objects before the kill was queued.
  open = true;
  ASSERT_TRUE(m_task->waitUntilDone());
  EXPECT_EQ(Task::STATE_KILLED, m_task->getTaskState());
  EXPECT_EQ((std::vector<std::string>{"entry", "gate"}), m_journal.get());
  // The gate and the 20 queued objects: all 21 are deleted, though only the gate ran.
  EXPECT_EQ(21, m_journal.deleted.load());
}

TEST_F(ReactorTaskTest, AFailingMethodObjectIsOnlyLogged) {
  EngineTest::LogCapture log;
  ASSERT_TRUE(m_task->start());
  ASSERT_TRUE(post("fails", 3));
  // Shows that the thread goes on with the next object after one has answered 3.
  ASSERT_TRUE(post("after"));
  ASSERT_TRUE(waitFor([&] { return m_journal.get().size() == 3; }));
  EXPECT_EQ(1u, log.count("task JournalTask: a method object answered 3", LogLevel::Debug));
  EXPECT_TRUE(m_task->isServing());
}

TEST_F(ReactorTaskTest, AStoppedTaskStartsAgain) {
  ASSERT_TRUE(m_task->start());
  ASSERT_TRUE(m_task->stop());
  // The first thread has to be done before the task is started again.
  ASSERT_TRUE(m_task->waitUntilDone());
  ASSERT_TRUE(m_task->start());
  ASSERT_TRUE(post("second life"));
  // Four entries, because the second start runs the entry hook again on top of "entry" and "stop"
  // from the first life.
  ASSERT_TRUE(waitFor([&] { return m_journal.get().size() == 4; }));
  EXPECT_EQ((std::vector<std::string>{"entry", "stop", "entry", "second life"}), m_journal.get());
}

TEST_F(ReactorTaskTest, DeletingANeverStartedTaskDeletesWhatWasQueued) {
  ASSERT_TRUE(post("never runs"));
  // No thread has ever run here, so the deletion counted below must come from destroying the task
  // with its queue.
  m_task.reset();
  EXPECT_EQ(1, m_journal.deleted.load());
  EXPECT_TRUE(m_journal.get().empty());
}

// Holds its thread in the exit hook, after the loop has ended, until its
// destructor begins.
class ExitHookTask : public StaticReactorTaskImpl {
public:
  explicit ExitHookTask(std::atomic<bool>& out_exitDoneFirst) : m_exitDoneFirst(out_exitDoneFirst) {}
  ~ExitHookTask() override {
    // Opened before the wait for the thread: the exit hook is waiting for this flag, so the
    // opposite order would have each side wait for the other.
    m_open = true;
    endThreadBeforeDestruction();
    // True only if the hook had finished by the time the wait returned. The result goes to a
    // variable outside the task, since the members are about to disappear.
    m_exitDoneFirst = m_exited.load();
  }
  std::atomic<bool> m_inExit{false};

protected:
  void onSvcExit() override {
    m_inExit = true;
    EngineTest::waitFor([this] { return m_open.load(); });
    m_exited = true;
  }

private:
  std::atomic<bool>& m_exitDoneFirst;
  std::atomic<bool> m_open{false};
  std::atomic<bool> m_exited{false};
};

TEST(ReactorTaskEnd, DeletingATaskWhoseLoopHasEndedWaitsForItsThread) {
  std::atomic<bool> exitDoneFirst{false};
  auto task = std::make_unique<ExitHookTask>(exitDoneFirst);
  ASSERT_TRUE(task->start());
  ASSERT_TRUE(task->stop());
  // Reaching the exit hook means the loop has ended while the thread is still alive, which is the
  // state the deletion has to cope with.
  ASSERT_TRUE(waitFor([&] { return task->m_inExit.load(); }));
  EXPECT_FALSE(task->isServing()); // stopped, not yet joined
  task.reset();
  EXPECT_TRUE(exitDoneFirst.load());
}

// Changes may be reported from the task's thread while the test reads the list, so both sides take
// the mutex.
class StateRecorder : public TaskObserver {
public:
  void taskStateChanged(ManageableTask&, Task::State in_state) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_states.push_back(in_state);
  }
  std::vector<Task::State> states() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_states;
  }

private:
  std::mutex m_mutex;
  std::vector<Task::State> m_states;
};

TEST_F(ReactorTaskTest, ObserversSeeEveryStateChange) {
  StateRecorder recorder;
  ASSERT_TRUE(m_task->addTaskObserver(&recorder));
  // A second registration of the same observer is refused; otherwise the list below would show
  // each state twice.
  EXPECT_FALSE(m_task->addTaskObserver(&recorder));
  ASSERT_TRUE(m_task->start());
  ASSERT_TRUE(m_task->stop());
  ASSERT_TRUE(m_task->waitUntilDone());
  EXPECT_EQ((std::vector<Task::State>{Task::STATE_STARTING, Task::STATE_STARTED, Task::STATE_STOPPING,
                                      Task::STATE_STOPPED}),
            recorder.states());
  // The recorder is local to the test while the task lives until TearDown, so it has to be removed
  // before it goes out of scope.
  EXPECT_TRUE(m_task->removeTaskObserver(&recorder));
  TaskData data;
  ASSERT_TRUE(m_task->getTaskData(data));
  EXPECT_EQ("JournalTask", data.name);
  EXPECT_EQ(Task::STATE_STOPPED, data.state);
}

TEST_F(ReactorTaskTest, ConfigureKeepsItsOwnCopyAndRefusesWhatItCannotUse) {
  EXPECT_FALSE(m_task->configure(TSHandle<ROConfiguration>()));
  ParameterHashMap* disabled = new ParameterHashMap;
  // The parameter name contains the name given to setTaskName. With the value false, configure
  // refuses and the task is left without a configuration.
  disabled->setBoolParameter("kestralon.thread.JournalTask.enabled", false);
  EXPECT_FALSE(m_task->configure(TSHandle<ROConfiguration>(disabled)));
  EXPECT_TRUE(m_task->getConfiguration().isNull());

  TSHandle<ROConfiguration> config(new ParameterHashMap);
  ASSERT_TRUE(m_task->configure(config));
  EXPECT_EQ(config.get(), m_task->getConfiguration().get());
  // Two holders of one object, the test and the task: what the task keeps is its own handle, not a
  // duplicate of the parameters.
  EXPECT_EQ(2u, config.useCount());
}

// The object behind the proxies: records every event it is given.
class EventSink : public EventProcessor<CloneableEvent> {
public:
  // The event belongs to the caller and may be gone after this call, so a clone is kept.
  bool processEvent(const CloneableEvent& in_event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.emplace_back(dynamic_cast<CloneableEvent*>(in_event.clone()));
    return true;
  }
  std::vector<std::unique_ptr<CloneableEvent>> take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Moving empties the list, so count() starts from zero again. The result is built before the
    // lock is released.
    return std::move(m_events);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
  }

private:
  std::mutex m_mutex;
  std::vector<std::unique_ptr<CloneableEvent>> m_events;
};

// Only gives the pool a type it can make; the proxy tests bind the fixture's own sink and never
// ask the pool for a machine.
class SinkMachine : public EventSink {};
using SinkPool = TaskObjectPool<EventProcessor<CloneableEvent>, SinkMachine>;

// Counts its live instances, so a test can see when the event that owns the callback has been
// freed. The counter must outlive every instance.
class RecordingStatus : public OpStatusCallback {
public:
  explicit RecordingStatus(std::atomic<int>& io_live) : m_live(io_live) { ++m_live; }
  ~RecordingStatus() override { --m_live; }
  bool opSuccess() override { return true; }
  bool opFailure() override { return false; }

private:
  std::atomic<int>& m_live;
};

class Audio : public InMemoryAudioCallback {
public:
  bool processAudio(void*, std::size_t) override { return true; }
};

class MediaProxyTest : public ReactorTaskTest {
protected:
  void SetUp() override {
    // The base takes the snapshot of live blocks before the task's thread starts to work.
    ReactorTaskTest::SetUp();
    ASSERT_TRUE(m_task->start());
  }
  void TearDown() override {
    // The thread reaches the sink through the pool's containers, so it must have ended before the
    // pool is destroyed. The base compares live blocks last.
    m_task->stop();
    m_task->waitUntilDone();
    m_pool.reset();
    ReactorTaskTest::TearDown();
  }
  // Binds the sink under a new proxy's identifier, on the test thread before
  // anything is posted.
  void bind(TaskObjectProxyNoT& in_proxy, SinkPool::ProxyData& io_container) {
    // The proxy's identifier picks the slot, so the proxy must exist first. The fixture keeps its
    // own pointer to the sink, which therefore survives the container.
    io_container.setObject(in_proxy.getObjectId(), m_sinkPtr);
  }
  std::vector<std::unique_ptr<CloneableEvent>> eventsAfter(std::size_t in_count) {
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    EXPECT_TRUE(waitFor([&] { return m_sink->count() == in_count; }));
    return m_sink->take();
  }

  std::unique_ptr<SinkPool> m_pool = std::make_unique<SinkPool>(3);
  SinkPool::ObjPtr m_sinkPtr{new EventSink};
  // A plain view of the object that m_sinkPtr owns. It is declared after that pointer because
  // members are initialised in order of declaration.
  EventSink* m_sink = dynamic_cast<EventSink*>(m_sinkPtr.get());
};

TEST_F(MediaProxyTest, EndpointProxyPostsConfigureStartAndStopInCallOrder) {
  SinkPool::ProxyData& container = m_pool->getContainer(1);
  MediaEngEptProxyNoT proxy(new MediaEndpointSpec("line"), "0", container.getIDGenerator(),
                            m_task->getActivationQueue(), &container);
  bind(proxy, container);
  MediaEndpointConfig config;
  config.setIntParameter("channel", 3);
  MediaCallData callData;
  callData.setStartedRxPeerTimeslot(0, 17);
  ASSERT_TRUE(proxy.configure(MediaEndpoint::RX_DIRECTION, &config));
  config.setIntParameter("channel", 4); // the event kept its own copy
  // A null configuration is allowed, and the event then carries null as well.
  ASSERT_TRUE(proxy.configure(MediaEndpoint::TX_DIRECTION, nullptr));
  ASSERT_TRUE(proxy.start(MediaEndpoint::TX_DIRECTION, callData));
  ASSERT_TRUE(proxy.stop(MediaEndpoint::RXTX_DIRECTION));

  // The four calls went through one queue, so the index of an event is the position of its call:
  // two configures, then start, then stop.
  std::vector<std::unique_ptr<CloneableEvent>> events = eventsAfter(4);
  auto* configured = dynamic_cast<EptConfigMediaEvent*>(events[0].get());
  ASSERT_NE(nullptr, configured);
  ASSERT_NE(nullptr, configured->getConfig());
  int channel = 0;
  EXPECT_TRUE(configured->getConfig()->getIntParameter("channel", channel));
  EXPECT_EQ(3, channel);
  EXPECT_EQ(MediaEndpoint::RX_DIRECTION, configured->getDirection());
  auto* unconfigured = dynamic_cast<EptConfigMediaEvent*>(events[1].get());
  ASSERT_NE(nullptr, unconfigured);
  EXPECT_EQ(nullptr, unconfigured->getConfig());
  auto* started = dynamic_cast<MediaCallDataEventImpl*>(events[2].get());
  ASSERT_NE(nullptr, started);
  EXPECT_EQ(4, started->getType());
  unsigned long timeslot = 0;
  // Timeslot 17 was stored at index 0 of the call data before start(); finding it here shows that
  // the event carries that data.
  EXPECT_TRUE(CTBusPeerData::getStartedRxPeerTimeslot(0, started->m_mediaCallData, timeslot));
  EXPECT_EQ(17ul, timeslot);
  auto* stopped = dynamic_cast<MediaEvent*>(events[3].get());
  ASSERT_NE(nullptr, stopped);
  EXPECT_EQ(5, stopped->getType());
  EXPECT_EQ(MediaEndpoint::RXTX_DIRECTION, stopped->getDirection());
  // The proxy drew its identifier from the container's generator, and the test gives it back by
  // hand.
  container.getIDGenerator().takeBack(proxy.getObjectId());
}

TEST_F(MediaProxyTest, StartWithoutCallDataIsNotImplementedOnEngineEndpoints) {
  SinkPool::ProxyData& container = m_pool->getContainer(1);
  MediaEngEptProxyNoT proxy(nullptr, "0", container.getIDGenerator(), m_task->getActivationQueue(), &container);
  // Called through the MediaEndpoint interface, which offers a start without call data; here it
  // only reports and answers false.
  MediaEndpoint& endpoint = proxy;
  EXPECT_FALSE(endpoint.start(MediaEndpoint::RX_DIRECTION));
  EXPECT_EQ(1u, Assertion::countReports("Not implemented : MediaEngineEndpointNoT::start"));
  container.getIDGenerator().takeBack(proxy.getObjectId());
}

TEST_F(MediaProxyTest, EndpointInterfacesReachTheProxysNameHeldObjectAndDefaults) {
  SinkPool::ProxyData& container = m_pool->getContainer(1);
  auto* pHeld = new MediaEndpointSpec("line 3");
  {
    MediaEngEptProxyNoT proxy(pHeld, "ept", container.getIDGenerator(), m_task->getActivationQueue(), &container);
    MediaEndpoint& endpoint = proxy;
    MediaEngineEndpointNoT& engineEndpoint = proxy;
    EXPECT_STREQ("ept", endpoint.getName());
    EXPECT_EQ(pHeld, engineEndpoint.getHeldPtr());
    EXPECT_FALSE(endpoint.handleOutOfBandEvent(5));
    MediaNotificationEvent notification(MediaEndpoint::RX_DIRECTION, 2);
    // The notification lives on the stack, so a proxy that took it over and deleted it would
    // corrupt the test. False says that ownership stays here.
    EXPECT_FALSE(engineEndpoint.notifyPeerEvent(&notification)); // not taken: the caller keeps it
    container.getIDGenerator().takeBack(proxy.getObjectId());
  } // the held object goes with the proxy
  // The one identifier drawn was given back inside the block, so none may be left.
  EXPECT_EQ(0u, container.getIDGenerator().getOutstandingCount());
}

TEST_F(MediaProxyTest, DeviceProxyPostsStreamingRequestsWithTheirCallbacksAndHalves) {
  std::atomic<int> liveStatus{0};
  SinkPool::ProxyData& container = m_pool->getContainer(2);
  {
    InMemoryMediaDeviceProxy device(container.getIDGenerator(), m_task->getActivationQueue(), &container);
    bind(device, container);
    CountedObjPtr<InMemoryAudioCallback, TSReferenceCount> audio(new Audio);
    ASSERT_TRUE(device.startRecord(audio, new RecordingStatus(liveStatus)));
    ASSERT_TRUE(device.startPlayback(audio, new RecordingStatus(liveStatus)));
    ASSERT_TRUE(device.stopRecord(new RecordingStatus(liveStatus)));
    ASSERT_TRUE(device.stopPlayback(nullptr));

    std::vector<std::unique_ptr<CloneableEvent>> events = eventsAfter(4);
    // Recording uses the RX half and playback the TX half, in the order of the calls above: start
    // both, then stop both.
    const MediaEndpoint::Direction halves[] = {MediaEndpoint::RX_DIRECTION, MediaEndpoint::TX_DIRECTION,
                                               MediaEndpoint::RX_DIRECTION, MediaEndpoint::TX_DIRECTION};
    for (int i = 0; i < 4; ++i) {
      auto* inMemory = dynamic_cast<InMemoryMediaEvent*>(events[i].get());
      ASSERT_NE(nullptr, inMemory);
      // The first two events are starts with type 2, the last two stops with type 5.
      EXPECT_EQ(i < 2 ? 2 : 5, inMemory->getType());
      EXPECT_EQ(halves[i], inMemory->getDirection());
    }
    auto* startRecord = dynamic_cast<InMemoryStartStreamingEvent*>(events[0].get());
    ASSERT_NE(nullptr, startRecord);
    // The event refers to the same audio object, not to a copy of it.
    EXPECT_EQ(audio.get(), startRecord->getAudioCallback().get());
    EXPECT_FALSE(startRecord->getOpStatusCallback().isNull());
    auto* stopPlayback = dynamic_cast<InMemoryStopStreamingEvent*>(events[3].get());
    ASSERT_NE(nullptr, stopPlayback);
    // stopPlayback was given no status callback, and the event must report exactly that.
    EXPECT_TRUE(stopPlayback->getOpStatusCallback().isNull());
    container.getIDGenerator().takeBack(device.getObjectId());
  }
  // The events owned the status callbacks; they are gone with them.
  EXPECT_EQ(0, liveStatus.load());
}

TEST_F(MediaProxyTest, AnEventForAnUnboundIdentifierIsDroppedAndFreed) {
  std::atomic<int> liveStatus{0};
  SinkPool::ProxyData& container = m_pool->getContainer(2);
  // Deliberately not bound: no object is stored under this identifier, so the event has no
  // receiver.
  InMemoryMediaDeviceProxy device(container.getIDGenerator(), m_task->getActivationQueue(), &container);
  ASSERT_TRUE(device.stopRecord(new RecordingStatus(liveStatus)));
  // The event is freed on the task's thread, so the test waits until the callback it owns is gone;
  // the sink's count then shows that nothing was delivered.
  ASSERT_TRUE(waitFor([&] { return liveStatus.load() == 0; }));
  EXPECT_EQ(0u, m_sink->count());
  container.getIDGenerator().takeBack(device.getObjectId());
}

} // namespace
