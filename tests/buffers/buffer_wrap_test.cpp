// Buffers over caller memory (kzDmWrapBuffer): the fields they start with,
// the refusals, the release function called exactly once and only once the
// buffer is gone, and that custody, lists, waits and resizing treat them as
// the rules say.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "buffers/buffer_test_support.h"
#include "kzmem32.h"
#include "memory/memory.h"

namespace {

using kz::test::fillPattern;
using kz::test::firstNotPattern;
using kz::test::recordBytes;

BufferRecord *const kSentinel = reinterpret_cast<BufferRecord *>(0x5A5A5A5A5A5A5A5Aull);

// What each call of the release function saw. The context is the address of
// the log; `handle` is the buffer being freed, checked from inside the call.
struct ReleaseLog {
  struct Call {
    void *memory;
    uint32_t bytes;
    uintptr_t context;
    DmStatus handleCheck;  // of `handle`, made inside the call
  };
  BufferHandle handle = nullptr;
  std::vector<Call> calls;
  uintptr_t context() { return reinterpret_cast<uintptr_t>(this); }
};

void KZ_CALL logRelease(void *memory, uint32_t bytes, uintptr_t context) {
  auto *log = reinterpret_cast<ReleaseLog *>(context);
  uint32_t width = 0;
  log->calls.push_back({memory, bytes, context, kzDmGetDataWidth(log->handle, &width)});
}

// Memory with an alignment of exactly `alignment` (a power of two) at data().
class AlignedMemory {
 public:
  AlignedMemory(std::size_t bytes, std::size_t alignment) : storage_(bytes + 64 + 16) {
    auto start = reinterpret_cast<std::uintptr_t>(storage_.data());
    start = (start + 15) & ~std::uintptr_t{15};
    // 16-aligned, then moved to a multiple of `alignment` that is not one of
    // twice it (for alignment 16 the start itself).
    data_ = reinterpret_cast<unsigned char *>(start + (alignment < 16 ? alignment : 0));
  }
  unsigned char *data() { return data_; }

 private:
  std::vector<unsigned char> storage_;
  unsigned char *data_;
};

struct ShapeRow {
  const char *name;
  uint32_t bytes, width;
  std::size_t alignment;  // of the memory given
  uint32_t maxSamples;
};

const ShapeRow kShapeRows[] = {
    {"bytes, width 1, odd address", 1000, 1, 1, 1000},
    {"two-byte samples", 1000, 2, 2, 500},
    {"four-byte samples, remainder dropped", 1001, 4, 4, 250},
    {"eight-byte samples", 4096, 8, 8, 512},
    {"width 3 needs no alignment", 30, 3, 1, 10},
    {"width 6 needs two", 36, 6, 2, 6},
    {"width 16 needs eight", 64, 16, 8, 4},
    {"fewer bytes than one sample", 3, 4, 4, 0},
};

TEST(WrapBuffer, StartsAsAFreshAllocationOverTheCallersMemory) {
  for (const ShapeRow &row : kShapeRows) {
    SCOPED_TRACE(row.name);
    AlignedMemory memory(row.bytes, row.alignment);
    fillPattern(memory.data(), row.bytes);
    BufferHandle buffer = nullptr;
    ASSERT_EQ(kzDmWrapBuffer(memory.data(), row.bytes, row.width, nullptr, 0, &buffer), DM_OK);
    EXPECT_EQ(buffer->recordSize, sizeof(BufferRecord));
    EXPECT_EQ(buffer->self, buffer);
    EXPECT_EQ(buffer->next, nullptr);
    EXPECT_EQ(buffer->owner, 0u);
    EXPECT_EQ(buffer->winFlags, 0u);
    EXPECT_EQ(buffer->exFlags, 0);
    EXPECT_EQ(buffer->dataBits, static_cast<int32_t>(row.width * 8));
    EXPECT_EQ(buffer->dataWidth, row.width);
    EXPECT_EQ(buffer->maxSamples, row.maxSamples);
    EXPECT_EQ(buffer->validSamples, 0u);
    EXPECT_EQ(buffer->eCode, 0);
    EXPECT_EQ(buffer->extra1, 0);
    EXPECT_EQ(buffer->extra2, 0);
    EXPECT_EQ(buffer->bufferSize, row.bytes);
    const TimeDateStamp zero{};
    EXPECT_EQ(std::memcmp(&buffer->timeDateStamp, &zero, sizeof zero), 0);
    void *data = nullptr;
    EXPECT_EQ(kzDmGetBufferPtr(buffer, &data), DM_OK);
    EXPECT_EQ(data, memory.data());
    EXPECT_EQ(firstNotPattern(memory.data(), 0, row.bytes), row.bytes) << "the samples are kept";
    EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
    EXPECT_EQ(firstNotPattern(memory.data(), 0, row.bytes), row.bytes) << "nor touched at release";
  }
}

// A buffer of no bytes needs no memory; every copy of it copies nothing.
TEST(WrapBuffer, NullMemoryOfNoBytesMakesAnEmptyBuffer) {
  ReleaseLog log;
  ASSERT_EQ(kzDmWrapBuffer(nullptr, 0, 2, logRelease, log.context(), &log.handle), DM_OK);
  EXPECT_EQ(log.handle->data, nullptr);
  EXPECT_EQ(log.handle->maxSamples, 0u);
  unsigned char out[4] = {1, 2, 3, 4};
  EXPECT_EQ(kzDmCopyBuffer(log.handle, out), DM_OK);
  EXPECT_EQ(kzDmCopyFromBuffer(log.handle, out, 2), DM_OK);
  EXPECT_EQ(kzDmCopyToBuffer(log.handle, out, 2), DM_OK);
  EXPECT_EQ(out[0], 1);
  ASSERT_EQ(kzDmFreeBuffer(log.handle), DM_OK);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].memory, nullptr);
  EXPECT_EQ(log.calls[0].bytes, 0u);
}

