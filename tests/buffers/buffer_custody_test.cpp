// The buffer operations in each custody, with buffers really queued on a
// list and really taken by the driver: the custody-bound setters and the
// resizes refuse a queued buffer (and resizes one in the driver's hands too)
// without changing anything; copies, readers, extra values and stamping act
// in every custody.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "buffer_test_support.h"
#include "kzmem32.h"
#include "memory/memory.h"

namespace {

using kz::test::firstNotPattern;
using kz::test::recordBytes;

// The record's owner field tells these apart: 0 for the application, the list's handle while
// queued, and DM_IN_DRIVER once the driver has taken the buffer.
enum class Custody { kApplication, kQueued, kDriver };

// The result also serves as the test name suffix, so each name must be unique and made of letters,
// digits or underscores.
const char *custodyName(Custody custody) {
  switch (custody) {
    case Custody::kApplication:
      return "Application";
    case Custody::kQueued:
      return "Queued";
    case Custody::kDriver:
      return "Driver";
  }
  return "?";
}

void PrintTo(Custody custody, std::ostream *os) { *os << custodyName(custody); }

// A list, and one buffer of 1000 one-byte samples (width 3 afterwards, 100
// valid, its block holding the pattern) brought into the custody under test.
// The buffer is brought back to the application and released at the end.
class InCustody : public testing::TestWithParam<Custody> {
 protected:
  // The width goes first because setting it clears the valid count, and both setters must run
  // before bring(), since a queued buffer refuses them. A fatal failure here skips the test body,
  // but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(kzDmCreateList(&list_, 0, "buffer custody", nullptr), DM_OK);
    ASSERT_EQ(kzDmMallocBuffer(0, 0, 1000, &buffer_), DM_OK);
    ASSERT_EQ(kzDmSetDataWidth(buffer_, 3), DM_OK);
    ASSERT_EQ(kzDmSetValidSamples(buffer_, 100), DM_OK);
    ASSERT_EQ(kzDmSetExtraBytes(buffer_, -5, 6), DM_OK);
    kz::test::fillPattern(buffer_->data, 1000);
    bring(GetParam());
  }

  // Undoes bring() one step at a time, going by the owner the buffer has now rather than by the
  // test parameter.
  void TearDown() override {
    if (buffer_ == nullptr) return;
    if (buffer_->owner == DM_IN_DRIVER) {
      EXPECT_EQ(drvDmPutBufferToListForDriver(list_, buffer_), DM_OK);
    }
    // Not an else branch: a buffer just handed back by the driver is now on the list and must also
    // be taken off it before it can be freed.
    if (buffer_->owner != 0) {
      BufferHandle taken = nullptr;
      EXPECT_EQ(kzDmGetBufferFromList(list_, &taken), DM_OK);
      EXPECT_EQ(taken, buffer_);
    }
    EXPECT_EQ(kzDmFreeBuffer(buffer_), DM_OK);
    EXPECT_EQ(kzDmFreeList(list_), DM_OK);
  }

  // The driver takes buffers from a list, so driver custody is reached by way of the queue. The
  // final check asks the library for the owner, so a test does not start in the wrong custody.
  void bring(Custody custody) {
    if (custody == Custody::kApplication) return;
    ASSERT_EQ(kzDmPutBufferToList(list_, buffer_), DM_OK);
    if (custody == Custody::kDriver) {
      BufferHandle taken = nullptr;
      ASSERT_EQ(drvDmGetBufferFromListForDriver(list_, &taken), DM_OK);
      ASSERT_EQ(taken, buffer_);
    }
    ListHandle owner = nullptr;
    ASSERT_EQ(kzDmGetListHandle(buffer_, &owner), DM_OK);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(owner),
              custody == Custody::kDriver ? DM_IN_DRIVER : reinterpret_cast<uintptr_t>(list_));
  }

  bool queued() const { return GetParam() == Custody::kQueued; }

  ListHandle list_ = nullptr;
  BufferHandle buffer_ = nullptr;
};

