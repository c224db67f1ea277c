// Every exported function against each class of bad argument, in one table:
// the call, the status it must give, and then a check that nothing changed:
// the caller's storage, pre-filled with a sentinel, still holds it; every
// buffer and list of the world reads back as before; nothing was allocated
// or released; no callback was called.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"

namespace {

using kz::test::BufferState;
using kz::test::LiveCounts;

// A nonzero byte, so a call that writes zero, a null pointer or a small count into storage filled
// with it leaves a visible difference. A write of this same byte value would go unnoticed.
constexpr unsigned char kSentinel = 0xA5;

// Every piece of caller storage a call may be handed, all sentinel.
struct Storage {
  // Members must stay plain data, because the constructor overwrites the whole object byte by byte
  // and the check compares it the same way. A std::string here would be destroyed by the fill.
  BufferHandle buffer;
  ListHandle list;
  int32_t value1, value2;
  uint32_t count;
  void *address;
  TimeDateStamp stamp;
  char text1[64], text2[64];
  unsigned char bytes[256];
  int calls;  // callbacks made
  // The fill covers the padding between members as well as the members, so two fresh objects are
  // equal under memcmp. The callback counter is then set to 0, since it is incremented rather than
  // compared with the sentinel.
  Storage() {
    std::memset(static_cast<void *>(this), kSentinel, sizeof *this);
    calls = 0;
  }
  // Builds a second sentinel object and gives it the same call count, so a counted callback does
  // not read as written storage. The test checks the count on its own and can report the two
  // failures separately.
  bool untouched() const {
    Storage fresh;
    fresh.calls = calls;
    return std::memcmp(static_cast<const void *>(this), &fresh, sizeof *this) == 0;
  }
};

// The user value carries the address of the row's Storage, so the count lands in the object that
// the test inspects afterwards.
int32_t KZ_CALL countCall(BufferHandle, uintptr_t storage) {
  ++reinterpret_cast<Storage *>(storage)->calls;
  return 1;
}

// The world each row runs against: a buffer in each custody, a list holding
// one, an empty list, released records of both kinds, forged records.
struct World {
  // The three custodies: kept by the application, waiting on a list, and taken by the driver from
  // a list. Several rows expect a different status for the same call depending on which of these
  // it is given.
  BufferHandle held = nullptr, queued = nullptr, inDriver = nullptr;
  ListHandle list = nullptr, empty = nullptr;
  // The two released handles keep their old values after the records are freed, so rows can pass a
  // handle that was once valid.
  BufferHandle releasedBuffer = nullptr;
  ListHandle releasedList = nullptr;
  // The forged records live inside World and point to themselves, so a World must not be copied or
  // moved: the copy's self fields would still name the original.
  BufferRecord forgedBuffer{};
  ListRecord forgedList{};

  // Setup uses EXPECT because the fatal ASSERT macros return from the function and cannot be used
  // in a constructor. A failed step is reported and the later ones still run.
  World() {
    EXPECT_EQ(kzDmAllocBuffer(DM_ZEROINIT, 64, &held), DM_OK);
    EXPECT_EQ(kzDmAllocBuffer(DM_ZEROINIT, 32, &queued), DM_OK);
    EXPECT_EQ(kzDmAllocBuffer(DM_ZEROINIT, 16, &inDriver), DM_OK);
    // Values other than the 3 and 4 that the kzDmSetExtraBytes row passes, so a write that got
    // through to this buffer would not look like the old state.
    EXPECT_EQ(kzDmSetExtraBytes(held, 1, 2), DM_OK);
    const auto bytes = kz::test::pattern(128, 9);
    EXPECT_EQ(kzDmCopyToBuffer(held, bytes.data(), 64), DM_OK);
    // One list has both identifiers and the other has a null first one, so the snapshots cover an
    // absent identifier as well as present ones.
    EXPECT_EQ(kzDmCreateList(&list, 5, "bad input", "table"), DM_OK);
    EXPECT_EQ(kzDmCreateList(&empty, 6, nullptr, "empty"), DM_OK);
    // inDriver goes through the list first, while it is the sole entry, so it is the one the
    // driver receives. queued is added afterwards and stays waiting. With the two puts swapped,
    // the driver would get the wrong buffer.
    EXPECT_EQ(kzDmPutBufferToList(list, inDriver), DM_OK);
    BufferHandle taken = nullptr;
    EXPECT_EQ(drvDmGetBufferFromListForDriver(list, &taken), DM_OK);
    EXPECT_EQ(taken, inDriver);
    EXPECT_EQ(kzDmPutBufferToList(list, queued), DM_OK);
    // The released records are made and freed after the live ones, so no record that stays live in
    // this World can have been given the same address.
    EXPECT_EQ(kzDmMallocBuffer(0, 0, 8, &releasedBuffer), DM_OK);
    EXPECT_EQ(kzDmFreeBuffer(releasedBuffer), DM_OK);
    EXPECT_EQ(kzDmCreateList(&releasedList, 0, "gone", nullptr), DM_OK);
    EXPECT_EQ(kzDmFreeList(releasedList), DM_OK);
    // recordSize and self are filled in as a live record would have them, so a check that looked
    // at these two fields alone would accept the forgery. The rows expect it to be refused.
    forgedBuffer.recordSize = sizeof(BufferRecord);
    forgedBuffer.self = &forgedBuffer;
    forgedList.recordSize = sizeof(ListRecord);
    forgedList.self = &forgedList;
  }
  // Unwinds in a fixed order: take queued, have the driver hand back inDriver, take that too, then
  // free. Freeing earlier would be refused, with DM_ERR_BUFFER_IN_USE for a buffer and
  // DM_ERR_LIST_NOT_EMPTY for the list. The DM_OK checks also show that the row left custody as it
  // was.
  ~World() {
    BufferHandle taken = nullptr;
    EXPECT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
    EXPECT_EQ(drvDmPutBufferToListForDriver(list, inDriver), DM_OK);
    EXPECT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
    for (BufferHandle b : {held, queued, inDriver}) EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
    for (ListHandle l : {list, empty}) EXPECT_EQ(kzDmFreeList(l), DM_OK);
  }