class WrapRefusal : public testing::Test {
 protected:
  void TearDown() override { kz::memory::fault::disarm(); }
};

TEST_F(WrapRefusal, AllocatesNothingWritesNothingAndCallsNothing) {
  AlignedMemory memory(256, 1);  // odd address
  unsigned char *odd = memory.data();
  struct Row {
    const char *name;
    void *memory;
    uint32_t bytes, width;
    bool failRecord;
    DmStatus expected;
  };
  const Row rows[] = {
      {"width 0", odd + 1, 16, 0, false, DM_ERR_BAD_WIDTH},
      {"width 0 of no bytes", nullptr, 0, 0, false, DM_ERR_BAD_WIDTH},
      {"null memory of some bytes", nullptr, 16, 1, false, DM_ERR_BAD_ARGUMENT},
      {"width 2 at an odd address", odd, 16, 2, false, DM_ERR_BAD_ARGUMENT},
      {"width 4 at an address of two", odd + 1, 16, 4, false, DM_ERR_BAD_ARGUMENT},
      {"width 8 at an address of four", odd + 3, 16, 8, false, DM_ERR_BAD_ARGUMENT},
      {"width 6 at an odd address", odd, 12, 6, false, DM_ERR_BAD_ARGUMENT},
      {"width 24 at an address of four", odd + 3, 48, 24, false, DM_ERR_BAD_ARGUMENT},
      {"a range past the end of the address space", reinterpret_cast<void *>(UINTPTR_MAX - 7), 16,
       1, false, DM_ERR_BAD_ARGUMENT},
      {"no memory for the record", odd, 16, 1, true, DM_ERR_HEADER_ALLOC},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ReleaseLog log;
    const std::size_t records = kz::memory::bufferRecords().liveCount();
    const std::size_t blocks = kz::memory::liveBlocks();
    BufferHandle buffer = kSentinel;
    if (row.failRecord) kz::memory::fault::failAllocation(1, true);
    EXPECT_EQ(kzDmWrapBuffer(row.memory, row.bytes, row.width, logRelease, log.context(), &buffer),
              row.expected);
    kz::memory::fault::disarm();
    EXPECT_EQ(buffer, kSentinel);
    EXPECT_EQ(kz::memory::bufferRecords().liveCount(), records);
    EXPECT_EQ(kz::memory::liveBlocks(), blocks);
    EXPECT_TRUE(log.calls.empty());
  }
  ReleaseLog log;
  EXPECT_EQ(kzDmWrapBuffer(odd, 16, 1, logRelease, log.context(), nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(log.calls.empty());
}

TEST(WrapRelease, CalledOnceAfterTheRecordIsGoneWithWhatWasGiven) {
  std::vector<unsigned char> memory(4096);
  ReleaseLog log;
  ASSERT_EQ(kzDmWrapBuffer(memory.data(), 4000, 4, logRelease, log.context(), &log.handle), DM_OK);
  ASSERT_EQ(kzDmSetExtraBytes(log.handle, 1, 2), DM_OK);
  EXPECT_TRUE(log.calls.empty()) << "nothing is called before the release";
  ASSERT_EQ(kzDmFreeBuffer(log.handle), DM_OK);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].memory, memory.data());
  EXPECT_EQ(log.calls[0].bytes, 4000u);
  EXPECT_EQ(log.calls[0].context, log.context());
  EXPECT_EQ(log.calls[0].handleCheck, DM_ERR_BAD_BUFFER) << "the record is cleared before the call";
  EXPECT_EQ(kzDmFreeBuffer(log.handle), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(log.calls.size(), 1u) << "a second release calls nothing";
}

// Freeing is refused while a list or the driver holds the buffer, and such a
// refusal calls nothing; once the application has it back the release works.
TEST(WrapRelease, NotCalledWhileTheBufferIsHeldElsewhere) {
  std::vector<unsigned char> memory(64);
  ReleaseLog log;
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmWrapBuffer(memory.data(), 64, 1, logRelease, log.context(), &log.handle), DM_OK);
  ASSERT_EQ(kzDmPutBufferToList(list, log.handle), DM_OK);
  EXPECT_EQ(kzDmFreeBuffer(log.handle), DM_ERR_BUFFER_IN_USE);
  BufferHandle taken = nullptr;
  ASSERT_EQ(drvDmGetBufferFromListForDriver(list, &taken), DM_OK);
  ASSERT_EQ(taken, log.handle);
  EXPECT_EQ(kzDmFreeBuffer(log.handle), DM_ERR_BUFFER_IN_USE);
  EXPECT_TRUE(log.calls.empty());
  ASSERT_EQ(drvDmPutBufferToListForDriver(list, log.handle), DM_OK);
  ASSERT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
  ASSERT_EQ(kzDmFreeBuffer(log.handle), DM_OK);
  EXPECT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
}

