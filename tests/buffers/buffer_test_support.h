// Helpers shared by the buffer tests: a buffer that is released at the end
// of its scope, patterns that show where each byte came from, caller memory
// fenced by canaries, and the kinds of value that are not a live buffer.
#ifndef KZMEM32_TESTS_BUFFERS_BUFFER_TEST_SUPPORT_H
#define KZMEM32_TESTS_BUFFERS_BUFFER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kzmem32.h"

namespace kz::test {

// A buffer in application custody, released when the scope ends.
class ScopedBuffer {
 public:
  ScopedBuffer() = default;
  explicit ScopedBuffer(BufferHandle handle) : handle_(handle) {}
  ScopedBuffer(const ScopedBuffer &) = delete;
  ScopedBuffer &operator=(const ScopedBuffer &) = delete;
  ~ScopedBuffer() {
    if (handle_ != nullptr) {
      EXPECT_EQ(kzDmFreeBuffer(handle_), DM_OK);
    }
  }
  BufferHandle get() const { return handle_; }
  BufferHandle *address() { return &handle_; }
  BufferRecord *operator->() const { return handle_; }
  unsigned char *bytes() const { return static_cast<unsigned char *>(handle_->data); }

 private:
  BufferHandle handle_ = nullptr;
};

// A byte sequence with no period of 16384 or any power of two, so a piece
// copied to the wrong place or twice shows; never zero, never the canary.
inline unsigned char patternByte(std::size_t i, unsigned seed = 1) {
  const std::uint32_t mixed = static_cast<std::uint32_t>(i * 2654435761u + seed * 40503u);
  const unsigned char b = static_cast<unsigned char>((mixed >> 13) ^ (i / 16384));
  return (b == 0 || b == 0xCC) ? 0x5A : b;
}

inline void fillPattern(void *memory, std::size_t bytes, unsigned seed = 1) {
  auto *p = static_cast<unsigned char *>(memory);
  for (std::size_t i = 0; i < bytes; ++i) p[i] = patternByte(i, seed);
}

// Index of the first byte in [from, to) that is not the pattern, or to.
inline std::size_t firstNotPattern(const void *memory, std::size_t from, std::size_t to,
                                   unsigned seed = 1) {
  const auto *p = static_cast<const unsigned char *>(memory);
  for (std::size_t i = from; i < to; ++i) {
    if (p[i] != patternByte(i, seed)) return i;
  }
  return to;
}

// Index of the first byte in [from, to) that is not value, or to.
inline std::size_t firstNot(const void *memory, std::size_t from, std::size_t to,
                            unsigned char value) {
  const auto *p = static_cast<const unsigned char *>(memory);
  for (std::size_t i = from; i < to; ++i) {
    if (p[i] != value) return i;
  }
  return to;
}

inline constexpr unsigned char kCanary = 0xCC;

// Caller memory of a given size between two fences, all canary bytes to
// begin with.
class FencedMemory {
 public:
  static constexpr std::size_t kFence = 64;
  explicit FencedMemory(std::size_t bytes) : bytes_(bytes), storage_(bytes + 2 * kFence, kCanary) {}
  unsigned char *data() { return storage_.data() + kFence; }
  std::size_t size() const { return bytes_; }
  bool fencesIntact() const {
    return firstNot(storage_.data(), 0, kFence, kCanary) == kFence &&
           firstNot(storage_.data(), kFence + bytes_, storage_.size(), kCanary) == storage_.size();
  }

 private:
  std::size_t bytes_;
  std::vector<unsigned char> storage_;
};

inline BufferHandle newBuffer(uint32_t allocFlags, uint32_t samples, uint32_t width) {
  BufferHandle handle = nullptr;
  EXPECT_EQ(kzDmCallocBuffer(allocFlags, 0, samples, width, &handle), DM_OK);
  return handle;
}

// Values that are not a live buffer handle, and the record they point at
// (kept alive for as long as the set lives).
class NotABuffer {
 public:
  struct Kind {
    std::string name;
    BufferHandle handle;
  };

  NotABuffer() {
    forged_.recordSize = sizeof(BufferRecord);
    forged_.self = &forged_;
    BufferHandle released = nullptr;
    EXPECT_EQ(kzDmMallocBuffer(0, 0, 16, &released), DM_OK);
    EXPECT_EQ(kzDmFreeBuffer(released), DM_OK);
    EXPECT_EQ(kzDmMallocBuffer(0, 0, 16, live_.address()), DM_OK);
    kinds_ = {
        {"null", nullptr},
        {"released", released},
        {"inside a live record",
         reinterpret_cast<BufferHandle>(reinterpret_cast<char *>(live_.get()) + 8)},
        {"a forged record", &forged_},
    };
  }
  const std::vector<Kind> &kinds() const { return kinds_; }

 private:
  BufferRecord forged_{};
  ScopedBuffer live_;
  std::vector<Kind> kinds_;
};

// Every byte of a record, padding included, to show that a refused call
// changed nothing.
using RecordBytes = std::array<unsigned char, sizeof(BufferRecord)>;
inline RecordBytes recordBytes(BufferHandle buffer) {
  RecordBytes bytes;
  std::memcpy(bytes.data(), static_cast<const void *>(buffer), bytes.size());
  return bytes;
}

}  // namespace kz::test

#endif  // KZMEM32_TESTS_BUFFERS_BUFFER_TEST_SUPPORT_H
