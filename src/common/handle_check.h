// The two handle checks that every operation on a buffer or a list makes
// first. A handle passes only when it is the first byte of a live record of
// the expected kind: a slot of that kind's record pool that the pool itself
// counts as handed out and not released (state callers cannot write), whose
// self field holds the address and whose recordSize is the kind's size. The
// pool's test comes first and reads only the pool's own bookkeeping, so
// nothing outside live records is ever read. No lock is taken, and the cost
// does not depend on how many records live.
#ifndef KZMEM32_SRC_COMMON_HANDLE_CHECK_H
#define KZMEM32_SRC_COMMON_HANDLE_CHECK_H

#include <atomic>

#include "kzmem32.h"
#include "memory/memory.h"

namespace kz::common {

static_assert(sizeof(BufferRecord) <= memory::kRecordSlot &&
              sizeof(ListRecord) <= memory::kListSlot);

// A released record fails at the pool's test even when its self and
// recordSize were written back after its release. Both words are read whole:
// a concurrent release is a caller error, but must not make the check read a
// torn value.
template <typename Record, std::size_t kSlot>
inline bool isLiveRecord(const Record *handle, const memory::RecordPool &pool) noexcept {
  if (!pool.isLiveSlotOf<kSlot>(handle)) return false;
  auto *record = const_cast<Record *>(handle);
  return std::atomic_ref<Record *>(record->self).load(std::memory_order_relaxed) == handle &&
         std::atomic_ref<uint32_t>(record->recordSize).load(std::memory_order_relaxed) ==
             sizeof(Record);
}

inline bool isLiveBuffer(BufferHandle handle) noexcept {
  return isLiveRecord<BufferRecord, memory::kRecordSlot>(handle, memory::bufferRecords());
}

inline bool isLiveList(ListHandle handle) noexcept {
  return isLiveRecord<ListRecord, memory::kListSlot>(handle, memory::listRecords());
}

}  // namespace kz::common

#endif  // KZMEM32_SRC_COMMON_HANDLE_CHECK_H
