// Events as the agent uses them (namespace "events": "sync" is taken by
// the C library): an event is signalled by SetEvent; a wait
// on an auto-reset event consumes the signal and releases one waiter, a
// manual-reset event stays signalled until ResetEvent.
#pragma once

#include "win32/types.h"

namespace events {

class Events {
 public:
  virtual ~Events() = default;
  // A new event; its handle, or null with last error 8 when none can be made.
  virtual HANDLE CreateEvent(bool manual_reset, bool initially_signalled) = 0;
  // Signals the event; TRUE, or FALSE with last error 6 for a handle that is
  // no live event.
  virtual BOOL SetEvent(HANDLE event) = 0;
  // Clears the event; TRUE, or FALSE with last error 6.
  virtual BOOL ResetEvent(HANDLE event) = 0;
  // Waits up to milliseconds (INFINITE: no limit) for the event: WAIT_OBJECT_0
  // when it was signalled, WAIT_TIMEOUT, or WAIT_FAILED with last error 6.
  virtual DWORD Wait(HANDLE event, DWORD milliseconds) = 0;
  // Destroys the event; TRUE, or FALSE with last error 6. The caller makes
  // sure that nobody waits on it any more.
  virtual BOOL CloseHandle(HANDLE event) = 0;
};

// The events the agent uses; SetCurrent(nullptr) restores the default. The
// caller keeps ownership of what it installs.
Events* Current();
void SetCurrent(Events* events);

class EventsWrapper : public Events {
 public:
  explicit EventsWrapper(Events* target) : target_(target) {}
  HANDLE CreateEvent(bool manual_reset, bool initially_signalled) override {
    return target_->CreateEvent(manual_reset, initially_signalled);
  }
  BOOL SetEvent(HANDLE event) override { return target_->SetEvent(event); }
  BOOL ResetEvent(HANDLE event) override { return target_->ResetEvent(event); }
  DWORD Wait(HANDLE event, DWORD milliseconds) override { return target_->Wait(event, milliseconds); }
  BOOL CloseHandle(HANDLE event) override { return target_->CloseHandle(event); }

 private:
  Events* target_;
};

// The Windows-named calls, forwarding to Current(); security and name are
// accepted and ignored (every event is unnamed).
HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state, const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);
BOOL CloseHandle(HANDLE event);

// Sleeps the calling thread.
void Sleep(DWORD milliseconds);

}  // namespace events
