/*
 * kzmem32: sample buffers and buffer lists for data-acquisition software.
 *
 * Conventions of the whole interface:
 *  1. Every function except kzDmGetErrorString returns a DmStatus: DM_OK (0)
 *     on success, one of the DM_ERR_ codes below otherwise. Results go to
 *     caller storage whose address is an argument.
 *  2. A refused call changes nothing and writes no caller storage. Handles
 *     are checked first, in argument order, then ranges and custody.
 *  3. A handle is the address of the record behind it. A value that is not
 *     a live record of the expected kind (null, a released record, a record
 *     of the other kind, an address inside a record, a forged copy) is
 *     refused with DM_ERR_BAD_BUFFER or DM_ERR_BAD_LIST; it is never acted on.
 *  4. Custody: every buffer is held by exactly one party, recorded in its
 *     owner field: 0 (the application), the ListHandle of the list that
 *     queues it, or DM_IN_DRIVER (the driver). Only the application frees or
 *     resizes a buffer, and only while it holds it; each side appends only
 *     buffers it holds; a queued buffer leaves its list only at its head.
 *  5. Threads: any thread may call any function. The four queue operations
 *     serialise on the list's own lock; list creation and release on one
 *     process-wide lock. Buffer attributes and sample memory are not locked:
 *     each party acts only on the buffers it holds.
 *  6. Nothing is logged and no exception crosses this interface.
 *
 * Functions named kzDm... are called by the application; drvDm... by the
 * driver side running in the same process.
 */
#ifndef KZMEM32_H
#define KZMEM32_H

#include <stdint.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

/*
 * KZ_API marks the exported functions. On Windows the export table comes
 * from the module-definition file, so the library's own build (and a program
 * that links the library's objects directly, KZMEM32_STATIC) marks nothing,
 * and a caller of kzmem32.dll imports.
 */
#if defined(_WIN32)
#if defined(KZMEM32_BUILDING) || defined(KZMEM32_STATIC)
#define KZ_API
#else
#define KZ_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KZ_API __attribute__((visibility("default")))
#else
#define KZ_API
#endif

/*
 * KZ_CALL is the calling convention of every exported function and of both
 * walk callbacks: the Windows API's (__stdcall) on 32-bit Windows, the
 * platform's only one everywhere else, where it is empty. A callback written
 * as a C++ lambda names it too: [](ListHandle, uintptr_t) KZ_CALL -> int32_t.
 */
#if defined(_WIN32) && !defined(_WIN64)
#define KZ_CALL __stdcall
#else
#define KZ_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Status of every operation: 0 on success. */
typedef uint32_t DmStatus;

/**
 * The status codes, written once: name, number, meaning. Expanded below into
 * the constants; tests and language bindings expand it too.
 */
#define KZ_DM_STATUS_MAP(X)                                                  \
  X(DM_OK, 0, "success")                                                     \
  X(DM_ERR_HEADER_ALLOC, 200, "the buffer record could not be allocated")    \
  X(DM_ERR_DATA_ALLOC, 201, "the sample memory could not be allocated")      \
  X(DM_ERR_BAD_BUFFER, 202, "not a valid buffer handle")                     \
  X(DM_ERR_BUFFER_IN_USE, 205, "the buffer's custody forbids the operation") \
  X(DM_ERR_REALLOC, 207, "the sample memory could not be resized")           \
  X(DM_ERR_BAD_WIDTH, 208, "data width outside 1 to 8")                      \
  X(DM_ERR_LIST_ALLOC, 209, "the list record could not be allocated")        \
  X(DM_ERR_BAD_LIST, 210, "not a valid list handle")                         \
  X(DM_ERR_LIST_NOT_EMPTY, 211, "the list still holds buffers")              \
  X(DM_ERR_TOO_MANY_SAMPLES, 218, "valid-sample count above the capacity")   \
  X(DM_ERR_BAD_ARGUMENT, 219, "a required address argument is null")

#define KZ_DM_STATUS_ENUM_(name, number, meaning) name = (number),
enum { KZ_DM_STATUS_MAP(KZ_DM_STATUS_ENUM_) };
#undef KZ_DM_STATUS_ENUM_

/**
 * Custody value of a buffer held by the driver: all bits of an address set.
 * Written as the limit macro rather than a cast, so C++ code that uses it
 * compiles cleanly under -Wold-style-cast.
 */
