/*
 * kzmem32 for C++17 callers: a header-only layer over the C interface of
 * kzmem32.h. It adds no exported function; everything here is inline and
 * calls the C functions.
 *
 *  - Status codes become exceptions: every refused call throws kz::Error,
 *    which carries the code, its name and meaning and the call that refused;
 *    what() reads "kzDmFreeList: DM_ERR_LIST_NOT_EMPTY (211): the list still
 *    holds buffers". A refused call still changes nothing, so an object is as
 *    it was when its call throws.
 *  - kz::Buffer and kz::List own a handle and are move-only. Ownership follows
 *    custody: putting a buffer on a list consumes the Buffer object (the list
 *    holds the buffer now), taking one from a list yields a new one.
 *    Buffer::wrap makes a buffer over the caller's memory, handed back
 *    through a function or a callable once the buffer is freed.
 *  - An owner that goes (destructor, reset(), assignment), also when an
 *    exception unwinds it, leaves nothing stranded that it could place. A
 *    Buffer that still holds its buffer queues it on its return list when it
 *    names one (the list a driver-side take came from, or the one named with
 *    returnTo()), and otherwise frees it if the application holds it. A
 *    buffer queued on a list is left there; one the driver holds stays with
 *    the driver when no return list takes it (an adopted handle, a return
 *    list already released), since only the application may free a buffer.
 *    A List frees the buffers still queued on it, then releases the list.
 *    drainTo() and drain() empty a list at shutdown.
 *  - kz::BufferRef and kz::ListRef name a buffer or list without owning it:
 *    what a peek or a walk hands out.
 *  - kz::SampleView<T> is a typed window on a buffer's sample memory; T must
 *    have the buffer's width.
 *  - Walks take any callable. It returns bool (false ends the walk) or
 *    nothing (the walk goes on). An exception it throws ends the walk; it is
 *    kept while the C walk unwinds normally and rethrown once the walk has
 *    returned, so no exception crosses the C library.
 *  - Threads. Any thread may call any function, as in C. A Buffer, BufferRef
 *    or ListRef is a value: give each thread its own, as a C handle is
 *    passed. A kz::List may be used by reference from several threads at
 *    once, and one thread may release it (free() or reset()) while others
 *    wait on it in take(timeout), are between two calls or are inside one:
 *    its handle is an atomic word, so the release never races with a call
 *    reading it, and the library orders each call that read the handle
 *    before the release against it: the call either comes first (a put that
 *    does makes free() throw 211, and reset() frees that buffer too) or is
 *    refused with 210 having changed nothing (a refused put() leaves its
 *    Buffer holding the buffer). The waiters wake and throw 210, and so
 *    does every later call. The List
 *    object must outlive those threads (release, join, then let it go); a
 *    consumer that must outlive it holds a ListRef (list.ref()) instead,
 *    whose later calls meet the released handle and throw 210. Moving or
 *    assigning a List while another thread uses it is not supported.
 */
#ifndef KZMEM32_HPP
#define KZMEM32_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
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
#define KZ_BINDING_NAME_(name, number, meaning) \
  case number:                                  \
    return #name;
    KZ_DM_STATUS_MAP(KZ_BINDING_NAME_)
#undef KZ_BINDING_NAME_
    default:
      return "DM_ERR_UNKNOWN";
  }
}

