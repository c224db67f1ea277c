#include "common/module_state.h"

#include <atomic>

#include "memory/memory.h"
#include "platform/module_hooks.h"
#include "platform/platform.h"

namespace kz::common {
namespace {
// Constant-initialised: usable from the first attach notification on.
constinit ModuleState state{};

#if !defined(_WIN32)
// This layer's part of the fork handler: the registry lock, then the lock of
// every list in the registry, in the library's lock order (registry before
// list). Holding the registry lock keeps the chain from changing while it is
// followed, and a list's lock is held only by queue operations, which never
// wait for another lock, so every one of them is free again soon. The
// memory's locks come after these: the atom table's, then the memory's
// own; after the fork they are left first.
void forEachList(void (*step)(platform::LockStorage &) noexcept) noexcept {
  for (ListRecord *list = state.listRegistry; list != nullptr; list = list->next) step(list->lock);
}

void prepareFork() noexcept {
  platform::enterLock(state.registryLock);
  forEachList(platform::enterLock);
  memory::atomForkPrepare();
  memory::memoryForkPrepare();
}

void leaveAfterFork() noexcept {
  forEachList(platform::leaveLock);
  platform::leaveLock(state.registryLock);
}

void leaveInParent() noexcept {
  memory::memoryForkParent();
  memory::atomForkParent();
  leaveAfterFork();
}

std::atomic<ListForkStep> listForkStep{nullptr};

void leaveInChild() noexcept {
  memory::memoryForkChild();
  memory::atomForkChild();
  platform::holdLockInChild(state.registryLock);
  forEachList(platform::holdLockInChild);
  // Pairs with the release in setListForkStep().
  if (ListForkStep step = listForkStep.load(std::memory_order_acquire)) {
    for (ListRecord *list = state.listRegistry; list != nullptr; list = list->next) step(*list);
  }
  leaveAfterFork();
}
#endif  // !_WIN32

}  // namespace

ModuleState &moduleState() noexcept { return state; }

#if !defined(_WIN32)
void setListForkStep(ListForkStep step) noexcept {
  // Pairs with the acquire in leaveInChild(). The step is set under
  // registryLock, which the fork also orders, but the child's read must not lean on
  // how the lock is made.
  listForkStep.store(step, std::memory_order_release);
}
#endif

void onProcessAttach(const void *module) noexcept {
  state.moduleInstance = module;
  platform::createLock(state.registryLock);
#if !defined(_WIN32)
  platform::setForkLocks({prepareFork, leaveInParent, leaveInChild});
#endif
}

// Record memory that holds no live record, and the atom table when no list
// names an atom, go back with the image: records still alive stay where they
// are, since their handles are the caller's. alone: no other thread is in the
// library nor will be, so the other threads' caches go back too.
void onProcessDetach(bool alone) noexcept {
#if !defined(_WIN32)
  platform::setForkLocks({});
#endif
  platform::destroyLock(state.registryLock);
  memory::releaseRecordMemory(alone);
  memory::releaseAtomsIfUnused();
}

KZ_MODULE_HOOKS(onProcessAttach, onProcessDetach)

}  // namespace kz::common
