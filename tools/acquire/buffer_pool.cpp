#include "buffer_pool.h"

#include "library_status.h"

namespace kz::acquire {

BufferPool::BufferPool(std::uint32_t buffers, std::uint32_t samplesPerBuffer,
                       const std::function<BufferHandle()> &allocate) {
  buffers_.reserve(buffers);
  try {
    check(kzDmCreateList(&empty_, 0, "empty", "acquire"), "kzDmCreateList");
    check(kzDmCreateList(&filled_, 1, "filled", "acquire"), "kzDmCreateList");
    for (std::uint32_t i = 0; i < buffers; ++i) {
      BufferHandle buffer = nullptr;
      if (allocate) {
        buffer = allocate();
      } else {
        check(kzDmCallocBuffer(DM_ZEROINIT, 0, samplesPerBuffer, sizeof(std::int16_t), &buffer),
              "kzDmCallocBuffer");
      }
      buffers_.push_back(buffer);
      check(kzDmPutBufferToList(empty_, buffer), "kzDmPutBufferToList");
    }
  } catch (...) {
    releaseQuietly();  // the destructor does not run for a half-made pool
    throw;
  }
}

BufferPool::~BufferPool() { releaseQuietly(); }

void BufferPool::release() {
  // Every buffer comes back into application custody, the only one in which
  // it can be freed; a buffer still in driver custody makes its free fail.
  for (const ListHandle list : {filled_, empty_}) {
    for (BufferHandle buffer = nullptr;;) {
      check(kzDmGetBufferFromList(list, &buffer), "kzDmGetBufferFromList");
      if (buffer == nullptr) break;
    }
  }
  while (!buffers_.empty()) {
    check(kzDmFreeBuffer(buffers_.back()), "kzDmFreeBuffer");
    buffers_.pop_back();
  }
  for (ListHandle *list : {&filled_, &empty_}) {
    check(kzDmFreeList(*list), "kzDmFreeList");
    *list = nullptr;
  }
}

void BufferPool::replace(BufferHandle gone, BufferHandle fresh) {
  for (BufferHandle &buffer : buffers_) {
    if (buffer == gone) {
      buffer = fresh;
      return;
    }
  }
  buffers_.push_back(fresh);
}

void BufferPool::forget(BufferHandle gone) { std::erase(buffers_, gone); }

void BufferPool::releaseQuietly() noexcept {
  for (const ListHandle list : {filled_, empty_}) {
    if (list == nullptr) continue;
    BufferHandle buffer = nullptr;
    while (kzDmGetBufferFromList(list, &buffer) == DM_OK && buffer != nullptr) {
    }
  }
  // A buffer the driver side still holds cannot be freed; it is left alone,
  // and so is the list it would have gone back to.
  for (const BufferHandle buffer : buffers_) (void)kzDmFreeBuffer(buffer);
  buffers_.clear();
  for (ListHandle *list : {&filled_, &empty_}) {
    if (*list != nullptr) (void)kzDmFreeList(*list);
    *list = nullptr;
  }
}

}  // namespace kz::acquire
