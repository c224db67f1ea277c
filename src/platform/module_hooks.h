// The hooks through which the system tells the library that its image was
// loaded into a process or is being unloaded from it. They are common/'s:
// it names its two functions once, with KZ_MODULE_HOOKS(attach, detach), and
// the platform supplies only the form each system calls: attach(module) runs
// before any exported function can be called, detach(alone) after the last
// one. alone is true where the system vouches that no thread runs any of the
// library's code at the detach nor ever will again (an unload by
// FreeLibrary), so that what other threads keep for themselves may go back
// as well; false where other threads may still be in it (a POSIX image's
// destructor runs at exit() as well as at dlclose).
#ifndef KZMEM32_SRC_PLATFORM_MODULE_HOOKS_H
#define KZMEM32_SRC_PLATFORM_MODULE_HOOKS_H

#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>

namespace kz::platform {
// At an unload by FreeLibrary, after the detach: gives back what the C++
// runtime linked into the image allocated for itself at its start (the
// emergency exception arena), which it would otherwise leave in the process
// at each unload. Nothing where the runtime is a DLL of its own.
void releaseStaticRuntime() noexcept;
}  // namespace kz::platform

// In kzmem32.dll the loader's notifications to DllMain: attach at process
// attach, detach at process detach, nothing for threads; loading is never
// refused. A detach with a reserved argument is the process ending: every
// other thread has been ended wherever it was, perhaps holding one of the
// library's locks, and the system takes back all memory, so nothing is done
// (a lock taken then could wait for ever). Only an unload by FreeLibrary
// detaches.
// A program that links the library's objects directly (the unit tests) gets
// no DllMain call of ours, so there the program's own start-up and exit
// attach and detach instead, while other threads may still run; in the DLL
// that object does nothing.
#define KZ_MODULE_HOOKS(attach, detach)                                      \
  extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) { \
    if (reason == DLL_PROCESS_ATTACH) attach(::kz::platform::thisModule());  \
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {               \
      detach(true);                                                          \
      ::kz::platform::releaseStaticRuntime();                                \
    }                                                                        \
    return TRUE;                                                             \
  }                                                                          \
  namespace {                                                                \
  struct KzProgramAttachment {                                               \
    static bool inProgram() noexcept {                                       \
      return ::kz::platform::thisModule() == GetModuleHandleW(nullptr);      \
    }                                                                        \
    KzProgramAttachment() noexcept {                                         \
      if (inProgram()) attach(::kz::platform::thisModule());                 \
    }                                                                        \
    ~KzProgramAttachment() {                                                 \
      if (inProgram()) detach(false);                                        \
    }                                                                        \
  } const kzProgramAttachment;                                               \
  }
#elif defined(__GNUC__) || defined(__clang__)
// The image's constructor and destructor, run by the dynamic loader at
// dlopen and dlclose (and at start and exit for an image loaded with the
// program).
#define KZ_MODULE_HOOKS(attach, detach)                         \
  __attribute__((constructor)) static void kzModuleAttached() { \
    attach(::kz::platform::thisModule());                       \
  }                                                             \
  __attribute__((destructor)) static void kzModuleDetached() { detach(false); }
#else
#error "no module hooks for this compiler"
#endif

#endif  // KZMEM32_SRC_PLATFORM_MODULE_HOOKS_H
