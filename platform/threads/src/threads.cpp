/*
 * Runs each thread on std::thread and answers waits and exit-code queries through a completion
 * record that the thread and its handle share. CreateThread registers the handle in a set of live
 * handles, the other calls look it up there first, and CloseThread removes and frees it. The set
 * and each record have separate mutexes, so a long wait on one thread does not block calls on
 * others. Current() picks between this implementation and one installed by SetCurrent.
 */
#include "threads/threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "win32/last_error.h"

namespace threads {
namespace {

// What the thread and its handle share: the thread reports its end here.
struct Completion {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  DWORD exit_code = 0;
};

// The object a HANDLE points to. It shares the completion record because closing a running thread
// frees this object while the thread still has its result to store.
struct ThreadHandle {
  std::thread thread;
  std::shared_ptr<Completion> completion;
};

class SystemThreads : public ThreadApi {
 public:
  HANDLE CreateThread(ThreadEntry entry, void* argument) override {
    auto handle = std::unique_ptr<ThreadHandle>(new (std::nothrow) ThreadHandle);
    if (!handle) {
      win32::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    handle->completion = std::make_shared<Completion>();
    try {
      // The lambda holds its own reference to the record, so its final writes stay valid after
      // CloseThread. The entry runs before the lock is taken, which lets waiters time out
      // meanwhile.
      handle->thread = std::thread([entry, argument, completion = handle->completion] {
        DWORD code = entry(argument);
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->exit_code = code;
        completion->ended = true;
        completion->ended_cv.notify_all();
      });
    } catch (const std::system_error&) {
      win32::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(live_mutex_);
    live_.insert(handle.get());
    return handle.release();
  }

  DWORD WaitForThread(HANDLE thread, DWORD milliseconds) override {
    std::shared_ptr<Completion> completion = Find(thread);
    if (!completion) return WAIT_FAILED;
    std::unique_lock<std::mutex> lock(completion->mutex);
    auto ended = [&] { return completion->ended; };
    // INFINITE needs its own branch, since as a plain number it would be a time-out of about 49.7
    // days. The predicate covers a thread that ended before the wait began, and spurious wake-ups;
    // 0 milliseconds just polls.
    if (milliseconds == INFINITE) {
      completion->ended_cv.wait(lock, ended);
      return WAIT_OBJECT_0;
    }
    return completion->ended_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)
               ? WAIT_OBJECT_0
               : WAIT_TIMEOUT;
  }

  bool GetExitCode(HANDLE thread, DWORD* exit_code) override {
    std::shared_ptr<Completion> completion = Find(thread);
    if (!completion) return false;
    std::lock_guard<std::mutex> lock(completion->mutex);
    if (!completion->ended) {
      win32::SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    *exit_code = completion->exit_code;
    return true;
  }

  bool CloseThread(HANDLE thread) override {
    {
      // Erasing under the lock lets just one of two competing closers go on to free the handle.
      // The lookup compares addresses without dereferencing, so an unknown pointer is refused
      // before the cast below.
      std::lock_guard<std::mutex> lock(live_mutex_);
      if (!thread || live_.erase(thread) == 0) {
        win32::SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
    }
    std::unique_ptr<ThreadHandle> handle(static_cast<ThreadHandle*>(thread));
    bool ended;
    {
      std::lock_guard<std::mutex> lock(handle->completion->mutex);
      ended = handle->completion->ended;
    }
    // An ended thread is joined at once; one that still runs goes on alone.
    if (ended)
      handle->thread.join();
    else
      handle->thread.detach();
    return true;
  }

 private:
  // Returns a counted reference rather than the handle, so a wait already in progress survives
  // another thread closing that handle.
  std::shared_ptr<Completion> Find(HANDLE thread) {
    std::lock_guard<std::mutex> lock(live_mutex_);
    if (!thread || !live_.count(thread)) {
      win32::SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    return static_cast<ThreadHandle*>(thread)->completion;
  }

  std::mutex live_mutex_;
  std::unordered_set<HANDLE> live_;
};

SystemThreads& System() {
  // Never destroyed: threads may still run while static objects go away.
  static SystemThreads* system = new SystemThreads;
  return *system;
}

// Null means the system implementation. A pointer stored here is not owned and must stay valid
// until it is replaced.
std::atomic<ThreadApi*> g_current{nullptr};

}  // namespace

ThreadApi* Current() {
  ThreadApi* api = g_current.load();
  return api ? api : &System();
}

void SetCurrent(ThreadApi* api) { g_current.store(api); }

}  // namespace threads
