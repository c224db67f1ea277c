// The module's string table, compiled in from resources/string_table.inc.
// Lookups behave like the old platform's string loader: the text is cut to
// the buffer and always terminated, and a missing entry writes nothing.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/platform.h"

namespace kz::platform {
namespace {

struct StringEntry {
  std::uint32_t id;
  std::string_view text;
};

constexpr StringEntry kStrings[] = {
#define KZ_STRING(id, text) {id, text},
#include "string_table.inc"
#undef KZ_STRING
};

const StringEntry *findString(std::uint32_t id) noexcept {
  for (const StringEntry &entry : kStrings) {
    if (entry.id == id) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

std::uint32_t loadString(const void *module, std::uint32_t id, char *buffer,
                         std::uint32_t size) noexcept {
  // Only this image carries this table; any other module has none of ours.
  if (module != thisModule() || size == 0) {
    return 0;
  }
  const StringEntry *entry = findString(id);
  if (entry == nullptr) {
    return 0;
  }
  const std::size_t copied = std::min<std::size_t>(entry->text.size(), size - 1);
  std::memcpy(buffer, entry->text.data(), copied);
  buffer[copied] = '\0';
  return static_cast<std::uint32_t>(copied);
}

}  // namespace kz::platform
