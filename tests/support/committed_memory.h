// Private memory of the process that Windows has committed (charged against
// the commit limit, which job limits count), from a walk of the address
// space: what a test of released or unloaded memory reads before and after.
#ifndef KZMEM32_TESTS_SUPPORT_COMMITTED_MEMORY_H
#define KZMEM32_TESTS_SUPPORT_COMMITTED_MEMORY_H

#if defined(_WIN32)
#include <windows.h>

#include <cstddef>

namespace kz::test {

inline std::size_t committedPrivateBytes() {
  std::size_t committed = 0;
  MEMORY_BASIC_INFORMATION region{};
  for (const char *at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<const char *>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) committed += region.RegionSize;
    // The walk wrapped past the top of the address space.
    if (static_cast<const char *>(region.BaseAddress) + region.RegionSize < at) break;
  }
  return committed;
}

}  // namespace kz::test

#endif  // _WIN32
#endif  // KZMEM32_TESTS_SUPPORT_COMMITTED_MEMORY_H
