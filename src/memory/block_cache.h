// Each thread's cache of its latest released sample blocks, for the sample
// memory only. A buffer released and one allocated next are most often of
// the same size: a thread that finds a block of exactly that size among its
// last kEntries releases takes it without a call into the C library (whose
// blocks of a few KiB are past its own per-thread cache and take its arena
// lock). The cache also keeps the thread's share of the count of live
// blocks, so counting costs no locked instruction. It holds at most kEntries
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
  // Blocks this thread allocated less those it released; written by its
  // thread only.
  std::atomic<std::ptrdiff_t> live{0};
  // The same for their bytes (the sizes asked for), resizes included.
  std::atomic<std::int64_t> liveBytes{0};
  Cache *prev = nullptr;  // guarded by the caches' lock
  Cache *next = nullptr;  // guarded by the caches' lock
};

// Frees a block that a cache held; supplied by the sample memory.
void freeCached(void *block, std::uint32_t bytes) noexcept;

// What the inline functions below share with block_cache.cpp.
namespace detail {
// 0 until the key is made, 1 while caches are in use, 2 when none can be.
extern std::atomic<unsigned> state;
extern ThreadKey key;
Cache *makeCache() noexcept;
void countUncached(std::ptrdiff_t change, std::int64_t bytes) noexcept;
}  // namespace detail

// The calling thread's cache; null when none can be had (no memory, or the
// library is unloading), in which case the callers go to the C library.
inline Cache *mine() noexcept {
  const unsigned now = detail::state.load(std::memory_order_acquire);
  if (now == 1) {
    if (void *cache = threadValue(detail::key)) return static_cast<Cache *>(cache);
  } else if (now == 2) {
    return nullptr;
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

// Changes the count of live blocks by change and their bytes by bytes, on
// the thread's share when it has a cache.
inline void count(Cache *cache, std::ptrdiff_t change, std::int64_t bytes) noexcept {
  if (cache == nullptr) {
    detail::countUncached(change, bytes);
    return;
  }
  cache->live.store(cache->live.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
  cache->liveBytes.store(cache->liveBytes.load(std::memory_order_relaxed) + bytes,
                         std::memory_order_relaxed);
}

std::size_t liveCount() noexcept;
// Bytes of the live blocks, as asked for.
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
