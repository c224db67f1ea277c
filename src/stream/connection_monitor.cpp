// The count of a stream's connections: the transport reports what happens
// to them as events on a monitor socket, which a thread of the stream's
// own reads until the stream closes. Only tcp and ipc streams have one;
// inproc has no connections to count.
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "stream_state.h"

namespace kzstream {
namespace {

struct MonitorEvent {
  uint16_t id = 0;
  uint32_t value = 0;  // for connection events, the connection's descriptor
};

// Reads one event: its first part holds the id and value, the second the
// endpoint's address, not needed here. False when the monitor has ended.
bool readEvent(void *monitor, MonitorEvent *event) {
  zmq_msg_t part;
  zmq_msg_init(&part);
  int received;
  while ((received = zmq_msg_recv(&part, monitor, 0)) < 0 && errno == EINTR) {
  }
  if (received < 0) {
    zmq_msg_close(&part);
    return false;
  }
  *event = MonitorEvent{};
  if (zmq_msg_size(&part) >= 6) {
    const auto *bytes = static_cast<const uint8_t *>(zmq_msg_data(&part));
    std::memcpy(&event->id, bytes, 2);
    std::memcpy(&event->value, bytes + 2, 4);
  }
  bool more = zmq_msg_more(&part) != 0;
  zmq_msg_close(&part);
  while (more) {
    zmq_msg_t rest;
    zmq_msg_init(&rest);
    more = zmq_msg_recv(&rest, monitor, 0) >= 0 && zmq_msg_more(&rest) != 0;
    zmq_msg_close(&rest);
  }
  return true;
}

void countEvent(KzStream *stream, const MonitorEvent &event) {
  StreamCounters &counters = stream->counters;
  switch (event.id) {
    case ZMQ_EVENT_CONNECTED:
    case ZMQ_EVENT_ACCEPTED:
      stream->connections.opened(event.value);
      break;
    case ZMQ_EVENT_DISCONNECTED:
      // Every connection that was open counts, one the handshake refused
      // too (the transport's events do not say which connection a
      // handshake was).
      stream->connections.ended(event.value);
      break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
      // The ZAP handler counts the peers it refuses; a handshake that
      // fails for another reason is counted here. A raw socket (a frame
      // reader's) has no handshake of its own and reports every ended
      // connection so: the reader counts the peers it refuses.
      if (stream->readsFrames) break;
      if (event.id != ZMQ_EVENT_HANDSHAKE_FAILED_AUTH || !stream->authenticator)
        counters.peersRejected.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

// Reads the socket's connection events until the monitor is stopped.
void monitorLoop(KzStream *stream) {
  MonitorEvent event;
  while (readEvent(stream->monitor, &event)) {
    countEvent(stream, event);
    if (event.id == ZMQ_EVENT_MONITOR_STOPPED) break;
  }
  zmq_close(stream->monitor);
  stream->monitor = nullptr;
}

}  // namespace

bool startConnectionMonitor(KzStream *stream) {
  static std::atomic<uint64_t> monitors{0};
  char address[64];
  std::snprintf(address, sizeof address, "inproc://kzmem32-stream-monitor-%llu",
                static_cast<unsigned long long>(monitors.fetch_add(1)));
  const int events = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED |
                     ZMQ_EVENT_MONITOR_STOPPED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                     ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL;
  if (zmq_socket_monitor(stream->socket, address, events) != 0) return false;
  stream->monitor = zmq_socket(stream->context, ZMQ_PAIR);
  if (!stream->monitor || zmq_connect(stream->monitor, address) != 0) {
    if (stream->monitor) zmq_close(stream->monitor);
    stream->monitor = nullptr;
    zmq_socket_monitor(stream->socket, nullptr, 0);
    return false;
  }
  stream->monitorThread = std::thread(monitorLoop, stream);
  return true;
}

// Stopping the monitor sends its last event, on which the thread ends.
void stopConnectionMonitor(KzStream *stream) {
  if (!stream->monitorThread.joinable()) return;
  zmq_socket_monitor(stream->socket, nullptr, 0);
  stream->monitorThread.join();
}

}  // namespace kzstream
