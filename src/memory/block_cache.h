// Each thread's cache of its latest released sample blocks, for the sample
// memory only. A buffer released and one allocated next are most often of
// the same size: a thread that finds a block of exactly that size among its
// last kEntries releases takes it without a call into the C library (whose
// blocks of a few KiB are past its own per-thread cache and take its arena
// lock). The cache also keeps the thread's counts of the blocks it handed
// out and released, so counting costs no locked instruction. It holds at most kEntries
// blocks of at most kLargest bytes and goes back to the C library when the
// thread exits and at unload; in the child of a fork, the caches of the
// threads the child lacks are left unused.
#ifndef KZMEM32_SRC_MEMORY_BLOCK_CACHE_H
#define KZMEM32_SRC_MEMORY_BLOCK_CACHE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "memory/memory.h"

namespace kz::memory::blocks {

inline constexpr unsigned kEntries = 8;
inline constexpr std::uint32_t kLargest = 16 * 1024;

struct Cache {
  void *blocks[kEntries] = {};
  std::uint32_t bytes[kEntries] = {};
  unsigned count = 0;  // entries in use, the latest last
  // Blocks this thread allocated, and blocks it released; and their bytes
  // (the sizes asked for), a resize counting its growth as bytes allocated
  // and its shrinking as bytes released. Each only grows (modulo the word);
  // written by this thread only.
  std::atomic<std::size_t> blocksOut{0};
  std::atomic<std::size_t> blocksBack{0};
  std::atomic<std::uint64_t> bytesOut{0};
  std::atomic<std::uint64_t> bytesBack{0};
  Cache *prev = nullptr;  // guarded by the caches' lock
  Cache *next = nullptr;  // guarded by the caches' lock
};

// Frees a block that a cache held; supplied by the sample memory.
void freeCached(void *block, std::uint32_t bytes) noexcept;

// What the inline functions below share with block_cache.cpp.
namespace detail {
extern CacheKey key;
Cache *makeCache() noexcept;
void countUncached(bool out, std::size_t blocks, std::uint64_t bytes) noexcept;
}  // namespace detail

// The calling thread's cache; null when none can be had (no thread key, no
// memory, or the library is unloading), in which case the callers go to the
// C library.
inline Cache *mine() noexcept {
  if (void *cache = detail::key.mine()) [[likely]] {
    return static_cast<Cache *>(cache);
  }
  return detail::makeCache();
}

// A block of exactly bytes that this thread released, aligned and ready,
// or null. The latest release of that size first: its memory is the most
// likely to be in the processor's cache.
inline void *take(Cache &cache, std::uint32_t bytes) noexcept {
  for (unsigned i = cache.count; i-- > 0;) {
    if (cache.bytes[i] != bytes) continue;
    void *block = cache.blocks[i];
    --cache.count;
    cache.blocks[i] = cache.blocks[cache.count];
    cache.bytes[i] = cache.bytes[cache.count];
    return block;
  }
  return nullptr;
}

// Keeps a block of bytes (at most kLargest) for a later take. A full cache
// gives its oldest block back: the latest release is the one most likely to
// be asked for next.
inline void keep(Cache &cache, void *block, std::uint32_t bytes) noexcept {
  if (cache.count == kEntries) {
    freeCached(cache.blocks[0], cache.bytes[0]);
    for (unsigned i = 1; i < kEntries; ++i) {
      cache.blocks[i - 1] = cache.blocks[i];
      cache.bytes[i - 1] = cache.bytes[i];
    }
    --cache.count;
  }
  cache.blocks[cache.count] = block;
  cache.bytes[cache.count] = bytes;
  ++cache.count;
}

// Counts blocks and bytes handed out, on the thread's own counts when it has
// a cache. The stores pair with the acquire loads of liveCount() and
// liveBytes(): a count that takes in this allocation takes in the releases
// that came before it.
inline void countOut(Cache *cache, std::size_t blocks, std::uint64_t bytes) noexcept {
  if (cache == nullptr) {
    detail::countUncached(true, blocks, bytes);
    return;
  }
  cache->blocksOut.store(cache->blocksOut.load(std::memory_order_relaxed) + blocks,
                         std::memory_order_release);
  cache->bytesOut.store(cache->bytesOut.load(std::memory_order_relaxed) + bytes,
                        std::memory_order_release);
}

// Counts blocks and bytes released. Relaxed: the counts read releases after
// allocations, and only the allocations' stores carry an order.
inline void countBack(Cache *cache, std::size_t blocks, std::uint64_t bytes) noexcept {
  if (cache == nullptr) {
    detail::countUncached(false, blocks, bytes);
    return;
  }
  cache->blocksBack.store(cache->blocksBack.load(std::memory_order_relaxed) + blocks,
                          std::memory_order_relaxed);
  cache->bytesBack.store(cache->bytesBack.load(std::memory_order_relaxed) + bytes,
                         std::memory_order_relaxed);
}

// The live blocks, and their bytes as asked for. While other threads
// allocate, resize or release, each may read low by the operations in
// flight, never above what was alive while it read.
std::size_t liveCount() noexcept;
std::uint64_t liveBytes() noexcept;

void forkPrepare() noexcept;
void forkParent() noexcept;
void forkChild() noexcept;
// At unload: this thread's cache, or every thread's when everyThread (no
// other thread is in the library nor will be), goes back; none is used
// after.
void trimForUnload(bool everyThread) noexcept;

}  // namespace kz::memory::blocks

#endif  // KZMEM32_SRC_MEMORY_BLOCK_CACHE_H
