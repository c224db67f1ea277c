// Typed views on sample memory and the two walks driven by lambdas, as a
// user of the C++ binding writes them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kzmem32.hpp"

namespace {

// Three bytes: a width no built-in type has.
struct Packed24 {
  unsigned char bytes[3];
};

template <class T>
bool viewFits(const kz::Buffer &buffer) {
  try {
    const kz::SampleView<T> view = buffer.view<T>();
    EXPECT_EQ(view.size(), buffer.maxSamples());
    EXPECT_EQ(static_cast<const void *>(view.data()), buffer.data());
    return true;
  } catch (const kz::Error &error) {
    EXPECT_EQ(error.code(), DM_ERR_BAD_WIDTH);
    return false;
  }
}

TEST(CppSampleView, TheTypeMustHaveTheBuffersWidth) {
  for (uint32_t width = 1; width <= 8; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    const kz::Buffer buffer = kz::Buffer::create(6, width);
    EXPECT_EQ(viewFits<uint8_t>(buffer), width == 1);
    EXPECT_EQ(viewFits<const int16_t>(buffer), width == 2);
    EXPECT_EQ(viewFits<Packed24>(buffer), width == 3);
    EXPECT_EQ(viewFits<float>(buffer), width == 4);
    EXPECT_EQ(viewFits<const uint64_t>(buffer), width == 8);
  }
}

TEST(CppSampleView, AWidthChangeIsSeenByTheNextView) {
  kz::Buffer buffer = kz::Buffer::create(8, 2);
  EXPECT_NO_THROW((void)buffer.view<uint16_t>());
  buffer.setWidth(4);
  EXPECT_THROW((void)buffer.view<uint16_t>(), kz::Error);
  EXPECT_EQ(buffer.view<uint32_t>().size(), 4u);
}

TEST(CppSampleView, WritesThroughTheViewAreWhatTheLibraryCopiesOut) {
  kz::Buffer buffer = kz::Buffer::create(5, 4, DM_ZEROINIT);
  kz::SampleView<int32_t> view = buffer.view<int32_t>();
  int32_t next = -2;
  for (int32_t &sample : view) sample = next++ * 1000;
  buffer.setValidSamples(3);

  std::vector<int32_t> out(5, 0x5A5A5A5A);
  buffer.copyValidTo(out.data(), 5);
  EXPECT_EQ(out, (std::vector<int32_t>{-2000, -1000, 0, 0x5A5A5A5A, 0x5A5A5A5A}));

  const kz::SampleView<const int32_t> valid = buffer.validView<const int32_t>();
  ASSERT_EQ(valid.size(), 3u);
  EXPECT_EQ(std::vector<int32_t>(valid.begin(), valid.end()),
            (std::vector<int32_t>{-2000, -1000, 0}));
  EXPECT_EQ(view[4], 2000);
}

// Three buffers queued a, b, c on one list, released with it.
class CppWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t i = 0; i < 3; ++i) {
      kz::Buffer buffer = kz::Buffer::create(4, 2);
      buffer.setExtras(i, 0);
      handles_.push_back(buffer.get());
      list_.put(std::move(buffer));
    }
  }
  void TearDown() override {
    while (kz::Buffer buffer = list_.take()) {
    }
  }

  kz::List list_ = kz::List::create("walked");
  std::vector<BufferHandle> handles_;
};

TEST_F(CppWalk, VisitsHeadToTailAndStopsWhenTheLambdaSaysSo) {
  std::vector<BufferHandle> all;
  list_.forEachBuffer([&](kz::BufferRef buffer) { all.push_back(buffer.get()); });
  EXPECT_EQ(all, handles_);

  std::vector<int32_t> firstTwo;
  list_.forEachBuffer([&](const kz::BufferRef &buffer) {
    firstTwo.push_back(buffer.extras().first);
    return firstTwo.size() < 2;
  });
  EXPECT_EQ(firstTwo, (std::vector<int32_t>{0, 1}));
}

// An exception leaves the lambda, ends the walk, and reaches the caller of
// forEachBuffer unchanged once the C walk has returned; the list is as it was
// and takes further queue operations.
TEST_F(CppWalk, AnExceptionFromTheLambdaEndsTheWalkAndReachesTheCaller) {
  int visits = 0;
  try {
    list_.forEachBuffer([&](kz::BufferRef) {
      if (++visits == 2) throw std::out_of_range("second buffer");
    });
    ADD_FAILURE() << "the exception did not come through";
  } catch (const std::out_of_range &error) {
    EXPECT_STREQ(error.what(), "second buffer");
  }
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(list_.count(), 3u);

  // A refusal inside the lambda is a kz::Error like any other.
  try {
    list_.forEachBuffer([](kz::BufferRef buffer) { buffer.setValidSamples(1); });
    ADD_FAILURE() << "a queued buffer took a valid count";
  } catch (const kz::Error &error) {
    EXPECT_EQ(error.code(), DM_ERR_BUFFER_IN_USE);
  }

  kz::Buffer head = list_.take();
  EXPECT_EQ(head.get(), handles_[0]);
  list_.put(std::move(head));
  EXPECT_EQ(list_.count(), 3u);
}

TEST(CppListWalk, VisitsNewestFirstAndTheLambdaMayEndIt) {
  kz::List older = kz::List::create("older");
  kz::List newer = kz::List::create("newer");
  std::vector<ListHandle> seen;
  kz::forEachList([&](kz::ListRef list) {
    if (list.get() == older.get() || list.get() == newer.get()) seen.push_back(list.get());
  });
  EXPECT_EQ(seen, (std::vector<ListHandle>{newer.get(), older.get()}));

  int calls = 0;
  kz::forEachList([&](kz::ListRef) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

// The walk over all lists holds the registry's lock; an exception must leave
// it released, which another thread proves by creating a list.
TEST(CppListWalk, AnExceptionFromTheLambdaLeavesTheRegistryUsable) {
  kz::List list = kz::List::create("thrown from");
  EXPECT_THROW(kz::forEachList([](kz::ListRef) -> bool { throw std::runtime_error("stop"); }),
               std::runtime_error);

  // Detached, so that a thread stuck on a leaked lock cannot hang the test.
  std::promise<bool> promise;
  std::future<bool> created = promise.get_future();
  std::thread([promise = std::move(promise)]() mutable {
    kz::List other = kz::List::create("other thread");
    promise.set_value(static_cast<bool>(other));
  }).detach();
  ASSERT_EQ(created.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the registry lock was left held";
  EXPECT_TRUE(created.get());
}

}  // namespace
