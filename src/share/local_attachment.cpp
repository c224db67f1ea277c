// The local half of an attached segment: what a create or an attach sets up
// in this process once its entry is claimed, and what a detach takes down.
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>
#include <thread>

#include "share_probes.h"
#include "share_state.h"

namespace kzshare {

// The local half of an attach, once the segment is mapped and checked and
// this process's entry claimed: the local slots, the wake descriptor, the
// watching thread, the registry.
DmStatus finishAttach(KzShareSegment *s) {
  try {
    s->local.reset(new LocalSlot[s->count()]);
    s->pending.reserve(s->count());
  } catch (...) {
    return KZ_SHARE_ERR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < s->count(); ++i) {
    s->local[i].segment = s;
    s->local[i].index = i;
  }
  s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakeFd < 0) return KZ_SHARE_ERR_SYSTEM;
  installForkHandler();
  s->forkEpoch = forkEpoch();
  try {
    s->watcher = std::thread(watch, s);
  } catch (...) {
    return KZ_SHARE_ERR_NO_MEMORY;
  }
  try {
    addAttached(s);
  } catch (...) {
    s->stopping.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(s->wakeFd, &one, sizeof one);
    s->watcher.join();
    return KZ_SHARE_ERR_NO_MEMORY;
  }
  KZ_SHARE_PROBE3(attach, s, s->process, getpid());
  return DM_OK;
}

DmStatus detach(KzShareSegment *s) {
  if (s->heldHere.load(std::memory_order_acquire) != 0) return KZ_SHARE_ERR_IN_USE;
  removeAttached(s);
  s->stopping.store(true, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(s->wakeFd, &one, sizeof one);
  s->watcher.join();
  KZ_SHARE_PROBE2(detach, s, s->process);
  leaveEntry(s);
  releaseSegment(s);
  return DM_OK;
}

}  // namespace kzshare
