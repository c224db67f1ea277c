#include "frame/module_state.h"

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

void onProcessDetach() noexcept { platform::destroyLock(state.registryLock); }

}  // namespace kz::frame
