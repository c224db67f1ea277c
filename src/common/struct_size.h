// The size rule of the statistics structs: the caller sets structSize to the
// sizeof of the struct it was compiled against. This library fills the
// fields that lie within both that size and its own struct, never the
// caller's structSize, and refuses a size below the struct's first version.
#ifndef KZMEM32_SRC_COMMON_STRUCT_SIZE_H
#define KZMEM32_SRC_COMMON_STRUCT_SIZE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kz::common {

// firstVersion: the struct's size in its first version, the least accepted.
template <typename Struct>
inline bool acceptsStructSize(const Struct *caller, std::size_t firstVersion) noexcept {
  return caller != nullptr && caller->structSize >= firstVersion;
}

// Copies what the library read into the caller's struct, past structSize and
// up to the smaller of the two sizes; whatever lies beyond (fields of a
// later version) stays as the caller left it.
template <typename Struct>
inline void fillStruct(Struct *caller, const Struct &read) noexcept {
  static_assert(offsetof(Struct, structSize) == 0 && sizeof(read.structSize) == 4);
  const std::size_t size =
      caller->structSize < sizeof(Struct) ? caller->structSize : sizeof(Struct);
  std::memcpy(reinterpret_cast<unsigned char *>(caller) + sizeof(std::uint32_t),
              reinterpret_cast<const unsigned char *>(&read) + sizeof(std::uint32_t),
              size - sizeof(std::uint32_t));
}

}  // namespace kz::common

#endif  // KZMEM32_SRC_COMMON_STRUCT_SIZE_H
