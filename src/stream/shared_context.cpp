// The one transport context of every inproc stream. Streams on inproc://
// endpoints must share a context to find each other; every other stream
// has a context of its own, so that closing it can wait for exactly its
// own messages.
#include <zmq.h>

#include <mutex>

#include "stream_state.h"

namespace kzstream {
namespace {

// Never destroyed: a stream closed by a static destructor still finds it.
std::mutex &sharedContextMutex() {
  static auto *mutex = new std::mutex;
  return *mutex;
}
void *sharedContext = nullptr;    // guarded by sharedContextMutex()
unsigned sharedContextUsers = 0;  // guarded by sharedContextMutex()

}  // namespace

void *acquireSharedContext() {
  std::lock_guard<std::mutex> lock(sharedContextMutex());
  if (!sharedContext) sharedContext = zmq_ctx_new();
  if (sharedContext) ++sharedContextUsers;
  return sharedContext;
}

// The last user ends the context, outside the lock: ending it waits for
// the sockets' messages, which may take the linger time.
void releaseSharedContext() {
  void *last = nullptr;
  {
    std::lock_guard<std::mutex> lock(sharedContextMutex());
    if (--sharedContextUsers == 0) {
      last = sharedContext;
      sharedContext = nullptr;
    }
  }
  if (last) zmq_ctx_term(last);
}

int zmqTimeout(uint32_t ms) {
  if (ms == DM_WAIT_FOREVER) return -1;
  return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

}  // namespace kzstream

int KzStream::setTimeout(int option, uint32_t ms) {
  const int value = kzstream::zmqTimeout(ms);
  if (value == timeoutSet) return 0;
  const int result = zmq_setsockopt(socket, option, &value, sizeof value);
  if (result == 0) timeoutSet = value;
  return result;
}
