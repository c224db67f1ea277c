// The import table of a loaded image, read from its PE headers in memory:
// which DLLs it names, and the slot of its import address table through
// which it calls one function of one of them.
#ifndef KZMEM32_TESTS_WINDOWS_PE_IMAGE_H
#define KZMEM32_TESTS_WINDOWS_PE_IMAGE_H

#include <windows.h>

#include <string>
#include <vector>

namespace kz::test {

inline const IMAGE_IMPORT_DESCRIPTOR *firstImport(HMODULE module) {
  const auto *base = reinterpret_cast<const BYTE *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  const IMAGE_DATA_DIRECTORY &imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  return reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
}

// The names of the DLLs the image imports from, as its table spells them.
inline std::vector<std::string> importedLibraries(HMODULE module) {
  std::vector<std::string> names;
  const auto *base = reinterpret_cast<const char *>(module);
  for (const IMAGE_IMPORT_DESCRIPTOR *entry = firstImport(module);
       entry != nullptr && entry->Name != 0; ++entry) {
    names.emplace_back(base + entry->Name);
  }
  return names;
}

// The image's slot for function of library (compared without case), or
// null when it imports no such function by name.
inline void **importSlot(HMODULE module, const char *library, const char *function) {
  const auto *base = reinterpret_cast<BYTE *>(module);
  for (const IMAGE_IMPORT_DESCRIPTOR *entry = firstImport(module);
       entry != nullptr && entry->Name != 0; ++entry) {
    if (lstrcmpiA(reinterpret_cast<const char *>(base + entry->Name), library) != 0) continue;
    const auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(
        base + (entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk));
    auto *slots =
        reinterpret_cast<IMAGE_THUNK_DATA *>(const_cast<BYTE *>(base) + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto *byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
      if (lstrcmpA(reinterpret_cast<const char *>(byName->Name), function) == 0) {
        return reinterpret_cast<void **>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

}  // namespace kz::test

#endif  // KZMEM32_TESTS_WINDOWS_PE_IMAGE_H
