// The module's string table is a resource of the image (resources/kzmem32.rc),
// read by the system's string loader, which cuts the text to the buffer and
// always terminates it.
#include <windows.h>

#include "platform/platform.h"

namespace kz::platform {
namespace {

// Whether the table has a text for id. The loader itself would write a
// terminating zero even for a missing entry, and a miss must write nothing.
// The table is kept in blocks of 16 counted UTF-16 strings, block n + 1
// holding identifiers 16n to 16n + 15; an absent entry has length 0.
bool hasEntry(HMODULE module, std::uint32_t id) noexcept {
  HRSRC block = FindResourceA(module, MAKEINTRESOURCEA(id / 16 + 1), MAKEINTRESOURCEA(6));
  if (block == nullptr) return false;
  HGLOBAL loaded = LoadResource(module, block);
  const auto *text = static_cast<const WCHAR *>(loaded != nullptr ? LockResource(loaded) : nullptr);
  if (text == nullptr) return false;
  const WCHAR *end = text + SizeofResource(module, block) / sizeof(WCHAR);
  for (std::uint32_t entry = 0; entry < id % 16; ++entry) {
    if (text >= end) return false;
    text += 1 + *text;
  }
  return text < end && *text != 0;
}

}  // namespace

std::uint32_t loadString(const void *module, std::uint32_t id, char *buffer,
                         std::uint32_t size) noexcept {
  // Only this image carries this table: another module, even the program's,
  // has none of ours (and a module handle of null would mean the program's).
  // The loader takes 16-bit identifiers and a signed size; anything outside
  // them names no entry. A size of 0 would ask for a pointer into the
  // resource instead of a copy.
  if (module != thisModule() || size == 0 || id > 0xFFFF) return 0;
  const auto instance = static_cast<HMODULE>(const_cast<void *>(module));
  if (!hasEntry(instance, id)) return 0;
  const int room = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  const int copied = LoadStringA(instance, static_cast<UINT>(id), buffer, room);
  return copied > 0 ? static_cast<std::uint32_t>(copied) : 0;
}

}  // namespace kz::platform
