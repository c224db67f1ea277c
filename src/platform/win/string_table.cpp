// The module's string table is a resource of the image (resources/kzmem32.rc),
// read by the system's string loader, which cuts the text to the buffer and
// always terminates it.
#include <windows.h>

#include "platform/platform.h"

namespace kz::platform {

std::uint32_t loadString(const void *module, std::uint32_t id, char *buffer,
                         std::uint32_t size) noexcept {
  // The loader takes 16-bit identifiers and a signed size; anything outside
  // them names no entry. A size of 0 would ask for a pointer into the
  // resource instead of a copy.
  if (module == nullptr || size == 0 || id > 0xFFFF) return 0;
  const int room = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  const int copied = LoadStringA(static_cast<HINSTANCE>(const_cast<void *>(module)),
                                 static_cast<UINT>(id), buffer, room);
  return copied > 0 ? static_cast<std::uint32_t>(copied) : 0;
}

}  // namespace kz::platform
