/*
 * kzmem32 for C++17 callers: a header-only layer over the C interface of
 * kzmem32.h. It adds no exported function; everything here is inline and
 * calls the C functions.
 *
 *  - Status codes become exceptions: every refused call throws kz::Error,
 *    which carries the code, its name and the library's text. A refused call
 *    still changes nothing, so an object is as it was when its call throws.
 *  - kz::Buffer and kz::List own a handle and are move-only. Ownership follows
 *    custody: putting a buffer on a list consumes the Buffer object (the list
 *    holds the buffer now), taking one from a list yields a new one. A
 *    destructor releases only what the library lets it release: a buffer in
 *    the application's custody, an empty list. Anything else (a buffer that is
 *    queued or with the driver, a list that still holds buffers) is left
 *    alone, never thrown about.
 *  - kz::BufferRef and kz::ListRef name a buffer or list without owning it:
 *    what a peek or a walk hands out.
 *  - kz::SampleView<T> is a typed window on a buffer's sample memory; T must
 *    have the buffer's width.
 *  - Walks take any callable. It returns bool (false ends the walk) or
 *    nothing (the walk goes on). An exception it throws ends the walk; it is
 *    kept while the C walk unwinds normally and rethrown once the walk has
 *    returned, so no exception crosses the C library.
 */
#ifndef KZMEM32_HPP
#define KZMEM32_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "kzmem32.h"

namespace kz {

/** The constant's name of a status code, "DM_ERR_BUFFER_IN_USE"; "DM_ERR_UNKNOWN" for
 *  a number the library does not define. */
inline const char *statusName(DmStatus code) noexcept {
  switch (code) {
#define KZ_DOOR_NAME_(name, number, meaning) \
  case number:                               \
    return #name;
    KZ_DM_STATUS_MAP(KZ_DOOR_NAME_)
#undef KZ_DOOR_NAME_
    default:
      return "DM_ERR_UNKNOWN";
  }
}

/** What a status code means, in a few words; empty for an unknown number. */
inline const char *statusMeaning(DmStatus code) noexcept {
  switch (code) {
#define KZ_DOOR_MEANING_(name, number, meaning) \
  case number:                                  \
    return meaning;
    KZ_DM_STATUS_MAP(KZ_DOOR_MEANING_)
#undef KZ_DOOR_MEANING_
    default:
      return "";
  }
}

/** The library's own text for a code (kzDmGetErrorString). */
inline std::string libraryText(DmStatus code) {
  char text[128];
  const char *written = kzDmGetErrorString(code, text, sizeof text);
  return written != nullptr ? std::string(written) : std::string();
}

/** A refused call: the status code, its name, the library's text and the
 *  operation that refused. */
class Error : public std::runtime_error {
 public:
  Error(DmStatus code, const char *operation) : Error(code, operation, statusMeaning(code)) {}
  /** For refusals the door makes itself (a sample type of the wrong width):
   *  the code that fits, with a description of what was wrong. */
  Error(DmStatus code, const char *operation, const std::string &detail)
      : std::runtime_error(compose(code, operation, detail)),
        code_(code),
        operation_(operation),
        libraryText_(kz::libraryText(code)) {}

  DmStatus code() const noexcept { return code_; }
  const char *name() const noexcept { return statusName(code_); }
  const std::string &operation() const noexcept { return operation_; }
  const std::string &libraryText() const noexcept { return libraryText_; }

 private:
  static std::string compose(DmStatus code, const char *operation, const std::string &detail) {
    std::string text =
        std::string(operation) + ": " + statusName(code) + " (" + std::to_string(code) + ")";
    if (!detail.empty()) text += ", " + detail;
    const std::string library = kz::libraryText(code);
    if (!library.empty()) text += " [" + library + "]";
    return text;
  }

  DmStatus code_;
  std::string operation_;
  std::string libraryText_;
};

/** Throw kz::Error unless status is DM_OK. */
inline void check(DmStatus status, const char *operation) {
  if (status != DM_OK) throw Error(status, operation);
}

/** The library's version text, "V2.00.01". */
inline std::string version() {
  char text[30] = {};
  check(kzDmGetVersion(text), "kzDmGetVersion");
  return std::string(text);
}

/** A window on samples of type T: a pointer and a count, no ownership. Valid
 *  while the buffer lives and is not resized. */
template <class T>
class SampleView {
 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using size_type = std::size_t;
  using iterator = T *;

