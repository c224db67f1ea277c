/*
 * kzmem32-share: buffers shared between the processes of one machine, handed
 * over without copying a sample, with custody that survives any process's
 * death.
 *
 * A process creates a named segment: a fixed number of buffers of a fixed
 * size and a few named lists. Others attach to it by name. A process takes a
 * free buffer of the segment as an ordinary local BufferHandle over the
 * shared samples (kzShareAllocBuffer), fills it and puts it on one of the
 * segment's lists (kzSharePut); another process takes it from that list
 * (kzShareTake) as a local BufferHandle over the same memory, reads it, and
 * puts it on another list or gives it back to the segment with
 * kzDmFreeBuffer. The facts of a buffer (width, significant bits, valid
 * count, stamp, error code, the two caller values) travel with it.
 *
 * Conventions (those of kzmem32.h, and these):
 *  1. Every function but kzShareStatusText and kzShareVersion returns a
 *     DmStatus: DM_OK (0), a code of the core (202, 205, 219, ...) passed on
 *     as the core returned it, or one of the KZ_SHARE_ERR_ codes below (400
 *     and up).
 *  2. A refused call changes nothing and writes no caller storage. Handles
 *     are checked first, in argument order. A KzShareSegment is acted on
 *     only while it is attached in this process: null, a detached segment,
 *     any other value gives KZ_SHARE_ERR_BAD_SEGMENT; a segment inherited
 *     by a fork child gives KZ_SHARE_ERR_NOT_ATTACHED in the child.
 *  3. Custody: each buffer of a segment is at every moment in exactly one
 *     place: free, on one of the segment's lists, or held by one attached
 *     process. A process holds the buffers it took or allocated as local
 *     buffers in application custody (the core's rules apply to them: they
 *     may go on local lists, to the driver side, back and forth), until it
 *     puts them on a shared list or frees them. A resize of a shared buffer
 *     is refused by the core (207): its memory is the segment's.
 *  4. A process that dies holding buffers loses them: within 100 ms of its
 *     death every one goes back to the free set, or to the reclaim list
 *     named at creation. Each attached process runs one thread of this
 *     library per segment that watches the others; no daemon runs.
 *  5. The segment is untrusted input: whatever another process writes into
 *     it may spoil samples and facts, but never makes this one read or write
 *     outside the segment, crash, or wait past its timeout. A take checks
 *     the facts it copies (width 1, 2, 4 or 8; valid count within the
 *     capacity) and refuses a buffer whose facts fail.
 *  6. Threads: any thread may call any function on an attached segment,
 *     except that kzShareDetach must not run while another call on the same
 *     segment does. Nothing is logged and no exception crosses the
 *     interface. Linux only.
 */
#ifndef KZMEM32_SHARE_H
#define KZMEM32_SHARE_H

#include <stddef.h>
#include <stdint.h>

#include "kzmem32.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define KZ_SHARE_API __attribute__((visibility("default")))
#else
#define KZ_SHARE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The share library's status codes, written once: name, number, meaning. */
#define KZ_SHARE_STATUS_MAP(X)                                                                   \
  X(KZ_SHARE_ERR_BAD_SEGMENT, 400, "not a valid segment handle")                                 \
  X(KZ_SHARE_ERR_BAD_OPTION, 401, "an option or argument is outside its range")                  \
  X(KZ_SHARE_ERR_BAD_NAME, 402, "the segment name is not valid")                                 \
  X(KZ_SHARE_ERR_EXISTS, 403, "a live segment holds the name")                                   \
  X(KZ_SHARE_ERR_NOT_FOUND, 404, "no segment has the name")                                      \
  X(KZ_SHARE_ERR_VERSION, 405, "the segment is of another layout version or shape")              \
  X(KZ_SHARE_ERR_CORRUPT, 406, "the segment's contents are not consistent")                      \
  X(KZ_SHARE_ERR_TIMEOUT, 407, "the time passed before the call could complete")                 \
  X(KZ_SHARE_ERR_NOT_ATTACHED, 408, "the process is not attached to the segment (a fork child)") \
  X(KZ_SHARE_ERR_BAD_LIST, 409, "the segment has no such list")                                  \
  X(KZ_SHARE_ERR_FOREIGN_BUFFER, 410, "the buffer is not one of the segment's")                  \
  X(KZ_SHARE_ERR_FULL, 411, "the segment's process table is full")                               \
  X(KZ_SHARE_ERR_IN_USE, 412, "this process still holds buffers of the segment")                 \
  X(KZ_SHARE_ERR_PERMISSION, 413, "the segment may not be opened by this user")                  \
  X(KZ_SHARE_ERR_NO_SPACE, 414, "the system has no room for the segment")                        \
  X(KZ_SHARE_ERR_BUSY, 415, "the segment is being created or taken over")                        \
  X(KZ_SHARE_ERR_NAMESPACE, 416, "the segment belongs to another PID namespace")                 \
  X(KZ_SHARE_ERR_WIDTH, 417, "shared buffers have sample widths 1, 2, 4 and 8 only")             \
  X(KZ_SHARE_ERR_NO_MEMORY, 418, "memory could not be allocated")                                \
  X(KZ_SHARE_ERR_SYSTEM, 419, "a system call failed")

