// Record memory: slots of one size carved from a reserved range. The range is
// reserved inaccessible once and made readable and writable a group of slots
// at a time; nothing is ever unmapped, so an address that once passed
// offsetOf() stays readable for the life of the process, whatever happens to
// the record that lived there.
#include <sys/mman.h>

#include <cstring>

#include "kzmem32.h"
#include "platform/platform.h"
#include "platform/small_blocks.h"

namespace kz::platform {
namespace {

// Room for 2^26 records of each kind: address space only, until used.
constexpr std::uint32_t kMaxSlots = std::uint32_t{1} << 26;
// Slots made accessible at a time.
constexpr std::uint32_t kGroupSlots = 4096;
// Released slots wait in a queue until this many have gathered, so a stale
// handle is not matched by a new record at once.
constexpr std::size_t kQuarantine = 1024;

// What the pool keeps beside each slot: the hidden words of its owner and
// the link of the queue of released slots.
struct SlotSide {
  std::uintptr_t hidden[RecordPool::kHiddenWords];
  std::uint32_t freeNext;  // index + 1 of the slot released after this one
};

void *reserveRange(std::size_t bytes) noexcept {
  void *range = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return range == MAP_FAILED ? nullptr : range;
}

bool makeAccessible(std::uintptr_t from, std::size_t bytes) noexcept {
  // mprotect works on whole pages; a group may begin inside a page that is
  // already accessible, or (the first) some way into the range's first page.
  const std::uintptr_t page = 4096;
  const std::uintptr_t start = from & ~(page - 1);
  return mprotect(reinterpret_cast<void *>(start), from + bytes - start, PROT_READ | PROT_WRITE) ==
         0;
}

SlotSide *sides(std::uintptr_t *hidden) noexcept { return reinterpret_cast<SlotSide *>(hidden); }

}  // namespace

bool RecordPool::reserve() noexcept {
  // Each pool starts at another offset within its first page. Ranges fresh
  // from the kernel all start on a page boundary, and the processor takes two
  // addresses with the same offset in their pages for one until it has
  // compared them in full: a queue operation storing to a list record and
  // then loading from a buffer record at the same offset waits for the store
  // (the first list and the first buffer would always meet so, and cost
  // twice as much to queue).
  static std::atomic<unsigned> pools{0};
  const std::size_t colour = pools.fetch_add(1, std::memory_order_relaxed) * 2112 % 4096;
  const std::size_t bytes = std::size_t{kMaxSlots} * slotSize_ + colour;
  void *slots = reserveRange(bytes);
  if (slots == nullptr) return false;
  void *side = reserveRange(std::size_t{kMaxSlots} * sizeof(SlotSide));
  if (side == nullptr) {
    munmap(slots, bytes);
    return false;
  }
  hidden_ = static_cast<std::uintptr_t *>(side);
  base_.store(reinterpret_cast<std::uintptr_t>(slots) + colour, std::memory_order_relaxed);
  return true;
}

void *RecordPool::carve() noexcept {
  if (base_.load(std::memory_order_relaxed) == 0 && !reserve()) return nullptr;
  const std::uintptr_t used = used_.load(std::memory_order_relaxed);
  const std::uintptr_t index = used / slotSize_;
  if (index >= kMaxSlots) return nullptr;
  if (used + slotSize_ > committed_) {
    const std::uintptr_t base = base_.load(std::memory_order_relaxed);
    const std::uintptr_t group = std::uintptr_t{kGroupSlots} * slotSize_;
    if (!makeAccessible(base + committed_, group) ||
        !makeAccessible(reinterpret_cast<std::uintptr_t>(sides(hidden_) + index),
                        kGroupSlots * sizeof(SlotSide))) {
      return nullptr;
    }
    committed_ += group;
  }
  // Publishing the new bound makes the slot's address pass offsetOf(); its
  // bytes are zero from the fresh mapping.
  used_.store(used + slotSize_, std::memory_order_release);
  return reinterpret_cast<void *>(base_.load(std::memory_order_relaxed) + used);
}

void *RecordPool::allocate() noexcept {
  if (fault::shouldFailAllocation()) return nullptr;
  MutexGuard guard(lock_);
  void *slot = nullptr;
  if (freeCount_ <= kQuarantine) slot = carve();
  if (slot == nullptr && freeCount_ > 0) {
    const std::uint32_t index = freeHead_ - 1;
    SlotSide &side = sides(hidden_)[index];
    freeHead_ = side.freeNext;
    if (freeHead_ == 0) freeTail_ = 0;
    side = SlotSide{};
    --freeCount_;
    slot = reinterpret_cast<void *>(base_.load(std::memory_order_relaxed) + index * slotSize_);
    std::memset(slot, 0, slotSize_);
  }
  // Written only under the lock, so no locked add is needed.
  if (slot != nullptr)
    live_.store(live_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return slot;
}

void RecordPool::release(void *slot) noexcept {
  MutexGuard guard(lock_);
  const auto index = static_cast<std::uint32_t>(
      (reinterpret_cast<std::uintptr_t>(slot) - base_.load(std::memory_order_relaxed)) / slotSize_);
  SlotSide &side = sides(hidden_)[index];
  side = SlotSide{};
  if (freeTail_ == 0) {
    freeHead_ = index + 1;
  } else {
    sides(hidden_)[freeTail_ - 1].freeNext = index + 1;
  }
  freeTail_ = index + 1;
  ++freeCount_;
  live_.store(live_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

std::uintptr_t &RecordPool::hiddenWord(const void *slot, unsigned which) noexcept {
  const std::uintptr_t index =
      (reinterpret_cast<std::uintptr_t>(slot) - base_.load(std::memory_order_relaxed)) / slotSize_;
  return sides(hidden_)[index].hidden[which];
}

static_assert(sizeof(BufferRecord) <= kRecordSlot && sizeof(ListRecord) <= kRecordSlot);
constinit RecordPool bufferRecordPool(kRecordSlot);
constinit RecordPool listRecordPool(kRecordSlot);

// The two pools, then the size classes; the C library's allocator keeps its
// own locks across a fork.
void memoryForkPrepare() noexcept {
  bufferRecordPool.lockForFork().lock();
  listRecordPool.lockForFork().lock();
  small::forkPrepare();
}

void memoryForkParent() noexcept {
  small::forkParent();
  listRecordPool.lockForFork().unlock();
  bufferRecordPool.lockForFork().unlock();
}

void memoryForkChild() noexcept {
  small::forkChild();
  listRecordPool.lockForFork().resetInChild();
  bufferRecordPool.lockForFork().resetInChild();
}

}  // namespace kz::platform
