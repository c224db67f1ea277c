// The processor's hint for a spin-wait loop: on x86 it lets the sibling
// hardware thread run and keeps the loop from flooding the memory system; on
// ARM it yields the core's issue slots. Nothing elsewhere.
#ifndef KZMEM32_SRC_PLATFORM_SPIN_PAUSE_H
#define KZMEM32_SRC_PLATFORM_SPIN_PAUSE_H

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kz::platform {

inline void spinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_SPIN_PAUSE_H
