// libkzmem32-stream: senders and receivers of buffers over ZeroMQ, built on
// the core's public interface alone (kzmem32.h) and libzmq.
#include <zmq.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "curve_auth.h"
#include "frame_reader.h"
#include "sequence_tracker.h"
#include "kzmem32_stream.h"
#include "wire_format.h"

namespace kzstream {
namespace {

using Clock = std::chrono::steady_clock;

// One buffer in flight, held by the stream in driver custody until the
// transport's free callback hands it to its return list. Buffers are done
// in any order: a publisher drops a message for one subscriber at once
// while an older one still waits for a slow one.
struct InFlightSlot {
  KzStream *stream = nullptr;
  BufferHandle buffer = nullptr;
  ListHandle returnList = nullptr;
  uint32_t bytes = 0;
  size_t index = 0;  // place in KzStream::inFlight
};

int zmqTimeout(uint32_t ms) {
  if (ms == DM_WAIT_FOREVER) return -1;
  return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Streams on inproc:// endpoints must share one context to find each
// other; every other stream has a context of its own, so that closing it
// can wait for exactly its own messages.
std::mutex &sharedContextMutex() {
  static std::mutex *m = new std::mutex;
  return *m;
}
void *sharedContext = nullptr;  // guarded by sharedContextMutex()
unsigned sharedContextUsers = 0;  // guarded by sharedContextMutex()

void *acquireSharedContext() {
  std::lock_guard<std::mutex> lock(sharedContextMutex());
  if (!sharedContext) sharedContext = zmq_ctx_new();
  if (sharedContext) ++sharedContextUsers;
  return sharedContext;
}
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

}  // namespace
}  // namespace kzstream

using kzstream::Clock;
using kzstream::InFlightSlot;

struct KzStream {
  uint32_t role = 0;
  uint32_t pattern = 0;
  uint32_t flags = 0;
  uint32_t lingerMs = 0;
  uint64_t maxBufferBytes = 0;
  bool inproc = false;
  void *context = nullptr;
  void *socket = nullptr;
  std::string endpoint;
  uint64_t streamId = 0;
  int timeoutSet = INT_MIN;  // the socket's send or receive timeout now
  bool closing = false;

  // Sender: the slots of the buffers in flight and spare slots, guarded by
  // inFlightMutex. custodyList is empty between sends: an application-held
  // buffer passes through it into driver custody, the one custody the
  // public interface lets a party take over from the application.
  ListHandle custodyList = nullptr;
  std::mutex inFlightMutex;
  std::condition_variable inFlightDrained;
  std::vector<InFlightSlot *> inFlight;
  std::vector<InFlightSlot *> spareSlots;
  uint64_t nextSequence = 0;

  // Receiver: the sending streams seen lately (the receiving thread only),
  // and, on plain tcp and ipc, the reader of the peers' frames.
  kzstream::SequenceTracker sequences;
  kzstream::FrameReader *reader = nullptr;

  // Connection events, read by a thread of the stream's own.
  void *monitor = nullptr;
  std::thread monitorThread;
  kzstream::CurveAuthenticator *authenticator = nullptr;

  struct Counters {
    std::atomic<uint64_t> buffersSent{0}, bytesSent{0}, buffersReceived{0}, bytesReceived{0},
        inFlight{0}, inFlightBytes{0}, returned{0}, returnFailed{0}, refusedMalformed{0},
        refusedVersion{0}, refusedTooLarge{0}, lost{0}, repeated{0}, peersConnected{0},
        peersRejected{0}, peersLost{0};
  } counters;

  // Called by the transport, on its own thread or on the receiving thread
  // of an inproc peer, once it no longer needs slot's samples.
  void transportDone(InFlightSlot *slot) {
    std::lock_guard<std::mutex> lock(inFlightMutex);
    InFlightSlot *last = inFlight.back();
    inFlight[slot->index] = last;
    last->index = slot->index;
    inFlight.pop_back();
    // Counted before the append: a caller woken by the buffer's arrival on
    // its return list reads statistics that already hold it as returned
    // and no longer in flight. A refused append takes the count back.
    counters.inFlight.fetch_sub(1, std::memory_order_relaxed);
    counters.inFlightBytes.fetch_sub(slot->bytes, std::memory_order_relaxed);
    counters.returned.fetch_add(1, std::memory_order_relaxed);
    if (drvDmPutBufferToListForDriver(slot->returnList, slot->buffer) != DM_OK) {
      counters.returned.fetch_sub(1, std::memory_order_relaxed);
      counters.returnFailed.fetch_add(1, std::memory_order_relaxed);
    }
    spareSlots.push_back(slot);
    // Under the lock: once close sees none in flight the stream may go.
    if (inFlight.empty()) inFlightDrained.notify_all();
  }

