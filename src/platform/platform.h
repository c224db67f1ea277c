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
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "kzmem32.h"
#include "platform/mutex.h"
#if !defined(_WIN32)
#include "platform/posix/recursive_lock.h"
#endif

namespace kz::platform {

// ---- Record memory --------------------------------------------------------
//
// Fixed-size record slots carved from one address range that is reserved
// once and never unmapped while the process lives, so that any address can be
// tested for being the first byte of a slot without reading memory that is
// not ours. Slots never move. A slot comes zero-filled; a released slot goes
// to the back of a queue and is handed out again only after every slot
// released before it, and only once enough have queued up, so that a stale
// handle keeps failing its check for as long as possible.
//
// Each slot has kHiddenWords hidden words beside it (not inside the record)
// for the owner of the pool to keep what callers must not see; all of them
// are zero when the slot is handed out.
// Every slot is kRecordSlot bytes, a power of two at least the size of
// either record, so that the slot test of a handle check is one mask.
inline constexpr std::size_t kRecordSlot = 128;

class RecordPool {
 public:
  // slotSize: the slot's size, at least the record's and a multiple of 16.
  explicit constexpr RecordPool(std::size_t slotSize) noexcept : slotSize_(slotSize) {}
  RecordPool(const RecordPool &) = delete;
  RecordPool &operator=(const RecordPool &) = delete;

  // A zero-filled slot, or null when the range is exhausted or an injected
  // allocation failure says so.
  void *allocate() noexcept;
  // Returns a slot; its bytes are left as the caller left them until reuse.
  void release(void *slot) noexcept;

  // Offset of p from the start of the range when p lies in the part handed
  // out so far, kNotInPool otherwise. Reads no memory but the pool's own
  // bounds and takes no lock. The bound is read before the base: once the
  // bound is non-zero the base it was published with is visible too.
  static constexpr std::uintptr_t kNotInPool = ~std::uintptr_t{0};
  std::uintptr_t offsetOf(const void *p) const noexcept {
    const std::uintptr_t used = used_.load(std::memory_order_acquire);
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(p) - base_.load(std::memory_order_relaxed);
    return offset < used ? offset : kNotInPool;
  }
  // True when p is the first byte of a slot handed out at least once.
  bool isSlotStart(const void *p) const noexcept {
    const std::uintptr_t offset = offsetOf(p);
    return offset != kNotInPool && offset % slotSize_ == 0;
  }

  // Hidden word `which` (below kHiddenWords) of a slot handed out by this pool.
  static constexpr unsigned kHiddenWords = 2;
  std::uintptr_t &hiddenWord(const void *slot, unsigned which = 0) noexcept;

  // Slots handed out and not yet released.
  std::size_t liveCount() const noexcept { return live_.load(std::memory_order_relaxed); }
  std::size_t slotSize() const noexcept { return slotSize_; }
  // For the fork handler, which holds it across a fork.
  Mutex &lockForFork() noexcept { return lock_; }

 private:
  bool reserve() noexcept;
  void *carve() noexcept;

  const std::size_t slotSize_;
  // base_ is set once; used_ only grows: bytes of the range handed out at
  // least once, all of them readable and writable from then on.
  std::atomic<std::uintptr_t> base_{0};
  std::atomic<std::uintptr_t> used_{0};
  std::atomic<std::size_t> live_{0};
  // Everything below is guarded by lock_.
  Mutex lock_;
  std::uintptr_t committed_ = 0;      // bytes made readable and writable
  std::uintptr_t *hidden_ = nullptr;  // what is kept beside each slot, its own range
  std::uint32_t freeHead_ = 0;        // index + 1 of the longest-released slot
  std::uint32_t freeTail_ = 0;        // index + 1 of the latest-released slot
  std::size_t freeCount_ = 0;
};

// The pools behind BufferRecord and ListRecord handles: two separate ranges,
// so a handle of one kind never passes the other kind's check. They are
// constant-initialised objects reached inline, so that a handle check costs
// no call.
extern RecordPool bufferRecordPool;
extern RecordPool listRecordPool;
inline RecordPool &bufferRecords() noexcept { return bufferRecordPool; }
inline RecordPool &listRecords() noexcept { return listRecordPool; }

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

// The record pools and the sample memory take every lock of theirs before a
// fork and release them after it in the parent; in the child they make them
// free again.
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
// Blocks allocated and not yet freed.
std::size_t liveBlocks() noexcept;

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
// and writes it; callers only watch it.
// On Windows the "descriptor" is the value of a handle of a manual-reset
// event object, signalled exactly while set, for WaitForMultipleObjects and
// the like (a handle's value fits 32 bits on 64-bit Windows too).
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

// ---- Attach and detach ------------------------------------------------------
//
// The module instance of this library: an address inside it, fixed for the
// life of the loaded image.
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
