// The buffers and the two lists of a run, from creation to release. The pool
// starts on the empty list, handed to the driver side; release() takes every
// buffer back from both lists and frees it, then frees both lists, and
// reports any step that fails.
#ifndef KZMEM32_TOOLS_ACQUIRE_BUFFER_POOL_H
#define KZMEM32_TOOLS_ACQUIRE_BUFFER_POOL_H

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kzmem32.h"

namespace kz::acquire {

class BufferPool {
 public:
  // allocate, when given, makes each buffer in place of kzDmCallocBuffer
  // (a buffer of a shared segment, say); it throws when it cannot.
  BufferPool(std::uint32_t buffers, std::uint32_t samplesPerBuffer,
             const std::function<BufferHandle()> &allocate = nullptr);
  // After an error, releases what it can without reporting anything.
  ~BufferPool();
  BufferPool(const BufferPool &) = delete;
  BufferPool &operator=(const BufferPool &) = delete;

  ListHandle empty() const noexcept { return empty_; }
  ListHandle filled() const noexcept { return filled_; }
  std::span<const BufferHandle> buffers() const noexcept { return buffers_; }

  // Only once no other thread uses the lists or the buffers.
  void release();

  // For a pool whose buffers leave it and come back as new handles (a
  // shared segment's): only from the thread that audits and releases it.
  void replace(BufferHandle gone, BufferHandle fresh);
  void forget(BufferHandle gone);
  void adopt(BufferHandle fresh) { buffers_.push_back(fresh); }

 private:
  void releaseQuietly() noexcept;

  ListHandle empty_ = nullptr;
  ListHandle filled_ = nullptr;
  std::vector<BufferHandle> buffers_;
};

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_BUFFER_POOL_H