#define DM_IN_DRIVER UINTPTR_MAX

/** Allocation flag: fill the sample memory with zeros. */
#define DM_ZEROINIT 0x40u

/** Local date and time of a stamp, in the bases of the C broken-down time. */
typedef struct TimeDateStamp {
  uint16_t year;   /**< years since 1900 */
  uint16_t month;  /**< 0 (January) to 11 */
  uint16_t day;    /**< 1 to 31 */
  uint16_t hour;   /**< 0 to 23 */
  uint16_t minute; /**< 0 to 59 */
  uint16_t second; /**< 0 to 59 */
} TimeDateStamp;

typedef struct BufferRecord *BufferHandle;
typedef struct ListRecord *ListHandle;

/** The record behind a BufferHandle. Read it through the functions below. */
struct BufferRecord {
  uint32_t recordSize;         /**< sizeof(struct BufferRecord); 0 once released */
  struct BufferRecord *self;   /**< equal to the handle while the buffer lives */
  struct BufferRecord *next;   /**< following buffer on the same list */
  uintptr_t owner;             /**< custody: 0, a ListHandle or DM_IN_DRIVER */
  uint32_t winFlags;           /**< allocation flags of the sample memory */
  int32_t exFlags;             /**< caller's extra flags, stored only */
  int32_t dataBits;            /**< significant bits per sample */
  uint32_t dataWidth;          /**< bytes per sample */
  uint32_t maxSamples;         /**< capacity in samples */
  uint32_t validSamples;       /**< valid samples, counted from the first */
  int32_t eCode;               /**< error code, cleared once delivered */
  void *data;                  /**< first byte of the sample memory */
  TimeDateStamp timeDateStamp; /**< local time stamped by the driver side */
  int32_t extra1;              /**< first caller value */
  int32_t extra2;              /**< second caller value */
  uint32_t bufferSize;         /**< bytes of sample memory */
};

/**
 * Storage of a list's recursive lock: a pthread_mutex_t on POSIX systems, a
 * CRITICAL_SECTION on Windows (declared here field for field, so that this
 * header needs no <windows.h>). Callers never touch it.
 */
#if defined(_WIN32)
typedef struct KzDmLockStorage {
  void *debugInfo;
  int32_t lockCount;
  int32_t recursionCount;
  void *owningThread;
  void *lockSemaphore;
  uintptr_t spinCount;
} KzDmLockStorage;
#else
typedef pthread_mutex_t KzDmLockStorage;
#endif

/** The record behind a ListHandle. Read it through the functions below. */
struct ListRecord {
  uint32_t recordSize;       /**< sizeof(struct ListRecord); 0 once released */
  struct ListRecord *self;   /**< equal to the handle while the list lives */
  struct ListRecord *next;   /**< next (older) list of the registry */
  int32_t userValue;         /**< value given at creation, stored only */
  struct BufferRecord *head; /**< first queued buffer, null when empty */
  struct BufferRecord *tail; /**< last queued buffer, null when empty */
  uint32_t count;            /**< number of queued buffers */
  uint16_t idAtom1;          /**< key of the first identifier, 0 if none */
  uint16_t idAtom2;          /**< key of the second identifier, 0 if none */
  /** Storage of the list's recursive lock. On POSIX systems the library
   *  places a lock of its own here: it is not a pthread mutex. */
  KzDmLockStorage lock;
};

/** Walk callbacks: return non-zero to continue, 0 to end the walk. */
typedef int32_t(KZ_CALL *ListEnumProc)(ListHandle list, uintptr_t userValue);
typedef int32_t(KZ_CALL *BufferEnumProc)(BufferHandle buffer, uintptr_t userValue);

/* ---- Buffer allocation and release (application side) ------------------ */

/** Allocate samples x width bytes of sample memory with allocFlags; the new
 *  buffer is in application custody. 200, 201 (also when samples x width does
 *  not fit in 32 bits), 219 (null buffer address). */
KZ_API DmStatus KZ_CALL kzDmCallocBuffer(uint32_t allocFlags, int32_t exFlags, uint32_t samples,
                                         uint32_t width, BufferHandle *buffer);
/** kzDmCallocBuffer with one-byte samples: bytes samples, none valid yet.
 *  Writes *buffer on success. 200, 201, 219. */
