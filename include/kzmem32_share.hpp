/*
 * kzmem32-share for C++17 callers: a header-only layer over kzmem32_share.h,
 * in the manner of kzmem32.hpp, whose kz::Buffer it hands out.
 *
 *  - Refused calls throw kz::share::Error, a kz::Error whose name() and
 *    meaning() also know the share library's codes (400 and up): what()
 *    reads "kzShareAttach: KZ_SHARE_ERR_NOT_FOUND (404): no segment has the
 *    name". A refused call changes nothing.
 *  - kz::share::Segment owns one attachment to a segment and is move-only;
 *    it detaches when it goes.
 *  - Ownership follows custody, as for lists: alloc() and take() give a
 *    kz::Buffer that holds a buffer of the segment (the process holds it,
 *    in application custody, over the shared samples); put() consumes the
 *    kz::Buffer (the shared list holds the buffer now, and the local handle
 *    is gone). A kz::Buffer that goes still holding a buffer of the segment
 *    frees it, which gives it back to the segment's free set.
 *  - The Segment must outlive the buffers taken from it: their samples are
 *    the segment's memory. Detaching while this process still holds
 *    buffers is refused (412); a Segment that goes in that state leaves the
 *    segment attached, so that those buffers stay valid, and the process
 *    lets go of it at its exit like of any other. In a fork child every
 *    call on an inherited Segment throws 408, and its destruction leaves
 *    the parent's attachment alone.
 *  - Timeouts are std::chrono durations, rounded up to milliseconds;
 *    kz::waitForever waits without limit. A take or an allocation whose time
 *    passes gives an empty kz::Buffer rather than throwing.
 *  - Threads: as in C, any thread may call any function of an attached
 *    Segment, except that it must not be detached (detach(), reset(),
 *    destruction, assignment) while another thread uses it.
 */
#ifndef KZMEM32_SHARE_HPP
#define KZMEM32_SHARE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kzmem32.hpp"
#include "kzmem32_share.h"

namespace kz {
namespace share {

/** The constant's name of a code of the share library or of the core;
 *  "DM_ERR_UNKNOWN" for a number neither defines. */
inline const char *statusName(DmStatus code) noexcept {
  switch (code) {
#define KZ_SHARE_BINDING_NAME_(name, number, meaning) \
  case number:                                        \
    return #name;
    KZ_SHARE_STATUS_MAP(KZ_SHARE_BINDING_NAME_)
#undef KZ_SHARE_BINDING_NAME_
    default:
      return kz::statusName(code);
  }
}

/** What a code of the share library or of the core means; empty for an
 *  unknown number. */
inline const char *statusMeaning(DmStatus code) noexcept {
  switch (code) {
#define KZ_SHARE_BINDING_MEANING_(name, number, meaning) \
  case number:                                           \
    return meaning;
    KZ_SHARE_STATUS_MAP(KZ_SHARE_BINDING_MEANING_)
#undef KZ_SHARE_BINDING_MEANING_
    default:
      return kz::statusMeaning(code);
  }
}

/** A call the share library refused; caught as a kz::Error too. */
class Error : public kz::Error {
 public:
  Error(DmStatus code, const char *operation)
      : kz::Error(code, operation, std::string(), share::statusName(code),
                  share::statusMeaning(code)) {}
};

/** Throw kz::share::Error unless status is DM_OK. */
inline void check(DmStatus status, const char *operation) {
  if (status != DM_OK) throw Error(status, operation);
}

/** The share library's version text, "1.0.0". */
inline std::string version() { return kzShareVersion(); }

/** No list: where a dead holder's buffers go when they go free. */
inline constexpr uint32_t noList = KZ_SHARE_NO_LIST;
/** The free set, where stats() asks for a list. */
inline constexpr uint32_t freeList = KZ_SHARE_FREE_LIST;
/** How long a put waits by default for a list's lock that another process
 *  holds (one stopped while it held it, say). */
inline constexpr std::chrono::milliseconds lockWait{1000};

/** The shape of a new segment, or the shape an attach expects. */
struct Options {
  uint32_t bufferCount = 16;
  uint32_t bufferBytes = 1u << 20;
  /** The lists' names, in index order; as many lists as names. */
  std::vector<std::string> lists{"0"};
  /** KZ_SHARE_MODE_OWNER, or KZ_SHARE_MODE_GROUP for the file's group too. */
  uint32_t mode = KZ_SHARE_MODE_OWNER;
  /** Where a dead holder's buffers go: a list index, or noList (free). */
  uint32_t reclaimList = noList;
};

/** What a segment is (kzShareGetInfo). */
struct Info {
  uint32_t version = 0, bufferCount = 0, bufferBytes = 0, listCount = 0;
  uint32_t reclaimList = noList;
  uint32_t attached = 0;  // processes attached now, this one included
  uint32_t heldHere = 0;  // buffers this process holds now
  uint64_t segmentBytes = 0;
};

/** Where a buffer of the segment is. */
enum class Place : uint32_t {
  free = KZ_SHARE_PLACE_FREE,
  list = KZ_SHARE_PLACE_LIST,
  held = KZ_SHARE_PLACE_HELD,
  damaged = KZ_SHARE_PLACE_DAMAGED,
};

/** One buffer's place, as forEachBuffer() and places() give it. */
struct BufferPlace {
  BufferPlace() noexcept = default;
  explicit BufferPlace(const KzShareBufferPlace *raw) noexcept
      : index(raw->index),
        place(static_cast<Place>(raw->place)),
        list(raw->list),
        reclaimed(raw->reclaimed != 0),
        pid(raw->pid),
        startTime(raw->startTime),
        ticket(raw->ticket) {}

