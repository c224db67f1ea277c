// Record memory: slots of one size carved from chunks of kChunkBytes, each
// aligned to its length and laid out as its descriptor (a page of its own),
// the side entries of its slots, the slots' extra areas where the pool has
// them, then the slots; each part starts on a page of its own.
//
// Each thread that allocates or releases keeps a cache: a ring of its latest
// releases, which stay out of use until kQuarantine later releases push them
// out, and a stack of slots ready to hand out. A thread that allocates as
// much as it releases therefore never takes the pool's lock; others take it
// once per kBatch slots.
//
// A thread that exits hands the releases its ring still holds to the pool's
// quarantine, which may not know when each was made, only that the thread
// made so many after it: each then waits there until the pool has counted
// enough releases since the exit to make up kQuarantine after it. The
// pool's count of releases is the sum of the threads' own counts (kept for
// the count of live slots anyway) and its own, read under its lock when the
// quarantine's oldest slot may have come due, so releasing costs no more
// than it did. Slots leave the quarantine only once due, in the order they
// come due, and so reach the chunks' queues, and a refill, only when they
// may serve again.
//
// kBatch is large so that each thread's slots, and above all their side
// entries, lie in long runs of their own. With runs of 32 slots, whose side
// entries take 768 bytes, a page of side entries held those of several
// threads, and each core's prefetcher, following its own thread's entries,
// fetched lines that other cores were writing: with eight threads, every
// allocation cost about twice as much as with runs of 256.
//
// The pool keeps, per chunk, a queue of the released slots that came back
// to it, oldest first, and a list of the chunks with room. A chunk all of
// whose carved slots have come back is empty: its memory goes back to the
// system, except for one spare chunk kept so that a pool that empties and
// fills again does not pay for fresh pages each time.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "memory/block_cache.h"
#include "memory/memory.h"
#include "memory/record_directory.h"

namespace kz::memory {
namespace records {

inline constexpr std::uint32_t kQuarantine = RecordPool::kQuarantine;
inline constexpr std::uint32_t kReady = 512;
inline constexpr std::uint32_t kBatch = 256;

struct ThreadCache {
  explicit ThreadCache(RecordPool *owner) noexcept : pool(owner) {}

