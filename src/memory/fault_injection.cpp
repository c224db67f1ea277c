// The failure seam of the memory layer's allocations. Off, it costs one
// relaxed load per allocation; armed, it counts the allocation points passed
// and fails the chosen one, or every one from it on.
#include "memory/memory.h"

namespace kz::memory::fault {

std::atomic<bool> armed{false};

namespace {
std::atomic<std::uint64_t> seen{0};
std::atomic<std::uint64_t> failAt{0};
std::atomic<bool> failAfter{false};
}  // namespace

void failAllocation(std::uint64_t nth, bool andAllAfter) noexcept {
  seen.store(0, std::memory_order_relaxed);
  failAt.store(nth, std::memory_order_relaxed);
  failAfter.store(andAllAfter, std::memory_order_relaxed);
  armed.store(true, std::memory_order_release);
}

void disarm() noexcept {
  armed.store(false, std::memory_order_release);
  seen.store(0, std::memory_order_relaxed);
}

std::uint64_t allocationsSeen() noexcept { return seen.load(std::memory_order_relaxed); }

bool shouldFailAllocationSlow() noexcept {
  const std::uint64_t n = seen.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t at = failAt.load(std::memory_order_relaxed);
  return failAfter.load(std::memory_order_relaxed) ? n >= at : n == at;
}

}  // namespace kz::memory::fault
