// The streams that are open. Every export checks its stream here first,
// so that null, a closed stream or any other value is refused (300)
// instead of being used.
#include <mutex>
#include <unordered_set>

#include "stream_state.h"

namespace kzstream {
namespace {

// Never destroyed, as the shared context's lock.
std::mutex &registryMutex() {
  static auto *mutex = new std::mutex;
  return *mutex;
}
std::unordered_set<const KzStream *> &registry() {
  static auto *openStreams = new std::unordered_set<const KzStream *>;
  return *openStreams;
}

}  // namespace

bool isOpen(const KzStream *stream) {
  std::lock_guard<std::mutex> lock(registryMutex());
  return stream && registry().count(stream) != 0;
}

void addOpenStream(const KzStream *stream) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().insert(stream);
}

void removeOpenStream(const KzStream *stream) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().erase(stream);
}

}  // namespace kzstream
