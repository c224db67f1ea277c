// The segments attached in this process, and what a fork does to them.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "share_state.h"

namespace kzshare {

namespace {

// The segments attached in this process. A handle is acted on only while
// it is here; the fork handler holds the lock across a fork so that the
// child's copy is whole.
std::mutex gRegistryLock;
std::unordered_set<KzShareSegment *> &registry() {
  static auto *set = new std::unordered_set<KzShareSegment *>();
  return *set;
}
// Grows in every fork child: a segment attached under another epoch was
// attached by an ancestor, and this process is not attached to it.
std::atomic<uint64_t> gForkEpoch{0};
std::once_flag gForkHandlerOnce;

void beforeFork() { gRegistryLock.lock(); }
void afterForkParent() { gRegistryLock.unlock(); }
void afterForkChild() {
  gForkEpoch.fetch_add(1, std::memory_order_relaxed);
  // The child's copies of the descriptors would keep the parent's read lock
  // alive after the parent's death and hide a stale segment.
  for (KzShareSegment *s : registry()) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
  }
  gRegistryLock.unlock();
}

}  // namespace

DmStatus enter(KzShareSegment *s) {
  std::lock_guard lock(gRegistryLock);
  if (!s || registry().count(s) == 0) return KZ_SHARE_ERR_BAD_SEGMENT;
  if (s->forkEpoch != gForkEpoch.load(std::memory_order_relaxed)) return KZ_SHARE_ERR_NOT_ATTACHED;
  return DM_OK;
}

void addAttached(KzShareSegment *s) {
  std::lock_guard lock(gRegistryLock);
  registry().insert(s);
}

void removeAttached(KzShareSegment *s) {
  std::lock_guard lock(gRegistryLock);
  registry().erase(s);
}

uint64_t forkEpoch() { return gForkEpoch.load(std::memory_order_relaxed); }

void installForkHandler() {
  std::call_once(gForkHandlerOnce,
                 [] { pthread_atfork(&beforeFork, &afterForkParent, &afterForkChild); });
}

}  // namespace kzshare
