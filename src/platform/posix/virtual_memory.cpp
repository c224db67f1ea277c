// Address space and the memory behind it, from the kernel's anonymous
// private mappings. A reservation is a mapping without access and without a
// claim on swap; committing opens it in place, so a range keeps its address
// from reservation to release.
#include <sys/mman.h>
#include <unistd.h>

#include "platform/platform.h"

namespace kz::platform {

std::size_t pageSize() noexcept {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void *reserveAddressSpace(std::size_t bytes, std::size_t alignment) noexcept {
  // The kernel aligns mappings to pages only: map one alignment more and
  // give back the parts before and after the aligned range.
  const std::size_t slack = alignment > pageSize() ? alignment : 0;
  if (bytes + slack < bytes) return nullptr;
  void *mapped =
      mmap(nullptr, bytes + slack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = slack == 0 ? start : (start + alignment - 1) & ~(alignment - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  const std::uintptr_t tail = start + slack - aligned;
  if (tail > 0) munmap(reinterpret_cast<void *>(aligned + bytes), tail);
  return reinterpret_cast<void *>(aligned);
}

bool commitPages(void *at, std::size_t bytes) noexcept {
  return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

void discardPages(void *at, std::size_t bytes) noexcept {
  // On Linux the pages of a private anonymous mapping read zero after this
  // and are backed again on the next touch.
  madvise(at, bytes, MADV_DONTNEED);
}

// The library's mappings are made without a claim on swap: there is no
// charge to give back beyond the memory, and the pages stay usable.
void decommitPages(void *at, std::size_t bytes) noexcept { discardPages(at, bytes); }

void releaseAddressSpace(void *at, std::size_t bytes) noexcept { munmap(at, bytes); }

void keepSmallPages([[maybe_unused]] void *at, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(MADV_NOHUGEPAGE)
  // A system that makes transparent huge pages of every large enough range
  // would otherwise back a whole 2 MiB of it at its first write.
  madvise(at, bytes, MADV_NOHUGEPAGE);
#endif
}

// The range is apart from here whatever happens: a part that cannot be
// unmapped (the mapping would split past the process's count of mappings)
// keeps its address space, and only its memory goes back.
bool releasePartOfRange(void *at, std::size_t bytes) noexcept {
  if (munmap(at, bytes) != 0) discardPages(at, bytes);
  return true;
}

void *remapPages(void *at, std::size_t bytes, std::size_t newBytes) noexcept {
  void *moved = mremap(at, bytes, newBytes, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : moved;
}

}  // namespace kz::platform
