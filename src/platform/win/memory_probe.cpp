// Whether a range may be written, asked of the system's map of the process
// (VirtualQuery) region by region rather than by touching it.
#include <windows.h>

#include "platform/platform.h"

namespace kz::platform {
namespace {

bool allowsWriting(const MEMORY_BASIC_INFORMATION &region) noexcept {
  if (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
    return false;
  }
  const DWORD writable =
      PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (region.Protect & writable) != 0;
}

}  // namespace

bool isWritable(const void *address, std::size_t size) noexcept {
  if (address == nullptr) return false;
  if (size == 0) return true;
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  if (size - 1 > ~std::uintptr_t{0} - begin) return false;
  const std::uintptr_t last = begin + (size - 1);
  std::uintptr_t cursor = begin;
  for (;;) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void *>(cursor), &region, sizeof region) == 0 ||
        !allowsWriting(region)) {
      return false;
    }
    const auto regionBase = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
    // The region's last byte; a region never reaches the top of the address space.
    const std::uintptr_t regionLast = regionBase + (region.RegionSize - 1);
    if (regionLast >= last) return true;
    cursor = regionLast + 1;
  }
}

}  // namespace kz::platform
