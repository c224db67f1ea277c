// The threads' caches of sample blocks: one per thread, set up as the
// record pools' are (memory/thread_caches.h), found through a thread key
// whose destructor gives the blocks back at the thread's exit, and chained
// so that counts can be summed and caches emptied at fork and unload.
// Finding, taking and keeping are inline in the header: they run on every
// allocation and release of a small block.
#include "memory/block_cache.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "memory/memory.h"
#include "platform/mutex.h"

namespace kz::memory::blocks {

namespace detail {
constinit CacheKey key;
}  // namespace detail

using detail::key;

namespace {

// The counts of one side of the blocks' traffic: blocks and their bytes,
// handed out or released.
struct Counts {
  std::size_t blocks = 0;
  std::uint64_t bytes = 0;
};

Mutex lock;
Cache *caches = nullptr;  // guarded by lock
// What the caches given up had counted; guarded by lock.
Counts retiredOut, retiredBack;
// Counted without a cache, by threads that cannot have one.
std::atomic<std::size_t> uncachedBlocksOut{0}, uncachedBlocksBack{0};
std::atomic<std::uint64_t> uncachedBytesOut{0}, uncachedBytesBack{0};

// Empties a cache into the C library, or (abandoned) leaves its blocks
// unused for good, and folds its counts in. Called with lock held.
void retire(Cache &cache, bool abandoned = false) noexcept {
  while (cache.count > 0) {
    --cache.count;
    if (!abandoned) freeCached(cache.blocks[cache.count], cache.bytes[cache.count]);
  }
  retiredOut.blocks += cache.blocksOut.load(std::memory_order_relaxed);
  retiredOut.bytes += cache.bytesOut.load(std::memory_order_relaxed);
  retiredBack.blocks += cache.blocksBack.load(std::memory_order_relaxed);
  retiredBack.bytes += cache.bytesBack.load(std::memory_order_relaxed);
  unlinkCache(cache, caches);
}

// Everything handed out, then everything released, each count read once;
// see liveCount(). Called with lock held.
Counts countsOut() noexcept {
  Counts out = retiredOut;
  // Pair with the releases of countOut() and countUncached().
  out.blocks += uncachedBlocksOut.load(std::memory_order_acquire);
  out.bytes += uncachedBytesOut.load(std::memory_order_acquire);
  for (const Cache *cache = caches; cache != nullptr; cache = cache->next) {
    out.blocks += cache->blocksOut.load(std::memory_order_acquire);
    out.bytes += cache->bytesOut.load(std::memory_order_acquire);
  }
  return out;
}

Counts countsBack() noexcept {
  Counts back = retiredBack;
  back.blocks += uncachedBlocksBack.load(std::memory_order_relaxed);
  back.bytes += uncachedBytesBack.load(std::memory_order_relaxed);
  for (const Cache *cache = caches; cache != nullptr; cache = cache->next) {
    back.blocks += cache->blocksBack.load(std::memory_order_relaxed);
    back.bytes += cache->bytesBack.load(std::memory_order_relaxed);
  }
  return back;
}

void retireAtExit(void *cache) noexcept {
  {
    MutexGuard guard(lock);
    retire(*static_cast<Cache *>(cache));
  }
  std::free(cache);
}

}  // namespace

Cache *detail::makeCache() noexcept {
  return key.mayMake() ? key.make(lock, caches, &retireAtExit) : nullptr;
}

void detail::countUncached(bool out, std::size_t blocks, std::uint64_t bytes) noexcept {
  if (out) {
    uncachedBlocksOut.fetch_add(blocks, std::memory_order_release);
    uncachedBytesOut.fetch_add(bytes, std::memory_order_release);
  } else {
    uncachedBlocksBack.fetch_add(blocks, std::memory_order_relaxed);
    uncachedBytesBack.fetch_add(bytes, std::memory_order_relaxed);
  }
}

// A block may be allocated on one thread and freed on another, so one
// thread's counts do not balance, and a sum read while such blocks pass may
// take in a release but not the allocation it undoes: it reads low, and
// below zero reads as none. Reading every allocation first, each (acquire)
// with the releases that came before it, it never reads high.
std::size_t liveCount() noexcept {
  MutexGuard guard(lock);
  const Counts out = countsOut();
  const Counts back = countsBack();
  const auto live = static_cast<std::ptrdiff_t>(out.blocks - back.blocks);
  return live > 0 ? static_cast<std::size_t>(live) : 0;
}

std::uint64_t liveBytes() noexcept {
  MutexGuard guard(lock);
  const Counts out = countsOut();
  const Counts back = countsBack();
  const auto bytes = static_cast<std::int64_t>(out.bytes - back.bytes);
  return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

void forkPrepare() noexcept { lock.lock(); }
void forkParent() noexcept { lock.unlock(); }

// The caches of the threads that the child lacks would never be used again,
// and the fork may have caught one of them in the middle of a take or a keep
// (a count changed before its entry): a block such a cache names may be one
// a live buffer holds, so none of them is freed. The child keeps them, at
// most kEntries blocks of kLargest bytes per thread.
void forkChild() noexcept {
  lock.resetInChild();
  const void *own = key.mine();
  MutexGuard guard(lock);
  Cache *cache = caches;
  while (cache != nullptr) {
    Cache *next = cache->next;
    if (cache != own) {
      retire(*cache, true);
      std::free(cache);
    }
    cache = next;
  }
}

// No exported function runs during unload: this thread's cache goes back,
// and no cache is used after this. The caches of threads still alive are
// left to them unless no thread is in the library nor will be; once the key
// is deleted no thread's exit retires its cache any more.
void trimForUnload(bool everyThread) noexcept {
  if (void *own = key.takeMine()) retireAtExit(own);
  key.close();
  if (!everyThread) return;
  MutexGuard guard(lock);
  while (Cache *left = caches) {
    retire(*left);
    std::free(left);
  }
}

}  // namespace kz::memory::blocks
