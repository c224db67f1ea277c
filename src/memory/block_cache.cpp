// The threads' caches of sample blocks: one per thread, found through a
// thread key whose destructor gives the blocks back at the thread's exit,
// and chained so that counts can be summed and caches emptied at fork and
// unload. Finding, taking and keeping are inline in the header: they run
// on every allocation and release of a small block.
#include "memory/block_cache.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "memory/memory.h"
#include "platform/mutex.h"

namespace kz::memory::blocks {

namespace detail {
std::atomic<unsigned> state{0};
ThreadKey key = 0;
}  // namespace detail

using detail::key;
using detail::state;

namespace {

Mutex lock;
Cache *caches = nullptr;           // guarded by lock
std::ptrdiff_t retiredLive = 0;    // guarded by lock: what caches given up left
std::atomic<std::ptrdiff_t> uncachedLive{0};  // counted without a cache
std::int64_t retiredBytes = 0;                // as retiredLive, for the bytes
std::atomic<std::int64_t> uncachedBytes{0};

// Empties a cache into the C library, or (abandoned) leaves its blocks
// unused for good, and folds its count in. Called with lock held.
void retire(Cache &cache, bool abandoned = false) noexcept {
  while (cache.count > 0) {
    --cache.count;
    if (!abandoned) freeCached(cache.blocks[cache.count], cache.bytes[cache.count]);
  }
  retiredLive += cache.live.load(std::memory_order_relaxed);
  retiredBytes += cache.liveBytes.load(std::memory_order_relaxed);
  if (cache.prev != nullptr) cache.prev->next = cache.next;
  if (cache.next != nullptr) cache.next->prev = cache.prev;
  if (caches == &cache) caches = cache.next;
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
  {
    MutexGuard guard(lock);
    if (state.load(std::memory_order_relaxed) == 0) {
      state.store(createThreadKey(key, &retireAtExit) ? 1 : 2, std::memory_order_release);
    }
  }
  if (state.load(std::memory_order_acquire) != 1) return nullptr;
  void *memory = std::malloc(sizeof(Cache));
  if (memory == nullptr) return nullptr;
  // cppcheck 2.10 reports the pointer a placement new returns as uninitialised.
  // cppcheck-suppress legacyUninitvar
  auto *cache = new (memory) Cache{};
  if (!setThreadValue(key, cache)) {
    std::free(memory);
    return nullptr;
  }
  MutexGuard guard(lock);
  cache->next = caches;
  if (caches != nullptr) caches->prev = cache;
  caches = cache;
  return cache;
}

void detail::countUncached(std::ptrdiff_t change, std::int64_t bytes) noexcept {
  uncachedLive.fetch_add(change, std::memory_order_relaxed);
  uncachedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::size_t liveCount() noexcept {
  MutexGuard guard(lock);
  std::ptrdiff_t live = retiredLive + uncachedLive.load(std::memory_order_relaxed);
  for (const Cache *cache = caches; cache != nullptr; cache = cache->next) {
    live += cache->live.load(std::memory_order_relaxed);
  }
  return static_cast<std::size_t>(live);
}

std::uint64_t liveBytes() noexcept {
  MutexGuard guard(lock);
  std::int64_t bytes = retiredBytes + uncachedBytes.load(std::memory_order_relaxed);
  for (const Cache *cache = caches; cache != nullptr; cache = cache->next) {
    bytes += cache->liveBytes.load(std::memory_order_relaxed);
  }
  // Threads' shares are read one after another: a block allocated on one
  // thread and freed on another may be seen freed and not yet allocated.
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
  const void *own = state.load(std::memory_order_acquire) == 1 ? threadValue(key) : nullptr;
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
  if (state.load(std::memory_order_acquire) == 1) {
    if (auto *own = static_cast<Cache *>(threadValue(key))) {
      setThreadValue(key, nullptr);
      retireAtExit(own);
    }
    deleteThreadKey(key);
  }
  state.store(2, std::memory_order_release);
  if (!everyThread) return;
  MutexGuard guard(lock);
  while (Cache *left = caches) {
    retire(*left);
    std::free(left);
  }
}

}  // namespace kz::memory::blocks
