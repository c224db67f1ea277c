#include "frame_reader.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kzmem32_stream.h"

namespace kzstream {
namespace {

// The greeting of the framing protocol, version 3.0, NULL mechanism: a
// signature, the version, the mechanism's name padded to 20 bytes, the
// server flag and filler. Version 3.0 rather than 3.1, so that a peer
// takes a subscription as a message, the one form this reader sends.
constexpr size_t kGreetingBytes = 64;
constexpr size_t kMechanismAt = 12;
constexpr uint8_t kFlagMore = 0x01;
constexpr uint8_t kFlagLong = 0x02;
constexpr uint8_t kFlagCommand = 0x04;
// Handshake commands longer than this are refused: the READY of a
// publisher or a pusher carries a few properties only.
constexpr size_t kLongestCommand = 1024;
// A message's first part is kept up to this length: enough to tell a
// header of another version from garbage; a longer one is refused anyway.
constexpr size_t kHeaderKept = kHeaderBytes + 8;
// Sample blocks kept for reuse: one being filled by the reader while the
// caller copies out of another is the steady state.
constexpr size_t kSpareBlocks = 2;

std::array<uint8_t, kGreetingBytes> ourGreeting() {
  std::array<uint8_t, kGreetingBytes> greeting{};
  greeting[0] = 0xFF;
  greeting[9] = 0x7F;
  greeting[10] = 3;  // major version
  greeting[11] = 0;  // minor version
  std::memcpy(&greeting[kMechanismAt], "NULL", 4);
  return greeting;
}

// A command frame: flags, a one-byte size, a name, then properties, each
// a one-byte name length, the name, a four-byte big-endian value length
// and the value.
std::string readyCommand(const char *socketType) {
  std::string body;
  body += static_cast<char>(5);
  body += "READY";
  body += static_cast<char>(11);
  body += "Socket-Type";
  const size_t typeBytes = std::strlen(socketType);
  body += std::string(3, '\0');
  body += static_cast<char>(typeBytes);
  body += socketType;
  std::string frame;
  frame += static_cast<char>(kFlagCommand);
  frame += static_cast<char>(body.size());
  return frame + body;
}

// The value of property name in a READY command's properties, or null.
bool findProperty(const uint8_t *at, size_t bytes, const char *name, std::string *value) {
  const size_t nameBytes = std::strlen(name);
  while (bytes > 0) {
    const size_t keyBytes = at[0];
    if (bytes < 1 + keyBytes + 4) return false;
    const uint8_t *lengthAt = at + 1 + keyBytes;
    const uint32_t valueBytes = (uint32_t{lengthAt[0]} << 24) | (uint32_t{lengthAt[1]} << 16) |
                                (uint32_t{lengthAt[2]} << 8) | uint32_t{lengthAt[3]};
    const size_t entryBytes = 1 + keyBytes + 4 + static_cast<size_t>(valueBytes);
    if (valueBytes > bytes || entryBytes > bytes) return false;
    if (keyBytes == nameBytes &&
        strncasecmp(reinterpret_cast<const char *>(at + 1), name, nameBytes) == 0) {
      value->assign(reinterpret_cast<const char *>(lengthAt + 4), valueBytes);
      return true;
    }
    at += entryBytes;
    bytes -= entryBytes;
  }
  return false;
}

}  // namespace

struct FrameReader::Peer {
  std::string id;
  int descriptor = -1;  // the connection's, as the transport's events name it
  enum class Stage { Greeting, Handshake, Messages } stage = Stage::Greeting;
  bool ended = false;  // closed here, to be forgotten after this consume
  std::array<uint8_t, kGreetingBytes> greeting{};
  size_t greetingBytes = 0;

  // The frame being read: its flags byte, then a size of one or eight
  // bytes, then its body.
  enum class Step { Flags, Size, Body } step = Step::Flags;
  uint8_t flags = 0;
  std::array<uint8_t, 8> sizeBytes{};
  size_t sizeRead = 0;
  size_t sizeNeeded = 0;
  uint64_t bodyBytes = 0;
  uint64_t bodyRead = 0;
  std::vector<uint8_t> command;  // a handshake command's body

