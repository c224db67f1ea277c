// The process's table of reference-counted strings behind 16-bit keys.
//
// Key k lives in slots[k - 1]; a slot whose refs is 0 is free and chained
// into the free queue. Keys never handed out are used first; after that the
// key that has been free the longest is reused first, so a dropped key stays
// unknown for as long as the table allows. Every fallible step of an add
// (the text copy, the slots' growth, the index insertion) comes before the
// first change to the table, so a refused add leaves it as it was.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memory/memory.h"
#include "platform/once.h"

namespace kz::memory {
namespace {

constexpr std::size_t kKeyCount = 0xFFFF;  // keys 1 to 65535

struct Slot {
  std::unique_ptr<char[]> text;
  std::size_t length = 0;
  std::size_t refs = 0;
  std::uint16_t nextFree = 0;  // key of the next free slot, 0 at the end
};

struct Table {
  std::vector<Slot> slots;
  // Views into the slots' texts, which do not move when slots grows.
  std::unordered_map<std::string_view, std::uint16_t> byText;
  std::uint16_t freeHead = 0;  // longest free key
  std::uint16_t freeTail = 0;  // latest freed key
};

// Taken last but for the memory's: a caller may add an atom while it holds
// the registry lock, and the table allocates while it holds this one.
#if defined(_WIN32)
// A critical section exists only once a call has made it: made on first use.
constinit LockStorage tableLock{};
constinit platform::Once tableLockMade;

LockStorage &lockOfTable() noexcept {
  tableLockMade.run([] { createLock(tableLock); });
  return tableLock;
}
#else
// A lock of the platform's own kind (zero-filled storage is a free one).
LockStorage tableLock = PTHREAD_MUTEX_INITIALIZER;
LockStorage &lockOfTable() noexcept { return tableLock; }
#endif

// Built on first use and never destroyed: atoms may still be dropped by
// code that runs after this file's static destructors would have.
alignas(Table) constinit unsigned char tableStorage[sizeof(Table)]{};
constinit platform::Once tableMade;

Table &table() noexcept {
  tableMade.run([] { new (tableStorage) Table(); });
  return *std::launder(reinterpret_cast<Table *>(tableStorage));
}

// The live slot of atom, or null. Called with tableLock held.
Slot *liveSlot(Table &t, std::uint16_t atom) noexcept {
  if (atom == 0 || atom > t.slots.size()) {
    return nullptr;
  }
  Slot &slot = t.slots[atom - 1];
  return slot.refs != 0 ? &slot : nullptr;
}

// Room for one more slot without a later allocation. Called with tableLock held.
bool reserveSlot(Table &t) noexcept {
  if (t.slots.size() < t.slots.capacity()) {
    return true;
  }
  if (fault::shouldFailAllocation()) {
    return false;
  }
  const std::size_t wanted = std::min(kKeyCount, std::max<std::size_t>(64, 2 * t.slots.capacity()));
  try {
    t.slots.reserve(wanted);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

std::uint16_t addNew(Table &t, std::string_view text) noexcept {
  // Freed keys serve only once every key has been handed out.
  const bool reuse = t.slots.size() == kKeyCount;
  if (reuse && t.freeHead == 0) {
    return 0;
  }
  if (!reuse && !reserveSlot(t)) {
    return 0;
  }
  const auto key = static_cast<std::uint16_t>(reuse ? t.freeHead : t.slots.size() + 1);

  if (fault::shouldFailAllocation()) {
    return 0;
  }
  std::unique_ptr<char[]> copy(new (std::nothrow) char[text.size() + 1]);
  if (!copy) {
    return 0;
  }
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';

  if (fault::shouldFailAllocation()) {
    return 0;
  }
  try {
    t.byText.emplace(std::string_view(copy.get(), text.size()), key);
  } catch (const std::bad_alloc &) {
    return 0;
  }

  // Nothing below can fail.
  if (reuse) {
    t.freeHead = t.slots[key - 1].nextFree;
    if (t.freeHead == 0) {
      t.freeTail = 0;
    }
  } else {
    t.slots.emplace_back();
  }
  Slot &slot = t.slots[key - 1];
  slot.text = std::move(copy);
  slot.length = text.size();
  slot.refs = 1;
  slot.nextFree = 0;
  return key;
}

}  // namespace

std::uint16_t addAtom(const char *text) noexcept {
  if (text == nullptr) {
    return 0;
  }
  const std::size_t length = strnlen(text, kMaxAtomLength + 1);
  if (length == 0 || length > kMaxAtomLength) {
    return 0;
  }
  const std::string_view view(text, length);

  LockGuard guard(lockOfTable());
  Table &t = table();
  if (const auto found = t.byText.find(view); found != t.byText.end()) {
    ++t.slots[found->second - 1].refs;
    return found->second;
  }
  return addNew(t, view);
}

std::uint32_t getAtomName(std::uint16_t atom, char *buffer, std::int32_t size) noexcept {
  if (size < 1) {
    return 0;
  }
  LockGuard guard(lockOfTable());
  const Slot *slot = liveSlot(table(), atom);
  if (slot == nullptr) {
    return 0;
  }
  const std::size_t copied = std::min(slot->length, static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, slot->text.get(), copied);
  buffer[copied] = '\0';
  return static_cast<std::uint32_t>(copied);
}

void deleteAtom(std::uint16_t atom) noexcept {
  LockGuard guard(lockOfTable());
  Table &t = table();
  Slot *slot = liveSlot(t, atom);
  if (slot == nullptr || --slot->refs != 0) {
    return;
  }
  t.byText.erase(std::string_view(slot->text.get(), slot->length));
  slot->text.reset();
  slot->length = 0;
  slot->nextFree = 0;
  if (t.freeTail != 0) {
    t.slots[t.freeTail - 1].nextFree = atom;
  } else {
    t.freeHead = atom;
  }
  t.freeTail = atom;
}

#if !defined(_WIN32)
// The fork handler holds the table's lock across the fork, so the child
// gets the table whole.
void atomForkPrepare() noexcept { enterLock(tableLock); }
void atomForkParent() noexcept { leaveLock(tableLock); }
void atomForkChild() noexcept {
  holdLockInChild(tableLock);
  leaveLock(tableLock);
}
#endif

// The references of one atom; atom 0 stands for the sum over all of them.
std::size_t atomReferences(std::uint16_t atom) noexcept {
  LockGuard guard(lockOfTable());
  Table &t = table();
  if (atom != 0) {
    const Slot *slot = liveSlot(t, atom);
    return slot != nullptr ? slot->refs : 0;
  }
  std::size_t total = 0;
  for (const Slot &slot : t.slots) {
    total += slot.refs;
  }
  return total;
}

}  // namespace kz::memory

namespace kz::memory {

// The table outlives the image's static destructors, so its memory would
// stay behind at every unload; with no atom referenced it is given back, and
// the table is left as it was before its first add.
void releaseAtomsIfUnused() noexcept {
  LockGuard guard(lockOfTable());
  Table &t = table();
  for (const Slot &slot : t.slots) {
    if (slot.refs != 0) return;
  }
  std::vector<Slot>().swap(t.slots);
  std::unordered_map<std::string_view, std::uint16_t>().swap(t.byText);
  t.freeHead = 0;
  t.freeTail = 0;
}

}  // namespace kz::memory