// Widths 0 and 9 get the range error even while queued, which shows the range is tested before
// custody. An accepted width of 4 recomputes the capacity as 1000 / 4 = 250 and clears the valid
// count.
TEST_P(InCustody, SetDataWidthActsUnlessQueuedAndTestsTheRangeFirst) {
  const auto before = recordBytes(buffer_);
  EXPECT_EQ(kzDmSetDataWidth(buffer_, 0), DM_ERR_BAD_WIDTH) << "in every custody";
  EXPECT_EQ(kzDmSetDataWidth(buffer_, 9), DM_ERR_BAD_WIDTH);
  EXPECT_EQ(recordBytes(buffer_), before);
  if (queued()) {
    EXPECT_EQ(kzDmSetDataWidth(buffer_, 4), DM_ERR_BUFFER_IN_USE);
    EXPECT_EQ(recordBytes(buffer_), before);
  } else {
    EXPECT_EQ(kzDmSetDataWidth(buffer_, 4), DM_OK);
    EXPECT_EQ(buffer_->dataWidth, 4u);
    EXPECT_EQ(buffer_->maxSamples, 250u);
    EXPECT_EQ(buffer_->validSamples, 0u);
  }
}

// The capacity is 1000 / 3 = 333 samples, so 334 is the smallest count that is too large. While
// queued, the same 334 reports the custody error instead.
TEST_P(InCustody, SetValidSamplesActsUnlessQueuedAndTestsCustodyFirst) {
  const auto before = recordBytes(buffer_);
  if (queued()) {
    EXPECT_EQ(kzDmSetValidSamples(buffer_, 10), DM_ERR_BUFFER_IN_USE);
    EXPECT_EQ(kzDmSetValidSamples(buffer_, 334), DM_ERR_BUFFER_IN_USE)
        << "custody is tested before the capacity";
    EXPECT_EQ(recordBytes(buffer_), before);
  } else {
    EXPECT_EQ(kzDmSetValidSamples(buffer_, 334), DM_ERR_TOO_MANY_SAMPLES);
    EXPECT_EQ(recordBytes(buffer_), before);
    EXPECT_EQ(kzDmSetValidSamples(buffer_, 333), DM_OK);
    EXPECT_EQ(buffer_->validSamples, 333u);
  }
}

TEST_P(InCustody, ResizingNeedsTheApplicationsCustody) {
  if (GetParam() == Custody::kApplication) {
    EXPECT_EQ(kzDmReMallocBuffer(0, 0, 2000, &buffer_), DM_OK);
    // Only 999 bytes are checked, the 333 whole samples of width 3. If the samples move to a fresh
    // block, the odd last byte is not carried over. The valid count of 100 does not limit what is
    // kept.
    EXPECT_EQ(firstNotPattern(buffer_->data, 0, 999), 999u);
    return;
  }
  const BufferHandle handle = buffer_;
  const auto before = recordBytes(buffer_);
  // An unchanged block count shows that the refused resizes neither leaked a new block nor
  // released the old one.
  const std::size_t blocks = kz::memory::liveBlocks();
  EXPECT_EQ(kzDmReCallocBuffer(0, 0, 10, 2, &buffer_), DM_ERR_BUFFER_IN_USE);
  EXPECT_EQ(kzDmReMallocBuffer(0, 0, 2000, &buffer_), DM_ERR_BUFFER_IN_USE);
  EXPECT_EQ(kzDmReAllocBuffer(0, 10, &buffer_), DM_ERR_BUFFER_IN_USE);
  // 65536 * 65536 is 2^32, one more than 32 bits can hold. With the application's custody this
  // would give DM_ERR_REALLOC.
  EXPECT_EQ(kzDmReCallocBuffer(0, 0, 65536, 65536, &buffer_), DM_ERR_BUFFER_IN_USE)
      << "custody is tested before the byte count";
  EXPECT_EQ(buffer_, handle);
  EXPECT_EQ(recordBytes(buffer_), before);
  EXPECT_EQ(firstNotPattern(buffer_->data, 0, 1000), 1000u);
  EXPECT_EQ(kz::memory::liveBlocks(), blocks);
}

// The whole copy includes the bytes beyond the valid samples. The second copy asks for 500 samples
// but gets the 100 valid ones, 300 bytes, and the rest of its destination keeps the canary.
TEST_P(InCustody, CopiesOutActInEveryCustody) {
  kz::test::FencedMemory whole(1000);
  EXPECT_EQ(kzDmCopyBuffer(buffer_, whole.data()), DM_OK);
  EXPECT_EQ(firstNotPattern(whole.data(), 0, 1000), 1000u);
  EXPECT_TRUE(whole.fencesIntact());
  kz::test::FencedMemory valid(1000);
  EXPECT_EQ(kzDmCopyFromBuffer(buffer_, valid.data(), 500), DM_OK);
  EXPECT_EQ(firstNotPattern(valid.data(), 0, 300), 300u);
  EXPECT_EQ(kz::test::firstNot(valid.data(), 300, 1000, kz::test::kCanary), 1000u);
}

