// The version text and the error texts, looked up in the module's string
// table through the module instance saved at attach.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/module_state.h"
#include "kzmem32.h"
#include "platform/platform.h"

namespace kz::common {
namespace {

constexpr std::uint32_t kVersionTextId = 100;
// The size the version's caller buffer is promised to hold.
constexpr std::uint32_t kVersionBufferSize = 30;
// Holds the longest fallback, "KZ Unknown Error: 0xFFFFFFFF" (28 characters).
constexpr std::size_t kScratchSize = 100;

void writeFallback(std::uint32_t code, char *text, std::uint32_t size) noexcept {
  char scratch[kScratchSize];
  const int length = std::snprintf(scratch, sizeof scratch, "KZ Unknown Error: 0x%" PRIX32, code);
  const std::size_t whole = length > 0 ? static_cast<std::size_t>(length) : 0;
  const std::size_t copied = whole < size - 1 ? whole : size - 1;
  std::memcpy(text, scratch, copied);
  text[copied] = '\0';
}

}  // namespace
}  // namespace kz::common

extern "C" KZ_API DmStatus kzDmGetVersion(char *text) {
  if (text != nullptr) {
    kz::platform::loadString(kz::common::moduleState().moduleInstance, kz::common::kVersionTextId,
                             text, kz::common::kVersionBufferSize);
  }
  return DM_OK;
}

extern "C" KZ_API char *kzDmGetErrorString(uint32_t code, char *text, uint32_t size) {
  // Size 0 has no room even for the terminating zero: nothing to deliver.
  if (text == nullptr || size == 0) {
    return nullptr;
  }
  if (!kz::platform::isWritable(text, size)) {
    return nullptr;
  }
  // Any code is tried as an identifier first; the table has no entries for
  // the status codes, so they all come out as the fallback.
  if (kz::platform::loadString(kz::common::moduleState().moduleInstance, code, text, size) > 0) {
    return text;
  }
  kz::common::writeFallback(code, text, size);
  return text;
}
