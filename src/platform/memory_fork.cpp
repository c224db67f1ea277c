// The memory layer's part of the fork handler: the record pools' locks and
// the clock's, taken innermost before a fork, released in the parent and
// made free in the child.
#include "platform/platform.h"

// Windows has no fork: nothing here there.
#if !defined(_WIN32)
namespace kz::platform {

void memoryForkPrepare() noexcept {
  bufferRecords().lockForFork();
  listRecords().lockForFork();
  clockForkPrepare();
}

void memoryForkParent() noexcept {
  clockForkParent();
  listRecords().unlockAfterFork();
  bufferRecords().unlockAfterFork();
}

void memoryForkChild() noexcept {
  clockForkChild();
  bufferRecords().resetInForkChild();
  listRecords().resetInForkChild();
}

}  // namespace kz::platform
#endif  // !_WIN32
