// Base of the agent's worker threads: Start runs the virtual threadFunction
// on a new system thread. It neither joins nor stops the thread; derived
// classes keep the handle and end their thread themselves.
#pragma once

#include "win32/types.h"

class CThread {
 public:
  virtual ~CThread() = default;

  // Creates a thread that calls threadFunction(parameter) and stores its
  // handle in *thread_handle; true when a thread was created, false with a
  // null handle otherwise.
  bool Start(int parameter, HANDLE* thread_handle);

  // The thread's body; its result is the thread's exit code.
  virtual int threadFunction(int parameter) = 0;

 private:
  struct StartRecord {
    CThread* object;
    int parameter;
  };
  static DWORD ThreadProc(void* record);
};