KZ_API DmStatus KZ_CALL kzDmMallocBuffer(uint32_t allocFlags, int32_t exFlags, uint32_t bytes,
                                         BufferHandle *buffer);
/** kzDmCallocBuffer with two-byte samples, every sample counted as valid.
 *  Writes *buffer on success. 200, 201, 219. */
KZ_API DmStatus KZ_CALL kzDmAllocBuffer(uint32_t allocFlags, uint32_t samples,
                                        BufferHandle *buffer);
/** Called exactly once when a buffer made by kzDmWrapBuffer is freed, after
 *  its record is cleared (a check of its handle fails from then on) and
 *  after every lock of the library is released: it may call the library. It
 *  gets the memory, the bytes and the context given to kzDmWrapBuffer. A
 *  buffer never freed (one still alive when the library is unloaded) never
 *  calls it. */
typedef void(KZ_CALL *BufferReleaseProc)(void *memory, uint32_t bytes, uintptr_t context);

/** Make a buffer over bytes bytes of the caller's memory, in application
 *  custody: dataWidth = width, dataBits = width x 8, maxSamples = bytes /
 *  width, no sample valid, data = memory, bufferSize = bytes; the rest as a
 *  fresh allocation leaves it. The memory must stay valid until release
 *  (may be null) is called with memory, bytes and context as
 *  kzDmFreeBuffer frees the buffer; nothing is called when release is null.
 *  The memory must be aligned to the largest power of two that divides the
 *  width, up to 8. It is not counted in the memory statistics' sampleBytes,
 *  and it can be neither resized nor reallocated (207). Writes *buffer on
 *  success. 200, 208 (width 0), 219 (null buffer address, memory null with
 *  bytes above 0, misaligned memory, or a range past the end of the
 *  address space); a refused call calls nothing. */
KZ_API DmStatus KZ_CALL kzDmWrapBuffer(void *memory, uint32_t bytes, uint32_t width,
                                       BufferReleaseProc release, uintptr_t context,
                                       BufferHandle *buffer);
/** Release a buffer held by the application, its record cleared so that the
 *  handle fails every later check. 202, 205 (queued or in the driver). */
KZ_API DmStatus KZ_CALL kzDmFreeBuffer(BufferHandle buffer);
/** Kept for callers of the old interface: the sample memory never moves, so
 *  these four check nothing, change nothing and always return DM_OK. */
KZ_API DmStatus KZ_CALL kzDmLockBuffer(BufferHandle buffer);
KZ_API DmStatus KZ_CALL kzDmUnlockBuffer(BufferHandle buffer);
KZ_API DmStatus KZ_CALL kzDmLockBufferEx(BufferHandle buffer, int32_t value);
KZ_API DmStatus KZ_CALL kzDmUnlockBufferEx(BufferHandle buffer, int32_t value);

/* ---- Resizing (application side, application custody only) ------------- */

/** Give *buffer a new capacity, width and flags, keeping its handle and, as
 *  far as it fits, its samples (none into a fresh block under DM_ZEROINIT).
 *  The record is set up as a fresh allocation, extra1 and extra2 kept; the
 *  sample address may change. Writes the same handle back to *buffer on
 *  success. 202, 205, 207 (also on a 32-bit overflow of samples x width, and
 *  for a buffer over caller memory; the buffer is then unchanged), 219 (null
 *  buffer address). */
KZ_API DmStatus KZ_CALL kzDmReCallocBuffer(uint32_t allocFlags, int32_t exFlags, uint32_t samples,
                                           uint32_t width, BufferHandle *buffer);
/** kzDmReCallocBuffer with one-byte samples. 202, 205, 207, 219. */
KZ_API DmStatus KZ_CALL kzDmReMallocBuffer(uint32_t allocFlags, int32_t exFlags, uint32_t bytes,
                                           BufferHandle *buffer);
/** kzDmReCallocBuffer with two-byte samples, every sample counted as valid.
 *  202, 205, 207, 219. */
KZ_API DmStatus KZ_CALL kzDmReAllocBuffer(uint32_t allocFlags, uint32_t samples,
                                          BufferHandle *buffer);

/* ---- Attributes: each reader returns 202 or 219 (null storage) ---------- */
/* The readers act in any custody and write one field to the storage given. */