  // The message being read.
  unsigned part = 0;
  std::array<uint8_t, kHeaderKept> header{};
  size_t headerKept = 0;
  WireHeader decoded;
  DmStatus verdict = DM_OK;  // not DM_OK: refused, its rest is skipped
  std::vector<uint8_t> samples;

  // The transport's chunk being consumed.
  zmq_msg_t chunk;
  bool holdsChunk = false;
  size_t chunkAt = 0;
};

FrameReader::FrameReader(void *socket, bool subscribe, uint64_t maxBufferBytes,
                         uint64_t samplesBudget, const PeerCounters &peers)
    : socket_(socket),
      subscribe_(subscribe),
      maxBufferBytes_(maxBufferBytes),
      samplesBudget_(samplesBudget),
      counters_(peers) {}

FrameReader::~FrameReader() {
  for (auto &entry : peers_) {
    if (entry.second->holdsChunk) zmq_msg_close(&entry.second->chunk);
    delete entry.second;
  }
}

unsigned FrameReader::takeEndedConnections() {
  const unsigned ended = endedConnections_;
  endedConnections_ = 0;
  return ended;
}

void FrameReader::giveBack(JudgedMessage &message) {
  std::vector<uint8_t> freed;
  {
    std::lock_guard<std::mutex> lock(sparesMutex_);
    if (message.samples.capacity() > 0 && spares_.size() < kSpareBlocks) {
      message.samples.clear();
      spares_.push_back(std::move(message.samples));
      message.samples = std::vector<uint8_t>();
    } else {
      samplesHeld_.fetch_sub(message.samples.capacity(), std::memory_order_relaxed);
      freed.swap(message.samples);
    }
    ++givenBack_;
  }
  roomGiven_.notify_all();
}

void FrameReader::cancel() {
  {
    std::lock_guard<std::mutex> lock(sparesMutex_);
    cancelled_ = true;
  }
  roomGiven_.notify_all();
}

// Waits until something was given back after seen, or the wait is
// cancelled: 0, or -1 with errno EAGAIN (the time passed) or ECANCELED.
int FrameReader::waitForRoom(uint64_t seen, int timeoutMs) {
  std::unique_lock<std::mutex> lock(sparesMutex_);
  auto ready = [&] { return cancelled_ || givenBack_ != seen; };
  bool given = true;
  if (timeoutMs < 0)
    roomGiven_.wait(lock, ready);
  else
    given = roomGiven_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  if (cancelled_) {
    errno = ECANCELED;
    return -1;
  }
  if (!given) {
    errno = EAGAIN;
    return -1;
  }
  return 0;
}

// A kept block of at least bytes into *block, which must be empty.
bool FrameReader::takeSpare(uint64_t bytes, std::vector<uint8_t> *block) {
  std::lock_guard<std::mutex> lock(sparesMutex_);
  for (auto it = spares_.begin(); it != spares_.end(); ++it) {
    if (it->capacity() >= bytes) {
      block->swap(*it);
      spares_.erase(it);
      return true;
    }
  }
  return false;
}

void FrameReader::freeSpares() {
  std::vector<std::vector<uint8_t>> freed;
  {
    std::lock_guard<std::mutex> lock(sparesMutex_);
    freed.swap(spares_);
  }
  for (const auto &block : freed)
    samplesHeld_.fetch_sub(block.capacity(), std::memory_order_relaxed);
}

int FrameReader::next(int timeoutMs, JudgedMessage *message) {
  out_ = message;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(sparesMutex_);
      if (cancelled_) {
        errno = ECANCELED;
        return -1;
      }
      seen = givenBack_;  // before the try, so that no give back is missed
    }
    // A message waiting for room is tried again first; it holds the one
    // chunk there is, so nothing else is read until it has room.
    if (awaitingRoom_) {
      Peer &peer = *awaitingRoom_;
      judged_ = false;
      if (reserveSamples(peer)) {
        awaitingRoom_ = nullptr;
        if (judged_) return 0;  // refused after all; its rest is skipped
        if (peer.holdsChunk && consume(peer)) {
          sweepEndedPeers();
          return 0;
        }
      }
    }
    // What the transport already gave is consumed before more is asked for.
    if (!awaitingRoom_) {
      for (auto &entry : peers_) {
        Peer &peer = *entry.second;
        if (peer.holdsChunk && !peer.ended && consume(peer)) {
          sweepEndedPeers();
          return 0;
        }
        if (awaitingRoom_) break;
      }
    }
    sweepEndedPeers();
    int wait = timeoutMs;
    if (timeoutMs > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<long long>(0, left.count()));
    }
    // Waiting for room, the reader reads nothing: the transport's queue of
    // each connection fills to its bound, and the peers wait.
    if (awaitingRoom_ ? waitForRoom(seen, wait) < 0 : readChunk(wait) < 0) return -1;
  }
}

