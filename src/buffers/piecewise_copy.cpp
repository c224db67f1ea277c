// The piece copy. Every piece is an ordinary forward copy of at most
// kCopyPiece bytes, but the kind of store is chosen once for the whole
// total, the way the C library's memcpy chooses it for one call:
//
// - small totals: each piece through memcpy, which is best while the data
//   stays in the core's own cache;
// - from the size of that cache on: a vector loop with ordinary stores,
//   because a memcpy of one piece would pick its string-move path, made for
//   data that stays close, and fall well behind a memcpy of the total;
// - from about three quarters of the shared cache on: a vector loop with
//   non-temporal stores that bypass the caches, since the destination cannot
//   stay in them anyway, and a final fence so that the stores are visible to
//   every thread once the copy returns. A loop of cached stores there would
//   read every destination line before writing it and run about half as fast
//   as one memcpy.
//
// The vector loops exist on x86-64 only (SSE2 is always there, AVX2 when the
// processor has it); elsewhere every piece goes through memcpy.
#include "buffers/piecewise_copy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/cache_sizes.h"
#include "platform/once.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kz::buffers {
namespace {

using PieceCopy = void (*)(unsigned char *, const unsigned char *, std::uint32_t) noexcept;

void memcpyPiece(unsigned char *to, const unsigned char *from, std::uint32_t bytes) noexcept {
  std::memcpy(to, from, bytes);
}

#if defined(__x86_64__)

// Both loops store whole aligned vectors: the bytes before the first aligned
// address and after the last whole block go through memcpy.
template <typename Block>
std::uint32_t headBytes(const unsigned char *to, std::uint32_t bytes) noexcept {
  const auto misalignment = reinterpret_cast<std::uintptr_t>(to) % sizeof(Block);
  const auto head =
      static_cast<std::uint32_t>(misalignment == 0 ? 0 : sizeof(Block) - misalignment);
  return std::min(head, bytes);
}

template <bool Streaming>
void sse2Piece(unsigned char *to, const unsigned char *from, std::uint32_t bytes) noexcept {
  const std::uint32_t head = headBytes<__m128i>(to, bytes);
  std::memcpy(to, from, head);
  to += head;
  from += head;
  bytes -= head;
  for (; bytes >= 64; bytes -= 64, to += 64, from += 64) {
    const auto *in = reinterpret_cast<const __m128i *>(from);
    auto *out = reinterpret_cast<__m128i *>(to);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    if constexpr (Streaming) {
      _mm_stream_si128(out, a);
      _mm_stream_si128(out + 1, b);
      _mm_stream_si128(out + 2, c);
      _mm_stream_si128(out + 3, d);
    } else {
      _mm_store_si128(out, a);
      _mm_store_si128(out + 1, b);
      _mm_store_si128(out + 2, c);
      _mm_store_si128(out + 3, d);
    }
  }
  std::memcpy(to, from, bytes);
}

// AVX2 rather than AVX alone: with AVX alone the compiler splits every
// unaligned 256-bit load in two.
template <bool Streaming>
__attribute__((target("avx2"))) void avxPiece(unsigned char *to, const unsigned char *from,
                                              std::uint32_t bytes) noexcept {
  const std::uint32_t head = headBytes<__m256i>(to, bytes);
  std::memcpy(to, from, head);
  to += head;
  from += head;
  bytes -= head;
  for (; bytes >= 128; bytes -= 128, to += 128, from += 128) {
    const auto *in = reinterpret_cast<const __m256i *>(from);
    auto *out = reinterpret_cast<__m256i *>(to);
    const __m256i a = _mm256_loadu_si256(in);
    const __m256i b = _mm256_loadu_si256(in + 1);
    const __m256i c = _mm256_loadu_si256(in + 2);
    const __m256i d = _mm256_loadu_si256(in + 3);
    if constexpr (Streaming) {
      _mm256_stream_si256(out, a);
      _mm256_stream_si256(out + 1, b);
      _mm256_stream_si256(out + 2, c);
      _mm256_stream_si256(out + 3, d);
    } else {
      _mm256_store_si256(out, a);
      _mm256_store_si256(out + 1, b);
      _mm256_store_si256(out + 2, c);
      _mm256_store_si256(out + 3, d);
    }
  }
  std::memcpy(to, from, bytes);
}

#endif  // __x86_64__

struct CopyPlan {
  std::size_t vectorFrom = ~std::size_t{0};
  std::size_t streamingFrom = ~std::size_t{0};
  PieceCopy vector = memcpyPiece;
  PieceCopy streaming = memcpyPiece;
};

CopyPlan makePlan() noexcept {
  CopyPlan plan;
#if defined(__x86_64__)
  // Conservative sizes stand in for caches that cannot be found out.
  const std::size_t core = platform::dataCacheBytes(2);
  const std::size_t shared = platform::dataCacheBytes(3);
  plan.vectorFrom = core != 0 ? core : std::size_t{256} << 10;
  plan.streamingFrom = (shared != 0 ? shared : std::size_t{8} << 20) / 4 * 3;
  plan.streamingFrom = std::max(plan.streamingFrom, plan.vectorFrom);
  const bool avx = __builtin_cpu_supports("avx2");
  plan.vector = avx ? avxPiece<false> : sse2Piece<false>;
  plan.streaming = avx ? avxPiece<true> : sse2Piece<true>;
#endif
  return plan;
}

// Made on the first copy; a local static's guard would call into the thread
// runtime (platform/once.h).
constinit CopyPlan plan{};
constinit platform::Once planMade;

const CopyPlan &copyPlan() noexcept {
  planMade.run([] { plan = makePlan(); });
  return plan;
}

void copyPieces(unsigned char *to, const unsigned char *from, std::uint32_t bytes,
                PieceCopy copyPiece) noexcept {
  while (bytes != 0) {
    const std::uint32_t piece = std::min(bytes, kCopyPiece);
    copyPiece(to, from, piece);
    to += piece;
    from += piece;
    bytes -= piece;
  }
}

}  // namespace

void copyPiecewise(void *destination, const void *source, std::uint32_t bytes,
                   PieceStores stores) noexcept {
  auto *to = static_cast<unsigned char *>(destination);
  const auto *from = static_cast<const unsigned char *>(source);
  const CopyPlan &plan = copyPlan();
  switch (stores) {
    case PieceStores::streaming:
      copyPieces(to, from, bytes, plan.streaming);
#if defined(__x86_64__)
      _mm_sfence();
#endif
      break;
    case PieceStores::vector:
      copyPieces(to, from, bytes, plan.vector);
      break;
    case PieceStores::memcpy:
      copyPieces(to, from, bytes, memcpyPiece);
      break;
  }
}

void copyPiecewise(void *destination, const void *source, std::uint32_t bytes) noexcept {
  const CopyPlan &plan = copyPlan();
  const PieceStores stores = bytes >= plan.streamingFrom ? PieceStores::streaming
                             : bytes >= plan.vectorFrom  ? PieceStores::vector
                                                         : PieceStores::memcpy;
  copyPiecewise(destination, source, bytes, stores);
}

}  // namespace kz::buffers
