// The library's own memory, above the platform and below common/: the
// record pools behind the handles and the directory that vouches for them,
// the sample memory behind the buffers, the atom table, the memory's part of
// the fork handler, and the seam that fails allocations for tests. Each
// service's contract is stated here. The memory takes from the platform only
// the services named at the top and knows nothing of the levels above it.
// Every service here may be called from any thread at once.
//
// Conventions: nothing here throws; a failed allocation returns null (or 0
// for an atom) and leaves every other state as it was; result parameters are
// never null.
#ifndef KZMEM32_SRC_MEMORY_MEMORY_H
#define KZMEM32_SRC_MEMORY_MEMORY_H

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "memory/thread_caches.h"
#include "platform/mutex.h"
#include "platform/platform.h"

namespace kz::memory {

// ---- What the memory takes from the platform -------------------------------
//
// Pages of address space, per-thread values, the short lock and the
// recursive locks (platform.h, platform/mutex.h).
using platform::commitPages;
using platform::decommitPages;
using platform::discardPages;
using platform::keepSmallPages;
using platform::pageSize;
using platform::releaseAddressSpace;
using platform::releasePartOfRange;
using platform::remapPages;
using platform::reserveAddressSpace;

using platform::createThreadKey;
using platform::deleteThreadKey;
using platform::setThreadValue;
using platform::ThreadKey;
using platform::threadValue;

using platform::Mutex;
using platform::MutexGuard;

using platform::createLock;
using platform::enterLock;
using platform::leaveLock;
using platform::LockGuard;
using platform::LockStorage;
#if !defined(_WIN32)
using platform::holdLockInChild;
#endif

// ---- Record memory --------------------------------------------------------
//
// Fixed-size record slots, carved from chunks of address space that are
// reserved as records are needed. Slots never move. A slot comes
// zero-filled. A released slot is handed out again only after at least
// kQuarantine later releases of the pool, whichever threads make them and
// whichever of them have exited since, so that a stale handle keeps failing
// its check for as long as possible: each thread keeps its latest
// kQuarantine releases out of use before they serve its own allocations or
// go back to the pool. The releases that a thread still keeps out of use
// when it exits, and those of a thread that has no cache, wait in the
// pool's own quarantine, each until the pool has counted enough releases
// after it.
//
// Every chunk is recorded in a directory of the address space, so any
// address can be tested for being a live slot without a lock and without
// reading memory that is not the pool's: the directory (which the chunks of
// a pool's span, known to the pool itself, skip), then the slot's side
// entry, never the slot itself. Once every
// slot of a chunk is released its memory goes back to the system; its
// address space is kept, and reads zero, until the library is unloaded.
//
// Each slot has kHiddenWords hidden words beside it (not inside the record)
// for the owner of the pool to keep what callers must not see; all of them
// are zero when the slot is handed out, and the release clears them.
// Every slot is kRecordSlot bytes, a power of two at least the size of
// either record, so that the slot test of a handle check is one mask.
inline constexpr std::size_t kRecordSlot = 128;
// A list's slot is the same size: two lines, its record and, past it, the
// statistics that appends write (lists/list_stats.h). The statistics that
// takes write live in the slot's extra area (below), a line apart from it.
inline constexpr std::size_t kListSlot = 128;
inline constexpr std::size_t kListExtra = 64;

class RecordPool;

// Zeroes bytes (a multiple of 8) at a record, one word store at a time. A
// record is a few cache lines: plain word stores cost less than the start-up
// of the string instruction the compiler would pick for a memset of its
// size, and a lock-free reader of a word never sees it torn.
inline void clearRecordWords(void *record, std::size_t bytes) noexcept {
  auto *words = static_cast<std::uint64_t *>(record);
#pragma GCC unroll 16
  for (std::size_t i = 0; i < bytes / sizeof(std::uint64_t); ++i) {
    std::atomic_ref<std::uint64_t>(words[i]).store(0, std::memory_order_relaxed);
  }
}

// The hidden words of a slot, by what each pool's owner keeps in them. A
// list's: the link of the list registry's chain, read and written under the
// registry's lock only, and the watch word of its waiting state, read and
// written under the list's lock or by a call the list's release guard has let
// in (lists/list_guard.h). A buffer's, for a buffer over caller memory only
// (buffers/caller_memory.h): the release function, or its marker, and the
// context the function is called with; both read by the buffer's holder.
enum class HiddenWord : unsigned {
  kRegistryLink = 0,
  kWatchWord = 1,
  kReleaseProc = 0,
  kReleaseContext = 1,
};
inline constexpr unsigned kHiddenWords = 2;

namespace records {

// What the pool keeps beside each slot.
struct SlotSide {
  std::atomic<std::uintptr_t> hidden[kHiddenWords];
  // 1 from hand-out to release; read by the lock-free check.
  std::atomic<std::uint32_t> live;
  std::uint32_t freeNext;  // index + 1 of the next free slot; guarded by the pool's lock
};

// The descriptor at the start of each chunk, in a page of its own that is
// never discarded. The first four fields are fixed from the chunk's
// publication in the directory to its release; the rest are guarded by the
// pool's lock.
struct Chunk {
  const RecordPool *pool;
  std::uintptr_t slots;      // address of slot 0
  std::uintptr_t slotBytes;  // capacity * slot size
  SlotSide *sides;
  std::uint32_t capacity;
  std::uint32_t carved = 0;   // slots handed out at least once since the chunk was last empty
  std::uint32_t touched = 0;  // slots whose pages hold memory: carved since the last discard
  std::uint32_t freeHead = 0, freeTail = 0, freeCount = 0;  // released slots, oldest first
  bool available = false;    // in the pool's list of chunks with room
  bool decommitted = false;  // its slots' pages given back since it was last carved
  Chunk *prevAvailable = nullptr, *nextAvailable = nullptr;
  Chunk *nextOfPool = nullptr;
};

// Chunks are kChunkBytes long and aligned to their length, so the directory
// maps an address to its chunk with two loads. Its entry for a chunk is the
// chunk's address with the tag of the pool that owns it in the low bits, so
// one comparison tells both that the chunk is a pool's and whose. Addresses
// past kAddressBits are never user space.
inline constexpr unsigned kChunkShift = 20;
inline constexpr std::size_t kChunkBytes = std::size_t{1} << kChunkShift;
inline constexpr unsigned kAddressBits = sizeof(void *) == 8 ? 48 : 32;
inline constexpr unsigned kLeafBits = (kAddressBits - kChunkShift) / 2;
inline constexpr unsigned kTopBits = kAddressBits - kChunkShift - kLeafBits;
using DirectoryLeaf = std::atomic<std::uintptr_t>;
extern std::atomic<DirectoryLeaf *> directory[std::size_t{1} << kTopBits];

// The directory's entry for the chunk that address lies in; 0 for none.
// The leaf's load pairs with the compare-and-swap that installs it
// (record_directory.cpp, leafFor), the entry's with the release store that
// publishes a chunk (addToDirectory): an entry read here comes with the
// chunk's fixed fields and the pool's layout.
//
// The top index is masked rather than tested: an address past kAddressBits
// reads the entry of some chunk below, which never equals its own chunk's
// address (with any tag), so it fails the caller's comparison all the same.
inline std::uintptr_t chunkEntry(std::uintptr_t address) noexcept {
  const DirectoryLeaf *leaf =
      directory[(address >> (kChunkShift + kLeafBits)) & ((std::uintptr_t{1} << kTopBits) - 1)]
          .load(std::memory_order_acquire);
  if (leaf == nullptr) return 0;
  return leaf[(address >> kChunkShift) & ((std::uintptr_t{1} << kLeafBits) - 1)].load(
      std::memory_order_acquire);
}

struct ThreadCache;

// A released slot in the pool's quarantine, and the count of the pool's
// releases from which it may serve again.
struct Aging {
  void *slot;
  std::size_t due;
};

}  // namespace records

class alignas(64) RecordPool {
 public:
  // slotSize: the slot's size, a power of two of at least 16 bytes.
  // extraBytes: the size of each slot's extra area, 0 for none or a power of
  // two from 64 to slotSize: memory of the pool's, apart from the slot, for
  // the slot's owner.
  explicit constexpr RecordPool(std::size_t slotSize, std::size_t extraBytes = 0) noexcept
      : slotSize_(slotSize),
        slotShift_(static_cast<unsigned>(std::countr_zero(slotSize))),
        extraBytes_(extraBytes) {}
  RecordPool(const RecordPool &) = delete;
  RecordPool &operator=(const RecordPool &) = delete;