// The release function may use the library: here it allocates a buffer and
// queues it, and frees a second buffer over caller memory, whose own release
// function runs inside it.
struct Reentry {
  ListHandle list = nullptr;
  BufferHandle inner = nullptr;
  ReleaseLog innerLog;
  DmStatus allocated = 1, queued = 1, freed = 1;
};

void KZ_CALL releaseUsingTheLibrary(void *, uint32_t, uintptr_t context) {
  auto *reentry = reinterpret_cast<Reentry *>(context);
  BufferHandle fresh = nullptr;
  reentry->allocated = kzDmMallocBuffer(0, 0, 128, &fresh);
  reentry->queued = kzDmPutBufferToList(reentry->list, fresh);
  reentry->freed = kzDmFreeBuffer(reentry->inner);
}

TEST(WrapRelease, MayCallTheLibrary) {
  std::vector<unsigned char> outerMemory(64), innerMemory(64);
  Reentry reentry;
  ASSERT_EQ(kzDmCreateList(&reentry.list, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmWrapBuffer(innerMemory.data(), 64, 1, logRelease, reentry.innerLog.context(),
                           &reentry.inner),
            DM_OK);
  reentry.innerLog.handle = reentry.inner;
  BufferHandle outer = nullptr;
  ASSERT_EQ(kzDmWrapBuffer(outerMemory.data(), 64, 1, releaseUsingTheLibrary,
                           reinterpret_cast<uintptr_t>(&reentry), &outer),
            DM_OK);
  ASSERT_EQ(kzDmFreeBuffer(outer), DM_OK);
  EXPECT_EQ(reentry.allocated, DM_OK);
  EXPECT_EQ(reentry.queued, DM_OK);
  EXPECT_EQ(reentry.freed, DM_OK);
  ASSERT_EQ(reentry.innerLog.calls.size(), 1u);
  EXPECT_EQ(reentry.innerLog.calls[0].memory, innerMemory.data());
  uint32_t count = 0;
  EXPECT_EQ(kzDmGetListCount(reentry.list, &count), DM_OK);
  EXPECT_EQ(count, 1u);
  BufferHandle fresh = nullptr;
  ASSERT_EQ(kzDmGetBufferFromList(reentry.list, &fresh), DM_OK);
  EXPECT_EQ(kzDmFreeBuffer(fresh), DM_OK);
  EXPECT_EQ(kzDmFreeList(reentry.list), DM_OK);
}

// A waiting taker on another thread gets the buffer as any other, over the
// same memory; the copies and the width setter act on the caller's bytes.
TEST(WrapBuffer, TravelsThroughListsAndWaitsAsAnyBuffer) {
  std::vector<unsigned char> memory(1024);
  ReleaseLog log;
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, "wrapped", nullptr), DM_OK);
  ASSERT_EQ(kzDmWrapBuffer(memory.data(), 1024, 2, logRelease, log.context(), &log.handle), DM_OK);
  std::vector<unsigned char> source(1024);
  fillPattern(source.data(), source.size());
  ASSERT_EQ(kzDmCopyToBuffer(log.handle, source.data(), 512), DM_OK);
  EXPECT_EQ(log.handle->validSamples, 512u);
  EXPECT_EQ(firstNotPattern(memory.data(), 0, 1024), 1024u) << "copied into the caller's memory";

  BufferHandle taken = nullptr;
  DmStatus waited = 1;
  std::thread taker([&] { waited = kzDmWaitBufferFromList(list, DM_WAIT_FOREVER, &taken); });
  ASSERT_EQ(kzDmPutBufferToList(list, log.handle), DM_OK);
  taker.join();
  ASSERT_EQ(waited, DM_OK);
  ASSERT_EQ(taken, log.handle);
  ListHandle owner = nullptr;
  EXPECT_EQ(kzDmGetListHandle(taken, &owner), DM_OK);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(taken->data, memory.data());

  EXPECT_EQ(kzDmSetDataWidth(taken, 8), DM_OK);
  EXPECT_EQ(taken->maxSamples, 128u);
  std::vector<unsigned char> out(1024);
  EXPECT_EQ(kzDmCopyBuffer(taken, out.data()), DM_OK);
  EXPECT_EQ(firstNotPattern(out.data(), 0, 1024), 1024u);
  for (auto lock : {kzDmLockBuffer, kzDmUnlockBuffer}) EXPECT_EQ(lock(taken), DM_OK);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
  ASSERT_EQ(kzDmFreeBuffer(taken), DM_OK);
  EXPECT_EQ(log.calls.size(), 1u);
}

