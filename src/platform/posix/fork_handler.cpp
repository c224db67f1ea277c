// The library's one fork handler. A child forked from a process with other
// threads holds only the forking thread; a lock that another thread held at
// the fork would stay held in the child for ever. So before the fork the
// forking thread takes every lock of the library, in the library's one lock
// order, and after it leaves them all, in the parent as in the child (where
// its thread has a new id, so every lock it holds is first made its own
// again). The levels above hand their locks in (setForkLocks); the
// platform's own, the clock's, comes last, innermost.
#include <pthread.h>

#include <atomic>

#include "platform/platform.h"

namespace kz::platform {
namespace {

// Written before the handler can run for a set of locks: at load, before any
// thread of the library's users can fork with it, or at unload, when none
// may be running.
std::atomic<void (*)() noexcept> upperPrepare{nullptr};
std::atomic<void (*)() noexcept> upperParent{nullptr};
std::atomic<void (*)() noexcept> upperChild{nullptr};

void call(const std::atomic<void (*)() noexcept> &hook) noexcept {
  if (auto *function = hook.load(std::memory_order_acquire)) function();
}

void prepare() noexcept {
  call(upperPrepare);
  clockForkPrepare();
}

void parent() noexcept {
  clockForkParent();
  call(upperParent);
}

void child() noexcept {
  refreshThreadIdInChild();
  clockForkChild();
  call(upperChild);
}

}  // namespace

void setForkLocks(const ForkLocks &locks) noexcept {
  // The handler is registered once, with the first set: the C library keeps
  // it with this image and drops it when the image is unloaded.
  static const bool registered = pthread_atfork(prepare, parent, child) == 0;
  static_cast<void>(registered);
  upperPrepare.store(locks.prepare, std::memory_order_release);
  upperParent.store(locks.parent, std::memory_order_release);
  upperChild.store(locks.child, std::memory_order_release);
}

}  // namespace kz::platform