#define KZ_SHARE_STATUS_ENUM_(name, number, meaning) name = (number),
enum { KZ_SHARE_STATUS_MAP(KZ_SHARE_STATUS_ENUM_) };
#undef KZ_SHARE_STATUS_ENUM_

/** Limits of layout version 1. */
#define KZ_SHARE_MAX_BUFFERS 65536u           /**< buffers of one segment */
#define KZ_SHARE_MAX_BUFFER_BYTES 0x40000000u /**< 1 GiB of samples per buffer */
#define KZ_SHARE_MAX_LISTS 16u                /**< named lists of one segment */
#define KZ_SHARE_MAX_PROCESSES 64u            /**< processes attached at once */
#define KZ_SHARE_NAME_MAX 63u                 /**< characters of a segment name */
#define KZ_SHARE_LIST_NAME_MAX 31u            /**< characters of a list name */

/** No list: KzShareOptions.reclaimList when dead holders' buffers go free. */
#define KZ_SHARE_NO_LIST 0xFFFFFFFFu
/** The free set, where a list index is asked for (kzShareGetListStats). */
#define KZ_SHARE_FREE_LIST 0xFFFFFFFEu

/** Segment modes: the owner alone, or the owner and the file's group. */
#define KZ_SHARE_MODE_OWNER 0600u
#define KZ_SHARE_MODE_GROUP 0660u

/**
 * The shape of a segment. Fill it with kzShareInitOptions, then change what
 * differs; structSize lets later versions add fields at the end.
 */
typedef struct KzShareOptions {
  uint32_t structSize;          /**< sizeof(KzShareOptions) */
  uint32_t bufferCount;         /**< buffers, 1 to KZ_SHARE_MAX_BUFFERS (default 16) */
  uint32_t bufferBytes;         /**< sample bytes of each, 8 to KZ_SHARE_MAX_BUFFER_BYTES
                                     (default 1 MiB) */
  uint32_t listCount;           /**< named lists, 1 to KZ_SHARE_MAX_LISTS (default 1) */
  const char *const *listNames; /**< listCount distinct names of 1 to
                                     KZ_SHARE_LIST_NAME_MAX printable characters;
                                     null: "0", "1", ... */
  uint32_t mode;                /**< KZ_SHARE_MODE_OWNER (default) or KZ_SHARE_MODE_GROUP */
  uint32_t reclaimList;         /**< where a dead holder's buffers go: a list
                                     index, or KZ_SHARE_NO_LIST (default): free */
} KzShareOptions;

/** What a segment is, as kzShareGetInfo writes it. */
typedef struct KzShareInfo {
  uint32_t structSize;   /**< set by the caller: sizeof(KzShareInfo) as compiled against */
  uint32_t version;      /**< layout version of the segment */
  uint32_t bufferCount;  /**< buffers */
  uint32_t bufferBytes;  /**< sample bytes of each */
  uint32_t listCount;    /**< named lists */
  uint32_t reclaimList;  /**< reclaim list index, or KZ_SHARE_NO_LIST */
  uint32_t attached;     /**< processes attached now, this one included */
  uint32_t heldHere;     /**< buffers this process holds now */
  uint64_t segmentBytes; /**< bytes of the segment's file */
} KzShareInfo;

