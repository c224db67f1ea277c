// The C++ binding's waiting takes and the list's event descriptor: owned
// buffers that come back in the custody of the side that waited, timeouts
// given as any std::chrono duration, and a release that ends the wait with
// kz::Error.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "kzmem32.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A zero timeout makes poll report the present state without waiting. Its result counts ready
// entries, so both 0 (nothing to read) and -1 (a failed call) come out as false.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1;
}

TEST(CppWaiting, TimeoutsBecomeWholeMillisecondsRoundedUp) {
  struct Row {
    std::chrono::nanoseconds timeout;
    uint32_t ms;
  };
  // Any started millisecond counts as a whole one, so 1500us gives 2, while negative timeouts
  // become 0. 0xFFFFFFFE passes through as a finite wait; 50 days are 4,320,000,000 ms, too many
  // for 32 bits, and become the endless wait.
  const Row rows[] = {{0ns, 0},
                      {-5ms, 0},
                      {1ns, 1},
                      {1ms, 1},
                      {1500us, 2},
                      {2s, 2000},
                      {std::chrono::milliseconds(0xFFFFFFFEu), 0xFFFFFFFEu},
                      {std::chrono::hours(24 * 50), DM_WAIT_FOREVER}};
  for (const Row &row : rows) {
    EXPECT_EQ(kz::detail::timeoutMs(row.timeout), row.ms) << row.timeout.count() << " ns";
  }
  EXPECT_EQ(kz::detail::timeoutMs(kz::waitForever), DM_WAIT_FOREVER);
  EXPECT_EQ(kz::detail::timeoutMs(std::chrono::duration<double>(0.25)), 250u);
  // With a 64-bit hour count, a plain conversion to milliseconds would overflow here, so the range
  // has to be settled before converting.
  EXPECT_EQ(kz::detail::timeoutMs(std::chrono::hours::max()), DM_WAIT_FOREVER);
}

TEST(CppWaiting, TakeWaitsForABufferAppendedByTheDriverSide) {
  kz::List staging = kz::List::create();
  kz::List full = kz::List::create();
  staging.put(kz::Buffer::create(16, 2));
  // putForDriver needs a buffer in driver custody, which is why it first passes through staging.
  kz::Buffer filling = staging.takeForDriver();
  const BufferHandle handle = filling.get();
  std::thread driver([&] {
    std::this_thread::sleep_for(20ms);
    full.putForDriver(std::move(filling));
  });
  // Works in either order: if the driver thread has already appended, the take returns at once.
  kz::Buffer taken = full.take(kz::waitForever);
  driver.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.get(), handle);
  EXPECT_EQ(taken.custody(), kz::Custody::application);
}

TEST(CppWaiting, TakeForDriverHandsTheBufferToTheDriver) {
  kz::List list = kz::List::create();
  kz::Buffer buffer = kz::Buffer::create(16, 2);
  const BufferHandle handle = buffer.get();
  std::thread application([&] {
    std::this_thread::sleep_for(20ms);
    list.put(std::move(buffer));
  });
  kz::Buffer taken = list.takeForDriver(10s);
  application.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.get(), handle);
  EXPECT_EQ(taken.custody(), kz::Custody::driver);
  list.putForDriver(std::move(taken));
  // The application's take leaves the temporary Buffer as owner, which frees the buffer at the end
  // of the statement.
  EXPECT_EQ(list.take().get(), handle);
}

TEST(CppWaiting, ATimeoutGivesAnEmptyBufferNoSoonerThanAsked) {
  kz::List list = kz::List::create();
  // 300us is passed on as 1 ms; rounding down would give 0 and return too soon.
  for (const auto timeout : {std::chrono::microseconds(300), std::chrono::microseconds(30ms)}) {
    const auto start = Clock::now();
    kz::Buffer none = list.take(timeout);
    EXPECT_GE(Clock::now() - start, timeout);
    EXPECT_FALSE(none);
  }
  const auto start = Clock::now();
  EXPECT_FALSE(list.takeForDriver(0ms));
  EXPECT_FALSE(list.take(-1s));
  // The bound shows that -1s is treated as no wait rather than as a very long one.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(CppWaiting, AReleaseDuringTheWaitThrows210) {
  kz::List list = kz::List::create();
  const ListHandle handle = list.get();
  DmStatus code = DM_OK;
  std::thread waiter([&] {
    try {
      // The thread builds its own ListRef from the copied handle, so it never reads the List
      // object that free() is changing.
      kz::ListRef(handle).take(kz::waitForever);
    } catch (const kz::Error &error) {
      code = error.code();
    }
  });
  std::this_thread::sleep_for(50ms);
  list.free();
  waiter.join();
  // code is a plain variable written by the waiter; reading it is sound only after the join.
  EXPECT_EQ(code, DM_ERR_BAD_LIST);
}

TEST(CppWaiting, TheEventDescriptorFollowsTheListAndStaysTheSame) {
  kz::List list = kz::List::create();
  const int fd = list.eventFd();
  EXPECT_EQ(list.eventFd(), fd);
  EXPECT_FALSE(readable(fd));
  list.put(kz::Buffer::create(4, 1));
  EXPECT_TRUE(readable(fd));
  // Taking the only buffer empties the list, which must make the same descriptor unreadable again.
  kz::Buffer taken = list.take(0ms);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(readable(fd));
  EXPECT_THROW(kz::ListRef().eventFd(), kz::Error);
}

}  // namespace
