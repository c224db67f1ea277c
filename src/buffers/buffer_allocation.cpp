// Creating and releasing buffers, and the lock operations that the old
// interface kept for its callers. A buffer is a record from the buffer record
// pool and a separate block of sample memory, the library's own or one the
// caller lent (buffers/caller_memory.h); it starts in application custody
// and only from there can it be released.
#include <atomic>
#include <cstring>

#include "buffers/buffer_record.h"
#include "buffers/caller_memory.h"
#include "common/handle_check.h"
#include "common/trace_probes.h"
#include "memory/memory.h"

using kz::buffers::BufferShape;

namespace {

// The alignment a sample of this width needs: the largest power of two that
// divides it, up to that of the widest scalar.
std::uintptr_t sampleAlignment(std::uint32_t width) noexcept {
  const std::uint32_t lowest = width & (~width + 1u);
  return lowest < 8u ? lowest : 8u;
}

}  // namespace

extern "C" {

KZ_API DmStatus kzDmCallocBuffer(uint32_t allocFlags, int32_t exFlags, uint32_t samples,
                                 uint32_t width, BufferHandle *buffer) {
  if (buffer == nullptr) return DM_ERR_BAD_ARGUMENT;
  const auto bytes = kz::buffers::byteCount(samples, width);
  if (!bytes) return DM_ERR_DATA_ALLOC;
  auto *record = static_cast<BufferRecord *>(kz::memory::bufferRecords().allocate());
  if (record == nullptr) return DM_ERR_HEADER_ALLOC;
  void *data = kz::memory::allocBlock(allocFlags, *bytes);
  if (data == nullptr) {
    // The record was never seen by anyone: its slot serves again at once,
    // and a stale handle's wait is not shortened by it.
    kz::memory::bufferRecords().giveBackUnused(record);
    return DM_ERR_DATA_ALLOC;
  }
  kz::buffers::setUpRecord(*record, data, BufferShape{allocFlags, exFlags, samples, width, *bytes});
  KZ_PROBE2(buffer_alloc, record, *bytes);
  *buffer = record;
  return DM_OK;
}

KZ_API DmStatus kzDmMallocBuffer(uint32_t allocFlags, int32_t exFlags, uint32_t bytes,
                                 BufferHandle *buffer) {
  return kzDmCallocBuffer(allocFlags, exFlags, bytes, 1, buffer);
}

KZ_API DmStatus kzDmAllocBuffer(uint32_t allocFlags, uint32_t samples, BufferHandle *buffer) {
  const DmStatus status = kzDmCallocBuffer(allocFlags, 0, samples, 2, buffer);
  if (status != DM_OK) return status;
  (*buffer)->validSamples = (*buffer)->maxSamples;
  return DM_OK;
}

KZ_API DmStatus kzDmWrapBuffer(void *memory, uint32_t bytes, uint32_t width,
                               BufferReleaseProc release, uintptr_t context, BufferHandle *buffer) {
  if (buffer == nullptr) return DM_ERR_BAD_ARGUMENT;
  // The capacity is bytes / width; any other width is one an allocation
  // accepts too.
  if (width == 0) return DM_ERR_BAD_WIDTH;
  if (memory == nullptr && bytes != 0) return DM_ERR_BAD_ARGUMENT;
  // A range that runs past the end of the address space is no memory at
  // all: every copy's end address would wrap round to the bottom.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(memory);
  if (bytes != 0 && start > UINTPTR_MAX - (bytes - 1)) return DM_ERR_BAD_ARGUMENT;
  if ((start & (sampleAlignment(width) - 1)) != 0) {
    return DM_ERR_BAD_ARGUMENT;
  }
  auto *record = static_cast<BufferRecord *>(kz::memory::bufferRecords().allocate());
  if (record == nullptr) return DM_ERR_HEADER_ALLOC;
  kz::buffers::setUpRecord(*record, memory, BufferShape{0, 0, bytes / width, width, bytes});
  kz::buffers::markCallerMemory(*record, release, context);
  KZ_PROBE2(buffer_alloc, record, bytes);
  *buffer = record;
  return DM_OK;
}

KZ_API DmStatus kzDmFreeBuffer(BufferHandle buffer) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  // Queued or held by the driver: only the application may release, and only
  // what it holds.
  if (std::atomic_ref<uintptr_t>(buffer->owner).load(std::memory_order_relaxed) !=
      kz::kApplication) {
    return DM_ERR_BUFFER_IN_USE;
  }
  void *const data = buffer->data;
  const uint32_t bytes = buffer->bufferSize;
  const kz::buffers::CallerMemory caller = kz::buffers::callerMemoryOf(*buffer);
  if (!caller.isCallers) kz::memory::freeBlock(data, bytes);
  // Cleared whole before the slot goes back, so a stale handle fails its check.
  kz::memory::clearRecordWords(buffer, sizeof(BufferRecord));
  kz::memory::bufferRecords().release(buffer);
  KZ_PROBE1(buffer_free, buffer);
  // Last, with nothing of the buffer left and no lock held: the caller's
  // function may do anything with its memory and call the library again.
  if (caller.release != nullptr) caller.release(data, bytes, caller.context);
  return DM_OK;
}

// The sample memory stays at one address from allocation to release, so
// these have nothing to do; they exist for callers written against the old
// interface and check nothing.
KZ_API DmStatus kzDmLockBuffer(BufferHandle) { return DM_OK; }
KZ_API DmStatus kzDmUnlockBuffer(BufferHandle) { return DM_OK; }
KZ_API DmStatus kzDmLockBufferEx(BufferHandle buffer, int32_t) { return kzDmLockBuffer(buffer); }
KZ_API DmStatus kzDmUnlockBufferEx(BufferHandle, int32_t) { return DM_OK; }

}  // extern "C"
