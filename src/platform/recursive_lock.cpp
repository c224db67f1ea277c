// Recursive locks on POSIX mutexes: the thread that holds one may enter it
// again, as the lists' queue operations and the registry walk rely on.
#include "platform/platform.h"

namespace kz::platform {

void createLock(pthread_mutex_t &lock) noexcept {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void destroyLock(pthread_mutex_t &lock) noexcept { pthread_mutex_destroy(&lock); }

}  // namespace kz::platform
