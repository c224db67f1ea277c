// Buffers over memory the caller provides (kzDmWrapBuffer). Such a buffer's
// record is an ordinary one; what sets it apart is kept in the two hidden
// words beside its slot, which callers cannot reach through the record: the
// release function (or kNoRelease when there is none) and its context. Both
// words are zero for every buffer whose samples the library allocated, so
// the test is one load, and only release and resize make it.
#ifndef KZMEM32_SRC_BUFFERS_CALLER_MEMORY_H
#define KZMEM32_SRC_BUFFERS_CALLER_MEMORY_H

#include <atomic>
#include <cstdint>

#include "kzmem32.h"
#include "memory/memory.h"

namespace kz::buffers {

// No function lives at address 1, so the marker of a buffer over caller
// memory without a release function cannot be taken for one.
inline constexpr std::uintptr_t kNoRelease = 1;

// What is to be done with the samples when the buffer is released.
struct CallerMemory {
  bool isCallers = false;               // the samples are the caller's, not the library's
  BufferReleaseProc release = nullptr;  // called once the record is gone, when not null
  std::uintptr_t context = 0;
};

// Set once, on a record nobody else has seen yet.
inline void markCallerMemory(const BufferRecord &record, BufferReleaseProc release,
                             std::uintptr_t context) noexcept {
  memory::RecordPool &pool = memory::bufferRecords();
  const std::uintptr_t word =
      release == nullptr ? kNoRelease : reinterpret_cast<std::uintptr_t>(release);
  pool.hiddenWord(&record, memory::HiddenWord::kReleaseProc).store(word, std::memory_order_relaxed);
  pool.hiddenWord(&record, memory::HiddenWord::kReleaseContext)
      .store(context, std::memory_order_relaxed);
}

// Of a live record held by the calling party. The pool clears both words
// when the slot goes back.
inline CallerMemory callerMemoryOf(const BufferRecord &record) noexcept {
  memory::RecordPool &pool = memory::bufferRecords();
  const std::uintptr_t word =
      pool.hiddenWord(&record, memory::HiddenWord::kReleaseProc).load(std::memory_order_relaxed);
  if (word == 0) return {};
  CallerMemory caller;
  caller.isCallers = true;
  if (word != kNoRelease) {
    caller.release = reinterpret_cast<BufferReleaseProc>(word);
    caller.context = pool.hiddenWord(&record, memory::HiddenWord::kReleaseContext)
                         .load(std::memory_order_relaxed);
  }
  return caller;
}

}  // namespace kz::buffers

#endif  // KZMEM32_SRC_BUFFERS_CALLER_MEMORY_H
