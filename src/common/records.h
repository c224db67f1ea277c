// Layout of the two public records, pinned: callers of the old interface
// read them by offset, so the field order must never drift.
#ifndef KZMEM32_SRC_COMMON_RECORDS_H
#define KZMEM32_SRC_COMMON_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "kzmem32.h"

namespace kz {

// A field in the order of the record tables: each after the one before,
// with no more than the alignment padding between them.
#define KZ_FOLLOWS(Record, field, previous)                                                      \
  static_assert(                                                                                 \
      offsetof(Record, field) >= offsetof(Record, previous) + sizeof(Record::previous) &&        \
          offsetof(Record, field) <                                                              \
              offsetof(Record, previous) + sizeof(Record::previous) + alignof(std::max_align_t), \
      #Record "." #field " follows " #previous)

// The checks measure pointer fields (self, next) on purpose: each is as wide as
// an address, which is what the old interface's offsets count on.
// NOLINTBEGIN(bugprone-sizeof-expression)
static_assert(offsetof(BufferRecord, recordSize) == 0);
KZ_FOLLOWS(BufferRecord, self, recordSize);
KZ_FOLLOWS(BufferRecord, next, self);
KZ_FOLLOWS(BufferRecord, owner, next);
KZ_FOLLOWS(BufferRecord, winFlags, owner);
KZ_FOLLOWS(BufferRecord, exFlags, winFlags);
KZ_FOLLOWS(BufferRecord, dataBits, exFlags);
KZ_FOLLOWS(BufferRecord, dataWidth, dataBits);
KZ_FOLLOWS(BufferRecord, maxSamples, dataWidth);
KZ_FOLLOWS(BufferRecord, validSamples, maxSamples);
KZ_FOLLOWS(BufferRecord, eCode, validSamples);
KZ_FOLLOWS(BufferRecord, data, eCode);
KZ_FOLLOWS(BufferRecord, timeDateStamp, data);
KZ_FOLLOWS(BufferRecord, extra1, timeDateStamp);
KZ_FOLLOWS(BufferRecord, extra2, extra1);
KZ_FOLLOWS(BufferRecord, bufferSize, extra2);
static_assert(sizeof(TimeDateStamp) == 12 && offsetof(TimeDateStamp, second) == 10);
static_assert(sizeof(BufferRecord::owner) == sizeof(void *));

static_assert(offsetof(ListRecord, recordSize) == 0);
KZ_FOLLOWS(ListRecord, self, recordSize);
KZ_FOLLOWS(ListRecord, next, self);
KZ_FOLLOWS(ListRecord, userValue, next);
KZ_FOLLOWS(ListRecord, head, userValue);
KZ_FOLLOWS(ListRecord, tail, head);
KZ_FOLLOWS(ListRecord, count, tail);
KZ_FOLLOWS(ListRecord, idAtom1, count);
KZ_FOLLOWS(ListRecord, idAtom2, idAtom1);
// NOLINTEND(bugprone-sizeof-expression)
KZ_FOLLOWS(ListRecord, lock, idAtom2);
// With 64-bit addresses the record has two alignment gaps of 4 bytes (after
// recordSize and after userValue) that no caller reads: the lists keep two
// words of their own there (lists/list_guard.h), on the line of the lock.

#undef KZ_FOLLOWS

// With 32-bit addresses the records are exactly those of the record tables,
// offset for offset, so that a caller of the old interface that reads a
// field at its offset finds it. The list's lock is 24 bytes there: both a
// 32-bit pthread_mutex_t and a 32-bit CRITICAL_SECTION are.
#define KZ_AT(Record, field, offset) \
  static_assert(offsetof(Record, field) == (offset), #Record "." #field " at " #offset)
#if UINTPTR_MAX == 0xFFFFFFFFu
KZ_AT(BufferRecord, self, 4);
KZ_AT(BufferRecord, next, 8);
KZ_AT(BufferRecord, owner, 12);
KZ_AT(BufferRecord, winFlags, 16);
KZ_AT(BufferRecord, exFlags, 20);
KZ_AT(BufferRecord, dataBits, 24);
KZ_AT(BufferRecord, dataWidth, 28);
KZ_AT(BufferRecord, maxSamples, 32);
KZ_AT(BufferRecord, validSamples, 36);
KZ_AT(BufferRecord, eCode, 40);
KZ_AT(BufferRecord, data, 44);
KZ_AT(BufferRecord, timeDateStamp, 48);
KZ_AT(BufferRecord, extra1, 60);
KZ_AT(BufferRecord, extra2, 64);
KZ_AT(BufferRecord, bufferSize, 68);
static_assert(sizeof(BufferRecord) == 72);

KZ_AT(ListRecord, self, 4);
KZ_AT(ListRecord, next, 8);
KZ_AT(ListRecord, userValue, 12);
KZ_AT(ListRecord, head, 16);
KZ_AT(ListRecord, tail, 20);
KZ_AT(ListRecord, count, 24);
KZ_AT(ListRecord, idAtom1, 28);
KZ_AT(ListRecord, idAtom2, 30);
KZ_AT(ListRecord, lock, 32);
static_assert(sizeof(ListRecord::lock) == 24);
static_assert(sizeof(ListRecord) == 56);
#else
// Wider addresses widen the address fields and the lock; the 32-bit fields
// keep their widths, so only alignment padding grows.
static_assert(sizeof(void *) == 8 && sizeof(BufferRecord) == 96);
static_assert(sizeof(ListRecord) == offsetof(ListRecord, lock) + sizeof(ListRecord::lock));
#endif
#undef KZ_AT

// Every word of a record that is read or written atomically (the handle
// check's self and recordSize, the custody in owner) is naturally aligned.
static_assert(offsetof(BufferRecord, self) % alignof(void *) == 0 &&
              offsetof(BufferRecord, owner) % alignof(std::uintptr_t) == 0 &&
              offsetof(ListRecord, self) % alignof(void *) == 0);

// Custody values of BufferRecord::owner.
inline constexpr std::uintptr_t kApplication = 0;
inline constexpr std::uintptr_t kInDriver = DM_IN_DRIVER;

}  // namespace kz

#endif  // KZMEM32_SRC_COMMON_RECORDS_H
