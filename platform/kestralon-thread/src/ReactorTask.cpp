/*
 * Runs method objects one after another on a single thread that waits on the task's own message
 * queue. Requests to stop or kill travel through the same queue, so they take effect between two
 * method objects and never interrupt one. Mutex-guarded state serves waiters and observers, while
 * atomic flags steer the loop in svc() and tell whether a thread still has to be joined. The order
 * is start(), then stop() or kill(), then waitUntilDone(); a further start() joins the old thread
 * itself if nobody has done so.
 */
#include "kestralon/thread/ReactorTask.h"

#include <ace/Message_Queue_T.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace Quorvel {

namespace {
// Method objects are small; the queue's flow control must never make a
// producer wait, also before the thread runs.
constexpr std::size_t QueueWaterMark = static_cast<std::size_t>(1) << 40;
} // namespace

// Has the default priority, so method objects of that priority queued earlier run first. The state
// changes to stopping when this request runs, not when stop() is called.
class ManageableTaskImplBase::Stop_MO : public ACE_Method_Request {
public:
  explicit Stop_MO(ManageableTaskImplBase& in_task) : m_task(in_task) {}
  int call() override {
    m_task.setTaskState_i(STATE_STOPPING);
    m_task.handleMOCallStop();
    return 0;
  }

private:
  ManageableTaskImplBase& m_task;
};

// The queue is ordered by priority, and the highest possible value puts this request in front of
// ordinary ones that were queued earlier.
class ManageableTaskImplBase::Kill_MO : public ACE_Method_Request {
public:
  explicit Kill_MO(ManageableTaskImplBase& in_task) : ACE_Method_Request(ULONG_MAX), m_task(in_task) {}
  int call() override {
    m_task.handleMOCallKill();
    return 0;
  }

private:
  ManageableTaskImplBase& m_task;
};

// Wakes the thread so that it sees a stop completed from another thread.
class ManageableTaskImplBase::Wake_MO : public ACE_Method_Request {
public:
  Wake_MO() : ACE_Method_Request(ULONG_MAX) {}
  int call() override { return 0; }
};

bool Task::enqueue(ACE_Activation_Queue& io_queue, ACE_Method_Request* in_pRequest, const char* in_name) {
  if (!in_pRequest)
    return false;
  // A closed queue answers -1. Deleting the request here keeps the rule that the caller gives up
  // ownership whatever the result, so callers must not touch the pointer afterwards.
  if (io_queue.enqueue(in_pRequest) == -1) {
    QUORVEL_LOG_DEBUG(ManageableTaskImplBase::getLogger(),
                      "queue refused " << (in_name ? in_name : "a method object") << ", deleting it");
    delete in_pRequest;
    return false;
  }
  return true;
}

const Logger& ManageableTaskImplBase::getLogger() {
  static AceCleanupLogger* logger = new AceCleanupLogger("kestralon.thread.ManageableTaskImplBase");
  return *logger;
}

ManageableTaskImplBase::ManageableTaskImplBase()
    : m_activationQueue(msg_queue()), m_state(STATE_IDLE), m_bThreadRunning(false), m_bDone(false),
      m_bHasThread(false), m_threadId(ACE_thread_t()) {
  msg_queue()->high_water_mark(QueueWaterMark);
  msg_queue()->low_water_mark(QueueWaterMark);
}

ManageableTaskImplBase::~ManageableTaskImplBase() {
  // Derived tasks end their thread first; this catches a base used alone.
  endThreadBeforeDestruction();
  join();
  // Whatever was queued while no thread ran is deleted without running.
  closeQueue();
}

void ManageableTaskImplBase::closeQueue() {
  // From here on the queue refuses; what it still holds never runs.
  msg_queue()->deactivate();
  // A message block only points to its method object, so flush() alone would free the blocks and
  // leak the requests. Deactivating first keeps other threads from adding one between this walk
  // and the flush.
  ACE_Message_Queue_Iterator<ACE_MT_SYNCH> it(*msg_queue());
  for (ACE_Message_Block* mb = nullptr; it.next(mb); it.advance())
    delete reinterpret_cast<ACE_Method_Request*>(mb->base());
  msg_queue()->flush();
}

bool ManageableTaskImplBase::isTaskThread() const {
  // Until it is joined: the thread still runs the exit hooks after its loop.
  return m_bHasThread.load() && ACE_OS::thr_equal(ACE_Thread::self(), m_threadId.load());
}