/** What a status code means, in a few words; empty for an unknown number. */
inline const char *statusMeaning(DmStatus code) noexcept {
  switch (code) {
#define KZ_BINDING_MEANING_(name, number, meaning) \
  case number:                                     \
    return meaning;
    KZ_DM_STATUS_MAP(KZ_BINDING_MEANING_)
#undef KZ_BINDING_MEANING_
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

/** A refused call: the status code, its name and meaning, the library's
 *  text and the operation that refused. what() reads
 *  "<operation>: <name> (<code>): <meaning>", the name and meaning those of
 *  the header's status table. */
class Error : public std::runtime_error {
 public:
  Error(DmStatus code, const char *operation) : Error(code, operation, std::string()) {}
  /** For refusals the binding makes itself (a sample type of the wrong width):
   *  the code that fits, with a description of what was wrong, which stands
   *  in what() where the code's general meaning would. */
  Error(DmStatus code, const char *operation, const std::string &detail)
      : Error(code, operation, detail, statusName(code), statusMeaning(code)) {}

  DmStatus code() const noexcept { return code_; }
  const char *name() const noexcept { return name_; }
  /** The code's meaning from the status table; empty for an unknown code. */
  const char *meaning() const noexcept { return meaning_; }
  const std::string &operation() const noexcept { return operation_; }
  /** kzDmGetErrorString's text, kept for callers who show it; the library's
   *  string table has no entries for the status codes, so it is the table's
   *  fallback ("KZ Unknown Error: 0xD3" for 211) and never part of what(). */
  const std::string &libraryText() const noexcept { return libraryText_; }

 protected:
  /** For the components beside the core (kzmem32_share.hpp), whose codes
   *  have names and meanings of their own: name and meaning must be static
   *  texts. */
  Error(DmStatus code, const char *operation, const std::string &detail, const char *name,
        const char *meaning)
      : std::runtime_error(compose(code, operation, detail, name, meaning)),
        code_(code),
        name_(name),
        meaning_(meaning),
        operation_(operation),
        libraryText_(kz::libraryText(code)) {}

 private:
  static std::string compose(DmStatus code, const char *operation, const std::string &detail,
                             const char *name, const char *meaning) {
    std::string text = detail;
    if (text.empty()) text = meaning;
    if (text.empty()) text = "a code this library does not define";
    return std::string(operation) + ": " + name + " (" + std::to_string(code) + "): " + text;
  }

  DmStatus code_;
  const char *name_;
  const char *meaning_;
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

inline bool isDriverCustody(ListHandle owner) noexcept {
  return reinterpret_cast<uintptr_t>(owner) == DM_IN_DRIVER;
}

// The release function of a buffer made by Buffer::wrap with a callable: the
// context is the callable, moved to the heap at the wrap, called once and
// then destroyed. The library calls it inside kzDmFreeBuffer, which a
// destructor may reach, so nothing it throws may leave it.
template <class Held>
void KZ_CALL releaseThrough(void *memory, uint32_t bytes, uintptr_t context) noexcept {
  std::unique_ptr<Held> held(reinterpret_cast<Held *>(context));
  (*held)(memory, bytes);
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

/** An owned buffer: created here, taken from a list, or adopted. Move-only.
 *  It may name a return list: where the buffer goes when this object goes
 *  while still holding it (see reset()). */
class Buffer : public BufferAccess {
 public:
  Buffer() noexcept = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  Buffer(Buffer &&other) noexcept
      : BufferAccess(other.handle_), returnList_(std::exchange(other.returnList_, nullptr)) {
    other.handle_ = nullptr;
  }
  Buffer &operator=(Buffer &&other) noexcept {
    if (this != &other) {
      reset();
      returnList_ = std::exchange(other.returnList_, nullptr);
      handle_ = std::exchange(other.handle_, nullptr);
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
  /** A buffer over bytes bytes of the caller's memory, with width-byte
   *  samples (kzDmWrapBuffer): the memory must stay valid until release,
   *  when not null, is called with memory, bytes and context, once the
   *  buffer is freed. Resizing it throws 207. */
  static Buffer wrap(void *memory, uint32_t bytes, uint32_t width,
                     BufferReleaseProc release = nullptr, uintptr_t context = 0) {
    Buffer buffer;
    check(kzDmWrapBuffer(memory, bytes, width, release, context, &buffer.handle_),
          "kzDmWrapBuffer");
    return buffer;
  }
  /** The same with a callable that takes (void *memory, uint32_t bytes),
   *  kept until the buffer is freed and called then, once; it must not
   *  throw. Refused, the call throws and the callable is destroyed uncalled. */
  template <class Release, class = std::enable_if_t<
                               std::is_invocable_v<std::decay_t<Release> &, void *, uint32_t> &&
                               !std::is_convertible_v<Release, BufferReleaseProc>>>
  static Buffer wrap(void *memory, uint32_t bytes, uint32_t width, Release &&release) {
    using Held = std::decay_t<Release>;
    std::unique_ptr<Held> held = std::make_unique<Held>(std::forward<Release>(release));
    Buffer buffer;
    check(kzDmWrapBuffer(memory, bytes, width, &detail::releaseThrough<Held>,
                         reinterpret_cast<uintptr_t>(held.get()), &buffer.handle_),
          "kzDmWrapBuffer");
    // The library holds it now, and releaseThrough destroys it.
    static_cast<void>(held.release());
    return buffer;
  }
  /** Take ownership of a handle obtained through the C interface; no
   *  return list. */
  static Buffer adopt(BufferHandle handle) noexcept { return Buffer(handle, nullptr); }

  /** Give up ownership: the handle is returned, this object is empty and
   *  names no return list. */
  BufferHandle release() noexcept {
    returnList_ = nullptr;
    return std::exchange(handle_, nullptr);
  }

  /** Name the list this object queues its buffer on should it go while
   *  still holding it, in place of the default; an empty ListRef names none.
   *  The list must outlive this object, or be named none before it goes. */
  inline void returnTo(const ListRef &list) noexcept;
  /** The return list; empty when none is named. */
  inline ListRef returnList() const noexcept;

  /** Let the buffer go and empty this object; the destructor and assignment
   *  do the same. What happens to the buffer follows its custody:
   *   - the application's: queued on the return list (kzDmPutBufferToList),
   *     or freed when none is named or that list refuses it;
   *   - the driver's: queued on the return list for the driver
   *     (drvDmPutBufferToListForDriver); takeForDriver() names the list it
   *     took from, so a driver that throws gives the buffer back there. With
   *     no return list, or one that refuses it (released), it stays with the
   *     driver: only the application may free a buffer;
   *   - queued on a list: left there, since the list holds it. */
  void reset() noexcept {
    const ListHandle returnList = returnList_;
    const BufferHandle handle = release();
    if (handle == nullptr) return;
    ListHandle owner = nullptr;
    if (kzDmGetListHandle(handle, &owner) != DM_OK) return;
    if (owner == nullptr) {
      if (returnList == nullptr || kzDmPutBufferToList(returnList, handle) != DM_OK) {
        (void)kzDmFreeBuffer(handle);
      }
    } else if (detail::isDriverCustody(owner) && returnList != nullptr) {
      (void)drvDmPutBufferToListForDriver(returnList, handle);
    }
  }

  /** Release the buffer now, or throw: 205 when it is not the application's.
   *  On a refusal this object still owns it. */
  void free() {
    check(kzDmFreeBuffer(handle_), "kzDmFreeBuffer");
    (void)release();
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
  friend class ListAccess;
  Buffer(BufferHandle handle, ListHandle returnList) noexcept
      : BufferAccess(handle), returnList_(handle != nullptr ? returnList : nullptr) {}

  ListHandle returnList_ = nullptr;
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
  ListHandle get() const noexcept { return handle_.load(std::memory_order_relaxed); }
  explicit operator bool() const noexcept { return get() != nullptr; }

  /** Application side: queue a buffer the application holds. The Buffer
   *  object is consumed on success (the list holds the buffer now); on a
   *  refusal (205: not the application's) it keeps it. */
  void put(Buffer &&buffer) const {
    check(kzDmPutBufferToList(get(), buffer.get()), "kzDmPutBufferToList");
    (void)buffer.release();
  }
  /** Driver side: queue a buffer the driver holds; consumed as for put(). */
  void putForDriver(Buffer &&buffer) const {
    check(drvDmPutBufferToListForDriver(get(), buffer.get()), "drvDmPutBufferToListForDriver");
    (void)buffer.release();
  }
  /** Application side: the head, now the application's; an empty Buffer when
   *  the list is empty. */
  Buffer take() const {
    BufferHandle handle = nullptr;
    check(kzDmGetBufferFromList(get(), &handle), "kzDmGetBufferFromList");
    return Buffer(handle, nullptr);
  }
  /** Driver side: the head, now the driver's. The Buffer that comes back
   *  never frees it (only the application may): queue it with putForDriver().
   *  Its return list is this list, so should it go still holding the buffer
   *  (the driver threw), the buffer is queued here again. */
  Buffer takeForDriver() const {
    const ListHandle list = get();
    BufferHandle handle = nullptr;
    check(drvDmGetBufferFromListForDriver(list, &handle), "drvDmGetBufferFromListForDriver");
    return Buffer(handle, list);
  }
  /** take(), waiting up to timeout for a buffer to arrive; an empty Buffer
   *  when the time passes with the list still empty. A timeout of zero or
   *  less is a plain take; kz::waitForever waits without limit. Throws 210
   *  when the list is released while the call waits, and on every call after
   *  the release: releasing the list is how another thread stops a consumer
   *  that waits here (see Threads at the top of this header). */
  template <class Rep, class Period>
  Buffer take(std::chrono::duration<Rep, Period> timeout) const {
    BufferHandle handle = nullptr;
    check(kzDmWaitBufferFromList(get(), detail::timeoutMs(timeout), &handle),
          "kzDmWaitBufferFromList");
    return Buffer(handle, nullptr);
  }
  /** takeForDriver(), waiting as take(timeout) does; the return list is
   *  this list as well. */
  template <class Rep, class Period>
  Buffer takeForDriver(std::chrono::duration<Rep, Period> timeout) const {
    const ListHandle list = get();
    BufferHandle handle = nullptr;
    check(drvDmWaitBufferFromListForDriver(list, detail::timeoutMs(timeout), &handle),
          "drvDmWaitBufferFromListForDriver");
    return Buffer(handle, list);
  }
  /** The list's event descriptor: readable exactly while the list holds a
   *  buffer, the same on every call, owned by the library and closed when the
   *  list is released. Watch it (poll, epoll, an event loop); never read,
   *  write or close it, and stop watching it before the list goes. */
  int eventFd() const {
    int32_t fd = -1;
    check(kzDmGetListEventFd(get(), &fd), "kzDmGetListEventFd");
    return fd;
  }

  /** The head without taking it; empty for an empty list. */
  BufferRef peek() const {
    BufferHandle handle = nullptr;
    check(kzDmPeekBufferFromList(get(), &handle), "kzDmPeekBufferFromList");
    return BufferRef(handle);
  }
  uint32_t count() const {
    uint32_t value = 0;
    check(kzDmGetListCount(get(), &value), "kzDmGetListCount");
    return value;
  }
  /** The list's statistics; reset = true starts its counters again from
   *  this read (the read returns what they were). */
  ListStats stats(bool reset = false) const {
    KzDmListStats raw{};
    raw.structSize = sizeof raw;
    check(kzDmGetListStats(get(), &raw, reset ? 1 : 0), "kzDmGetListStats");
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
    check(kzDmGetListIds(get(), id1, size, id2, size), "kzDmGetListIds");
    return {id1, id2};
  }

  /** Shutdown: move every queued buffer, head first, to the tail of
   *  destination (application side, each taken and put as take() and put()
   *  do), until this list is empty; the number moved. Throws 210 before
   *  anything is moved when either list is not live, and 219 when
   *  destination is this list. Should a put be refused midway (destination
   *  released meanwhile), the buffer in hand goes back to this list's tail
   *  and the refusal is thrown. Stop the driver first: a list it still
   *  appends to may never be empty. */
  inline uint32_t drainTo(const ListAccess &destination) const;
  /** Shutdown: take every queued buffer and free it, until this list is
   *  empty; the number freed. The list itself stays. */
  uint32_t drain() const {
    uint32_t freed = 0;
    while (Buffer buffer = take()) {
      buffer.free();
      ++freed;
    }
    return freed;
  }

  /** Call fn(kz::BufferRef) for every queued buffer, head first. fn must not
   *  change this list, except by taking the buffer it was handed. */
  template <class Fn>
  void forEachBuffer(Fn &&fn) const {
    const ListHandle list = get();
    detail::walk<BufferRef, BufferHandle>(
        [list](BufferEnumProc proc, uintptr_t user) { return kzDmEnumBuffers(list, proc, user); },
        "kzDmEnumBuffers", fn);
  }

 protected:
  ListAccess() noexcept = default;
  explicit ListAccess(ListHandle handle) noexcept : handle_(handle) {}
  ListAccess(const ListAccess &other) noexcept : handle_(other.get()) {}
  ListAccess &operator=(const ListAccess &other) noexcept {
    handle_.store(other.get(), std::memory_order_relaxed);
    return *this;
  }
  ~ListAccess() = default;

  // Atomic, so that a thread that releases a List (free(), reset()) and
  // empties the object never races with another thread that reads the
  // handle for its next call. Relaxed: the handle publishes nothing; what
  // the calls do is ordered by the library.
  std::atomic<ListHandle> handle_{nullptr};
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
      handle_.store(other.release(), std::memory_order_relaxed);
    }
    return *this;
  }
  ~List() { reset(); }

  /** A new, empty list; either identifier may be null. */
  static List create(const char *id1 = nullptr, const char *id2 = nullptr, int32_t userValue = 0) {
    ListHandle handle = nullptr;
    check(kzDmCreateList(&handle, userValue, id1, id2), "kzDmCreateList");
    return List(handle);
  }
  static List create(const std::string &id1, const std::string &id2 = std::string(),
                     int32_t userValue = 0) {
    return create(id1.c_str(), id2.empty() ? nullptr : id2.c_str(), userValue);
  }
  /** Take ownership of a list created through the C interface, and with it
   *  of the buffers it will hold when this object goes. */
  static List adopt(ListHandle handle) noexcept { return List(handle); }

  /** Give up ownership: the handle is returned and this object is empty;
   *  the list and its buffers stay as they are. */
  ListHandle release() noexcept { return handle_.exchange(nullptr, std::memory_order_relaxed); }

  /** Let the list go and empty this object; the destructor and assignment
   *  do the same. The buffers still queued on it are taken and freed (the
   *  list held them, and nobody else can reach them once it is gone), then
   *  the list is released, which wakes the threads that wait on it (they
   *  throw 210). drainTo() first keeps the buffers instead. The driver must
   *  have stopped using the list; other threads may be waiting on it or be
   *  between two calls (see Threads at the top of this header). A put that
   *  read the handle before this object let it go may still land after the
   *  buffers were taken: the release then refuses with 211, and the list is
   *  emptied again until the release goes through, so no buffer is left on
   *  a list that nobody owns. */
  void reset() noexcept {
    const ListHandle handle = release();
    if (handle == nullptr) return;
    DmStatus released;
    do {
      BufferHandle buffer = nullptr;
      while (kzDmGetBufferFromList(handle, &buffer) == DM_OK && buffer != nullptr) {
        (void)kzDmFreeBuffer(buffer);
      }
      released = kzDmFreeList(handle);
    } while (released == DM_ERR_LIST_NOT_EMPTY);
  }

  /** Release the list now, or throw: 211 while it holds buffers (drain() or
   *  drainTo() first). On a refusal this object still owns it. Threads that
   *  wait on the list wake and throw 210, as with reset(). */
  void free() {
    check(kzDmFreeList(get()), "kzDmFreeList");
    handle_.store(nullptr, std::memory_order_relaxed);
  }

  ListRef ref() const noexcept { return ListRef(get()); }

 private:
  explicit List(ListHandle handle) noexcept : ListAccess(handle) {}
};

inline ListRef::ListRef(const List &list) noexcept : ListAccess(list.get()) {}

inline void Buffer::returnTo(const ListRef &list) noexcept {
  returnList_ = handle_ != nullptr ? list.get() : nullptr;
}

inline ListRef Buffer::returnList() const noexcept { return ListRef(returnList_); }

inline uint32_t ListAccess::drainTo(const ListAccess &destination) const {
  // Handles read once: the objects may be Lists that another thread is
  // releasing.
  const ListRef source(get());
  const ListRef target(destination.get());
  (void)source.count();
  (void)target.count();
  if (target.get() == source.get()) {
    throw Error(DM_ERR_BAD_ARGUMENT, "kz::ListAccess::drainTo",
                "a list cannot be drained into itself");
  }
  uint32_t moved = 0;
  while (Buffer buffer = source.take()) {
    buffer.returnList_ = source.get();
    target.put(std::move(buffer));
    ++moved;
  }
  return moved;
}

inline Custody BufferAccess::custody() const {
  const ListHandle list = owner();
  if (list == nullptr) return Custody::application;
  if (detail::isDriverCustody(list)) return Custody::driver;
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