// 200 samples of width 3 replace the first 600 bytes, and the remaining 400 keep the pattern from
// SetUp. While queued the call still returns DM_OK and writes the data, but the valid count stays
// at 100, so success alone does not mean the count was updated.
TEST_P(InCustody, CopyInCopiesAlwaysAndSetsTheCountUnlessQueued) {
  std::array<unsigned char, 1000> source;
  kz::test::fillPattern(source.data(), source.size(), 9);
  EXPECT_EQ(kzDmCopyToBuffer(buffer_, source.data(), 200), DM_OK);
  EXPECT_EQ(firstNotPattern(buffer_->data, 0, 600, 9), 600u);
  EXPECT_EQ(firstNotPattern(buffer_->data, 600, 1000), 1000u);
  EXPECT_EQ(buffer_->validSamples, queued() ? 100u : 200u);
}

TEST_P(InCustody, ReadersExtraValuesAndStampingActInEveryCustody) {
  // Captured first so that the last check can show that none of the calls in between moved the
  // buffer to another custody.
  const uintptr_t owner = buffer_->owner;
  int32_t bits = 0, code = 0, extra1 = 0, extra2 = 0;
  uint32_t width = 0, max = 0, valid = 0, size = 0;
  void *data = nullptr;
  TimeDateStamp stamp{};
  EXPECT_EQ(kzDmGetDataBits(buffer_, &bits), DM_OK);
  EXPECT_EQ(kzDmGetDataWidth(buffer_, &width), DM_OK);
  EXPECT_EQ(kzDmGetMaxSamples(buffer_, &max), DM_OK);
  EXPECT_EQ(kzDmGetValidSamples(buffer_, &valid), DM_OK);
  EXPECT_EQ(kzDmGetBufferSize(buffer_, &size), DM_OK);
  EXPECT_EQ(kzDmGetBufferPtr(buffer_, &data), DM_OK);
  EXPECT_EQ(kzDmGetBufferECode(buffer_, &code), DM_OK);
  EXPECT_EQ(kzDmGetTimeDateStamp(buffer_, &stamp), DM_OK);
  EXPECT_EQ(kzDmGetExtraBytes(buffer_, &extra1, &extra2), DM_OK);
  // Still 8 although the width is now 3: setting the width leaves the significant bits alone.
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(width, 3u);
  EXPECT_EQ(max, 333u);
  EXPECT_EQ(valid, 100u);
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(data, buffer_->data);
  EXPECT_EQ(extra1, -5) << "the extra values survive queuing";
  EXPECT_EQ(extra2, 6);

  EXPECT_EQ(kzDmSetExtraBytes(buffer_, 70, 80), DM_OK);
  EXPECT_EQ(buffer_->extra1, 70);
  EXPECT_EQ(drvDmSetDataBits(buffer_, 12), DM_OK);
  EXPECT_EQ(buffer_->dataBits, 12);
  EXPECT_EQ(drvDmSetCurrentTDS(buffer_), DM_OK);
  // The time of the call is not fixed, so the test only asks for a year other than 0.
  EXPECT_NE(buffer_->timeDateStamp.year, 0u) << "stamped";
  EXPECT_EQ(buffer_->owner, owner) << "no custody change";
}

INSTANTIATE_TEST_SUITE_P(Custodies, InCustody,
                         testing::Values(Custody::kApplication, Custody::kQueued, Custody::kDriver),
                         [](const auto &info) { return custodyName(info.param); });

// A list handle points to a live library object of the wrong kind, so these calls must recognise
// the kind and not merely reject null.
TEST(BufferCustody, AListHandleIsNotABufferHandle) {
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  const auto asBuffer = reinterpret_cast<BufferHandle>(list);
  // A preset value shows whether a refused reader wrote to its output.
  uint32_t value = 0xA7A7A7A7;
  EXPECT_EQ(kzDmGetMaxSamples(asBuffer, &value), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(value, 0xA7A7A7A7u);
  EXPECT_EQ(kzDmSetDataWidth(asBuffer, 2), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(kzDmSetExtraBytes(asBuffer, 1, 2), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(kzDmCopyToBuffer(asBuffer, &value, 1), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(drvDmSetDataBits(asBuffer, 1), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(drvDmSetCurrentTDS(asBuffer), DM_ERR_BAD_BUFFER);
  // The resize takes the address of the handle and could write to it, so it gets a separate
  // variable that is compared afterwards.
  BufferHandle handle = asBuffer;
  EXPECT_EQ(kzDmReMallocBuffer(0, 0, 10, &handle), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(handle, asBuffer);
  // Freeing must still succeed, which shows that the refused calls left the list usable.
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
}

}  // namespace