  // A zero-filled slot, or null when no memory is left or an injected
  // allocation failure says so.
  void *allocate() noexcept;
  // Returns a slot handed out by this pool; its bytes are left as the caller
  // left them until reuse.
  void release(void *slot) noexcept;
  // Returns a slot just handed out by allocate() on this thread that nobody
  // else has seen (the allocation it was for failed later): no handle names
  // it, so it serves again at once and is no release, neither for the count
  // of live slots nor for the releases that the quarantine waits for.
  void giveBackUnused(void *slot) noexcept;

  // True when p is the first byte of a slot of this pool that is handed out
  // and not released. Takes no lock and reads only the pool's own memory.
  // Every chunk of a pool has the same layout, so once the directory has
  // vouched for the chunk the side entry's address is arithmetic.
  bool isLiveSlot(const void *p) const noexcept { return isLiveSlotOfSize(p, slotShift_); }
  // The same for a pool whose slot size the caller knows at compile time
  // (the pool's own, kRecordSlot or kListSlot): the size's mask and shift
  // are then constants instead of loads.
  template <std::size_t kSize>
  bool isLiveSlotOf(const void *p) const noexcept {
    static_assert(std::has_single_bit(kSize));
    return isLiveSlotOfSize(p, static_cast<unsigned>(std::countr_zero(kSize)));
  }

