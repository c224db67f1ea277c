// The library's attachment to a process on Windows. In kzmem32.dll the
// loader calls DllMain with the module instance; a program that links the
// library's objects directly (the unit tests) has no DllMain of ours called,
// so there the program's own start-up and exit attach and detach instead.
#include <windows.h>

#include "frame/module_state.h"
#include "platform/platform.h"

namespace kz::platform {
namespace {

// Any object of this image serves to ask the loader which image it is.
const char anchor = 0;
std::atomic<const void *> cachedModule{nullptr};

HMODULE findModule() noexcept {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&anchor), &module);
  return module;
}

bool linkedIntoProgram() noexcept { return findModule() == GetModuleHandleW(nullptr); }

// Runs with the program's static objects; in the DLL, DllMain does its work.
struct ProgramAttachment {
  ProgramAttachment() noexcept {
    if (linkedIntoProgram()) frame::onProcessAttach(thisModule());
  }
  ~ProgramAttachment() {
    if (linkedIntoProgram()) frame::onProcessDetach();
  }
};
const ProgramAttachment programAttachment;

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

}  // namespace kz::platform

// The loader's notifications. Attach saves the module instance and creates
// the registry lock; detach destroys that lock and nothing else. Thread
// notifications need nothing. Loading is never refused.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      kz::platform::cachedModule.store(instance, std::memory_order_release);
      kz::frame::onProcessAttach(instance);
      break;
    case DLL_PROCESS_DETACH:
      kz::frame::onProcessDetach();
      break;
    default:
      break;
  }
  return TRUE;
}
