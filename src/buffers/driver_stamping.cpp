// The driver side's two stamps on a filled buffer: its significant bits and
// the local date and time. Neither tests custody or range; the driver stamps
// buffers on their way through it, and the application reads the values back
// once it holds them.
#include "buffers/driver_stamping.h"

#include <cstdint>

#include "common/handle_check.h"
#include "platform/platform.h"

namespace kz::buffers {

// The broken-down time's fields in its own bases (years since 1900, months
// from 0), each kept as its low 16 bits. When the clock fails, nothing is
// stored: a stamp that is not the time must not pass for one. The status is
// the one code whose contract is "the platform could not supply what was
// asked; the buffer is exactly as it was and stays usable", so a driver does
// not take the buffer for invalid or out of its hands and drop it.
DmStatus stampWithClock(BufferHandle buffer, LocalClock clock) noexcept {
  if (!common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  std::tm now{};
  if (!clock(now)) return DM_ERR_REALLOC;
  buffer->timeDateStamp = TimeDateStamp{
      static_cast<std::uint16_t>(now.tm_year), static_cast<std::uint16_t>(now.tm_mon),
      static_cast<std::uint16_t>(now.tm_mday), static_cast<std::uint16_t>(now.tm_hour),
      static_cast<std::uint16_t>(now.tm_min),  static_cast<std::uint16_t>(now.tm_sec)};
  return DM_OK;
}

}  // namespace kz::buffers

extern "C" {

// Stored as given: compared neither with a range nor with the width.
KZ_API DmStatus drvDmSetDataBits(BufferHandle buffer, int32_t bits) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  buffer->dataBits = bits;
  return DM_OK;
}

KZ_API DmStatus drvDmSetCurrentTDS(BufferHandle buffer) {
  return kz::buffers::stampWithClock(buffer, kz::platform::localNow);
}

}  // extern "C"
