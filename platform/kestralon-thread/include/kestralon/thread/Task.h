#pragma once

#include <ace/Time_Value.h>

#include <cstdint>
#include <string>

#include "kestralon/infra/Object.h"

class ACE_Activation_Queue;
class ACE_Method_Request;

namespace Quorvel {

class Stoppable : public virtual Object {
public:
  ~Stoppable() override {}
  virtual bool stop() = 0;
  virtual bool waitUntilDone() = 0;
};

class Task : public virtual Stoppable {
public:
  // Task states. STATE_STARTED (2) is the state a task sets once it serves.
  enum State {
    STATE_IDLE = 0,     // never started, or ended and joined
    STATE_STARTING = 1, // thread created, not yet serving
    STATE_STARTED = 2,
    STATE_STOPPING = 3, // a stop request is being carried out
    STATE_STOPPED = 4,  // the stop completed; the thread ends
    STATE_KILLED = 5    // killed; the thread ends without running what is queued
  };

  ~Task() override {}
  virtual bool start() = 0;
  virtual bool kill() = 0;

  // Queues a method object. The queue takes it in every case: a queued one
  // runs once on the task's thread and is then deleted; a refused one (the
  // thread has ended) is deleted at once. True when queued.
  static bool enqueue(ACE_Activation_Queue& io_queue, ACE_Method_Request* in_pRequest, const char* in_name);
};

class TaskWithState : public virtual Task {
public:
  ~TaskWithState() override {}
  virtual State getTaskState() const = 0;
};

class ManageableTask;

class TaskObserver {
public:
  virtual ~TaskObserver() {}
  virtual void taskStateChanged(ManageableTask& in_task, Task::State in_state) = 0;
};

struct TaskData {
  std::string name;
  Task::State state = Task::STATE_IDLE;
  std::size_t threadCount = 0;
};

class ManageableTask : public virtual TaskWithState {
public:
  ~ManageableTask() override {}
  virtual bool addTaskObserver(TaskObserver* in_pObserver) = 0;
  virtual bool removeTaskObserver(TaskObserver* in_pObserver) = 0;
  virtual bool getTaskData(TaskData& out_data) const = 0;
  // The same answer as getTaskData.
  virtual bool getTaskSnapshot(TaskData& out_data) const { return getTaskData(out_data); }
};

class WaitableStartTask : public virtual Object {
public:
  ~WaitableStartTask() override {}
  // Waits at most the time given (relative) until the task serves or ends;
  // true when it serves.
  virtual bool waitForStart(const ACE_Time_Value& in_timeout) = 0;
};

class ObjectWithActivationQueue : public virtual Object {
public:
  ~ObjectWithActivationQueue() override {}
  virtual ACE_Activation_Queue& getActivationQueue() = 0;
  virtual bool enqueue(ACE_Method_Request* in_pRequest, const char* in_name) = 0;
};

// Timers of the state-machine framework. No state of the engine uses one.
struct TimeoutDatum {
  uint32_t first = 0;
  uint32_t second = 0;
};

class TimeoutProcessor : public virtual Object {
public:
  ~TimeoutProcessor() override {}
  virtual bool processTimeout(const TimeoutDatum& in_datum, uint32_t in_value) = 0;
  virtual bool timerScheduled(long) { return true; }
  virtual bool timerCancelled(long) { return true; }
};

class TimerScheduler : public virtual Object {
public:
  ~TimerScheduler() override {}
  // -1: no timer was scheduled.
  virtual long scheduleTimer(TimeoutProcessor& in_processor, const TimeoutDatum& in_datum, uint32_t in_value,
                             const ACE_Time_Value& in_delay) = 0;
  virtual bool cancelTimer(long in_timerId) = 0;
};

class TimeoutEvent : public virtual OutputStreamable {
public:
  TimeoutEvent(const TimeoutDatum& in_datum, uint32_t in_value) : m_datum(in_datum), m_value(in_value) {}
  ~TimeoutEvent() override;
  const TimeoutDatum& getDatum() const { return m_datum; }
  uint32_t getValue() const { return m_value; }
  std::ostream& write(std::ostream& out) const override;

private:
  TimeoutDatum m_datum;
  uint32_t m_value;
};

// The untemplated part of a timed state.
class TimeoutStateNoT {
public:
  virtual ~TimeoutStateNoT();
  void cancelTimer();
  bool hasTimer() const { return m_timerId != -1; }

protected:
  long m_timerId = -1;
  TimerScheduler* m_pScheduler = nullptr;
};

} // namespace Quorvel
