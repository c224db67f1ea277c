// Giving a buffer a new capacity, width and allocation flags in place. The
// record, and so the handle, never moves; the sample block is resized by the
// sample memory where it can be and replaced by a fresh one where it cannot. Only
// the application resizes, and only what it holds, and never a buffer over
// the caller's memory; a refused or failed resize leaves the buffer exactly
// as it was.
#include <algorithm>
#include <cstring>

#include "buffers/buffer_record.h"
#include "buffers/caller_memory.h"
#include "buffers/custody.h"
#include "common/handle_check.h"
#include "memory/memory.h"

namespace {

// The old bytes worth carrying into a fresh block: those holding whole
// samples under the old attributes. A width set after allocation can leave up
// to width - 1 bytes past the last whole sample, and those are not carried.
std::uint32_t oldContentBytes(const BufferRecord &record) noexcept {
  const std::uint64_t whole = std::uint64_t{record.dataWidth} * record.maxSamples;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, record.bufferSize));
}

// The new sample block for the record, or null with the old block, its
// address and its content untouched. The sample memory's resize carries the
// content (and zero-fills growth under kZeroInit); a fresh block gets the old
// samples copied in, unless kZeroInit asks for an all-zero block.
void *resizedBlock(const BufferRecord &record, std::uint32_t flags, std::uint32_t bytes) noexcept {
  void *resized = kz::memory::resizeBlock(record.data, record.bufferSize, bytes, flags);
  if (resized != nullptr) return resized;
  void *fresh = kz::memory::allocBlock(flags, bytes);
  if (fresh == nullptr) return nullptr;
  if ((flags & kz::memory::kZeroInit) == 0) {
    std::memcpy(fresh, record.data, std::min(oldContentBytes(record), bytes));
  }
  kz::memory::freeBlock(record.data, record.bufferSize);
  return fresh;
}

}  // namespace

extern "C" {

KZ_API DmStatus kzDmReCallocBuffer(uint32_t allocFlags, int32_t exFlags, uint32_t samples,
                                   uint32_t width, BufferHandle *buffer) {
  if (buffer == nullptr) return DM_ERR_BAD_ARGUMENT;
  BufferHandle handle = *buffer;
  if (!kz::common::isLiveBuffer(handle)) return DM_ERR_BAD_BUFFER;
  if (kz::buffers::custodyOf(*handle) != kz::kApplication) return DM_ERR_BUFFER_IN_USE;
  // The library can neither grow nor move memory it did not allocate.
  if (kz::buffers::callerMemoryOf(*handle).isCallers) return DM_ERR_REALLOC;
  const auto bytes = kz::buffers::byteCount(samples, width);
  if (!bytes) return DM_ERR_REALLOC;
  void *data = resizedBlock(*handle, allocFlags, *bytes);
  if (data == nullptr) return DM_ERR_REALLOC;
  // Set up as a fresh allocation with these arguments would be, apart from
  // the two caller values: stamp, error code and dataBits are reset too.
  kz::buffers::setUpRecord(*handle, data,
                           kz::buffers::BufferShape{allocFlags, exFlags, samples, width, *bytes});
  *buffer = handle;
  return DM_OK;
}

KZ_API DmStatus kzDmReMallocBuffer(uint32_t allocFlags, int32_t exFlags, uint32_t bytes,
                                   BufferHandle *buffer) {
  return kzDmReCallocBuffer(allocFlags, exFlags, bytes, 1, buffer);
}

KZ_API DmStatus kzDmReAllocBuffer(uint32_t allocFlags, uint32_t samples, BufferHandle *buffer) {
  const DmStatus status = kzDmReCallocBuffer(allocFlags, 0, samples, 2, buffer);
  if (status != DM_OK) return status;
  (*buffer)->validSamples = (*buffer)->maxSamples;
  return DM_OK;
}

}  // extern "C"
