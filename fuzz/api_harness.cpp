#include "api_harness.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/records.h"
#include "input_reader.h"
#include "kzmem32.h"
#include "memory/memory.h"
#include "reference_model.h"

namespace kz::fuzz {
namespace {

// No sample block above this size is ever asked for: large requests reach
// the library only as products that overflow 32 bits. A random request above
// it is folded into the small range, where most sequences should stay.
constexpr std::uint32_t kMaxBlockBytes = 1u << 20;
// capBytes reduces a count modulo this size divided by the width, plus one, so a folded request
// never exceeds 16384 bytes.
constexpr std::uint32_t kFoldedBytes = 1u << 14;
// Reaching this limit or the list limit stops only the calls the model expects to succeed. Calls
// due to be refused are still made with the model full.
constexpr std::size_t kMaxBuffers = 12;
constexpr std::size_t kMaxLists = 6;
// Counts steps and directed calls together, including those made inside callbacks, so nested walks
// draw on the same budget as the outer sequence.
constexpr std::size_t kMaxCalls = 400;
// Applies to the whole sequence, not to one walk: callbacks_ is never reset. Past it, each further
// visit answers 0 and so ends its walk.
constexpr std::size_t kMaxCallbacks = 48;
// With 2, walks can nest three deep: one from the top level, one from its callback and one from
// that callback's callback. The innermost callback then gets no random steps, because depth_ has
// reached the limit.
constexpr int kMaxDepth = 2;
// Guard bytes on each side of a caller buffer. A stray write that lands further away than this is
// not seen by fencesIntact.
constexpr std::size_t kFence = 32;
constexpr std::uint8_t kSentinelByte = 0xA5;

enum Op : std::uint8_t {
  kCalloc,
  kMalloc,
  kAlloc,
  kFreeBuffer,
  kLock,
  kUnlock,
  kLockEx,
  kUnlockEx,
  kReCalloc,
  kReMalloc,
  kReAlloc,
  kGetDataBits,
  kGetDataWidth,
  kGetMaxSamples,
  kGetValidSamples,
  kGetBufferPtr,
  kGetBufferSize,
  kGetECode,
  kGetStamp,
  kGetExtra,
  kSetWidth,
  kSetValid,
  kSetExtra,
  kCopyBuffer,
  kCopyFrom,
  kCopyTo,
  kSetBits,
  kSetTds,
  kCreateList,
  kFreeList,
  kEnumLists,
  kGetListIds,
  kPut,
  kDriverPut,
  kGet,
  kDriverGet,
  kPeek,
  kCount,
  kEnumBuffers,
  kGetListHandle,
  kGetVersion,
  kGetErrorString,
  kWaitGet,
  kDriverWaitGet,
  kGetEventFd,
  kInjectFailure,
  kWrap,
  kOpCount
};
static_assert(kWrap == 46, "one op per exported function");
// The ops that the stored corpus was made with, and the byte values from
// which the later ones are drawn: an op added later takes values at the top
// of the byte's range, so that the stored inputs keep most of their meaning.
constexpr unsigned kFirstOps = kWrap;
constexpr unsigned kWrapFrom = 248;

template <typename T>
void fillSentinel(T &value) {
  std::memset(static_cast<void *>(&value), kSentinelByte, sizeof value);
}
// Looks at the raw bytes, so it works for handles, integers and structures alike. It is asked
// about storage the call had to leave alone, never about a delivered value, so a genuine result
// that happened to hold the pattern would not be misjudged.
template <typename T>
bool isSentinel(const T &value) {
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(&value);
  return std::all_of(bytes, bytes + sizeof value,
                     [](std::uint8_t b) { return b == kSentinelByte; });
}
bool allSentinel(const std::uint8_t *bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == kSentinelByte; });
}

std::string describe(const char *name, std::initializer_list<std::uint64_t> args) {
  return Call(name, args).text();
}

