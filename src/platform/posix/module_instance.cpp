// The module instance of this library: the image's own base address, as the
// dynamic loader reports it.
#include <dlfcn.h>

#include "platform/platform.h"

namespace kz::platform {
namespace {

// Any object of this image serves to ask the dynamic loader which image it is.
const char anchor = 0;
std::atomic<const void *> cachedModule{nullptr};

const void *findModule() noexcept {
  Dl_info info{};
  if (dladdr(&anchor, &info) != 0 && info.dli_fbase != nullptr) {
    return info.dli_fbase;
  }
  // Not found by the loader: an address inside the image still names it.
  return &anchor;
}

}  // namespace

const void *thisModule() noexcept {
  const void *module = cachedModule.load(std::memory_order_acquire);
  if (module == nullptr) {
    // Racing first callers all find the same address; any of them may store it.
    module = findModule();
    cachedModule.store(module, std::memory_order_release);
  }
  return module;
}

}  // namespace kz::platform
