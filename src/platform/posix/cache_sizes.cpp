// Cache sizes from the C library, or from the kernel's description of the
// first processor where the C library does not know them.
#include "platform/cache_sizes.h"

#include <unistd.h>

#include <cstdio>

#include "platform/posix/no_cancel.h"

namespace kz::platform {

std::size_t dataCacheBytes(unsigned level) noexcept {
  if (level != 2 && level != 3) return 0;
  // The C library may read the kernel's files for the answer too.
  const NoCancel noCancel;
#if defined(_SC_LEVEL2_CACHE_SIZE) && defined(_SC_LEVEL3_CACHE_SIZE)
  const long size = sysconf(level == 2 ? _SC_LEVEL2_CACHE_SIZE : _SC_LEVEL3_CACHE_SIZE);
  if (size > 0) return static_cast<std::size_t>(size);
#endif
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%u/size", level);
  std::FILE *file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  unsigned long kib = 0;
  const bool read = std::fscanf(file, "%luK", &kib) == 1;
  std::fclose(file);
  return read ? kib * 1024 : 0;
}

}  // namespace kz::platform
