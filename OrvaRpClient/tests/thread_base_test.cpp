// The worker thread base: Start runs the derived threadFunction on a new
// thread with the caller's parameter and hands back its handle.
#include <gtest/gtest.h>

#include <atomic>

#include "CThread.h"
#include "threads/threads.h"
#include "win32/last_error.h"

namespace {

class RecordingThread : public CThread {
 public:
  int threadFunction(int parameter) override {
    seen_parameter = parameter;
    thread_id = win32::GetCurrentThreadId();
    return parameter * 10;
  }
  std::atomic<int> seen_parameter{0};
  std::atomic<DWORD> thread_id{0};
};

TEST(ThreadBase, StartRunsTheDerivedBodyOnAnotherThread) {
  RecordingThread worker;
  HANDLE handle = nullptr;
  ASSERT_TRUE(worker.Start(7, &handle));
  ASSERT_NE(handle, nullptr);
  threads::ThreadApi* api = threads::Current();
  ASSERT_EQ(api->WaitForThread(handle, 20000), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ASSERT_TRUE(api->GetExitCode(handle, &exit_code));
  EXPECT_EQ(exit_code, 70u);  // threadFunction's result is the exit code
  EXPECT_EQ(worker.seen_parameter, 7);
  EXPECT_NE(worker.thread_id, win32::GetCurrentThreadId());
  api->CloseThread(handle);
}

class RefusingThreads : public threads::ThreadsWrapper {
 public:
  using ThreadsWrapper::ThreadsWrapper;
  HANDLE CreateThread(threads::ThreadEntry, void*) override {
    win32::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
};

TEST(ThreadBase, FailedCreationGivesFalseAndANullHandle) {
  RefusingThreads refusing(threads::Current());
  threads::SetCurrent(&refusing);
  RecordingThread worker;
  HANDLE handle = reinterpret_cast<HANDLE>(0x1);  // must be overwritten
  EXPECT_FALSE(worker.Start(1, &handle));
  threads::SetCurrent(nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(worker.seen_parameter, 0);  // and the start record is freed (LeakSanitizer)
}

}  // namespace
