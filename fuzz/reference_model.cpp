#include "reference_model.h"

#include <poll.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/module_state.h"
#include "memory/memory.h"

namespace kz::fuzz {
namespace {

// The calls of this input; past the capacity only the count goes on.
constexpr std::size_t kTraceCapacity = 1024;
std::array<Call, kTraceCapacity> &trace() {
  static std::array<Call, kTraceCapacity> calls;
  return calls;
}
// Counts every traced call, so it can exceed the capacity; the entries in use are the first
// min(traced, kTraceCapacity).
std::size_t traced = 0;

std::string hex(const void *p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

std::vector<ListHandle> registryChain() {
  std::vector<ListHandle> chain;
  for (ListRecord *list = common::moduleState().listRegistry; list != nullptr; list = list->next) {
    chain.push_back(list);
  }
  return chain;
}

// A field of a record against the model, named in the report.
#define KZ_FIELD(record, model, field, owner)                                          \
  KZ_FUZZ_CHECK((record).field == (model).field,                                       \
                std::string(owner) + " " + hex(&(record)) + ": field " #field " is " + \
                    std::to_string((std::uint64_t)(record).field) + ", model says " +  \
                    std::to_string((std::uint64_t)(model).field))

}  // namespace

Call::Call(const char *callName, std::initializer_list<std::uint64_t> values) : name(callName) {
  for (std::uint64_t value : values) {
    // Values beyond the capacity of args are dropped, which keeps count a valid bound for text().
    if (count < args.size()) args[count++] = value;
  }
}

std::string Call::text() const {
  std::string out = name;
  out += '(';
  for (std::size_t i = 0; i < count; ++i) {
    // The longest piece is a comma, a space, 0x, 16 hex digits and the terminator, 21 characters
    // in all, so 24 is enough.
    char piece[24];
    std::snprintf(piece, sizeof piece, i == 0 ? "%#" PRIx64 : ", %#" PRIx64, args[i]);
    out += piece;
  }
  return out + ')';
}

std::string operator+(const Call &call, const char *what) { return call.text() + what; }
std::string operator+(const Call &call, const std::string &what) { return call.text() + what; }

void fail(const char *file, int line, const std::string &what) {
  std::fprintf(stderr, "\n*** model mismatch at %s:%d: %s\n*** calls of this input:\n", file, line,
               what.c_str());
  // Entries past the capacity were never stored, hence the bound. With 1500 calls traced, the
  // first 1024 are printed, followed by the total of 1500.
  for (std::size_t i = 0; i < std::min(traced, kTraceCapacity); ++i) {
    std::fprintf(stderr, "    %s\n", trace()[i].text().c_str());
  }
  if (traced > kTraceCapacity) std::fprintf(stderr, "    ... %zu calls in all\n", traced);
  // abort need not flush stdio streams, so the report is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// Keeps the earliest calls rather than the latest: once the array is full, the call that failed is
// counted but not listed.
void traceCall(const Call &call) {
  if (traced < kTraceCapacity) trace()[traced] = call;
  ++traced;
}

// Old entries stay in the array, but no reader goes past traced.
void clearTrace() { traced = 0; }

// Must run before the sequence creates its first record. The baselines are measured rather than
// taken as zero, so records that already exist are not blamed on this input; verifyRecords adds
// the model's own totals to them.
void Model::begin() {
  buffers.clear();
  lists.clear();
  listWalks.clear();
  baseBufferRecords_ = memory::bufferRecords().liveCount();
  baseListRecords_ = memory::listRecords().liveCount();
  baseBlocks_ = memory::liveBlocks();
  baseSampleBytes_ = memory::liveBlockBytes();
  baseAtomRefs_ = memory::atomReferences(0);
  baseRegistry_ = registryChain();
}

// Matches the exact handle only, so an address inside a record finds nothing and gives null. The
// result points into the container; do not keep it across a removal.
BufferModel *Model::buffer(const void *handle) {
  for (BufferModel &b : buffers) {
    if (b.handle == handle) return &b;
  }
  return nullptr;
}

ListModel *Model::list(const void *handle) {
  for (ListModel &l : lists) {
    if (l.handle == handle) return &l;
  }
  return nullptr;
}

// Does not touch any list's queue. A buffer still queued must leave the queue first, because
// append and take look queued handles up here and use the result without a null test.
void Model::removeBuffer(BufferHandle handle) {
  std::erase_if(buffers, [handle](const BufferModel &b) { return b.handle == handle; });
}

// The model's lists are held in registry order, ahead of the chain found by begin. With lists A, B
// and baseline X, A is followed by B and B by X; a handle that is not in the model gives null.
ListHandle Model::successor(ListHandle handle) const {
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].handle == handle) {
      if (i + 1 < lists.size()) return lists[i + 1].handle;
      return baseRegistry_.empty() ? nullptr : baseRegistry_.front();
    }
  }
  return nullptr;
}

