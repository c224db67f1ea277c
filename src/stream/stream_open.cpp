// A stream's life: open makes its context, socket, security and monitor
// and binds or connects; close lets the transport deliver what is in
// flight and releases everything in the reverse order.
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <random>

#include "curve_auth.h"
#include "frame_receiver.h"
#include "stream_state.h"
#include "wire_format.h"

namespace kzstream {
namespace {

// Everything a failed open or a close releases, in the reverse order of
// the open. The transport's messages are all gone once the context is.
void releaseTransport(KzStream *stream) {
  // The frame receiver's thread uses the socket: it ends first, and the
  // transport's chunks it holds go with it.
  delete stream->frames;
  stream->frames = nullptr;
  stopConnectionMonitor(stream);
  if (stream->socket) zmq_close(stream->socket);
  stream->socket = nullptr;
  if (stream->authenticator) stream->authenticator->stop();
  if (stream->context) {
    if (stream->inproc)
      releaseSharedContext();
    else
      zmq_ctx_term(stream->context);
  }
  stream->context = nullptr;
  delete stream->authenticator;
  stream->authenticator = nullptr;
}

void destroy(KzStream *stream) {
  for (InFlightSlot *slot : stream->spareSlots) delete slot;
  if (stream->custodyList) kzDmFreeList(stream->custodyList);
  delete stream;
}

// A plain tcp or ipc receiver reads its peers' frames itself
// (frame_reader.h); CURVE needs the transport's own handshake, and an
// inproc peer is in the process.
bool readsFrames(const KzStream *stream, const KzStreamOptions *options) {
  const bool curve = options->curveServerSecretKey || options->curveServerPublicKey;
  return stream->role == KZ_STREAM_RECEIVER && !curve && !stream->inproc;
}

int socketType(const KzStream *stream, const KzStreamOptions *options) {
  if (readsFrames(stream, options)) return ZMQ_STREAM;
  const bool sender = stream->role == KZ_STREAM_SENDER;
  if (stream->pattern == KZ_STREAM_PUSH_PULL) return sender ? ZMQ_PUSH : ZMQ_PULL;
  return sender ? ZMQ_PUB : ZMQ_SUB;
}

// The queue, linger and size bound of the socket; false when the
// transport refuses one.
bool setQueueOptions(KzStream *stream, const KzStreamOptions *options, int type) {
  const bool sender = stream->role == KZ_STREAM_SENDER;
  const int highWaterMark = static_cast<int>(options->highWaterMark);
  const int linger = zmqTimeout(options->lingerMs);
  int result = zmq_setsockopt(stream->socket, sender ? ZMQ_SNDHWM : ZMQ_RCVHWM, &highWaterMark,
                              sizeof highWaterMark);
  result |= zmq_setsockopt(stream->socket, ZMQ_LINGER, &linger, sizeof linger);
  if (type == ZMQ_PULL || type == ZMQ_SUB) {
    // The transport's bound on one frame: a longer one is never read, and
    // its connection ends.
    const auto maxMessage =
        static_cast<int64_t>(std::max<uint64_t>(options->maxBufferBytes, kHeaderBytes));
    result |= zmq_setsockopt(stream->socket, ZMQ_MAXMSGSIZE, &maxMessage, sizeof maxMessage);
  }
  if (type == ZMQ_SUB) result |= zmq_setsockopt(stream->socket, ZMQ_SUBSCRIBE, "", 0);
  return result == 0;
}

DmStatus setCurveOptions(KzStream *stream, const KzStreamOptions *options) {
  void *socket = stream->socket;
  int result = 0;
  if (options->curveServerSecretKey) {
    const int on = 1;
    result |= zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &on, sizeof on);
    result |= zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, options->curveServerSecretKey,
                             KZ_STREAM_CURVE_KEY_TEXT);
    result |= zmq_setsockopt(socket, ZMQ_ZAP_DOMAIN, "kzmem32-stream", 14);
  } else if (options->curveServerPublicKey) {
    // A client's public key follows from its secret one when not given.
    char derived[KZ_STREAM_CURVE_KEY_TEXT + 1] = {};
    const char *publicKey = options->curveClientPublicKey;
    if (!publicKey) {
      if (zmq_curve_public(derived, options->curveClientSecretKey) != 0)
        return KZ_STREAM_ERR_SECURITY;
      publicKey = derived;
    }
    result |= zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, options->curveServerPublicKey,
                             KZ_STREAM_CURVE_KEY_TEXT);
    result |= zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, publicKey, KZ_STREAM_CURVE_KEY_TEXT);
    result |= zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, options->curveClientSecretKey,
                             KZ_STREAM_CURVE_KEY_TEXT);
  }
  if (result != 0) return KZ_STREAM_ERR_SECURITY;
  return DM_OK;
}

DmStatus endpointStatusFromErrno() {
  return errno == ENOMEM ? KZ_STREAM_ERR_NO_MEMORY : KZ_STREAM_ERR_ENDPOINT;
}

// Binds or connects; a bound endpoint is read back with a picked port.
DmStatus attachEndpoint(KzStream *stream, const char *endpoint) {
  if (!(stream->flags & KZ_STREAM_BIND)) {
    if (zmq_connect(stream->socket, endpoint) != 0) return endpointStatusFromErrno();
    stream->endpoint = endpoint;
    return DM_OK;
  }
  if (zmq_bind(stream->socket, endpoint) != 0) return endpointStatusFromErrno();
  char bound[512];
  size_t size = sizeof bound;
  if (zmq_getsockopt(stream->socket, ZMQ_LAST_ENDPOINT, bound, &size) == 0)
    stream->endpoint = bound;
  else
    stream->endpoint = endpoint;
  return DM_OK;
}

