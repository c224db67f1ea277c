// The sending side: a buffer goes out without a copy of its samples, held
// in driver custody while the transport has them, and is appended to its
// return list once the transport is done with its memory.
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "stream_state.h"
#include "wire_format.h"

namespace kzstream {
namespace {

// Called by the transport, on its own thread or on the receiving thread
// of an inproc peer, once it no longer needs the slot's samples.
void transportDone(InFlightSlot *slot) {
  KzStream *stream = slot->stream;
  StreamCounters &counters = stream->counters;
  std::lock_guard<std::mutex> lock(stream->inFlightMutex);
  InFlightSlot *last = stream->inFlight.back();
  stream->inFlight[slot->index] = last;
  last->index = slot->index;
  stream->inFlight.pop_back();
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
  stream->spareSlots.push_back(slot);
  // Under the lock: once close sees none in flight the stream may go.
  if (stream->inFlight.empty()) stream->inFlightDrained.notify_all();
}

void onTransportDone(void *, void *hint) { transportDone(static_cast<InFlightSlot *>(hint)); }

// The header of buffer as it stands, numbered next in the stream. The
// caller has checked the handle: the facts are read from its public record
// in one go, as each of the interface's readers would after its own check
// of the same handle. The error code is read there too, since the
// interface's reader of it delivers it once and clears it, and sending must
// not consume it.
WireHeader headerOf(const KzStream *stream, BufferHandle buffer) {
  WireHeader header;
  header.dataWidth = buffer->dataWidth;
  header.dataBits = buffer->dataBits;
  header.maxSamples = buffer->maxSamples;
  header.validSamples = buffer->validSamples;
  header.stamp = buffer->timeDateStamp;
  header.extra1 = buffer->extra1;
  header.extra2 = buffer->extra2;
  header.eCode = buffer->eCode;
  header.sampleBytes = static_cast<uint64_t>(header.validSamples) * header.dataWidth;
  header.streamId = stream->streamId;
  header.sequence = stream->nextSequence;
  return header;
}

// Takes the buffer into the stream's custody and a slot for it, under the
// in-flight lock; on refusal the buffer stays where it is.
DmStatus takeIntoFlight(KzStream *stream, BufferHandle buffer, ListHandle returnList,
                        bool driverHeld, uint32_t bytes, InFlightSlot **taken) {
  std::lock_guard<std::mutex> lock(stream->inFlightMutex);
  InFlightSlot *slot = nullptr;
  if (!stream->spareSlots.empty()) {
    slot = stream->spareSlots.back();
    stream->spareSlots.pop_back();
  } else {
    slot = new (std::nothrow) InFlightSlot;
    if (!slot) return KZ_STREAM_ERR_NO_MEMORY;
  }
  if (!driverHeld) {
    // The one way the interface lets a party take a buffer from the
    // application: through a list, into driver custody.
    BufferHandle held = nullptr;
    if (DmStatus status = kzDmPutBufferToList(stream->custodyList, buffer); status != DM_OK) {
      stream->spareSlots.push_back(slot);
      return status;
    }
    drvDmGetBufferFromListForDriver(stream->custodyList, &held);
  }
  *slot = InFlightSlot{stream, buffer, returnList, bytes, stream->inFlight.size()};
  stream->inFlight.push_back(slot);
  stream->counters.inFlight.fetch_add(1, std::memory_order_relaxed);
  stream->counters.inFlightBytes.fetch_add(bytes, std::memory_order_relaxed);
  *taken = slot;
  return DM_OK;
}

// Ends a message whose header has gone with a sample part of the wrong
// length, which every receiver refuses as malformed.
void abandonMessage(KzStream *stream, uint64_t sampleBytes) {
  const char filler = 0;
  zmq_send(stream->socket, &filler, abandonedPartBytes(sampleBytes), ZMQ_DONTWAIT);
}

// The sample part, over the buffer's own memory: the transport calls
// onTransportDone once it is done with it, whatever becomes of the send.
DmStatus sendSamples(KzStream *stream, InFlightSlot *slot, void *data) {
  zmq_msg_t part;
  if (zmq_msg_init_data(&part, slot->bytes ? data : nullptr, slot->bytes, onTransportDone, slot) !=
      0) {
    abandonMessage(stream, slot->bytes);
    transportDone(slot);
    return KZ_STREAM_ERR_NO_MEMORY;
  }
  if (zmq_msg_send(&part, stream->socket, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&part);  // runs onTransportDone: the buffer goes back
    return KZ_STREAM_ERR_TRANSPORT;
  }
  return DM_OK;
}

}  // namespace

DmStatus send(KzStream *stream, BufferHandle buffer, ListHandle returnList, uint32_t timeoutMs) {
  ListHandle owner = nullptr;
  if (DmStatus status = kzDmGetListHandle(buffer, &owner); status != DM_OK) return status;
  uint32_t count = 0;
  if (DmStatus status = kzDmGetListCount(returnList, &count); status != DM_OK) return status;
  if (stream->role != KZ_STREAM_SENDER || stream->closing) return KZ_STREAM_ERR_WRONG_ROLE;
  const bool driverHeld = reinterpret_cast<uintptr_t>(owner) == DM_IN_DRIVER;
  if (owner != nullptr && !driverHeld) return DM_ERR_BUFFER_IN_USE;

  const WireHeader header = headerOf(stream, buffer);
  if (!wireWidth(header.dataWidth)) return KZ_STREAM_ERR_WIDTH;
  void *data = buffer->data;
  uint8_t headerPart[kHeaderBytes];
  encodeHeader(header, headerPart);

  if (stream->setTimeout(ZMQ_SNDTIMEO, timeoutMs) != 0) return KZ_STREAM_ERR_TRANSPORT;
  // The header part goes first and alone decides whether the buffer is
  // taken: once it is queued, the rest of the message cannot be refused.
  if (zmq_send(stream->socket, headerPart, kHeaderBytes, ZMQ_SNDMORE) < 0) {
    if (errno == EAGAIN) return KZ_STREAM_ERR_TIMEOUT;
    if (errno == EINTR) return KZ_STREAM_ERR_INTERRUPTED;
    return KZ_STREAM_ERR_TRANSPORT;
  }
  ++stream->nextSequence;
  const auto bytes = static_cast<uint32_t>(header.sampleBytes);
  InFlightSlot *slot = nullptr;
  if (DmStatus status = takeIntoFlight(stream, buffer, returnList, driverHeld, bytes, &slot);
      status != DM_OK) {
    // Another party took the buffer's custody meanwhile, or no slot could
    // be had.
    abandonMessage(stream, header.sampleBytes);
    return status;
  }
  if (DmStatus status = sendSamples(stream, slot, data); status != DM_OK) return status;
  stream->counters.buffersSent.fetch_add(1, std::memory_order_relaxed);
  stream->counters.bytesSent.fetch_add(bytes, std::memory_order_relaxed);
  return DM_OK;
}

// The transport acts on what happened to a socket's connections (a
// receiver gone, its queued messages to be dropped) only when the socket
// is used; asking for its events is such a use.
DmStatus flush(KzStream *stream, uint32_t timeoutMs) {
  if (stream->role != KZ_STREAM_SENDER || stream->closing) return KZ_STREAM_ERR_WRONG_ROLE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int events = 0;
    size_t size = sizeof events;
    zmq_getsockopt(stream->socket, ZMQ_EVENTS, &events, &size);
    std::unique_lock<std::mutex> lock(stream->inFlightMutex);
    if (stream->inFlight.empty()) return DM_OK;
    const auto now = Clock::now();
    if (timeoutMs != DM_WAIT_FOREVER && now >= deadline) return KZ_STREAM_ERR_TIMEOUT;
    // Slices, so that the socket is looked at again while the time runs.
    auto slice = now + std::chrono::milliseconds(10);
    if (timeoutMs != DM_WAIT_FOREVER) slice = std::min(slice, deadline);
    stream->inFlightDrained.wait_until(lock, slice, [&] { return stream->inFlight.empty(); });
  }
}

}  // namespace kzstream