void Model::removeList(ListHandle handle) {
  // Has to be worked out before the erase, since it depends on the position of the list being
  // removed.
  const ListHandle older = successor(handle);
  for (ListWalkModel *walk : listWalks) {
    // A walk about to visit the removed list goes on with the one after it, so its expected next
    // step never names a released record.
    if (walk->upcoming == handle) walk->upcoming = older;
  }
  std::erase_if(lists, [handle](const ListModel &l) { return l.handle == handle; });
}

void Model::append(ListModel &list, BufferModel &buffer) {
  // Links the old tail to the new buffer. The parameter hides the method of the same name, hence
  // this->.
  if (!list.queue.empty()) this->buffer(list.queue.back())->expected.next = buffer.handle;
  buffer.expected.next = nullptr;
  // The side comes from the owner the buffer had before the append, so it must be read before the
  // next line overwrites owner with the list. Side 1 is DM_IN_DRIVER; any other owner counts as
  // side 0.
  const unsigned side = buffer.expected.owner == DM_IN_DRIVER ? 1 : 0;
  buffer.expected.owner = reinterpret_cast<std::uintptr_t>(list.handle);
  list.queue.push_back(buffer.handle);
  ++list.appended[side];
  // Updated after the push so that the new buffer counts. The peak never falls when buffers are
  // taken.
  list.peak = std::max(list.peak, static_cast<std::uint32_t>(list.queue.size()));
}

BufferHandle Model::take(ListModel &list, std::uintptr_t custody) {
  const unsigned side = custody == DM_IN_DRIVER ? 1 : 0;
  if (list.queue.empty()) {
    // A take from an empty list changes nothing but this counter for the asking side.
    ++list.foundEmpty[side];
    return nullptr;
  }
  ++list.taken[side];
  const BufferHandle head = list.queue.front();
  list.queue.pop_front();
  // A take leaves the buffer's next as it was.
  buffer(head)->expected.owner = custody;
  return head;
}