  // What a caller can see of the whole world.
  struct View {
    // The vectors are filled in the same fixed order by each call of view(), so equal positions
    // describe the same object in two snapshots.
    std::vector<BufferState> buffers;
    std::vector<uint32_t> counts;
    std::vector<BufferHandle> heads;
    std::vector<std::string> ids;
    // Registration is recorded separately from the two known lists, so a list that a row creates
    // or removes by mistake also shows up.
    std::vector<ListHandle> registry;
    LiveCounts live;
    bool operator==(const View &) const = default;
  };
  // Reads the world without changing it: the head is peeked, not taken. It needs the three live
  // buffers and both lists to be valid, so it also fails if a row has released one of them.
  View view() const {
    View v;
    for (BufferHandle b : {held, queued, inDriver}) v.buffers.push_back(BufferState::of(b));
    for (ListHandle l : {list, empty}) {
      uint32_t count = 0;
      BufferHandle head = nullptr;
      // Zero-filled, so an identifier that is not written reads as an empty string instead of
      // leftover stack bytes.
      char id1[64] = {}, id2[64] = {};
      EXPECT_EQ(kzDmGetListCount(l, &count), DM_OK);
      EXPECT_EQ(kzDmPeekBufferFromList(l, &head), DM_OK);
      EXPECT_EQ(kzDmGetListIds(l, id1, sizeof id1, id2, sizeof id2), DM_OK);
      v.counts.push_back(count);
      v.heads.push_back(head);
      v.ids.push_back(id1);
      v.ids.push_back(id2);
    }
    v.registry = kz::test::registeredLists();
    v.live = LiveCounts::now();
    return v;
  }
};

// The values that are not a live record of the expected kind.
enum class Bad { kNull, kReleased, kOtherKind, kInside, kInsideOdd, kForged, kRandom, kAllBits };
// The row loops go through this array, not the enum, so a new enumerator gets no rows until it is
// added here too. Eight values against 24 buffer functions and 9 list functions give 264 rows.
const Bad kBadHandles[] = {Bad::kNull,      Bad::kReleased, Bad::kOtherKind, Bad::kInside,
                           Bad::kInsideOdd, Bad::kForged,   Bad::kRandom,    Bad::kAllBits};
// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// missing name. The text becomes part of the row's name.
const char *nameOf(Bad bad) {
  switch (bad) {
    case Bad::kNull:
      return "null";
    case Bad::kReleased:
      return "released";
    case Bad::kOtherKind:
      return "other kind";
    case Bad::kInside:
      return "inside a record";
    case Bad::kInsideOdd:
      return "odd address inside a record";
    case Bad::kForged:
      return "forged record";
    case Bad::kRandom:
      return "random number";
    case Bad::kAllBits:
      return "all bits set";
  }
  return "";
}

// Several bad values are derived from live records, so the handle is worked out when the row runs,
// from that row's own World.
BufferHandle badBuffer(World &w, Bad bad) {
  switch (bad) {
    case Bad::kNull:
      return nullptr;
    case Bad::kReleased:
      return w.releasedBuffer;
    case Bad::kOtherKind:
      // A live record of the wrong kind: its memory is valid, so the refusal has to come from
      // telling lists and buffers apart.
      return reinterpret_cast<BufferHandle>(w.list);
    case Bad::kInside:
      // Eight bytes into a live record keeps pointer alignment, so an alignment test alone cannot
      // reject it. The offset of 3 in the next case would be caught by such a test.
      return reinterpret_cast<BufferHandle>(reinterpret_cast<char *>(w.held) + 8);
    case Bad::kInsideOdd:
      return reinterpret_cast<BufferHandle>(reinterpret_cast<char *>(w.held) + 3);
    case Bad::kForged:
      return &w.forgedBuffer;
    case Bad::kRandom:
      // A number that no call returned as a handle. A check that read through it before deciding
      // could fault, so the row also tests that the decision comes first.
      return reinterpret_cast<BufferHandle>(0x7F3A12345670ull);
    case Bad::kAllBits:
      // The highest address: adding any record offset wraps round, for example plus 8 gives 7,
      // which could slip past a range test written as address plus size.
      return reinterpret_cast<BufferHandle>(~uintptr_t{0});
  }
  return nullptr;
}

ListHandle badList(World &w, Bad bad) {
  switch (bad) {
    case Bad::kNull:
      return nullptr;
    case Bad::kReleased:
      return w.releasedList;
    case Bad::kOtherKind:
      return reinterpret_cast<ListHandle>(w.held);
    case Bad::kInside:
      // The list versions use offsets 16 and 5, again one aligned and one odd.
      return reinterpret_cast<ListHandle>(reinterpret_cast<char *>(w.list) + 16);
    case Bad::kInsideOdd:
      return reinterpret_cast<ListHandle>(reinterpret_cast<char *>(w.list) + 5);
    case Bad::kForged:
      return &w.forgedList;
    case Bad::kRandom:
      return reinterpret_cast<ListHandle>(0x7F3A12345670ull);
    case Bad::kAllBits:
      return reinterpret_cast<ListHandle>(~uintptr_t{0});
  }
  return nullptr;
}

using Call = std::function<DmStatus(World &, Storage &)>;
struct Row {
  // The name identifies the row in failure output and, reduced to letters and digits, in the
  // test's own name.
  std::string name;
  Call call;
  DmStatus want;
};

// Every function that takes a buffer handle, applied to the handle given.
using BufferFn = std::function<DmStatus(World &, Storage &, BufferHandle)>;
struct BufferFunction {
  const char *name;
  BufferFn call;
};
// Each adapter supplies valid values for its other arguments, so the bad handle is the one thing
// the call can object to. Results go to Storage, where a write before the refusal would show.
std::vector<BufferFunction> bufferFunctions() {
  return {
      {"kzDmFreeBuffer", [](World &, Storage &, BufferHandle b) { return kzDmFreeBuffer(b); }},
      {"kzDmReCallocBuffer",
       [](World &, Storage &s, BufferHandle b) {
         // The reallocating calls take the handle by address, so it has to be placed in the
         // storage first. If the call swaps in another handle, the restore below is skipped and
         // untouched() reports the change.
         s.buffer = b;
         const DmStatus status = kzDmReCallocBuffer(0, 0, 10, 2, &s.buffer);
         // The handle stays in the caller's storage; put the sentinel back.
         if (s.buffer == b) std::memset(&s.buffer, kSentinel, sizeof s.buffer);
         return status;
       }},
      {"kzDmReMallocBuffer",
       [](World &, Storage &s, BufferHandle b) {
         // For the null case the storage is present but holds a null handle, which must give
         // DM_ERR_BAD_BUFFER. Null storage is a different error with its own row,
         // DM_ERR_BAD_ARGUMENT.
         s.buffer = b;
         const DmStatus status = kzDmReMallocBuffer(0, 0, 10, &s.buffer);
         if (s.buffer == b) std::memset(&s.buffer, kSentinel, sizeof s.buffer);
         return status;
       }},
      {"kzDmReAllocBuffer",
       [](World &, Storage &s, BufferHandle b) {
         s.buffer = b;
         const DmStatus status = kzDmReAllocBuffer(0, 10, &s.buffer);
         if (s.buffer == b) std::memset(&s.buffer, kSentinel, sizeof s.buffer);
         return status;
       }},
      {"kzDmGetDataBits",
       [](World &, Storage &s, BufferHandle b) { return kzDmGetDataBits(b, &s.value1); }},
      {"kzDmGetDataWidth",
       [](World &, Storage &s, BufferHandle b) { return kzDmGetDataWidth(b, &s.count); }},
      {"kzDmGetMaxSamples",
       [](World &, Storage &s, BufferHandle b) { return kzDmGetMaxSamples(b, &s.count); }},
      {"kzDmGetValidSamples",
       [](World &, Storage &s, BufferHandle b) { return kzDmGetValidSamples(b, &s.count); }},
      {"kzDmGetBufferPtr",
       [](World &, Storage &s, BufferHandle b) { return kzDmGetBufferPtr(b, &s.address); }},
      {"kzDmGetBufferSize",
       [](World &, Storage &s, BufferHandle b) { return kzDmGetBufferSize(b, &s.count); }},
      {"kzDmGetBufferECode",
       [](World &, Storage &s, BufferHandle b) { return kzDmGetBufferECode(b, &s.value1); }},
      {"kzDmGetTimeDateStamp",
       [](World &, Storage &s, BufferHandle b) { return kzDmGetTimeDateStamp(b, &s.stamp); }},
      {"kzDmGetExtraBytes",
       [](World &, Storage &s, BufferHandle b) {
         return kzDmGetExtraBytes(b, &s.value1, &s.value2);
       }},
      {"kzDmSetDataWidth",
       [](World &, Storage &, BufferHandle b) { return kzDmSetDataWidth(b, 2); }},
      {"kzDmSetValidSamples",
       [](World &, Storage &, BufferHandle b) { return kzDmSetValidSamples(b, 1); }},
      {"kzDmSetExtraBytes",
       [](World &, Storage &, BufferHandle b) { return kzDmSetExtraBytes(b, 3, 4); }},
      {"kzDmCopyBuffer",
       [](World &, Storage &s, BufferHandle b) { return kzDmCopyBuffer(b, s.bytes); }},
      {"kzDmCopyFromBuffer",
       [](World &, Storage &s, BufferHandle b) { return kzDmCopyFromBuffer(b, s.bytes, 8); }},
      {"kzDmCopyToBuffer",
       [](World &, Storage &s, BufferHandle b) { return kzDmCopyToBuffer(b, s.bytes, 8); }},
      {"drvDmSetDataBits",
       [](World &, Storage &, BufferHandle b) { return drvDmSetDataBits(b, 3); }},
      {"drvDmSetCurrentTDS",
       [](World &, Storage &, BufferHandle b) { return drvDmSetCurrentTDS(b); }},
      {"kzDmPutBufferToList",
       [](World &w, Storage &, BufferHandle b) { return kzDmPutBufferToList(w.empty, b); }},
      {"drvDmPutBufferToListForDriver",
       [](World &w, Storage &, BufferHandle b) {
         // The target is the valid empty list, so a buffer accepted by mistake would change that
         // list's count and head in the snapshot.
         return drvDmPutBufferToListForDriver(w.empty, b);
       }},
      {"kzDmGetListHandle",
       [](World &, Storage &s, BufferHandle b) { return kzDmGetListHandle(b, &s.list); }},
  };
}

// Every function that takes a list handle, applied to the handle given.
using ListFn = std::function<DmStatus(World &, Storage &, ListHandle)>;
struct ListFunction {
  const char *name;
  ListFn call;
};
// Where a buffer is needed as well, it is one in the custody the call requires, which leaves the
// list handle as the sole thing wrong.
std::vector<ListFunction> listFunctions() {
  return {
      {"kzDmFreeList", [](World &, Storage &, ListHandle l) { return kzDmFreeList(l); }},
      {"kzDmGetListIds",
       [](World &, Storage &s, ListHandle l) {
         return kzDmGetListIds(l, s.text1, sizeof s.text1, s.text2, sizeof s.text2);
       }},
      {"kzDmPutBufferToList",
       [](World &w, Storage &, ListHandle l) { return kzDmPutBufferToList(l, w.held); }},
      {"drvDmPutBufferToListForDriver",
       [](World &w, Storage &, ListHandle l) {
         // The driver's put gets inDriver and the application's put gets held. With the two
         // exchanged, custody would be a second reason to refuse.
         return drvDmPutBufferToListForDriver(l, w.inDriver);
       }},
      {"kzDmGetBufferFromList",
       [](World &, Storage &s, ListHandle l) { return kzDmGetBufferFromList(l, &s.buffer); }},
      {"drvDmGetBufferFromListForDriver",
       [](World &, Storage &s, ListHandle l) {
         return drvDmGetBufferFromListForDriver(l, &s.buffer);
       }},
      {"kzDmPeekBufferFromList",
       [](World &, Storage &s, ListHandle l) { return kzDmPeekBufferFromList(l, &s.buffer); }},
      {"kzDmGetListCount",
       [](World &, Storage &s, ListHandle l) { return kzDmGetListCount(l, &s.count); }},
      {"kzDmEnumBuffers",
       [](World &, Storage &s, ListHandle l) {
         // The storage address travels as the user value, so a callback made for a bad list raises
         // its call count, which the test requires to be 0.
         return kzDmEnumBuffers(l, countCall, reinterpret_cast<uintptr_t>(&s));
       }},
  };
}

// Builds the table before any World exists. The calls therefore capture values or member pointers
// and find their handles in the World passed to them when the test runs.
std::vector<Row> rows() {
  std::vector<Row> out;
  // Takes its arguments by value and moves them into the row, so a temporary string or lambda at
  // the call site is not copied a second time.
  const auto add = [&out](std::string name, Call call, DmStatus want) {
    out.push_back({std::move(name), std::move(call), want});
  };
  // Handles that are not live records of the expected kind.
  for (const BufferFunction &f : bufferFunctions()) {
    for (Bad bad : kBadHandles) {
      // Copied into the row because the vector being looped over is a temporary that is destroyed
      // after the loop, while the rows are called much later. A captured reference to f would
      // dangle.
      const BufferFn fn = f.call;
      add(
          std::string(f.name) + ", buffer: " + nameOf(bad),
          [fn, bad](World &w, Storage &s) { return fn(w, s, badBuffer(w, bad)); },
          DM_ERR_BAD_BUFFER);
    }
  }
  for (const ListFunction &f : listFunctions()) {
    for (Bad bad : kBadHandles) {
      const ListFn fn = f.call;
      add(
          std::string(f.name) + ", list: " + nameOf(bad),
          [fn, bad](World &w, Storage &s) { return fn(w, s, badList(w, bad)); }, DM_ERR_BAD_LIST);
    }
  }
  // The list handle is tested first: both bad gives 210.
  add(
      "kzDmPutBufferToList, both handles bad",
      [](World &w, Storage &) { return kzDmPutBufferToList(w.releasedList, w.releasedBuffer); },
      DM_ERR_BAD_LIST);
  // A released list whose identity was written back passes the handle check
  // but is in no registry.
  add(
      "kzDmFreeList, released record with its identity written back",
      [](World &w, Storage &) {
        // Restores the two fields that mark a live record, so the call gets as far as the registry
        // search, and that search has to refuse it.
        w.releasedList->recordSize = sizeof(ListRecord);
        w.releasedList->self = w.releasedList;
        const DmStatus status = kzDmFreeList(w.releasedList);
        // Clears the fields again once the status is saved, so the released record does not go on
        // looking live.
        w.releasedList->recordSize = 0;
        w.releasedList->self = nullptr;
        return status;
      },
      DM_ERR_BAD_LIST);

  // Null caller storage: refused before anything is allocated, taken or set.
  add(
      "kzDmCallocBuffer, null storage",
      [](World &, Storage &) { return kzDmCallocBuffer(0, 0, 8, 2, nullptr); },
      DM_ERR_BAD_ARGUMENT);
  add(
      "kzDmMallocBuffer, null storage",
      [](World &, Storage &) { return kzDmMallocBuffer(0, 0, 8, nullptr); }, DM_ERR_BAD_ARGUMENT);
  add(
      "kzDmAllocBuffer, null storage",
      [](World &, Storage &) { return kzDmAllocBuffer(0, 8, nullptr); }, DM_ERR_BAD_ARGUMENT);
  add(
      "kzDmReCallocBuffer, null storage",
      [](World &, Storage &) { return kzDmReCallocBuffer(0, 0, 8, 2, nullptr); },
      DM_ERR_BAD_ARGUMENT);
  add(
      "kzDmReMallocBuffer, null storage",
      [](World &, Storage &) { return kzDmReMallocBuffer(0, 0, 8, nullptr); }, DM_ERR_BAD_ARGUMENT);
  add(
      "kzDmReAllocBuffer, null storage",
      [](World &, Storage &) { return kzDmReAllocBuffer(0, 8, nullptr); }, DM_ERR_BAD_ARGUMENT);
  add(
      "kzDmCreateList, null storage",
      [](World &, Storage &) { return kzDmCreateList(nullptr, 0, "x", "y"); }, DM_ERR_BAD_ARGUMENT);
  // Member pointers name the buffer without needing a World yet. Twelve calls against three
  // custodies give 36 rows, all expecting DM_ERR_BAD_ARGUMENT, so custody must not change the
  // answer.
  for (BufferHandle World::*which : {&World::held, &World::queued, &World::inDriver}) {
    const std::string custody = which == &World::held     ? "held"
                                : which == &World::queued ? "queued"
                                                          : "in the driver";
    // Turns a function of one buffer handle into a row call. Both captures are by value, since the
    // loop variable is gone by the time the row runs.
    const auto on = [which](auto fn) {
      return [which, fn](World &w, Storage &) { return fn(w.*which); };
    };
    add("kzDmGetDataBits, null storage, " + custody,
        on([](BufferHandle b) { return kzDmGetDataBits(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmGetDataWidth, null storage, " + custody,
        on([](BufferHandle b) { return kzDmGetDataWidth(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmGetMaxSamples, null storage, " + custody,
        on([](BufferHandle b) { return kzDmGetMaxSamples(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmGetValidSamples, null storage, " + custody,
        on([](BufferHandle b) { return kzDmGetValidSamples(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmGetBufferPtr, null storage, " + custody,
        on([](BufferHandle b) { return kzDmGetBufferPtr(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmGetBufferSize, null storage, " + custody,
        on([](BufferHandle b) { return kzDmGetBufferSize(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmGetBufferECode, null storage, " + custody,
        on([](BufferHandle b) { return kzDmGetBufferECode(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmGetTimeDateStamp, null storage, " + custody,
        on([](BufferHandle b) { return kzDmGetTimeDateStamp(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmGetListHandle, null storage, " + custody,
        on([](BufferHandle b) { return kzDmGetListHandle(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmCopyBuffer, null destination, " + custody,
        on([](BufferHandle b) { return kzDmCopyBuffer(b, nullptr); }), DM_ERR_BAD_ARGUMENT);
    // A count of 4 fits all three buffers, whose capacities are 64, 32 and 16 samples, so the null
    // pointer is the sole reason to refuse.
    add("kzDmCopyFromBuffer, null destination, " + custody,
        on([](BufferHandle b) { return kzDmCopyFromBuffer(b, nullptr, 4); }), DM_ERR_BAD_ARGUMENT);
    add("kzDmCopyToBuffer, null source, " + custody,
        on([](BufferHandle b) { return kzDmCopyToBuffer(b, nullptr, 4); }), DM_ERR_BAD_ARGUMENT);
  }
  // The other pointer is valid and holds the sentinel, so a call that stored one value before
  // noticing the null one would be caught.
  add(
      "kzDmGetExtraBytes, first storage null",
      [](World &w, Storage &s) { return kzDmGetExtraBytes(w.held, nullptr, &s.value2); },
      DM_ERR_BAD_ARGUMENT);
  add(
      "kzDmGetExtraBytes, second storage null",
      [](World &w, Storage &s) { return kzDmGetExtraBytes(w.held, &s.value1, nullptr); },
      DM_ERR_BAD_ARGUMENT);
  for (ListHandle World::*which : {&World::list, &World::empty}) {
    const std::string name = which == &World::list ? "holding a buffer" : "empty";
    // With a buffer waiting, the check has to come before the removal: a buffer taken with nowhere
    // to return its handle would be lost to the caller. On the empty list the null storage must
    // still be an error.
    add(
        "kzDmGetBufferFromList, null storage, " + name,
        [which](World &w, Storage &) { return kzDmGetBufferFromList(w.*which, nullptr); },
        DM_ERR_BAD_ARGUMENT);
    add(
        "drvDmGetBufferFromListForDriver, null storage, " + name,
        [which](World &w, Storage &) { return drvDmGetBufferFromListForDriver(w.*which, nullptr); },
        DM_ERR_BAD_ARGUMENT);
    add(
        "kzDmPeekBufferFromList, null storage, " + name,
        [which](World &w, Storage &) { return kzDmPeekBufferFromList(w.*which, nullptr); },
        DM_ERR_BAD_ARGUMENT);
    add(
        "kzDmGetListCount, null storage, " + name,
        [which](World &w, Storage &) { return kzDmGetListCount(w.*which, nullptr); },
        DM_ERR_BAD_ARGUMENT);
  }

  // Widths and counts out of range; width is tested before custody, custody
  // before capacity.
  for (uint32_t width : {0u, 9u, 0x80000000u, 0xFFFFFFFFu}) {
    // 0 and 9 are small values out of range. The other two are negative when read as signed,
    // -2147483648 and -1, so a signed comparison with an upper limit alone would let them through.
    add(
        "kzDmSetDataWidth " + std::to_string(width) + ", held",
        [width](World &w, Storage &) { return kzDmSetDataWidth(w.held, width); }, DM_ERR_BAD_WIDTH);
    // The buffer is wrong in two ways here and the width is reported. The later row with width 4
    // on the same buffer gives DM_ERR_BUFFER_IN_USE, which pins down the order.
    add(
        "kzDmSetDataWidth " + std::to_string(width) + ", queued",
        [width](World &w, Storage &) { return kzDmSetDataWidth(w.queued, width); },
        DM_ERR_BAD_WIDTH);
  }
  // held was allocated with 64 samples, so 65 is the first count that does not fit.
  add(
      "kzDmSetValidSamples above the capacity",
      [](World &w, Storage &) { return kzDmSetValidSamples(w.held, 65); }, DM_ERR_TOO_MANY_SAMPLES);
  // The driver's buffer gets the capacity error and not the custody error, so this call does not
  // refuse a buffer for being in the driver.
  add(
      "kzDmSetValidSamples all bits",
      [](World &w, Storage &) { return kzDmSetValidSamples(w.inDriver, 0xFFFFFFFFu); },
      DM_ERR_TOO_MANY_SAMPLES);
  // 1000 is also above the capacity of 32, yet the custody error is expected because it is tested
  // first.
  add(
      "kzDmSetValidSamples above the capacity, queued",
      [](World &w, Storage &) { return kzDmSetValidSamples(w.queued, 1000); },
      DM_ERR_BUFFER_IN_USE);

  // Custody.
  add(
      "kzDmSetDataWidth, queued", [](World &w, Storage &) { return kzDmSetDataWidth(w.queued, 4); },
      DM_ERR_BUFFER_IN_USE);
  add(
      "kzDmSetValidSamples, queued",
      [](World &w, Storage &) { return kzDmSetValidSamples(w.queued, 1); }, DM_ERR_BUFFER_IN_USE);
  for (BufferHandle World::*which : {&World::queued, &World::inDriver}) {
    const std::string custody = which == &World::queued ? "queued" : "in the driver";
    add(
        "kzDmFreeBuffer, " + custody,
        [which](World &w, Storage &) { return kzDmFreeBuffer(w.*which); }, DM_ERR_BUFFER_IN_USE);
    add(
        "kzDmReCallocBuffer, " + custody,
        [which](World &w, Storage &) {
          // The handle is passed through a local copy, so the call cannot overwrite the World's
          // own handle, which the destructor still needs.
          BufferHandle h = w.*which;
          return kzDmReCallocBuffer(0, 0, 1, 1, &h);
        },
        DM_ERR_BUFFER_IN_USE);
    add(
        "kzDmPutBufferToList, " + custody,
        [which](World &w, Storage &) { return kzDmPutBufferToList(w.empty, w.*which); },
        DM_ERR_BUFFER_IN_USE);
  }
  // The driver may hand back just what it holds, so a buffer the application keeps and one already
  // waiting are both refused.
  add(
      "drvDmPutBufferToListForDriver, held",
      [](World &w, Storage &) { return drvDmPutBufferToListForDriver(w.empty, w.held); },
      DM_ERR_BUFFER_IN_USE);
  add(
      "drvDmPutBufferToListForDriver, queued",
      [](World &w, Storage &) { return drvDmPutBufferToListForDriver(w.empty, w.queued); },
      DM_ERR_BUFFER_IN_USE);
  // Putting a queued buffer on the same list again is refused like any other queued buffer; being
  // on the right list already is no excuse.
  add(
      "kzDmPutBufferToList, queued, onto its own list",
      [](World &w, Storage &) { return kzDmPutBufferToList(w.list, w.queued); },
      DM_ERR_BUFFER_IN_USE);
  add(
      "kzDmFreeList, not empty", [](World &w, Storage &) { return kzDmFreeList(w.list); },
      DM_ERR_LIST_NOT_EMPTY);

  // Products that overflow 32 bits: refused before anything is allocated.
  struct Product {
    // Cut to 32 bits, the five products become 0, 0, 0xFFFFFFFE, 0x80000000 and 1. The zeros and
    // the 1 look like harmless small sizes, so the overflow has to be detected, not just a large
    // result.
    uint32_t samples, width;
  };
  for (Product p : {Product{0x80000000u, 2}, Product{0x10000u, 0x10000u}, Product{0xFFFFFFFFu, 2},
                    Product{3, 0x80000000u}, Product{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    const std::string shape = std::to_string(p.samples) + " x " + std::to_string(p.width);
    add(
        "kzDmCallocBuffer " + shape,
        [p](World &, Storage &s) { return kzDmCallocBuffer(0, 0, p.samples, p.width, &s.buffer); },
        DM_ERR_DATA_ALLOC);
    // The same shapes on an existing buffer give DM_ERR_REALLOC instead of DM_ERR_DATA_ALLOC. held
    // must keep its old data and size, which the snapshot comparison confirms.
    add(
        "kzDmReCallocBuffer " + shape,
        [p](World &w, Storage &) {
          BufferHandle h = w.held;
          return kzDmReCallocBuffer(0, 0, p.samples, p.width, &h);
        },
        DM_ERR_REALLOC);
  }
  add(
      "kzDmAllocBuffer 2^31 samples",
      [](World &, Storage &s) { return kzDmAllocBuffer(0, 0x80000000u, &s.buffer); },
      DM_ERR_DATA_ALLOC);
  add(
      "kzDmReAllocBuffer 2^31 samples",
      [](World &w, Storage &) {
        BufferHandle h = w.held;
        return kzDmReAllocBuffer(0, 0xFFFFFFFFu, &h);
      },
      DM_ERR_REALLOC);

  // Identifier buffers whose size is below 1 are left alone, whatever their
  // address.
  for (int32_t size : {0, -1, INT32_MIN}) {
    // The expected status is DM_OK, so the proof lies in the storage check: not even a terminating
    // zero may be written. INT32_MIN matters because it becomes 2^31 if the size is converted to
    // unsigned.
    add(
        "kzDmGetListIds, size " + std::to_string(size),
        [size](World &w, Storage &s) {
          return kzDmGetListIds(w.list, s.text1, size, s.text2, size);
        },
        DM_OK);
  }
  add(
      "kzDmGetListIds, both buffers null",
      [](World &w, Storage &) { return kzDmGetListIds(w.list, nullptr, 64, nullptr, 64); }, DM_OK);

  // The operations that check nothing, given anything, change nothing.
  for (Bad bad : kBadHandles) {
    // The four statuses are combined with OR. DM_OK is zero, so the result equals it just when all
    // four calls returned it.
    add(
        std::string("lock operations, ") + nameOf(bad),
        [bad](World &w, Storage &) {
          const BufferHandle b = badBuffer(w, bad);
          return kzDmLockBuffer(b) | kzDmUnlockBuffer(b) | kzDmLockBufferEx(b, -1) |
                 kzDmUnlockBufferEx(b, INT32_MIN);
        },
        DM_OK);
  }
  add(
      "kzDmEnumLists, null callback", [](World &, Storage &) { return kzDmEnumLists(nullptr, 1); },
      DM_OK);
  add(
      "kzDmEnumBuffers, null callback",
      [](World &w, Storage &) { return kzDmEnumBuffers(w.list, nullptr, 1); }, DM_OK);
  add(
      "kzDmGetVersion, null", [](World &, Storage &) { return kzDmGetVersion(nullptr); }, DM_OK);
  // This function returns a pointer, not a status, so the row maps null to 0, which matches DM_OK,
  // and anything else to 1, which fails.
  add(
      "kzDmGetErrorString, size 0",
      [](World &, Storage &s) { return kzDmGetErrorString(202, s.text1, 0) == nullptr ? 0u : 1u; },
      DM_OK);
  add(
      "kzDmGetErrorString, null text",
      [](World &, Storage &) { return kzDmGetErrorString(202, nullptr, 64) == nullptr ? 0u : 1u; },
      DM_OK);
  add(
      "kzDmGetErrorString, read-only text",
      [](World &, Storage &) {
        // A static constant can be placed in read-only memory, where a write would end the
        // process. The call is expected to notice that and return null.
        static const char readOnly[64] = "constant";
        return kzDmGetErrorString(202, const_cast<char *>(readOnly), 64) == nullptr ? 0u : 1u;
      },
      DM_OK);
  return out;
}

// GoogleTest finds this overload through the namespace of Row and prints the name; without it, a
// failure would show the raw bytes of the parameter.
void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class BadInput : public testing::TestWithParam<Row> {};

TEST_P(BadInput, IsRefusedAndChangesNothing) {
  const Row &row = GetParam();
  // Taken before the World is built and compared after the inner block has destroyed it, so a leak
  // in the setup, the call or the teardown shows up here.
  const LiveCounts baseline = LiveCounts::now();
  {
    World world;
    const World::View before = world.view();
    Storage storage;
    EXPECT_EQ(row.call(world, storage), row.want);
    EXPECT_TRUE(storage.untouched()) << "caller storage was written";
    EXPECT_EQ(storage.calls, 0) << "a callback was called";
    EXPECT_TRUE(world.view() == before) << "the world changed";
    // The snapshot does not cover the forged records, so they are checked directly: a call that
    // took one for real might have cleared these fields.
    EXPECT_EQ(world.forgedBuffer.recordSize, sizeof(BufferRecord));
    EXPECT_EQ(world.forgedBuffer.self, &world.forgedBuffer);
    EXPECT_EQ(world.forgedList.self, &world.forgedList);
  }
  EXPECT_EQ(LiveCounts::now(), baseline);
}

// GoogleTest wants unique names, and the position supplies that, as different rows can reduce to
// the same letters. Characters are cast to unsigned char because isalnum is undefined for negative
// values. Inserting a row shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(Table, BadInput, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) {
                           std::string name;
                           for (char c : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name + "_" + std::to_string(info.index);
                         });

// ---- Identifier strings the atom table cannot hold ---------------------------

TEST(OversizedIdentifiers, AreLeftOutAndTheLongestThatFitsIsKeptWhole) {
  // The later atom checks compare with this count, so references already held by other code do not
  // matter.
  const LiveCounts baseline = LiveCounts::now();
  const std::string longest(kz::memory::kMaxAtomLength, 'x');
  const std::string tooLong(kz::memory::kMaxAtomLength + 1, 'y');
  const std::string huge(1 << 20, 'z');  // read no further than the limit
  struct Case {
    const char *name;
    const char *id1, *id2;
    std::string want1, want2;
    // References the new list should add, one per identifier kept. The same string used for both
    // still counts 2, while an empty or oversized one adds none.
    std::size_t references;
  };
  const Case cases[] = {
      {"one character too long, and the longest", tooLong.c_str(), longest.c_str(), "", longest, 1},
      {"a megabyte, and empty", huge.c_str(), "", "", "", 0},
      {"the longest twice", longest.c_str(), longest.c_str(), longest, longest, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ListHandle list = nullptr;
    ASSERT_EQ(kzDmCreateList(&list, 0, c.id1, c.id2), DM_OK);
    // Filled with a letter and no zero, so the text read back ends where the call put its
    // terminator. The size of 400 must leave room for the longest identifier and that terminator.
    std::vector<char> text1(400, 'Q'), text2(400, 'Q');
    EXPECT_EQ(kzDmGetListIds(list, text1.data(), 400, text2.data(), 400), DM_OK);
    EXPECT_EQ(std::string(text1.data()), c.want1);
    EXPECT_EQ(std::string(text2.data()), c.want2);
    EXPECT_EQ(LiveCounts::now().atomReferences, baseline.atomReferences + c.references);
    EXPECT_EQ(kzDmFreeList(list), DM_OK);
    EXPECT_EQ(LiveCounts::now(), baseline);
  }
}

// ---- Callbacks that change the world during a walk --------------------------

struct ListWalkLog {
  // Visits in the order they happen. The action is optional, and the visit is recorded before it
  // runs, so an action can count the current one.
  std::vector<ListHandle> visited;
  std::function<void(ListHandle)> action;
};
int32_t KZ_CALL logListVisit(ListHandle list, uintptr_t log) {
  auto *l = reinterpret_cast<ListWalkLog *>(log);
  l->visited.push_back(list);
  if (l->action) l->action(list);
  return 1;
}

TEST(WalkCallbacks, ReleasingTheVisitedListAndTheNextOneMovesTheWalkOn) {
  const LiveCounts baseline = LiveCounts::now();
  ListHandle a = nullptr, b = nullptr, c = nullptr;
  // New lists go to the front of the registry, so this order of creation gives a walk of c, b, a.
  ASSERT_EQ(kzDmCreateList(&a, 0, "a", nullptr), DM_OK);
  ASSERT_EQ(kzDmCreateList(&b, 0, "b", nullptr), DM_OK);
  ASSERT_EQ(kzDmCreateList(&c, 0, "c", nullptr), DM_OK);
  ListWalkLog log;
  log.action = [&](ListHandle list) {
    // Acts at the first visit alone, since the lists may be freed just once. Both the current list
    // and its successor vanish, so a walk that had saved its next pointer before the callback
    // would step onto a freed record.
    if (list != c) return;
    EXPECT_EQ(kzDmFreeList(c), DM_OK);
    EXPECT_EQ(kzDmFreeList(b), DM_OK);
  };
  EXPECT_EQ(kzDmEnumLists(logListVisit, reinterpret_cast<uintptr_t>(&log)), DM_OK);
  EXPECT_EQ(log.visited, (std::vector<ListHandle>{c, a}));
  EXPECT_EQ(kz::test::registeredLists(), std::vector<ListHandle>{a});
  EXPECT_EQ(kzDmFreeList(a), DM_OK);
  EXPECT_EQ(LiveCounts::now(), baseline);
}

TEST(WalkCallbacks, AListCreatedDuringTheWalkIsNotVisitedAndOlderOnesAreVisitedOnce) {
  const LiveCounts baseline = LiveCounts::now();
  ListHandle a = nullptr, b = nullptr;
  ASSERT_EQ(kzDmCreateList(&a, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmCreateList(&b, 0, nullptr, nullptr), DM_OK);
  std::vector<ListHandle> created;
  ListWalkLog log;
  // Adds a list at every visit, so a walk that picked up new ones would have no end. They go in at
  // the front, which the walk has already left behind.
  log.action = [&](ListHandle) {
    ListHandle fresh = nullptr;
    EXPECT_EQ(kzDmCreateList(&fresh, 0, "made during the walk", nullptr), DM_OK);
    created.push_back(fresh);
  };
  EXPECT_EQ(kzDmEnumLists(logListVisit, reinterpret_cast<uintptr_t>(&log)), DM_OK);
  EXPECT_EQ(log.visited, (std::vector<ListHandle>{b, a}));
  // Fatal on failure, because the lines below index created[0] and created[1]. The registry then
  // holds the newest first: created[1], created[0], b, a.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(kz::test::registeredLists(), (std::vector<ListHandle>{created[1], created[0], b, a}));
  for (ListHandle l : {a, b, created[0], created[1]}) EXPECT_EQ(kzDmFreeList(l), DM_OK);
  EXPECT_EQ(LiveCounts::now(), baseline);
}

TEST(WalkCallbacks, QueueOperationsFromAListWalkRunUnderTheRegistryLock) {
  const LiveCounts baseline = LiveCounts::now();
  ListHandle list = nullptr;
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmAllocBuffer(0, 4, &buffer), DM_OK);
  ListWalkLog log;
  // Takes the buffer through a full round while the walk is still in progress: to the list, to the
  // driver, back to the list and to the application. If one of the calls waited for a lock the
  // walk keeps from it, the test would hang.
  log.action = [&](ListHandle visited) {
    BufferHandle taken = nullptr;
    EXPECT_EQ(kzDmPutBufferToList(visited, buffer), DM_OK);
    EXPECT_EQ(drvDmGetBufferFromListForDriver(visited, &taken), DM_OK);
    EXPECT_EQ(drvDmPutBufferToListForDriver(visited, taken), DM_OK);
    EXPECT_EQ(kzDmGetBufferFromList(visited, &taken), DM_OK);
    EXPECT_EQ(taken, buffer);
  };
  EXPECT_EQ(kzDmEnumLists(logListVisit, reinterpret_cast<uintptr_t>(&log)), DM_OK);
  EXPECT_EQ(log.visited, std::vector<ListHandle>{list});
  EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
  EXPECT_EQ(LiveCounts::now(), baseline);
}

struct BufferWalkLog {
  std::vector<BufferHandle> visited;
  std::function<void(BufferHandle)> action;
};
int32_t KZ_CALL logBufferVisit(BufferHandle buffer, uintptr_t log) {
  auto *l = reinterpret_cast<BufferWalkLog *>(log);
  l->visited.push_back(buffer);
  if (l->action) l->action(buffer);
  return 1;
}

// Queues three buffers in the order 0, 1, 2 before each test. A null list_ or array entry tells
// the teardown that the test has already freed it.
class BufferWalkCallbacks : public testing::Test {
 protected:
  void SetUp() override {
    baseline_ = LiveCounts::now();
    ASSERT_EQ(kzDmCreateList(&list_, 0, nullptr, nullptr), DM_OK);
    for (BufferHandle &b : buffers_) {
      ASSERT_EQ(kzDmAllocBuffer(0, 4, &b), DM_OK);
      ASSERT_EQ(kzDmPutBufferToList(list_, b), DM_OK);
    }
  }
  void TearDown() override {
    // The list is drained first because a queued buffer or a list with entries cannot be freed.
    // Taking from an empty list succeeds and returns null, which ends the loop; a failed call
    // stops the teardown instead of repeating.
    if (list_ != nullptr) {
      BufferHandle taken = nullptr;
      do {
        ASSERT_EQ(kzDmGetBufferFromList(list_, &taken), DM_OK);
      } while (taken != nullptr);
      EXPECT_EQ(kzDmFreeList(list_), DM_OK);
    }
    for (BufferHandle b : buffers_) {
      if (b != nullptr) {
        EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
      }
    }
    EXPECT_EQ(LiveCounts::now(), baseline_);
  }
  LiveCounts baseline_{};
  ListHandle list_ = nullptr;
  BufferHandle buffers_[3] = {};
};

TEST_F(BufferWalkCallbacks, TakingEachVisitedBufferVisitsEveryBufferOnce) {
  BufferWalkLog log;
  // The visited buffer is the head, so each take removes the very entry the walk is standing on.
  // The walk must still reach the next one.
  log.action = [&](BufferHandle) {
    BufferHandle taken = nullptr;
    EXPECT_EQ(kzDmGetBufferFromList(list_, &taken), DM_OK);
  };
  EXPECT_EQ(kzDmEnumBuffers(list_, logBufferVisit, reinterpret_cast<uintptr_t>(&log)), DM_OK);
  EXPECT_EQ(log.visited, (std::vector<BufferHandle>{buffers_[0], buffers_[1], buffers_[2]}));
  // Starts at 1 so the expected 0 has to come from the call. owner below starts as a real list for
  // the same reason, as the expected answer is null.
  uint32_t count = 1;
  EXPECT_EQ(kzDmGetListCount(list_, &count), DM_OK);
  EXPECT_EQ(count, 0u);
  for (BufferHandle b : buffers_) {
    ListHandle owner = kz::test::registeredLists().front();
    EXPECT_EQ(kzDmGetListHandle(b, &owner), DM_OK);
    EXPECT_EQ(owner, nullptr) << "every taken buffer is back in application custody";
  }
}

TEST_F(BufferWalkCallbacks, TakingEverythingFreeingItAndTheListEndsTheWalk) {
  // The callback releases the list; the fixture must not.
  const ListHandle list = list_;
  list_ = nullptr;
  BufferWalkLog log;
  log.action = [&](BufferHandle) {
    BufferHandle taken = nullptr;
    // Bound by reference, so clearing b also clears the fixture's entry and the teardown does not
    // free that buffer again.
    for (BufferHandle &b : buffers_) {
      EXPECT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
      EXPECT_EQ(taken, b);
      EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
      b = nullptr;
    }
    // Frees the list while its own walk is in progress. The walk must then stop without reading
    // the list or its entries again.
    EXPECT_EQ(kzDmFreeList(list), DM_OK);
  };
  EXPECT_EQ(kzDmEnumBuffers(list, logBufferVisit, reinterpret_cast<uintptr_t>(&log)), DM_OK);
  EXPECT_EQ(log.visited.size(), 1u);
}

TEST_F(BufferWalkCallbacks, ABufferTakenAndQueuedAgainIsNotVisitedTwice) {
  BufferWalkLog log;
  log.action = [&](BufferHandle visited) {
    // Requeues during the first visit alone; the current visit is already in the log, so its size
    // is 1 then. Without this limit, later visits could requeue again and change the order checked
    // below.
    if (log.visited.size() > 1) return;
    BufferHandle taken = nullptr;
    EXPECT_EQ(kzDmGetBufferFromList(list_, &taken), DM_OK);
    EXPECT_EQ(taken, visited);
    EXPECT_EQ(kzDmPutBufferToList(list_, taken), DM_OK);
  };
  EXPECT_EQ(kzDmEnumBuffers(list_, logBufferVisit, reinterpret_cast<uintptr_t>(&log)), DM_OK);
  // The first buffer went to the tail, where the walk ends after it.
  EXPECT_EQ(log.visited, std::vector<BufferHandle>{buffers_[0]});
  EXPECT_EQ(kz::test::registeredLists().empty(), false);
  BufferHandle head = nullptr;
  EXPECT_EQ(kzDmPeekBufferFromList(list_, &head), DM_OK);
  // The order is now 1, 2, 0: the moved buffer went behind the other two, which kept their places
  // although the walk did not visit them.
  EXPECT_EQ(head, buffers_[1]);
}

}  // namespace