// The library cannot move or grow memory it did not allocate: every resize
// is refused with 207 and leaves record and samples as they were; the
// release function still runs once, at the free.
TEST(WrapBuffer, ResizesAreRefusedAndChangeNothing) {
  using Resize = DmStatus (*)(BufferHandle *);
  const Resize resizes[] = {
      [](BufferHandle *b) { return kzDmReCallocBuffer(0, 0, 16, 4, b); },
      [](BufferHandle *b) { return kzDmReCallocBuffer(DM_ZEROINIT, 0, 8, 8, b); },
      [](BufferHandle *b) { return kzDmReMallocBuffer(0, 0, 1u << 20, b); },
      [](BufferHandle *b) { return kzDmReAllocBuffer(0, 4, b); },
  };
  std::vector<unsigned char> memory(64);
  fillPattern(memory.data(), memory.size());
  ReleaseLog log;
  ASSERT_EQ(kzDmWrapBuffer(memory.data(), 64, 2, logRelease, log.context(), &log.handle), DM_OK);
  ASSERT_EQ(kzDmSetValidSamples(log.handle, 10), DM_OK);
  const auto before = recordBytes(log.handle);
  const std::size_t blocks = kz::memory::liveBlocks();
  for (Resize resize : resizes) {
    BufferHandle handle = log.handle;
    EXPECT_EQ(resize(&handle), DM_ERR_REALLOC);
    EXPECT_EQ(handle, log.handle);
    EXPECT_TRUE(recordBytes(log.handle) == before);
    EXPECT_EQ(kz::memory::liveBlocks(), blocks);
  }
  EXPECT_EQ(firstNotPattern(memory.data(), 0, 64), 64u);
  EXPECT_TRUE(log.calls.empty());
  // Custody is tested before: a queued one gives 205 as any other.
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmPutBufferToList(list, log.handle), DM_OK);
  BufferHandle handle = log.handle;
  EXPECT_EQ(kzDmReMallocBuffer(0, 0, 8, &handle), DM_ERR_BUFFER_IN_USE);
  ASSERT_EQ(kzDmGetBufferFromList(list, &handle), DM_OK);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
  ASSERT_EQ(kzDmFreeBuffer(log.handle), DM_OK);
  EXPECT_EQ(log.calls.size(), 1u);
}

