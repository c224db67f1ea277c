// The services that the library takes from its platform, and the contract of
// each. The rest of the library calls only these for memory, locks, strings
// behind keys, the string table, probes, the clock and its attachment to the
// process. Every service here may be called from any thread at once.
//
// Conventions: nothing here throws; a failed allocation returns null (or 0
// for an atom) and leaves every other state as it was; result parameters are
// never null.
#ifndef KZMEM32_SRC_PLATFORM_PLATFORM_H
#define KZMEM32_SRC_PLATFORM_PLATFORM_H

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "kzmem32.h"
#include "platform/mutex.h"
#if !defined(_WIN32)
#include "platform/posix/recursive_lock.h"
#endif

namespace kz::platform {

// ---- Virtual memory ---------------------------------------------------------
//
// Address space taken in whole pages and backed with memory in place.
// Addresses and sizes passed in are multiples of pageSize().
std::size_t pageSize() noexcept;
// bytes of address space, its start a multiple of alignment (a power of two),
// not yet accessible; null when the process has no such range left.
void *reserveAddressSpace(std::size_t bytes, std::size_t alignment) noexcept;
// Makes reserved pages readable and writable; they read zero at first.
// False, nothing changed, when the system will not back them.
bool commitPages(void *at, std::size_t bytes) noexcept;
// Gives the memory behind committed pages back to the system. The pages stay
// readable and writable and read either zero or what they held, so a reader
// that races the discard without a lock reads one or the other, never a
// fault.
void discardPages(void *at, std::size_t bytes) noexcept;
// Returns a reserved range, committed or not, to the system.
void releaseAddressSpace(void *at, std::size_t bytes) noexcept;
// Gives a committed range of bytes (reserved with the page size as its
// alignment) a new length, newBytes, in place or moved, its content kept up
// to the smaller length and any growth zero; null, the range unchanged, when
// that cannot be done. A system that cannot move pages always returns null,
// and callers then copy.
void *remapPages(void *at, std::size_t bytes, std::size_t newBytes) noexcept;

// ---- Per-thread values --------------------------------------------------------
//
// One word per thread under a key, null until the thread sets it. atExit
// runs in each exiting thread whose word is not null, with that word; once
// the key is deleted it runs no more.
using ThreadKey = std::uintptr_t;
bool createThreadKey(ThreadKey &key, void (*atExit)(void *)) noexcept;
void deleteThreadKey(ThreadKey key) noexcept;
void *threadValue(ThreadKey key) noexcept;
bool setThreadValue(ThreadKey key, void *value) noexcept;

// ---- Record memory --------------------------------------------------------
//
// Fixed-size record slots, carved from chunks of address space that are
// reserved as records are needed. Slots never move. A slot comes
// zero-filled. A released slot is handed out again only after many later
// releases, so that a stale handle keeps failing its check for as long as
// possible: each thread keeps its latest kQuarantine releases out of use
// before they serve its own allocations or go back to the pool.
//
// Every chunk is recorded in a directory of the address space, so any
// address can be tested for being a live slot without a lock and without
// reading memory that is not the pool's: the directory, then the chunk's
// descriptor, then the slot's side entry, never the slot itself. Once every
// slot of a chunk is released its memory goes back to the system; its
// address space is kept, and reads zero, until the library is unloaded.
//
// Each slot has kHiddenWords hidden words beside it (not inside the record)
// for the owner of the pool to keep what callers must not see; all of them
// are zero when the slot is handed out.
// Every slot is kRecordSlot bytes, a power of two at least the size of
// either record, so that the slot test of a handle check is one mask.
inline constexpr std::size_t kRecordSlot = 128;
// A list's slot is larger: past its record it holds the list's statistics
// (lists/list_stats.h), on lines of their own.
inline constexpr std::size_t kListSlot = 256;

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

namespace records {

// What the pool keeps beside each slot.
struct SlotSide {
  std::uintptr_t hidden[2];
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
  std::uint32_t carved = 0;  // slots handed out at least once since the chunk was last empty
  std::uint32_t touched = 0; // slots whose pages hold memory: carved since the last discard
  std::uint32_t freeHead = 0, freeTail = 0, freeCount = 0;  // released slots, oldest first
  bool available = false;    // in the pool's list of chunks with room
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
inline std::uintptr_t chunkEntry(std::uintptr_t address) noexcept {
  if constexpr (kAddressBits < sizeof(std::uintptr_t) * 8) {
    if ((address >> kAddressBits) != 0) return 0;
  }
  const DirectoryLeaf *leaf =
      directory[address >> (kChunkShift + kLeafBits)].load(std::memory_order_acquire);
  if (leaf == nullptr) return 0;
  return leaf[(address >> kChunkShift) & ((std::uintptr_t{1} << kLeafBits) - 1)].load(
      std::memory_order_acquire);
}

struct ThreadCache;

}  // namespace records

class RecordPool {
 public:
  // slotSize: the slot's size, a power of two of at least 16 bytes.
  explicit constexpr RecordPool(std::size_t slotSize) noexcept
      : slotSize_(slotSize), slotShift_(static_cast<unsigned>(std::countr_zero(slotSize))) {}
  RecordPool(const RecordPool &) = delete;
  RecordPool &operator=(const RecordPool &) = delete;

