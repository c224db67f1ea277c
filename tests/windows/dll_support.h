// What the tests of kzmem32.dll share: the export table as kzmem32.def gives
// it, the DLL loaded for one test, and its functions reached by ordinal.
#ifndef KZMEM32_TESTS_WINDOWS_DLL_SUPPORT_H
#define KZMEM32_TESTS_WINDOWS_DLL_SUPPORT_H

#include <windows.h>

#include <cstdint>

#include "kzmem32.h"

namespace kz::test {

// The DLL sits beside the test program, where the loader looks first.
constexpr const char *kLibrary = KZMEM32_LIBRARY_NAME;

struct Export {
  const char *name;
  unsigned ordinal;
};

// Every line "name @ordinal" of kzmem32.def, in its order.
constexpr Export kExports[] = {
#define KZ_EXPORT(name, ordinal) {#name, ordinal},
#include "kzmem32_exports.inc"
#undef KZ_EXPORT
};

// Loads the DLL for the life of the object.
class LoadedLibrary {
 public:
  LoadedLibrary() : module_(LoadLibraryA(kLibrary)) {}
  ~LoadedLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  LoadedLibrary(const LoadedLibrary &) = delete;
  LoadedLibrary &operator=(const LoadedLibrary &) = delete;

  HMODULE get() const { return module_; }

  // The function at an ordinal as the type of the declaration in kzmem32.h
  // (decltype(&kzDmGetVersion) and the like), or null.
  template <typename Function>
  Function byOrdinal(unsigned ordinal) const {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(
        GetProcAddress(module_, MAKEINTRESOURCEA(static_cast<WORD>(ordinal)))));
  }
  template <typename Function>
  Function byName(const char *name) const {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

}  // namespace kz::test

#endif  // KZMEM32_TESTS_WINDOWS_DLL_SUPPORT_H
