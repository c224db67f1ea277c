// Shutting a hand-off down through the C++ binding: a consumer stopped by the
// release of the list it waits on, buffers that go back to a list when the
// object holding them goes (a driver that throws), and the drains that empty
// a list before it is released.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/racer.h"
#include "binding_test_support.h"
#include "kzmem32.hpp"

namespace {

using namespace std::chrono_literals;

using kz::test::bufferIsLive;
using kz::test::codeThrownBy;
using kz::test::kInDriver;
using kz::test::listIsLive;
using kz::test::ownerOf;

std::vector<BufferHandle> queuedOn(const kz::ListAccess &list) {
  std::vector<BufferHandle> handles;
  list.forEachBuffer([&](kz::BufferRef buffer) { handles.push_back(buffer.get()); });
  return handles;
}

// ---- A consumer stopped by the release of its list ----------------------

struct StopRow {
  const char *what;
  // The consumer calls take on the List object itself (shared by reference)
  // rather than on a ListRef of its own.
  bool byReference;
  void (*release)(std::optional<kz::List> &filled);
};

void PrintTo(const StopRow &row, std::ostream *out) { *out << row.what; }

class CppStoppingAConsumer : public ::testing::TestWithParam<StopRow> {};

// The consumer waits for ever on `filled` and hands each buffer back on
// `empty`; the controlling thread sends one buffer round a few times and then
// releases `filled`, either once the consumer has had time to fall asleep in
// its next take or at once, while that take is only beginning. The consumer
// must end with 210, and under ThreadSanitizer the binding must show no race
// between the release and the consumer's reads of the list's handle.
void stopAConsumer(const StopRow &row, std::chrono::milliseconds settle) {
  kz::List empty = kz::List::create("empty");
  std::optional<kz::List> filled = kz::List::create("filled");
  const ListHandle filledHandle = filled->get();

  int consumed = 0;
  std::promise<DmStatus> stopped;
  std::future<DmStatus> stopCode = stopped.get_future();
  auto consume = [&](const kz::ListAccess &list) {
    try {
      for (;;) {
        kz::Buffer buffer = list.take(kz::waitForever);
        ++consumed;
        empty.put(std::move(buffer));
      }
    } catch (const kz::Error &error) {
      stopped.set_value(error.code());
    }
  };
  std::thread consumer;
  if (row.byReference) {
    consumer = std::thread([&, &list = *filled] { consume(list); });
  } else {
    consumer = std::thread([&, list = filled->ref()] { consume(list); });
  }

  kz::Buffer buffer = kz::Buffer::create(16, 2);
  const BufferHandle handle = buffer.get();
  for (int round = 0; round < 5; ++round) {
    filled->put(std::move(buffer));
    buffer = empty.take(10s);
    ASSERT_EQ(buffer.get(), handle);
  }
  std::this_thread::sleep_for(settle);
  row.release(filled);

  const bool ended = stopCode.wait_for(30s) == std::future_status::ready;
  if (!ended) (void)kzDmFreeList(filledHandle);  // lets a stuck consumer go rather than hang
  consumer.join();
  ASSERT_TRUE(ended) << "the consumer went on waiting";
  EXPECT_EQ(stopCode.get(), DM_ERR_BAD_LIST);
  EXPECT_EQ(consumed, 5);
  EXPECT_FALSE(listIsLive(filledHandle));
  EXPECT_TRUE(bufferIsLive(handle));
}

TEST_P(CppStoppingAConsumer, TheReleaseEndsTheWaitWith210) {
  for (const auto settle : {20ms, 0ms}) {
    SCOPED_TRACE("released after " + std::to_string(settle.count()) + " ms");
    stopAConsumer(GetParam(), settle);
  }
}

constexpr StopRow kStops[] = {
    {"List by reference, free()", true, [](std::optional<kz::List> &filled) { filled->free(); }},
    {"List by reference, reset()", true, [](std::optional<kz::List> &filled) { filled->reset(); }},
    {"ListRef, free()", false, [](std::optional<kz::List> &filled) { filled->free(); }},
    // Only a consumer with a ListRef of its own may outlive the List object.
    {"ListRef, the List's destructor", false,
     [](std::optional<kz::List> &filled) { filled.reset(); }},
};

INSTANTIATE_TEST_SUITE_P(Each, CppStoppingAConsumer, ::testing::ValuesIn(kStops));

// A consumer busy with a buffer when the shutdown comes: the buffers still
// queued go back to the pool, the list is released, and the consumer's next
// call on the shared List object throws 210 instead of acting on a stale
// handle.
TEST(CppStoppingAConsumer, AConsumerBetweenTwoCallsMeets210OnItsNextCall) {
  kz::List empty = kz::List::create("empty");
  kz::List filled = kz::List::create("filled");
  for (int i = 0; i < 3; ++i) filled.put(kz::Buffer::create(8, 1));

  std::promise<void> holding;
  std::promise<void> shutDown;
  std::future<void> shutDownSeen = shutDown.get_future();
  DmStatus code = DM_OK;
  std::thread consumer([&] {
    kz::Buffer buffer = filled.take(kz::waitForever);
    holding.set_value();
    shutDownSeen.wait();
    empty.put(std::move(buffer));
    code = codeThrownBy([&] { (void)filled.take(kz::waitForever); });
  });
  holding.get_future().wait();
  EXPECT_EQ(filled.drainTo(empty), 2u);
  filled.free();
  EXPECT_FALSE(filled);
  shutDown.set_value();
  consumer.join();

  EXPECT_EQ(code, DM_ERR_BAD_LIST);
  EXPECT_EQ(empty.count(), 3u);
}

// A producer's put racing the reset of the List it puts on, 300 rounds:
// each buffer ends up freed, by the reset that found it on the list or by
// the Buffer object whose put was refused with 210, and no list is left,
// whichever way each round's race went (the racer fixes the order of some
// rounds, so both ways are checked in every run).
TEST(CppStoppingAProducer, AResetRacingAPutLeavesNoListAndNoBuffer) {
  const kz::MemoryStats before = kz::memoryStats();
  kz::List list;
  kz::Buffer pending;
  kz::test::Racer producer([&]() -> DmStatus {
    try {
      list.put(std::move(pending));
      return DM_OK;
    } catch (const kz::Error &error) {
      return error.code();
    }
  });
  for (int round = 1; round <= 300; ++round) {
    list = kz::List::create("filled");
    pending = kz::Buffer::create(8, 1);
    producer.start(round);
    producer.scatterBeforeOwnCall(round, 1024);
    list.reset();
    const DmStatus put = producer.finish(round);
    ASSERT_FALSE(list);
    if (put == DM_OK) {
      ASSERT_FALSE(pending) << "round " << round;
    } else {
      ASSERT_EQ(put, DM_ERR_BAD_LIST) << "round " << round;
      ASSERT_TRUE(pending) << "round " << round;
      pending.reset();
    }
  }
  const kz::MemoryStats after = kz::memoryStats();
  EXPECT_EQ(after.liveBuffers, before.liveBuffers);
  EXPECT_EQ(after.liveLists, before.liveLists);
}

// ---- Return lists: nothing stranded when the holder goes ----------------

struct DriverTakeRow {
  const char *what;
  kz::Buffer (*take)(const kz::List &list);
};

void PrintTo(const DriverTakeRow &row, std::ostream *out) { *out << row.what; }

class CppDriverThatThrows : public ::testing::TestWithParam<DriverTakeRow> {};

// The driver takes a buffer, starts filling it and throws: the buffer goes
// back on the list it came from, in driver custody, where the next take of
// the driver finds it. Before, it stayed in driver custody with nobody
// holding its handle.
TEST_P(CppDriverThatThrows, GivesTheBufferBackToTheListItCameFrom) {
  kz::List empty = kz::List::create("empty");
  kz::Buffer first = kz::Buffer::create(8, 2);
  kz::Buffer second = kz::Buffer::create(8, 2);
  const BufferHandle firstHandle = first.get();
  const BufferHandle secondHandle = second.get();
  empty.put(std::move(first));
  empty.put(std::move(second));

  EXPECT_THROW(
      {
        kz::Buffer held = GetParam().take(empty);
        EXPECT_EQ(held.get(), firstHandle);
        EXPECT_EQ(held.returnList().get(), empty.get());
        held.setValidSamples(3);
        throw std::runtime_error("the device went away");
      },
      std::runtime_error);

  EXPECT_EQ(queuedOn(empty), (std::vector<BufferHandle>{secondHandle, firstHandle}));
  EXPECT_EQ(empty.takeForDriver().release(), secondHandle);
  kz::Buffer again = empty.takeForDriver();
  EXPECT_EQ(again.get(), firstHandle);
  EXPECT_EQ(again.custody(), kz::Custody::driver);
  empty.putForDriver(std::move(again));
  empty.putForDriver(kz::Buffer::adopt(secondHandle));
}

constexpr DriverTakeRow kDriverTakes[] = {
    {"takeForDriver()", [](const kz::List &list) { return list.takeForDriver(); }},
    {"takeForDriver(timeout)", [](const kz::List &list) { return list.takeForDriver(10ms); }},
};

INSTANTIATE_TEST_SUITE_P(Each, CppDriverThatThrows, ::testing::ValuesIn(kDriverTakes));

// A named return list stands in for the free of an application-held buffer,
// travels with moves, and is forgotten with the handle by release() and by a
// put that consumes the object.
TEST(CppReturnList, ANamedListTakesTheBufferInsteadOfTheFree) {
  kz::List pool = kz::List::create("pool");
  kz::List filled = kz::List::create("filled");
  filled.put(kz::Buffer::create(8, 2));
  const BufferHandle handle = filled.peek().get();

  {
    kz::Buffer taken = filled.take();
    EXPECT_FALSE(taken.returnList());
    taken.returnTo(pool);
    kz::Buffer moved = std::move(taken);
    EXPECT_FALSE(taken.returnList());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(moved.returnList().get(), pool.get());
  }
  EXPECT_EQ(ownerOf(handle), pool.get());

  // Assignment lets the old buffer go the same way.
  kz::Buffer holder = pool.take();
  holder.returnTo(filled);
  holder = kz::Buffer::create(4, 1);
  EXPECT_EQ(ownerOf(handle), filled.get());
  EXPECT_FALSE(holder.returnList());

  kz::Buffer again = filled.take();
  again.returnTo(pool);
  const BufferHandle released = again.release();
  EXPECT_FALSE(again.returnList());
  kz::Buffer adopted = kz::Buffer::adopt(released);
  EXPECT_FALSE(adopted.returnList());
  adopted.returnTo(pool);
  filled.put(std::move(adopted));
  EXPECT_FALSE(adopted.returnList());  // NOLINT(bugprone-use-after-move): consumed by the put
  EXPECT_EQ(ownerOf(handle), filled.get());

  // Named none again: the buffer is freed as before.
  kz::Buffer last = filled.take();
  last.returnTo(pool);
  last.returnTo(kz::ListRef());
  last.reset();
  EXPECT_FALSE(bufferIsLive(handle));
  EXPECT_EQ(pool.count(), 0u);
}

// A return list released before the object goes: the application's buffer
// is freed rather than leaked; the driver's stays in driver custody, since
// only the application may free a buffer.
TEST(CppReturnList, AReleasedReturnListFreesTheApplicationsBufferAndLeavesTheDriversAlone) {
  kz::List source = kz::List::create("source");
  source.put(kz::Buffer::create(8, 2));
  source.put(kz::Buffer::create(8, 2));
  kz::Buffer application = source.take();
  kz::Buffer driver = source.takeForDriver();
  const BufferHandle applicationHandle = application.get();
  const BufferHandle driverHandle = driver.get();
  application.returnTo(source);
  source.free();

  application.reset();
  EXPECT_FALSE(bufferIsLive(applicationHandle));
  driver.reset();
  EXPECT_EQ(ownerOf(driverHandle), kInDriver);

  // Clean up through a list of the driver's.
  kz::List rescue = kz::List::create("rescue");
  rescue.putForDriver(kz::Buffer::adopt(driverHandle));
}

// ---- Drains --------------------------------------------------------------

// Three buffers a, b, c queued on `source`, one x on `pool`.
class CppDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      kz::Buffer buffer = kz::Buffer::create(4, 2);
      handles_.push_back(buffer.get());
      source_.put(std::move(buffer));
    }
    kz::Buffer x = kz::Buffer::create(4, 2);
    x_ = x.get();
    pool_.put(std::move(x));
  }

  kz::List source_ = kz::List::create("source");
  kz::List pool_ = kz::List::create("pool");
  std::vector<BufferHandle> handles_;
  BufferHandle x_ = nullptr;
};

