// Cache sizes from the system's description of the processors.
#include "platform/cache_sizes.h"

#include <windows.h>

#include <vector>

namespace kz::platform {

// Asks the system first for the table's length, then for the table, and returns the size of the
// first matching level 2 or 3 cache, not a sum; every failure gives 0.
std::size_t dataCacheBytes(unsigned level) noexcept {
  if (level != 2 && level != 3) return 0;
  DWORD bytes = 0;
  GetLogicalProcessorInformation(nullptr, &bytes);
  if (bytes == 0) return 0;
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries;
  try {
    // An exception leaving this noexcept function would end the process, so failed allocation
    // becomes 0.
    entries.resize(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
  } catch (...) {
    return 0;
  }
  if (!GetLogicalProcessorInformation(entries.data(), &bytes)) return 0;
  for (const SYSTEM_LOGICAL_PROCESSOR_INFORMATION &entry : entries) {
    if (entry.Relationship == RelationCache && entry.Cache.Level == level &&
        (entry.Cache.Type == CacheData || entry.Cache.Type == CacheUnified)) {
      return entry.Cache.Size;
    }
  }
  return 0;
}

}  // namespace kz::platform
