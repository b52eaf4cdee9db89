// Thread stand-in: the operating system's thread creation, wait and handle
// release, behind one narrow interface that tests can replace.
#pragma once

#include "win32/types.h"

namespace threads {

// The entry of a new thread; its result is the thread's exit code.
using ThreadEntry = DWORD (*)(void* argument);

class ThreadApi {
 public:
  virtual ~ThreadApi() = default;

  // Starts a thread running entry(argument) at once. Gives its handle, owned
  // by the caller until CloseThread; nullptr with last error 8 when no thread
  // could be created.
  virtual HANDLE CreateThread(ThreadEntry entry, void* argument) = 0;

  // Waits up to milliseconds (INFINITE: no limit) for the thread to end.
  // Gives WAIT_OBJECT_0 when it has ended, WAIT_TIMEOUT when it still runs,
  // WAIT_FAILED with last error 6 for a null or invalid handle.
  virtual DWORD WaitForThread(HANDLE thread, DWORD milliseconds) = 0;

  // Stores the exit code of an ended thread in *exit_code; gives false with
  // last error 6 for an invalid handle or a thread that still runs.
  virtual bool GetExitCode(HANDLE thread, DWORD* exit_code) = 0;

  // Releases the handle; a thread that still runs goes on alone. Gives false
  // with last error 6 for a null or invalid handle.
  virtual bool CloseThread(HANDLE thread) = 0;
};

// The process-wide thread service the agent calls.
ThreadApi* Current();

// Points Current() at api (not owned); nullptr restores the system one.
void SetCurrent(ThreadApi* api);

// Forwards every call to a target; tests derive from it to make single
// calls fail.
class ThreadsWrapper : public ThreadApi {
 public:
  explicit ThreadsWrapper(ThreadApi* target) : target_(target) {}
  HANDLE CreateThread(ThreadEntry entry, void* argument) override {
    return target_->CreateThread(entry, argument);
  }
  DWORD WaitForThread(HANDLE thread, DWORD milliseconds) override {
    return target_->WaitForThread(thread, milliseconds);
  }
  bool GetExitCode(HANDLE thread, DWORD* exit_code) override {
    return target_->GetExitCode(thread, exit_code);
  }
  bool CloseThread(HANDLE thread) override { return target_->CloseThread(thread); }

 protected:
  ThreadApi* target() const { return target_; }

 private:
  ThreadApi* target_;
};

}  // namespace threads
