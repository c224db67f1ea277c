#include "buffers/piecewise_copy.h"

#include <algorithm>
#include <cstring>

namespace kz::buffers {

void copyPiecewise(void *destination, const void *source, std::uint32_t bytes) noexcept {
  auto *to = static_cast<unsigned char *>(destination);
  const auto *from = static_cast<const unsigned char *>(source);
  while (bytes != 0) {
    const std::uint32_t piece = std::min(bytes, kCopyPiece);
    std::memcpy(to, from, piece);
    to += piece;
    from += piece;
    bytes -= piece;
  }
}

}  // namespace kz::buffers