  int setTimeout(int option, uint32_t ms) {
    const int value = kzstream::zmqTimeout(ms);
    if (value == timeoutSet) return 0;
    const int rc = zmq_setsockopt(socket, option, &value, sizeof value);
    if (rc == 0) timeoutSet = value;
    return rc;
  }
};

namespace kzstream {
namespace {

void onTransportDone(void *, void *hint) {
  auto *slot = static_cast<InFlightSlot *>(hint);
  slot->stream->transportDone(slot);
}

// The streams that are open: a handle is acted on only when it is one.
std::mutex &registryMutex() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::unordered_set<const KzStream *> &registry() {
  static auto *set = new std::unordered_set<const KzStream *>;
  return *set;
}
bool isOpen(const KzStream *s) {
  std::lock_guard<std::mutex> lock(registryMutex());
  return s && registry().count(s) != 0;
}

// Reads the socket's connection events until the monitor is stopped.
void monitorLoop(KzStream *s) {
  std::set<uint32_t> open;  // descriptors of connections now open
  for (;;) {
    zmq_msg_t event;
    zmq_msg_init(&event);
    if (zmq_msg_recv(&event, s->monitor, 0) < 0) {
      zmq_msg_close(&event);
      if (errno == EINTR) continue;
      break;
    }
    uint16_t id = 0;
    uint32_t value = 0;
    if (zmq_msg_size(&event) >= 6) {
      const auto *p = static_cast<const uint8_t *>(zmq_msg_data(&event));
      std::memcpy(&id, p, 2);
      std::memcpy(&value, p + 2, 4);
    }
    bool more = zmq_msg_more(&event) != 0;
    zmq_msg_close(&event);
    while (more) {  // the endpoint's address, not needed here
      zmq_msg_t rest;
      zmq_msg_init(&rest);
      if (zmq_msg_recv(&rest, s->monitor, 0) < 0) more = false;
      else more = zmq_msg_more(&rest) != 0;
      zmq_msg_close(&rest);
    }
    switch (id) {
      case ZMQ_EVENT_CONNECTED:
      case ZMQ_EVENT_ACCEPTED:
        open.insert(value);
        break;
      case ZMQ_EVENT_DISCONNECTED:
        // Every connection that was open counts, one the handshake refused
        // too (ZeroMQ's events do not say which connection a handshake was).
        if (open.erase(value))
          s->counters.peersLost.fetch_add(1, std::memory_order_relaxed);
        break;
      case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
      case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        // The ZAP handler counts the peers it refuses; a handshake that
        // fails for another reason is counted here.
        if (id != ZMQ_EVENT_HANDSHAKE_FAILED_AUTH || !s->authenticator)
          s->counters.peersRejected.fetch_add(1, std::memory_order_relaxed);
        break;
      default:
        break;
    }
    s->counters.peersConnected.store(open.size(), std::memory_order_relaxed);
    if (id == ZMQ_EVENT_MONITOR_STOPPED) break;
  }
  zmq_close(s->monitor);
  s->monitor = nullptr;
}

DmStatus endpointStatusFromErrno() {
  return errno == ENOMEM ? KZ_STREAM_ERR_NO_MEMORY : KZ_STREAM_ERR_ENDPOINT;
}

bool validKeyText(const char *key) {
  return key && std::strlen(key) == KZ_STREAM_CURVE_KEY_TEXT;
}

DmStatus checkOptions(const char *endpoint, const KzStreamOptions *o) {
  if (o->structSize < sizeof(KzStreamOptions)) return KZ_STREAM_ERR_BAD_OPTION;
  if (o->role != KZ_STREAM_SENDER && o->role != KZ_STREAM_RECEIVER) return KZ_STREAM_ERR_BAD_OPTION;
  if (o->pattern != KZ_STREAM_PUSH_PULL && o->pattern != KZ_STREAM_PUB_SUB)
    return KZ_STREAM_ERR_BAD_OPTION;
  if ((o->flags & ~(KZ_STREAM_BIND | KZ_STREAM_ALLOW_RESIZE)) != 0 || o->reserved != 0)
    return KZ_STREAM_ERR_BAD_OPTION;
  if (o->highWaterMark < 1 || o->highWaterMark > static_cast<uint32_t>(INT_MAX))
    return KZ_STREAM_ERR_BAD_OPTION;
  if (o->maxBufferBytes < 1 || o->maxBufferBytes > UINT32_MAX) return KZ_STREAM_ERR_BAD_OPTION;
  if (std::strncmp(endpoint, "tcp://", 6) != 0 && std::strncmp(endpoint, "ipc://", 6) != 0 &&
      std::strncmp(endpoint, "inproc://", 9) != 0)
    return KZ_STREAM_ERR_BAD_OPTION;
  const bool server = o->curveServerSecretKey != nullptr;
  const bool client = o->curveServerPublicKey || o->curveClientPublicKey || o->curveClientSecretKey;
  if (server && client) return KZ_STREAM_ERR_SECURITY;
  if (!server && (o->curveAllowedClients || o->curveAllowedClientCount))
    return KZ_STREAM_ERR_SECURITY;
  if (server || client) {
    // inproc carries no security mechanism of its own worth the name.
    if (std::strncmp(endpoint, "inproc://", 9) == 0) return KZ_STREAM_ERR_SECURITY;
    if (!zmq_has("curve")) return KZ_STREAM_ERR_SECURITY;
  }
  if (server) {
    if (!validKeyText(o->curveServerSecretKey)) return KZ_STREAM_ERR_SECURITY;
    if (o->curveAllowedClientCount && !o->curveAllowedClients) return KZ_STREAM_ERR_SECURITY;
    for (uint32_t i = 0; i < o->curveAllowedClientCount; ++i) {
      uint8_t raw[32];
      if (!validKeyText(o->curveAllowedClients[i]) || !zmq_z85_decode(raw, o->curveAllowedClients[i]))
        return KZ_STREAM_ERR_SECURITY;
    }
  }
  if (client && (!validKeyText(o->curveServerPublicKey) || !validKeyText(o->curveClientSecretKey) ||
                 (o->curveClientPublicKey && !validKeyText(o->curveClientPublicKey))))
    return KZ_STREAM_ERR_SECURITY;
  return DM_OK;
}

// Everything a failed open or a close releases, in the reverse order of
// the open. The transport's messages are all gone once the context is.
void releaseTransport(KzStream *s) {
  delete s->reader;  // the transport's chunks it holds go first
  s->reader = nullptr;
  if (s->monitorThread.joinable()) {
    zmq_socket_monitor(s->socket, nullptr, 0);
    s->monitorThread.join();
  }
  if (s->socket) zmq_close(s->socket);
  s->socket = nullptr;
  if (s->authenticator) s->authenticator->stop();
  if (s->context) {
    if (s->inproc) kzstream::releaseSharedContext();
    else zmq_ctx_term(s->context);
  }
  s->context = nullptr;
  delete s->authenticator;
  s->authenticator = nullptr;
}

void destroy(KzStream *s) {
  for (InFlightSlot *slot : s->spareSlots) delete slot;
  if (s->custodyList) kzDmFreeList(s->custodyList);
  delete s;
}

DmStatus open(const char *endpoint, const KzStreamOptions *o, KzStream **out) {
  if (DmStatus st = checkOptions(endpoint, o); st != DM_OK) return st;
  auto *s = new (std::nothrow) KzStream;
  if (!s) return KZ_STREAM_ERR_NO_MEMORY;
  s->role = o->role;
  s->pattern = o->pattern;
  s->flags = o->flags;
  s->lingerMs = o->lingerMs;
  s->maxBufferBytes = o->maxBufferBytes;
  s->inproc = std::strncmp(endpoint, "inproc://", 9) == 0;
  s->context = s->inproc ? acquireSharedContext() : zmq_ctx_new();
  if (!s->context) {
    destroy(s);
    return KZ_STREAM_ERR_NO_MEMORY;
  }
  auto fail = [&](DmStatus st) {
    releaseTransport(s);
    destroy(s);
    return st;
  };
  if (o->curveServerSecretKey) {
    s->authenticator = new (std::nothrow) CurveAuthenticator(
        s->context, o->curveAllowedClients, o->curveAllowedClientCount,
        &s->counters.peersRejected);
    if (!s->authenticator || !s->authenticator->start()) return fail(KZ_STREAM_ERR_NO_MEMORY);
  }
  const bool sender = o->role == KZ_STREAM_SENDER;
  const bool curve = o->curveServerSecretKey || o->curveServerPublicKey;
  // A plain tcp or ipc receiver reads its peers' frames itself
  // (frame_reader.h); CURVE needs the transport's own handshake, and an
  // inproc peer is in the process.
  const bool readsFrames = !sender && !curve && !s->inproc;
  int type = o->pattern == KZ_STREAM_PUSH_PULL ? (sender ? ZMQ_PUSH : ZMQ_PULL)
                                               : (sender ? ZMQ_PUB : ZMQ_SUB);
  if (readsFrames) type = ZMQ_STREAM;
  s->socket = zmq_socket(s->context, type);
  if (!s->socket) return fail(KZ_STREAM_ERR_NO_MEMORY);
  const int hwm = static_cast<int>(o->highWaterMark);
  const int linger = zmqTimeout(o->lingerMs);
  // The bound holds for the transport's own allocation too: a longer frame
  // is never read, its peer is disconnected.
  const int64_t maxMessage =
      static_cast<int64_t>(std::max<uint64_t>(o->maxBufferBytes, kHeaderBytes));
  int rc = zmq_setsockopt(s->socket, sender ? ZMQ_SNDHWM : ZMQ_RCVHWM, &hwm, sizeof hwm);
  rc |= zmq_setsockopt(s->socket, ZMQ_LINGER, &linger, sizeof linger);
  if (!sender && !readsFrames)
    rc |= zmq_setsockopt(s->socket, ZMQ_MAXMSGSIZE, &maxMessage, sizeof maxMessage);
  if (type == ZMQ_SUB) rc |= zmq_setsockopt(s->socket, ZMQ_SUBSCRIBE, "", 0);
  if (o->curveServerSecretKey) {
    const int on = 1;
    rc |= zmq_setsockopt(s->socket, ZMQ_CURVE_SERVER, &on, sizeof on);
    rc |= zmq_setsockopt(s->socket, ZMQ_CURVE_SECRETKEY, o->curveServerSecretKey,
                         KZ_STREAM_CURVE_KEY_TEXT);
    rc |= zmq_setsockopt(s->socket, ZMQ_ZAP_DOMAIN, "kzmem32-stream", 14);
  } else if (o->curveServerPublicKey) {
    // A client's public key follows from its secret one when not given.
    char derived[KZ_STREAM_CURVE_KEY_TEXT + 1] = {};
    const char *publicKey = o->curveClientPublicKey;
    if (!publicKey) {
      if (zmq_curve_public(derived, o->curveClientSecretKey) != 0) return fail(KZ_STREAM_ERR_SECURITY);
      publicKey = derived;
    }
    rc |= zmq_setsockopt(s->socket, ZMQ_CURVE_SERVERKEY, o->curveServerPublicKey,
                         KZ_STREAM_CURVE_KEY_TEXT);
    rc |= zmq_setsockopt(s->socket, ZMQ_CURVE_PUBLICKEY, publicKey, KZ_STREAM_CURVE_KEY_TEXT);
    rc |= zmq_setsockopt(s->socket, ZMQ_CURVE_SECRETKEY, o->curveClientSecretKey,
                         KZ_STREAM_CURVE_KEY_TEXT);
  }
  if (rc != 0) return fail(KZ_STREAM_ERR_SECURITY);
  if (readsFrames) {
    s->reader = new (std::nothrow)
        FrameReader(s->socket, o->pattern == KZ_STREAM_PUB_SUB, o->maxBufferBytes,
                    o->maxBufferBytes * o->highWaterMark, s->counters.peersRejected);
    if (!s->reader) return fail(KZ_STREAM_ERR_NO_MEMORY);
  }
  if (!s->inproc) {
    static std::atomic<uint64_t> monitors{0};
    char address[64];
    std::snprintf(address, sizeof address, "inproc://kzmem32-stream-monitor-%llu",
                  static_cast<unsigned long long>(monitors.fetch_add(1)));
    const int events = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED |
                       ZMQ_EVENT_MONITOR_STOPPED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                       ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL;
    if (zmq_socket_monitor(s->socket, address, events) != 0) return fail(KZ_STREAM_ERR_NO_MEMORY);
    s->monitor = zmq_socket(s->context, ZMQ_PAIR);
    if (!s->monitor || zmq_connect(s->monitor, address) != 0) {
      if (s->monitor) zmq_close(s->monitor);
      s->monitor = nullptr;
      zmq_socket_monitor(s->socket, nullptr, 0);
      return fail(KZ_STREAM_ERR_NO_MEMORY);
    }
    s->monitorThread = std::thread(monitorLoop, s);
  }
  if (o->flags & KZ_STREAM_BIND) {
    if (zmq_bind(s->socket, endpoint) != 0) return fail(endpointStatusFromErrno());
    char bound[512];
    size_t size = sizeof bound;
    if (zmq_getsockopt(s->socket, ZMQ_LAST_ENDPOINT, bound, &size) == 0) s->endpoint = bound;
    else s->endpoint = endpoint;
  } else {
    if (zmq_connect(s->socket, endpoint) != 0) return fail(endpointStatusFromErrno());
    s->endpoint = endpoint;
  }
  if (sender) {
    if (kzDmCreateList(&s->custodyList, 0, "kzmem32-stream custody", nullptr) != DM_OK)
      return fail(KZ_STREAM_ERR_NO_MEMORY);
    std::random_device seed;
    s->streamId = (static_cast<uint64_t>(seed()) << 32) ^ seed() ^
                  static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  }
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().insert(s);
  }
  *out = s;
  return DM_OK;
}

DmStatus send(KzStream *s, BufferHandle buffer, ListHandle returnList, uint32_t timeoutMs) {
  ListHandle owner = nullptr;
  if (DmStatus st = kzDmGetListHandle(buffer, &owner); st != DM_OK) return st;
  uint32_t count = 0;
  if (DmStatus st = kzDmGetListCount(returnList, &count); st != DM_OK) return st;
  if (s->role != KZ_STREAM_SENDER || s->closing) return KZ_STREAM_ERR_WRONG_ROLE;
  const bool driverHeld = reinterpret_cast<uintptr_t>(owner) == DM_IN_DRIVER;
  if (owner != nullptr && !driverHeld) return DM_ERR_BUFFER_IN_USE;

  WireHeader h;
  void *data = nullptr;
  kzDmGetDataWidth(buffer, &h.dataWidth);
  if (!wireWidth(h.dataWidth)) return KZ_STREAM_ERR_WIDTH;
  kzDmGetDataBits(buffer, &h.dataBits);
  kzDmGetMaxSamples(buffer, &h.maxSamples);
  kzDmGetValidSamples(buffer, &h.validSamples);
  kzDmGetTimeDateStamp(buffer, &h.stamp);
  kzDmGetExtraBytes(buffer, &h.extra1, &h.extra2);
  kzDmGetBufferPtr(buffer, &data);
  // The interface's reader of the error code delivers it once and clears
  // it; sending must not consume it, so the field of the public record is
  // read as it stands.
  h.eCode = buffer->eCode;
  h.sampleBytes = static_cast<uint64_t>(h.validSamples) * h.dataWidth;
  h.streamId = s->streamId;
  h.sequence = s->nextSequence;
  uint8_t header[kHeaderBytes];
  encodeHeader(h, header);

  if (s->setTimeout(ZMQ_SNDTIMEO, timeoutMs) != 0) return KZ_STREAM_ERR_TRANSPORT;
  // The header part goes first and alone decides whether the buffer is
  // taken: once it is queued, the rest of the message cannot be refused.
  if (zmq_send(s->socket, header, kHeaderBytes, ZMQ_SNDMORE) < 0) {
    if (errno == EAGAIN) return KZ_STREAM_ERR_TIMEOUT;
    if (errno == EINTR) return KZ_STREAM_ERR_INTERRUPTED;
    return KZ_STREAM_ERR_TRANSPORT;
  }
  ++s->nextSequence;
  const auto bytes = static_cast<uint32_t>(h.sampleBytes);

  InFlightSlot *slot = nullptr;
  DmStatus queued;
  {
    std::lock_guard<std::mutex> lock(s->inFlightMutex);
    if (!s->spareSlots.empty()) {
      slot = s->spareSlots.back();
      s->spareSlots.pop_back();
    } else {
      slot = new (std::nothrow) InFlightSlot;
    }
    if (!slot) {
      queued = KZ_STREAM_ERR_NO_MEMORY;
    } else {
      queued = DM_OK;
      if (!driverHeld) {
        BufferHandle taken = nullptr;
        queued = kzDmPutBufferToList(s->custodyList, buffer);
        if (queued == DM_OK) drvDmGetBufferFromListForDriver(s->custodyList, &taken);
      }
      if (queued == DM_OK) {
        *slot = InFlightSlot{s, buffer, returnList, bytes, s->inFlight.size()};
        s->inFlight.push_back(slot);
        s->counters.inFlight.fetch_add(1, std::memory_order_relaxed);
        s->counters.inFlightBytes.fetch_add(bytes, std::memory_order_relaxed);
      } else {
        s->spareSlots.push_back(slot);
      }
    }
  }
  // Ends the message whose header has gone with a sample part of the wrong
  // length, which every receiver refuses as malformed.
  auto abandonMessage = [&] {
    const char filler = 0;
    zmq_send(s->socket, &filler, abandonedPartBytes(h.sampleBytes), ZMQ_DONTWAIT);
  };
  if (queued != DM_OK) {
    // Another party took the buffer's custody meanwhile (or no slot could
    // be had): the buffer stays where it is.
    abandonMessage();
    return queued;
  }
  zmq_msg_t part;
  if (zmq_msg_init_data(&part, bytes ? data : nullptr, bytes, onTransportDone, slot) != 0) {
    abandonMessage();
    s->transportDone(slot);
    return KZ_STREAM_ERR_NO_MEMORY;
  }
  if (zmq_msg_send(&part, s->socket, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&part);  // runs onTransportDone: the buffer goes back
    return KZ_STREAM_ERR_TRANSPORT;
  }
  s->counters.buffersSent.fetch_add(1, std::memory_order_relaxed);
  s->counters.bytesSent.fetch_add(bytes, std::memory_order_relaxed);
  return DM_OK;
}

// The parts of one received message: the first two kept, the rest counted.
struct ReceivedParts {
  zmq_msg_t header;
  zmq_msg_t samples;
  int count = 0;
  bool extra = false;
  ReceivedParts() {
    zmq_msg_init(&header);
    zmq_msg_init(&samples);
  }
  ~ReceivedParts() {
    zmq_msg_close(&header);
    zmq_msg_close(&samples);
  }
  ReceivedParts(const ReceivedParts &) = delete;
  ReceivedParts &operator=(const ReceivedParts &) = delete;
};

// Reads the whole of the message that is waiting, whatever it holds, so
// that a bad one never leaves parts behind for the next receive.
int readParts(void *socket, ReceivedParts &parts) {
  if (zmq_msg_recv(&parts.header, socket, 0) < 0) return -1;
  parts.count = 1;
  bool more = zmq_msg_more(&parts.header) != 0;
  if (more) {
    if (zmq_msg_recv(&parts.samples, socket, 0) < 0) return 0;
    parts.count = 2;
    more = zmq_msg_more(&parts.samples) != 0;
  }
  while (more) {
    zmq_msg_t rest;
    zmq_msg_init(&rest);
    if (zmq_msg_recv(&rest, socket, 0) < 0) more = false;
    else more = zmq_msg_more(&rest) != 0;
    zmq_msg_close(&rest);
    parts.extra = true;
  }
  return 0;
}

// Counts the message's place in its sender's sequence; returns the number
// of buffers of that sender missing just before it.
uint64_t trackSequence(KzStream *s, uint64_t streamId, uint64_t sequence) {
  const SequenceTracker::Verdict verdict = s->sequences.note(streamId, sequence);
  if (verdict.repeated) s->counters.repeated.fetch_add(1, std::memory_order_relaxed);
  const uint64_t lost = verdict.lostBefore + verdict.lostLater;
  if (lost) s->counters.lost.fetch_add(lost, std::memory_order_relaxed);
  return verdict.lostBefore;
}

DmStatus receive(KzStream *s, ListHandle emptyList, ListHandle filledList, uint32_t timeoutMs,
                 KzStreamReceived *received) {
  uint32_t count = 0;
  if (DmStatus st = kzDmGetListCount(emptyList, &count); st != DM_OK) return st;
  if (DmStatus st = kzDmGetListCount(filledList, &count); st != DM_OK) return st;
  if (s->role != KZ_STREAM_RECEIVER || s->closing) return KZ_STREAM_ERR_WRONG_ROLE;

  const auto start = Clock::now();
  BufferHandle b = nullptr;
  if (DmStatus st = kzDmWaitBufferFromList(emptyList, timeoutMs, &b); st != DM_OK) return st;
  if (!b) return KZ_STREAM_ERR_TIMEOUT;
  auto giveBack = [&](DmStatus st) {
    kzDmPutBufferToList(emptyList, b);
    return st;
  };

  uint32_t wait = timeoutMs;
  if (timeoutMs != DM_WAIT_FOREVER) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    wait = static_cast<uint32_t>(std::max<long long>(0, static_cast<long long>(timeoutMs) - spent));
  }
  // The wait is the socket's own receive timeout (set only when it
  // changes): a blocking receive wakes as soon as a message is there,
  // without a poll of its own in front.
  WireHeader h;
  DmStatus st = DM_OK;
  const void *samples = nullptr;
  ReceivedParts parts;
  if (s->reader) {
    JudgedMessage message;
    const int rc = s->reader->next(zmqTimeout(wait), &message);
    // A connection this side ended for breaking the protocol is made
    // again at once by a receiver that connects.
    if (s->reader->takeEndedConnections() && !(s->flags & KZ_STREAM_BIND)) {
      zmq_disconnect(s->socket, s->endpoint.c_str());
      zmq_connect(s->socket, s->endpoint.c_str());
    }
    if (rc < 0) {
      if (errno == EAGAIN) return giveBack(KZ_STREAM_ERR_TIMEOUT);
      return giveBack(errno == EINTR ? KZ_STREAM_ERR_INTERRUPTED : KZ_STREAM_ERR_TRANSPORT);
    }
    st = message.status;
    h = message.header;
    samples = message.samples;
  } else {
    if (s->setTimeout(ZMQ_RCVTIMEO, wait) != 0) return giveBack(KZ_STREAM_ERR_TRANSPORT);
    if (readParts(s->socket, parts) < 0) {
      if (errno == EAGAIN) return giveBack(KZ_STREAM_ERR_TIMEOUT);
      return giveBack(errno == EINTR ? KZ_STREAM_ERR_INTERRUPTED : KZ_STREAM_ERR_TRANSPORT);
    }
    st = decodeHeader(static_cast<const uint8_t *>(zmq_msg_data(&parts.header)),
                      zmq_msg_size(&parts.header), &h);
    if (st == DM_OK &&
        (parts.count != 2 || parts.extra || zmq_msg_size(&parts.samples) != h.sampleBytes))
      st = KZ_STREAM_ERR_MALFORMED;
    samples = zmq_msg_data(&parts.samples);
  }
  const uint64_t need = static_cast<uint64_t>(h.maxSamples) * h.dataWidth;
  if (st == DM_OK && need > s->maxBufferBytes) st = KZ_STREAM_ERR_TOO_LARGE;
  if (st != DM_OK) {
    auto &counter = st == KZ_STREAM_ERR_VERSION    ? s->counters.refusedVersion
                    : st == KZ_STREAM_ERR_TOO_LARGE ? s->counters.refusedTooLarge
                                                    : s->counters.refusedMalformed;
    counter.fetch_add(1, std::memory_order_relaxed);
    return giveBack(st);
  }