bool ManageableTaskImplBase::start() {
  if (m_bThreadRunning.load())
    return true;
  join(); // a thread that ended and was never waited for
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Asked again under the lock: when two threads start the task at the same time, one goes on to
    // create the thread and the other just reports success.
    if (m_bThreadRunning.load())
      return true;
    // An earlier run leaves the done flag set and the queue closed. Both must be reset before the
    // thread exists, or its loop would end at once.
    m_bDone = false;
    msg_queue()->activate();
    m_state = STATE_STARTING;
    m_bThreadRunning = true;
    m_bHasThread = true;
  }
  // Observers hear of the start before the thread can report anything.
  notifyObservers(STATE_STARTING);
  // The thread must be joinable for join() to wait for it. The last argument asks for a new thread
  // even if ACE still counts an earlier one.
  if (activate(THR_NEW_LWP | THR_JOINABLE, 1, 1) == -1) {
    QUORVEL_LOG_ERROR(getLogger(), "failed to create the thread of task " << getTaskName());
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Takes back the flags set above, so that stop(), kill() and join() see no thread and a
      // later start() can try again.
      m_bThreadRunning = false;
      m_bHasThread = false;
      msg_queue()->deactivate();
    }
    setTaskState_i(STATE_IDLE);
    return false;
  }
  return true;
}

bool ManageableTaskImplBase::stop() {
  if (!m_bThreadRunning.load())
    return false;
  return Task::enqueue(m_activationQueue, new Stop_MO(*this), "ManageableTaskImplBase::stop");
}

bool ManageableTaskImplBase::kill() {
  if (!m_bThreadRunning.load())
    return false;
  return Task::enqueue(m_activationQueue, new Kill_MO(*this), "ManageableTaskImplBase::kill");
}

bool ManageableTaskImplBase::waitUntilDone() {
  if (isTaskThread())
    return false; // the thread cannot wait for itself
  join();
  return true;
}

void ManageableTaskImplBase::join() {
  // Two threads may wait for the same end. The second is held here until the first has joined,
  // then finds no thread left and returns, so wait() runs once for each thread created.
  std::lock_guard<std::mutex> joinLock(m_joinMutex);
  if (!m_bHasThread.load())
    return;
  wait();
  m_threadId = ACE_thread_t();
  m_bHasThread = false;
}

bool ManageableTaskImplBase::endThreadBeforeDestruction() {
  if (isTaskThread())
    return false;
  const bool wasRunning = m_bThreadRunning.load();
  if (wasRunning)
    kill();
  // Joined also when its loop has ended already: until it returns, the thread
  // still calls the task's exit hooks.
  join();
  return wasRunning;
}

Task::State ManageableTaskImplBase::getTaskState() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

bool ManageableTaskImplBase::addTaskObserver(TaskObserver* in_pObserver) {
  if (!in_pObserver)
    return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Refusing duplicates means that one state change calls an observer once. The list holds plain
  // pointers, so an observer must be removed before it is destroyed.
  if (std::find(m_observers.begin(), m_observers.end(), in_pObserver) != m_observers.end())
    return false;
  m_observers.push_back(in_pObserver);
  return true;
}

bool ManageableTaskImplBase::removeTaskObserver(TaskObserver* in_pObserver) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = std::find(m_observers.begin(), m_observers.end(), in_pObserver);
  if (it == m_observers.end())
    return false;
  m_observers.erase(it);
  return true;
}

bool ManageableTaskImplBase::getTaskData(TaskData& out_data) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  out_data.name = m_taskName;
  out_data.state = m_state;
  out_data.threadCount = thr_count();
  return true;
}

bool ManageableTaskImplBase::waitForStart(const ACE_Time_Value& in_timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The relative timeout becomes a point on the monotonic clock, so changes of the system time do
  // not matter: 2 s and 500000 us give a deadline 2.5 s from now. A task that is not starting is
  // answered at once, with false if it is idle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(in_timeout.usec()) +
                        std::chrono::seconds(in_timeout.sec());
  m_stateChanged.wait_until(lock, deadline, [this] { return m_state != STATE_STARTING; });
  return m_state == STATE_STARTED;
}

long ManageableTaskImplBase::scheduleTimer(TimeoutProcessor&, const TimeoutDatum&, uint32_t, const ACE_Time_Value&) {
  return -1;
}

bool ManageableTaskImplBase::cancelTimer(long) { return false; }

bool ManageableTaskImplBase::enqueue(ACE_Method_Request* in_pRequest, const char* in_name) {
  return Task::enqueue(m_activationQueue, in_pRequest, in_name);
}

