/*
 * Passes the object and its parameter to a new thread in a heap record that changes owner: the
 * thread deletes it before running threadFunction, and Start deletes it only when no thread was
 * created.
 */
#include "CThread.h"

#include <new>

#include "threads/threads.h"

bool CThread::Start(int parameter, HANDLE* thread_handle) {
  auto* record = new (std::nothrow) StartRecord{this, parameter};
  *thread_handle = record ? threads::Current()->CreateThread(&CThread::ThreadProc, record) : nullptr;
  if (*thread_handle == nullptr) {
    delete record;
    return false;
  }
  return true;
}

DWORD CThread::ThreadProc(void* record) {
  auto* start = static_cast<StartRecord*>(record);
  CThread* object = start->object;
  int parameter = start->parameter;
  delete start;
  return static_cast<DWORD>(object->threadFunction(parameter));
}