  uint32_t size = 0;
  kzDmGetBufferSize(b, &size);
  if (need > size) {
    if (!(s->flags & KZ_STREAM_ALLOW_RESIZE)) {
      s->counters.refusedTooLarge.fetch_add(1, std::memory_order_relaxed);
      return giveBack(KZ_STREAM_ERR_TOO_LARGE);
    }
    // The caller's extra flags are kept; the allocation flags are not,
    // since every byte that counts is written below.
    if (DmStatus r = kzDmReCallocBuffer(0, b->exFlags, h.maxSamples, h.dataWidth, &b); r != DM_OK) {
      s->counters.refusedTooLarge.fetch_add(1, std::memory_order_relaxed);
      return giveBack(r);
    }
  } else if (DmStatus r = kzDmSetDataWidth(b, h.dataWidth); r != DM_OK) {
    return giveBack(r);
  }
  void *data = nullptr;
  kzDmGetBufferPtr(b, &data);
  if (h.sampleBytes) std::memcpy(data, samples, h.sampleBytes);
  kzDmSetValidSamples(b, h.validSamples);
  drvDmSetDataBits(b, h.dataBits);
  kzDmSetExtraBytes(b, h.extra1, h.extra2);
  // The interface has no setter for a given stamp or error code (the
  // driver side stamps the current time, and codes come from the device):
  // the receiver holds the buffer and writes those two fields of the
  // public record itself.
  b->timeDateStamp = h.stamp;
  b->eCode = h.eCode;