/** Places of a buffer, as kzShareEnumBuffers names them. */
#define KZ_SHARE_PLACE_FREE 0u /**< in the free set */
#define KZ_SHARE_PLACE_LIST 1u /**< on a list of the segment */
#define KZ_SHARE_PLACE_HELD                              \
  2u /**< held by an attached process (or one that died, \
          until its buffers are reclaimed) */
#define KZ_SHARE_PLACE_DAMAGED                       \
  3u /**< a state word no process could have written \
          (a hostile writer's): the watching         \
          threads give such a buffer back */

/** One buffer's place. */
typedef struct KzShareBufferPlace {
  uint32_t index;     /**< the buffer's number in the segment, from 0 */
  uint32_t place;     /**< KZ_SHARE_PLACE_... */
  uint32_t list;      /**< the list (PLACE_LIST), else KZ_SHARE_NO_LIST */
  uint32_t reclaimed; /**< 1 when it went free or to the reclaim list from a
                           holder that died, until it is taken again */
  int32_t pid;        /**< the holder's process id (PLACE_HELD), else 0 */
  uint32_t reserved;  /**< 0 */
  uint64_t startTime; /**< the holder's start time in clock ticks after boot
                           (field 22 of /proc/PID/stat): with pid, an identity
                           that a reused process id does not fake */
  uint64_t ticket;    /**< order of arrival on its list or the free set */
} KzShareBufferPlace;

/** Enumeration callback: return non-zero to continue, 0 to end the walk. */
typedef int32_t(KZ_CALL *KzShareEnumProc)(const KzShareBufferPlace *place, uintptr_t userValue);

typedef struct KzShareSegment KzShareSegment;

/** Fill *options with the defaults: 16 buffers of 1 MiB, one list named "0",
 *  mode 0600, no reclaim list. 219. */
KZ_SHARE_API DmStatus KZ_CALL kzShareInitOptions(KzShareOptions *options);

/** Create the segment name ("/name" or "name": 1 to KZ_SHARE_NAME_MAX
 *  characters of letters, digits, '.', '_' and '-' after the optional '/')
 *  with the shape of options, every buffer free, and attach to it. A name
 *  whose segment has no live process left (all died, or all detached) is
 *  taken over and made anew. Writes *segment. 219, 401, 402, 403 (a live
 *  segment holds the name), 413, 414 (no room in the system's shared
 *  memory), 415, 418, 419. */
KZ_SHARE_API DmStatus KZ_CALL kzShareCreate(const char *name, const KzShareOptions *options,
                                            KzShareSegment **segment);

/** Attach to the segment name. When expected is not null its bufferCount,
 *  bufferBytes, listCount and list names (null: not compared) must match the
 *  segment's, or 405. A segment whose processes have all died is taken over:
 *  the buffers their holders held go free (or to the reclaim list) first.
 *  Writes *segment. 219, 401, 402, 404, 405 (another layout version, or
 *  another shape than expected), 406 (a header that fails its checks), 411,
 *  413, 415, 416, 418, 419. */
KZ_SHARE_API DmStatus KZ_CALL kzShareAttach(const char *name, const KzShareOptions *expected,
                                            KzShareSegment **segment);

/** Detach: the watching thread ends, the process leaves the segment's table
 *  and the handle is released. The segment and its name stay for the others
 *  (kzShareRemove removes the name). 400, 408, 412 (this process still holds
 *  buffers of the segment: free or put them first; nothing changed). */
KZ_SHARE_API DmStatus KZ_CALL kzShareDetach(KzShareSegment *segment);

/** Remove the name of a segment that no process is attached to. 219, 402,
 *  403 (a process is attached), 404, 413, 419. */
KZ_SHARE_API DmStatus KZ_CALL kzShareRemove(const char *name);

/** Write what the segment is to *info (as far as info->structSize reaches).
 *  400, 408, 219 (null info, or a structSize below the first version's). */
KZ_SHARE_API DmStatus KZ_CALL kzShareGetInfo(KzShareSegment *segment, KzShareInfo *info);