// Widens a pointer to the 64-bit integer that Call takes as an argument, so that handles show up
// in traces and failure messages.
std::uint64_t bits(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

// Caller memory of a given size with fences on both sides, all sentinel.
class FencedBytes {
 public:
  // The layout is fence, data, fence. With size 0 the data pointer is already the start of the
  // trailing fence, so a single byte written to an empty destination is caught.
  explicit FencedBytes(std::size_t size) : size_(size), bytes_(size + 2 * kFence, kSentinelByte) {}
  std::uint8_t *data() { return bytes_.data() + kFence; }
  std::size_t size() const { return size_; }
  bool fencesIntact() const {
    return allSentinel(bytes_.data(), kFence) &&
           allSentinel(bytes_.data() + kFence + size_, kFence);
  }
  // Stronger than fencesIntact, as it covers the data too. It is used where a call was refused or
  // had nothing to write.
  bool untouched() const { return allSentinel(bytes_.data(), bytes_.size()); }

 private:
  std::size_t size_;
  std::vector<std::uint8_t> bytes_;
};

// Caller memory lent to a buffer by kzDmWrapBuffer, with what its release
// function was given. It lives until the sequence ends, so that a late or
// second release is still caught; its bytes go back inside the release, as a
// caller's would, so that a library that touched them after it is caught too.
struct LentMemory {
  // The memory at storage[at], with kFence sentinel bytes on either side.
  std::vector<std::uint8_t> storage;
  std::size_t at = 0;
  std::uint8_t *data = nullptr;  // null for a buffer of no bytes over no memory
  std::uint32_t bytes = 0;
  bool hasRelease = false;
  BufferHandle handle = nullptr;
  int releases = 0;
  bool fencesIntact() const {
    return data == nullptr || (allSentinel(storage.data() + at - kFence, kFence) &&
                               allSentinel(storage.data() + at + bytes, kFence));
  }
};

// The allocation failure planned for the next library call. nth counts that call's allocations
// from 1, and andAllAfter makes the later ones fail too. The methods read it twice: to predict the
// status and, through arm, to set the failure up.
struct Injection {
  bool active = false;
  std::uint64_t nth = 0;
  bool andAllAfter = false;
};

// State of one running list walk, living on the stack of enumLists. The model holds the address of
// walk for as long as the walk runs, which lets the expected next list change when a callback
// creates or releases lists.
struct ListWalkContext {
  ListWalkModel walk;
  std::uintptr_t userValue = 0;
  bool lastContinued = true;
};

// State of one running buffer walk. Unlike a list walk, its expectation is worked out again from
// the model at the end of each visit, so the model needs no pointer to it.
struct BufferWalkContext {
  ListHandle list = nullptr;
  BufferHandle expected = nullptr;
  std::uintptr_t userValue = 0;
  bool lastContinued = true;
};

class Harness;
// The harness that the two plain callback functions forward to. The user value can't carry it,
// because that value is itself random and under test. Whoever sets it must put the former value
// back.
Harness *active = nullptr;

class Harness {
 public:
  // The forged records carry the right size and point to themselves, as a genuine record does, but
  // the model has never heard of them, so calls given one are expected to be refused as bad
  // handles. The self pointers name members of this object, so a Harness must not be copied or
  // moved.
  Harness(const std::uint8_t *data, std::size_t size) : in_(data, size) {
    forgedBuffer_.recordSize = sizeof(BufferRecord);
    forgedBuffer_.self = &forgedBuffer_;
    forgedList_.recordSize = sizeof(ListRecord);
    forgedList_.self = &forgedList_;
    // Copied as raw bytes so that the later memcmp also agrees on any padding.
    std::memcpy(&forgedBufferCopy_, &forgedBuffer_, sizeof forgedBuffer_);
    std::memcpy(&forgedListCopy_, &forgedList_, sizeof forgedList_);
  }

  // begin must come before the first library call and verifyBaseline after tearDown, since only
  // then has everything the sequence made been given back.
  void run() {
    clearTrace();
    model_.begin();
    while (!in_.exhausted() && calls_ < kMaxCalls) step(0);
    tearDown();
    model_.verifyBaseline();
  }

  std::int32_t onListVisit(ListHandle list, std::uintptr_t userValue);
  std::int32_t onBufferVisit(BufferHandle buffer, std::uintptr_t userValue);
  void onRelease(void *memory, std::uint32_t bytes, LentMemory &lent);

 private:
  void step(int depth);
  void dispatch(Op op, int depth);
  void afterCall();

  // ---- Argument pools ----
  const void *pickHandle(bool wantBuffer);
  BufferHandle pickBuffer() {
    return static_cast<BufferHandle>(const_cast<void *>(pickHandle(true)));
  }
  ListHandle pickList() { return static_cast<ListHandle>(const_cast<void *>(pickHandle(false))); }
  std::uint32_t pickCount();
  std::uint32_t pickWidth();
  std::uint32_t pickFlags();
  std::int32_t pickValue();
  // Takes samples by reference and may lower it. It must run before the byte count, the expected
  // status and the trace are derived from it.
  void capBytes(std::uint32_t &samples, std::uint32_t width);
  const char *pickIdentifier(std::string &storage);

  // Once this has passed, got and want are equal, and callers branch on whichever is handier. They
  // rely on a failed check not coming back here.
  void expectStatus(DmStatus got, DmStatus want, const Call &call) {
    KZ_FUZZ_CHECK(got == want, call + " returned " + std::to_string(got) + ", model says " +
                                   std::to_string(want));
  }
  // arm and disarm enclose just the library call. An early return belongs before arm, as in
  // allocate when the model is full; one between the two would leave the failure set for a later
  // call.
  void arm() {
    if (injection_.active) memory::fault::failAllocation(injection_.nth, injection_.andAllAfter);
  }
  void disarm() {
    if (injection_.active) memory::fault::disarm();
  }

  // ---- The calls ----
  void allocate(Op op);
  void wrap();
  void freeBuffer();
  void lockCall(Op op);
  void resize(Op op);
  template <typename T>
  void readField(const char *name, DmStatus (*fn)(BufferHandle, T *), T BufferRecord::*field);
  // A call on one handle that writes one value to caller storage, the storage
  // null one time in eight: checks the status the model expects (a bad
  // handle first, then the null storage) and that a refusal leaves the
  // storage as it was. True when the call succeeded and out holds its value.
  template <typename Handle, typename T, typename Fn>
  bool writesOneValue(const Call &call, Handle handle, bool known, DmStatus badHandle, T &out,
                      Fn fn, bool nullStorage);
  void getECode();
  void getExtra();
  void setWidth();
  void setValid();
  void setExtra();
  void copyOut(Op op);
  void copyIn();
  void setBits();
  void setTds();
  void createList();
  void freeList();
  void enumLists(int depth);
  void getListIds();
  void put(Op op);
  void take(Op op);
  void getEventFd();
  void peek();
  void count();
  void enumBuffers(int depth);
  void getListHandle();
  void getVersion();
  void getErrorString();
  void injectFailure(int depth);
  void runCallbackOps();
  void directListActions(ListHandle visited);
  void directBufferActions(const BufferWalkContext &context);
  // The next handle argument of that kind is this one, whatever the input.
  void force(const void *handle, bool isBuffer) {
    forced_[isBuffer ? 0 : 1] = handle;
    isForced_[isBuffer ? 0 : 1] = true;
  }
  // One call made on the harness's behalf from a callback.
  template <typename Fn>
  void directed(Fn fn) {
    if (calls_ >= kMaxCalls) return;
    ++calls_;
    fn();
    isForced_[0] = isForced_[1] = false;
    afterCall();
  }

  void tearDown();

  InputReader in_;
  Model model_;
  Injection injection_;
  std::size_t calls_ = 0;
  std::size_t callbacks_ = 0;
  int depth_ = 0;
  std::vector<const void *> releasedBuffers_, releasedLists_;
  std::vector<ListWalkContext *> listWalkContexts_;
  std::vector<BufferWalkContext *> bufferWalkContexts_;
  const void *forced_[2] = {nullptr, nullptr};
  bool isForced_[2] = {false, false};
  BufferHandle lastTaken_ = nullptr;
  std::vector<std::unique_ptr<LentMemory>> lent_;
  bool tearingDown_ = false;
  BufferRecord forgedBuffer_{}, forgedBufferCopy_{};
  ListRecord forgedList_{}, forgedListCopy_{};
};

// A page that can be read and not written, and one that cannot be touched
// after it, for the text operations' write probe.
struct GuardPages {
  // Both pointers stay null when the mapping fails, and getErrorString then falls back to its
  // ordinary buffer.
  std::uint8_t *readOnly = nullptr;
  std::uint8_t *lastWritable = nullptr;  // the last 16 bytes before a page that is not mapped
  GuardPages() {
    const std::size_t page = 4096;
    void *map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    auto *base = static_cast<std::uint8_t *>(map);
    // Has to come before mprotect, which takes away write access to the first page.
    std::memset(base, kSentinelByte, 3 * page);
    mprotect(base, page, PROT_READ);
    mprotect(base + 2 * page, page, PROT_NONE);
    readOnly = base;
    // Example: with pages of 4096 bytes this is base + 8176, so 16 bytes can be written and the
    // 17th falls on the page without access.
    lastWritable = base + 2 * page - 16;
  }
};
GuardPages &guardPages() {
  // Mapped once and shared by all sequences in the process. The sentinel bytes must therefore
  // survive every call, as nothing refills them.
  static GuardPages pages;
  return pages;
}

// ---- Argument pools ---------------------------------------------------------

const void *Harness::pickHandle(bool wantBuffer) {
  // A forced handle is used once. The flag drops at the first pick of that kind, and a second pick
  // in the same call is random again.
  if (isForced_[wantBuffer ? 0 : 1]) {
    isForced_[wantBuffer ? 0 : 1] = false;
    return forced_[wantBuffer ? 0 : 1];
  }
  const auto liveBuffer = [this]() -> const void * {
    if (model_.buffers.empty()) return nullptr;
    return model_.buffers[in_.below(model_.buffers.size())].handle;
  };
  const auto liveList = [this]() -> const void * {
    if (model_.lists.empty()) return nullptr;
    return model_.lists[in_.below(model_.lists.size())].handle;
  };
  // Seven of the fourteen cases give a live handle of the right kind, so that sequences get
  // somewhere; the rest give one kind of wrong handle each. The case does not settle the expected
  // status. Callers look the address up in the model, so a released address that has since been
  // handed out again rightly counts as live.
  switch (in_.below(14)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return wantBuffer ? liveBuffer() : liveList();
    case 7:
      return wantBuffer ? liveList() : liveBuffer();
    case 8: {
      // Three times in four a stale handle of the wanted kind, otherwise one of the other kind.
      const auto &released = (wantBuffer != in_.oneIn(4)) ? releasedBuffers_ : releasedLists_;
      return released.empty() ? nullptr : released[in_.below(released.size())];
    }
    case 9:
      return nullptr;
    case 10: {
      const void *record = in_.oneIn(2) ? liveBuffer() : liveList();
      if (record == nullptr) return nullptr;
      // The offset runs from 1 to one less than the record size, so it never names the start of
      // the record itself.
      return static_cast<const std::uint8_t *>(record) + 1 + in_.below(sizeof(BufferRecord) - 1);
    }
    case 11:
      // Either forged record may be offered whichever kind was asked for, which also tries a
      // well-formed record of the wrong type.
      return in_.oneIn(2) ? static_cast<const void *>(&forgedBuffer_)
                          : static_cast<const void *>(&forgedList_);
    case 12: {
      // Just past the end of a live record, and one record's length past it.
      const void *record = liveBuffer();
      if (record == nullptr) return nullptr;
      return static_cast<const std::uint8_t *>(record) + sizeof(BufferRecord) * (1 + in_.below(2));
    }
    default:
      return reinterpret_cast<const void *>(static_cast<std::uintptr_t>(in_.u64()));
  }
}

std::uint32_t Harness::pickCount() {
  // The fixed values sit on edges of 32-bit arithmetic. 0x80000000 samples of width 2 make exactly
  // 2^32 bytes, one more than fits, and must be refused. 0x7FFFFFFF of width 2 make 0xFFFFFFFE,
  // which still fits, so capBytes folds the count, here to 31.
  switch (in_.below(12)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 8;
    case 3:
      return 9;
    case 4:
      return 0x80000000u;
    case 5:
      return 0xFFFFFFFFu;
    case 6:
      return 0x10000u;
    case 7:  // now and then a large block: around the mapped-block size, or
             // large enough for the vector copy loops
      switch (in_.below(8)) {
        case 0:
          return 0x40000u + in_.below(3) - 1;
        case 1:
          // At width 1 these blocks stay under the 1 MiB limit. At width 2 only a draw of 0 does,
          // at exactly 1048576 bytes; the others are folded.
          return 0x80000u + in_.below(200);
        default:
          return 1000 + in_.below(64);
      }
    case 8:
      return 0x7FFFFFFFu;
    case 9:
      return in_.u32();
    case 10:
      // Two draws combine into a count from 0 to 4095: a multiple of 16 and a remainder, so
      // vector-sized runs and their tails both come up.
      return in_.below(256) * 16 + in_.below(16);
    default:
      return in_.below(64);
  }
}

std::uint32_t Harness::pickWidth() {
  // Has values on both sides of 8, the largest width setWidth expects to be accepted. The
  // allocation calls expect no such limit, and 0 is allowed there as well. 0x10000 is also one of
  // the counts, and 0x10000 * 0x10000 is exactly 2^32.
  static const std::uint32_t widths[] = {0, 1,  2,        3,           4,           8,
                                         9, 16, 0x10000u, 0x80000000u, 0xFFFFFFFFu, 5};
  return in_.pick(widths);
}

std::uint32_t Harness::pickFlags() {
  // The model expects the flag word to be stored as given, unknown bits included. Only the
  // DM_ZEROINIT bit affects what it expects of the sample memory.
  static const std::uint32_t flags[] = {0, DM_ZEROINIT, 0x2, 0x42, 0xFFFFFFFFu, 0x40 | 0x2000};
  if (in_.oneIn(8)) return in_.u32();
  return in_.pick(flags);
}

std::int32_t Harness::pickValue() {
  static const std::int32_t values[] = {0, 1, -1, INT32_MIN, INT32_MAX, 12, 16};
  if (in_.oneIn(3)) return static_cast<std::int32_t>(in_.u32());
  return in_.pick(values);
}

void Harness::capBytes(std::uint32_t &samples, std::uint32_t width) {
  // Computed in 64 bits so that an overflowing product is seen as such and not as its remainder.
  const std::uint64_t bytes = std::uint64_t{samples} * width;
  // A product above UINT32_MAX is left alone, because the call must refuse it and no memory is
  // asked for. Getting past this line also means that width is not 0, so the division below is
  // defined.
  if (bytes <= kMaxBlockBytes || bytes > UINT32_MAX) return;
  // Example: 524388 samples of width 2 are 1048776 bytes, just over the limit; 16384 / 2 + 1 is
  // 8193, and 524388 % 8193 leaves 36 samples. A width above 16384 gives a modulus of 1 and so 0
  // samples.
  samples %= kFoldedBytes / width + 1;
}

const char *Harness::pickIdentifier(std::string &storage) {
  // The text lives in storage, so the returned pointer holds only until storage changes or dies.
  // For null, storage is left as it was, and callers must test the pointer, not the string, to
  // tell null from empty.
  switch (in_.below(10)) {
    case 0:
      return nullptr;
    case 1:
      storage = "";
      break;
    case 2:
      storage = "adc0";
      break;
    case 3:
      storage = "dma-ring";
      break;
    case 4:
      // The longest identifier the atom table is expected to keep; the next case is one character
      // longer and is expected to be dropped.
      storage = std::string(memory::kMaxAtomLength, 'x');
      break;
    case 5:
      storage = std::string(memory::kMaxAtomLength + 1, 'y');
      break;
    case 6:
      storage = "adc0-filled";
      break;
    default: {
      const std::size_t length = in_.below(24);
      storage.clear();
      // Bytes from 1 to 255: without a zero inside, the C string the library sees is as long as
      // storage.size() says.
      for (std::size_t i = 0; i < length; ++i) storage += static_cast<char>(1 + in_.below(255));
    }
  }
  return storage.c_str();
}

// ---- The sequence -------------------------------------------------------------

void Harness::step(int depth) {
  if (calls_ >= kMaxCalls) return;
  ++calls_;
  const std::uint8_t choice = in_.byte();
  Op op = choice >= kWrapFrom ? kWrap : static_cast<Op>(choice % kFirstOps);
  // The error text probes the caller's buffer through the kernel's map of
  // the process, by far the dearest call here: it gets a smaller share.
  if (op == kGetErrorString && !in_.oneIn(6)) op = kGetVersion;
  dispatch(op, depth);
}

void Harness::afterCall() {
  // Also runs for operations made inside a callback, while the library is still in the middle of
  // the outer walk. Records must agree with the model at those moments too, not just between
  // top-level calls.
  model_.verifyRecords();
  KZ_FUZZ_CHECK(std::memcmp(&forgedBuffer_, &forgedBufferCopy_, sizeof forgedBuffer_) == 0,
                "a forged buffer record was written");
  KZ_FUZZ_CHECK(std::memcmp(&forgedList_, &forgedListCopy_, sizeof forgedList_) == 0,
                "a forged list record was written");
}

void Harness::dispatch(Op op, int depth) {
  switch (op) {
    case kCalloc:
    case kMalloc:
    case kAlloc:
      allocate(op);
      break;
    case kFreeBuffer:
      freeBuffer();
      break;
    case kLock:
    case kUnlock:
    case kLockEx:
    case kUnlockEx:
      lockCall(op);
      break;
    case kReCalloc:
    case kReMalloc:
    case kReAlloc:
      resize(op);
      break;
    case kGetDataBits:
      readField("kzDmGetDataBits", kzDmGetDataBits, &BufferRecord::dataBits);
      break;
    case kGetDataWidth:
      readField("kzDmGetDataWidth", kzDmGetDataWidth, &BufferRecord::dataWidth);
      break;
    case kGetMaxSamples:
      readField("kzDmGetMaxSamples", kzDmGetMaxSamples, &BufferRecord::maxSamples);
      break;
    case kGetValidSamples:
      readField("kzDmGetValidSamples", kzDmGetValidSamples, &BufferRecord::validSamples);
      break;
    case kGetBufferPtr:
      readField("kzDmGetBufferPtr", kzDmGetBufferPtr, &BufferRecord::data);
      break;
    case kGetBufferSize:
      readField("kzDmGetBufferSize", kzDmGetBufferSize, &BufferRecord::bufferSize);
      break;
    case kGetECode:
      getECode();
      break;
    case kGetStamp:
      readField("kzDmGetTimeDateStamp", kzDmGetTimeDateStamp, &BufferRecord::timeDateStamp);
      break;
    case kGetExtra:
      getExtra();
      break;
    case kSetWidth:
      setWidth();
      break;
    case kSetValid:
      setValid();
      break;
    case kSetExtra:
      setExtra();
      break;
    case kCopyBuffer:
    case kCopyFrom:
      copyOut(op);
      break;
    case kCopyTo:
      copyIn();
      break;
    case kSetBits:
      setBits();
      break;
    case kSetTds:
      setTds();
      break;
    case kCreateList:
      createList();
      break;
    case kFreeList:
      freeList();
      break;
    case kEnumLists:
      enumLists(depth);
      break;
    case kGetListIds:
      getListIds();
      break;
    case kPut:
    case kDriverPut:
      put(op);
      break;
    case kGet:
    case kDriverGet:
    case kWaitGet:
    case kDriverWaitGet:
      take(op);
      break;
    case kGetEventFd:
      getEventFd();
      break;
    case kPeek:
      peek();
      break;
    case kCount:
      count();
      break;
    case kEnumBuffers:
      enumBuffers(depth);
      break;
    case kGetListHandle:
      getListHandle();
      break;
    case kGetVersion:
      getVersion();
      break;
    case kGetErrorString:
      getErrorString();
      break;
    case kInjectFailure:
      injectFailure(depth);
      break;
    case kWrap:
      wrap();
      break;
    case kOpCount:
      break;
  }
  afterCall();
}

// ---- Buffers ------------------------------------------------------------------

void Harness::allocate(Op op) {
  const std::uint32_t flags = pickFlags();
  const std::int32_t exFlags = op == kAlloc ? 0 : pickValue();
  std::uint32_t samples = pickCount();
  // Only the first form takes a width. The other two stand for fixed widths: 1 for kMalloc and 2
  // for kAlloc.
  const std::uint32_t width = op == kCalloc ? pickWidth() : op == kMalloc ? 1 : 2;
  capBytes(samples, width);
  const bool nullStorage = in_.oneIn(12);
  const std::uint64_t bytes = std::uint64_t{samples} * width;

  DmStatus want = DM_OK;
  // The order of the tests is the order in which the library is expected to refuse. An overflowing
  // size comes before both allocations, so it gives DM_ERR_DATA_ALLOC even when the first
  // allocation is set to fail. The record is allocated first and the samples second; a failure
  // planned for the third is never reached, and the call succeeds.
  if (nullStorage) {
    want = DM_ERR_BAD_ARGUMENT;
  } else if (bytes > UINT32_MAX) {
    want = DM_ERR_DATA_ALLOC;
  } else if (injection_.active && injection_.nth == 1) {
    want = DM_ERR_HEADER_ALLOC;
  } else if (injection_.active && injection_.nth == 2) {
    want = DM_ERR_DATA_ALLOC;
  }
  // Comes after the status is known, so refusals are still tried with twelve live buffers.
  if (want == DM_OK && model_.buffers.size() >= kMaxBuffers) return;

  BufferHandle out;
  fillSentinel(out);
  const char *name = op == kCalloc   ? "kzDmCallocBuffer"
                     : op == kMalloc ? "kzDmMallocBuffer"
                                     : "kzDmAllocBuffer";
  const Call call(name, {flags, std::uint32_t(exFlags), samples, width});
  traceCall(call);
  arm();
  DmStatus got;
  BufferHandle *storage = nullStorage ? nullptr : &out;
  if (op == kCalloc) {
    got = kzDmCallocBuffer(flags, exFlags, samples, width, storage);
  } else if (op == kMalloc) {
    got = kzDmMallocBuffer(flags, exFlags, samples, storage);
  } else {
    got = kzDmAllocBuffer(flags, samples, storage);
  }
  disarm();
  expectStatus(got, want, call);
  if (got != DM_OK) {
    KZ_FUZZ_CHECK(isSentinel(out), call + " wrote the handle storage although it failed");
    return;
  }
  KZ_FUZZ_CHECK(out != nullptr && out->data != nullptr, call + " gave no buffer or no memory");
  BufferModel model;
  model.handle = out;
  BufferRecord &e = model.expected;
  e.recordSize = sizeof(BufferRecord);
  e.self = out;
  e.winFlags = flags;
  e.exFlags = exFlags;
  // Unsigned arithmetic that wraps: a width of 0xFFFFFFFF gives 0xFFFFFFF8, stored as -8. Such a
  // width gets this far only with 0 samples.
  e.dataBits = static_cast<std::int32_t>(width * 8u);
  e.dataWidth = width;
  e.maxSamples = samples;
  e.validSamples = op == kAlloc ? samples : 0;
  // The library chooses the address, so the model takes it over from the record. Later comparisons
  // then show whether it moved without cause.
  e.data = out->data;
  e.bufferSize = static_cast<std::uint32_t>(bytes);
  model.bytes.assign(bytes, 0);
  // Without the flag the contents are not promised, so setZero is left out and no claim is made
  // about those bytes.
  if ((flags & DM_ZEROINIT) != 0) setZero(model, 0, bytes);
  model_.addBuffer(std::move(model));
  model_.verifyContent(*model_.buffer(out));
  traceCall(Call("  -> buffer", {bits(out)}));
}

void KZ_CALL releaseLent(void *memory, std::uint32_t bytes, std::uintptr_t context) {
  active->onRelease(memory, bytes, *reinterpret_cast<LentMemory *>(context));
}

void Harness::wrap() {
  // Mostly small blocks, now and then one past the vector copies' threshold.
  std::uint32_t bytes = in_.oneIn(16) ? 0x10000u + in_.below(64) : pickCount() % 4097;
  const std::uint32_t width = pickWidth();
  // The offset from an address aligned to 16: 0 meets every width's need.
  const std::size_t offset = in_.oneIn(2) ? 0 : in_.below(16);
  const bool nullMemory = in_.oneIn(10);
  if (nullMemory && !in_.oneIn(3)) bytes = 0;
  const bool hasRelease = !in_.oneIn(6);
  const bool nullStorage = in_.oneIn(12);
  const bool failRecord = in_.oneIn(16);

  auto lent = std::make_unique<LentMemory>();
  lent->bytes = bytes;
  lent->hasRelease = hasRelease;
  std::uint8_t *at = nullptr;
  if (!nullMemory) {
    lent->storage.assign(std::size_t{bytes} + 2 * kFence + 31, kSentinelByte);
    const auto first = reinterpret_cast<std::uintptr_t>(lent->storage.data()) + kFence;
    const std::uintptr_t aligned = (first + 15) & ~std::uintptr_t{15};
    lent->at = aligned + offset - reinterpret_cast<std::uintptr_t>(lent->storage.data());
    at = lent->storage.data() + lent->at;
    for (std::uint32_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  lent->data = at;

  std::uint32_t lowest = width & (~width + 1u);
  if (lowest > 8 || lowest == 0) lowest = 8;
  DmStatus want = DM_OK;
  if (nullStorage) {
    want = DM_ERR_BAD_ARGUMENT;
  } else if (width == 0) {
    want = DM_ERR_BAD_WIDTH;
  } else if (at == nullptr && bytes != 0) {
    want = DM_ERR_BAD_ARGUMENT;
  } else if ((reinterpret_cast<std::uintptr_t>(at) & (lowest - 1)) != 0) {
    want = DM_ERR_BAD_ARGUMENT;
  } else if (failRecord) {
    want = DM_ERR_HEADER_ALLOC;
  }
  if (want == DM_OK && model_.buffers.size() >= kMaxBuffers) return;

  BufferHandle out;
  fillSentinel(out);
  const Call call("kzDmWrapBuffer",
                  {bits(at), bytes, width, hasRelease, bits(lent.get()), nullStorage});
  traceCall(call);
  if (failRecord) memory::fault::failAllocation(1, in_.oneIn(2));
  const DmStatus got =
      kzDmWrapBuffer(at, bytes, width, hasRelease ? releaseLent : nullptr,
                     reinterpret_cast<std::uintptr_t>(lent.get()), nullStorage ? nullptr : &out);
  if (failRecord) memory::fault::disarm();
  expectStatus(got, want, call);
  LentMemory &kept = *lent;
  lent_.push_back(std::move(lent));
  KZ_FUZZ_CHECK(kept.releases == 0, call + " called the release function");
  if (got != DM_OK) {
    KZ_FUZZ_CHECK(isSentinel(out), call + " wrote the handle storage although it failed");
    return;
  }
  kept.handle = out;
  BufferModel model;
  model.handle = out;
  model.callerMemory = true;
  BufferRecord &e = model.expected;
  e.recordSize = sizeof(BufferRecord);
  e.self = out;
  e.dataBits = static_cast<std::int32_t>(width * 8u);
  e.dataWidth = width;
  e.maxSamples = bytes / width;
  e.data = at;
  e.bufferSize = bytes;
  model.bytes.assign(bytes, 0);
  if (bytes != 0) setKnown(model, 0, bytes, at);
  model_.addBuffer(std::move(model));
  traceCall(Call("  -> buffer", {bits(out)}));
}

// Inside kzDmFreeBuffer of a buffer over lent memory: once, with what was
// given, the record already gone. The model lets go of the buffer here, so
// that the calls made from inside see what the library holds.
void Harness::onRelease(void *memory, std::uint32_t bytes, LentMemory &lent) {
  traceCall(Call("  release", {bits(memory), bytes, bits(&lent)}));
  KZ_FUZZ_CHECK(lent.hasRelease, "a release function was called for a buffer wrapped without one");
  KZ_FUZZ_CHECK(++lent.releases == 1, "a release function was called twice");
  KZ_FUZZ_CHECK(memory == lent.data && bytes == lent.bytes,
                "a release function got other memory or bytes than the wrap gave");
  std::uint32_t size = 0;
  KZ_FUZZ_CHECK(kzDmGetBufferSize(lent.handle, &size) == DM_ERR_BAD_BUFFER,
                "the buffer's handle still passes its check inside its release function");
  KZ_FUZZ_CHECK(lent.fencesIntact(), "bytes around lent memory were written");
  if (const BufferModel *model = model_.buffer(lent.handle)) {
    // The record is cleared by now: the samples are read where they were lent.
    forKnown(*model, model->bytes.size(), [&](std::size_t from, std::size_t to) {
      KZ_FUZZ_CHECK(std::memcmp(lent.data + from, model->bytes.data() + from, to - from) == 0,
                    "lent memory differs from the model at its release");
    });
    model_.removeBuffer(lent.handle);
    if (releasedBuffers_.size() < 32) releasedBuffers_.push_back(lent.handle);
  }
  // The memory is the caller's again: given back at once.
  lent.storage.clear();
  lent.storage.shrink_to_fit();
  if (!tearingDown_ && ++callbacks_ <= kMaxCallbacks) runCallbackOps();
}

void Harness::freeBuffer() {
  const BufferHandle buffer = pickBuffer();
  const BufferModel *model = model_.buffer(buffer);
  const DmStatus want = model == nullptr                        ? DM_ERR_BAD_BUFFER
                        : model->expected.owner != kApplication ? DM_ERR_BUFFER_IN_USE
                                                                : DM_OK;
  LentMemory *lent = nullptr;
  if (model != nullptr && model->callerMemory) {
    for (const auto &entry : lent_) {
      if (entry->handle == buffer && entry->releases == 0) lent = entry.get();
    }
    KZ_FUZZ_CHECK(lent != nullptr, "a buffer over lent memory without its memory");
  }
  const Call call("kzDmFreeBuffer", {bits(buffer)});
  traceCall(call);
  expectStatus(kzDmFreeBuffer(buffer), want, call);
  if (lent != nullptr) {
    KZ_FUZZ_CHECK(
        lent->releases == (want == DM_OK && lent->hasRelease ? 1 : 0),
        call + " called the release function " + std::to_string(lent->releases) + " times");
  }
  if (want != DM_OK) return;
  // Cleared whole before its place goes back; record memory stays readable.
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(buffer);
  KZ_FUZZ_CHECK(
      std::all_of(bytes, bytes + sizeof(BufferRecord), [](std::uint8_t b) { return b == 0; }),
      call + " left bytes of the released record set");
  if (model_.buffer(buffer) != nullptr) {
    model_.removeBuffer(buffer);
    if (releasedBuffers_.size() < 32) releasedBuffers_.push_back(buffer);
  }
}

void Harness::lockCall(Op op) {
  // Handles of either kind, live or not: all four lock calls are expected to return DM_OK whatever
  // they are given and to change no record.
  const void *any = pickHandle(in_.oneIn(2));
  const auto buffer = static_cast<BufferHandle>(const_cast<void *>(any));
  const std::int32_t value = pickValue();
  static const char *const names[] = {"kzDmLockBuffer", "kzDmUnlockBuffer", "kzDmLockBufferEx",
                                      "kzDmUnlockBufferEx"};
  const Call call(names[op - kLock], {bits(any), std::uint32_t(value)});
  traceCall(call);
  DmStatus got = DM_OK;
  switch (op) {
    case kLock:
      got = kzDmLockBuffer(buffer);
      break;
    case kUnlock:
      got = kzDmUnlockBuffer(buffer);
      break;
    case kLockEx:
      got = kzDmLockBufferEx(buffer, value);
      break;
    default:
      got = kzDmUnlockBufferEx(buffer, value);
      break;
  }
  expectStatus(got, DM_OK, call);
}

void Harness::resize(Op op) {
  const std::uint32_t flags = pickFlags();
  const std::int32_t exFlags = op == kReAlloc ? 0 : pickValue();
  std::uint32_t samples = pickCount();
  const std::uint32_t width = op == kReCalloc ? pickWidth() : op == kReMalloc ? 1 : 2;
  capBytes(samples, width);
  const bool nullStorage = in_.oneIn(12);
  BufferHandle slot = pickBuffer();
  const BufferHandle chosen = slot;
  const std::uint64_t bytes = std::uint64_t{samples} * width;
  BufferModel *model = model_.buffer(chosen);

  // The sample memory is asked to resize first; a fresh block is the fallback.
  const bool resizeFails = injection_.active && injection_.nth == 1;
  const bool freshFails =
      injection_.active && (injection_.nth == 2 || (injection_.nth == 1 && injection_.andAllAfter));
  DmStatus want = DM_OK;
  if (nullStorage) {
    want = DM_ERR_BAD_ARGUMENT;
  } else if (model == nullptr) {
    want = DM_ERR_BAD_BUFFER;
  } else if (model->expected.owner != kApplication) {
    want = DM_ERR_BUFFER_IN_USE;
  } else if (model->callerMemory) {
    want = DM_ERR_REALLOC;  // before any allocation, so whatever is injected
  } else if (bytes > UINT32_MAX) {
    want = DM_ERR_REALLOC;
  } else if (resizeFails && freshFails) {
    want = DM_ERR_REALLOC;
  }

  const char *name = op == kReCalloc   ? "kzDmReCallocBuffer"
                     : op == kReMalloc ? "kzDmReMallocBuffer"
                                       : "kzDmReAllocBuffer";
  const Call call(name,
                  {flags, std::uint32_t(exFlags), samples, width, nullStorage ? 0 : bits(chosen)});
  traceCall(call);
  BufferHandle *storage = nullStorage ? nullptr : &slot;
  arm();
  DmStatus got;
  if (op == kReCalloc) {
    got = kzDmReCallocBuffer(flags, exFlags, samples, width, storage);
  } else if (op == kReMalloc) {
    got = kzDmReMallocBuffer(flags, exFlags, samples, storage);
  } else {
    got = kzDmReAllocBuffer(flags, samples, storage);
  }
  disarm();
  expectStatus(got, want, call);
  KZ_FUZZ_CHECK(slot == chosen, call + " changed the caller's handle");
  if (got != DM_OK) {
    if (model != nullptr) model_.verifyContent(*model);
    return;
  }

  BufferRecord &e = model->expected;
  const std::uint32_t oldBytes = e.bufferSize;
  const auto newBytes = static_cast<std::uint32_t>(bytes);
  const std::uint32_t oldContent = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{e.dataWidth} * e.maxSamples, oldBytes));
  const bool zero = (flags & DM_ZEROINIT) != 0;
  resizeContent(*model, newBytes);
  if (!resizeFails) {
    // Resized by the sample memory: content kept up to the smaller size, growth
    // zero-filled only when asked.
    if (newBytes > oldBytes) {
      if (zero) {
        setZero(*model, oldBytes, newBytes);
      } else {
        setUnknown(*model, oldBytes, newBytes);
      }
    }
  } else if (zero) {
    setZero(*model, 0, newBytes);  // a fresh block with nothing carried
  } else {
    // A fresh block with the whole samples carried, nothing past them.
    setUnknown(*model, std::min(oldContent, newBytes), newBytes);
  }
  e.next = nullptr;
  e.winFlags = flags;
  e.exFlags = exFlags;
  e.dataBits = static_cast<std::int32_t>(width * 8u);
  e.dataWidth = width;
  e.maxSamples = samples;
  e.validSamples = op == kReAlloc ? samples : 0;
  e.eCode = 0;
  e.data = chosen->data;
  e.timeDateStamp = TimeDateStamp{};
  e.bufferSize = newBytes;
  KZ_FUZZ_CHECK(e.data != nullptr, call + " left no sample memory");
  model_.verifyContent(*model);
}

template <typename Handle, typename T, typename Fn>
bool Harness::writesOneValue(const Call &call, Handle handle, bool known, DmStatus badHandle,
                             T &out, Fn fn, bool nullStorage) {
  const DmStatus want = !known        ? badHandle
                        : nullStorage ? DmStatus{DM_ERR_BAD_ARGUMENT}
                                      : DmStatus{DM_OK};
  traceCall(call);
  // Filled just before the call, so that the check after a refusal shows whether this call wrote
  // anything.
  fillSentinel(out);
  expectStatus(fn(handle, nullStorage ? nullptr : &out), want, call);
  if (want != DM_OK) {
    KZ_FUZZ_CHECK(isSentinel(out), call + " wrote caller storage although it failed");
    return false;
  }
  return true;
}

template <typename T>
void Harness::readField(const char *name, DmStatus (*fn)(BufferHandle, T *),
                        T BufferRecord::*field) {
  const BufferHandle buffer = pickBuffer();
  const bool nullStorage = in_.oneIn(8);
  const BufferModel *model = model_.buffer(buffer);
  const Call call(name, {bits(buffer), nullStorage});
  T out;
  if (!writesOneValue(call, buffer, model != nullptr, DM_ERR_BAD_BUFFER, out, fn, nullStorage))
    return;
  KZ_FUZZ_CHECK(std::memcmp(&out, &(model->expected.*field), sizeof out) == 0,
                call + " delivered a value that is not the field's");
}

void Harness::getECode() {
  const BufferHandle buffer = pickBuffer();
  const bool nullStorage = in_.oneIn(8);
  BufferModel *model = model_.buffer(buffer);
  const Call call("kzDmGetBufferECode", {bits(buffer), nullStorage});
  std::int32_t out;
  if (!writesOneValue(call, buffer, model != nullptr, DM_ERR_BAD_BUFFER, out, kzDmGetBufferECode,
                      nullStorage)) {
    return;
  }
  KZ_FUZZ_CHECK(out == model->expected.eCode, call + " delivered a wrong code");
  // Reading the code clears it in the record, which is why this getter can't go through readField:
  // the next comparison must expect 0.
  model->expected.eCode = 0;
}

void Harness::getExtra() {
  const BufferHandle buffer = pickBuffer();
  const std::size_t shape = in_.below(6);  // 0: first null, 1: second null, 2: same storage
  const BufferModel *model = model_.buffer(buffer);
  std::int32_t first, second;
  fillSentinel(first);
  fillSentinel(second);
  // Shapes 0 and 1 leave out one pointer, and then neither storage may be written. Shape 2 passes
  // the same address twice. The remaining three shapes are the ordinary call.
  std::int32_t *p1 = shape == 0 ? nullptr : &first;
  std::int32_t *p2 = shape == 1 ? nullptr : shape == 2 ? &first : &second;
  const DmStatus want = model == nullptr ? DM_ERR_BAD_BUFFER
                        : shape <= 1     ? DM_ERR_BAD_ARGUMENT
                                         : DM_OK;
  const Call call("kzDmGetExtraBytes", {bits(buffer), shape});
  traceCall(call);
  expectStatus(kzDmGetExtraBytes(buffer, p1, p2), want, call);
  if (want != DM_OK) {
    KZ_FUZZ_CHECK(isSentinel(first) && isSentinel(second),
                  call + " wrote storage although it failed");
    return;
  }
  if (shape == 2) {
    // The values are written in order, extra1 and then extra2, so with shared storage the second
    // overwrites the first.
    KZ_FUZZ_CHECK(first == model->expected.extra2 && isSentinel(second),
                  call + ": one storage for both must end with extra2");
  } else {
    KZ_FUZZ_CHECK(first == model->expected.extra1 && second == model->expected.extra2,
                  call + " delivered wrong values");
  }
}

void Harness::setWidth() {
  const BufferHandle buffer = pickBuffer();
  const std::uint32_t width = pickWidth();
  BufferModel *model = model_.buffer(buffer);
  DmStatus want = DM_OK;
  if (model == nullptr) {
    want = DM_ERR_BAD_BUFFER;
  } else if (width == 0 || width > 8) {
    want = DM_ERR_BAD_WIDTH;
  } else if (model->expected.owner != kApplication && model->expected.owner != kInDriver) {
    want = DM_ERR_BUFFER_IN_USE;
  }
  const Call call("kzDmSetDataWidth", {bits(buffer), width});
  traceCall(call);
  expectStatus(kzDmSetDataWidth(buffer, width), want, call);
  if (want != DM_OK) return;
  model->expected.dataWidth = width;
  // Rounds down: 10 bytes at width 4 make 2 samples, and the last 2 bytes belong to none. The
  // valid count falls to 0 because it was counted in the old width, while dataBits keeps its
  // value.
  model->expected.maxSamples = model->expected.bufferSize / width;
  model->expected.validSamples = 0;
}

void Harness::setValid() {
  const BufferHandle buffer = pickBuffer();
  BufferModel *model = model_.buffer(buffer);
  std::uint32_t samples = pickCount();
  // Half the time the count is the largest allowed or one above it. With a width of 0 the maximum
  // can be 0xFFFFFFFF; one more then wraps to 0, which the test below treats as any accepted
  // count.
  if (model != nullptr && in_.oneIn(2)) samples = model->expected.maxSamples + in_.below(2);
  DmStatus want = DM_OK;
  if (model == nullptr) {
    want = DM_ERR_BAD_BUFFER;
  } else if (model->expected.owner != kApplication && model->expected.owner != kInDriver) {
    want = DM_ERR_BUFFER_IN_USE;
  } else if (samples > model->expected.maxSamples) {
    want = DM_ERR_TOO_MANY_SAMPLES;
  }
  const Call call("kzDmSetValidSamples", {bits(buffer), samples});
  traceCall(call);
  expectStatus(kzDmSetValidSamples(buffer, samples), want, call);
  if (want == DM_OK) model->expected.validSamples = samples;
}

void Harness::setExtra() {
  const BufferHandle buffer = pickBuffer();
  const std::int32_t extra1 = pickValue(), extra2 = pickValue();
  BufferModel *model = model_.buffer(buffer);
  const Call call("kzDmSetExtraBytes",
                  {bits(buffer), std::uint32_t(extra1), std::uint32_t(extra2)});
  traceCall(call);
  // Custody plays no part here: the extra values can also be set while the buffer is queued or
  // with the driver.
  expectStatus(kzDmSetExtraBytes(buffer, extra1, extra2), model ? DM_OK : DM_ERR_BAD_BUFFER, call);
  if (model == nullptr) return;
  model->expected.extra1 = extra1;
  model->expected.extra2 = extra2;
}

void Harness::copyOut(Op op) {
  const BufferHandle buffer = pickBuffer();
  const std::uint32_t samples = op == kCopyFrom ? pickCount() : 0;
  const bool nullDestination = in_.oneIn(6);
  const BufferModel *model = model_.buffer(buffer);
  std::uint32_t bytes = 0;
  if (model != nullptr) {
    const BufferRecord &e = model->expected;
    // The whole-buffer copy ignores the valid count, the other form stops at it. Example: width 2,
    // 32 valid samples and 100 asked for give 64 bytes.
    bytes = op == kCopyBuffer ? e.bufferSize : e.dataWidth * std::min(samples, e.validSamples);
  }
  // A null destination is an error only when there is something to copy. With 0 bytes the call
  // must succeed without touching the pointer.
  const DmStatus want = model == nullptr                  ? DM_ERR_BAD_BUFFER
                        : (bytes != 0 && nullDestination) ? DM_ERR_BAD_ARGUMENT
                                                          : DM_OK;
  // Sized to exactly the bytes expected, so a copy that is even one byte too long runs into the
  // trailing fence.
  FencedBytes destination(bytes);
  const Call call = op == kCopyBuffer
                        ? Call("kzDmCopyBuffer", {bits(buffer), nullDestination})
                        : Call("kzDmCopyFromBuffer", {bits(buffer), nullDestination, samples});
  traceCall(call);
  std::uint8_t *to = nullDestination ? nullptr : destination.data();
  const DmStatus got =
      op == kCopyBuffer ? kzDmCopyBuffer(buffer, to) : kzDmCopyFromBuffer(buffer, to, samples);
  expectStatus(got, want, call);
  KZ_FUZZ_CHECK(destination.fencesIntact(), call + " wrote outside the bytes it copies");
  if (want != DM_OK) {
    KZ_FUZZ_CHECK(destination.untouched(), call + " wrote caller memory although it failed");
    return;
  }
  if (nullDestination) return;
  // Compares only the ranges whose contents the model knows. Memory that was never written or
  // zeroed may hold anything.
  forKnown(*model, bytes, [&](std::size_t from, std::size_t to) {
    KZ_FUZZ_CHECK(
        std::memcmp(destination.data() + from, model->bytes.data() + from, to - from) == 0,
        call + " delivered wrong bytes from " + std::to_string(from));
  });
}

void Harness::copyIn() {
  const BufferHandle buffer = pickBuffer();
  const std::uint32_t samples = pickCount();
  const bool nullSource = in_.oneIn(6);
  BufferModel *model = model_.buffer(buffer);
  std::uint32_t count = 0, bytes = 0;
  if (model != nullptr) {
    // Limited by the capacity, not by the valid count as in copying out, since a copy in may
    // extend the valid samples.
    count = std::min(samples, model->expected.maxSamples);
    bytes = model->expected.dataWidth * count;
  }
  const DmStatus want = model == nullptr             ? DM_ERR_BAD_BUFFER
                        : (bytes != 0 && nullSource) ? DM_ERR_BAD_ARGUMENT
                                                     : DM_OK;
  std::vector<std::uint8_t> source(bytes);
  std::uint32_t seed = in_.u32() | 1;
  for (std::uint8_t &b : source) {
    // A small generator fills the source from one drawn word, so large copies cost little input.
    // The byte comes from the upper half because the low bits of such a generator repeat after
    // short periods.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  const Call call("kzDmCopyToBuffer", {bits(buffer), nullSource, samples});
  traceCall(call);
  expectStatus(kzDmCopyToBuffer(buffer, nullSource ? nullptr : source.data(), samples), want, call);
  if (want != DM_OK) return;
  // The valid count follows the copy wherever custody lets it be set.
  const std::uintptr_t owner = model->expected.owner;
  // For a queued buffer the samples change but the valid count stays. The count is set even when
  // no bytes move, as with a width of 0 or a request for 0 samples.
  if (owner == kApplication || owner == kInDriver) model->expected.validSamples = count;
  setKnown(*model, 0, bytes, source.data());
  model_.verifyContent(*model);
}

void Harness::setBits() {
  const BufferHandle buffer = pickBuffer();
  const std::int32_t value = pickValue();
  BufferModel *model = model_.buffer(buffer);
  const Call call("drvDmSetDataBits", {bits(buffer), std::uint32_t(value)});
  traceCall(call);
  // Any value is accepted, negative ones included, and it need not agree with the data width.
  expectStatus(drvDmSetDataBits(buffer, value), model ? DM_OK : DM_ERR_BAD_BUFFER, call);
  if (model != nullptr) model->expected.dataBits = value;
}

void Harness::setTds() {
  const BufferHandle buffer = pickBuffer();
  BufferModel *model = model_.buffer(buffer);
  const Call call("drvDmSetCurrentTDS", {bits(buffer)});
  traceCall(call);
  expectStatus(drvDmSetCurrentTDS(buffer), model ? DM_OK : DM_ERR_BAD_BUFFER, call);
  if (model == nullptr) return;
  // The time can't be predicted, so the stamp is read from the record, checked for plausible
  // ranges and then taken into the model. Months count from 0 and years from 1900, so 100 means
  // the year 2000; second 60 allows for a leap second.
  const TimeDateStamp stamp = buffer->timeDateStamp;
  KZ_FUZZ_CHECK(stamp.year >= 100 && stamp.month <= 11 && stamp.day >= 1 && stamp.day <= 31 &&
                    stamp.hour <= 23 && stamp.minute <= 59 && stamp.second <= 60,
                call + " stored a stamp that is no local time");
  model->expected.timeDateStamp = stamp;
}

// ---- Lists --------------------------------------------------------------------

void Harness::createList() {
  const bool nullStorage = in_.oneIn(12);
  const std::int32_t userValue = pickValue();
  std::string text1, text2;
  const char *id1 = pickIdentifier(text1);
  const char *id2 = pickIdentifier(text2);
  DmStatus want = DM_OK;
  if (nullStorage) {
    want = DM_ERR_BAD_ARGUMENT;
  } else if (injection_.active && injection_.nth == 1) {
    want = DM_ERR_LIST_ALLOC;
  }
  if (want == DM_OK && model_.lists.size() >= kMaxLists) return;
  ListHandle out;
  fillSentinel(out);
  // A null identifier is traced as a length of all ones, since its string is empty and would
  // otherwise look like an empty identifier.
  const Call call("kzDmCreateList", {nullStorage, std::uint32_t(userValue),
                                     id1 ? text1.size() : ~0ull, id2 ? text2.size() : ~0ull});
  traceCall(call);
  arm();
  const DmStatus got = kzDmCreateList(nullStorage ? nullptr : &out, userValue, id1, id2);
  disarm();
  expectStatus(got, want, call);
  if (got != DM_OK) {
    KZ_FUZZ_CHECK(isSentinel(out), call + " wrote the handle storage although it failed");
    return;
  }
  KZ_FUZZ_CHECK(out != nullptr, call + " gave a null list");
  ListModel model;
  model.handle = out;
  model.userValue = userValue;
  // Atom numbers are the library's choice and are copied from the record. expectId then decides
  // whether zero or nonzero was right.
  model.atom1 = out->idAtom1;
  model.atom2 = out->idAtom2;
  // An identifier is kept when it is one the atom table takes; under an
  // injected failure the table may refuse it, and then it reads back empty.
  const auto expectId = [&](const char *id, const std::string &text, std::uint16_t atom,
                            std::string &readBack) {
    const bool storable = id != nullptr && !text.empty() && text.size() <= memory::kMaxAtomLength;
    // Atom 0 stands for no identifier. It is required for null, empty and overlong texts, and
    // tolerated for others only while a failure is injected; a nonzero atom under injection still
    // has to match the text.
    if (!storable || (injection_.active && atom == 0)) {
      KZ_FUZZ_CHECK(atom == 0, call + " kept an identifier the table cannot hold");
      readBack.clear();
      return;
    }
    KZ_FUZZ_CHECK(atom != 0, call + " lost an identifier");
    readBack = text;
  };
  expectId(id1, text1, model.atom1, model.id1);
  expectId(id2, text2, model.atom2, model.id2);
  model_.addList(std::move(model));
  traceCall(Call("  -> list", {bits(out)}));
}

void Harness::freeList() {
  const ListHandle list = pickList();
  const ListModel *model = model_.list(list);
  const DmStatus want = model == nullptr        ? DM_ERR_BAD_LIST
                        : !model->queue.empty() ? DM_ERR_LIST_NOT_EMPTY
                                                : DM_OK;
  const Call call("kzDmFreeList", {bits(list)});
  traceCall(call);
  expectStatus(kzDmFreeList(list), want, call);
  if (want != DM_OK) return;
  // Reads the record after its release, which works because record memory stays readable. The
  // identity fields must be cleared so that the stale handle is recognised later.
  KZ_FUZZ_CHECK(list->recordSize == 0 && list->self == nullptr,
                call + " left the released record's identity");
  // fcntl gives -1 for a descriptor that is no longer open. This must be asked before removeList,
  // which ends the use of model.
  KZ_FUZZ_CHECK(model->eventFd < 0 || fcntl(model->eventFd, F_GETFD) == -1,
                call + " left the list's event descriptor open");
  model_.removeList(list);
  if (releasedLists_.size() < 32) releasedLists_.push_back(list);
}

// These two have the plain function type the library calls. They need active to be set, which the
// enum methods see to before starting a walk.
std::int32_t KZ_CALL listVisit(ListHandle list, std::uintptr_t userValue) {
  return active->onListVisit(list, userValue);
}
std::int32_t KZ_CALL bufferVisit(BufferHandle buffer, std::uintptr_t userValue) {
  return active->onBufferVisit(buffer, userValue);
}

void Harness::runCallbackOps() {
  // This bounds the recursion of walks started from callbacks. Directed actions start no walks
  // themselves and need no such limit.
  if (depth_ >= kMaxDepth) return;
  ++depth_;
  const std::size_t ops = in_.below(3);
  for (std::size_t i = 0; i < ops; ++i) step(depth_);
  --depth_;
}

// What a callback of a registry walk is most likely to get wrong: releasing
// the list it was handed or the one the walk would visit next, creating
// lists, moving buffers through the visited list.
void Harness::directListActions(ListHandle visited) {
  switch (in_.below(4)) {
    case 0:
      directed([&] {
        force(visited, false);
        freeList();
      });
      break;
    case 1: {
      // Looked up before anything is released. It is null when the visited list is the last one;
      // forcing null then makes a refused call.
      const ListHandle next = model_.successor(visited);
      directed([&] {
        force(next, false);
        freeList();
      });
      if (in_.oneIn(2))
        directed([&] {
          force(visited, false);
          freeList();
        });
      break;
    }
    case 2:
      directed([&] { createList(); });
      break;
    default:
      // Puts some buffer on the visited list and takes the head off again, so its queue changes
      // under the running walk.
      directed([&] {
        force(visited, false);
        put(kPut);
      });
      directed([&] {
        force(visited, false);
        take(in_.oneIn(2) ? kGet : kDriverGet);
      });
      break;
  }
}

// What a callback of a buffer walk is most likely to get wrong: taking the
// visited buffer and those after it, then releasing a taken buffer, putting
// it back, or releasing the emptied list.
void Harness::directBufferActions(const BufferWalkContext &context) {
  const std::size_t takes = in_.below(3);
  BufferHandle taken = nullptr;
  for (std::size_t i = 0; i < takes; ++i) {
    // Reset for each round, so that a take which was refused, or skipped for lack of budget, is
    // not mistaken for an earlier success.
    lastTaken_ = nullptr;
    directed([&] {
      force(context.list, false);
      take(in_.oneIn(2) ? kGet : kDriverGet);
    });
    if (lastTaken_ != nullptr) taken = lastTaken_;
  }
  switch (in_.below(4)) {
    case 0:
      if (taken != nullptr)
        directed([&] {
          force(taken, true);
          freeBuffer();
        });
      break;
    case 1:
      if (taken != nullptr) {
        const BufferModel *model = model_.buffer(taken);
        // Picks the put that matches who holds the buffer, as the other one would be refused with
        // DM_ERR_BUFFER_IN_USE.
        const Op op = model != nullptr && model->expected.owner == kInDriver ? kDriverPut : kPut;
        directed([&] {
          force(context.list, false);
          force(taken, true);
          put(op);
        });
      }
      break;
    case 2:
      directed([&] {
        // Accepted only if the takes above emptied the queue, otherwise refused as not empty. The
        // list may also be gone already, and then the model expects a bad list.
        force(context.list, false);
        freeList();
      });
      break;
    default:
      break;
  }
}

std::int32_t Harness::onListVisit(ListHandle list, std::uintptr_t userValue) {
  ListWalkContext &context = *listWalkContexts_.back();
  KZ_FUZZ_CHECK(userValue == context.userValue, "a list walk changed the user value");
  KZ_FUZZ_CHECK(list == context.walk.upcoming && list != nullptr,
                "the list walk visited " + describe("", {bits(list)}) + ", model expects " +
                    describe("", {bits(context.walk.upcoming)}));
  traceCall(Call("  visit list", {bits(list)}));
  // Set before the callback does anything, because once the visited list has been released its
  // successor can't be looked up any more.
  context.walk.upcoming = model_.successor(list);
  if (++callbacks_ > kMaxCallbacks) {
    context.lastContinued = false;
    return 0;
  }
  if (in_.oneIn(2)) {
    directListActions(list);
  } else {
    runCallbackOps();
  }
  // 0 ends the walk; any other value continues it, so a positive and a negative one are both
  // tried.
  const std::int32_t result = in_.oneIn(4) ? 0 : (in_.oneIn(2) ? 1 : -7);
  context.lastContinued = result != 0;
  return result;
}

void Harness::enumLists(int) {
  const bool nullProc = in_.oneIn(10);
  ListWalkContext context;
  context.userValue = static_cast<std::uintptr_t>(in_.u64());
  context.walk.upcoming = model_.lists.empty() ? nullptr : model_.lists.front().handle;
  const Call call("kzDmEnumLists", {nullProc, context.userValue});
  traceCall(call);
  listWalkContexts_.push_back(&context);
  model_.listWalks.push_back(&context.walk);
  // Saved because this walk may run inside the callback of another one, which still needs its own
  // value afterwards.
  Harness *const outer = active;
  active = this;
  const DmStatus got = kzDmEnumLists(nullProc ? nullptr : listVisit, context.userValue);
  active = outer;
  model_.listWalks.pop_back();
  listWalkContexts_.pop_back();
  expectStatus(got, DM_OK, call);
  // A walk stopped by its callback may leave lists unvisited, and a null callback visits none. In
  // the other cases nothing may be left over.
  if (!nullProc && context.lastContinued) {
    KZ_FUZZ_CHECK(context.walk.upcoming == nullptr, call + " ended before the last list");
  }
}

std::int32_t Harness::onBufferVisit(BufferHandle buffer, std::uintptr_t userValue) {
  BufferWalkContext &context = *bufferWalkContexts_.back();
  KZ_FUZZ_CHECK(userValue == context.userValue, "a buffer walk changed the user value");
  KZ_FUZZ_CHECK(buffer == context.expected && buffer != nullptr,
                "the buffer walk visited " + describe("", {bits(buffer)}) + ", model expects " +
                    describe("", {bits(context.expected)}));
  traceCall(Call("  visit buffer", {bits(buffer)}));
  std::int32_t result = 0;
  if (++callbacks_ <= kMaxCallbacks) {
    if (in_.oneIn(2)) {
      directBufferActions(context);
    } else {
      runCallbackOps();
    }
    result = in_.oneIn(4) ? 0 : (in_.oneIn(2) ? 1 : 0x100);
  }
  context.lastContinued = result != 0;
  // The walk goes on from the visited buffer while it is still queued on
  // this list; a buffer the callback took sends it back to the head.
  const BufferModel *visited = model_.buffer(buffer);
  const ListModel *list = model_.list(context.list);
  context.expected = nullptr;
  // Example: the queue is A, B, C and A is being visited. Left alone, A leads on to B as its
  // neighbour. If the callback took A and B, the walk restarts at the head, C. If the list itself
  // was released, nothing more is expected.
  if (visited != nullptr && list != nullptr &&
      visited->expected.owner == reinterpret_cast<std::uintptr_t>(context.list)) {
    // The owner field equal to this list means that the buffer is in its queue, so the search
    // finds it and at + 1 is valid.
    const auto at = std::find(list->queue.begin(), list->queue.end(), buffer);
    if (at + 1 != list->queue.end()) context.expected = *(at + 1);
  } else if (list != nullptr && !list->queue.empty()) {
    context.expected = list->queue.front();
  }
  return result;
}

void Harness::enumBuffers(int) {
  const ListHandle list = pickList();
  const bool nullProc = in_.oneIn(10);
  const ListModel *model = model_.list(list);
  BufferWalkContext context;
  context.list = list;
  context.userValue = static_cast<std::uintptr_t>(in_.u64());
  context.expected = model != nullptr && !model->queue.empty() ? model->queue.front() : nullptr;
  const Call call("kzDmEnumBuffers", {bits(list), nullProc, context.userValue});
  traceCall(call);
  bufferWalkContexts_.push_back(&context);
  Harness *const outer = active;
  active = this;
  const DmStatus got = kzDmEnumBuffers(list, nullProc ? nullptr : bufferVisit, context.userValue);
  active = outer;
  bufferWalkContexts_.pop_back();
  // After the walk model is only compared with null. Callbacks may have released the list or
  // created others, so what it points to must not be read here.
  expectStatus(got, model != nullptr ? DM_OK : DM_ERR_BAD_LIST, call);
  if (model != nullptr && !nullProc && context.lastContinued) {
    KZ_FUZZ_CHECK(context.expected == nullptr, call + " ended before the last buffer");
  }
}

void Harness::getListIds() {
  const ListHandle list = pickList();
  static const std::int32_t sizes[] = {INT32_MIN, -1, 0, 1, 2, 5, 64, 256, 300, 4};
  const std::int32_t size1 = in_.pick(sizes), size2 = in_.pick(sizes);
  const bool null1 = in_.oneIn(5), null2 = in_.oneIn(5);
  // A size below 1 still gets a real buffer of 8 bytes, so that a write into it would show.
  FencedBytes text1(size1 > 0 ? size1 : 8), text2(size2 > 0 ? size2 : 8);
  const ListModel *model = model_.list(list);
  const Call call("kzDmGetListIds",
                  {bits(list), null1, std::uint32_t(size1), null2, std::uint32_t(size2)});
  traceCall(call);
  expectStatus(kzDmGetListIds(list, null1 ? nullptr : reinterpret_cast<char *>(text1.data()), size1,
                              null2 ? nullptr : reinterpret_cast<char *>(text2.data()), size2),
               model ? DM_OK : DM_ERR_BAD_LIST, call);
  const auto expectText = [&](FencedBytes &text, bool isNull, std::int32_t size,
                              const std::string *id) {
    KZ_FUZZ_CHECK(text.fencesIntact(), call + " wrote past an identifier buffer");
    // The two identifiers are judged separately: a null pointer or a size below 1 skips that one
    // without making the call fail.
    if (id == nullptr || isNull || size < 1) {
      KZ_FUZZ_CHECK(text.untouched(), call + " wrote a buffer it must leave alone");
      return;
    }
    // One byte is kept for the terminator. Example: "adc0" with size 5 fits exactly, with size 2
    // it becomes "a", and with size 1 only the zero is written.
    const std::size_t length = std::min<std::size_t>(id->size(), std::size_t(size) - 1);
    KZ_FUZZ_CHECK(std::memcmp(text.data(), id->data(), length) == 0 && text.data()[length] == 0,
                  call + " delivered a wrong identifier");
    KZ_FUZZ_CHECK(allSentinel(text.data() + length + 1, std::size_t(size) - length - 1),
                  call + " wrote past the identifier's terminating zero");
  };
  expectText(text1, null1, size1, model ? &model->id1 : nullptr);
  expectText(text2, null2, size2, model ? &model->id2 : nullptr);
}

void Harness::put(Op op) {
  const ListHandle list = pickList();
  const BufferHandle buffer = pickBuffer();
  ListModel *listModel = model_.list(list);
  BufferModel *bufferModel = model_.buffer(buffer);
  // Each form demands its own custody: the application may not queue a buffer the driver holds,
  // nor the driver one the application holds. This also refuses a buffer that is already on a
  // list.
  const std::uintptr_t required = op == kPut ? kApplication : kInDriver;
  const DmStatus want = listModel == nullptr                      ? DM_ERR_BAD_LIST
                        : bufferModel == nullptr                  ? DM_ERR_BAD_BUFFER
                        : bufferModel->expected.owner != required ? DM_ERR_BUFFER_IN_USE
                                                                  : DM_OK;
  const char *name = op == kPut ? "kzDmPutBufferToList" : "drvDmPutBufferToListForDriver";
  const Call call(name, {bits(list), bits(buffer)});
  traceCall(call);
  const DmStatus got =
      op == kPut ? kzDmPutBufferToList(list, buffer) : drvDmPutBufferToListForDriver(list, buffer);
  expectStatus(got, want, call);
  if (want == DM_OK) model_.append(*listModel, *bufferModel);
}

void Harness::take(Op op) {
  const ListHandle list = pickList();
  const bool nullStorage = in_.oneIn(8);
  ListModel *model = model_.list(list);
  const DmStatus want = model == nullptr ? DM_ERR_BAD_LIST
                        : nullStorage    ? DM_ERR_BAD_ARGUMENT
                                         : DM_OK;
  // The waiting forms with a timeout of 0: a sequence runs on one thread,
  // so a wait could only run out; their waiting is tested elsewhere.
  const bool toDriver = op == kDriverGet || op == kDriverWaitGet;
  const bool waiting = op == kWaitGet || op == kDriverWaitGet;
  static const char *const names[] = {"kzDmGetBufferFromList", "drvDmGetBufferFromListForDriver",
                                      "kzDmWaitBufferFromList", "drvDmWaitBufferFromListForDriver"};
  const char *name = names[(waiting ? 2 : 0) + (toDriver ? 1 : 0)];
  const Call call(name, {bits(list), nullStorage});
  traceCall(call);
  BufferHandle out;
  fillSentinel(out);
  BufferHandle *storage = nullStorage ? nullptr : &out;
  DmStatus got;
  if (waiting) {
    got = toDriver ? drvDmWaitBufferFromListForDriver(list, 0, storage)
                   : kzDmWaitBufferFromList(list, 0, storage);
  } else {
    got = toDriver ? drvDmGetBufferFromListForDriver(list, storage)
                   : kzDmGetBufferFromList(list, storage);
  }
  expectStatus(got, want, call);
  if (want != DM_OK) {
    KZ_FUZZ_CHECK(isSentinel(out), call + " wrote caller storage although it failed");
    return;
  }
  const BufferHandle taken = model_.take(*model, toDriver ? kInDriver : kApplication);
  lastTaken_ = taken;
  KZ_FUZZ_CHECK(out == taken, call + " delivered " + describe("", {bits(out)}) +
                                  ", model expects " + describe("", {bits(taken)}));
}

void Harness::getEventFd() {
  const ListHandle list = pickList();
  const bool nullStorage = in_.oneIn(8);
  ListModel *model = model_.list(list);
  // Only the first request of a list allocates: its waiting state.
  const bool allocates = model != nullptr && !model->hasWaitState;
  const DmStatus want = model == nullptr ? DM_ERR_BAD_LIST
                        : nullStorage    ? DM_ERR_BAD_ARGUMENT
                        : allocates && injection_.active && injection_.nth == 1 ? DM_ERR_LIST_ALLOC
                                                                                : DM_OK;
  const Call call("kzDmGetListEventFd", {bits(list), nullStorage});
  traceCall(call);
  std::int32_t out;
  fillSentinel(out);
  arm();
  const DmStatus got = kzDmGetListEventFd(list, nullStorage ? nullptr : &out);
  disarm();
  expectStatus(got, want, call);
  if (want != DM_OK) {
    KZ_FUZZ_CHECK(isSentinel(out), call + " wrote caller storage although it failed");
    return;
  }
  KZ_FUZZ_CHECK(out >= 0, call + " delivered no descriptor");
  KZ_FUZZ_CHECK(model->eventFd < 0 || out == model->eventFd,
                call + " delivered another descriptor than before");
  model->eventFd = out;
  model->hasWaitState = true;
}

void Harness::peek() {
  const ListHandle list = pickList();
  const bool nullStorage = in_.oneIn(8);
  const ListModel *model = model_.list(list);
  const Call call("kzDmPeekBufferFromList", {bits(list), nullStorage});
  BufferHandle out;
  if (!writesOneValue(call, list, model != nullptr, DM_ERR_BAD_LIST, out, kzDmPeekBufferFromList,
                      nullStorage)) {
    return;
  }
  // An empty list yields null with DM_OK. The model is not changed, since peeking leaves the
  // buffer queued.
  KZ_FUZZ_CHECK(out == (model->queue.empty() ? nullptr : model->queue.front()),
                call + " delivered another buffer than the head");
}

void Harness::count() {
  const ListHandle list = pickList();
  const bool nullStorage = in_.oneIn(8);
  const ListModel *model = model_.list(list);
  const Call call("kzDmGetListCount", {bits(list), nullStorage});
  std::uint32_t out;
  if (!writesOneValue(call, list, model != nullptr, DM_ERR_BAD_LIST, out, kzDmGetListCount,
                      nullStorage)) {
    return;
  }
  KZ_FUZZ_CHECK(out == model->queue.size(), call + " delivered a wrong count");
}

void Harness::getListHandle() {
  const BufferHandle buffer = pickBuffer();
  const bool nullStorage = in_.oneIn(8);
  const BufferModel *model = model_.buffer(buffer);
  const Call call("kzDmGetListHandle", {bits(buffer), nullStorage});
  ListHandle out;
  if (!writesOneValue(call, buffer, model != nullptr, DM_ERR_BAD_BUFFER, out, kzDmGetListHandle,
                      nullStorage)) {
    return;
  }
  // The owner field holds either a list address or one of the two custody markers, and the call
  // hands out that value as it is, so the result is not always a list.
  KZ_FUZZ_CHECK(reinterpret_cast<std::uintptr_t>(out) == model->expected.owner,
                call + " delivered a wrong custody");
}

// ---- Texts ----------------------------------------------------------------------

void Harness::getVersion() {
  const bool nullText = in_.oneIn(4);
  FencedBytes text(30);
  const Call call("kzDmGetVersion", {nullText});
  traceCall(call);
  expectStatus(kzDmGetVersion(nullText ? nullptr : reinterpret_cast<char *>(text.data())), DM_OK,
               call);
  KZ_FUZZ_CHECK(text.fencesIntact(), call + " wrote past the 30 characters");
  if (nullText) {
    KZ_FUZZ_CHECK(text.untouched(), call + " wrote although it was given no buffer");
  } else {
    // Nine bytes: the eight characters and the terminating zero.
    KZ_FUZZ_CHECK(std::memcmp(text.data(), "V2.00.01", 9) == 0, call + " gave a wrong version");
  }
}

void Harness::getErrorString() {
  static const std::uint32_t codes[] = {0, 100, 202, 218, 0xFFFFFFFFu, 219, 99, 101};
  const std::uint32_t code = in_.oneIn(3) ? in_.u32() : in_.pick(codes);
  // The longest text, with eight hexadecimal digits, has 28 characters. A size of 29 holds it
  // exactly with its zero, and 28 cuts off the last digit.
  static const std::uint32_t sizes[] = {0, 1, 2, 10, 28, 29, 64, 150};
  const std::uint32_t size = in_.pick(sizes);
  const std::size_t where = in_.below(8);  // 0: null, 1: read-only, 2: crossing into no memory
  FencedBytes text(size);
  char *address = reinterpret_cast<char *>(text.data());
  GuardPages &guards = guardPages();
  if (where == 0) address = nullptr;
  if (where == 1 && guards.readOnly != nullptr) address = reinterpret_cast<char *>(guards.readOnly);
  // Sizes up to 16 would fit before the page without access, so the ordinary buffer is kept for
  // them.
  if (where == 2 && guards.lastWritable != nullptr && size > 16) {
    address = reinterpret_cast<char *>(guards.lastWritable);
  }
  const bool writable = address == reinterpret_cast<char *>(text.data());
  const Call call("kzDmGetErrorString", {code, where, size});
  traceCall(call);
  char *got = kzDmGetErrorString(code, address, size);
  KZ_FUZZ_CHECK(text.fencesIntact(), call + " wrote past the buffer");
  if (!writable || size == 0) {
    KZ_FUZZ_CHECK(got == nullptr, call + " gave a text for a buffer it cannot fill");
    KZ_FUZZ_CHECK(text.untouched(), call + " wrote a buffer it refused");
    // Catches a text written as far as the page allowed: a buffer that is only partly writable
    // must be refused before the first byte.
    if (guards.lastWritable != nullptr) {
      KZ_FUZZ_CHECK(allSentinel(guards.lastWritable, 16), call + " wrote a buffer it refused");
    }
    return;
  }
  KZ_FUZZ_CHECK(got == address, call + " did not return the caller's buffer");
  char whole[100];
  // Code 100 yields the version text; every other code, 0 included, is expected to yield the
  // generic text with its number.
  if (code == 100) {
    std::snprintf(whole, sizeof whole, "V2.00.01");
  } else {
    std::snprintf(whole, sizeof whole, "KZ Unknown Error: 0x%" PRIX32, code);
  }
  const std::size_t length = std::min<std::size_t>(std::strlen(whole), size - 1);
  KZ_FUZZ_CHECK(std::memcmp(got, whole, length) == 0 && got[length] == 0,
                call + " gave a wrong text");
}

// ---- Injected failures ----------------------------------------------------------

void Harness::injectFailure(int depth) {
  // These are the operations whose methods read injection_ when predicting a status. Adding one
  // whose method does not would produce false mismatches.
  static const Op allocating[] = {kCalloc,   kMalloc,  kAlloc,      kReCalloc,
                                  kReMalloc, kReAlloc, kCreateList, kGetEventFd};
  injection_.active = true;
  injection_.nth = 1 + in_.below(3);
  injection_.andAllAfter = in_.oneIn(2);
  traceCall(Call("  fail allocation", {injection_.nth, injection_.andAllAfter}));
  const Op op = in_.pick(allocating);
  switch (op) {
    case kReCalloc:
    case kReMalloc:
    case kReAlloc:
      resize(op);
      break;
    case kCreateList:
      createList();
      break;
    case kGetEventFd:
      getEventFd();
      break;
    default:
      allocate(op);
      break;
  }
  // The method may have returned without reaching the planned failure. This and the reset below
  // keep it away from the following operations.
  memory::fault::disarm();
  injection_ = Injection{};
  static_cast<void>(depth);
}

// ---- The end: every record back ----------------------------------------------------

void Harness::tearDown() {
  KZ_FUZZ_CHECK(listWalkContexts_.empty() && bufferWalkContexts_.empty(), "a walk is still open");
  traceCall("tear down");
  for (BufferModel &buffer : model_.buffers) model_.verifyContent(buffer);
  for (ListModel &list : model_.lists) {
    while (!list.queue.empty()) {
      BufferHandle out = nullptr;
      expectStatus(kzDmGetBufferFromList(list.handle, &out), DM_OK, "tear down take");
      KZ_FUZZ_CHECK(out == model_.take(list, kApplication), "tear down took a wrong buffer");
    }
  }
  // Buffers in the driver's hands go back through a list of their own.
  ListHandle home = nullptr;
  for (BufferModel &buffer : model_.buffers) {
    if (buffer.expected.owner != kInDriver) continue;
    if (home == nullptr) {
      expectStatus(kzDmCreateList(&home, 0, nullptr, nullptr), DM_OK, "tear down list");
    }
    expectStatus(drvDmPutBufferToListForDriver(home, buffer.handle), DM_OK, "tear down put");
    BufferHandle out = nullptr;
    expectStatus(kzDmGetBufferFromList(home, &out), DM_OK, "tear down take");
    KZ_FUZZ_CHECK(out == buffer.handle, "tear down took a wrong buffer");
    buffer.expected.owner = kApplication;
  }
  if (home != nullptr) expectStatus(kzDmFreeList(home), DM_OK, "tear down free list");
  // A release function lets go of its buffer in the model: the handles are
  // read first.
  tearingDown_ = true;
  std::vector<BufferHandle> left;
  for (const BufferModel &buffer : model_.buffers) left.push_back(buffer.handle);
  for (const BufferHandle buffer : left) {
    expectStatus(kzDmFreeBuffer(buffer), DM_OK, "tear down free buffer");
  }
  model_.buffers.clear();
  // Every buffer over lent memory is gone now: each release function was
  // called exactly once, and none was called for a buffer without one.
  for (const auto &lent : lent_) {
    KZ_FUZZ_CHECK(lent->releases == (lent->handle != nullptr && lent->hasRelease ? 1 : 0),
                  "lent memory " + describe("", {bits(lent.get())}) + " was released " +
                      std::to_string(lent->releases) + " times");
  }
  for (ListModel &list : model_.lists) {
    expectStatus(kzDmFreeList(list.handle), DM_OK, "tear down free list");
  }
  model_.lists.clear();
}

}  // namespace

void runApiSequence(const std::uint8_t *data, std::size_t size) {
  // All state of a sequence is in this object, so each input starts with an empty model and full
  // budgets.
  Harness harness(data, size);
  Harness *const outer = active;
  active = &harness;
  harness.run();
  active = outer;
}

}  // namespace kz::fuzz
