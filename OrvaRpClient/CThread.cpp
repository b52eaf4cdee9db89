#include "CThread.h"

// Placeholder until the thread stand-in lands: no thread is created.
bool CThread::Start(int, HANDLE* thread_handle) {
  *thread_handle = nullptr;
  return false;
}
DWORD CThread::ThreadProc(void*) { return 0; }
