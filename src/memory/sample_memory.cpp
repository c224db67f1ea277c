// Sample memory, in two kinds of block, both aligned to 64 bytes for
// callers' vector code. Blocks below kMappedFrom come from the C library's
// allocator, which already gives per-thread caches, fork safety and memory
// given back (malloc_trim): each asks for 64 bytes more than its size and is
// aligned by hand, with the C library's address kept in the word before the
// aligned one, because aligned_alloc(64, ...) leaves the allocator's fast
// paths and costs about twice as much with several threads. Large blocks are
// ranges of pages of their own (platform.h's virtual memory), which arrive
// zero-filled at no cost and, where the system can, grow or shrink by
// remapping pages instead of copying them. A block's kind
// follows from its size alone, so the size the caller passes back is all that
// is needed to release it.
//
// Under the address sanitizer the bytes of the C library's block before and
// after the caller's part are poisoned, so overruns past a buffer's size are
// reported as they would be for a block of exactly that size.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "memory/block_cache.h"
#include "memory/memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KZ_ADDRESS_SANITIZER 1
#endif
#if defined(KZ_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace kz::memory {
namespace {

constexpr std::size_t kAlignment = 64;
// From this size on a block is a mapping of its own.
constexpr std::uint32_t kMappedFrom = 256 * 1024;

void poison(void *from, std::size_t bytes) noexcept {
#if defined(KZ_ADDRESS_SANITIZER)
  ASAN_POISON_MEMORY_REGION(from, bytes);
#else
  static_cast<void>(from);
  static_cast<void>(bytes);
#endif
}

void unpoison(void *from, std::size_t bytes) noexcept {
#if defined(KZ_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(from, bytes);
#else
  static_cast<void>(from);
  static_cast<void>(bytes);
#endif
}

bool isMapped(std::uint32_t bytes) noexcept { return bytes >= kMappedFrom; }

std::size_t mappedLength(std::uint32_t bytes) noexcept {
  return (std::size_t{bytes} + pageSize() - 1) & ~(pageSize() - 1);
}

// ---- Blocks of the C library --------------------------------------------------
//
// The C library's blocks are at least 8-byte aligned, so the aligned address
// lies 8 to 64 bytes in and the word before it is always inside the block.

// A block of 0 bytes still takes one: where the C library's block starts on a
// 64-byte boundary its aligned address is 64 bytes in, which must still lie
// inside the block (else it is the address of whatever follows, and leak
// checkers cannot tell the block is referenced).
std::size_t heapLength(std::uint32_t bytes) noexcept {
  return std::size_t{bytes == 0 ? 1u : bytes} + kAlignment;
}

void **originWord(void *block) noexcept { return static_cast<void **>(block) - 1; }

// Aligns inside the C library's block at origin and records origin.
void *settle(void *origin, std::uint32_t bytes) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(origin);
  auto *block = reinterpret_cast<void *>((start + kAlignment) & ~(kAlignment - 1));
  *originWord(block) = origin;
  auto *first = static_cast<unsigned char *>(origin);
  auto *aligned = static_cast<unsigned char *>(block);
  poison(first, static_cast<std::size_t>(aligned - first) - sizeof(void *));
  poison(aligned + bytes, heapLength(bytes) - static_cast<std::size_t>(aligned - first) - bytes);
  return block;
}

// The C library's block behind an aligned one, opened whole again.
void *unsettle(void *block, std::uint32_t bytes) noexcept {
  void *origin = *originWord(block);
  unpoison(origin, heapLength(bytes));
  return origin;
}

void *heapBlock(std::uint32_t bytes, bool zero) noexcept {
  void *origin = zero ? std::calloc(1, heapLength(bytes)) : std::malloc(heapLength(bytes));
  return origin == nullptr ? nullptr : settle(origin, bytes);
}

