// The two handle checks that every operation on a buffer or a list makes
// first. A handle passes only when it is the first byte of a live record of
// the expected kind: an address of that kind's record memory whose self field
// holds the address and whose recordSize is the kind's size. The memory test
// comes first, so nothing outside our own record memory is ever read. No lock
// is taken.
#ifndef KZMEM32_SRC_FRAME_HANDLE_CHECK_H
#define KZMEM32_SRC_FRAME_HANDLE_CHECK_H

#include <atomic>

#include "kzmem32.h"
#include "platform/platform.h"

namespace kz::frame {

// A released record keeps its place in record memory with self and
// recordSize cleared, so a stale handle fails here for as long as the place
// is not handed out again. Both words are read whole: a concurrent release
// is a caller error, but must not make the check read a torn value.
template <typename Record>
inline bool isLiveRecord(const Record *handle, const platform::RecordPool &pool) noexcept {
  // Slots are a power of two apart, so the slot test is one mask.
  static_assert(sizeof(Record) <= platform::kRecordSlot);
  static_assert((platform::kRecordSlot & (platform::kRecordSlot - 1)) == 0);
  const std::uintptr_t offset = pool.offsetOf(handle);
  if (offset == platform::RecordPool::kNotInPool || offset % platform::kRecordSlot != 0) {
    return false;
  }
  auto *record = const_cast<Record *>(handle);
  return std::atomic_ref<Record *>(record->self).load(std::memory_order_relaxed) == handle &&
         std::atomic_ref<uint32_t>(record->recordSize).load(std::memory_order_relaxed) ==
             sizeof(Record);
}

inline bool isLiveBuffer(BufferHandle handle) noexcept {
  return isLiveRecord(handle, platform::bufferRecords());
}

inline bool isLiveList(ListHandle handle) noexcept {
  return isLiveRecord(handle, platform::listRecords());
}

}  // namespace kz::frame

#endif  // KZMEM32_SRC_FRAME_HANDLE_CHECK_H