// Waits for the socket or the wake socket: 0 when the socket has a chunk,
// -1 with errno EAGAIN (the time passed), ECANCELED (woken) or the
// transport's.
int FrameReader::waitReadable(int timeoutMs) {
  zmq_pollitem_t items[2] = {{socket_, 0, ZMQ_POLLIN, 0}, {wake_, 0, ZMQ_POLLIN, 0}};
  const int ready = zmq_poll(items, wake_ ? 2 : 1, timeoutMs);
  if (ready < 0) return -1;
  if (wake_ && (items[1].revents & ZMQ_POLLIN)) {
    errno = ECANCELED;
    return -1;
  }
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  return 0;
}

// Reads one chunk: a peer's identity, then bytes of it, or no bytes when
// the peer has just connected or gone. A chunk already there is read
// without touching the socket's timeout.
int FrameReader::readChunk(int timeoutMs) {
  zmq_msg_t id;
  zmq_msg_init(&id);
  int rc = zmq_msg_recv(&id, socket_, ZMQ_DONTWAIT);
  // Caught up: sleep until the next chunk. The transport hands a
  // connection's bytes over in chunks of 8 KiB, so a large message costs a
  // wake-up for nearly every one; spinning or yielding here instead would
  // take the processor from the transport's thread on a busy machine, and
  // from lower-priority threads under a real-time one.
  if (rc < 0 && errno == EAGAIN && timeoutMs != 0) {
    if (waitReadable(timeoutMs) < 0) {
      const int error = errno;
      zmq_msg_close(&id);
      errno = error;
      return -1;
    }
    rc = zmq_msg_recv(&id, socket_, ZMQ_DONTWAIT);
  }
  if (rc < 0) {
    const int error = errno;
    zmq_msg_close(&id);
    errno = error;
    return -1;
  }
  const std::string peerId(static_cast<const char *>(zmq_msg_data(&id)), zmq_msg_size(&id));
  zmq_msg_close(&id);
  zmq_msg_t bytes;
  zmq_msg_init(&bytes);
  // The bytes are the identity's second part: there as soon as it is.
  if (zmq_msg_recv(&bytes, socket_, 0) < 0) {
    const int error = errno;
    zmq_msg_close(&bytes);
    errno = error;
    return -1;
  }
  if (zmq_msg_size(&bytes) == 0) {
    // The connection's descriptor, for telling the monitor of its end.
    const int descriptor = zmq_msg_get(&bytes, ZMQ_SRCFD);
    zmq_msg_close(&bytes);
    noteConnection(peerId, descriptor);
    return 0;
  }
  auto found = peers_.find(peerId);
  if (found == peers_.end()) {
    zmq_msg_close(&bytes);  // of a connection closed here: forgotten
    return 0;
  }
  Peer &peer = *found->second;
  zmq_msg_init(&peer.chunk);
  zmq_msg_move(&peer.chunk, &bytes);
  zmq_msg_close(&bytes);
  peer.holdsChunk = true;
  peer.chunkAt = 0;
  return 0;
}

