// Setting up a buffer record, shared by allocation and resizing: both leave
// the record exactly as a fresh allocation with the same arguments would,
// apart from the two caller values, which resizing keeps.
#ifndef KZMEM32_SRC_BUFFERS_BUFFER_RECORD_H
#define KZMEM32_SRC_BUFFERS_BUFFER_RECORD_H

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/records.h"
#include "kzmem32.h"

namespace kz::buffers {

// The sample count times the width, or nothing when the product does not
// fit in 32 bits: such a buffer cannot exist, so callers refuse the request
// before anything is allocated.
inline std::optional<std::uint32_t> byteCount(std::uint32_t samples, std::uint32_t width) noexcept {
  const std::uint64_t bytes = std::uint64_t{samples} * width;
  if (bytes > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(bytes);
}

struct BufferShape {
  std::uint32_t allocFlags;
  std::int32_t exFlags;
  std::uint32_t samples;
  std::uint32_t width;
  std::uint32_t bytes;  // samples * width, known to fit
};

// Fills every field but extra1 and extra2; the stamp and the error code are
// cleared. The record is in application custody afterwards. The words that
// other threads read without a lock are written whole, as they are read:
// the handle check's recordSize and self (common/handle_check.h), the
// custody in owner (buffers/custody.h) and the list link in next
// (lists/list_fields.h). A thread that holds a stale handle of this slot may
// read them while this runs; nobody reads them for an order, so relaxed.
inline void setUpRecord(BufferRecord &record, void *data, const BufferShape &shape) noexcept {
  record.data = data;
  std::atomic_ref<std::uint32_t>(record.recordSize)
      .store(sizeof(BufferRecord), std::memory_order_relaxed);
  std::atomic_ref<BufferRecord *>(record.self).store(&record, std::memory_order_relaxed);
  std::atomic_ref<BufferRecord *>(record.next).store(nullptr, std::memory_order_relaxed);
  std::atomic_ref<std::uintptr_t>(record.owner).store(kApplication, std::memory_order_relaxed);
  record.winFlags = shape.allocFlags;
  record.exFlags = shape.exFlags;
  record.dataBits = static_cast<std::int32_t>(shape.width * 8u);
  record.dataWidth = shape.width;
  record.maxSamples = shape.samples;
  record.validSamples = 0;
  record.bufferSize = shape.bytes;
  record.eCode = 0;
  record.timeDateStamp = TimeDateStamp{};
}

}  // namespace kz::buffers

#endif  // KZMEM32_SRC_BUFFERS_BUFFER_RECORD_H