  // A zero-filled slot, or null when no memory is left or an injected
  // allocation failure says so.
  void *allocate() noexcept;
  // Returns a slot handed out by this pool; its bytes are left as the caller
  // left them until reuse.
  void release(void *slot) noexcept;

  // True when p is the first byte of a slot of this pool that is handed out
  // and not released. Takes no lock and reads only the pool's own memory.
  // Every chunk of a pool has the same layout, so once the directory has
  // vouched for the chunk the side entry's address is arithmetic.
  bool isLiveSlot(const void *p) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t chunk = address & ~(records::kChunkBytes - 1);
    const std::uintptr_t tag = tag_.load(std::memory_order_relaxed);
    if (tag == 0 || records::chunkEntry(address) != (chunk | tag)) return false;
    const std::uintptr_t offset = address - chunk - slotsOffset_;
    if (offset >= slotBytes_ || (offset & (slotSize_ - 1)) != 0) return false;
    const auto *sides = reinterpret_cast<const records::SlotSide *>(chunk + sidesOffset_);
    return sides[offset >> slotShift_].live.load(std::memory_order_acquire) != 0;
  }

  // Hidden word `which` (below kHiddenWords) of a live slot of this pool.
  static constexpr unsigned kHiddenWords = 2;
  std::uintptr_t &hiddenWord(const void *slot, unsigned which = 0) noexcept;

  // Slots handed out and not yet released, over all threads.
  std::size_t liveCount() noexcept;
  std::size_t slotSize() const noexcept { return slotSize_; }

  // Slots that threads keep for their own allocations or keep out of use
  // after release; for tests and the fork and unload hooks.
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
  void trimForUnload() noexcept;

  // Called at a thread's exit with its cache.
  static void retireCache(void *cache) noexcept;

 private:
  records::ThreadCache *cache() noexcept;
  records::ThreadCache *makeCache() noexcept;
  bool refill(records::ThreadCache &cache) noexcept;
  void flushReady(records::ThreadCache &cache, std::uint32_t count) noexcept;
  void retire(records::ThreadCache &cache) noexcept;
  void *takeOne() noexcept;
  void giveBack(void *slot) noexcept;
  records::Chunk *addChunk() noexcept;
  void empty(records::Chunk &chunk) noexcept;
  void makeAvailable(records::Chunk &chunk, bool atFront) noexcept;
  void makeUnavailable(records::Chunk &chunk) noexcept;