  uint32_t index = 0;
  Place place = Place::free;
  uint32_t list = noList;  // the list (Place::list), else noList
  bool reclaimed = false;  // came back from a holder that died
  int32_t pid = 0;         // the holder (Place::held), else 0
  uint64_t startTime = 0;  // with pid, the holder's identity
  uint64_t ticket = 0;     // order of arrival on its list or the free set
};

namespace detail {

// The C shape of options; the names' pointers point into options, which
// must outlive the call the result is passed to.
struct CShape {
  KzShareOptions raw{};
  std::vector<const char *> names;

  CShape(const Options &options, const char *operation) {
    check(kzShareInitOptions(&raw), operation);
    raw.bufferCount = options.bufferCount;
    raw.bufferBytes = options.bufferBytes;
    names.reserve(options.lists.size());
    for (const std::string &name : options.lists) names.push_back(name.c_str());
    raw.listCount = static_cast<uint32_t>(names.size());
    raw.listNames = names.empty() ? nullptr : names.data();
    raw.mode = options.mode;
    raw.reclaimList = options.reclaimList;
  }
};

}  // namespace detail

/** One attachment of this process to a segment. Move-only. */
class Segment {
 public:
  Segment() noexcept = default;
  Segment(const Segment &) = delete;
  Segment &operator=(const Segment &) = delete;
  Segment(Segment &&other) noexcept : handle_(other.release()) {}
  Segment &operator=(Segment &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  ~Segment() { reset(); }

  /** Create the segment name with options' shape, every buffer free, and
   *  attach to it (a name whose processes are all gone is taken over).
   *  Throws 401, 402, 403 (a live segment holds the name), 413, 414, ... */
  static Segment create(const std::string &name, const Options &options = Options()) {
    const detail::CShape shape(options, "kzShareCreate");
    KzShareSegment *handle = nullptr;
    check(kzShareCreate(name.c_str(), &shape.raw, &handle), "kzShareCreate");
    return Segment(handle);
  }
  /** Attach to the segment name, whatever its shape. Throws 404, 405
   *  (another layout version), 406, 411, 413, ... */
  static Segment attach(const std::string &name) {
    KzShareSegment *handle = nullptr;
    check(kzShareAttach(name.c_str(), nullptr, &handle), "kzShareAttach");
    return Segment(handle);
  }
  /** Attach, requiring expected's buffer count and size and list names
   *  (its mode and reclaim list are not compared): 405 when they differ. */
  static Segment attach(const std::string &name, const Options &expected) {
    const detail::CShape shape(expected, "kzShareAttach");
    KzShareSegment *handle = nullptr;
    check(kzShareAttach(name.c_str(), &shape.raw, &handle), "kzShareAttach");
    return Segment(handle);
  }
  /** Take ownership of a segment attached through the C interface. */
  static Segment adopt(KzShareSegment *handle) noexcept { return Segment(handle); }

  /** Remove the name of a segment no process is attached to: 403 while one
   *  is, 404 when no segment has it. */
  static void remove(const std::string &name) {
    check(kzShareRemove(name.c_str()), "kzShareRemove");
  }

  KzShareSegment *get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  /** Give up ownership: the handle is returned, this object is empty and
   *  the segment stays attached. */
  KzShareSegment *release() noexcept { return std::exchange(handle_, nullptr); }

  /** Detach now, or throw: 412 while this process holds buffers of the
   *  segment (free or put them first), 408 in a fork child. On a refusal
   *  this object still owns the attachment. */
  void detach() {
    check(kzShareDetach(handle_), "kzShareDetach");
    handle_ = nullptr;
  }

  /** Detach and empty this object; the destructor and assignment do the
   *  same. Should buffers of the segment still be held here, the segment
   *  stays attached (their samples are its memory) and only this object
   *  lets go; in a fork child nothing of the parent's is touched. */
  void reset() noexcept {
    KzShareSegment *handle = release();
    if (handle != nullptr) (void)kzShareDetach(handle);
  }

  Info info() const {
    KzShareInfo raw{};
    raw.structSize = sizeof raw;
    check(kzShareGetInfo(handle_, &raw), "kzShareGetInfo");
    Info info;
    info.version = raw.version;
    info.bufferCount = raw.bufferCount;
    info.bufferBytes = raw.bufferBytes;
    info.listCount = raw.listCount;
    info.reclaimList = raw.reclaimList;
    info.attached = raw.attached;
    info.heldHere = raw.heldHere;
    info.segmentBytes = raw.segmentBytes;
    return info;
  }

  /** The index of the list named name; 409 when the segment has none. */
  uint32_t list(const std::string &name) const {
    uint32_t index = 0;
    check(kzShareFindList(handle_, name.c_str(), &index), "kzShareFindList");
    return index;
  }
  /** The name of list; 409 for an index the segment has no list at. */
  std::string listName(uint32_t list) const {
    char text[KZ_SHARE_LIST_NAME_MAX + 1] = {};
    check(kzShareGetListName(handle_, list, text, sizeof text), "kzShareGetListName");
    return std::string(text);
  }

  /** A free buffer of the segment with width-byte samples (1, 2, 4 or 8,
   *  else 417), no sample valid; an empty Buffer when none is free. */
  Buffer alloc(uint32_t width) const { return alloc(width, std::chrono::milliseconds(0)); }
  /** The same, waiting up to timeout for one to come free. */
  template <class Rep, class Period>
  Buffer alloc(uint32_t width, std::chrono::duration<Rep, Period> timeout) const {
    BufferHandle handle = nullptr;
    const DmStatus status =
        kzShareAllocBuffer(handle_, width, kz::detail::timeoutMs(timeout), &handle);
    if (status == KZ_SHARE_ERR_TIMEOUT) return Buffer();
    check(status, "kzShareAllocBuffer");
    return Buffer::adopt(handle);
  }

  /** Put a buffer of the segment that this process holds in application
   *  custody at the tail of list, with its facts. The Buffer is consumed
   *  on success; on a refusal (410: not the segment's; 205: queued or the
   *  driver's; 409; 407 when the list's lock stayed held elsewhere for
   *  lockTimeout) it keeps the buffer. */
  template <class Rep = std::chrono::milliseconds::rep, class Period = std::milli>
  void put(uint32_t list, Buffer &&buffer,
           std::chrono::duration<Rep, Period> lockTimeout = lockWait) const {
    check(kzSharePut(handle_, list, buffer.get(), kz::detail::timeoutMs(lockTimeout)),
          "kzSharePut");
    (void)buffer.release();
  }

  /** The head of list, now this process's; an empty Buffer when the list is
   *  empty. */
  Buffer take(uint32_t list) const { return take(list, std::chrono::milliseconds(0)); }
  /** The same, waiting up to timeout for a buffer to arrive; an empty
   *  Buffer when the time passes. Throws 406 when the head's facts failed
   *  their checks (that buffer went to the reclaim list, or free). */
  template <class Rep, class Period>
  Buffer take(uint32_t list, std::chrono::duration<Rep, Period> timeout) const {
    BufferHandle handle = nullptr;
    const DmStatus status = kzShareTake(handle_, list, kz::detail::timeoutMs(timeout), &handle);
    if (status == KZ_SHARE_ERR_TIMEOUT) return Buffer();
    check(status, "kzShareTake");
    return Buffer::adopt(handle);
  }

  /** The segment index of a buffer of the segment held here; 410 for any
   *  other buffer. */
  uint32_t indexOf(const BufferAccess &buffer) const {
    uint32_t index = 0;
    check(kzShareGetBufferIndex(handle_, buffer.get(), &index), "kzShareGetBufferIndex");
    return index;
  }

  /** A list's statistics, counting every process's operations (application
   *  side only), or the free set's with freeList; reset = true starts the
   *  counters again from this read. */
  ListStats stats(uint32_t list, bool reset = false) const {
    KzDmListStats raw{};
    raw.structSize = sizeof raw;
    check(kzShareGetListStats(handle_, list, &raw, reset ? 1 : 0), "kzShareGetListStats");
    ListStats stats;
    stats.count = raw.count;
    stats.peakCount = raw.peakCount;
    stats.waiting = raw.waiting;
    for (std::size_t side = 0; side < 2; ++side) {
      stats.appended[side] = raw.appended[side];
      stats.taken[side] = raw.taken[side];
      stats.foundEmpty[side] = raw.foundEmpty[side];
    }
    stats.waits = raw.waits;
    return stats;
  }

  /** Call fn(const BufferPlace &) for every buffer, in index order; fn
   *  returns bool (false ends the walk) or nothing. Each place is read once
   *  without a lock: a buffer that moves meanwhile is seen in one of its
   *  places. An exception fn throws ends the walk and is rethrown. */
  template <class Fn>
  void forEachBuffer(Fn &&fn) const {
    KzShareSegment *handle = handle_;
    kz::detail::walk<BufferPlace, const KzShareBufferPlace *>(
        [handle](KzShareEnumProc proc, uintptr_t user) {
          return kzShareEnumBuffers(handle, proc, user);
        },
        "kzShareEnumBuffers", fn);
  }
  /** Every buffer's place, in index order. */
  std::vector<BufferPlace> places() const {
    std::vector<BufferPlace> all;
    forEachBuffer([&all](const BufferPlace &place) { all.push_back(place); });
    return all;
  }

 private:
  explicit Segment(KzShareSegment *handle) noexcept : handle_(handle) {}

  KzShareSegment *handle_ = nullptr;
};

}  // namespace share
}  // namespace kz

#endif /* KZMEM32_SHARE_HPP */