  constexpr SampleView() noexcept = default;
  constexpr SampleView(T *data, std::size_t size) noexcept : data_(data), size_(size) {}

  constexpr T *data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr std::size_t size_bytes() const noexcept { return size_ * sizeof(T); }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T *begin() const noexcept { return data_; }
  constexpr T *end() const noexcept { return data_ + size_; }
  /** Unchecked, as for a built-in array. */
  constexpr T &operator[](std::size_t index) const noexcept { return data_[index]; }

 private:
  T *data_ = nullptr;
  std::size_t size_ = 0;
};

/** Whose custody a buffer is in. */
enum class Custody { application, queued, driver };

class Buffer;
class BufferRef;

/** The timeout of a waiting take that never runs out. */
inline constexpr std::chrono::milliseconds waitForever = std::chrono::milliseconds::max();

namespace detail {
// A timeout in the milliseconds of the C call: rounded up, so that the wait
// lasts no less than asked; 0 (a plain take) for none left; DM_WAIT_FOREVER
// for one beyond what 32 bits of milliseconds can count.
template <class Rep, class Period>
uint32_t timeoutMs(std::chrono::duration<Rep, Period> timeout) noexcept {
  const long double ms = std::chrono::duration<long double, std::milli>(timeout).count();
  if (!(ms > 0)) return 0;
  if (ms >= static_cast<long double>(DM_WAIT_FOREVER)) return DM_WAIT_FOREVER;
  auto whole = static_cast<uint32_t>(ms);
  if (static_cast<long double>(whole) < ms) ++whole;
  return whole;
}
}  // namespace detail
class ListRef;

/** What every buffer object offers, owning or not. Each call throws kz::Error
 *  when the library refuses it. */
class BufferAccess {
 public:
  BufferHandle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  uint32_t width() const { return read<uint32_t>(kzDmGetDataWidth, "kzDmGetDataWidth"); }
  int32_t dataBits() const { return read<int32_t>(kzDmGetDataBits, "kzDmGetDataBits"); }
  uint32_t maxSamples() const { return read<uint32_t>(kzDmGetMaxSamples, "kzDmGetMaxSamples"); }
  uint32_t validSamples() const {
    return read<uint32_t>(kzDmGetValidSamples, "kzDmGetValidSamples");
  }
  uint32_t sizeBytes() const { return read<uint32_t>(kzDmGetBufferSize, "kzDmGetBufferSize"); }
  void *data() const { return read<void *>(kzDmGetBufferPtr, "kzDmGetBufferPtr"); }
  TimeDateStamp stamp() const {
    return read<TimeDateStamp>(kzDmGetTimeDateStamp, "kzDmGetTimeDateStamp");
  }
  /** The error code; reading it clears it. */
  int32_t takeErrorCode() const { return read<int32_t>(kzDmGetBufferECode, "kzDmGetBufferECode"); }
  std::pair<int32_t, int32_t> extras() const {
    std::pair<int32_t, int32_t> values{};
    check(kzDmGetExtraBytes(handle_, &values.first, &values.second), "kzDmGetExtraBytes");
    return values;
  }

  /** Refused on a queued buffer (205) and outside 1 to 8 (208). */
  void setWidth(uint32_t width) const {
    check(kzDmSetDataWidth(handle_, width), "kzDmSetDataWidth");
  }
  /** Refused on a queued buffer (205) and above the capacity (218). */
  void setValidSamples(uint32_t samples) const {
    check(kzDmSetValidSamples(handle_, samples), "kzDmSetValidSamples");
  }
  void setExtras(int32_t extra1, int32_t extra2) const {
    check(kzDmSetExtraBytes(handle_, extra1, extra2), "kzDmSetExtraBytes");
  }
  /** Driver side: the significant bits per sample. */
  void setDataBits(int32_t bits) const {
    check(drvDmSetDataBits(handle_, bits), "drvDmSetDataBits");
  }
  /** Driver side: stamp with the current local date and time. */
  void stampNow() const { check(drvDmSetCurrentTDS(handle_), "drvDmSetCurrentTDS"); }

