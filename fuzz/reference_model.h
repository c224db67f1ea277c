// What the library should hold, kept beside it by the API-sequence harness:
// every live buffer with its fields, its custody and what is known of its
// samples; every live list with its identifiers and its queue; the order of
// the registry; the walks in progress. After each call the harness compares
// this model with the library's records, so a call that did more or less
// than it should, or a refused call that changed anything, is caught at once.
#ifndef KZMEM32_FUZZ_REFERENCE_MODEL_H
#define KZMEM32_FUZZ_REFERENCE_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "kzmem32.h"

namespace kz::fuzz {

// Reports a difference between the library and the model, with the calls
// made so far, and aborts: libFuzzer keeps the input, the replay test fails.
[[noreturn]] void fail(const char *file, int line, const std::string &what);
#define KZ_FUZZ_CHECK(condition, what) \
  ((condition) ? static_cast<void>(0) : ::kz::fuzz::fail(__FILE__, __LINE__, (what)))

// One call with its arguments, kept as numbers and put into words only when
// a check fails, so that tracing costs no allocation.
struct Call {
  Call(const char *callName = "") : name(callName) {}  // NOLINT: a bare name is a call too
  Call(const char *callName, std::initializer_list<std::uint64_t> values);
  std::string text() const;

  const char *name;
  std::array<std::uint64_t, 6> args{};
  std::size_t count = 0;
};
std::string operator+(const Call &call, const char *what);
std::string operator+(const Call &call, const std::string &what);

// The calls made so far in this input, printed when a check fails.
void traceCall(const Call &call);
void clearTrace();

struct BufferModel {
  BufferHandle handle = nullptr;
  // The record as it should read, field by field (padding aside).
  BufferRecord expected{};
  // The samples: bytes[i] is meaningful only inside one of the known
  // ranges; sample memory of undefined content (no zero fill) is not known.
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::size_t, std::size_t>> known;  // [from, to), sorted, disjoint
  // Made by kzDmWrapBuffer: its samples are the caller's, not a block of the
  // library's sample memory.
  bool callerMemory = false;
};

struct ListModel {
  ListHandle handle = nullptr;
  std::int32_t userValue = 0;
  std::string id1, id2;                // what the identifiers read back as
  std::uint16_t atom1 = 0, atom2 = 0;  // as the record held them at creation
  std::deque<BufferHandle> queue;      // head first
  // The list's event descriptor once asked for, -1 before: the same on every
  // call, readable exactly while the queue is not empty.
  int eventFd = -1;
  // Whether the list has its waiting state yet (made by the first
  // descriptor request, the one call here that can fail for memory).
  bool hasWaitState = false;
  // What kzDmGetListStats must report, by side (0 application, 1 driver).
  std::uint64_t appended[2] = {}, taken[2] = {}, foundEmpty[2] = {};
  std::uint32_t peak = 0;
};

// A walk of the registry in progress: the list it must visit next.
struct ListWalkModel {
  ListHandle upcoming = nullptr;
};

class Model {
 public:
  // Takes the library's counts and registry as they are now as the baseline
  // that the end of the sequence must return to.
  void begin();

  // The live record of that kind at exactly this address, or null.
  BufferModel *buffer(const void *handle);
  ListModel *list(const void *handle);

  void addBuffer(BufferModel model) { buffers.push_back(std::move(model)); }
  void removeBuffer(BufferHandle handle);
  // A new list goes to the front of the registry, behind every active walk.
  void addList(ListModel model) { lists.insert(lists.begin(), std::move(model)); }
  // Takes a list out of the registry; walks about to visit it move on.
  void removeList(ListHandle handle);
  // The list after this one in the registry, null for the oldest.
  ListHandle successor(ListHandle handle) const;

  void append(ListModel &list, BufferModel &buffer);
  // The head, taken into custody; null from an empty list.
  BufferHandle take(ListModel &list, std::uintptr_t custody);

  // Every live record, the registry and the live counts equal the model.
  void verifyRecords() const;
  // The known sample bytes of one buffer equal its memory.
  void verifyContent(const BufferModel &buffer) const;
  // Counts, the registry and the atom references are back at the baseline.
  void verifyBaseline() const;

  std::vector<BufferModel> buffers;
  std::vector<ListModel> lists;  // newest first
  std::vector<ListWalkModel *> listWalks;

 private:
  std::size_t baseBufferRecords_ = 0, baseListRecords_ = 0, baseBlocks_ = 0, baseAtomRefs_ = 0;
  std::uint64_t baseSampleBytes_ = 0;
  std::vector<ListHandle> baseRegistry_;
};

// What the model knows of the sample bytes [from, to) of a buffer: that they
// now hold source[0 .. to - from), that they are zero, or nothing.
void setKnown(BufferModel &buffer, std::size_t from, std::size_t to, const std::uint8_t *source);
void setZero(BufferModel &buffer, std::size_t from, std::size_t to);
void setUnknown(BufferModel &buffer, std::size_t from, std::size_t to);
// A new size: bytes past it are gone, bytes added are unknown.
void resizeContent(BufferModel &buffer, std::size_t size);
// Calls check(from, to) for every known range inside [0, limit).
template <typename Check>
void forKnown(const BufferModel &buffer, std::size_t limit, Check check) {
  for (const auto &[from, to] : buffer.known) {
    if (from >= limit) break;
    check(from, to < limit ? to : limit);
  }
}

}  // namespace kz::fuzz

#endif  // KZMEM32_FUZZ_REFERENCE_MODEL_H