// No bytes: the peer has just connected, or has gone.
void FrameReader::noteConnection(const std::string &id, int descriptor) {
  auto ended = std::find(endedIds_.begin(), endedIds_.end(), id);
  if (ended != endedIds_.end())
    endedIds_.erase(ended);  // the notice of our own close
  else if (peers_.count(id))
    forgetPeer(id);
  else
    admitPeer(id, descriptor);
}

// A new connection: this side's greeting and READY go at once, without
// waiting for the peer's, as the protocol allows.
void FrameReader::admitPeer(const std::string &id, int descriptor) {
  auto *peer = new Peer;
  peer->id = id;
  peer->descriptor = descriptor;
  peers_[id] = peer;
  std::string hello(reinterpret_cast<const char *>(ourGreeting().data()), kGreetingBytes);
  hello += readyCommand(subscribe_ ? "SUB" : "PULL");
  zmq_send(socket_, id.data(), id.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
  zmq_send(socket_, hello.data(), hello.size(), ZMQ_DONTWAIT);
}

// A connection that has gone: what it had sent of a message goes with it.
void FrameReader::forgetPeer(const std::string &id) {
  auto found = peers_.find(id);
  Peer *peer = found->second;
  if (awaitingRoom_ == peer) awaitingRoom_ = nullptr;
  releaseSamples(*peer);
  if (peer->holdsChunk) zmq_msg_close(&peer->chunk);
  peers_.erase(found);
  delete peer;
}

void FrameReader::sweepEndedPeers() {
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer *peer = it->second;
    ++it;
    if (peer->ended) forgetPeer(peer->id);
  }
}

// Consumes the peer's chunk until it is used up or a message has been
// judged (written to *out_): true then, with the rest kept for later.
bool FrameReader::consume(Peer &peer) {
  judged_ = false;
  const auto *bytes = static_cast<const uint8_t *>(zmq_msg_data(&peer.chunk));
  const size_t size = zmq_msg_size(&peer.chunk);
  while (peer.chunkAt < size && !peer.ended && !judged_ && awaitingRoom_ != &peer) {
    const uint8_t *at = bytes + peer.chunkAt;
    const size_t available = size - peer.chunkAt;
    if (peer.stage == Peer::Stage::Greeting) {
      size_t used = 0;
      if (!takeGreeting(peer, at, available, &used)) endConnection(peer, true);
      peer.chunkAt += used;
    } else if (peer.step != Peer::Step::Body) {
      if (!takeFrameHead(peer, *at)) endConnection(peer, peer.stage == Peer::Stage::Handshake);
      peer.chunkAt += 1;
    } else {
      const size_t count =
          static_cast<size_t>(std::min<uint64_t>(available, peer.bodyBytes - peer.bodyRead));
      takeBody(peer, at, count);
      peer.bodyRead += count;
      peer.chunkAt += count;
      if (peer.bodyRead == peer.bodyBytes) endFrame(peer);
    }
  }
  if (peer.chunkAt >= size || peer.ended) {
    zmq_msg_close(&peer.chunk);
    peer.holdsChunk = false;
  }
  return judged_;
}

bool FrameReader::takeGreeting(Peer &peer, const uint8_t *bytes, size_t available, size_t *used) {
  const size_t count = std::min(available, kGreetingBytes - peer.greetingBytes);
  std::memcpy(&peer.greeting[peer.greetingBytes], bytes, count);
  peer.greetingBytes += count;
  *used = count;
  if (peer.greetingBytes < kGreetingBytes) return true;
  const auto &greeting = peer.greeting;
  char mechanism[20] = {'N', 'U', 'L', 'L'};
  if (greeting[0] != 0xFF || (greeting[9] & 0x01) == 0 || greeting[10] < 3 ||
      std::memcmp(&greeting[kMechanismAt], mechanism, sizeof mechanism) != 0)
    return false;
  peer.stage = Peer::Stage::Handshake;
  return true;
}

