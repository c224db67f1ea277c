// Creating and releasing buffers, and the lock operations that the old
// interface kept for its callers. A buffer is a record from the buffer record
// pool and a separate block of sample memory; it starts in application
// custody and only from there can it be released.
#include <atomic>
#include <cstring>

#include "buffers/buffer_record.h"
#include "frame/handle_check.h"
#include "frame/trace_probes.h"
#include "memory/memory.h"

using kz::buffers::BufferShape;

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
    // The record was never seen by anyone: its slot goes back untouched.
    kz::memory::bufferRecords().release(record);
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

KZ_API DmStatus kzDmFreeBuffer(BufferHandle buffer) {
  if (!kz::frame::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  // Queued or held by the driver: only the application may release, and only
  // what it holds.
  if (std::atomic_ref<uintptr_t>(buffer->owner).load(std::memory_order_relaxed) !=
      kz::kApplication) {
    return DM_ERR_BUFFER_IN_USE;
  }
  kz::memory::freeBlock(buffer->data, buffer->bufferSize);
  // Cleared whole before the slot goes back, so a stale handle fails its check.
  kz::memory::clearRecordWords(buffer, sizeof(BufferRecord));
  kz::memory::bufferRecords().release(buffer);
  KZ_PROBE1(buffer_free, buffer);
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
