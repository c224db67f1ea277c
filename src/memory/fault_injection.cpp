// The failure seam of the memory layer's allocations. Off, it costs one
// relaxed load per allocation; armed, it counts the allocation points passed
// and fails the chosen one, or every one from it on.
//
// Every word here is stored and loaded relaxed, the armed flag included: a
// test arms the seam and then makes the calls it means to fail on the same
// thread, or on threads it starts or wakes after, whose start or wake-up
// orders the arming before their calls. Each word is read whole, so a
// thread that races with the arming sees the seam off or on, never torn.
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
  armed.store(true, std::memory_order_relaxed);
}

void disarm() noexcept {
  armed.store(false, std::memory_order_relaxed);
  seen.store(0, std::memory_order_relaxed);
}

std::uint64_t allocationsSeen() noexcept { return seen.load(std::memory_order_relaxed); }

bool shouldFailAllocationSlow() noexcept {
  const std::uint64_t n = seen.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t at = failAt.load(std::memory_order_relaxed);
  return failAfter.load(std::memory_order_relaxed) ? n >= at : n == at;
}

}  // namespace kz::memory::fault