 private:
  bool isLiveSlotOfSize(const void *p, unsigned slotShift) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t chunk = address & ~(records::kChunkBytes - 1);
    // A chunk of the pool's span (below) is known without the directory:
    // the span is the pool's, readable whole, until the unload, and most
    // programs keep all their records in it. The acquire pairs with the
    // span's publication (addChunk), which comes after the layout's.
    if ((address & ~(kSpanBytes - 1)) != spanBase_.load(std::memory_order_acquire)) {
      // Before the pool's first chunk its tag is kNoTag, which makes a value
      // that no entry holds: no test of its own is needed.
      const std::uintptr_t tag = tag_.load(std::memory_order_relaxed);
      if (records::chunkEntry(address) != (chunk | tag)) return false;
    }
    // The slot's index, with any offset into a slot rotated into the top
    // bits, and an address below the slots wrapped round: either is then
    // past the capacity, so one comparison tests range and alignment.
    const std::uintptr_t index =
        std::rotr(address - chunk - slotsOffset_, static_cast<int>(slotShift));
    if (index >= capacity_) return false;
    const auto *sides = reinterpret_cast<const records::SlotSide *>(chunk + sidesOffset_);
    // Pairs with the release in allocate(): a check that finds the slot live
    // reads the record as the allocation cleared it or as written since,
    // never what it held before its release.
    return sides[index].live.load(std::memory_order_acquire) != 0;
  }

