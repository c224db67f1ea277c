// The fuzz input read as a stream of choices. Every read succeeds: once the
// bytes run out each read yields 0, so any input, however short, is a valid
// sequence of calls and the same bytes always make the same sequence.
#ifndef KZMEM32_FUZZ_INPUT_READER_H
#define KZMEM32_FUZZ_INPUT_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kz::fuzz {

class InputReader {
 public:
  InputReader(const std::uint8_t *data, std::size_t size) noexcept : data_(data), size_(size) {}

  bool exhausted() const noexcept { return offset_ >= size_; }

  std::uint8_t byte() noexcept { return exhausted() ? 0 : data_[offset_++]; }

  std::uint32_t u32() noexcept {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
    return value;
  }

  std::uint64_t u64() noexcept { return (std::uint64_t{u32()} << 32) | u32(); }

  // A value in [0, n), n at most 256.
  std::size_t below(std::size_t n) noexcept { return n <= 1 ? 0 : byte() % n; }

  // True about once in every `in` reads.
  bool oneIn(unsigned in) noexcept { return below(in) == 0; }

  template <typename T, std::size_t N>
  T pick(const T (&choices)[N]) noexcept {
    return choices[below(N)];
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace kz::fuzz

#endif  // KZMEM32_FUZZ_INPUT_READER_H
