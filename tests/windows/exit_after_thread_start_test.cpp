// The wait that ends every test program here: it must hold the exit until a
// thread that has not yet started has done so, or 32-bit wine may crash
// killing the thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "support/exit_after_thread_start.h"

namespace {

DWORD WINAPI returnAtOnce(LPVOID) { return 0; }

TEST(ExitAfterThreadStart, TheWaitHoldsUntilAThreadNotYetStartedStarts) {
  HANDLE thread = CreateThread(nullptr, 0, &returnAtOnce, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  std::atomic<bool> resumed{false};
  std::thread resumer([&] {
    // Long enough for a wait that does not hold to be over first.
    Sleep(50);
    resumed.store(true);
    ResumeThread(thread);
  });
  kz::test::awaitStartingThreads();
  EXPECT_TRUE(resumed.load()) << "the wait ended before the suspended thread could start";
  resumer.join();
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
}

}  // namespace
