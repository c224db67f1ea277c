// Small sample blocks. Each class has a lock, a list of released blocks and
// the untouched rest of its latest mapping. A released block is reused before
// fresh memory is carved, newest first, so the blocks in use stay warm in the
// cache; fresh memory is zero from the mapping and needs no clearing. Memory
// once mapped for a class stays with that class: it is reused, never
// returned.
//
// Under the address sanitizer, every byte that is not part of a live block's
// size is poisoned, so overruns past a buffer's size and uses after release
// are reported as they would be for the C library's blocks.
#include "platform/small_blocks.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "platform/mutex.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KZ_ADDRESS_SANITIZER 1
#endif
#if defined(KZ_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace kz::platform::small {
namespace {

void poison(void *from, std::size_t bytes) noexcept {
#if defined(KZ_ADDRESS_SANITIZER)
  ASAN_POISON_MEMORY_REGION(from, bytes);
#else
  static_cast<void>(from);
  static_cast<void>(bytes);
#endif
}

void unpoison(void *from, std::size_t bytes) noexcept {
#if defined(KZ_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(from, bytes);
#else
  static_cast<void>(from);
  static_cast<void>(bytes);
#endif
}

constexpr std::uint32_t kClasses = kLargest / kGranule;
// Memory is mapped for a class this much at a time.
constexpr std::size_t kSpan = std::size_t{256} * 1024;

struct FreeBlock {
  FreeBlock *next;
};

// One per cache line, so that threads working in different classes do not
// contend for the line of each other's lock.
struct alignas(64) SizeClass {
  Mutex lock;
  FreeBlock *released = nullptr;   // guarded by lock; newest first
  unsigned char *fresh = nullptr;  // guarded by lock; never handed out
  unsigned char *freshEnd = nullptr;
  std::atomic<std::size_t> live{0};  // written under lock, read without it
};

constinit SizeClass classes[kClasses];

std::uint32_t classIndex(std::uint32_t bytes) noexcept {
  return static_cast<std::uint32_t>(classLength(bytes) / kGranule) - 1;
}

bool mapSpan(SizeClass &sizeClass) noexcept {
  void *span = mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (span == MAP_FAILED) return false;
  poison(span, kSpan);
  sizeClass.fresh = static_cast<unsigned char *>(span);
  sizeClass.freshEnd = sizeClass.fresh + kSpan;
  return true;
}

void countLive(SizeClass &sizeClass, std::ptrdiff_t change) noexcept {
  // Only the holder of the class's lock writes, so no locked add is needed.
  sizeClass.live.store(sizeClass.live.load(std::memory_order_relaxed) + change,
                       std::memory_order_relaxed);
}

}  // namespace

void *allocate(std::uint32_t bytes, bool zero) noexcept {
  SizeClass &sizeClass = classes[classIndex(bytes)];
  const std::size_t length = classLength(bytes);
  void *block = nullptr;
  bool reused = false;
  sizeClass.lock.lock();
  if (sizeClass.released != nullptr) {
    FreeBlock *head = sizeClass.released;
    sizeClass.released = head->next;
    block = head;
    reused = true;
  } else if (static_cast<std::size_t>(sizeClass.freshEnd - sizeClass.fresh) >= length ||
             mapSpan(sizeClass)) {
    block = sizeClass.fresh;
    sizeClass.fresh += length;
  }
  if (block != nullptr) countLive(sizeClass, 1);
  sizeClass.lock.unlock();
  if (block == nullptr) return nullptr;
  poison(block, length);
  unpoison(block, bytes);
  if (reused && zero) std::memset(block, 0, bytes);
  return block;
}

void release(void *block, std::uint32_t bytes) noexcept {
  SizeClass &sizeClass = classes[classIndex(bytes)];
  poison(block, classLength(bytes));
  unpoison(block, sizeof(FreeBlock));
  auto *freed = static_cast<FreeBlock *>(block);
  sizeClass.lock.lock();
  freed->next = sizeClass.released;
  sizeClass.released = freed;
  countLive(sizeClass, -1);
  sizeClass.lock.unlock();
}

void reshape(void *block, std::uint32_t oldBytes, std::uint32_t newBytes) noexcept {
  auto *bytes = static_cast<unsigned char *>(block);
  if (newBytes > oldBytes) {
    unpoison(bytes + oldBytes, newBytes - oldBytes);
  } else {
    poison(bytes + newBytes, oldBytes - newBytes);
  }
}

std::size_t liveCount() noexcept {
  std::size_t live = 0;
  for (const SizeClass &sizeClass : classes) live += sizeClass.live.load(std::memory_order_relaxed);
  return live;
}

void forkPrepare() noexcept {
  for (SizeClass &sizeClass : classes) sizeClass.lock.lock();
}

void forkParent() noexcept {
  for (SizeClass &sizeClass : classes) sizeClass.lock.unlock();
}

void forkChild() noexcept {
  for (SizeClass &sizeClass : classes) sizeClass.lock.resetInChild();
}

}  // namespace kz::platform::small
