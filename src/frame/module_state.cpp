#include "frame/module_state.h"

#include "platform/module_hooks.h"
#include "platform/platform.h"

namespace kz::frame {
namespace {
// Constant-initialised: usable from the first attach notification on.
constinit ModuleState state{};
}  // namespace

ModuleState &moduleState() noexcept { return state; }

void onProcessAttach(const void *module) noexcept {
  state.moduleInstance = module;
  platform::createLock(state.registryLock);
}

// Record memory that holds no live record goes back with the image: records
// still alive stay where they are, since their handles are the caller's.
void onProcessDetach() noexcept {
  platform::destroyLock(state.registryLock);
  platform::releaseRecordMemory();
}

KZ_MODULE_HOOKS(onProcessAttach, onProcessDetach)

}  // namespace kz::frame