void Model::verifyRecords() const {
  for (const BufferModel &model : buffers) {
    const BufferRecord &record = *model.handle;
    const BufferRecord &want = model.expected;
    KZ_FUZZ_CHECK(record.recordSize == sizeof(BufferRecord),
                  "buffer " + hex(model.handle) + " lost its recordSize");
    KZ_FUZZ_CHECK(record.self == model.handle, "buffer " + hex(model.handle) + " lost its self");
    KZ_FIELD(record, want, next, "buffer");
    KZ_FIELD(record, want, owner, "buffer");
    KZ_FIELD(record, want, winFlags, "buffer");
    KZ_FIELD(record, want, exFlags, "buffer");
    KZ_FIELD(record, want, dataBits, "buffer");
    KZ_FIELD(record, want, dataWidth, "buffer");
    KZ_FIELD(record, want, maxSamples, "buffer");
    KZ_FIELD(record, want, validSamples, "buffer");
    KZ_FIELD(record, want, eCode, "buffer");
    KZ_FIELD(record, want, data, "buffer");
    KZ_FIELD(record, want, timeDateStamp.year, "buffer");
    KZ_FIELD(record, want, timeDateStamp.month, "buffer");
    KZ_FIELD(record, want, timeDateStamp.day, "buffer");
    KZ_FIELD(record, want, timeDateStamp.hour, "buffer");
    KZ_FIELD(record, want, timeDateStamp.minute, "buffer");
    KZ_FIELD(record, want, timeDateStamp.second, "buffer");
    KZ_FIELD(record, want, extra1, "buffer");
    KZ_FIELD(record, want, extra2, "buffer");
    KZ_FIELD(record, want, bufferSize, "buffer");
    // The invariants that copying relies on.
    KZ_FUZZ_CHECK(record.validSamples <= record.maxSamples, "validSamples above maxSamples");
    KZ_FUZZ_CHECK(std::uint64_t{record.dataWidth} * record.maxSamples <= record.bufferSize,
                  "dataWidth x maxSamples above bufferSize");
  }
  for (const ListModel &model : lists) {
    const ListRecord &record = *model.handle;
    KZ_FUZZ_CHECK(record.recordSize == sizeof(ListRecord),
                  "list " + hex(model.handle) + " lost its recordSize");
    KZ_FUZZ_CHECK(record.self == model.handle, "list " + hex(model.handle) + " lost its self");
    KZ_FUZZ_CHECK(record.userValue == model.userValue, "list userValue changed");
    KZ_FUZZ_CHECK(record.idAtom1 == model.atom1 && record.idAtom2 == model.atom2,
                  "list atoms changed");
    KZ_FUZZ_CHECK(record.count == model.queue.size(),
                  "list " + hex(model.handle) + " count " + std::to_string(record.count) +
                      ", model has " + std::to_string(model.queue.size()));
    const BufferRecord *at = record.head;
    for (const BufferHandle queued : model.queue) {
      KZ_FUZZ_CHECK(at == queued, "list " + hex(model.handle) + " chain holds " + hex(at) +
                                      " where the model has " + hex(queued));
      at = at->next;
    }
    KZ_FUZZ_CHECK(at == nullptr, "list chain runs past its model");
    KZ_FUZZ_CHECK(record.tail == (model.queue.empty() ? nullptr : model.queue.back()),
                  "list tail is not the last queued buffer");
    KzDmListStats stats{};
    stats.structSize = sizeof stats;
    KZ_FUZZ_CHECK(kzDmGetListStats(model.handle, &stats, 0) == DM_OK, "kzDmGetListStats refused");
    KZ_FUZZ_CHECK(stats.count == model.queue.size() && stats.peakCount == model.peak &&
                      stats.waiting == 0 && stats.waits == 0,
                  "list " + hex(model.handle) + " statistics: count " +
                      std::to_string(stats.count) + ", peak " + std::to_string(stats.peakCount) +
                      ", model peak " + std::to_string(model.peak));
    for (unsigned side = 0; side < 2; ++side) {
      KZ_FUZZ_CHECK(
          stats.appended[side] == model.appended[side] && stats.taken[side] == model.taken[side] &&
              stats.foundEmpty[side] == model.foundEmpty[side],
          "list " + hex(model.handle) + " side " + std::to_string(side) +
              " counts appended/taken/empty " + std::to_string(stats.appended[side]) + "/" +
              std::to_string(stats.taken[side]) + "/" + std::to_string(stats.foundEmpty[side]) +
              ", model has " + std::to_string(model.appended[side]) + "/" +
              std::to_string(model.taken[side]) + "/" + std::to_string(model.foundEmpty[side]));
    }
    if (model.eventFd >= 0) {
      pollfd entry{model.eventFd, POLLIN, 0};
      const bool readable = poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
      KZ_FUZZ_CHECK(readable == !model.queue.empty(),
                    "list " + hex(model.handle) + " event descriptor " +
                        (readable ? "readable while empty" : "not readable while holding"));
    }
  }
  std::vector<ListHandle> expected;
  for (const ListModel &model : lists) expected.push_back(model.handle);
  expected.insert(expected.end(), baseRegistry_.begin(), baseRegistry_.end());
  KZ_FUZZ_CHECK(registryChain() == expected, "registry order differs from the model");
  KZ_FUZZ_CHECK(memory::bufferRecords().liveCount() == baseBufferRecords_ + buffers.size(),
                "live buffer records: " + std::to_string(memory::bufferRecords().liveCount()) +
                    ", model has " + std::to_string(baseBufferRecords_ + buffers.size()));
  KZ_FUZZ_CHECK(memory::listRecords().liveCount() == baseListRecords_ + lists.size(),
                "live list records differ from the model");
  // The sample bytes that kzDmGetMemoryStats reports follow every
  // allocation, resize (refused ones included) and release.
  std::uint64_t sampleBytes = baseSampleBytes_;
  std::size_t blocks = baseBlocks_;
  for (const BufferModel &model : buffers) {
    if (model.callerMemory) continue;
    sampleBytes += model.expected.bufferSize;
    ++blocks;
  }
  KZ_FUZZ_CHECK(memory::liveBlockBytes() == sampleBytes,
                "live sample bytes: " + std::to_string(memory::liveBlockBytes()) + ", model has " +
                    std::to_string(sampleBytes));
  KZ_FUZZ_CHECK(memory::liveBlocks() == blocks,
                "live sample blocks: " + std::to_string(memory::liveBlocks()) + ", model has " +
                    std::to_string(blocks));
}