  /** The raw custody: 0, the list's handle or (ListHandle)DM_IN_DRIVER. */
  ListHandle owner() const { return read<ListHandle>(kzDmGetListHandle, "kzDmGetListHandle"); }
  inline Custody custody() const;
  /** The list that queues the buffer; an empty ListRef in any other custody. */
  inline ListRef queuedOn() const;

  /** Copy the whole sample memory (sizeBytes() bytes) to destination. */
  void copyAllTo(void *destination) const {
    check(kzDmCopyBuffer(handle_, destination), "kzDmCopyBuffer");
  }
  /** Copy up to samples valid samples to destination. */
  void copyValidTo(void *destination, uint32_t samples) const {
    check(kzDmCopyFromBuffer(handle_, destination, samples), "kzDmCopyFromBuffer");
  }
  /** Copy up to maxSamples() samples in; the valid count follows (not on a
   *  queued buffer). */
  void copyFrom(const void *source, uint32_t samples) const {
    check(kzDmCopyToBuffer(handle_, source, samples), "kzDmCopyToBuffer");
  }

  /** The whole capacity as samples of type T (const T for reading). Throws
   *  kz::Error with DM_ERR_BAD_WIDTH when sizeof(T) is not the buffer's
   *  width or the memory is not aligned for T. */
  template <class T>
  SampleView<T> view() const {
    return typedView<T>(maxSamples());
  }
  /** The valid samples only. */
  template <class T>
  SampleView<T> validView() const {
    return typedView<T>(validSamples());
  }

 protected:
  BufferAccess() noexcept = default;
  explicit BufferAccess(BufferHandle handle) noexcept : handle_(handle) {}
  BufferAccess(const BufferAccess &) noexcept = default;
  BufferAccess &operator=(const BufferAccess &) noexcept = default;
  ~BufferAccess() = default;

  BufferHandle handle_ = nullptr;

 private:
  template <class Value, class Reader>
  Value read(Reader reader, const char *operation) const {
    Value value{};
    check(reader(handle_, &value), operation);
    return value;
  }

