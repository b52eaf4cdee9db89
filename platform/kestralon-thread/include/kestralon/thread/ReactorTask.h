#pragma once

#include <ace/Activation_Queue.h>
#include <ace/Method_Request.h>
#include <ace/Task.h>
#include <ace/Thread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <quorvel/CountedObjPtr.h>

#include "kestralon/infra/Configuration.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/thread/Task.h"

namespace Quorvel {

// A task with one thread and one activation queue. start() creates the
// thread, which calls onSvcEntry() and then runs the queued method objects one
// at a time in queue order. stop() has the thread call handleMOCallStop(),
// whose default reports the stop completed; stopCompleted() ends the thread
// after the method object that is running. kill() has the thread end ahead of
// everything queued (handleMOCallKill()). Once the thread has ended the queue
// refuses, and method objects still in it are deleted without running. A task
// whose thread has ended can be started again.
class ManageableTaskImplBase : public ACE_Task<ACE_MT_SYNCH>,
                               public virtual ManageableTask,
                               public virtual WaitableStartTask,
                               public virtual ObjectWithActivationQueue,
                               public virtual TimerScheduler {
public:
  ManageableTaskImplBase();
  ~ManageableTaskImplBase() override;

  bool start() override;
  bool stop() override;
  bool kill() override;
  bool waitUntilDone() override;

  State getTaskState() const override;
  bool addTaskObserver(TaskObserver* in_pObserver) override;
  bool removeTaskObserver(TaskObserver* in_pObserver) override;
  bool getTaskData(TaskData& out_data) const override;
  bool waitForStart(const ACE_Time_Value& in_timeout) override;

  long scheduleTimer(TimeoutProcessor& in_processor, const TimeoutDatum& in_datum, uint32_t in_value,
                     const ACE_Time_Value& in_delay) override;
  bool cancelTimer(long in_timerId) override;

  ACE_Activation_Queue& getActivationQueue() override { return m_activationQueue; }
  bool enqueue(ACE_Method_Request* in_pRequest, const char* in_name) override;

  // Keeps its own copy of the handle. Refuses a null handle, and a
  // configuration whose boolean "kestralon.thread.<task name>.enabled" is
  // present and false.
  virtual bool configure(const TSHandle<ROConfiguration>& in_hConfig);
  const TSHandle<ROConfiguration>& getConfiguration() const { return m_hTaskConfig; }

  void setTaskName(const char* in_name);
  std::string getTaskName() const;
  void setTaskState_i(State in_state);
  // Ends a stop: the thread ends after the method object that is running.
  void stopCompleted();

  // Entries of the task's thread table.
  std::size_t getThreadCount() const { return thr_count(); }
  bool isServing() const { return m_bThreadRunning.load(); }
  bool isTaskThread() const;

  static const Logger& getLogger();

protected:
  // Hooks, all called on the task's thread.
  virtual void onSvcEntry();
  virtual void handleMOCallStop();
  virtual void handleMOCallKill();
  // A method object whose call() answered non-zero: logged, nothing else.
  virtual void handleMOCallFailure(ACE_Method_Request& in_request, int in_result);
  virtual void onSvcExit();

  // For destructors of derived tasks: a thread that still serves is killed,
  // and any thread not yet joined is joined, before the derived part goes, so
  // that it never runs on freed data. Returns whether a serving thread had to
  // be ended.
  bool endThreadBeforeDestruction();
  // From here on the queue refuses; what it still holds is deleted unrun.
  // Also for destructors of derived tasks whose method objects refer to the
  // derived part.
  void closeQueue();

private:
  int svc() override;
  void endOfThread();
  void notifyObservers(State in_state);
  void join();

  ACE_Activation_Queue m_activationQueue;
  mutable std::mutex m_mutex;
  std::condition_variable m_stateChanged;
  State m_state;
  std::string m_taskName;
  std::vector<TaskObserver*> m_observers;
  TSHandle<ROConfiguration> m_hTaskConfig;
  std::atomic<bool> m_bThreadRunning;
  std::atomic<bool> m_bDone;
  std::atomic<bool> m_bHasThread; // a thread was created and is not joined yet
  std::atomic<ACE_thread_t> m_threadId;
  std::mutex m_joinMutex;

  class Stop_MO;
  class Kill_MO;
  class Wake_MO;
};

// The reactor task that the engine derives from.
class StaticReactorTaskImpl : public ManageableTaskImplBase {
public:
  StaticReactorTaskImpl();
  ~StaticReactorTaskImpl() override;
};

} // namespace Quorvel
