// The memory layer's part of the fork handler: the record pools' locks and
// the lock of the threads' block caches, taken after those above them before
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
}

void memoryForkParent() noexcept {
  blocks::forkParent();
  listRecords().unlockAfterFork();
  bufferRecords().unlockAfterFork();
}

void memoryForkChild() noexcept {
  blocks::forkChild();
  bufferRecords().resetInForkChild();
  listRecords().resetInForkChild();
}

}  // namespace kz::memory
#endif  // !_WIN32
