// The C++ binding as its users meet it: objects that release what the library
// lets them release, ownership that follows custody, and refusals that come
// back as kz::Error with the library's code while nothing changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding_test_support.h"
#include "kzmem32.hpp"

namespace {

static_assert(!std::is_copy_constructible_v<kz::Buffer> && !std::is_copy_assignable_v<kz::Buffer>);
static_assert(!std::is_copy_constructible_v<kz::List> && !std::is_copy_assignable_v<kz::List>);
static_assert(std::is_nothrow_move_constructible_v<kz::Buffer> &&
              std::is_nothrow_move_assignable_v<kz::Buffer>);
static_assert(std::is_nothrow_move_constructible_v<kz::List> &&
              std::is_nothrow_move_assignable_v<kz::List>);
// A ref to a temporary would outlive the buffer the temporary frees.
static_assert(!std::is_constructible_v<kz::BufferRef, kz::Buffer &&>);
static_assert(!std::is_constructible_v<kz::ListRef, kz::List &&>);

using kz::test::bufferIsLive;
using kz::test::codeThrownBy;
using kz::test::kInDriver;
using kz::test::listIsLive;
using kz::test::ownerOf;

TEST(CppOwnership, DestroyingABufferTheApplicationHoldsReleasesIt) {
  BufferHandle handle = nullptr;
  {
    kz::Buffer buffer = kz::Buffer::create(16, 2);
    handle = buffer.get();
    ASSERT_TRUE(bufferIsLive(handle));
  }
  EXPECT_FALSE(bufferIsLive(handle));
}

// A Buffer object that names a buffer held by a list, or by the driver with
// no return list, must not free it: the destructor asks for custody first and
// leaves it alone.
TEST(CppOwnership, DestroyingABufferHeldElsewhereLeavesItWhereItIs) {
  kz::List list = kz::List::create("queued");
  kz::Buffer original = kz::Buffer::create(16, 2);
  const BufferHandle handle = original.get();
  list.put(std::move(original));

  { kz::Buffer stray = kz::Buffer::adopt(handle); }
  EXPECT_EQ(ownerOf(handle), list.get());
  EXPECT_EQ(list.count(), 1u);

  EXPECT_EQ(list.takeForDriver().release(), handle);
  { kz::Buffer inDriver = kz::Buffer::adopt(handle); }
  EXPECT_EQ(ownerOf(handle), kInDriver);

  list.putForDriver(kz::Buffer::adopt(handle));
  kz::Buffer back = list.take();
  EXPECT_EQ(back.get(), handle);
  EXPECT_EQ(back.custody(), kz::Custody::application);
}

// A list that goes takes the buffers it holds with it: nobody could reach
// them once the list is released. release() is the way to keep both.
TEST(CppOwnership, DestroyingAListReleasesItWithTheBuffersItHolds) {
  ListHandle emptyHandle = nullptr;
  { emptyHandle = kz::List::create("empty").get(); }
  EXPECT_FALSE(listIsLive(emptyHandle));

  BufferHandle queued[2] = {};
  ListHandle fullHandle = nullptr;
  {
    kz::List full = kz::List::create("full");
    fullHandle = full.get();
    for (BufferHandle &handle : queued) {
      kz::Buffer buffer = kz::Buffer::create(4, 1);
      handle = buffer.get();
      full.put(std::move(buffer));
    }
  }
  EXPECT_FALSE(listIsLive(fullHandle));
  for (const BufferHandle handle : queued) EXPECT_FALSE(bufferIsLive(handle));

  kz::Buffer buffer = kz::Buffer::create(4, 1);
  const BufferHandle bufferHandle = buffer.get();
  kz::List kept = kz::List::create("kept");
  kept.put(std::move(buffer));
  const ListHandle keptHandle = kept.release();
  ASSERT_TRUE(listIsLive(keptHandle));
  EXPECT_EQ(ownerOf(bufferHandle), keptHandle);

  // The caller can pick the pieces up again.
  kz::List again = kz::List::adopt(keptHandle);
  kz::Buffer taken = again.take();
  EXPECT_EQ(taken.get(), bufferHandle);
}

TEST(CppOwnership, ReleaseGivesUpOwnershipWithoutFreeing) {
  kz::Buffer buffer = kz::Buffer::create(8, 4);
  const BufferHandle handle = buffer.release();
  EXPECT_FALSE(buffer);
  EXPECT_EQ(buffer.release(), nullptr);
  ASSERT_TRUE(bufferIsLive(handle));
  EXPECT_EQ(kzDmFreeBuffer(handle), DM_OK);

  kz::List list = kz::List::create();
  const ListHandle listHandle = list.release();
  ASSERT_TRUE(listIsLive(listHandle));
  EXPECT_EQ(kzDmFreeList(listHandle), DM_OK);
}

TEST(CppOwnership, MovingTransfersTheHandleAndAssignmentFreesTheOldOne) {
  kz::Buffer first = kz::Buffer::create(8, 2);
  const BufferHandle firstHandle = first.get();
  kz::Buffer moved(std::move(first));
  EXPECT_EQ(moved.get(), firstHandle);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the point

  kz::Buffer second = kz::Buffer::create(8, 2);
  const BufferHandle secondHandle = second.get();
  moved = std::move(second);
  EXPECT_EQ(moved.get(), secondHandle);
  EXPECT_FALSE(bufferIsLive(firstHandle));
  EXPECT_TRUE(bufferIsLive(secondHandle));

  kz::List a = kz::List::create("a");
  kz::List b = kz::List::create("b");
  const ListHandle aHandle = a.get();
  const ListHandle bHandle = b.get();
  a = std::move(b);
  EXPECT_EQ(a.get(), bHandle);
  EXPECT_FALSE(listIsLive(aHandle));
}

// Ownership follows custody: a put consumes the Buffer object only when the
// library accepts the buffer; a refused one stays with its owner.
TEST(CppOwnership, PutConsumesTheBufferOnlyWhenTheListTakesIt) {
  kz::List list = kz::List::create("puts");
  kz::Buffer buffer = kz::Buffer::create(8, 2);
  const BufferHandle handle = buffer.get();

  EXPECT_EQ(codeThrownBy([&] { list.putForDriver(std::move(buffer)); }), DM_ERR_BUFFER_IN_USE);
  EXPECT_EQ(buffer.get(), handle);  // NOLINT(bugprone-use-after-move): refused, so not moved
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(buffer.custody(), kz::Custody::application);

  list.put(std::move(buffer));
  EXPECT_FALSE(buffer);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(list.peek().get(), handle);

  EXPECT_FALSE(list.take().get() == nullptr);
  EXPECT_FALSE(list.take());  // an empty list yields an empty Buffer
}

struct RefusalRow {
  const char *what;
  DmStatus code;
  const char *name;
  const char *operation;  // the call what() names
  // Runs the refused call on a list that holds one queued buffer, `queued`,
  // and a buffer the application holds, `held`.
  std::function<void(kz::List &list, kz::Buffer &held, BufferHandle queued)> call;
};

// Named by what it refuses; GoogleTest would otherwise print the row's bytes.
void PrintTo(const RefusalRow &row, std::ostream *out) { *out << row.what; }

class CppRefusals : public ::testing::TestWithParam<RefusalRow> {};

// Each refusal is a kz::Error with the library's code, its name and text, and
// every party keeps what it had: the list its buffer, the owner its object.
TEST_P(CppRefusals, ThrowTheLibraryCodeAndChangeNothing) {
  const RefusalRow &row = GetParam();
  kz::List list = kz::List::create("refusals");
  kz::Buffer queuedBuffer = kz::Buffer::create(8, 2);
  const BufferHandle queued = queuedBuffer.get();
  list.put(std::move(queuedBuffer));
  kz::Buffer held = kz::Buffer::create(8, 2, DM_ZEROINIT);
  held.setExtras(7, 9);
  const BufferHandle heldHandle = held.get();

  try {
    row.call(list, held, queued);
    ADD_FAILURE() << row.what << ": nothing thrown";
  } catch (const kz::Error &error) {
    EXPECT_EQ(error.code(), row.code);
    EXPECT_STREQ(error.name(), row.name);
    char text[128];
    EXPECT_EQ(error.libraryText(), kzDmGetErrorString(row.code, text, sizeof text));
    EXPECT_NE(std::string(error.what()).find(row.name), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(std::to_string(row.code)), std::string::npos);
    EXPECT_EQ(error.operation(), row.operation);
    EXPECT_EQ(std::string(error.what()), std::string(row.operation) + ": " + row.name + " (" +
                                             std::to_string(row.code) + "): " + error.meaning());
  }

  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(ownerOf(queued), list.get());
  ASSERT_EQ(held.get(), heldHandle);
  EXPECT_EQ(held.custody(), kz::Custody::application);
  EXPECT_EQ(held.width(), 2u);
  EXPECT_EQ(held.maxSamples(), 8u);
  EXPECT_EQ(held.extras(), std::make_pair(7, 9));
  // Taken back, the queued buffer is released with its owner.
  EXPECT_EQ(list.take().get(), queued);
}

const RefusalRow kRefusals[] = {
    {"freeing a queued buffer", DM_ERR_BUFFER_IN_USE, "DM_ERR_BUFFER_IN_USE", "kzDmFreeBuffer",
     [](kz::List &, kz::Buffer &, BufferHandle queued) {
       // stray's destructor then sees the custody and leaves the buffer queued.
       kz::Buffer stray = kz::Buffer::adopt(queued);
       stray.free();
     }},
    {"queueing a queued buffer again", DM_ERR_BUFFER_IN_USE, "DM_ERR_BUFFER_IN_USE",
     "kzDmPutBufferToList",
     [](kz::List &list, kz::Buffer &, BufferHandle queued) {
       kz::Buffer stray = kz::Buffer::adopt(queued);
       list.put(std::move(stray));
     }},
    {"the driver queueing the application's buffer", DM_ERR_BUFFER_IN_USE, "DM_ERR_BUFFER_IN_USE",
     "drvDmPutBufferToListForDriver",
     [](kz::List &list, kz::Buffer &held, BufferHandle) { list.putForDriver(std::move(held)); }},
    {"resizing a queued buffer", DM_ERR_BUFFER_IN_USE, "DM_ERR_BUFFER_IN_USE", "kzDmReCallocBuffer",
     [](kz::List &, kz::Buffer &, BufferHandle queued) {
       kz::Buffer stray = kz::Buffer::adopt(queued);
       stray.resize(32, 4);
     }},
    {"setting the width of a queued buffer", DM_ERR_BUFFER_IN_USE, "DM_ERR_BUFFER_IN_USE",
     "kzDmSetDataWidth",
     [](kz::List &list, kz::Buffer &, BufferHandle) { list.peek().setWidth(1); }},
    {"a width outside 1 to 8", DM_ERR_BAD_WIDTH, "DM_ERR_BAD_WIDTH", "kzDmSetDataWidth",
     [](kz::List &, kz::Buffer &held, BufferHandle) { held.setWidth(9); }},
    {"more valid samples than the capacity", DM_ERR_TOO_MANY_SAMPLES, "DM_ERR_TOO_MANY_SAMPLES",
     "kzDmSetValidSamples",
     [](kz::List &, kz::Buffer &held, BufferHandle) { held.setValidSamples(9); }},
    {"releasing a list that holds a buffer", DM_ERR_LIST_NOT_EMPTY, "DM_ERR_LIST_NOT_EMPTY",
     "kzDmFreeList", [](kz::List &list, kz::Buffer &, BufferHandle) { list.free(); }},
    {"a list handle where a buffer is expected", DM_ERR_BAD_BUFFER, "DM_ERR_BAD_BUFFER",
     "kzDmGetDataWidth",
     [](kz::List &list, kz::Buffer &, BufferHandle) {
       (void)kz::BufferRef(reinterpret_cast<BufferHandle>(list.get())).width();
     }},
    {"a buffer handle where a list is expected", DM_ERR_BAD_LIST, "DM_ERR_BAD_LIST",
     "kzDmGetListCount",
     [](kz::List &, kz::Buffer &held, BufferHandle) {
       (void)kz::ListRef(reinterpret_cast<ListHandle>(held.get())).count();
     }},
    {"a byte count that overflows 32 bits", DM_ERR_DATA_ALLOC, "DM_ERR_DATA_ALLOC",
     "kzDmCallocBuffer",
     [](kz::List &, kz::Buffer &, BufferHandle) { (void)kz::Buffer::create(0x80000000u, 2); }},
};

INSTANTIATE_TEST_SUITE_P(Each, CppRefusals, ::testing::ValuesIn(kRefusals));

// What a user reads: the call, the status's name and number, and what the
// status means, in one line; never the string table's fallback, which reads
// as a second, unknown error.
TEST(CppErrorText, NamesTheCallTheStatusAndItsMeaning) {
  struct Row {
    DmStatus code;
    const char *text;
  };
  const Row rows[] = {
      {DM_ERR_HEADER_ALLOC,
       "op: DM_ERR_HEADER_ALLOC (200): the buffer record could not be allocated"},
      {DM_ERR_DATA_ALLOC, "op: DM_ERR_DATA_ALLOC (201): the sample memory could not be allocated"},
      {DM_ERR_BAD_BUFFER, "op: DM_ERR_BAD_BUFFER (202): not a valid buffer handle"},
      {DM_ERR_BUFFER_IN_USE,
       "op: DM_ERR_BUFFER_IN_USE (205): the buffer's custody forbids the operation"},
      {DM_ERR_REALLOC, "op: DM_ERR_REALLOC (207): the sample memory could not be resized"},
      {DM_ERR_BAD_WIDTH, "op: DM_ERR_BAD_WIDTH (208): data width outside 1 to 8"},
      {DM_ERR_LIST_ALLOC, "op: DM_ERR_LIST_ALLOC (209): the list record could not be allocated"},
      {DM_ERR_BAD_LIST, "op: DM_ERR_BAD_LIST (210): not a valid list handle"},
      {DM_ERR_LIST_NOT_EMPTY, "op: DM_ERR_LIST_NOT_EMPTY (211): the list still holds buffers"},
      {DM_ERR_TOO_MANY_SAMPLES,
       "op: DM_ERR_TOO_MANY_SAMPLES (218): valid-sample count above the capacity"},
      {DM_ERR_BAD_ARGUMENT, "op: DM_ERR_BAD_ARGUMENT (219): a required address argument is null"},
      {203, "op: DM_ERR_UNKNOWN (203): a code this library does not define"},
  };
  for (const Row &row : rows) {
    const kz::Error error(row.code, "op");
    EXPECT_STREQ(error.what(), row.text);
    EXPECT_EQ(std::string(error.what()).find("Unknown Error"), std::string::npos);
  }
  EXPECT_STREQ(kz::Error(DM_ERR_BAD_LIST, "kzDmFreeList").what(),
               "kzDmFreeList: DM_ERR_BAD_LIST (210): not a valid list handle");
  EXPECT_STREQ(kz::Error(203, "op").meaning(), "");

  // A refusal the binding makes itself says what was wrong in place of the
  // general meaning.
  const kz::Buffer wide = kz::Buffer::create(4, 4);
  try {
    (void)wide.view<uint16_t>();
    ADD_FAILURE() << "a 2-byte view of a 4-byte buffer";
  } catch (const kz::Error &error) {
    EXPECT_STREQ(error.what(),
                 "kz::SampleView: DM_ERR_BAD_WIDTH (208): a sample type of 2 bytes on a buffer 4 "
                 "bytes wide");
  }
}

TEST(CppOwnership, CustodyFollowsTheRoundTripAndNamesTheList) {
  kz::List empty = kz::List::create("empty", "in");
  kz::List filled = kz::List::create("filled");
  kz::Buffer buffer = kz::Buffer::create(4, 2);
  const BufferHandle handle = buffer.get();
  EXPECT_EQ(buffer.custody(), kz::Custody::application);
  EXPECT_FALSE(buffer.queuedOn());

  empty.put(std::move(buffer));
  kz::BufferRef head = empty.peek();
  EXPECT_EQ(head.custody(), kz::Custody::queued);
  EXPECT_EQ(head.queuedOn().get(), empty.get());
  EXPECT_EQ(head.queuedOn().ids(), std::make_pair(std::string("empty"), std::string("in")));

  kz::Buffer inDriver = empty.takeForDriver();
  EXPECT_EQ(inDriver.custody(), kz::Custody::driver);
  filled.putForDriver(std::move(inDriver));
  EXPECT_EQ(kz::BufferRef(handle).queuedOn().get(), filled.get());

  kz::Buffer back = filled.take();
  EXPECT_EQ(back.custody(), kz::Custody::application);
  back.free();
  EXPECT_FALSE(back);
  EXPECT_FALSE(bufferIsLive(handle));
}

TEST(CppOwnership, ResizeKeepsOwnershipAndTheSamplesThatFit) {
  kz::Buffer buffer = kz::Buffer::create(4, 2);
  const uint16_t samples[] = {11, 22, 33, 44};
  buffer.copyFrom(samples, 4);
  buffer.resize(8, 2);
  ASSERT_EQ(buffer.maxSamples(), 8u);
  kz::SampleView<const uint16_t> view = buffer.view<const uint16_t>();
  EXPECT_EQ(view[0], 11);
  EXPECT_EQ(view[3], 44);
  EXPECT_EQ(buffer.custody(), kz::Custody::application);
}

// A buffer over the caller's memory: the callable runs once, when the owner
// frees the buffer; a refused wrap destroys it uncalled; resizing throws 207.
TEST(CppOwnership, AWrappedBufferGivesTheMemoryBackThroughItsCallable) {
  std::vector<uint32_t> memory(64);
  auto token = std::make_shared<int>(0);  // its use count shows the callable alive
  std::vector<std::pair<void *, uint32_t>> calls;
  BufferHandle handle = nullptr;
  {
    kz::Buffer buffer = kz::Buffer::wrap(
        memory.data(), 256, 4,
        [&calls, token](void *at, uint32_t bytes) { calls.emplace_back(at, bytes); });
    handle = buffer.get();
    EXPECT_EQ(buffer.maxSamples(), 64u);
    EXPECT_EQ(buffer.view<uint32_t>().data(), memory.data());
    EXPECT_EQ(codeThrownBy([&] { buffer.resize(8, 4); }), DM_ERR_REALLOC);
    EXPECT_EQ(buffer.get(), handle);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(bufferIsLive(handle));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, memory.data());
  EXPECT_EQ(calls[0].second, 256u);
  EXPECT_EQ(token.use_count(), 1) << "destroyed once called";

  EXPECT_EQ(codeThrownBy([&] {
              kz::Buffer::wrap(memory.data(), 256, 0, [&calls, token](void *at, uint32_t bytes) {
                calls.emplace_back(at, bytes);
              });
            }),
            DM_ERR_BAD_WIDTH);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(token.use_count(), 1) << "destroyed uncalled when refused";

  kz::Buffer plain = kz::Buffer::wrap(memory.data(), 256, 1);
  EXPECT_EQ(plain.maxSamples(), 256u);
}

TEST(CppOwnership, VersionReadsTheLibrarysText) {
  char text[30] = {};
  ASSERT_EQ(kzDmGetVersion(text), DM_OK);
  EXPECT_EQ(kz::version(), text);
  EXPECT_FALSE(kz::version().empty());
}

}  // namespace
