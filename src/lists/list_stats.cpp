// kzDmGetListStats: a list's counters (list_stats.h), read and optionally
// reset under the list's lock, taken through the list's guard.
#include <cstddef>
#include <cstring>

#include "common/handle_check.h"
#include "common/struct_size.h"
#include "lists/list_guard.h"
#include "lists/list_stats.h"
#include "lists/list_waiting.h"
#include "platform/platform.h"

namespace {

// Under the list's lock, which guards the wait state's count of waiters.
std::uint32_t waitersOn(const ListRecord &list) noexcept {
  if (kz::lists::listsWithWaitState.load(std::memory_order_relaxed) == 0) return 0;
  const kz::lists::WaitState *state = kz::lists::stateOf(kz::lists::watchWord(list));
  return state != nullptr ? state->waiters : 0;
}

}  // namespace

extern "C" {

KZ_API DmStatus kzDmGetListStats(ListHandle list, KzDmListStats *stats, int32_t reset) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (!kz::common::acceptsStructSize(stats, sizeof(KzDmListStats))) return DM_ERR_BAD_ARGUMENT;
  KzDmListStats read{};
  {
    kz::lists::ListHold hold(*list);
    if (!hold.held()) return DM_ERR_BAD_LIST;
    read.count = list->count;
    read.peakCount = kz::lists::peakOf(*list);
    read.waiting = waitersOn(*list);
    read.waits = kz::lists::waitsOf(*list);
    for (unsigned side = 0; side < 2; ++side) {
      read.appended[side] = kz::lists::appendedOf(*list)[side];
      read.taken[side] = kz::lists::takenOf(*list)[side];
      // Empty takes count without the lock: an exchange takes each one
      // either into this read or into the next period, never both or none.
      read.foundEmpty[side] =
          reset != 0 ? kz::lists::foundEmptyOf(*list, side).exchange(0, std::memory_order_relaxed)
                     : kz::lists::foundEmptyOf(*list, side).load(std::memory_order_relaxed);
    }
    if (reset != 0) {
      kz::lists::peakOf(*list) = list->count;
      kz::lists::waitsOf(*list) = 0;
      for (unsigned side = 0; side < 2; ++side) {
        kz::lists::appendedOf(*list)[side] = 0;
        kz::lists::takenOf(*list)[side] = 0;
      }
    }
  }
  kz::common::fillStruct(stats, read);
  return DM_OK;
}

}  // extern "C"