 public:
  // A hidden word of a live slot of this pool. Inline, from the pool's
  // layout, which is fixed once it has a chunk: a list's watch word is read
  // by every append.
  std::atomic<std::uintptr_t> &hiddenWord(const void *slot, HiddenWord which) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    const std::uintptr_t chunk = address & ~(records::kChunkBytes - 1);
    auto *sides = reinterpret_cast<records::SlotSide *>(chunk + sidesOffset_);
    return sides[(address - chunk - slotsOffset_) >> slotShift_]
        .hidden[static_cast<unsigned>(which)];
  }

  // The extra area of a live slot of this pool, whose slot and extra sizes
  // the caller knows at compile time: extra bytes on whole cache lines of
  // their own, laid out in the chunk by the slot's index, so that the area
  // is arithmetic on the slot's address. It is zero-filled when the slot is
  // handed out, whatever the slot's last owner left in it, and the pool
  // reads and writes it at no other time.
  //
  // The area of slot i is at extrasOffset + i * kExtra in the chunk, slot i
  // at slotsOffset + i * kSize: with both sizes powers of two, the area's
  // offset is the slot's shifted right by the sizes' ratio, plus one
  // constant of the pool's (extraBias_).
  template <std::size_t kSize, std::size_t kExtra>
  void *extraOf(const void *slot) const noexcept {
    static_assert(std::has_single_bit(kSize) && std::has_single_bit(kExtra) && kExtra >= 64 &&
                  kExtra <= kSize);
    constexpr unsigned kRatio = static_cast<unsigned>(std::countr_zero(kSize / kExtra));
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    const std::uintptr_t offset = address & (records::kChunkBytes - 1);
    return reinterpret_cast<void *>(address - offset + (offset >> kRatio) + extraBias_);
  }

  // Slots handed out and not yet released, over all threads. While other
  // threads allocate or release it may read low by the operations in
  // flight, never above what was alive while it read.
  std::size_t liveCount() noexcept;
  std::size_t slotSize() const noexcept { return slotSize_; }

  // The slots that this thread keeps for its own allocations, and those it
  // keeps out of use after release, go straight back to the pool; for tests
  // and the unload, which no stale handle outlives.
  void flushThisThread() noexcept;
  // Chunks whose memory is with the system or whose address space is held.
  std::size_t chunksHeld() noexcept;
  // The pool's address space (its chunks), and of it the bytes backed by
  // memory: the pages the pool has written and not given back.
  struct Usage {
    std::uint64_t reserved = 0;
    std::uint64_t resident = 0;
  };
  Usage usage() noexcept;

  // The fork and unload hooks of the memory layer.
  void lockForFork() noexcept;
  void unlockAfterFork() noexcept;
  void resetInForkChild() noexcept;
  // everyThread: no other thread is in the library nor will be, so every
  // thread's cache goes back, not only the calling thread's.
  void trimForUnload(bool everyThread = false) noexcept;

  // Called at a thread's exit with its cache.
  static void retireCache(void *cache) noexcept;

  // The later releases of the pool that a released slot waits for.
  static constexpr std::uint32_t kQuarantine = 1024;
  // Slots in the pool's quarantine; for tests.
  std::size_t agingCount() noexcept;

 private:
  enum class Retired { kGivenBack, kKeptOutOfUse, kAbandoned };
  records::ThreadCache *cache() noexcept;
  void *extraAt(const void *slot) const noexcept;
  [[gnu::noinline]] records::ThreadCache *makeCache() noexcept;
  bool refill(records::ThreadCache &cache) noexcept;
  void flushReady(records::ThreadCache &cache, std::uint32_t count) noexcept;
  void retire(records::ThreadCache &cache, Retired how) noexcept;
  std::size_t releasesSoFar() noexcept;
  void keepOutOfUse(void *slot, std::size_t due) noexcept;
  bool makeRoomForAging() noexcept;
  void giveBackAged(bool refresh) noexcept;
  void *takeOne() noexcept;
  void giveBack(void *slot) noexcept;
  records::Chunk *addChunk() noexcept;
  void *chunkSpace(bool &inSpan) noexcept;
  // Whether p lies in the span; under lock_.
  bool inSpan(const void *p) const noexcept {
    return spanStart_ != 0 &&
           (reinterpret_cast<std::uintptr_t>(p) & ~(kSpanBytes - 1)) == spanStart_;
  }
  void empty(records::Chunk &chunk) noexcept;
  void makeAvailable(records::Chunk &chunk, bool atFront) noexcept;
  void makeUnavailable(records::Chunk &chunk) noexcept;

  const std::size_t slotSize_;
  const unsigned slotShift_;
  const std::size_t extraBytes_;
  CacheKey cacheKey_;
  // The pool's tag in its directory entries, kNoTag until its first chunk
  // (all ones: with a chunk's address it makes no entry's value); the
  // layout of its chunks, fixed before the tag is set.
  static constexpr std::uintptr_t kNoTag = ~std::uintptr_t{0};
  std::atomic<std::uintptr_t> tag_{kNoTag};
  std::uintptr_t sidesOffset_ = 0;
  std::uintptr_t extrasOffset_ = 0;
  std::uintptr_t slotsOffset_ = 0;
  std::uintptr_t extraBias_ = 0;  // extrasOffset_ - slotsOffset_ / (slot size / extra size)
  std::uintptr_t slotBytes_ = 0;
  std::uintptr_t capacity_ = 0;  // slots of a chunk
  // The pool's span: address space for its first chunks in one piece,
  // aligned to its length, reserved and opened with the pool's first chunk
  // (where the address space allows), so that a check tells a handle in any
  // of them with one mask and one comparison. It is readable whole: the
  // side entries of the chunks not yet carved from it read zero, not live.
  // spanBase_ is its address while checks may use it, kNoSpan (not a
  // span's address) before the first chunk and from the unload's trim on.
  static constexpr std::uintptr_t kSpanBytes = std::uintptr_t{8} << records::kChunkShift;
  static constexpr std::uintptr_t kNoSpan = 1;
  std::atomic<std::uintptr_t> spanBase_{kNoSpan};
  // Everything below is guarded by lock_, on lines of its own: the fields
  // above are read by every handle check, and a thread that takes the
  // lock to refill its cache must not pull them from the others.
  alignas(64) Mutex lock_;
  records::Chunk *chunks_ = nullptr;     // every chunk, newest first
  records::Chunk *available_ = nullptr;  // chunks with room, those with released slots first
  records::Chunk *availableTail_ = nullptr;
  records::Chunk *spare_ = nullptr;  // the one empty chunk whose memory is kept
  std::uintptr_t spanStart_ = 0;     // the span's address, 0 before it or without one
  std::uintptr_t spanCarved_ = 0;    // the span's bytes handed to chunks so far
  bool spanTried_ = false;           // its reservation was tried (made or refused)
  bool spanClosed_ = false;          // the unload's trim came: no more chunks from it
  records::ThreadCache *caches_ = nullptr;
  // Slots handed out and released without a cache, and by the caches given
  // up; each only grows (modulo the word), as the caches' own counts do,
  // but for an allocation that giveBackUnused() undoes at once.
  std::size_t handedOut_ = 0;
  std::size_t released_ = 0;
  // The pool's quarantine, a ring of agingCapacity_ entries (a power of two)
  // on the heap, its due counts never falling from oldest to newest, the
  // oldest at aging_[agingStart_]; and the count of releases last read.
  records::Aging *aging_ = nullptr;
  std::uint32_t agingCapacity_ = 0, agingStart_ = 0, agingCount_ = 0;
  std::size_t releasesSeen_ = 0;
};

