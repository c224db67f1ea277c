// The module instance of this library on Windows: the handle of the image
// that holds this code (kzmem32.dll, or the program that links the library's
// objects directly), as the loader reports it.
#include <windows.h>

#include "platform/module_hooks.h"
#include "platform/platform.h"

#if defined(KZMEM32_STATIC_CXX_RUNTIME) && defined(__GLIBCXX__)
// libstdc++'s own release of what it allocated for itself (its emergency
// exception arena); exported by the runtime, declared in none of its headers.
namespace __gnu_cxx {
void __freeres() noexcept;
}
#endif

namespace kz::platform {
namespace {

// Any object of this image serves to ask the loader which image it is.
const char anchor = 0;
std::atomic<const void *> cachedModule{nullptr};

const void *findModule() noexcept {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&anchor), &module);
  return module;
}

}  // namespace

const void *thisModule() noexcept {
  const void *module = cachedModule.load(std::memory_order_acquire);
  if (module == nullptr) {
    // Racing first callers all find the same handle; any of them may store it.
    module = findModule();
    cachedModule.store(module, std::memory_order_release);
  }
  return module;
}

// The runtime linked into the image goes with it; no code of the image runs
// after the unload's detach, so nothing can throw into the arena again.
void releaseStaticRuntime() noexcept {
#if defined(KZMEM32_STATIC_CXX_RUNTIME) && defined(__GLIBCXX__)
  if (thisModule() != GetModuleHandleW(nullptr)) __gnu_cxx::__freeres();
#endif
}

}  // namespace kz::platform
