// The memory layer's part of the fork handler: the record pools' locks, the
// lock of the threads' block caches and the clock's, taken innermost before
// a fork, released in the parent and made free in the child.
#include "memory/block_cache.h"
#include "memory/memory.h"

// Windows has no fork: nothing here there.
#if !defined(_WIN32)
namespace kz::memory {

void memoryForkPrepare() noexcept {
  bufferRecords().lockForFork();
  listRecords().lockForFork();
  blocks::forkPrepare();
  clockForkPrepare();
}

void memoryForkParent() noexcept {
  clockForkParent();
  blocks::forkParent();
  listRecords().unlockAfterFork();
  bufferRecords().unlockAfterFork();
}

void memoryForkChild() noexcept {
  clockForkChild();
  blocks::forkChild();
  bufferRecords().resetInForkChild();
  listRecords().resetInForkChild();
}

}  // namespace kz::memory
#endif  // !_WIN32