// The pools behind BufferRecord and ListRecord handles: separate chunks, so
// a handle of one kind never passes the other kind's check. They are
// constant-initialised objects reached inline, so that a handle check costs
// no call.
extern RecordPool bufferRecordPool;
extern RecordPool listRecordPool;
inline RecordPool &bufferRecords() noexcept { return bufferRecordPool; }
inline RecordPool &listRecords() noexcept { return listRecordPool; }

// At unload: gives back the record memory that holds no live record, and
// this thread's caches of records and of sample blocks (every thread's when
// everyThread: no other thread is in the library nor will be). Records still
// alive stay where they are.
void releaseRecordMemory(bool everyThread) noexcept;

#if !defined(_WIN32)
// ---- Fork -------------------------------------------------------------------
//
// POSIX systems only: Windows has no fork.
//
// The memory's part of the platform's fork handler (setForkLocks,
// platform.h), which common/ calls with its own, in the library's one lock
// order: before a fork the locks of the levels above, then the atom table's,
// then the memory's; after it the memory's first, then the atom table's, then
// those of the levels above.
//
// The record pools take their locks before a fork and release them after it
// in the parent; in the child they make them free again and leave the slots
// that the other threads kept in their caches out of use for good (those
// threads may have been changing their caches at the fork). The sample
// memory's lock (of its threads' caches) is handled the same way, the cached
// blocks of the threads the child lacks left unused; the C library makes its
// own allocator safe across fork.
void memoryForkPrepare() noexcept;
void memoryForkParent() noexcept;
void memoryForkChild() noexcept;