  const std::size_t slotSize_;
  const unsigned slotShift_;
  // 0 until the thread key is made, 1 while threads keep caches, 2 once the
  // library is unloading and caches are no longer used.
  std::atomic<std::uint32_t> cacheState_{0};
  ThreadKey cacheKey_ = 0;
  // The pool's tag in its directory entries, 0 until its first chunk; the
  // layout of its chunks, fixed before the tag is set.
  std::atomic<std::uintptr_t> tag_{0};
  std::uintptr_t sidesOffset_ = 0;
  std::uintptr_t slotsOffset_ = 0;
  std::uintptr_t slotBytes_ = 0;
  // Everything below is guarded by lock_.
  Mutex lock_;
  records::Chunk *chunks_ = nullptr;     // every chunk, newest first
  records::Chunk *available_ = nullptr;  // chunks with room, those with released slots first
  records::Chunk *availableTail_ = nullptr;
  records::Chunk *spare_ = nullptr;      // the one empty chunk whose memory is kept
  records::ThreadCache *caches_ = nullptr;
  std::ptrdiff_t retiredLive_ = 0;  // the balance of caches given up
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
// this thread's caches of records and of sample blocks. Records still alive
// stay where they are.
void releaseRecordMemory() noexcept;

#if !defined(_WIN32)
// ---- Fork -------------------------------------------------------------------
//
// POSIX systems only: Windows has no fork.
//
// Before a fork the platform's fork handler takes every lock of the library,
// in the one order in which any thread may hold several: the locks of the
// levels above (the registry's, then each list's), then the atom table's,
// then the memory's. After the fork, in the parent, it leaves them again in
// the opposite order; in the child, where only the forking thread lives on,
// every one of them is free again, so that the child may use the library at
// once.
//
// The levels above hand their part to the platform here: one set of three
// functions, called first before the fork and last after it. A later call
// replaces the set; a set of nulls removes it.
struct ForkLocks {
  void (*prepare)() noexcept = nullptr;
  void (*parent)() noexcept = nullptr;
  void (*child)() noexcept = nullptr;
};
void setForkLocks(const ForkLocks &locks) noexcept;

// The record pools take their locks before a fork and release them after it
// in the parent; in the child they make them free again and take back the
// slots that the other threads kept in their caches. The sample memory's
// lock (of its threads' caches) is handled the same way, the cached blocks
// of the threads the child lacks given back; the C library makes its own
// allocator safe across fork. The clock's lock (held around the C library's
// time zone) is taken and made free with the pools'.
void memoryForkPrepare() noexcept;
void memoryForkParent() noexcept;
void memoryForkChild() noexcept;

// The same for the atom table's lock, taken after the levels above and
// before the memory.
void atomForkPrepare() noexcept;
void atomForkParent() noexcept;
void atomForkChild() noexcept;
#endif  // !_WIN32

// ---- Sample memory (the platform's "global memory") -----------------------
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
// Exact while no other thread allocates, resizes or frees.
std::size_t liveBlocks() noexcept;
std::uint64_t liveBlockBytes() noexcept;

inline constexpr std::uint32_t kZeroInit = 0x40;

// ---- Waiting on a word ------------------------------------------------------
//
// Sleeps in the kernel while word holds expected, until another thread wakes
// it or timeoutNs nanoseconds pass (a negative timeout: no limit). May return
// early for no reason, so callers test their condition again. Returns false
// only when the time ran out.
bool waitOnWord(std::atomic<std::uint32_t> &word, std::uint32_t expected,
                std::int64_t timeoutNs) noexcept;
// Wake one, or every, thread sleeping on word.
void wakeOne(std::atomic<std::uint32_t> &word) noexcept;
void wakeAll(std::atomic<std::uint32_t> &word) noexcept;

// ---- Event descriptors ------------------------------------------------------
//
// A descriptor of the system's that an event loop (poll, epoll, select) can
// watch: it polls readable exactly while it is set. It is nonblocking and is
// not inherited by programs that the process executes. Setting a set
// descriptor or clearing a clear one changes nothing. Only the library reads
// and writes it; callers only watch it. POSIX: an eventfd
// (posix/event_descriptor.cpp). Windows (win/event_descriptor.cpp): the
// value of a handle of a manual-reset event object, signalled exactly while
// set, for WaitForMultipleObjects and the like (a handle's value fits 32 bits
// on 64-bit Windows too).
// A new, clear descriptor, or -1 when the system refuses one (too many open).
int openEvent() noexcept;
void setEvent(int descriptor) noexcept;
void clearEvent(int descriptor) noexcept;
void closeEvent(int descriptor) noexcept;

// ---- A barrier in every thread ----------------------------------------------
//
// Makes every thread of the process that is running pass a full memory
// barrier before it returns (a thread that is not running passes one when it
// is next scheduled). Costs a few microseconds and disturbs the other
// processors, so it is for slow paths only; it lets their fast paths use
// plain stores where they would otherwise need a barrier of their own.
// Usable only when leaveWithPlainStore (recursive_lock.h) is true. POSIX
// systems only: the Windows locks are the system's own.
#if !defined(_WIN32)
void processWideBarrier() noexcept;
#endif

// ---- Recursive locks (the platform's critical sections) -------------------
//
// A lock created here may be entered again by the thread that holds it.
// Creation and destruction report no failure. A thread that waits for one
// sleeps. The lock lives in the storage that the public records name for it
// (KzDmLockStorage, kzmem32.h).
//
// On POSIX systems that storage is a pthread_mutex_t, but the lock is one of
// the library's own, made only through createLock (or zero-filled storage,
// such as PTHREAD_MUTEX_INITIALIZER): entering and leaving it cost one
// compare-and-swap each, inline, where a recursive POSIX mutex costs the
// same atomic operations and two calls into the C library; a waiter lends
// the holder its priority meanwhile.
//
// On Windows the storage is a CRITICAL_SECTION and the lock is one: it exists
// only once createLock has made it.
using LockStorage = KzDmLockStorage;
void createLock(LockStorage &lock) noexcept;
void destroyLock(LockStorage &lock) noexcept;
#if defined(_WIN32)
void enterLock(LockStorage &lock) noexcept;
void leaveLock(LockStorage &lock) noexcept;
#else
inline void enterLock(LockStorage &lock) noexcept { RecursiveLock::in(lock).enter(); }
inline void leaveLock(LockStorage &lock) noexcept { RecursiveLock::in(lock).leave(); }
// In the child of a fork, for a lock that the forking thread held at the
// fork (a fork handler's prepare step took it): the child's thread holds it
// now, as often as before, and leaves it as usual.
inline void holdLockInChild(LockStorage &lock) noexcept {
  RecursiveLock::in(lock).holdInChild();
}
#endif

// Holds a lock for a scope and leaves it on every way out of it.
class LockGuard {
 public:
  explicit LockGuard(LockStorage &lock) noexcept : lock_(lock) { enterLock(lock_); }
  ~LockGuard() { leaveLock(lock_); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  LockStorage &lock_;
};

// ---- Atoms (the platform's global atom table) -----------------------------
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

// ---- String table (the module's resources) --------------------------------
//
// Copies the text of entry id into buffer, cut to size - 1 characters and
// terminated, and returns the characters copied; returns 0 and writes nothing
// when the table has no such entry or size is 0.
std::uint32_t loadString(const void *module, std::uint32_t id, char *buffer,
                         std::uint32_t size) noexcept;

// ---- Memory probe ----------------------------------------------------------
//
// True when every one of the size bytes at address may be written. Never
// writes and never faults: it asks the kernel's map of the process.
bool isWritable(const void *address, std::size_t size) noexcept;

// ---- Calendar time ----------------------------------------------------------
//
// The current local date and time into out (the process's time zone, daylight
// saving applied). False, with out untouched, when it cannot be had.
bool localNow(std::tm &out) noexcept;
#if !defined(_WIN32)
// The clock's lock around fork, as the memory's (called by memoryFork*).
void clockForkPrepare() noexcept;
void clockForkParent() noexcept;
void clockForkChild() noexcept;
#endif

// ---- Attach and detach ------------------------------------------------------
//
// The module instance of this library: an address inside it, fixed for the
// life of the loaded image. The load and unload hooks themselves are the
// frame's (platform/module_hooks.h).
const void *thisModule() noexcept;

}  // namespace kz::platform

// ---- Injected allocation failures, for tests ---------------------------------
//
// Every allocation point of the platform layer (record slots, sample blocks,
// resizes, atom table growth) asks shouldFailAllocation() first. Tests arm it
// to fail the n-th allocation from now, once or from then on.
namespace kz::platform::fault {
void failAllocation(std::uint64_t nth, bool andAllAfter) noexcept;
void disarm() noexcept;
// Allocation points consulted since the last failAllocation or disarm.
std::uint64_t allocationsSeen() noexcept;
bool shouldFailAllocationSlow() noexcept;
extern std::atomic<bool> armed;
inline bool shouldFailAllocation() noexcept {
  return armed.load(std::memory_order_relaxed) && shouldFailAllocationSlow();
}
}  // namespace kz::platform::fault

#endif  // KZMEM32_SRC_PLATFORM_PLATFORM_H