  RecordPool *pool;
  // This thread's latest releases, oldest at ring[start].
  void *ring[kQuarantine] = {};
  std::uint32_t start = 0;
  std::uint32_t count = 0;
  void *ready[kReady] = {};
  std::uint32_t readyCount = 0;
  // Slots this thread handed out, and slots it released; each only grows
  // (modulo the word), but for an allocation that giveBackUnused() undoes
  // at once. Written by this thread only, read by liveCount() and as the
  // pool's count of releases.
  std::atomic<std::size_t> handedOut{0};
  std::atomic<std::size_t> released{0};
  ThreadCache *prev = nullptr;  // guarded by the pool's lock
  ThreadCache *next = nullptr;  // guarded by the pool's lock
};

}  // namespace records

namespace {

using records::Aging;
using records::Chunk;
using records::kBatch;
using records::kChunkBytes;
using records::kQuarantine;
using records::kReady;
using records::SlotSide;
using records::ThreadCache;

std::size_t roundUp(std::size_t bytes, std::size_t to) noexcept {
  return (bytes + to - 1) / to * to;
}

struct Layout {
  std::size_t sidesOffset;
  std::size_t extrasOffset;
  std::size_t slotsOffset;
  std::uint32_t capacity;
};

// As many slots as fit once the descriptor's page, the side entries and the
// extra areas, rounded to pages so each part can be discarded alone, are
// taken off.
//
// Each pool's slots start at another offset within their first page (its
// colour). Chunks are all aligned alike, and the processor takes two
// addresses with the same offset in their pages for one until it has
// compared them in full: a queue operation storing to a list record and then
// loading from a buffer record at the same offset would wait for the store
// (the first list and the first buffer would always meet so, and cost twice
// as much to queue).
Layout layoutFor(std::size_t slotSize, std::size_t extraBytes, std::size_t colour) noexcept {
  const std::size_t page = pageSize();
  const std::size_t sidesOffset = roundUp(sizeof(Chunk), page);
  std::size_t slots =
      (kChunkBytes - sidesOffset - colour) / (slotSize + sizeof(SlotSide) + extraBytes);
  const auto extrasAt = [&](std::size_t count) {
    return roundUp(sidesOffset + count * sizeof(SlotSide), page);
  };
  while (roundUp(extrasAt(slots) + slots * extraBytes, page) + colour + slots * slotSize >
         kChunkBytes) {
    --slots;
  }
  return {sidesOffset, extrasAt(slots),
          roundUp(extrasAt(slots) + slots * extraBytes, page) + colour,
          static_cast<std::uint32_t>(slots)};
}

// The chunk of a slot the pool handed out: chunks are aligned to their length.
Chunk &chunkOf(const void *slot) noexcept {
  return *reinterpret_cast<Chunk *>(reinterpret_cast<std::uintptr_t>(slot) & ~(kChunkBytes - 1));
}

// Puts a released slot at the end of a quarantine ring (oldest at
// ring[start]). Once the ring holds kQuarantine slots, the oldest leaves it
// for the new one and is returned, free to serve again; null before then.
inline void *quarantine(void *(&ring)[kQuarantine], std::uint32_t &start, std::uint32_t &count,
                        void *slot) noexcept {
  if (count < kQuarantine) {
    ring[(start + count) % kQuarantine] = slot;
    ++count;
    return nullptr;
  }
  void *aged = ring[start];
  ring[start] = slot;
  start = (start + 1) % kQuarantine;
  return aged;
}

// True once a count of releases has reached a due count; counts wrap.
bool hasReached(std::size_t releases, std::size_t due) noexcept {
  return static_cast<std::ptrdiff_t>(releases - due) >= 0;
}

// Zeroes a slot or an extra area as clearRecordWords does, a line of eight
// stores at a time where it is whole lines (every slot of 64 bytes or more,
// being a power of two, and every extra area), which costs no count per word.
inline void clearLines(void *at, std::size_t bytes) noexcept {
  if (bytes % 64 != 0) {
    clearRecordWords(at, bytes);
    return;
  }
  auto *line = static_cast<unsigned char *>(at);
  for (const unsigned char *end = line + bytes; line != end; line += 64) {
    clearRecordWords(line, 64);
  }
}

SlotSide &sideOf(const void *slot, unsigned slotShift) noexcept {
  Chunk &chunk = chunkOf(slot);
  return chunk.sides[(reinterpret_cast<std::uintptr_t>(slot) - chunk.slots) >> slotShift];
}

}  // namespace

// ---- Slots and their side entries ------------------------------------------------

// As extraOf(), with the pool's own sizes.
inline void *RecordPool::extraAt(const void *slot) const noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(slot);
  const std::uintptr_t chunk = address & ~(kChunkBytes - 1);
  const std::uintptr_t index = (address - chunk - slotsOffset_) >> slotShift_;
  return reinterpret_cast<void *>(chunk + extrasOffset_ + index * extraBytes_);
}