// The same for the atom table's lock, taken after the levels above and
// before the memory.
void atomForkPrepare() noexcept;
void atomForkParent() noexcept;
void atomForkChild() noexcept;
#endif  // !_WIN32

// ---- Sample memory (the system's "global memory" of old) ------------------
//
// Blocks for sample data, aligned to 64 bytes, fixed at their address from
// allocation to release or resize. The library always knows a block's size
// (the buffer's bufferSize) and passes it back; a block of 0 bytes is a valid
// block with a unique address.

// Zero-filled when flags hold kZeroInit, of undefined content otherwise.
// Other flag bits are accepted and ignored. Null on failure.
void *allocBlock(std::uint32_t flags, std::uint32_t bytes) noexcept;
// Resize a block to newBytes. The block may stay or move; its content is kept
// up to the smaller size, and growth is zero-filled when flags hold
// kZeroInit. Returns the block's address, or null with the block unchanged.
void *resizeBlock(void *block, std::uint32_t oldBytes, std::uint32_t newBytes,
                  std::uint32_t flags) noexcept;
void freeBlock(void *block, std::uint32_t bytes) noexcept;
// Blocks allocated and not yet freed, and their bytes (the sizes asked for).
// Exact while no other thread allocates, resizes or frees; meanwhile each
// may read low by the operations in flight, never above what was alive.
std::size_t liveBlocks() noexcept;
std::uint64_t liveBlockBytes() noexcept;

inline constexpr std::uint32_t kZeroInit = 0x40;

// ---- Atoms (the system's global atom table of old) ------------------------
//
// Reference-counted strings behind non-zero 16-bit keys. Adding a string that
// is present takes one more reference to the same key. Strings are compared
// exactly. An empty string, one longer than kMaxAtomLength characters, a full
// table or a failed allocation is refused with 0.
inline constexpr std::size_t kMaxAtomLength = 255;
std::uint16_t addAtom(const char *text) noexcept;
// Writes the atom's string into buffer, cut to size - 1 characters and
// terminated; writes nothing when size < 1. Returns the characters copied, 0
// for an unknown atom (buffer then untouched).
std::uint32_t getAtomName(std::uint16_t atom, char *buffer, std::int32_t size) noexcept;
// Drops one reference; the key is free again once the last one is gone.
void deleteAtom(std::uint16_t atom) noexcept;
// References held, over all atoms; for tests.
std::size_t atomReferences(std::uint16_t atom) noexcept;
// Gives the table's memory back when no atom is referenced; for the unload.
void releaseAtomsIfUnused() noexcept;

}  // namespace kz::memory

// ---- Injected allocation failures, for tests ---------------------------------
//
// Every allocation point of the memory layer (record slots, sample blocks,
// resizes, atom table growth) asks shouldFailAllocation() first. Tests arm it
// to fail the n-th allocation from now, once or from then on.
namespace kz::memory::fault {
void failAllocation(std::uint64_t nth, bool andAllAfter) noexcept;
void disarm() noexcept;
// Allocation points consulted since the last failAllocation or disarm.
std::uint64_t allocationsSeen() noexcept;
bool shouldFailAllocationSlow() noexcept;
extern std::atomic<bool> armed;
inline bool shouldFailAllocation() noexcept {
  return armed.load(std::memory_order_relaxed) && shouldFailAllocationSlow();
}
}  // namespace kz::memory::fault

#endif  // KZMEM32_SRC_MEMORY_MEMORY_H