  template <class T>
  SampleView<T> typedView(uint32_t samples) const {
    static_assert(std::is_trivially_copyable_v<T>,
                  "samples are plain bytes: T must be trivially copyable");
    const uint32_t bytes = width();
    if (sizeof(T) != bytes) {
      throw Error(DM_ERR_BAD_WIDTH, "kz::SampleView",
                  "a sample type of " + std::to_string(sizeof(T)) + " bytes on a buffer " +
                      std::to_string(bytes) + " bytes wide");
    }
    void *memory = data();
    if (reinterpret_cast<std::uintptr_t>(memory) % alignof(T) != 0) {
      throw Error(DM_ERR_BAD_WIDTH, "kz::SampleView", "sample memory not aligned for the type");
    }
    return SampleView<T>(static_cast<T *>(memory), samples);
  }
};

/** A buffer named, not owned: it is never released through a BufferRef. */
class BufferRef : public BufferAccess {
 public:
  BufferRef() noexcept = default;
  explicit BufferRef(BufferHandle handle) noexcept : BufferAccess(handle) {}
  inline BufferRef(const Buffer &buffer) noexcept;  // NOLINT: a Buffer is usable wherever a ref is
  // A temporary Buffer frees its buffer at once: a ref to it would dangle.
  BufferRef(Buffer &&) = delete;
};

/** An owned buffer: created here, taken from a list, or adopted. Move-only. */
class Buffer : public BufferAccess {
 public:
  Buffer() noexcept = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  Buffer(Buffer &&other) noexcept : BufferAccess(other.release()) {}
  Buffer &operator=(Buffer &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  ~Buffer() { reset(); }

  /** samples x width bytes of sample memory (kzDmCallocBuffer). */
  static Buffer create(uint32_t samples, uint32_t width, uint32_t allocFlags = 0,
                       int32_t exFlags = 0) {
    Buffer buffer;
    check(kzDmCallocBuffer(allocFlags, exFlags, samples, width, &buffer.handle_),
          "kzDmCallocBuffer");
    return buffer;
  }
  /** One-byte samples (kzDmMallocBuffer). */
  static Buffer createBytes(uint32_t bytes, uint32_t allocFlags = 0, int32_t exFlags = 0) {
    Buffer buffer;
    check(kzDmMallocBuffer(allocFlags, exFlags, bytes, &buffer.handle_), "kzDmMallocBuffer");
    return buffer;
  }
  /** Two-byte samples, every one counted as valid (kzDmAllocBuffer). */
  static Buffer create16(uint32_t samples, uint32_t allocFlags = 0) {
    Buffer buffer;
    check(kzDmAllocBuffer(allocFlags, samples, &buffer.handle_), "kzDmAllocBuffer");
    return buffer;
  }
  /** Take ownership of a handle obtained through the C interface. */
  static Buffer adopt(BufferHandle handle) noexcept { return Buffer(handle); }

  /** Give up ownership: the handle is returned and this object is empty. */
  BufferHandle release() noexcept { return std::exchange(handle_, nullptr); }

  /** Release the buffer if the application holds it, and empty this object
   *  in any case. A queued buffer or one with the driver is left alone: the
   *  party that holds it decides its fate. */
  void reset() noexcept {
    const BufferHandle handle = release();
    if (handle == nullptr) return;
    ListHandle owner = nullptr;
    if (kzDmGetListHandle(handle, &owner) == DM_OK && owner == nullptr) {
      (void)kzDmFreeBuffer(handle);
    }
  }

  /** Release the buffer now, or throw: 205 when it is not the application's.
   *  On a refusal this object still owns it. */
  void free() {
    check(kzDmFreeBuffer(handle_), "kzDmFreeBuffer");
    handle_ = nullptr;
  }

  /** New capacity, width and flags, keeping the samples that fit
   *  (kzDmReCallocBuffer); application custody only (205). */
  void resize(uint32_t samples, uint32_t width, uint32_t allocFlags = 0, int32_t exFlags = 0) {
    BufferHandle handle = handle_;
    check(kzDmReCallocBuffer(allocFlags, exFlags, samples, width, &handle), "kzDmReCallocBuffer");
    handle_ = handle;
  }
  void resizeBytes(uint32_t bytes, uint32_t allocFlags = 0, int32_t exFlags = 0) {
    BufferHandle handle = handle_;
    check(kzDmReMallocBuffer(allocFlags, exFlags, bytes, &handle), "kzDmReMallocBuffer");
    handle_ = handle;
  }
  void resize16(uint32_t samples, uint32_t allocFlags = 0) {
    BufferHandle handle = handle_;
    check(kzDmReAllocBuffer(allocFlags, samples, &handle), "kzDmReAllocBuffer");
    handle_ = handle;
  }

  BufferRef ref() const noexcept { return BufferRef(handle_); }

 private:
  explicit Buffer(BufferHandle handle) noexcept : BufferAccess(handle) {}
};

inline BufferRef::BufferRef(const Buffer &buffer) noexcept : BufferAccess(buffer.get()) {}

namespace detail {

// The C walks hand the callable back through their uintptr_t user value.
// Whatever the callable throws is caught here, ends the walk, and waits in
// the context until the C function has returned.
template <class Fn>
struct WalkContext {
  Fn *fn;
  std::exception_ptr error;
};

template <class Ref, class Handle, class Fn>
int32_t KZ_CALL walkStep(Handle handle, uintptr_t userValue) noexcept {
  auto *context = reinterpret_cast<WalkContext<Fn> *>(userValue);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn &, Ref>>) {
      std::invoke(*context->fn, Ref(handle));
      return 1;
    } else {
      return std::invoke(*context->fn, Ref(handle)) ? 1 : 0;
    }
  } catch (...) {
    context->error = std::current_exception();
    return 0;
  }
}

template <class Ref, class Handle, class Walk, class Fn>
void walk(Walk start, const char *operation, Fn &fn) {
  WalkContext<Fn> context{&fn, nullptr};
  const DmStatus status = start(&walkStep<Ref, Handle, Fn>, reinterpret_cast<uintptr_t>(&context));
  if (context.error) std::rethrow_exception(context.error);
  check(status, operation);
}

}  // namespace detail

/** A list's statistics (kzDmGetListStats), sides indexed 0 for the
 *  application and 1 for the driver. */
struct ListStats {
  uint32_t count = 0;      // buffers queued at the read
  uint32_t peakCount = 0;  // most queued at once since creation or the last reset
  uint32_t waiting = 0;    // threads waiting on the list at the read
  std::array<uint64_t, 2> appended{}, taken{}, foundEmpty{};
  uint64_t waits = 0;  // waiting takes that had to sleep
  /** The driver's takes that found the list empty. */
  uint64_t overruns() const noexcept { return foundEmpty[1]; }
};

