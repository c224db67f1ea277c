// Sample memory, in three kinds of block, all aligned to 64 bytes for
// callers' vector code. Blocks up to 4 KiB come from the size classes of
// small_blocks.cpp, which spend nothing per block beyond its rounding to 64
// bytes; middle-sized blocks come from the C library; large blocks are
// private anonymous mappings, which arrive zero-filled at no cost and can grow
// or shrink by remapping pages instead of copying them. A block's kind follows
// from its size alone, so the size the caller passes back is all that is
// needed to release it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/small_blocks.h"

namespace kz::platform {
namespace {

constexpr std::size_t kAlignment = 64;
// From this size on a block is a mapping of its own.
constexpr std::uint32_t kMappedFrom = 256 * 1024;

// Middle-sized and large blocks; the small ones are counted by their classes.
std::atomic<std::size_t> live{0};

std::size_t pageSize() noexcept {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool isMapped(std::uint32_t bytes) noexcept { return bytes >= kMappedFrom; }
bool isSmall(std::uint32_t bytes) noexcept { return bytes <= small::kLargest; }

std::size_t mappedLength(std::uint32_t bytes) noexcept {
  return (std::size_t{bytes} + pageSize() - 1) & ~(pageSize() - 1);
}

// The bytes a small or middle-sized block occupies; two sizes of the same
// length share one block.
std::size_t heapLength(std::uint32_t bytes) noexcept { return small::classLength(bytes); }

void *heapBlock(std::uint32_t bytes, bool zero) noexcept {
  if (isSmall(bytes)) return small::allocate(bytes, zero);
  void *block = std::aligned_alloc(kAlignment, heapLength(bytes));
  if (block == nullptr) return nullptr;
  live.fetch_add(1, std::memory_order_relaxed);
  if (zero) std::memset(block, 0, bytes);
  return block;
}

void *mapBlock(std::uint32_t bytes) noexcept {
  void *block = mmap(nullptr, mappedLength(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void *newBlock(std::uint32_t bytes, bool zero) noexcept {
  // A fresh mapping is zero-filled already.
  return isMapped(bytes) ? mapBlock(bytes) : heapBlock(bytes, zero);
}

void releaseBlock(void *block, std::uint32_t bytes) noexcept {
  if (isSmall(bytes)) return small::release(block, bytes);
  live.fetch_sub(1, std::memory_order_relaxed);
  if (isMapped(bytes)) {
    munmap(block, mappedLength(bytes));
  } else {
    std::free(block);
  }
}

// Remaps a large block to a new large size; null with the block unchanged on
// failure. Pages past the old mapping arrive zero-filled, but the bytes from
// the old size to the end of its last page may hold data from before an
// earlier shrink, so a zero-filled growth clears them.
void *remapBlock(void *block, std::uint32_t oldBytes, std::uint32_t newBytes, bool zero) noexcept {
  void *moved = mremap(block, mappedLength(oldBytes), mappedLength(newBytes), MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return nullptr;
  if (zero && newBytes > oldBytes) {
    const std::size_t end = std::min<std::size_t>(newBytes, mappedLength(oldBytes));
    std::memset(static_cast<char *>(moved) + oldBytes, 0, end - oldBytes);
  }
  return moved;
}

// Moves a block to a fresh one of the other kind or of another heap size.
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
  if (isMapped(oldBytes) && isMapped(newBytes)) return remapBlock(block, oldBytes, newBytes, zero);
  if (!isMapped(oldBytes) && !isMapped(newBytes) && heapLength(oldBytes) == heapLength(newBytes)) {
    // Same heap block: only the bytes between the two sizes can change.
    if (isSmall(oldBytes)) small::reshape(block, oldBytes, newBytes);
    if (zero && newBytes > oldBytes) {
      std::memset(static_cast<char *>(block) + oldBytes, 0, newBytes - oldBytes);
    }
    return block;
  }
  return moveBlock(block, oldBytes, newBytes, zero);
}

void freeBlock(void *block, std::uint32_t bytes) noexcept { releaseBlock(block, bytes); }

std::size_t liveBlocks() noexcept {
  return live.load(std::memory_order_relaxed) + small::liveCount();
}

}  // namespace kz::platform
