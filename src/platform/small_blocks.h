// Small sample blocks: size classes of 64-byte steps up to 4 KiB, each carved
// from mappings of its own and kept on a free list once released. A block's
// class follows from its size alone, so the size passed back on release is
// all that is needed to find its list. Used by the sample memory only.
#ifndef KZMEM32_SRC_PLATFORM_SMALL_BLOCKS_H
#define KZMEM32_SRC_PLATFORM_SMALL_BLOCKS_H

#include <cstddef>
#include <cstdint>

namespace kz::platform::small {

inline constexpr std::uint32_t kGranule = 64;
inline constexpr std::uint32_t kLargest = 4096;

// The bytes a block of this size occupies: its size rounded up to the
// granule, and one granule for a block of 0 bytes, which still needs an
// address of its own.
constexpr std::size_t classLength(std::uint32_t bytes) noexcept {
  return bytes == 0 ? kGranule : (std::size_t{bytes} + kGranule - 1) / kGranule * kGranule;
}

// A block of bytes (at most kLargest), 64-byte aligned, zero-filled when zero
// is set; null when no memory can be mapped.
void *allocate(std::uint32_t bytes, bool zero) noexcept;
void release(void *block, std::uint32_t bytes) noexcept;
// A block keeps its place when its size changes within its class; this only
// tells the address sanitizer which bytes are now the caller's.
void reshape(void *block, std::uint32_t oldBytes, std::uint32_t newBytes) noexcept;
// Blocks handed out and not yet released, over all classes.
std::size_t liveCount() noexcept;

// Every class's lock, taken before a fork; left after it in the parent,
// made free in the child.
void forkPrepare() noexcept;
void forkParent() noexcept;
void forkChild() noexcept;

}  // namespace kz::platform::small

#endif  // KZMEM32_SRC_PLATFORM_SMALL_BLOCKS_H
