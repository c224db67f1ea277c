// Reading and setting buffer attributes: what each reader delivers, that a
// refusal writes no caller storage and changes no field, and the range tests
// of the two custody-bound setters. Custody rows are in
// buffer_custody_test.cpp.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "buffer_test_support.h"
#include "kzmem32.h"

namespace {

using kz::test::NotABuffer;
using kz::test::recordBytes;
using kz::test::ScopedBuffer;

// Storage big enough for any reader's result, pre-filled with a sentinel.
union Storage {
  int32_t i32;
  uint32_t u32;
  void *address;
  TimeDateStamp stamp;
  int32_t pair[2];
  // Covers more than a four-byte result needs, so untouched() also notices a reader that writes
  // past the member it was given.
  unsigned char bytes[16];
};

Storage sentinelStorage() {
  Storage s;
  std::memset(s.bytes, 0xA7, sizeof s.bytes);
  return s;
}

// firstNot gives the end of the range when no byte differs, so 16 means that the whole sentinel is
// still in place.
bool untouched(const Storage &s) { return kz::test::firstNot(s.bytes, 0, 16, 0xA7) == 16; }

struct ReaderRow {
  const char *name;
  // One signature for all readers lets the tests loop over them, although their result types
  // differ.
  DmStatus (*read)(BufferHandle, Storage *);  // null Storage: pass null storage
};

// Each row tests s before taking a member's address. Forming &s->i32 from a null s would be
// undefined, and the reader has to receive a real null pointer.
const ReaderRow kReaders[] = {
    {"GetDataBits",
     [](BufferHandle b, Storage *s) { return kzDmGetDataBits(b, s ? &s->i32 : nullptr); }},
    {"GetDataWidth",
     [](BufferHandle b, Storage *s) { return kzDmGetDataWidth(b, s ? &s->u32 : nullptr); }},
    {"GetMaxSamples",
     [](BufferHandle b, Storage *s) { return kzDmGetMaxSamples(b, s ? &s->u32 : nullptr); }},
    {"GetValidSamples",
     [](BufferHandle b, Storage *s) { return kzDmGetValidSamples(b, s ? &s->u32 : nullptr); }},
    {"GetBufferPtr",
     [](BufferHandle b, Storage *s) { return kzDmGetBufferPtr(b, s ? &s->address : nullptr); }},
    {"GetBufferSize",
     [](BufferHandle b, Storage *s) { return kzDmGetBufferSize(b, s ? &s->u32 : nullptr); }},
    {"GetBufferECode",
     [](BufferHandle b, Storage *s) { return kzDmGetBufferECode(b, s ? &s->i32 : nullptr); }},
    {"GetTimeDateStamp",
     [](BufferHandle b, Storage *s) { return kzDmGetTimeDateStamp(b, s ? &s->stamp : nullptr); }},
    {"GetExtraBytes",
     [](BufferHandle b, Storage *s) {
       // A null s makes both pointers null here. The case of only one null pointer has its own
       // test below.
       return kzDmGetExtraBytes(b, s ? &s->pair[0] : nullptr, s ? &s->pair[1] : nullptr);
     }},
};

TEST(AttributeReaders, RefuseWhatIsNotALiveBufferAndWriteNothing) {
  const NotABuffer bad;
  for (const auto &kind : bad.kinds()) {
    for (const ReaderRow &reader : kReaders) {
      SCOPED_TRACE(std::string(reader.name) + " on " + kind.name);
      // Fresh storage for each pair of handle and reader, so a stray write is blamed on the reader
      // that made it and not on the ones after it.
      Storage storage = sentinelStorage();
      EXPECT_EQ(reader.read(kind.handle, &storage), DM_ERR_BAD_BUFFER);
      EXPECT_TRUE(untouched(storage));
      // The handle check comes before the storage check.
      EXPECT_EQ(reader.read(kind.handle, nullptr), DM_ERR_BAD_BUFFER);
    }
  }
}

TEST(AttributeReaders, RefuseNullStorageAndChangeNothing) {
  ScopedBuffer buffer(kz::test::newBuffer(0, 10, 2));
  // No operation of the library stores a non-zero code, so it is planted.
  buffer->eCode = 77;
  // The copy is taken after the code is planted. Reading the error code clears it, so
  // GetBufferECode must refuse null storage before it clears; otherwise the 77 would be lost
  // without reaching anyone.
  const auto before = recordBytes(buffer.get());
  for (const ReaderRow &reader : kReaders) {
    SCOPED_TRACE(reader.name);
    EXPECT_EQ(reader.read(buffer.get(), nullptr), DM_ERR_BAD_ARGUMENT);
    EXPECT_EQ(recordBytes(buffer.get()), before) << "the error code survives a refused delivery";
  }
}

TEST(AttributeReaders, GetExtraBytesWithEitherStorageNullWritesNeither) {
  ScopedBuffer buffer(kz::test::newBuffer(0, 10, 2));
  ASSERT_EQ(kzDmSetExtraBytes(buffer.get(), 1, 2), DM_OK);
  // The stored values are 1 and 2, so a reader that filled one storage before checking the other
  // would leave either of them here in place of -9.
  int32_t one = -9;
  EXPECT_EQ(kzDmGetExtraBytes(buffer.get(), &one, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzDmGetExtraBytes(buffer.get(), nullptr, &one), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(one, -9);
}

TEST(AttributeReaders, DeliverTheFieldsOfTheRecord) {
  ScopedBuffer buffer;
  // The setup gives bits, width, capacity, valid count and size the distinct values 12, 4, 100, 42
  // and 400. A reader that delivered a neighbouring field would therefore fail.
  ASSERT_EQ(kzDmCallocBuffer(0, 7, 100, 4, buffer.address()), DM_OK);
  ASSERT_EQ(drvDmSetDataBits(buffer.get(), 12), DM_OK);
  ASSERT_EQ(kzDmSetValidSamples(buffer.get(), 42), DM_OK);
  int32_t bits = 0;
  uint32_t width = 0, max = 0, valid = 0, size = 0;
  void *data = nullptr;
  EXPECT_EQ(kzDmGetDataBits(buffer.get(), &bits), DM_OK);
  EXPECT_EQ(kzDmGetDataWidth(buffer.get(), &width), DM_OK);
  EXPECT_EQ(kzDmGetMaxSamples(buffer.get(), &max), DM_OK);
  EXPECT_EQ(kzDmGetValidSamples(buffer.get(), &valid), DM_OK);
  EXPECT_EQ(kzDmGetBufferSize(buffer.get(), &size), DM_OK);
  EXPECT_EQ(kzDmGetBufferPtr(buffer.get(), &data), DM_OK);
  EXPECT_EQ(bits, 12);
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(max, 100u);
  EXPECT_EQ(valid, 42u);
  EXPECT_EQ(size, 400u);
  EXPECT_EQ(data, buffer->data);

  // Starting from the sentinel proves that the zeros were written by the call and were not there
  // before.
  Storage stamp = sentinelStorage();
  EXPECT_EQ(kzDmGetTimeDateStamp(buffer.get(), &stamp.stamp), DM_OK);
  EXPECT_EQ(kz::test::firstNot(stamp.bytes, 0, sizeof(TimeDateStamp), 0), sizeof(TimeDateStamp))
      << "a buffer never stamped reads six zero fields";
}

TEST(AttributeReaders, TheErrorCodeIsDeliveredOnce) {
  ScopedBuffer buffer(kz::test::newBuffer(0, 10, 2));
  buffer->eCode = -123;
  int32_t code = 0;
  EXPECT_EQ(kzDmGetBufferECode(buffer.get(), &code), DM_OK);
  EXPECT_EQ(code, -123);
  // code still holds -123 at this point, so the 0 expected next must come from the second call:
  // the first delivery cleared the field.
  EXPECT_EQ(kzDmGetBufferECode(buffer.get(), &code), DM_OK);
  EXPECT_EQ(code, 0);
}

struct ExtraRow {
  int32_t extra1, extra2;
};

TEST(ExtraValues, ComeBackBitForBitAndSurviveWidthAndCountChanges) {
  // The extremes and 0x12345678, whose four bytes all differ, would expose a lost sign, a
  // truncation or swapped bytes.
  const ExtraRow rows[] = {{0, 0}, {INT32_MIN, INT32_MAX}, {-1, 0x12345678}, {7, 7}};
  ScopedBuffer buffer(kz::test::newBuffer(0, 100, 2));
  for (const ExtraRow &row : rows) {
    SCOPED_TRACE(testing::Message() << row.extra1 << ", " << row.extra2);
    ASSERT_EQ(kzDmSetExtraBytes(buffer.get(), row.extra1, row.extra2), DM_OK);
    // 200 bytes at width 3 hold 66 samples, so the valid count of 5 set next is within the
    // capacity.
    ASSERT_EQ(kzDmSetDataWidth(buffer.get(), 3), DM_OK);
    ASSERT_EQ(kzDmSetValidSamples(buffer.get(), 5), DM_OK);
    int32_t first = 0, second = 0;
    EXPECT_EQ(kzDmGetExtraBytes(buffer.get(), &first, &second), DM_OK);
    EXPECT_EQ(first, row.extra1);
    EXPECT_EQ(second, row.extra2);
    // Passing one address twice fixes the order of the writes: extra1 first, then extra2 over it.
    // Only the rows with two different values can tell; {INT32_MIN, INT32_MAX} must end as
    // INT32_MAX.
    int32_t same = 0;
    EXPECT_EQ(kzDmGetExtraBytes(buffer.get(), &same, &same), DM_OK);
    EXPECT_EQ(same, row.extra2) << "one storage for both ends up holding extra2";
  }
}

TEST(ExtraValues, SetOnAnInvalidHandleIsRefused) {
  const NotABuffer bad;
  for (const auto &kind : bad.kinds()) {
    SCOPED_TRACE(kind.name);
    EXPECT_EQ(kzDmSetExtraBytes(kind.handle, 1, 2), DM_ERR_BAD_BUFFER);
  }
}

struct WidthRow {
  uint32_t width;
  DmStatus status;
  // The block size divided by the width, rounded down: 1000 / 3 gives 333 and 1000 / 7 gives 142.
  // Refused rows carry 0, which is not compared.
  uint32_t maxSamples;  // expected on success
};

// On a buffer of 1000 one-byte samples, 10 of them valid.
const WidthRow kWidthRows[] = {
    {0, DM_ERR_BAD_WIDTH, 0},
    {9, DM_ERR_BAD_WIDTH, 0},
    {UINT32_MAX, DM_ERR_BAD_WIDTH, 0},
    {0x80000001u, DM_ERR_BAD_WIDTH, 0},
    {1, DM_OK, 1000},
    {3, DM_OK, 333},
    {7, DM_OK, 142},
    {8, DM_OK, 125},
};

TEST(SetDataWidth, AcceptsOneToEightAndRecomputesTheCapacity) {
  for (const WidthRow &row : kWidthRows) {
    SCOPED_TRACE(testing::Message() << "width " << row.width);
    // A new buffer for each row, so every capacity is worked out from the same starting record and
    // no row depends on the one before.
    ScopedBuffer buffer(kz::test::newBuffer(0, 1000, 1));
    // The count must be non-zero beforehand, or the reset to 0 checked below could not be seen.
    ASSERT_EQ(kzDmSetValidSamples(buffer.get(), 10), DM_OK);
    const auto before = recordBytes(buffer.get());
    // The widths 0x80000001 and UINT32_MAX are negative when taken as signed, so a signed test
    // against 8 would let them through.
    EXPECT_EQ(kzDmSetDataWidth(buffer.get(), row.width), row.status);
    if (row.status != DM_OK) {
      EXPECT_EQ(recordBytes(buffer.get()), before);
      continue;
    }
    EXPECT_EQ(buffer->dataWidth, row.width);
    EXPECT_EQ(buffer->maxSamples, row.maxSamples);
    EXPECT_EQ(buffer->validSamples, 0u);
    EXPECT_EQ(buffer->bufferSize, 1000u);
    EXPECT_EQ(buffer->dataBits, 8) << "the significant bits keep their value";
    // The product is formed in 64 bits so that it cannot wrap. It may fall short of the block: 333
    // samples of width 3 use 999 of the 1000 bytes.
    EXPECT_LE(uint64_t{buffer->dataWidth} * buffer->maxSamples, buffer->bufferSize);
  }
}

TEST(SetDataWidth, KeepsTheBitsOfTwoByteSamplesAndResetsTheCountOnTheSameWidth) {
  ScopedBuffer buffer;
  ASSERT_EQ(kzDmAllocBuffer(0, 500, buffer.address()), DM_OK);  // 1000 bytes, all valid
  EXPECT_EQ(kzDmSetDataWidth(buffer.get(), 3), DM_OK);
  EXPECT_EQ(buffer->maxSamples, 333u);
  EXPECT_EQ(buffer->dataBits, 16);
  // Fills the buffer to capacity again, so that the next call, which sets the width it already
  // has, must visibly drop the count to 0. Setting an equal width is not a no-op.
  ASSERT_EQ(kzDmSetValidSamples(buffer.get(), 333), DM_OK);
  EXPECT_EQ(kzDmSetDataWidth(buffer.get(), 3), DM_OK);
  EXPECT_EQ(buffer->validSamples, 0u);
}

TEST(SetDataWidth, LeavesTheSampleMemoryAlone) {
  ScopedBuffer buffer(kz::test::newBuffer(0, 1000, 1));
  kz::test::fillPattern(buffer->data, 1000);
  // Kept to show that a change of width only divides the same block differently: neither its
  // address nor any of its 1000 bytes may change.
  void *data = buffer->data;
  ASSERT_EQ(kzDmSetDataWidth(buffer.get(), 3), DM_OK);
  EXPECT_EQ(buffer->data, data);
  EXPECT_EQ(kz::test::firstNotPattern(buffer->data, 0, 1000), 1000u);
}

TEST(SetValidSamples, AcceptsUpToTheCapacity) {
  struct Row {
    uint32_t count;
    DmStatus status;
  };
  const Row rows[] = {{0, DM_OK},
                      {1, DM_OK},
                      {333, DM_OK},
                      {334, DM_ERR_TOO_MANY_SAMPLES},
                      {UINT32_MAX, DM_ERR_TOO_MANY_SAMPLES}};
  ScopedBuffer buffer(kz::test::newBuffer(0, 1000, 1));
  // Brings the capacity down to 333, which puts the limit between the rows 333 and 334. The limit
  // is the capacity in samples and not the 1000 bytes of the block.
  ASSERT_EQ(kzDmSetDataWidth(buffer.get(), 3), DM_OK);
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "count " << row.count);
    // Each row starts from 17, a count no row asks for, so an accepted call must change the field
    // and a refused one must leave the 17 in place.
    ASSERT_EQ(kzDmSetValidSamples(buffer.get(), 17), DM_OK);
    const auto before = recordBytes(buffer.get());
    EXPECT_EQ(kzDmSetValidSamples(buffer.get(), row.count), row.status);
    if (row.status == DM_OK) {
      EXPECT_EQ(buffer->validSamples, row.count);
    } else {
      EXPECT_EQ(recordBytes(buffer.get()), before);
    }
  }
}

TEST(AttributeSetters, RefuseWhatIsNotALiveBuffer) {
  const NotABuffer bad;
  for (const auto &kind : bad.kinds()) {
    SCOPED_TRACE(kind.name);
    // 202 comes before the range tests.
    EXPECT_EQ(kzDmSetDataWidth(kind.handle, 0), DM_ERR_BAD_BUFFER);
    // Width 4 would be accepted on a live buffer, so here the handle is the only ground for
    // refusal.
    EXPECT_EQ(kzDmSetDataWidth(kind.handle, 4), DM_ERR_BAD_BUFFER);
    EXPECT_EQ(kzDmSetValidSamples(kind.handle, UINT32_MAX), DM_ERR_BAD_BUFFER);
  }
}

}  // namespace