bool ManageableTaskImplBase::configure(const TSHandle<ROConfiguration>& in_hConfig) {
  if (in_hConfig.isNull()) {
    QUORVEL_LOG_ERROR(getLogger(), "task " << getTaskName() << " refuses a null configuration");
    return false;
  }
  bool enabled = true;
  // The parameter name is built from the current task name, so setTaskName() has to come before
  // configure().
  const std::string name = "kestralon.thread." + getTaskName() + ".enabled";
  if (in_hConfig->getBoolParameter(name.c_str(), enabled) && !enabled) {
    QUORVEL_LOG_ERROR(getLogger(), "task " << getTaskName() << " is disabled by " << name);
    return false;
  }
  // getConfiguration() returns a reference to the member, which a caller may pass straight back
  // in.
  if (&in_hConfig != &m_hTaskConfig)
    m_hTaskConfig = in_hConfig;
  return true;
}

void ManageableTaskImplBase::setTaskName(const char* in_name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_taskName = in_name ? in_name : "";
}

std::string ManageableTaskImplBase::getTaskName() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_taskName;
}

void ManageableTaskImplBase::setTaskState_i(State in_state) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = in_state;
  }
  // Waiters and observers are told after the mutex is released, so an observer can call
  // getTaskState() or getTaskData() from its callback without a deadlock.
  m_stateChanged.notify_all();
  notifyObservers(in_state);
}

void ManageableTaskImplBase::notifyObservers(State in_state) {
  std::vector<TaskObserver*> observers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Works on a copy so that callbacks may add or remove observers. An observer removed while a
    // notification is under way can therefore still be called from the copy.
    observers = m_observers;
  }
  for (TaskObserver* observer : observers)
    observer->taskStateChanged(*this, in_state);
}

void ManageableTaskImplBase::stopCompleted() {
  setTaskState_i(STATE_STOPPED);
  m_bDone = true;
  // Called from another thread, this may find the task's thread blocked on an empty queue, where
  // it would not see the done flag. On the task's own thread the loop checks the flag after the
  // current method object.
  if (!isTaskThread())
    Task::enqueue(m_activationQueue, new Wake_MO, "ManageableTaskImplBase::stopCompleted");
}

// waitForStart() answers true only in this state, so an override has to call this method or set
// the state itself.
void ManageableTaskImplBase::onSvcEntry() { setTaskState_i(STATE_STARTED); }

// An override may put off the end and call stopCompleted() later. Until then the state stays at
// stopping and the loop goes on running queued method objects.
void ManageableTaskImplBase::handleMOCallStop() { stopCompleted(); }

void ManageableTaskImplBase::handleMOCallKill() {
  setTaskState_i(STATE_KILLED);
  m_bDone = true;
}

void ManageableTaskImplBase::handleMOCallFailure(ACE_Method_Request&, int in_result) {
  QUORVEL_LOG_DEBUG(getLogger(), "task " << getTaskName() << ": a method object answered " << in_result);
}

void ManageableTaskImplBase::onSvcExit() {}

int ManageableTaskImplBase::svc() {
  // Set before the first hook, because isTaskThread() compares with it and the hooks may depend on
  // its answer.
  m_threadId = ACE_Thread::self();
  onSvcEntry();
  while (!m_bDone.load()) {
    // Blocks until there is a method object. Null means that the queue was closed, which ends the
    // loop as well.
    ACE_Method_Request* request = m_activationQueue.dequeue();
    if (!request)
      break;
    const int result = request->call();
    if (result != 0)
      handleMOCallFailure(*request, result);
    delete request;
  }
  endOfThread();
  onSvcExit();
  return 0;
}

void ManageableTaskImplBase::endOfThread() {
  // Closed while m_bThreadRunning is still true. Until that flag falls, start() returns early, so
  // this cannot close a queue that a new start has just opened.
  closeQueue();
  std::lock_guard<std::mutex> lock(m_mutex);
  // A loop that ended without a completed stop or a kill is recorded as stopped, so the final
  // state is one of these two.
  if (m_state != STATE_STOPPED && m_state != STATE_KILLED)
    m_state = STATE_STOPPED;
  m_bThreadRunning = false;
  m_stateChanged.notify_all();
}

StaticReactorTaskImpl::StaticReactorTaskImpl() = default;
StaticReactorTaskImpl::~StaticReactorTaskImpl() = default;

} // namespace Quorvel
