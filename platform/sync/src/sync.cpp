/*
 * Implements events inside the process with a mutex, a condition variable and a flag for each one.
 * A handle is the address of its Event, and a table maps it to a shared pointer. Operations look
 * the handle up under the table lock, then work under the event's own lock, so a long wait does
 * not block other events. The free functions go through Current(), which yields the installed
 * implementation or the built-in one.
 */
#include "sync/sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "win32/last_error.h"

namespace events {
namespace {

struct Event {
  std::mutex lock;
  std::condition_variable changed;
  // Set before the handle is handed out and not changed afterwards, so it may be read without the
  // lock.
  bool manual_reset = false;
  bool signalled = false;
};

class ProcessEvents : public Events {
 public:
  HANDLE CreateEvent(bool manual_reset, bool initially_signalled) override {
    auto event = std::make_shared<Event>();
    event->manual_reset = manual_reset;
    event->signalled = initially_signalled;
    // Taken before the move below empties the pointer.
    HANDLE handle = event.get();
    std::lock_guard<std::mutex> guard(lock_);
    events_[handle] = std::move(event);
    return handle;
  }

  BOOL SetEvent(HANDLE handle) override {
    auto event = Find(handle);
    if (!event) return FALSE;
    {
      std::lock_guard<std::mutex> guard(event->lock);
      // A flag, not a count: two calls before a wait on an auto-reset event release just one wait.
      event->signalled = true;
    }
    if (event->manual_reset)
      event->changed.notify_all();
    else
      event->changed.notify_one();
    return TRUE;
  }

  BOOL ResetEvent(HANDLE handle) override {
    auto event = Find(handle);
    if (!event) return FALSE;
    std::lock_guard<std::mutex> guard(event->lock);
    event->signalled = false;
    return TRUE;
  }

  DWORD Wait(HANDLE handle, DWORD milliseconds) override {
    auto event = Find(handle);
    if (!event) return WAIT_FAILED;
    std::unique_lock<std::mutex> guard(event->lock);
    // Checked before sleeping and after each wake-up, so an earlier signal ends the wait at once,
    // spurious wake-ups do not, and a time of 0 merely tests the flag.
    auto ready = [&] { return event->signalled; };
    if (milliseconds == INFINITE)
      event->changed.wait(guard, ready);
    else if (!event->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), ready))
      return WAIT_TIMEOUT;
    // Cleared under the lock that saw it set, so two waiters cannot both take one signal.
    if (!event->manual_reset) event->signalled = false;
    return WAIT_OBJECT_0;
  }

  BOOL CloseHandle(HANDLE handle) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Drops only the table's reference; an operation that already found the event keeps it alive
    // through its own copy.
    if (!events_.erase(handle)) {
      win32::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return TRUE;
  }

 private:
  std::shared_ptr<Event> Find(HANDLE handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = events_.find(handle);
    if (it == events_.end()) {
      win32::SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // Returns a copy of the shared pointer, which stays valid after the table lock is released.
    return it->second;
  }

  std::mutex lock_;
  std::unordered_map<HANDLE, std::shared_ptr<Event>> events_;
};

// Null selects the built-in implementation.
std::atomic<Events*> g_current{nullptr};

}  // namespace

Events* Current() {
  static ProcessEvents* process_events = new ProcessEvents;  // never destroyed: used until exit
  // Loaded once, so the pointer tested is the pointer returned even if SetCurrent runs in between.
  Events* current = g_current.load();
  return current ? current : process_events;
}

void SetCurrent(Events* events) { g_current.store(events); }

HANDLE CreateEventW(void*, BOOL manual_reset, BOOL initial_state, const wchar_t*) {
  return Current()->CreateEvent(manual_reset != FALSE, initial_state != FALSE);
}
BOOL SetEvent(HANDLE event) { return Current()->SetEvent(event); }
BOOL ResetEvent(HANDLE event) { return Current()->ResetEvent(event); }
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) { return Current()->Wait(event, milliseconds); }
BOOL CloseHandle(HANDLE event) { return Current()->CloseHandle(event); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace events
