// The state of one open stream (KzStream, opaque to callers) and the
// functions the stream's source files share. Nothing here leaves the
// library: its exports are the kzStream functions of kzmem32_stream.h.
//
// Threads: one thread at a time sends or receives (the caller's promise);
// the transport's I/O thread returns buffers through transportDone, which
// takes inFlightMutex; the monitor thread writes the connection counters;
// any thread reads the counters. Every counter is atomic and read relaxed:
// a count read while operations are in flight may be off by those.
#ifndef KZMEM32_STREAM_STREAM_STATE_H
#define KZMEM32_STREAM_STREAM_STATE_H

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_book.h"
#include "kzmem32_stream.h"
#include "sequence_tracker.h"

namespace kzstream {

class CurveAuthenticator;
class FrameReceiver;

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

// What a stream has done, as kzStreamGetStats reports it.
struct StreamCounters {
  std::atomic<uint64_t> buffersSent{0}, bytesSent{0}, buffersReceived{0}, bytesReceived{0},
      inFlight{0}, inFlightBytes{0}, returned{0}, returnFailed{0}, refusedMalformed{0},
      refusedVersion{0}, refusedTooLarge{0}, lost{0}, repeated{0}, peersConnected{0},
      peersRejected{0}, peersLost{0};
};

// The transport's timeout for a wait of ms (DM_WAIT_FOREVER: -1).
int zmqTimeout(uint32_t ms);

}  // namespace kzstream

struct KzStream {
  uint32_t role = 0;
  uint32_t pattern = 0;
  uint32_t flags = 0;
  uint32_t lingerMs = 0;
  uint64_t maxBufferBytes = 0;
  bool inproc = false;
  bool readsFrames = false;  // a plain tcp or ipc receiver (frame_receiver.h)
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
  std::vector<kzstream::InFlightSlot *> inFlight;
  std::vector<kzstream::InFlightSlot *> spareSlots;
  uint64_t nextSequence = 0;

  // Receiver: the sending streams seen lately (the receiving thread only),
  // and, on plain tcp and ipc, the thread that reads the peers' frames.
  kzstream::SequenceTracker sequences;
  kzstream::FrameReceiver *frames = nullptr;

  // Connection events, read by a thread of the stream's own.
  void *monitor = nullptr;
  std::thread monitorThread;
  kzstream::CurveAuthenticator *authenticator = nullptr;

  kzstream::StreamCounters counters;
  kzstream::ConnectionBook connections{counters.peersConnected, counters.peersLost};

  // Sets the socket's send or receive timeout, only when it changes.
  int setTimeout(int option, uint32_t ms);
};

namespace kzstream {

// The streams that are open (stream_registry.cpp): a handle is acted on
// only when it is one.
bool isOpen(const KzStream *stream);
void addOpenStream(const KzStream *stream);
void removeOpenStream(const KzStream *stream);

// The one context of every inproc stream (shared_context.cpp).
void *acquireSharedContext();
void releaseSharedContext();

// Starts the thread that counts the socket's connections
// (connection_monitor.cpp); false when the monitor cannot be set up.
bool startConnectionMonitor(KzStream *stream);
void stopConnectionMonitor(KzStream *stream);

// The checks of kzStreamOpen's options (stream_options.cpp).
DmStatus checkOptions(const char *endpoint, const KzStreamOptions *options);

// The stream's life (stream_open.cpp), its sending side (stream_send.cpp)
// and its receiving side (stream_receive.cpp), each called by its export
// with the stream checked.
DmStatus open(const char *endpoint, const KzStreamOptions *options, KzStream **out);
DmStatus close(KzStream *stream);
DmStatus send(KzStream *stream, BufferHandle buffer, ListHandle returnList, uint32_t timeoutMs);
DmStatus flush(KzStream *stream, uint32_t timeoutMs);
DmStatus receive(KzStream *stream, ListHandle emptyList, ListHandle filledList, uint32_t timeoutMs,
                 KzStreamReceived *received);

}  // namespace kzstream

#endif
