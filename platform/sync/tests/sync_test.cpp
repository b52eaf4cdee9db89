/*
 * Exercises events through the free functions, and so through the default implementation: how the
 * two reset modes treat a signal, waking across threads, and errors on a closed handle. Waits
 * expected to time out are kept to 10 ms or less.
 */
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "win32/last_error.h"

namespace {

TEST(Events, AutoResetReleasesOneWaitAndManualResetStays) {
  HANDLE automatic = events::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = events::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(events::WaitForSingleObject(automatic, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(events::SetEvent(automatic));
  EXPECT_EQ(events::WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(events::WaitForSingleObject(automatic, 10), WAIT_TIMEOUT) << "the wait consumed the signal";

  // The second wait succeeds only because the first left the signal in place.
  EXPECT_EQ(events::WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(events::WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(events::ResetEvent(manual));
  EXPECT_EQ(events::WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(events::CloseHandle(automatic));
  EXPECT_TRUE(events::CloseHandle(manual));
}

TEST(Events, SetFromAnotherThreadEndsAnInfiniteWait) {
  HANDLE event = events::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Either order works: if the set comes first, the flag stays up until the wait consumes it.
  std::thread setter([&] { events::SetEvent(event); });
  EXPECT_EQ(events::WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  // Joined before closing, so the setter is done with the handle.
  setter.join();
  events::CloseHandle(event);
}

TEST(Events, ClosedHandleFailsWithInvalidHandle) {
  HANDLE event = events::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(events::CloseHandle(event));
  // Cleared so that the error read below must come from SetEvent.
  win32::SetLastError(0);
  EXPECT_FALSE(events::SetEvent(event));
  EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(events::WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(events::CloseHandle(event));
}

}  // namespace
