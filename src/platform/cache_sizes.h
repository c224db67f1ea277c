// The sizes of the processor's data caches, for code that picks its way of
// copying by how much of the data can stay in them.
#ifndef KZMEM32_SRC_PLATFORM_CACHE_SIZES_H
#define KZMEM32_SRC_PLATFORM_CACHE_SIZES_H

#include <cstddef>

namespace kz::platform {

// Bytes of the level-2 (a core's own) or level-3 (shared) data or unified
// cache of the first processor; 0 when the system does not say, or for any
// other level.
std::size_t dataCacheBytes(unsigned level) noexcept;

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_CACHE_SIZES_H
