// The module's string table is a resource of the image (resources/kzmem32.rc),
// read straight from the image through KERNEL32's resource functions, so the
// DLL needs no window manager's string loader. An entry's text is cut to the
// buffer and always terminated, in the process's ANSI code page, as that
// loader gives it.
#include <windows.h>

#include "platform/platform.h"

namespace kz::platform {
namespace {

// The table is kept in blocks of 16 counted UTF-16 strings, block n + 1
// holding identifiers 16n to 16n + 15; an absent entry has length 0. Points
// at the entry's count and its text follows; null for a missing or empty
// entry.
const WCHAR *findEntry(HMODULE module, std::uint32_t id) noexcept {
  HRSRC block = FindResourceA(module, MAKEINTRESOURCEA(id / 16 + 1), MAKEINTRESOURCEA(6));
  if (block == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(module, block);
  const auto *text = static_cast<const WCHAR *>(loaded != nullptr ? LockResource(loaded) : nullptr);
  if (text == nullptr) return nullptr;
  const WCHAR *end = text + SizeofResource(module, block) / sizeof(WCHAR);
  for (std::uint32_t entry = 0; entry < id % 16; ++entry) {
    if (text >= end) return nullptr;
    text += 1 + *text;
  }
  if (text >= end || *text == 0 || text + 1 + *text > end) return nullptr;
  return text;
}

// The first length characters of text, or as many of them as fit room bytes,
// in the ANSI code page; the bytes written. A character never goes in half.
int toAnsi(const WCHAR *text, int length, char *buffer, int room) noexcept {
  for (int taken = length; taken > 0; --taken) {
    // A surrogate pair stays whole.
    if (taken < length && text[taken] >= 0xDC00 && text[taken] <= 0xDFFF) continue;
    const int written = WideCharToMultiByte(CP_ACP, 0, text, taken, buffer, room, nullptr, nullptr);
    if (written > 0) return written;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
  }
  return 0;
}

}  // namespace

std::uint32_t loadString(const void *module, std::uint32_t id, char *buffer,
                         std::uint32_t size) noexcept {
  // Only this image carries this table: another module, even the program's,
  // has none of ours (and a module handle of null would mean the program's).
  // Identifiers are 16-bit; anything outside them names no entry. A miss
  // writes nothing.
  if (module != thisModule() || size == 0 || id > 0xFFFF) return 0;
  const WCHAR *entry = findEntry(static_cast<HMODULE>(const_cast<void *>(module)), id);
  if (entry == nullptr) return 0;
  const int room = size - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size - 1);
  const int copied = room == 0 ? 0 : toAnsi(entry + 1, *entry, buffer, room);
  buffer[copied] = '\0';
  return static_cast<std::uint32_t>(copied);
}

}  // namespace kz::platform
