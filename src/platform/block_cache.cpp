// The threads' caches of sample blocks: one per thread, found through a
// thread key whose destructor gives the blocks back at the thread's exit,
// and chained so that counts can be summed and caches emptied at fork and
// unload.
#include "platform/block_cache.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/mutex.h"
#include "platform/platform.h"

namespace kz::platform::blocks {

struct Cache {
  void *blocks[kEntries] = {};
  std::uint32_t bytes[kEntries] = {};
  unsigned count = 0;  // entries in use, the latest last
  // Blocks this thread allocated less those it released; written by its
  // thread only.
  std::atomic<std::ptrdiff_t> live{0};
  Cache *prev = nullptr;  // guarded by lock
  Cache *next = nullptr;  // guarded by lock
};

namespace {

// 0 until the key is made, 1 while caches are in use, 2 when none can be.
std::atomic<unsigned> state{0};
ThreadKey key = 0;
Mutex lock;
Cache *caches = nullptr;           // guarded by lock
std::ptrdiff_t retiredLive = 0;    // guarded by lock: what caches given up left
std::atomic<std::ptrdiff_t> uncachedLive{0};  // counted without a cache

// Empties a cache into the C library and folds its count in. Called with
// lock held.
void retire(Cache &cache) noexcept {
  while (cache.count > 0) {
    --cache.count;
    freeCached(cache.blocks[cache.count], cache.bytes[cache.count]);
  }
  retiredLive += cache.live.load(std::memory_order_relaxed);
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

Cache *makeCache() noexcept {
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

}  // namespace

Cache *mine() noexcept {
  const unsigned now = state.load(std::memory_order_acquire);
  if (now == 1) {
    if (void *cache = threadValue(key)) return static_cast<Cache *>(cache);
  } else if (now == 2) {
    return nullptr;
  }
  return makeCache();
}

// The latest release of that size first: its memory is the most likely to
// be in the processor's cache.
void *take(Cache &cache, std::uint32_t bytes) noexcept {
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

// A full cache gives its oldest block back: the latest release is the one
// most likely to be asked for next.
void keep(Cache &cache, void *block, std::uint32_t bytes) noexcept {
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

void count(Cache *cache, std::ptrdiff_t change) noexcept {
  if (cache == nullptr) {
    uncachedLive.fetch_add(change, std::memory_order_relaxed);
    return;
  }
  cache->live.store(cache->live.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
}

std::size_t liveCount() noexcept {
  MutexGuard guard(lock);
  std::ptrdiff_t live = retiredLive + uncachedLive.load(std::memory_order_relaxed);
  for (const Cache *cache = caches; cache != nullptr; cache = cache->next) {
    live += cache->live.load(std::memory_order_relaxed);
  }
  return static_cast<std::size_t>(live);
}

void forkPrepare() noexcept { lock.lock(); }
void forkParent() noexcept { lock.unlock(); }

// The caches of the threads that the child lacks would never be used again.
void forkChild() noexcept {
  lock.resetInChild();
  const void *own = state.load(std::memory_order_acquire) == 1 ? threadValue(key) : nullptr;
  MutexGuard guard(lock);
  Cache *cache = caches;
  while (cache != nullptr) {
    Cache *next = cache->next;
    if (cache != own) {
      retire(*cache);
      std::free(cache);
    }
    cache = next;
  }
}

// No exported function runs during unload: this thread's cache goes back,
// the caches of threads still alive are left to them, and no cache is used
// after this.
void trimForUnload() noexcept {
  if (state.load(std::memory_order_acquire) == 1) {
    if (auto *own = static_cast<Cache *>(threadValue(key))) {
      setThreadValue(key, nullptr);
      retireAtExit(own);
    }
    deleteThreadKey(key);
  }
  state.store(2, std::memory_order_release);
}

}  // namespace kz::platform::blocks
