// Address space and the memory behind it, from the system's virtual memory.
// A reservation is address space without access and without a charge against
// the commit limit; committing opens it in place, so a range keeps its
// address from reservation to release.
#include <windows.h>

#include "platform/platform.h"

namespace kz::platform {

// Kept after the first call; racing first callers store the same value. A
// local static with an initialiser would call into the thread runtime
// (platform/once.h).
std::size_t pageSize() noexcept {
  constinit static std::atomic<std::size_t> cached{0};
  std::size_t size = cached.load(std::memory_order_relaxed);
  if (size == 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    size = static_cast<std::size_t>(info.dwPageSize);
    cached.store(size, std::memory_order_relaxed);
  }
  return size;
}

void *reserveAddressSpace(std::size_t bytes, std::size_t alignment) noexcept {
  // The system aligns reservations to its allocation granularity (64 KiB)
  // only, and a part of a reservation cannot be given back: reserve one
  // alignment more to find an aligned address inside, give the whole back and
  // reserve exactly there. Another thread may take the place in between, so
  // a few tries.
  if (bytes + alignment < bytes) return nullptr;
  for (int attempt = 0; attempt < 8; ++attempt) {
    void *probe = VirtualAlloc(nullptr, bytes + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(probe);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    VirtualFree(probe, 0, MEM_RELEASE);
    void *range =
        VirtualAlloc(reinterpret_cast<void *>(aligned), bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (range != nullptr) return range;
  }
  return nullptr;
}

bool commitPages(void *at, std::size_t bytes) noexcept {
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void discardPages(void *at, std::size_t bytes) noexcept {
  // The pages stay committed, readable and writable; the system may drop
  // their contents instead of writing them out, so they read either what they
  // held or zero.
  VirtualAlloc(at, bytes, MEM_RESET, PAGE_READWRITE);
}

// The pages go back to reserved: neither memory nor commit charge (which job
// limits count) is kept for them, and they fault until committed again.
void decommitPages(void *at, std::size_t bytes) noexcept { VirtualFree(at, bytes, MEM_DECOMMIT); }

void releaseAddressSpace(void *at, std::size_t) noexcept { VirtualFree(at, 0, MEM_RELEASE); }

// The system makes large pages only when asked, and with a privilege.
void keepSmallPages(void *, std::size_t) noexcept {}

bool releasePartOfRange(void *at, std::size_t bytes) noexcept {
  VirtualFree(at, bytes, MEM_DECOMMIT);
  return false;
}

// The system cannot move committed pages to another address: callers copy.
void *remapPages(void *, std::size_t, std::size_t) noexcept { return nullptr; }

}  // namespace kz::platform