/** Write the index of the list named listName. 400, 408, 219, 409. */
KZ_SHARE_API DmStatus KZ_CALL kzShareFindList(KzShareSegment *segment, const char *listName,
                                              uint32_t *list);

/** Write the name of list, cut to size - 1 characters and terminated.
 *  400, 408, 409, 219 (null text or size 0). */
KZ_SHARE_API DmStatus KZ_CALL kzShareGetListName(KzShareSegment *segment, uint32_t list, char *text,
                                                 uint32_t size);

/** Take a free buffer of the segment, waiting up to timeoutMs
 *  (DM_WAIT_FOREVER: without limit; 0: not at all) for one, as a local
 *  buffer in application custody over the shared samples with width bytes
 *  per sample (1, 2, 4 or 8), its capacity bufferBytes / width, no sample
 *  valid, bits width x 8, stamp, error code and caller values zero. Writes
 *  *buffer. 400, 408, 417, 219, 407 (no buffer came free in time), 406, the
 *  core's 200 (no record for it: the buffer stays free). */
KZ_SHARE_API DmStatus KZ_CALL kzShareAllocBuffer(KzShareSegment *segment, uint32_t width,
                                                 uint32_t timeoutMs, BufferHandle *buffer);

/** Put a buffer of the segment that this process holds in application
 *  custody at the tail of list, with its facts: the local handle is
 *  released (it fails every later check) and the buffer is on the shared
 *  list. The error code is carried as it stands, not consumed. Waits up to
 *  timeoutMs for the list's lock only while another thread or process holds
 *  it (a stopped process, say). 400, 408, 409, 202, 410, 205 (not in application
 *  custody), 417, 407, 406. */
KZ_SHARE_API DmStatus KZ_CALL kzSharePut(KzShareSegment *segment, uint32_t list,
                                         BufferHandle buffer, uint32_t timeoutMs);

/** Take the head of list, waiting up to timeoutMs (DM_WAIT_FOREVER: without
 *  limit; 0: not at all) for one to arrive, as a local buffer in
 *  application custody over the shared samples, its facts copied from the
 *  segment and checked. Each put wakes one waiting taker, whichever process
 *  it is in. Writes *buffer. 400, 408, 409, 219, 407 (the list stayed
 *  empty), 406 (the head's facts failed their checks: that buffer went to
 *  the reclaim list, or free), the core's 200 (no record: the buffer goes
 *  back to the list's head). */
KZ_SHARE_API DmStatus KZ_CALL kzShareTake(KzShareSegment *segment, uint32_t list,
                                          uint32_t timeoutMs, BufferHandle *buffer);

/** Write the segment index of a buffer of the segment that this process
 *  holds. 400, 408, 202, 410, 219. */
KZ_SHARE_API DmStatus KZ_CALL kzShareGetBufferIndex(KzShareSegment *segment, BufferHandle buffer,
                                                    uint32_t *index);

/** Write a list's statistics (the core's KzDmListStats, as far as
 *  stats->structSize reaches; the application side's counters only, the
 *  driver side's stay 0) for list, or for the free set with
 *  KZ_SHARE_FREE_LIST, where an allocation counts as a take and a free as
 *  an append. They count every process's operations. A non-zero reset zeroes
 *  the counters with the read. 400, 408, 409, 219, 407 (the list's lock could
 *  not be had within a second). */
KZ_SHARE_API DmStatus KZ_CALL kzShareGetListStats(KzShareSegment *segment, uint32_t list,
                                                  KzDmListStats *stats, int32_t reset);

/** Call proc with every buffer's place, in index order, until it returns 0.
 *  Each place is read once, without a lock: a buffer that moves meanwhile
 *  is seen in one of its places. A null proc makes no call. 400, 408. */
KZ_SHARE_API DmStatus KZ_CALL kzShareEnumBuffers(KzShareSegment *segment, KzShareEnumProc proc,
                                                 uintptr_t userValue);

/** A text for any status of the share library or the core; never null. */
KZ_SHARE_API const char *KZ_CALL kzShareStatusText(DmStatus status);

/** The library's version text, "1.0.0". */
KZ_SHARE_API const char *KZ_CALL kzShareVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* KZMEM32_SHARE_H */