  // The sequence is accounted for only once the buffer is delivered: one
  // that the filled list refuses is dropped, and the next buffer of its
  // sender counts it as lost.
  if (DmStatus r = kzDmPutBufferToList(filledList, b); r != DM_OK) return giveBack(r);
  const uint64_t lost = trackSequence(s, h.streamId, h.sequence);
  s->counters.buffersReceived.fetch_add(1, std::memory_order_relaxed);
  s->counters.bytesReceived.fetch_add(h.sampleBytes, std::memory_order_relaxed);
  if (received) *received = KzStreamReceived{b, h.streamId, h.sequence, lost};
  return DM_OK;
}

// ZeroMQ acts on what happened to a socket's connections (a receiver gone,
// its queued messages to be dropped) only when the socket is used; asking
// for its events is such a use.
DmStatus flush(KzStream *s, uint32_t timeoutMs) {
  if (s->role != KZ_STREAM_SENDER || s->closing) return KZ_STREAM_ERR_WRONG_ROLE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int events = 0;
    size_t size = sizeof events;
    zmq_getsockopt(s->socket, ZMQ_EVENTS, &events, &size);
    std::unique_lock<std::mutex> lock(s->inFlightMutex);
    if (s->inFlight.empty()) return DM_OK;
    const auto now = Clock::now();
    if (timeoutMs != DM_WAIT_FOREVER && now >= deadline) return KZ_STREAM_ERR_TIMEOUT;
    // Slices, so that the socket is looked at again while the time runs.
    auto slice = now + std::chrono::milliseconds(10);
    if (timeoutMs != DM_WAIT_FOREVER) slice = std::min(slice, deadline);
    s->inFlightDrained.wait_until(lock, slice, [&] { return s->inFlight.empty(); });
  }
}

