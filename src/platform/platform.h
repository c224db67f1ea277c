// The services that the library takes from the operating system, and the
// contract of each. The rest of the library calls only these for pages of
// memory, per-thread values, waiting, locks, event descriptors, the string
// table, probes, the clock and its attachment to the process. The library's
// own memory (its records, sample blocks and atoms) is a layer above this one
// (memory/memory.h), of which nothing here knows. Every service here may be
// called from any thread at once.
//
// Conventions: nothing here throws; a failed allocation returns null and
// leaves every other state as it was; result parameters are never null.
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
// Gives back the memory behind committed pages and, where the system charges
// committed pages against a commit limit (Windows, whose job limits count
// them), the charge too: such pages then fault when touched until
// commitPages opens them again. Elsewhere the same as discardPages.
void decommitPages(void *at, std::size_t bytes) noexcept;
// Returns a reserved range, committed or not, to the system.
void releaseAddressSpace(void *at, std::size_t bytes) noexcept;
// Gives back a part of a reserved range. True: the rest of the range
// stands from here as ranges of their own, each released alone (the part's
// address space went back, or at least its memory). False where the system
// releases a reservation only whole (Windows): only the part's memory and
// charge went back, its pages fault, and the range is released whole once
// no part of it is used.
bool releasePartOfRange(void *at, std::size_t bytes) noexcept;
// Asks that a range be backed by pages of the normal size only: for a range
// read and written sparsely, where one large page would bring in memory that
// nothing uses. Nothing where the system makes no large pages unasked.
void keepSmallPages(void *at, std::size_t bytes) noexcept;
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

#if !defined(_WIN32)
// ---- Fork -------------------------------------------------------------------
//
// POSIX systems only: Windows has no fork.
//
// Before a fork the platform's fork handler takes every lock of the library,
// in the one order in which any thread may hold several: the locks of the
// levels above (the registry's, then each list's, then the atom table's and
// the memory's), then the clock's. After the fork, in the parent, it leaves them again in the
// opposite order; in the child, where only the forking thread lives on, every
// one of them is free again, so that the child may use the library at once.
//
// The levels above hand their locks to the platform here: one set of three
// functions, called before the fork and after it (in the child once the
// thread's new id is known). A later call replaces the set; a set of nulls
// removes it.
struct ForkLocks {
  void (*prepare)() noexcept = nullptr;
  void (*parent)() noexcept = nullptr;
  void (*child)() noexcept = nullptr;
};
void setForkLocks(const ForkLocks &locks) noexcept;
#endif  // !_WIN32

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
#if !defined(_WIN32)
// In the child of a fork, whose descriptor still shares the parent's kernel
// object: makes the number a new descriptor of the child's own, set or
// clear as asked, with the same flags. False, the descriptor unchanged, when
// the system refuses a new one.
bool renewEventInChild(int descriptor, bool set) noexcept;
#endif

// ---- A barrier in every thread ----------------------------------------------
//
// Makes every thread of the process that is running pass a full memory
// barrier before it returns (a thread that is not running passes one when it
// is next scheduled). Costs a few microseconds and disturbs the other
// processors, so it is for slow paths only; it lets their fast paths use
// plain stores where they would otherwise need a barrier of their own.
// Usable only when leaveWithPlainStore (recursive_lock.h) is true. False
// when the system refused (see recursive_lock.h). POSIX systems only: the
// Windows locks are the system's own.
#if !defined(_WIN32)
bool processWideBarrier() noexcept;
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
// Enters the lock unless another thread holds it: true when entered (leave
// it as usual), false, nothing changed, when it is held or retired. It
// never waits, so a lock that is retired may be tried for as long as its
// storage is there.
inline bool tryEnterLock(LockStorage &lock) noexcept { return RecursiveLock::in(lock).tryEnter(); }
// By the thread that holds the lock once, in place of leaving it, when the
// lock is going: it stays held by no thread, every later tryEnterLock fails,
// and enterLock must never be called on it again. destroyLock follows.
inline void retireLock(LockStorage &lock) noexcept { RecursiveLock::in(lock).retire(); }
// A fast path's lock, one that makes no call: tryEnterFreeLock enters the
// lock only when it is free, as the thread whose id is me (knownThreadId(),
// when not 0), and false, nothing changed, otherwise (held by any thread,
// the caller included, or retired). leaveLockHeldOnce leaves a lock so
// entered and tells whether a thread waiting for it is to be woken; if so,
// the caller calls wakeAfterLeave at once, before it returns.
inline bool tryEnterFreeLock(LockStorage &lock, std::uint32_t me) noexcept {
  return RecursiveLock::in(lock).tryEnterFree(me);
}
[[nodiscard]] inline bool leaveLockHeldOnce(LockStorage &lock) noexcept {
  return RecursiveLock::in(lock).leaveHeldOnceLeavingWake();
}
inline void wakeAfterLeave(LockStorage &lock) noexcept { RecursiveLock::in(lock).wakeAfterLeave(); }
// In the child of a fork, for a lock that the forking thread held at the
// fork (a fork handler's prepare step took it): the child's thread holds it
// now, as often as before, and leaves it as usual.
inline void holdLockInChild(LockStorage &lock) noexcept { RecursiveLock::in(lock).holdInChild(); }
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
// saving applied; on Windows the zone the system is set to, and tm_isdst -1,
// unknown). False, with out untouched, when it cannot be had.
bool localNow(std::tm &out) noexcept;
#if !defined(_WIN32)
// The clock's lock around fork, taken innermost by the fork handler.
void clockForkPrepare() noexcept;
void clockForkParent() noexcept;
void clockForkChild() noexcept;
#endif

// ---- Attach and detach ------------------------------------------------------
//
// The module instance of this library: an address inside it, fixed for the
// life of the loaded image. The load and unload hooks themselves are
// common/'s (platform/module_hooks.h).
const void *thisModule() noexcept;

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_PLATFORM_H