// A buffer over caller memory counts as a live buffer; its memory is not the
// library's and is not in sampleBytes.
TEST(WrapBuffer, CountsAsABufferButNotAsSampleBytes) {
  KzDmMemoryStats before{};
  before.structSize = sizeof before;
  ASSERT_EQ(kzDmGetMemoryStats(&before), DM_OK);
  std::vector<unsigned char> memory(1u << 16);
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmWrapBuffer(memory.data(), 1u << 16, 1, nullptr, 0, &buffer), DM_OK);
  KzDmMemoryStats during{};
  during.structSize = sizeof during;
  ASSERT_EQ(kzDmGetMemoryStats(&during), DM_OK);
  EXPECT_EQ(during.liveBuffers, before.liveBuffers + 1);
  EXPECT_EQ(during.sampleBytes, before.sampleBytes);
  ASSERT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  KzDmMemoryStats after{};
  after.structSize = sizeof after;
  ASSERT_EQ(kzDmGetMemoryStats(&after), DM_OK);
  EXPECT_EQ(after.liveBuffers, before.liveBuffers);
  EXPECT_EQ(after.sampleBytes, before.sampleBytes);
}

#if !defined(_WIN32)
// The child inherits the buffer: freeing it there calls the release function
// in the child, and the parent's buffer is untouched and released in the
// parent, once.
TEST(WrapBuffer, AForkChildReleasesItsOwnCopy) {
  std::vector<unsigned char> memory(256);
  ReleaseLog log;
  ASSERT_EQ(kzDmWrapBuffer(memory.data(), 256, 1, logRelease, log.context(), &log.handle), DM_OK);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0, or the step that failed.
    if (kzDmFreeBuffer(log.handle) != DM_OK) _exit(10);
    if (log.calls.size() != 1) _exit(11);
    if (log.calls[0].memory != memory.data() || log.calls[0].bytes != 256) _exit(12);
    if (log.calls[0].handleCheck != DM_ERR_BAD_BUFFER) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(log.calls.empty()) << "the child's release is the child's";
  uint32_t width = 0;
  EXPECT_EQ(kzDmGetDataWidth(log.handle, &width), DM_OK);
  ASSERT_EQ(kzDmFreeBuffer(log.handle), DM_OK);
  EXPECT_EQ(log.calls.size(), 1u);
}
#endif  // !_WIN32

}  // namespace