// The socket and what serves it: the ZAP handler of a CURVE server and
// the monitor of a tcp or ipc stream.
DmStatus setUpTransport(KzStream *stream, const KzStreamOptions *options) {
  if (options->curveServerSecretKey) {
    stream->authenticator = new (std::nothrow)
        CurveAuthenticator(stream->context, options->curveAllowedClients,
                           options->curveAllowedClientCount, &stream->counters.peersRejected);
    if (!stream->authenticator || !stream->authenticator->start()) return KZ_STREAM_ERR_NO_MEMORY;
  }
  const int type = socketType(stream, options);
  stream->readsFrames = type == ZMQ_STREAM;  // before the monitor's thread reads it
  stream->socket = zmq_socket(stream->context, type);
  if (!stream->socket) return KZ_STREAM_ERR_NO_MEMORY;
  if (!setQueueOptions(stream, options, type)) return KZ_STREAM_ERR_SECURITY;
  if (DmStatus status = setCurveOptions(stream, options); status != DM_OK) return status;
  if (!stream->inproc && !startConnectionMonitor(stream)) return KZ_STREAM_ERR_NO_MEMORY;
  return DM_OK;
}

// A sender's private list for taking custody, and its random identity.
DmStatus setUpSender(KzStream *stream) {
  if (kzDmCreateList(&stream->custodyList, 0, "kzmem32-stream custody", nullptr) != DM_OK)
    return KZ_STREAM_ERR_NO_MEMORY;
  std::random_device seed;
  stream->streamId = (static_cast<uint64_t>(seed()) << 32) ^ seed() ^
                     static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  return DM_OK;
}

// A plain receiver's reading thread, started once the socket is bound or
// connected: from then on the socket is the thread's.
DmStatus startFrameReceiver(KzStream *stream, const KzStreamOptions *options) {
  FrameReceiver::Setup setup;
  setup.context = stream->context;
  setup.socket = stream->socket;
  setup.subscribe = stream->pattern == KZ_STREAM_PUB_SUB;
  setup.connects = !(stream->flags & KZ_STREAM_BIND);
  setup.endpoint = stream->endpoint;
  setup.maxBufferBytes = options->maxBufferBytes;
  // The samples held for all peers together, queued or being read:
  // highWaterMark times the bound, both below 2^32, so the product fits.
  setup.samplesBudget = options->maxBufferBytes * options->highWaterMark;
  setup.queueLimit = options->highWaterMark;
  StreamCounters &counters = stream->counters;
  const PeerCounters peers{stream->connections, counters.peersRejected};
  stream->frames = new (std::nothrow) FrameReceiver(setup, peers);
  if (!stream->frames || !stream->frames->start()) return KZ_STREAM_ERR_NO_MEMORY;
  return DM_OK;
}

DmStatus setUp(KzStream *stream, const char *endpoint, const KzStreamOptions *options) {
  if (DmStatus status = setUpTransport(stream, options); status != DM_OK) return status;
  if (DmStatus status = attachEndpoint(stream, endpoint); status != DM_OK) return status;
  if (stream->role == KZ_STREAM_SENDER) return setUpSender(stream);
  if (readsFrames(stream, options)) return startFrameReceiver(stream, options);
  return DM_OK;
}

}  // namespace

DmStatus open(const char *endpoint, const KzStreamOptions *options, KzStream **out) {
  if (DmStatus status = checkOptions(endpoint, options); status != DM_OK) return status;
  auto *stream = new (std::nothrow) KzStream;
  if (!stream) return KZ_STREAM_ERR_NO_MEMORY;
  stream->role = options->role;
  stream->pattern = options->pattern;
  stream->flags = options->flags;
  stream->lingerMs = options->lingerMs;
  stream->maxBufferBytes = options->maxBufferBytes;
  stream->inproc = std::strncmp(endpoint, "inproc://", 9) == 0;
  stream->context = stream->inproc ? acquireSharedContext() : zmq_ctx_new();
  if (!stream->context) {
    destroy(stream);
    return KZ_STREAM_ERR_NO_MEMORY;
  }
  if (DmStatus status = setUp(stream, endpoint, options); status != DM_OK) {
    releaseTransport(stream);
    destroy(stream);
    return status;
  }
  addOpenStream(stream);
  *out = stream;
  return DM_OK;
}

DmStatus close(KzStream *stream) {
  if (!stream->closing) {
    stream->closing = true;
    // Closing the socket hands its queued messages to the transport for up
    // to the linger time; terminating a context of the stream's own waits
    // for that and then drops what is left, running every free callback.
    releaseTransport(stream);
  }
  std::unique_lock<std::mutex> lock(stream->inFlightMutex);
  auto drained = [&] { return stream->inFlight.empty(); };
  if (stream->lingerMs == DM_WAIT_FOREVER) {
    stream->inFlightDrained.wait(lock, drained);
  } else if (!stream->inFlightDrained.wait_for(lock, std::chrono::milliseconds(stream->lingerMs),
                                               drained)) {
    // Only an inproc peer that keeps its socket open and reads nothing can
    // hold a message this long.
    return KZ_STREAM_ERR_IN_FLIGHT;
  }
  lock.unlock();
  removeOpenStream(stream);
  destroy(stream);
  return DM_OK;
}

}  // namespace kzstream