// The C library resizes in place where it can; a moved block may sit at
// another offset from its alignment, and its content then moves with it.
void *reallocBlock(void *block, std::uint32_t oldBytes, std::uint32_t newBytes,
                   bool zero) noexcept {
  void *origin = *originWord(block);
  const std::size_t offset = static_cast<std::size_t>(static_cast<unsigned char *>(block) -
                                                      static_cast<unsigned char *>(origin));
  unpoison(origin, heapLength(oldBytes));
  void *moved = std::realloc(origin, heapLength(newBytes));
  if (moved == nullptr) {
    settle(origin, oldBytes);
    return nullptr;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(moved);
  const std::size_t newOffset = ((start + kAlignment) & ~(kAlignment - 1)) - start;
  const std::uint32_t kept = std::min(oldBytes, newBytes);
  auto *bytes = static_cast<unsigned char *>(moved);
  if (newOffset != offset) std::memmove(bytes + newOffset, bytes + offset, kept);
  if (zero && newBytes > kept) std::memset(bytes + newOffset + kept, 0, newBytes - kept);
  return settle(moved, newBytes);
}

// ---- Mapped blocks -------------------------------------------------------------

void *mapBlock(std::uint32_t bytes) noexcept {
  void *block = reserveAddressSpace(mappedLength(bytes), pageSize());
  if (block == nullptr) return nullptr;
  if (!commitPages(block, mappedLength(bytes))) {
    releaseAddressSpace(block, mappedLength(bytes));
    return nullptr;
  }
  return block;
}

// Remaps a large block to a new large size; null with the block unchanged on
// failure. Pages past the old mapping arrive zero-filled, but the bytes from
// the old size to the end of its last page may hold data from before an
// earlier shrink, so a zero-filled growth clears them.
void *remapBlock(void *block, std::uint32_t oldBytes, std::uint32_t newBytes, bool zero) noexcept {
  void *moved = remapPages(block, mappedLength(oldBytes), mappedLength(newBytes));
  if (moved == nullptr) return nullptr;
  if (zero && newBytes > oldBytes) {
    const std::size_t end = std::min<std::size_t>(newBytes, mappedLength(oldBytes));
    std::memset(static_cast<char *>(moved) + oldBytes, 0, end - oldBytes);
  }
  return moved;
}

// ---- Either kind -------------------------------------------------------------------

// A block this thread released of exactly that size, opened to the caller
// again, or a fresh one.
void *newBlock(std::uint32_t bytes, bool zero) noexcept {
  blocks::Cache *cache = blocks::mine();
  void *block = nullptr;
  if (cache != nullptr && bytes <= blocks::kLargest) block = blocks::take(*cache, bytes);
  if (block != nullptr) {
    unpoison(block, bytes);
    if (zero) std::memset(block, 0, bytes);
  } else {
    // A fresh mapping is zero-filled already.
    block = isMapped(bytes) ? mapBlock(bytes) : heapBlock(bytes, zero);
    if (block == nullptr) return nullptr;
  }
  blocks::countOut(cache, 1, bytes);
  return block;
}

void releaseBlock(void *block, std::uint32_t bytes) noexcept {
  blocks::Cache *cache = blocks::mine();
  blocks::countBack(cache, 1, bytes);
  if (cache != nullptr && bytes <= blocks::kLargest) {
    poison(block, bytes);
    blocks::keep(*cache, block, bytes);
    return;
  }
  if (isMapped(bytes)) {
    releaseAddressSpace(block, mappedLength(bytes));
  } else {
    std::free(unsettle(block, bytes));
  }
}

// Moves a block to a fresh one of the other kind.
void *moveBlock(void *block, std::uint32_t oldBytes, std::uint32_t newBytes, bool zero) noexcept {
  void *moved = newBlock(newBytes, false);
  if (moved == nullptr) return nullptr;
  const std::uint32_t kept = std::min(oldBytes, newBytes);
  std::memcpy(moved, block, kept);
  if (zero && newBytes > kept) std::memset(static_cast<char *>(moved) + kept, 0, newBytes - kept);
  releaseBlock(block, oldBytes);
  return moved;
}

}  // namespace

void *allocBlock(std::uint32_t flags, std::uint32_t bytes) noexcept {
  if (fault::shouldFailAllocation()) return nullptr;
  return newBlock(bytes, (flags & kZeroInit) != 0);
}

void *resizeBlock(void *block, std::uint32_t oldBytes, std::uint32_t newBytes,
                  std::uint32_t flags) noexcept {
  if (fault::shouldFailAllocation()) return nullptr;
  const bool zero = (flags & kZeroInit) != 0;
  // A block resized in place or by the system keeps its count and changes
  // its bytes; a moved one is counted by its allocation and release.
  const auto resized = [&](void *at) noexcept {
    if (at == nullptr) return at;
    if (newBytes > oldBytes) blocks::countOut(blocks::mine(), 0, newBytes - oldBytes);
    if (newBytes < oldBytes) blocks::countBack(blocks::mine(), 0, oldBytes - newBytes);
    return at;
  };
  if (isMapped(oldBytes) && isMapped(newBytes)) {
    if (void *moved = remapBlock(block, oldBytes, newBytes, zero)) return resized(moved);
    // The system could not remap (or will not, where pages cannot move).
    return moveBlock(block, oldBytes, newBytes, zero);
  }
  if (!isMapped(oldBytes) && !isMapped(newBytes)) {
    return resized(reallocBlock(block, oldBytes, newBytes, zero));
  }
  return moveBlock(block, oldBytes, newBytes, zero);
}

void freeBlock(void *block, std::uint32_t bytes) noexcept { releaseBlock(block, bytes); }

std::size_t liveBlocks() noexcept { return blocks::liveCount(); }
std::uint64_t liveBlockBytes() noexcept { return blocks::liveBytes(); }

void blocks::freeCached(void *block, std::uint32_t bytes) noexcept {
  std::free(unsettle(block, bytes));
}

}  // namespace kz::memory
