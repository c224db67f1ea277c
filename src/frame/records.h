// Layout of the two public records, pinned: callers of the old interface
// read them by offset, so the field order must never drift.
#ifndef KZMEM32_SRC_FRAME_RECORDS_H
#define KZMEM32_SRC_FRAME_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "kzmem32.h"

namespace kz {

// A field in the order of the record tables: each after the one before,
// with no more than the alignment padding between them.
#define KZ_FOLLOWS(Record, field, previous)                                   \
  static_assert(offsetof(Record, field) >= offsetof(Record, previous) +      \
                                               sizeof(Record::previous) &&   \
                    offsetof(Record, field) < offsetof(Record, previous) +   \
                                                  sizeof(Record::previous) + \
                                                  alignof(std::max_align_t), \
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

#undef KZ_FOLLOWS

// Record pools hand out slots in multiples of 16 bytes.
static_assert(sizeof(BufferRecord) % 16 == 0 && sizeof(ListRecord) % 16 == 0);

// Custody values of BufferRecord::owner.
inline constexpr std::uintptr_t kApplication = 0;
inline constexpr std::uintptr_t kInDriver = DM_IN_DRIVER;

}  // namespace kz

#endif  // KZMEM32_SRC_FRAME_RECORDS_H