DmStatus close(KzStream *s) {
  if (!s->closing) {
    s->closing = true;
    // Closing the socket hands its queued messages to the transport for up
    // to the linger time; terminating a context of the stream's own waits
    // for that and then drops what is left, running every free callback.
    releaseTransport(s);
  }
  std::unique_lock<std::mutex> lock(s->inFlightMutex);
  auto drained = [&] { return s->inFlight.empty(); };
  if (s->lingerMs == DM_WAIT_FOREVER) {
    s->inFlightDrained.wait(lock, drained);
  } else if (!s->inFlightDrained.wait_for(lock, std::chrono::milliseconds(s->lingerMs), drained)) {
    // Only an inproc peer that keeps its socket open and reads nothing can
    // hold a message this long.
    return KZ_STREAM_ERR_IN_FLIGHT;
  }
  lock.unlock();
  {
    std::lock_guard<std::mutex> registryLock(registryMutex());
    registry().erase(s);
  }
  destroy(s);
  return DM_OK;
}

template <class F>
DmStatus guarded(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return KZ_STREAM_ERR_NO_MEMORY;
  } catch (...) {
    return KZ_STREAM_ERR_TRANSPORT;
  }
}

}  // namespace
}  // namespace kzstream

extern "C" {

KZ_STREAM_API DmStatus kzStreamInitOptions(KzStreamOptions *options, uint32_t role,
                                           uint32_t pattern) {
  if (!options) return DM_ERR_BAD_ARGUMENT;
  if ((role != KZ_STREAM_SENDER && role != KZ_STREAM_RECEIVER) ||
      (pattern != KZ_STREAM_PUSH_PULL && pattern != KZ_STREAM_PUB_SUB))
    return KZ_STREAM_ERR_BAD_OPTION;
  *options = KzStreamOptions{};
  options->structSize = sizeof(KzStreamOptions);
  options->role = role;
  options->pattern = pattern;
  options->highWaterMark = 16;
  options->lingerMs = 2000;
  options->maxBufferBytes = 64u << 20;
  return DM_OK;
}

KZ_STREAM_API DmStatus kzStreamOpen(const char *endpoint, const KzStreamOptions *options,
                                    KzStream **stream) {
  if (!endpoint || !options || !stream) return DM_ERR_BAD_ARGUMENT;
  return kzstream::guarded([&] { return kzstream::open(endpoint, options, stream); });
}

KZ_STREAM_API DmStatus kzStreamSend(KzStream *stream, BufferHandle buffer, ListHandle returnList,
                                    uint32_t timeoutMs) {
  if (!kzstream::isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  return kzstream::guarded([&] { return kzstream::send(stream, buffer, returnList, timeoutMs); });
}

KZ_STREAM_API DmStatus kzStreamReceive(KzStream *stream, ListHandle emptyList,
                                       ListHandle filledList, uint32_t timeoutMs,
                                       KzStreamReceived *received) {
  if (!kzstream::isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  return kzstream::guarded(
      [&] { return kzstream::receive(stream, emptyList, filledList, timeoutMs, received); });
}

KZ_STREAM_API DmStatus kzStreamGetStats(KzStream *stream, KzStreamStats *stats) {
  if (!kzstream::isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  if (!stats) return DM_ERR_BAD_ARGUMENT;
  const auto &c = stream->counters;
  auto get = [](const std::atomic<uint64_t> &v) { return v.load(std::memory_order_relaxed); };
  *stats = KzStreamStats{get(c.buffersSent),      get(c.bytesSent),      get(c.buffersReceived),
                         get(c.bytesReceived),    get(c.inFlight),       get(c.inFlightBytes),
                         get(c.returned),         get(c.returnFailed),   get(c.refusedMalformed),
                         get(c.refusedVersion),   get(c.refusedTooLarge), get(c.lost),
                         get(c.repeated),         get(c.peersConnected), get(c.peersRejected),
                         get(c.peersLost)};
  return DM_OK;
}

KZ_STREAM_API DmStatus kzStreamGetEndpoint(KzStream *stream, char *text, uint32_t size) {
  if (!kzstream::isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  if (!text || size == 0) return DM_ERR_BAD_ARGUMENT;
  const size_t n = std::min<size_t>(stream->endpoint.size(), size - 1);
  std::memcpy(text, stream->endpoint.data(), n);
  text[n] = '\0';
  return DM_OK;
}

KZ_STREAM_API DmStatus kzStreamEnumInFlight(KzStream *stream, BufferEnumProc proc,
                                            uintptr_t userValue) {
  if (!kzstream::isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  if (!proc) return DM_OK;
  return kzstream::guarded([&]() -> DmStatus {
    std::lock_guard<std::mutex> lock(stream->inFlightMutex);
    for (InFlightSlot *slot : stream->inFlight)
      if (!proc(slot->buffer, userValue)) break;
    return DM_OK;
  });
}

KZ_STREAM_API DmStatus kzStreamFlush(KzStream *stream, uint32_t timeoutMs) {
  if (!kzstream::isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  return kzstream::guarded([&] { return kzstream::flush(stream, timeoutMs); });
}

KZ_STREAM_API DmStatus kzStreamClose(KzStream *stream) {
  if (!kzstream::isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  return kzstream::guarded([&] { return kzstream::close(stream); });
}

KZ_STREAM_API DmStatus kzStreamCurveKeyPair(char *publicKey, char *secretKey) {
  if (!publicKey || !secretKey) return DM_ERR_BAD_ARGUMENT;
  char pub[KZ_STREAM_CURVE_KEY_TEXT + 1];
  char sec[KZ_STREAM_CURVE_KEY_TEXT + 1];
  if (!zmq_has("curve") || zmq_curve_keypair(pub, sec) != 0) return KZ_STREAM_ERR_SECURITY;
  std::memcpy(publicKey, pub, sizeof pub);
  std::memcpy(secretKey, sec, sizeof sec);
  return DM_OK;
}

KZ_STREAM_API const char *kzStreamStatusText(DmStatus status) {
  switch (status) {
#define KZ_STREAM_TEXT_(name, number, meaning) \
  case number:                                 \
    return meaning;
    KZ_DM_STATUS_MAP(KZ_STREAM_TEXT_)
    KZ_STREAM_STATUS_MAP(KZ_STREAM_TEXT_)
#undef KZ_STREAM_TEXT_
    default:
      return "unknown status";
  }
}

KZ_STREAM_API const char *kzStreamVersion(void) { return "1.0.0"; }

}  // extern "C"
