// The registry of live lists: a chain through the lists' public next fields,
// newest first, as walks see it, plus a back link per list kept in the
// hidden word of its record slot, so that a list leaves the chain in
// constant time and a record that is not in the chain is recognised without
// searching for it. Everything here is called with registryLock held.
#ifndef KZMEM32_SRC_LISTS_REGISTRY_H
#define KZMEM32_SRC_LISTS_REGISTRY_H

#include "kzmem32.h"

namespace kz::lists {

// Puts a list that is not registered at the front of the chain.
void linkFirst(ListRecord &list) noexcept;

// False for a record that passes the handle check without standing in the
// chain, such as a stale record whose fields were written back.
bool isRegistered(ListRecord &list) noexcept;

// Takes a registered list out of the chain and moves on every active walk
// that was about to visit it.
void unlink(ListRecord &list) noexcept;

// A walk of the chain, newest first. The walk knows the list it will visit
// next; when a list is unlinked while walks are active (from a callback on
// the thread that holds registryLock), every walk about to visit that list
// moves on to its successor, so no walk ever reaches released memory. A list
// linked during a walk goes to the front, behind every active walk.
// Walks nest: a callback may start another one.
class RegistryWalk {
 public:
  RegistryWalk() noexcept;
  ~RegistryWalk();
  RegistryWalk(const RegistryWalk &) = delete;
  RegistryWalk &operator=(const RegistryWalk &) = delete;

  // The next list to visit, or null at the end of the chain.
  ListRecord *advance() noexcept;

 private:
  friend void unlink(ListRecord &list) noexcept;
  ListRecord *upcoming_;
  RegistryWalk *outer_;  // the walk active when this one began
};

}  // namespace kz::lists

#endif  // KZMEM32_SRC_LISTS_REGISTRY_H
