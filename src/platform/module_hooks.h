// The hooks through which the system tells the library that its image was
// loaded into a process or is being unloaded from it. They are the frame's:
// it names its two functions once, with KZ_MODULE_HOOKS(attach, detach), and
// the platform supplies only the form each system calls: attach(module) runs
// before any exported function can be called, detach() after the last one.
#ifndef KZMEM32_SRC_PLATFORM_MODULE_HOOKS_H
#define KZMEM32_SRC_PLATFORM_MODULE_HOOKS_H

#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
// In kzmem32.dll the loader's notifications to DllMain: attach at process
// attach, detach at process detach, nothing for threads; loading is never
// refused. A program that links the library's objects directly (the unit
// tests) gets no DllMain call of ours, so there the program's own start-up
// and exit attach and detach instead; in the DLL that object does nothing.
#define KZ_MODULE_HOOKS(attach, detach)                                            \
  extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {               \
    if (reason == DLL_PROCESS_ATTACH) attach(::kz::platform::thisModule());       \
    if (reason == DLL_PROCESS_DETACH) detach();                                   \
    return TRUE;                                                                   \
  }                                                                                \
  namespace {                                                                      \
  struct KzProgramAttachment {                                                     \
    static bool inProgram() noexcept {                                             \
      return ::kz::platform::thisModule() == GetModuleHandleW(nullptr);            \
    }                                                                              \
    KzProgramAttachment() noexcept {                                               \
      if (inProgram()) attach(::kz::platform::thisModule());                       \
    }                                                                              \
    ~KzProgramAttachment() {                                                       \
      if (inProgram()) detach();                                                   \
    }                                                                              \
  } const kzProgramAttachment;                                                     \
  }
#elif defined(__GNUC__) || defined(__clang__)
// The image's constructor and destructor, run by the dynamic loader at
// dlopen and dlclose (and at start and exit for an image loaded with the
// program).
#define KZ_MODULE_HOOKS(attach, detach)                                            \
  __attribute__((constructor)) static void kzModuleAttached() {                  \
    attach(::kz::platform::thisModule());                                         \
  }                                                                                \
  __attribute__((destructor)) static void kzModuleDetached() { detach(); }
#else
#error "no module hooks for this compiler"
#endif

#endif  // KZMEM32_SRC_PLATFORM_MODULE_HOOKS_H
