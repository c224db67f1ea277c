// Process-wide state of the loaded library: the module instance, the
// registry lock and the registry of lists. Set up at attach, torn down at
// detach; nothing else is global.
#ifndef KZMEM32_SRC_COMMON_MODULE_STATE_H
#define KZMEM32_SRC_COMMON_MODULE_STATE_H

#include "kzmem32.h"

namespace kz::common {

struct ModuleState {
  const void *moduleInstance = nullptr;
  // Recursive. Guards listRegistry and the next field of every ListRecord,
  // and the creation and destruction of each list's own lock. First in the
  // library's lock order: a thread that holds a list's lock, the atom
  // table's or the memory's never enters it.
  KzDmLockStorage registryLock;
  // Newest live list; each list's next leads to the one created before it.
  ListRecord *listRegistry = nullptr;  // guarded by registryLock
};

ModuleState &moduleState() noexcept;

// The library's load and unload hooks (see platform/module_hooks.h). Attach
// also hands the registry's and the lists' locks, and the memory's, to the
// platform's fork handler. Detach destroys the registry lock and gives back the record
// memory that holds no live record (with every thread's cache when alone,
// else the detaching thread's): records the application has not released
// stay allocated.
void onProcessAttach(const void *module) noexcept;
void onProcessDetach(bool alone) noexcept;

#if !defined(_WIN32)
// What the lists do in the child of a fork for each list of the registry,
// with its lock held by the child's thread, before the lock is left. Set by
// the lists as a list is created (under registryLock, which a fork waits
// for); a later call sets the same step.
using ListForkStep = void (*)(ListRecord &list) noexcept;
void setListForkStep(ListForkStep step) noexcept;
#endif

}  // namespace kz::common

#endif  // KZMEM32_SRC_COMMON_MODULE_STATE_H
