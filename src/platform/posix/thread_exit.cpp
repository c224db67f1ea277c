// Per-thread values through the POSIX thread-specific keys. A key's
// destructor runs in each exiting thread whose value is not null, which lets
// the library flush what a thread kept for itself without a thread_local
// object: such an object's destructor would keep the image loaded after the
// last dlclose.
#include <pthread.h>

#include "platform/platform.h"

namespace kz::platform {

static_assert(sizeof(pthread_key_t) <= sizeof(ThreadKey));

bool createThreadKey(ThreadKey &key, void (*atExit)(void *)) noexcept {
  pthread_key_t made;
  if (pthread_key_create(&made, atExit) != 0) return false;
  key = static_cast<ThreadKey>(made);
  return true;
}

void deleteThreadKey(ThreadKey key) noexcept {
  pthread_key_delete(static_cast<pthread_key_t>(key));
}

void *threadValue(ThreadKey key) noexcept {
  return pthread_getspecific(static_cast<pthread_key_t>(key));
}

bool setThreadValue(ThreadKey key, void *value) noexcept {
  return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

}  // namespace kz::platform