// One byte of a frame's flags or size; false when the frame breaks the
// protocol.
bool FrameReader::takeFrameHead(Peer &peer, uint8_t byte) {
  if (peer.step == Peer::Step::Flags) {
    if ((byte & ~(kFlagMore | kFlagLong | kFlagCommand)) != 0) return false;
    if ((byte & kFlagCommand) && (byte & kFlagMore)) return false;
    if (peer.stage == Peer::Stage::Handshake && !(byte & kFlagCommand)) return false;
    peer.flags = byte;
    peer.sizeRead = 0;
    peer.sizeNeeded = (byte & kFlagLong) ? 8 : 1;
    peer.step = Peer::Step::Size;
    return true;
  }
  peer.sizeBytes[peer.sizeRead++] = byte;
  if (peer.sizeRead < peer.sizeNeeded) return true;
  uint64_t bodyBytes = 0;
  for (size_t i = 0; i < peer.sizeNeeded; ++i) bodyBytes = (bodyBytes << 8) | peer.sizeBytes[i];
  if (peer.stage == Peer::Stage::Handshake && bodyBytes > kLongestCommand) return false;
  peer.bodyBytes = bodyBytes;
  peer.bodyRead = 0;
  peer.step = Peer::Step::Body;
  startFrame(peer);
  if (bodyBytes == 0) endFrame(peer);
  return true;
}

void FrameReader::startFrame(Peer &peer) {
  if (peer.flags & kFlagCommand) {
    peer.command.clear();
    return;
  }
  if (peer.part == 0) {
    peer.headerKept = 0;
    peer.verdict = DM_OK;
  } else if (peer.verdict != DM_OK) {
    // Refused already: the rest is skipped.
  } else if (peer.part > 1 || peer.bodyBytes != peer.decoded.sampleBytes) {
    // The format has two parts, and the second is as long as the header says.
    refuse(peer, KZ_STREAM_ERR_MALFORMED);
  } else if (!reserveSamples(peer)) {
    awaitingRoom_ = &peer;  // its body is read once there is room
  }
}

// Reserves room for the sample part about to be read, within the bound
// (the header's capacity was checked against it) and within the budget of
// all peers; the memory is taken by the system only as the samples arrive.
// True when done, or the message refused; false when the message must
// wait for room that the caller will give back.
bool FrameReader::reserveSamples(Peer &peer) {
  const size_t capacityBefore = peer.samples.capacity();
  const uint64_t wanted = peer.bodyBytes;
  if (wanted > capacityBefore) {
    std::vector<uint8_t> spare;
    if (takeSpare(wanted, &spare)) {
      // Counted already, as kept; the peer's smaller block goes.
      releaseSamples(peer);
      peer.samples.swap(spare);
      peer.samples.clear();
      return true;
    }
    uint64_t held = samplesHeld_.load(std::memory_order_relaxed);
    if (held - capacityBefore + wanted > samplesBudget_) {
      // Kept blocks too small for this one give way to it first.
      freeSpares();
      held = samplesHeld_.load(std::memory_order_relaxed);
    }
    if (held - capacityBefore + wanted > samplesBudget_) {
      // The room taken by queued messages and the caller's comes back as
      // the caller takes them; the room of other peers' unfinished
      // messages does not, since they are not read while this one waits.
      uint64_t unfinished = 0;
      for (const auto &entry : peers_)
        if (entry.second != &peer) unfinished += entry.second->samples.capacity();
      if (unfinished + wanted > samplesBudget_) {
        releaseSamples(peer);
        refuse(peer, KZ_STREAM_ERR_TOO_LARGE);
        return true;
      }
      return false;
    }
    peer.samples.reserve(static_cast<size_t>(wanted));
    samplesHeld_.fetch_add(peer.samples.capacity() - capacityBefore, std::memory_order_relaxed);
  }
  peer.samples.clear();
  return true;
}

void FrameReader::takeBody(Peer &peer, const uint8_t *bytes, size_t count) {
  if (peer.flags & kFlagCommand) {
    // Handshake commands are kept (and bounded); later ones are skipped.
    if (peer.stage == Peer::Stage::Handshake)
      peer.command.insert(peer.command.end(), bytes, bytes + count);
    return;
  }
  if (peer.part == 0) {
    const size_t keep = std::min(count, kHeaderKept - std::min(kHeaderKept, peer.headerKept));
    std::memcpy(&peer.header[peer.headerKept], bytes, keep);
    peer.headerKept += keep;
  } else if (peer.part == 1 && peer.verdict == DM_OK) {
    peer.samples.insert(peer.samples.end(), bytes, bytes + count);
  }
}

