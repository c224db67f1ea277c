// A receiver's own reading of its peers' bytes, frame by frame, for plain
// tcp and ipc.
//
// The transport's message sockets keep a message's parts until its last
// one arrives, and bound only how many whole messages a peer queues and
// how long one part may be: a peer that sends a header and then parts
// without end, never a last one, makes its receiver keep all of them. So a
// plain receiver reads raw bytes (a ZMQ_STREAM socket, whose queue per
// connection holds a bounded number of chunks whether or not anyone reads)
// and speaks the peers' framing protocol itself: greeting, the NULL
// handshake, then frames. What it keeps of a message is judged as it
// comes: a first part longer than a header, a sample part other than the
// header says or beyond the bound, a third part, all refuse the message at
// once, and the rest of its bytes are read and forgotten. One frame above
// the bound therefore costs nothing and ends no connection.
//
// Kept at any time, per peer: one chunk of the transport, the greeting or
// one handshake command (both short), the first kHeaderKept bytes of a
// message's first part, and the samples of one message that has passed
// every check, never more than maxBufferBytes; for all peers together the
// samples held stay within a budget given at construction. A message that
// does not fit the budget now waits for room: the reader stops reading
// (the transport's queues fill, and the peers wait) until the caller gives
// memory back or the wait is cancelled. Only a message that could never
// fit is refused as too large: one whose room is held by other peers'
// unfinished messages, which cannot end while the reader waits.
#ifndef KZMEM32_STREAM_FRAME_READER_H
#define KZMEM32_STREAM_FRAME_READER_H

#include <zmq.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connection_book.h"
#include "kzmem32.h"
#include "wire_format.h"

namespace kzstream {

// One message as the reader judged it, with its samples when it was taken.
// The samples count against the reader's budget until given back with
// FrameReader::giveBack.
struct JudgedMessage {
  DmStatus status = DM_OK;  // DM_OK, or why it was refused
  WireHeader header;
  std::vector<uint8_t> samples;
};

// Where the reader reports the connections it ends (the transport reports
// nothing of them), and counts the peers it refuses.
struct PeerCounters {
  ConnectionBook &connections;
  std::atomic<uint64_t> &rejected;
};

class FrameReader {
 public:
  // socket: a ZMQ_STREAM socket; subscribe: the peers are publishers, and
  // each is asked for everything once its handshake is done.
  FrameReader(void *socket, bool subscribe, uint64_t maxBufferBytes, uint64_t samplesBudget,
              const PeerCounters &peers);
  ~FrameReader();
  FrameReader(const FrameReader &) = delete;
  FrameReader &operator=(const FrameReader &) = delete;

  // Waits up to timeoutMs (-1: without limit) for the next message of any
  // peer: 0 with *message written, or -1 with errno set by the transport
  // (EAGAIN when the time passed, ECANCELED when wake was written to or
  // cancel was called).
  int next(int timeoutMs, JudgedMessage *message);
  // A socket whose message ends a wait of next at once.
  void setWake(void *wake) { wake_ = wake; }
  // Gives a message's samples back; any thread. A few blocks are kept for
  // the next messages (still counted against the budget), the rest freed.
  void giveBack(JudgedMessage &message);
  // Ends a wait of next for room, and every later one; any thread.
  void cancel();

  // Connections this reader ended because their peer broke the protocol
  // or refused the handshake; read and cleared. A receiver that connects
  // connects again when it sees one.
  unsigned takeEndedConnections();

 private:
  struct Peer;
  Peer *peerFor(const std::string &id);
  int readChunk(int timeoutMs);
  int waitReadable(int timeoutMs);
  void noteConnection(const std::string &id, int descriptor);
  void admitPeer(const std::string &id, int descriptor);
  void forgetPeer(const std::string &id);
  bool consume(Peer &peer);
  bool takeGreeting(Peer &peer, const uint8_t *bytes, size_t available, size_t *used);
  bool takeFrameHead(Peer &peer, uint8_t byte);
  void startFrame(Peer &peer);
  void takeBody(Peer &peer, const uint8_t *bytes, size_t count);
  void endFrame(Peer &peer);
  void endHandshakeCommand(Peer &peer);
  void refuse(Peer &peer, DmStatus status);
  void endConnection(Peer &peer, bool refusedHandshake);
  void releaseSamples(Peer &peer);
  bool reserveSamples(Peer &peer);
  int waitForRoom(uint64_t seen, int timeoutMs);
  bool takeSpare(uint64_t bytes, std::vector<uint8_t> *block);
  void freeSpares();
  void sweepEndedPeers();

  void *socket_;
  bool subscribe_;
  uint64_t maxBufferBytes_;
  uint64_t samplesBudget_;
  void *wake_ = nullptr;
  // Sample memory of every peer and every message not given back yet.
  std::atomic<uint64_t> samplesHeld_{0};
  // Sample blocks given back, kept to be filled again rather than freed
  // and taken anew from the system page by page; counted in samplesHeld_.
  std::mutex sparesMutex_;
  std::vector<std::vector<uint8_t>> spares_;  // guarded by sparesMutex_
  // Counts the gives back, so that a reader waiting for room sees one
  // that came after its last try; signalled with roomGiven_.
  uint64_t givenBack_ = 0;  // guarded by sparesMutex_
  bool cancelled_ = false;  // guarded by sparesMutex_
  std::condition_variable roomGiven_;
  Peer *awaitingRoom_ = nullptr;  // the peer whose samples wait for room
  PeerCounters counters_;
  unsigned endedConnections_ = 0;
  std::map<std::string, Peer *> peers_;
  std::vector<std::string> endedIds_;  // closed here; their notice may follow
  JudgedMessage *out_ = nullptr;       // where a message judged now is written
  bool judged_ = false;                // one was, during this consume
};

}  // namespace kzstream

#endif
