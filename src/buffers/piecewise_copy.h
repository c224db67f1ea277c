// The one routine through which sample data moves between a buffer's sample
// memory and the caller's memory.
#ifndef KZMEM32_SRC_BUFFERS_PIECEWISE_COPY_H
#define KZMEM32_SRC_BUFFERS_PIECEWISE_COPY_H

#include <cstdint>

namespace kz::buffers {

inline constexpr std::uint32_t kCopyPiece = 16384;

// Copies bytes from source to destination in pieces of kCopyPiece (the last
// one shorter), front to back, with no memory of its own. The two ranges must
// not overlap. Nothing is read or written when bytes is 0, so both addresses
// may then be null.
void copyPiecewise(void *destination, const void *source, std::uint32_t bytes) noexcept;

// How each piece is stored. copyPiecewise chooses by the total (see the
// source); tests name the kind to reach every path with small totals.
enum class PieceStores { memcpy, vector, streaming };
void copyPiecewise(void *destination, const void *source, std::uint32_t bytes,
                   PieceStores stores) noexcept;

}  // namespace kz::buffers

#endif  // KZMEM32_SRC_BUFFERS_PIECEWISE_COPY_H