void FrameReader::endFrame(Peer &peer) {
  peer.step = Peer::Step::Flags;
  if (peer.flags & kFlagCommand) {
    if (peer.stage == Peer::Stage::Handshake) endHandshakeCommand(peer);
    return;
  }
  const bool more = (peer.flags & kFlagMore) != 0;
  if (peer.part == 0) {
    // A first part longer than kept is judged by what was kept: its magic
    // and version, then its length, which is wrong.
    WireHeader header;
    DmStatus status = decodeHeader(peer.header.data(), peer.headerKept, &header);
    if (status == DM_OK &&
        static_cast<uint64_t>(header.maxSamples) * header.dataWidth > maxBufferBytes_)
      status = KZ_STREAM_ERR_TOO_LARGE;
    if (status == DM_OK && !more) status = KZ_STREAM_ERR_MALFORMED;  // no sample part
    if (status != DM_OK)
      refuse(peer, status);
    else
      peer.decoded = header;
  }
  if (more) {
    ++peer.part;
    return;
  }
  if (peer.verdict == DM_OK) {
    // The samples go with the message, and count against the budget
    // until given back.
    out_->status = DM_OK;
    out_->header = peer.decoded;
    out_->samples = std::move(peer.samples);
    peer.samples = std::vector<uint8_t>();
    judged_ = true;
  }
  peer.part = 0;
  peer.verdict = DM_OK;
}

void FrameReader::endHandshakeCommand(Peer &peer) {
  const std::vector<uint8_t> &body = peer.command;
  const bool ready = body.size() >= 6 && body[0] == 5 && std::memcmp(&body[1], "READY", 5) == 0;
  std::string type;
  const bool typed = ready && findProperty(body.data() + 6, body.size() - 6, "Socket-Type", &type);
  const bool fits = subscribe_ ? (type == "PUB" || type == "XPUB") : type == "PUSH";
  if (!typed || !fits) {
    endConnection(peer, true);
    return;
  }
  peer.stage = Peer::Stage::Messages;
  std::vector<uint8_t>().swap(peer.command);
  if (subscribe_) {
    // Everything: a message of one byte, 1, the subscription of version 3.0.
    const uint8_t subscription[3] = {0, 1, 1};
    zmq_send(socket_, peer.id.data(), peer.id.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
    zmq_send(socket_, subscription, sizeof subscription, ZMQ_DONTWAIT);
  }
}

// Refuses the message being read, once: the caller learns of it now, and
// the rest of the message is read and forgotten.
void FrameReader::refuse(Peer &peer, DmStatus status) {
  if (peer.verdict != DM_OK) return;
  peer.verdict = status;
  releaseSamples(peer);
  out_->status = status;
  judged_ = true;
}

void FrameReader::endConnection(Peer &peer, bool refusedHandshake) {
  // Counted before the close goes out, so that a peer that sees its
  // connection end finds it counted.
  if (refusedHandshake) counters_.rejected.fetch_add(1, std::memory_order_relaxed);
  if (peer.descriptor >= 0) counters_.connections.endedHere(static_cast<uint32_t>(peer.descriptor));
  zmq_send(socket_, peer.id.data(), peer.id.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
  zmq_send(socket_, "", 0, ZMQ_DONTWAIT);
  // A notice of the close may follow; a few are remembered to tell it
  // from a new connection.
  if (endedIds_.size() >= 64) endedIds_.erase(endedIds_.begin());
  endedIds_.push_back(peer.id);
  peer.ended = true;
  ++endedConnections_;
}

void FrameReader::releaseSamples(Peer &peer) {
  samplesHeld_.fetch_sub(peer.samples.capacity(), std::memory_order_relaxed);
  std::vector<uint8_t>().swap(peer.samples);
}

}  // namespace kzstream
