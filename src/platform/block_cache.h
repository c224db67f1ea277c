// Each thread's cache of its latest released sample blocks, for the sample
// memory only. A buffer released and one allocated next are most often of
// the same size: a thread that finds a block of exactly that size among its
// last kEntries releases takes it without a call into the C library (whose
// blocks of a few KiB are past its own per-thread cache and take its arena
// lock). The cache also keeps the thread's share of the count of live
// blocks, so counting costs no locked instruction. It holds at most kEntries
// blocks of at most kLargest bytes and goes back to the C library when the
// thread exits, at fork (for the threads the child lacks) and at unload.
#ifndef KZMEM32_SRC_PLATFORM_BLOCK_CACHE_H
#define KZMEM32_SRC_PLATFORM_BLOCK_CACHE_H

#include <cstddef>
#include <cstdint>

namespace kz::platform::blocks {

inline constexpr unsigned kEntries = 8;
inline constexpr std::uint32_t kLargest = 16 * 1024;

struct Cache;

// The calling thread's cache; null when none can be had (no memory, or the
// library is unloading), in which case the callers go to the C library.
Cache *mine() noexcept;
// A block of exactly bytes that this thread released, aligned and ready,
// or null.
void *take(Cache &cache, std::uint32_t bytes) noexcept;
// Keeps a block of bytes (at most kLargest) for a later take.
void keep(Cache &cache, void *block, std::uint32_t bytes) noexcept;
// Changes the count of live blocks by change, on the thread's share when
// it has a cache.
void count(Cache *cache, std::ptrdiff_t change) noexcept;
std::size_t liveCount() noexcept;

// Frees a block that a cache held; supplied by the sample memory.
void freeCached(void *block, std::uint32_t bytes) noexcept;

void forkPrepare() noexcept;
void forkParent() noexcept;
void forkChild() noexcept;
void trimForUnload() noexcept;

}  // namespace kz::platform::blocks

#endif  // KZMEM32_SRC_PLATFORM_BLOCK_CACHE_H
