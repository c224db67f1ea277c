#include "lists/registry.h"

#include <cstdint>

#include "common/module_state.h"
#include "memory/memory.h"

namespace kz::lists {
namespace {

// The hidden word of a list's slot holds the newer list in the chain, or
// kFirst for the newest one; 0 (as a slot comes from the pool) means the
// record is not registered. Records are 16-aligned, so 1 is no address.
constexpr std::uintptr_t kNotRegistered = 0;
constexpr std::uintptr_t kFirst = 1;

// Read and written under registryLock only, so relaxed.
std::uintptr_t newerLink(const ListRecord &list) noexcept {
  return memory::listRecords()
      .hiddenWord(&list, memory::HiddenWord::kRegistryLink)
      .load(std::memory_order_relaxed);
}
void setNewerLink(const ListRecord &list, std::uintptr_t newer) noexcept {
  memory::listRecords()
      .hiddenWord(&list, memory::HiddenWord::kRegistryLink)
      .store(newer, std::memory_order_relaxed);
}

// The innermost active walk; guarded by registryLock like the chain.
RegistryWalk *activeWalks = nullptr;

}  // namespace

void linkFirst(ListRecord &list) noexcept {
  ListRecord *&first = common::moduleState().listRegistry;
  list.next = first;
  if (first != nullptr) setNewerLink(*first, reinterpret_cast<std::uintptr_t>(&list));
  setNewerLink(list, kFirst);
  first = &list;
}

bool isRegistered(ListRecord &list) noexcept {
  const std::uintptr_t newer = newerLink(list);
  if (newer == kNotRegistered) return false;
  // The link is checked against the chain itself, so that a hidden word and
  // a chain that disagree can never lead to a wrong unlink.
  if (newer == kFirst) return common::moduleState().listRegistry == &list;
  return reinterpret_cast<ListRecord *>(newer)->next == &list;
}

void unlink(ListRecord &list) noexcept {
  const std::uintptr_t newer = newerLink(list);
  ListRecord *const older = list.next;
  if (newer == kFirst) {
    common::moduleState().listRegistry = older;
  } else {
    reinterpret_cast<ListRecord *>(newer)->next = older;
  }
  if (older != nullptr) setNewerLink(*older, newer);
  setNewerLink(list, kNotRegistered);
  list.next = nullptr;
  for (RegistryWalk *walk = activeWalks; walk != nullptr; walk = walk->outer_) {
    if (walk->upcoming_ == &list) walk->upcoming_ = older;
  }
}

RegistryWalk::RegistryWalk() noexcept
    : upcoming_(common::moduleState().listRegistry), outer_(activeWalks) {
  activeWalks = this;
}

// Walks end in the reverse order of their start, abnormal unwinding included.
RegistryWalk::~RegistryWalk() { activeWalks = outer_; }

ListRecord *RegistryWalk::advance() noexcept {
  ListRecord *const visit = upcoming_;
  if (visit != nullptr) upcoming_ = visit->next;
  return visit;
}

}  // namespace kz::lists