/** Significant bits per sample: width x 8 from allocation, or as the driver set it. */
KZ_API DmStatus KZ_CALL kzDmGetDataBits(BufferHandle buffer, int32_t *bits);
/** Bytes per sample. */
KZ_API DmStatus KZ_CALL kzDmGetDataWidth(BufferHandle buffer, uint32_t *width);
/** Capacity in samples. */
KZ_API DmStatus KZ_CALL kzDmGetMaxSamples(BufferHandle buffer, uint32_t *samples);
/** Valid samples, counted from the first; never above the capacity. */
KZ_API DmStatus KZ_CALL kzDmGetValidSamples(BufferHandle buffer, uint32_t *samples);
/** Address of the sample memory; valid until the buffer is resized or freed. */
KZ_API DmStatus KZ_CALL kzDmGetBufferPtr(BufferHandle buffer, void **data);
/** Bytes of sample memory. */
KZ_API DmStatus KZ_CALL kzDmGetBufferSize(BufferHandle buffer, uint32_t *bytes);
/** Deliver the error code, then clear it: each code is delivered once. */
KZ_API DmStatus KZ_CALL kzDmGetBufferECode(BufferHandle buffer, int32_t *code);
/** The stamp set by drvDmSetCurrentTDS; all zero until then and after a resize. */
KZ_API DmStatus KZ_CALL kzDmGetTimeDateStamp(BufferHandle buffer, TimeDateStamp *stamp);
/** Both caller values; 219 when either address is null (neither written). */
KZ_API DmStatus KZ_CALL kzDmGetExtraBytes(BufferHandle buffer, int32_t *extra1, int32_t *extra2);
/** Set the width (1 to 8); the capacity becomes bufferSize / width and the
 *  valid count 0. 202, 208, 205 (queued). */
KZ_API DmStatus KZ_CALL kzDmSetDataWidth(BufferHandle buffer, uint32_t width);
/** Set the valid-sample count, in application or driver custody; sample
 *  data is not touched. 202, 205 (queued), 218 (above the capacity). */
KZ_API DmStatus KZ_CALL kzDmSetValidSamples(BufferHandle buffer, uint32_t samples);
/** Store two caller values, bit for bit, in any custody; the library gives
 *  them no meaning, and resizing keeps them. 202. */
KZ_API DmStatus KZ_CALL kzDmSetExtraBytes(BufferHandle buffer, int32_t extra1, int32_t extra2);

/* ---- Copying (any custody) ---------------------------------------------- */
/* A null caller address is refused with 219 only when there is something to
 * copy; a copy of 0 bytes accepts it. */

/** Copy the whole sample memory (bufferSize bytes) out. 202, 219. */
KZ_API DmStatus KZ_CALL kzDmCopyBuffer(BufferHandle buffer, void *destination);
/** Copy up to samples valid samples out (dataWidth bytes each). 202, 219. */
KZ_API DmStatus KZ_CALL kzDmCopyFromBuffer(BufferHandle buffer, void *destination,
                                           uint32_t samples);
/** Copy up to maxSamples samples in and set the valid count to match (left
 *  as it was on a queued buffer). 202, 219. */
KZ_API DmStatus KZ_CALL kzDmCopyToBuffer(BufferHandle buffer, const void *source, uint32_t samples);

/* ---- Driver-side stamping (any custody) -------------------------------- */

/** Store the significant bits per sample as given, no range test. 202. */
KZ_API DmStatus KZ_CALL drvDmSetDataBits(BufferHandle buffer, int32_t bits);
/** Stamp the buffer with the current local date and time, to the second.
 *  202; 207 when the local time cannot be read (the stamp is left as it was). */
KZ_API DmStatus KZ_CALL drvDmSetCurrentTDS(BufferHandle buffer);

/* ---- Lists and the list registry --------------------------------------- */

/** Create an empty list at the front of the registry and write its handle
 *  to *list; id1 and id2 may be null (absent), userValue is stored only.
 *  209, 219. */
KZ_API DmStatus KZ_CALL kzDmCreateList(ListHandle *list, int32_t userValue, const char *id1,
                                       const char *id2);
/** Release an empty list. A call on the list racing the release either
 *  comes before it (an append that does makes it return 211, nothing
 *  changed) or returns 210 having changed nothing; the release waits for
 *  the calls inside the list. No use of the handle after the release has
 *  returned. 210 (also for a list not in the registry), 211. */
