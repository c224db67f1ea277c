// The set-up that the record pools and the sample memory share for their
// per-thread caches: one thread key per owner, made when the first thread
// asks for a cache, whose destructor hands a thread's cache back at its
// exit; each cache made on the heap and chained into its owner's list under
// the owner's lock, so that counts can be summed and caches emptied at fork
// and unload.
//
// When no key can be had (every thread-local key of the process taken) the
// owner goes without caches for good and serves every thread from its
// shared state. It does not ask again: a process's keys are a small table
// that programs fill as they start and seldom give back, so a later attempt
// would almost always fail too, and each attempt scans that table under the
// system's own lock, a cost that every allocation without a cache would
// pay. A thread that has the key but no memory for its cache asks again at
// its next allocation, since memory does come back.
//
// Part of the memory's contract header (memory.h), which includes it; it
// takes the same platform services.
#ifndef KZMEM32_SRC_MEMORY_THREAD_CACHES_H
#define KZMEM32_SRC_MEMORY_THREAD_CACHES_H

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/mutex.h"
#include "platform/platform.h"

namespace kz::memory {

enum class CacheState : std::uint32_t {
  kKeyNotMade,  // no thread has asked for a cache yet
  kInUse,       // the key is made: each thread may keep a cache
  kNoKeyLeft,   // the key could not be made: no thread keeps a cache, for good
  kClosed,      // the library is unloading: caches are no longer used
};

class CacheKey {
 public:
  constexpr CacheKey() noexcept = default;
  CacheKey(const CacheKey &) = delete;
  CacheKey &operator=(const CacheKey &) = delete;

  // The calling thread's cache, or null when it has none.
  void *mine() const noexcept {
    // Pairs with the release in make(): a thread that finds the key made
    // finds the key's value with it.
    if (state_.load(std::memory_order_acquire) != CacheState::kInUse) return nullptr;
    return platform::threadValue(key_);
  }

  // False once no thread will have a cache again: no key could be had, or
  // the unload has begun. A thread without a cache asks make() only while
  // this holds.
  bool mayMake() const noexcept {
    const CacheState state = state_.load(std::memory_order_relaxed);
    return state == CacheState::kKeyNotMade || state == CacheState::kInUse;
  }

  // A fresh cache for the calling thread, built from args and put first in
  // the owner's list (first, guarded by lock); null when there is no key or
  // no memory. atExit receives a thread's cache when the thread exits.
  template <typename Cache, typename... Args>
  Cache *make(platform::Mutex &lock, Cache *&first, void (*atExit)(void *),
              Args &&...args) noexcept {
    static_assert(std::is_trivially_destructible_v<Cache>, "caches are given back with free");
    {
      platform::MutexGuard guard(lock);
      if (state_.load(std::memory_order_relaxed) == CacheState::kKeyNotMade) {
        // Pairs with the acquire in mine(), for threads that do not take the lock.
        state_.store(
            platform::createThreadKey(key_, atExit) ? CacheState::kInUse : CacheState::kNoKeyLeft,
            std::memory_order_release);
      }
      if (state_.load(std::memory_order_relaxed) != CacheState::kInUse) return nullptr;
    }
    void *memory = std::malloc(sizeof(Cache));
    if (memory == nullptr) return nullptr;
    // cppcheck 2.10 reports the pointer a placement new returns as uninitialised.
    // cppcheck-suppress legacyUninitvar
    auto *cache = new (memory) Cache(std::forward<Args>(args)...);
    if (!platform::setThreadValue(key_, cache)) {
      std::free(memory);
      return nullptr;
    }
    platform::MutexGuard guard(lock);
    cache->next = first;
    if (first != nullptr) first->prev = cache;
    first = cache;
    return cache;
  }

  // Takes the calling thread's cache away from it (the caller then gives
  // the cache up); null when it has none.
  void *takeMine() noexcept {
    void *cache = mine();
    if (cache != nullptr) platform::setThreadValue(key_, nullptr);
    return cache;
  }

  // At unload, once the calling thread's cache is given up: the key goes,
  // and no thread's exit hands its cache back any more. No cache is used
  // after this.
  void close() noexcept {
    if (state_.load(std::memory_order_relaxed) == CacheState::kInUse)
      platform::deleteThreadKey(key_);
    // Relaxed: a thread that reads kClosed reads nothing else of the key.
    state_.store(CacheState::kClosed, std::memory_order_relaxed);
  }

 private:
  std::atomic<CacheState> state_{CacheState::kKeyNotMade};
  platform::ThreadKey key_ = 0;
};

// Takes a cache out of its owner's list; called with the owner's lock held.
template <typename Cache>
void unlinkCache(Cache &cache, Cache *&first) noexcept {
  if (cache.prev != nullptr) cache.prev->next = cache.next;
  if (cache.next != nullptr) cache.next->prev = cache.prev;
  if (first == &cache) first = cache.next;
  cache.prev = cache.next = nullptr;
}

}  // namespace kz::memory

#endif  // KZMEM32_SRC_MEMORY_THREAD_CACHES_H
