// A scope in which the calling thread cannot be cancelled. The library's own
// calls of the system that are cancellation points (the reads and writes of
// a list's descriptor, its close, the reads of the kernel's files) run in
// one: a pthread_cancel acting there would find the library's locks held and
// its frames, all noexcept, not to be unwound, and the process would end. A
// cancellation asked for meanwhile stays pending and acts at the thread's
// next cancellation point outside the library. Setting the state is itself
// no cancellation point.
#ifndef KZMEM32_SRC_PLATFORM_POSIX_NO_CANCEL_H
#define KZMEM32_SRC_PLATFORM_POSIX_NO_CANCEL_H

#include <pthread.h>

namespace kz::platform {

class NoCancel {
 public:
  NoCancel() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~NoCancel() { pthread_setcancelstate(previous_, nullptr); }
  NoCancel(const NoCancel &) = delete;
  NoCancel &operator=(const NoCancel &) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_POSIX_NO_CANCEL_H