KZ_API DmStatus KZ_CALL kzDmFreeList(ListHandle list);
/** Call proc for every live list, newest first, until it returns 0. Holds
 *  the registry lock for the walk: callbacks may create lists (not visited)
 *  and release any list; other threads' creations and releases wait. Always
 *  DM_OK; a null proc makes no call. */
KZ_API DmStatus KZ_CALL kzDmEnumLists(ListEnumProc proc, uintptr_t userValue);
/** Read the identifiers back, each cut to its buffer's size and terminated;
 *  an absent one reads as "". A null buffer or a size below 1 is skipped. 210. */
KZ_API DmStatus KZ_CALL kzDmGetListIds(ListHandle list, char *id1, int32_t size1, char *id2,
                                       int32_t size2);

/* ---- Queues and custody ------------------------------------------------- */

/** Append a buffer that the application holds at the list's tail; its
 *  custody becomes the list. 210, 202, 205 (not in application custody). */
KZ_API DmStatus KZ_CALL kzDmPutBufferToList(ListHandle list, BufferHandle buffer);
/** Append a buffer that the driver holds at the list's tail. 210, 202, 205
 *  (not in driver custody). */
KZ_API DmStatus KZ_CALL drvDmPutBufferToListForDriver(ListHandle list, BufferHandle buffer);
/** Take the head into application custody and write it to *buffer; null
 *  from an empty list, which is no failure. 210, 219 (nothing taken). */
KZ_API DmStatus KZ_CALL kzDmGetBufferFromList(ListHandle list, BufferHandle *buffer);
/** Take the head into driver custody and write it to *buffer; null from an
 *  empty list. 210, 219 (nothing taken). */
KZ_API DmStatus KZ_CALL drvDmGetBufferFromListForDriver(ListHandle list, BufferHandle *buffer);
/** Write the head, or null, without taking it; no lock, so it may be out of
 *  date at once. 210, 219. */
KZ_API DmStatus KZ_CALL kzDmPeekBufferFromList(ListHandle list, BufferHandle *buffer);
/** Write the number of queued buffers; a snapshot taken without the lock.
 *  210, 219. */
KZ_API DmStatus KZ_CALL kzDmGetListCount(ListHandle list, uint32_t *count);
/** Call proc for every queued buffer, head first, until it returns 0. No
 *  lock: other threads must not append to or take from the list meanwhile.
 *  A null proc makes no call. 210. */
KZ_API DmStatus KZ_CALL kzDmEnumBuffers(ListHandle list, BufferEnumProc proc, uintptr_t userValue);
/** Write the buffer's custody: 0, its list, or (ListHandle)DM_IN_DRIVER. 202, 219. */
KZ_API DmStatus KZ_CALL kzDmGetListHandle(BufferHandle buffer, ListHandle *owner);

/* ---- Waiting for a buffer (an extension beyond the queue functions) ----- */
/* A thread that finds a list empty can sleep until a buffer arrives instead
 * of polling: the two waiting takes sleep in the kernel, and the event
 * descriptor lets an event loop (poll, epoll, select) watch the list. Each
 * append wakes one waiting thread, so waiters on one list get different
 * buffers, in the list's order. A list released while threads wait on it
 * wakes them all, and each returns DM_ERR_BAD_LIST; a release must still not
 * race with a call that has not yet begun to wait, as for every function.
 * The waiting state and the descriptor are released with the list. */

/** Timeout of the waiting takes that never runs out. */
#define DM_WAIT_FOREVER 0xFFFFFFFFu

/** Take the head into application custody as kzDmGetBufferFromList does,
 *  waiting up to timeoutMs milliseconds (DM_WAIT_FOREVER: without limit) for
 *  a buffer to arrive. DM_OK with *buffer null when the time passes with the
 *  list still empty, no sooner than timeoutMs; a timeout of 0 is a plain
 *  take. 210 (also when the list is released during the wait), 219 (nothing
 *  taken), 209 (no memory for the waiting state). */
KZ_API DmStatus KZ_CALL kzDmWaitBufferFromList(ListHandle list, uint32_t timeoutMs,
                                               BufferHandle *buffer);