void Model::verifyContent(const BufferModel &model) const {
  const auto *data = static_cast<const std::uint8_t *>(model.handle->data);
  // Only ranges with known content are compared; bytes marked unknown may hold anything. Each
  // range is half-open, so to - from is its length.
  forKnown(model, model.bytes.size(), [&](std::size_t from, std::size_t to) {
    KZ_FUZZ_CHECK(std::memcmp(data + from, model.bytes.data() + from, to - from) == 0,
                  "buffer " + hex(model.handle) + " sample bytes " + std::to_string(from) + " to " +
                      std::to_string(to) + " differ from the model");
  });
}

void Model::verifyBaseline() const {
  KZ_FUZZ_CHECK(buffers.empty() && lists.empty(), "the harness left records behind");
  KZ_FUZZ_CHECK(memory::bufferRecords().liveCount() == baseBufferRecords_, "buffer records leaked");
  KZ_FUZZ_CHECK(memory::listRecords().liveCount() == baseListRecords_, "list records leaked");
  KZ_FUZZ_CHECK(memory::liveBlocks() == baseBlocks_, "sample blocks leaked");
  KZ_FUZZ_CHECK(memory::atomReferences(0) == baseAtomRefs_, "atom references leaked");
  KZ_FUZZ_CHECK(registryChain() == baseRegistry_, "registry not back to where it started");
}

namespace {

// Sets [from, to) known or unknown, keeping the ranges sorted, disjoint and
// merged.
void mark(BufferModel &buffer, std::size_t from, std::size_t to, bool known) {
  if (from >= to) return;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const auto &[a, b] : buffer.known) {
    // Keeps the parts of each old range that lie outside [from, to). Clearing [4, 6) in a known
    // [0, 10) leaves [0, 4) and [6, 10).
    if (a < from) ranges.emplace_back(a, std::min(b, from));
    if (b > to) ranges.emplace_back(std::max(a, to), b);
  }
  if (known) ranges.emplace_back(from, to);
  // The new range was added last, so sorting puts it in place before neighbours are merged.
  std::sort(ranges.begin(), ranges.end());
  buffer.known.clear();
  for (const auto &range : ranges) {
    // Touching ranges merge as well as overlapping ones: [0, 4), [4, 6) and [6, 10) become [0, 10)
    // again.
    if (!buffer.known.empty() && buffer.known.back().second >= range.first) {
      buffer.known.back().second = std::max(buffer.known.back().second, range.second);
    } else {
      buffer.known.push_back(range);
    }
  }
}

}  // namespace

void setKnown(BufferModel &buffer, std::size_t from, std::size_t to, const std::uint8_t *source) {
  if (from >= to) return;
  // source is read from its own start, so source[0] lands at offset from. bytes must already reach
  // to, as nothing here grows it.
  std::memcpy(buffer.bytes.data() + from, source, to - from);
  mark(buffer, from, to, true);
}

void setZero(BufferModel &buffer, std::size_t from, std::size_t to) {
  if (from >= to) return;
  std::memset(buffer.bytes.data() + from, 0, to - from);
  mark(buffer, from, to, true);
}

void setUnknown(BufferModel &buffer, std::size_t from, std::size_t to) {
  mark(buffer, from, to, false);
}

void resizeContent(BufferModel &buffer, std::size_t size) {
  // Shrinking from 100 to 60 forgets [60, 100); otherwise a later growth would treat those offsets
  // as known again. When growing, the range is empty and nothing changes, so the added bytes stay
  // unknown until they are set.
  mark(buffer, size, std::max(size, buffer.bytes.size()), false);
  buffer.bytes.resize(size);
}

}  // namespace kz::fuzz