void *RecordPool::allocate() noexcept {
  if (fault::shouldFailAllocation()) return nullptr;
  ThreadCache *cache = this->cache();
  void *slot = nullptr;
  if (cache != nullptr) {
    if (cache->readyCount == 0 && !refill(*cache)) return nullptr;
    slot = cache->ready[--cache->readyCount];
    // The next slot to hand out left use a thousand releases ago and is no
    // longer in the nearest cache: fetched now, every line of it and of its
    // extra area, it is there by the next call, which clears it all.
    if (cache->readyCount > 0) {
      const auto *next = static_cast<const unsigned char *>(cache->ready[cache->readyCount - 1]);
      for (std::size_t line = 0; line < slotSize_; line += 64) __builtin_prefetch(next + line, 1);
      if (extraBytes_ != 0) {
        const auto *extra = static_cast<const unsigned char *>(extraAt(next));
        for (std::size_t line = 0; line < extraBytes_; line += 64) {
          __builtin_prefetch(extra + line, 1);
        }
      }
    }
    // Pairs with the acquire in liveCount(): a count that takes in this
    // allocation takes in the releases that came before it.
    cache->handedOut.store(cache->handedOut.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
  } else {
    // No cache (no thread key left, or no memory for one): every thread
    // without one comes here, so the pool's lock is taken as for a refill,
    // and as a refill does, the slots of the pool's quarantine that have come
    // due go back first: without caches no refill ever comes to do it.
    MutexGuard guard(lock_);
    giveBackAged(true);
    slot = takeOne();
    if (slot == nullptr) return nullptr;
    ++handedOut_;
  }
  clearLines(slot, slotSize_);
  if (extraBytes_ != 0) clearLines(extraAt(slot), extraBytes_);
  SlotSide &side = sideOf(slot, slotShift_);
  for (std::atomic<std::uintptr_t> &word : side.hidden) word.store(0, std::memory_order_relaxed);
  // Pairs with the acquire in isLiveSlot(): the cleared words go with it.
  side.live.store(1, std::memory_order_release);
  return slot;
}

void RecordPool::release(void *slot) noexcept {
  SlotSide &side = sideOf(slot, slotShift_);
  // Not live first, then the hidden words cleared. No reader of a hidden
  // word runs without its owner's order against the release: a list's are
  // read under the registry's or the list's lock, or by a call that the
  // list's release guard waited for before the list was released
  // (lists/list_guard.h); a buffer's by the buffer's holder, who is the
  // releasing thread. So relaxed stores are enough, and the slot's next
  // hand-out (through the pool's lock or this thread's cache) orders them
  // before any use of the new record.
  side.live.store(0, std::memory_order_relaxed);
  for (std::atomic<std::uintptr_t> &word : side.hidden) word.store(0, std::memory_order_relaxed);
  ThreadCache *cache = this->cache();
  if (cache == nullptr) {
    MutexGuard guard(lock_);
    ++released_;
    // Due once kQuarantine releases of the pool have come after this one.
    keepOutOfUse(slot, releasesSoFar() + kQuarantine);
    return;
  }
  // Relaxed: liveCount() reads the releases after the allocations, and the
  // quarantine's reads of the count are ordered by the pool's lock.
  cache->released.store(cache->released.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  // The oldest release, once the quarantine is full, leaves it and may serve again.
  void *aged = quarantine(cache->ring, cache->start, cache->count, slot);
  if (aged == nullptr) return;
  if (cache->readyCount == kReady) flushReady(*cache, kBatch);
  cache->ready[cache->readyCount++] = aged;
}

void RecordPool::giveBackUnused(void *slot) noexcept {
  SlotSide &side = sideOf(slot, slotShift_);
  side.live.store(0, std::memory_order_relaxed);
  for (std::atomic<std::uintptr_t> &word : side.hidden) word.store(0, std::memory_order_relaxed);
  auto *cache = static_cast<ThreadCache *>(cacheKey_.mine());
  if (cache != nullptr && cache->readyCount < kReady) {
    // Back on top of the stack it came from; the allocation is undone. A
    // count read meanwhile took it in as live, which it was.
    cache->ready[cache->readyCount++] = slot;
    // Release, as in allocate(): the count read stays paired with it.
    cache->handedOut.store(cache->handedOut.load(std::memory_order_relaxed) - 1,
                           std::memory_order_release);
    return;
  }
  MutexGuard guard(lock_);
  if (cache != nullptr) {
    cache->handedOut.store(cache->handedOut.load(std::memory_order_relaxed) - 1,
                           std::memory_order_release);
  } else {
    --handedOut_;
  }
  giveBack(slot);
}

// ---- Thread caches ----------------------------------------------------------------

// Inline in allocate() and release(); the making stays out of their way.
ThreadCache *RecordPool::cache() noexcept {
  if (void *cache = cacheKey_.mine()) [[likely]] {
    return static_cast<ThreadCache *>(cache);
  }
  return makeCache();
}

ThreadCache *RecordPool::makeCache() noexcept {
  if (!cacheKey_.mayMake()) return nullptr;
  return cacheKey_.make(lock_, caches_, &RecordPool::retireCache, this);
}

bool RecordPool::refill(ThreadCache &cache) noexcept {
  MutexGuard guard(lock_);
  giveBackAged(true);
  while (cache.readyCount < kBatch) {
    void *slot = takeOne();
    if (slot == nullptr) break;
    cache.ready[cache.readyCount++] = slot;
  }
  return cache.readyCount > 0;
}

void RecordPool::flushReady(ThreadCache &cache, std::uint32_t count) noexcept {
  MutexGuard guard(lock_);
  while (count-- > 0 && cache.readyCount > 0) giveBack(cache.ready[--cache.readyCount]);
}

// At the thread's exit: its quarantine still keeps stale handles failing,
// so it moves to the pool's own quarantine rather than back to the pool.
void RecordPool::retireCache(void *cache) noexcept {
  auto *retiring = static_cast<ThreadCache *>(cache);
  {
    MutexGuard guard(retiring->pool->lock_);
    retiring->pool->retire(*retiring, Retired::kKeptOutOfUse);
  }
  std::free(retiring);
}

// Called with lock_ held. The thread's quarantine goes on in the order it
// was released, into the pool's quarantine or (flushed) straight back, where
// its slots still wait behind older releases in their chunks' queues; the
// slots ready to hand out go back. A cache whose thread the child of a fork
// lacks was being changed without the lock at the fork: none of its slots
// can be trusted, so none is handed out again.
void RecordPool::retire(ThreadCache &cache, Retired how) noexcept {
  if (how != Retired::kAbandoned) {
    // The ring's slot i (oldest first) has count - 1 - i of this thread's
    // releases after it, and perhaps some of other threads that this count
    // cannot place: it is due once kQuarantine - (count - 1 - i) releases
    // more have been counted.
    const std::size_t now = how == Retired::kKeptOutOfUse ? releasesSoFar() : 0;
    for (std::uint32_t i = 0; i < cache.count; ++i) {
      void *slot = cache.ring[(cache.start + i) % kQuarantine];
      if (how == Retired::kKeptOutOfUse) {
        keepOutOfUse(slot, now + kQuarantine - (cache.count - 1 - i));
      } else {
        giveBack(slot);
      }
    }
    while (cache.readyCount > 0) giveBack(cache.ready[--cache.readyCount]);
    giveBackAged(false);
  }
  cache.count = cache.readyCount = 0;
  handedOut_ += cache.handedOut.load(std::memory_order_relaxed);
  released_ += cache.released.load(std::memory_order_relaxed);
  unlinkCache(cache, caches_);
}

// The releases of the pool so far: its own count and each thread's. Called
// with lock_ held, so it never falls from one call to the next: a thread's
// count is read, or has been folded into the pool's, at least as far as the
// last call read it.
std::size_t RecordPool::releasesSoFar() noexcept {
  std::size_t releases = released_;
  for (const ThreadCache *cache = caches_; cache != nullptr; cache = cache->next) {
    releases += cache->released.load(std::memory_order_relaxed);
  }
  releasesSeen_ = releases;
  return releases;
}

// Puts a released slot at the end of the pool's quarantine, to serve again
// once the pool's count of releases reaches due. A slot due before the
// newest one waits as long as it does, so that the ring stays in the order
// its slots come due. Should the ring have to grow and no memory be left,
// the slot stays out of use for good: handing it out early would break the
// promise, and a slot lost costs less. Called with lock_ held.
void RecordPool::keepOutOfUse(void *slot, std::size_t due) noexcept {
  if (agingCount_ == agingCapacity_ && !makeRoomForAging()) return;
  if (agingCount_ > 0) {
    const std::size_t newest = aging_[(agingStart_ + agingCount_ - 1) & (agingCapacity_ - 1)].due;
    if (hasReached(newest, due)) due = newest;
  }
  aging_[(agingStart_ + agingCount_) & (agingCapacity_ - 1)] = Aging{slot, due};
  ++agingCount_;
}

// Doubles the quarantine's ring (from kQuarantine entries), its slots kept
// in order. Called with lock_ held.
bool RecordPool::makeRoomForAging() noexcept {
  const std::uint32_t capacity = agingCapacity_ == 0 ? kQuarantine : 2 * agingCapacity_;
  if (capacity < agingCapacity_) return false;
  auto *grown = static_cast<Aging *>(std::malloc(std::size_t{capacity} * sizeof(Aging)));
  if (grown == nullptr) return false;
  for (std::uint32_t i = 0; i < agingCount_; ++i) {
    grown[i] = aging_[(agingStart_ + i) & (agingCapacity_ - 1)];
  }
  std::free(aging_);
  aging_ = grown;
  agingCapacity_ = capacity;
  agingStart_ = 0;
  return true;
}

// The quarantine's slots that have come due go back to their chunks. The
// count of releases is read again only when refresh is asked for and the
// oldest slot is not due by the count last read: the sum visits every
// thread's cache, so a refill pays for it only while a slot waits. Called
// with lock_ held.
void RecordPool::giveBackAged(bool refresh) noexcept {
  if (agingCount_ == 0) return;
  if (refresh && !hasReached(releasesSeen_, aging_[agingStart_].due)) releasesSoFar();
  while (agingCount_ > 0 && hasReached(releasesSeen_, aging_[agingStart_].due)) {
    giveBack(aging_[agingStart_].slot);
    agingStart_ = (agingStart_ + 1) & (agingCapacity_ - 1);
    --agingCount_;
  }
}

std::size_t RecordPool::agingCount() noexcept {
  MutexGuard guard(lock_);
  return agingCount_;
}

void RecordPool::flushThisThread() noexcept {
  auto *cache = static_cast<ThreadCache *>(cacheKey_.takeMine());
  if (cache == nullptr) return;
  {
    MutexGuard guard(lock_);
    retire(*cache, Retired::kGivenBack);
  }
  std::free(cache);
}

// ---- Chunks (all called with lock_ held) --------------------------------------------

// One slot from the first chunk with room, a fresh chunk when none has any.
void *RecordPool::takeOne() noexcept {
  Chunk *chunk = available_ != nullptr ? available_ : addChunk();
  if (chunk == nullptr) return nullptr;
  if (chunk->decommitted) {
    // An empty chunk whose slots' pages went back: they are opened again,
    // from the first slot's page to the chunk's end, before it is carved.
    const std::uintptr_t first = chunk->slots & ~(std::uintptr_t{pageSize()} - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(chunk) + kChunkBytes;
    if (!commitPages(reinterpret_cast<void *>(first), end - first)) return nullptr;
    chunk->decommitted = false;
  }
  std::uint32_t index;
  if (chunk->freeHead != 0) {
    index = chunk->freeHead - 1;
    chunk->freeHead = chunk->sides[index].freeNext;
    if (chunk->freeHead == 0) chunk->freeTail = 0;
    --chunk->freeCount;
  } else {
    if (chunk->carved == 0 && spare_ == chunk) spare_ = nullptr;
    index = chunk->carved++;
    if (chunk->carved > chunk->touched) chunk->touched = chunk->carved;
  }
  if (chunk->freeHead == 0 && chunk->carved == chunk->capacity) makeUnavailable(*chunk);
  return reinterpret_cast<void *>(chunk->slots + (std::uintptr_t{index} << slotShift_));
}

void RecordPool::giveBack(void *slot) noexcept {
  Chunk &chunk = chunkOf(slot);
  const auto index = static_cast<std::uint32_t>(
      (reinterpret_cast<std::uintptr_t>(slot) - chunk.slots) >> slotShift_);
  chunk.sides[index].freeNext = 0;
  if (chunk.freeTail != 0) {
    chunk.sides[chunk.freeTail - 1].freeNext = index + 1;
  } else {
    chunk.freeHead = index + 1;
  }
  chunk.freeTail = index + 1;
  ++chunk.freeCount;
  if (!chunk.available) makeAvailable(chunk, true);
  if (chunk.freeCount == chunk.carved) empty(chunk);
}

// The address space of the next chunk, committed: the span's next chunk
// while the span has room (inSpan), else a reservation of its own. The span
// is reserved and opened with the pool's first chunk; where the address
// space does not allow it, the pool does without one. Opening it whole costs
// no memory: a page is backed when it is first written.
//
// On Windows, which charges an opened range against the commit limit whole,
// a pool does without a span, as it does without room for one.
void *RecordPool::chunkSpace(bool &inSpan) noexcept {
  if (!spanTried_) {
    spanTried_ = true;
#if !defined(_WIN32)
    if (void *span = reserveAddressSpace(kSpanBytes, kSpanBytes)) {
      if (commitPages(span, kSpanBytes)) {
        // Aligned to 8 MiB and opened whole, the span could be backed by
        // large pages where the system makes them unasked: a record's
        // first write would then bring in 2 MiB.
        keepSmallPages(span, kSpanBytes);
        spanStart_ = reinterpret_cast<std::uintptr_t>(span);
      } else {
        releaseAddressSpace(span, kSpanBytes);
      }
    }
#endif
  }
  inSpan = spanStart_ != 0 && !spanClosed_ && spanCarved_ < kSpanBytes;
  if (inSpan) return reinterpret_cast<void *>(spanStart_ + spanCarved_);
  void *base = reserveAddressSpace(kChunkBytes, kChunkBytes);
  if (base == nullptr) return nullptr;
  if (!commitPages(base, kChunkBytes)) {
    releaseAddressSpace(base, kChunkBytes);
    return nullptr;
  }
  return base;
}

Chunk *RecordPool::addChunk() noexcept {
  bool inSpan = false;
  void *base = chunkSpace(inSpan);
  if (base == nullptr) return nullptr;
  if (tag_.load(std::memory_order_relaxed) == kNoTag) {
    // The layout is written before the tag and the tag before the first
    // entry, so a check that finds an entry with the tag finds the layout.
    static std::atomic<std::uintptr_t> tags{0};
    const std::uintptr_t tag = tags.fetch_add(1, std::memory_order_relaxed) % (kChunkBytes - 1) + 1;
    const Layout layout = layoutFor(slotSize_, extraBytes_, (tag - 1) * 2112 % 4096);
    sidesOffset_ = layout.sidesOffset;
    extrasOffset_ = layout.extrasOffset;
    slotsOffset_ = layout.slotsOffset;
    if (extraBytes_ != 0) {
      // Modulo the word, as extraOf() adds it.
      extraBias_ = extrasOffset_ - (slotsOffset_ >> std::countr_zero(slotSize_ / extraBytes_));
    }
    slotBytes_ = std::uintptr_t{layout.capacity} << slotShift_;
    capacity_ = layout.capacity;
    tag_.store(tag, std::memory_order_relaxed);
  }
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  auto *chunk = new (base) Chunk{this, start + slotsOffset_, slotBytes_,
                                 reinterpret_cast<SlotSide *>(start + sidesOffset_),
                                 static_cast<std::uint32_t>(slotBytes_ >> slotShift_)};
  if (!records::addToDirectory(*chunk, tag_.load(std::memory_order_relaxed))) {
    if (!inSpan) releaseAddressSpace(base, kChunkBytes);
    return nullptr;
  }
  if (inSpan) {
    // Release: a check that finds the address in the span finds the layout.
    if (spanCarved_ == 0) spanBase_.store(spanStart_, std::memory_order_release);
    spanCarved_ += kChunkBytes;
  }
  chunk->nextOfPool = chunks_;
  chunks_ = chunk;
  makeAvailable(*chunk, true);
  return chunk;
}

// Every carved slot of the chunk has come back: it starts again from its
// first slot, behind the chunks that still hold records.
void RecordPool::empty(Chunk &chunk) noexcept {
  // A spare chunk that served again may hold memory past this round's slots.
  const std::uint32_t carved = chunk.touched > chunk.carved ? chunk.touched : chunk.carved;
  chunk.carved = chunk.freeCount = chunk.freeHead = chunk.freeTail = 0;
  makeUnavailable(chunk);
  makeAvailable(chunk, false);
  if (spare_ == nullptr) {
    spare_ = &chunk;
    return;
  }
  // A side entry read after this reads zero or its last bytes, not live
  // either way: the lock-free check reads side entries, so they stay
  // readable. Nothing reads a slot that is not live, so the slots' pages go
  // back with their charge where the system keeps one (and are opened again
  // when the chunk is next carved).
  const std::size_t page = pageSize();
  discardPages(chunk.sides, roundUp(carved * sizeof(SlotSide), page));
  // The extra areas are cleared at each hand-out, so none of them is read
  // before it is written again.
  if (extraBytes_ != 0) {
    discardPages(reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(&chunk) + extrasOffset_),
                 roundUp(carved * extraBytes_, page));
  }
  // The slots' first page begins with the pool's colour, which holds nothing.
  const std::uintptr_t first = chunk.slots & ~(std::uintptr_t{page} - 1);
  decommitPages(reinterpret_cast<void *>(first),
                roundUp(chunk.slots + (std::size_t{carved} << slotShift_) - first, page));
  chunk.decommitted = true;
  chunk.touched = 0;
}

void RecordPool::makeAvailable(Chunk &chunk, bool atFront) noexcept {
  chunk.available = true;
  if (atFront) {
    chunk.prevAvailable = nullptr;
    chunk.nextAvailable = available_;
    if (available_ != nullptr) available_->prevAvailable = &chunk;
    available_ = &chunk;
    if (availableTail_ == nullptr) availableTail_ = &chunk;
  } else {
    chunk.nextAvailable = nullptr;
    chunk.prevAvailable = availableTail_;
    if (availableTail_ != nullptr) availableTail_->nextAvailable = &chunk;
    availableTail_ = &chunk;
    if (available_ == nullptr) available_ = &chunk;
  }
}

void RecordPool::makeUnavailable(Chunk &chunk) noexcept {
  if (!chunk.available) return;
  chunk.available = false;
  if (chunk.prevAvailable != nullptr) {
    chunk.prevAvailable->nextAvailable = chunk.nextAvailable;
  } else {
    available_ = chunk.nextAvailable;
  }
  if (chunk.nextAvailable != nullptr) {
    chunk.nextAvailable->prevAvailable = chunk.prevAvailable;
  } else {
    availableTail_ = chunk.prevAvailable;
  }
  chunk.prevAvailable = chunk.nextAvailable = nullptr;
}

// ---- Counts, fork and unload ----------------------------------------------------------

// Every thread's allocations first, then every thread's releases, each
// read once. A slot may be handed out on one thread and released on
// another, so the two counts of a thread do not balance, and a sum read
// while such slots pass may take in a release but not the allocation it
// undoes: it reads low, and below zero reads as none. It never reads high:
// an allocation read here comes (acquire, paired with allocate()'s release)
// with the releases that came before it, wherever they were made. The
// pool's own counts are exact under its lock.
std::size_t RecordPool::liveCount() noexcept {
  MutexGuard guard(lock_);
  std::size_t handedOut = handedOut_;
  for (const ThreadCache *cache = caches_; cache != nullptr; cache = cache->next) {
    handedOut += cache->handedOut.load(std::memory_order_acquire);
  }
  std::size_t released = released_;
  for (const ThreadCache *cache = caches_; cache != nullptr; cache = cache->next) {
    released += cache->released.load(std::memory_order_relaxed);
  }
  const auto live = static_cast<std::ptrdiff_t>(handedOut - released);
  return live > 0 ? static_cast<std::size_t>(live) : 0;
}

std::size_t RecordPool::chunksHeld() noexcept {
  MutexGuard guard(lock_);
  std::size_t held = 0;
  for (const Chunk *chunk = chunks_; chunk != nullptr; chunk = chunk->nextOfPool) ++held;
  return held;
}

RecordPool::Usage RecordPool::usage() noexcept {
  const std::size_t page = pageSize();
  MutexGuard guard(lock_);
  Usage usage;
  for (const Chunk *chunk = chunks_; chunk != nullptr; chunk = chunk->nextOfPool) {
    usage.reserved += kChunkBytes;
    // The descriptor's page, the pages of the touched side entries, and
    // those of the touched slots (from the page the first slot starts in).
    usage.resident += roundUp(sizeof(Chunk), page);
    if (chunk->touched == 0) continue;
    usage.resident += roundUp(chunk->touched * sizeof(SlotSide), page);
    usage.resident += roundUp(chunk->touched * extraBytes_, page);
    const std::uintptr_t first = chunk->slots & ~(std::uintptr_t{page} - 1);
    usage.resident +=
        roundUp(chunk->slots + (std::size_t{chunk->touched} << slotShift_) - first, page);
  }
  return usage;
}

void RecordPool::lockForFork() noexcept { lock_.lock(); }
void RecordPool::unlockAfterFork() noexcept { lock_.unlock(); }

// Only the forking thread lives on in the child. The caches of the others
// would never be used again, and the fork may have caught any of them in the
// middle of a change (a release stores the ready count before the ready
// entry): their slots stay out of use in the child, and their chunks stay.
void RecordPool::resetInForkChild() noexcept {
  lock_.resetInChild();
  const void *mine = cacheKey_.mine();
  MutexGuard guard(lock_);
  ThreadCache *cache = caches_;
  while (cache != nullptr) {
    ThreadCache *next = cache->next;
    if (cache != mine) {
      retire(*cache, Retired::kAbandoned);
      std::free(cache);
    }
    cache = next;
  }
}

// This thread's cache goes back; so do the other threads' when no thread is
// in the library nor will be (once the key is deleted no thread's exit
// retires its cache any more, so the list holds every cache left). Else the
// caches of threads that still live keep their slots, and the chunks of
// those slots stay. Caches are not used after this.
void RecordPool::trimForUnload(bool everyThread) noexcept {
  flushThisThread();
  cacheKey_.close();
  while (everyThread) {
    ThreadCache *left = nullptr;
    {
      MutexGuard guard(lock_);
      left = caches_;
      if (left != nullptr) retire(*left, Retired::kGivenBack);
    }
    if (left == nullptr) break;
    std::free(left);
  }
  MutexGuard guard(lock_);
  // From here every check asks the directory, which loses the chunks that
  // go back below, and no chunk comes from the span any more.
  spanBase_.store(kNoSpan, std::memory_order_relaxed);
  spanClosed_ = true;
  // With the image goes the last reader of a stale handle: the pool's
  // quarantine goes back, so that its chunks can go too.
  for (; agingCount_ > 0; --agingCount_) {
    giveBack(aging_[agingStart_].slot);
    agingStart_ = (agingStart_ + 1) & (agingCapacity_ - 1);
  }
  std::free(aging_);
  aging_ = nullptr;
  agingCapacity_ = agingStart_ = 0;
  Chunk **link = &chunks_;
  while (Chunk *chunk = *link) {
    if (chunk->freeCount != chunk->carved) {
      link = &chunk->nextOfPool;
      continue;
    }
    *link = chunk->nextOfPool;
    makeUnavailable(*chunk);
    if (spare_ == chunk) spare_ = nullptr;
    records::removeFromDirectory(*chunk);
    // A chunk of the span goes back with the span, once none of its chunks
    // is left; until then its memory goes back on its own.
    if (inSpan(chunk)) {
      decommitPages(chunk, kChunkBytes);
    } else {
      releaseAddressSpace(chunk, kChunkBytes);
    }
  }
  if (spanStart_ == 0) return;
  bool held[kSpanBytes / kChunkBytes] = {};
  bool spanHeld = false;
  for (Chunk *chunk = chunks_; chunk != nullptr; chunk = chunk->nextOfPool) {
    if (!inSpan(chunk)) continue;
    held[(reinterpret_cast<std::uintptr_t>(chunk) - spanStart_) >> records::kChunkShift] = true;
    spanHeld = true;
  }
  if (!spanHeld) {
    releaseAddressSpace(reinterpret_cast<void *>(spanStart_), kSpanBytes);
    spanStart_ = spanCarved_ = 0;
    return;
  }
  // The chunks that hold records stay. The rest of the span, which nothing
  // will use again, goes back: its address space where the system gives
  // back part of a reservation (the chunks left are then reservations of
  // their own), else its memory and charge until the last chunk goes.
  bool apart = true;
  for (std::size_t i = 0; i < std::size(held); ++i) {
    if (held[i]) continue;
    apart =
        releasePartOfRange(reinterpret_cast<void *>(spanStart_ + i * kChunkBytes), kChunkBytes) &&
        apart;
  }
  if (apart) spanStart_ = spanCarved_ = 0;
}

constinit RecordPool bufferRecordPool(kRecordSlot);
constinit RecordPool listRecordPool(kListSlot, kListExtra);

void releaseRecordMemory(bool everyThread) noexcept {
  blocks::trimForUnload(everyThread);
  bufferRecordPool.trimForUnload(everyThread);
  listRecordPool.trimForUnload(everyThread);
  records::releaseEmptyLeaves();
}

}  // namespace kz::memory