/** The driver's form: as drvDmGetBufferFromListForDriver (the buffer goes
 *  into driver custody), waiting as above. 210, 219, 209. */
KZ_API DmStatus KZ_CALL drvDmWaitBufferFromListForDriver(ListHandle list, uint32_t timeoutMs,
                                                         BufferHandle *buffer);
/** Write the list's event descriptor to *fd: a descriptor owned by the
 *  library that polls readable exactly while the list holds a buffer. The
 *  same descriptor on every call; closed when the list is released, so stop
 *  watching it first (its number may be reused at once). Never read, write
 *  or close it. Nonblocking, not inherited across exec. 210, 219, 209 (no
 *  descriptor could be opened; nothing written). On Windows *fd is the value
 *  of a handle of a manual-reset event object, signalled exactly while the
 *  list holds a buffer: wait for (HANDLE)(intptr_t)*fd with
 *  WaitForSingleObject or WaitForMultipleObjects, never set, reset or close
 *  it. */
KZ_API DmStatus KZ_CALL kzDmGetListEventFd(ListHandle list, int32_t *fd);

/* ---- Statistics (an extension beyond the waiting functions) ------------- */
/* Each statistics struct begins with structSize, set by the caller to the
 * sizeof of the struct as it was compiled against: a call fills the fields
 * that both that size and this library know, and leaves the rest (and
 * structSize itself) untouched, so a program built against an older or a
 * later header works with this library. A structSize smaller than the first
 * version of the struct is refused with 219. */

/** A list's counters, since its creation or the last reset. */
typedef struct KzDmListStats {
  uint32_t structSize;  /**< set by the caller: sizeof(KzDmListStats) as it was compiled against */
  uint32_t count;       /**< buffers queued now */
  uint32_t peakCount;   /**< most buffers queued at once since creation or the last reset */
  uint32_t waiting;     /**< threads waiting on the list now */
  uint64_t appended[2]; /**< appends: [0] application side, [1] driver side */
  uint64_t taken[2];    /**< takes that returned a buffer, by side */
  uint64_t foundEmpty[2]; /**< takes that returned null (plain, or waiting ones whose time ran out),
                             by side */
  uint64_t waits;         /**< waiting takes that had to sleep */
} KzDmListStats;

/** Write the list's statistics to *stats (as far as stats->structSize
 *  reaches). A non-zero reset then zeroes the counters and sets peakCount
 *  to count, together with the read: no operation is counted in neither or
 *  both. Every field but foundEmpty is one moment's state; foundEmpty
 *  counts every empty take that returned before the call (one that runs
 *  meanwhile may or may not be in it). 210, 219 (null stats, or structSize
 *  below the first version's). */
KZ_API DmStatus KZ_CALL kzDmGetListStats(ListHandle list, KzDmListStats *stats, int32_t reset);

/** What the library's records and sample memory take. */
typedef struct KzDmMemoryStats {
  uint32_t structSize;          /**< set by the caller, as above */
  uint32_t reserved;            /**< written as 0 */
  uint64_t liveBuffers;         /**< buffers allocated and not yet released */
  uint64_t liveLists;           /**< lists created and not yet released */
  uint64_t sampleBytes;         /**< bytes of sample memory of the live buffers */
  uint64_t recordBytesReserved; /**< address space of the record pools */
  uint64_t recordBytesResident; /**< of it, backed by memory */
} KzDmMemoryStats;

/** Write the library's memory statistics to *stats (as far as
 *  stats->structSize reaches). Exact whenever no other thread allocates,
 *  resizes or releases meanwhile; during such calls each figure may read
 *  low by the operations in flight, never below 0 and never above what was
 *  live during the call. 219 (null stats, or structSize below the first
 *  version's). */
KZ_API DmStatus KZ_CALL kzDmGetMemoryStats(KzDmMemoryStats *stats);

/* ---- Texts -------------------------------------------------------------- */

/** Copy the version text ("V2.00.01") into text, which holds 30 characters;
 *  a null text is not written. Always DM_OK. */
KZ_API DmStatus KZ_CALL kzDmGetVersion(char *text);
/** Write a text for code into text (size characters with the terminating
 *  zero) and return text; null when text is null, size is 0 or the buffer
 *  cannot be written. */
KZ_API char *KZ_CALL kzDmGetErrorString(uint32_t code, char *text, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* KZMEM32_H */