/** The library's memory (kzDmGetMemoryStats). */
struct MemoryStats {
  uint64_t liveBuffers = 0, liveLists = 0, sampleBytes = 0;
  uint64_t recordBytesReserved = 0, recordBytesResident = 0;
};

/** Exact while no other thread allocates, resizes or releases. */
inline MemoryStats memoryStats() {
  KzDmMemoryStats raw{};
  raw.structSize = sizeof raw;
  check(kzDmGetMemoryStats(&raw), "kzDmGetMemoryStats");
  return {raw.liveBuffers, raw.liveLists, raw.sampleBytes, raw.recordBytesReserved,
          raw.recordBytesResident};
}

/** What every list object offers, owning or not. */
class ListAccess {
 public:
  ListHandle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  /** Application side: queue a buffer the application holds. The Buffer
   *  object is consumed on success (the list holds the buffer now); on a
   *  refusal (205: not the application's) it keeps it. */
  void put(Buffer &&buffer) const {
    check(kzDmPutBufferToList(handle_, buffer.get()), "kzDmPutBufferToList");
    (void)buffer.release();
  }
  /** Driver side: queue a buffer the driver holds; consumed as for put(). */
  void putForDriver(Buffer &&buffer) const {
    check(drvDmPutBufferToListForDriver(handle_, buffer.get()), "drvDmPutBufferToListForDriver");
    (void)buffer.release();
  }
  /** Application side: the head, now the application's; an empty Buffer when
   *  the list is empty. */
  Buffer take() const {
    BufferHandle handle = nullptr;
    check(kzDmGetBufferFromList(handle_, &handle), "kzDmGetBufferFromList");
    return Buffer::adopt(handle);
  }
  /** Driver side: the head, now the driver's. The Buffer that comes back never
   *  frees it (only the application may): queue it again with putForDriver(). */
  Buffer takeForDriver() const {
    BufferHandle handle = nullptr;
    check(drvDmGetBufferFromListForDriver(handle_, &handle), "drvDmGetBufferFromListForDriver");
    return Buffer::adopt(handle);
  }
  /** take(), waiting up to timeout for a buffer to arrive; an empty Buffer
   *  when the time passes with the list still empty. A timeout of zero or
   *  less is a plain take; kz::waitForever waits without limit. Throws 210
   *  also when the list is released while the call waits. */
  template <class Rep, class Period>
  Buffer take(std::chrono::duration<Rep, Period> timeout) const {
    BufferHandle handle = nullptr;
    check(kzDmWaitBufferFromList(handle_, detail::timeoutMs(timeout), &handle),
          "kzDmWaitBufferFromList");
    return Buffer::adopt(handle);
  }
  /** takeForDriver(), waiting as take(timeout) does. */
  template <class Rep, class Period>
  Buffer takeForDriver(std::chrono::duration<Rep, Period> timeout) const {
    BufferHandle handle = nullptr;
    check(drvDmWaitBufferFromListForDriver(handle_, detail::timeoutMs(timeout), &handle),
          "drvDmWaitBufferFromListForDriver");
    return Buffer::adopt(handle);
  }
  /** The list's event descriptor: readable exactly while the list holds a
   *  buffer, the same on every call, owned by the library and closed when the
   *  list is released. Watch it (poll, epoll, an event loop); never read,
   *  write or close it, and stop watching it before the list goes. */
  int eventFd() const {
    int32_t fd = -1;
    check(kzDmGetListEventFd(handle_, &fd), "kzDmGetListEventFd");
    return fd;
  }