TEST_F(CppDrain, DrainToMovesEveryBufferInOrderToTheTail) {
  EXPECT_EQ(source_.drainTo(pool_), 3u);
  EXPECT_EQ(source_.count(), 0u);
  EXPECT_EQ(queuedOn(pool_),
            (std::vector<BufferHandle>{x_, handles_[0], handles_[1], handles_[2]}));
  for (const BufferHandle handle : handles_) EXPECT_EQ(ownerOf(handle), pool_.get());
  EXPECT_EQ(source_.drainTo(pool_), 0u);
  source_.free();  // empty now, so it goes without 211
}

TEST_F(CppDrain, ARefusedDrainMovesNothing) {
  kz::List gone = kz::List::create("gone");
  const kz::ListRef goneRef = gone.ref();
  gone.free();
  EXPECT_EQ(codeThrownBy([&] { (void)source_.drainTo(goneRef); }), DM_ERR_BAD_LIST);
  EXPECT_EQ(codeThrownBy([&] { (void)goneRef.drainTo(pool_); }), DM_ERR_BAD_LIST);
  EXPECT_EQ(codeThrownBy([&] { (void)source_.drainTo(source_.ref()); }), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(codeThrownBy([&] { (void)goneRef.drain(); }), DM_ERR_BAD_LIST);
  EXPECT_EQ(queuedOn(source_), handles_);
  EXPECT_EQ(queuedOn(pool_), std::vector<BufferHandle>{x_});
}

TEST_F(CppDrain, DrainFreesEveryBufferAndKeepsTheList) {
  EXPECT_EQ(source_.drain(), 3u);
  for (const BufferHandle handle : handles_) EXPECT_FALSE(bufferIsLive(handle));
  EXPECT_EQ(source_.count(), 0u);
  EXPECT_TRUE(listIsLive(source_.get()));
  EXPECT_EQ(source_.drain(), 0u);
  EXPECT_EQ(pool_.count(), 1u);
}

// The whole shutdown of a hand-off, with a driver thread and a consumer:
// nothing stays allocated once the lists are gone, whatever was in flight.
TEST(CppShutdown, AHandOffShutsDownWithNothingLeft) {
  std::vector<BufferHandle> pool;
  ListHandle emptyHandle = nullptr;
  ListHandle filledHandle = nullptr;
  {
    kz::List empty = kz::List::create("empty");
    kz::List filled = kz::List::create("filled");
    emptyHandle = empty.get();
    filledHandle = filled.get();
    for (int i = 0; i < 4; ++i) {
      kz::Buffer buffer = kz::Buffer::create(32, 2);
      pool.push_back(buffer.get());
      empty.put(std::move(buffer));
    }
    std::promise<void> stopDriver;
    std::shared_future<void> stop = stopDriver.get_future().share();
    std::thread driver([&] {
      int filledCount = 0;
      while (stop.wait_for(0s) != std::future_status::ready) {
        kz::Buffer held = empty.takeForDriver(1ms);
        if (!held) continue;
        held.setValidSamples(16);
        // Every third buffer the driver gives up on: it goes back to empty.
        if (++filledCount % 3 == 0) continue;
        filled.putForDriver(std::move(held));
      }
    });
    std::thread consumer([&] {
      try {
        for (;;) empty.put(filled.take(kz::waitForever));
      } catch (const kz::Error &) {
      }
    });
    std::this_thread::sleep_for(30ms);
    stopDriver.set_value();
    driver.join();
    (void)filled.drainTo(empty);
    filled.free();
    consumer.join();
    // The rest is freed by the lists' destructors.
  }
  EXPECT_FALSE(listIsLive(emptyHandle));
  EXPECT_FALSE(listIsLive(filledHandle));
  for (const BufferHandle handle : pool) EXPECT_FALSE(bufferIsLive(handle));
}

}  // namespace
