/*
 * Exercises the thread service through threads::Current(), with a gate that keeps a thread running
 * until the test opens it. This makes "still running" and "ended" states the test controls instead
 * of guesses about timing. The last test swaps in a wrapper whose creation fails, then restores
 * the system service.
 */
#include "threads/threads.h"

#include <gtest/gtest.h>

#include <atomic>

#include "win32/last_error.h"

namespace {

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> seen{0};
};

// Sets seen before spinning, so a test can tell that the entry has really started. The result 42
// is a recognisable exit code.
DWORD WaitForGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->seen = 1;
  while (!gate->open) std::this_thread::yield();
  return 42;
}

TEST(Threads, WaitTimesOutWhileRunningAndGivesExitCodeAfterEnd) {
  threads::ThreadApi* api = threads::Current();
  Gate gate;
  HANDLE thread = api->CreateThread(&WaitForGate, &gate);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(api->WaitForThread(thread, 20), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_FALSE(api->GetExitCode(thread, &code));
  gate.open = true;
  // This wait also protects the gate, a local variable that the thread reads until it ends.
  EXPECT_EQ(api->WaitForThread(thread, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(api->GetExitCode(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(gate.seen, 1);
  EXPECT_TRUE(api->CloseThread(thread));
}

TEST(Threads, InvalidHandlesFailWithErrorSix) {
  threads::ThreadApi* api = threads::Current();
  // The address of an ordinary int gives a handle that is not null but was not issued by
  // CreateThread, so both ways of being invalid are covered.
  int not_a_thread = 0;
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), static_cast<HANDLE>(&not_a_thread)}) {
    win32::SetLastError(0);
    EXPECT_EQ(api->WaitForThread(bad, 0), WAIT_FAILED);
    EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(api->CloseThread(bad));
  }
  Gate gate;
  gate.open = true;
  HANDLE thread = api->CreateThread(&WaitForGate, &gate);
  ASSERT_TRUE(api->CloseThread(thread));
  EXPECT_FALSE(api->CloseThread(thread));  // closed twice
}

TEST(Threads, ClosingARunningThreadLetsItFinish) {
  threads::ThreadApi* api = threads::Current();
  static Gate gate;  // outlives the test: the thread may end after it
  HANDLE thread = api->CreateThread(&WaitForGate, &gate);
  ASSERT_NE(thread, nullptr);
  while (!gate.seen) std::this_thread::yield();
  EXPECT_TRUE(api->CloseThread(thread));
  gate.open = true;
}

class FailingCreate : public threads::ThreadsWrapper {
 public:
  using ThreadsWrapper::ThreadsWrapper;
  HANDLE CreateThread(threads::ThreadEntry, void*) override {
    win32::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
};

TEST(Threads, CurrentCanBePointedAtAWrapper) {
  // The wrapper must take its target before SetCurrent; fetched afterwards, the target would be
  // the wrapper itself and forwarded calls would recurse.
  FailingCreate failing(threads::Current());
  threads::SetCurrent(&failing);
  Gate gate;
  EXPECT_EQ(threads::Current()->CreateThread(&WaitForGate, &gate), nullptr);
  EXPECT_EQ(win32::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // Restored before failing leaves scope, because Current() would otherwise return a dangling
  // pointer.
  threads::SetCurrent(nullptr);
  HANDLE thread = threads::Current()->CreateThread(&WaitForGate, &gate);
  EXPECT_NE(thread, nullptr);
  gate.open = true;
  EXPECT_EQ(threads::Current()->WaitForThread(thread, INFINITE), WAIT_OBJECT_0);
  threads::Current()->CloseThread(thread);
}

}  // namespace