  /** The head without taking it; empty for an empty list. */
  BufferRef peek() const {
    BufferHandle handle = nullptr;
    check(kzDmPeekBufferFromList(handle_, &handle), "kzDmPeekBufferFromList");
    return BufferRef(handle);
  }
  uint32_t count() const {
    uint32_t value = 0;
    check(kzDmGetListCount(handle_, &value), "kzDmGetListCount");
    return value;
  }
  /** The list's statistics; reset = true starts its counters again from
   *  this read (the read returns what they were). */
  ListStats stats(bool reset = false) const {
    KzDmListStats raw{};
    raw.structSize = sizeof raw;
    check(kzDmGetListStats(handle_, &raw, reset ? 1 : 0), "kzDmGetListStats");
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
  /** The two identifiers; an absent one reads back empty. */
  std::pair<std::string, std::string> ids() const {
    char id1[256] = {};
    char id2[256] = {};
    constexpr int32_t size = static_cast<int32_t>(sizeof id1);
    check(kzDmGetListIds(handle_, id1, size, id2, size), "kzDmGetListIds");
    return {id1, id2};
  }

  /** Call fn(kz::BufferRef) for every queued buffer, head first. fn must not
   *  change this list, except by taking the buffer it was handed. */
  template <class Fn>
  void forEachBuffer(Fn &&fn) const {
    const ListHandle list = handle_;
    detail::walk<BufferRef, BufferHandle>(
        [list](BufferEnumProc proc, uintptr_t user) { return kzDmEnumBuffers(list, proc, user); },
        "kzDmEnumBuffers", fn);
  }

 protected:
  ListAccess() noexcept = default;
  explicit ListAccess(ListHandle handle) noexcept : handle_(handle) {}
  ListAccess(const ListAccess &) noexcept = default;
  ListAccess &operator=(const ListAccess &) noexcept = default;
  ~ListAccess() = default;

  ListHandle handle_ = nullptr;
};

class List;

/** A list named, not owned. */
class ListRef : public ListAccess {
 public:
  ListRef() noexcept = default;
  explicit ListRef(ListHandle handle) noexcept : ListAccess(handle) {}
  inline ListRef(const List &list) noexcept;  // NOLINT: a List is usable wherever a ref is
  // A temporary List releases its list at once: a ref to it would dangle.
  ListRef(List &&) = delete;
};

/** An owned list. Move-only; released on destruction when it is empty. */
class List : public ListAccess {
 public:
  List() noexcept = default;
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  List(List &&other) noexcept : ListAccess(other.release()) {}
  List &operator=(List &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  ~List() { reset(); }

  /** A new, empty list; either identifier may be null. */
  static List create(const char *id1 = nullptr, const char *id2 = nullptr, int32_t userValue = 0) {
    List list;
    check(kzDmCreateList(&list.handle_, userValue, id1, id2), "kzDmCreateList");
    return list;
  }
  static List create(const std::string &id1, const std::string &id2 = std::string(),
                     int32_t userValue = 0) {
    return create(id1.c_str(), id2.empty() ? nullptr : id2.c_str(), userValue);
  }
  static List adopt(ListHandle handle) noexcept { return List(handle); }

  ListHandle release() noexcept { return std::exchange(handle_, nullptr); }

  /** Release the list if it is empty, and empty this object in any case. A
   *  list that still holds buffers stays alive, and so do its buffers. No
   *  other thread may use the list while it is released. */
  void reset() noexcept {
    const ListHandle handle = release();
    if (handle != nullptr) (void)kzDmFreeList(handle);
  }

  /** Release the list now, or throw: 211 while it holds buffers. On a refusal
   *  this object still owns it. */
  void free() {
    check(kzDmFreeList(handle_), "kzDmFreeList");
    handle_ = nullptr;
  }

  ListRef ref() const noexcept { return ListRef(handle_); }

 private:
  explicit List(ListHandle handle) noexcept : ListAccess(handle) {}
};

inline ListRef::ListRef(const List &list) noexcept : ListAccess(list.get()) {}

inline Custody BufferAccess::custody() const {
  const ListHandle list = owner();
  if (list == nullptr) return Custody::application;
  // DM_IN_DRIVER spelt without the C header's cast, for callers who build
  // with -Wold-style-cast.
  if (reinterpret_cast<uintptr_t>(list) == ~uintptr_t{0}) return Custody::driver;
  return Custody::queued;
}

inline ListRef BufferAccess::queuedOn() const {
  return custody() == Custody::queued ? ListRef(owner()) : ListRef();
}

/** Call fn(kz::ListRef) for every live list, newest first. fn may create
 *  lists (the walk does not visit them) and release lists. */
template <class Fn>
void forEachList(Fn &&fn) {
  detail::walk<ListRef, ListHandle>(
      [](ListEnumProc proc, uintptr_t user) { return kzDmEnumLists(proc, user); }, "kzDmEnumLists",
      fn);
}

}  // namespace kz

#endif /* KZMEM32_HPP */
