// Reading a buffer's custody outside the list locks. The queue operations
// change owner under the list's lock, possibly on another thread; every other
// reader takes it without a lock, as one whole word.
#ifndef KZMEM32_SRC_BUFFERS_CUSTODY_H
#define KZMEM32_SRC_BUFFERS_CUSTODY_H

#include <atomic>
#include <cstdint>

#include "common/records.h"
#include "kzmem32.h"

namespace kz::buffers {

inline std::uintptr_t custodyOf(BufferRecord &record) noexcept {
  return std::atomic_ref<std::uintptr_t>(record.owner).load(std::memory_order_relaxed);
}

// Held by the application or by the driver, that is: not queued on a list.
inline bool isHeldByAParty(std::uintptr_t custody) noexcept {
  return custody == kApplication || custody == kInDriver;
}

}  // namespace kz::buffers

#endif  // KZMEM32_SRC_BUFFERS_CUSTODY_H
