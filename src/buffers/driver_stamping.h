// Stamping a buffer with the local date and time, with the clock passed in so
// that a clock which cannot tell the time can be tried.
#ifndef KZMEM32_SRC_BUFFERS_DRIVER_STAMPING_H
#define KZMEM32_SRC_BUFFERS_DRIVER_STAMPING_H

#include <ctime>

#include "kzmem32.h"

namespace kz::buffers {

// Fills out with the current local time, or returns false with out untouched.
using LocalClock = bool (*)(std::tm &out) noexcept;

// What drvDmSetCurrentTDS does, with clock in place of the platform's.
DmStatus stampWithClock(BufferHandle buffer, LocalClock clock) noexcept;

}  // namespace kz::buffers

#endif  // KZMEM32_SRC_BUFFERS_DRIVER_STAMPING_H
