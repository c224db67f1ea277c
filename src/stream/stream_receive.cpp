// The receiving side: an empty buffer is taken, a message waited for and
// judged, its samples and facts put into the buffer, which goes to the
// filled list. A refused message is counted by cause and the buffer goes
// back to its empty list.
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frame_receiver.h"
#include "stream_state.h"
#include "wire_format.h"

namespace kzstream {
namespace {

// The parts of one message read through a message socket (CURVE and
// inproc receivers): the first two kept, the rest counted.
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

// One message as the receive judged it; samples point into parts or into
// judged, the frame receiver's, whose memory goes back to its budget here.
struct Incoming {
  DmStatus status = DM_OK;
  WireHeader header;
  const void *samples = nullptr;
  ReceivedParts parts;
  JudgedMessage judged;
  FrameReceiver *frames = nullptr;
  Incoming() = default;
  ~Incoming() {
    if (frames) frames->giveBack(judged);
  }
  Incoming(const Incoming &) = delete;
  Incoming &operator=(const Incoming &) = delete;
};

DmStatus waitStatusFromErrno() {
  if (errno == EAGAIN) return KZ_STREAM_ERR_TIMEOUT;
  return errno == EINTR ? KZ_STREAM_ERR_INTERRUPTED : KZ_STREAM_ERR_TRANSPORT;
}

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
    more = zmq_msg_recv(&rest, socket, 0) >= 0 && zmq_msg_more(&rest) != 0;
    zmq_msg_close(&rest);
    parts.extra = true;
  }
  return 0;
}

// Through the transport's message socket, which delivers whole messages.
// The wait is the socket's own receive timeout (set only when it changes):
// a blocking receive wakes as soon as a message is there.
DmStatus readWhole(KzStream *stream, uint32_t waitMs, Incoming *message) {
  if (stream->setTimeout(ZMQ_RCVTIMEO, waitMs) != 0) return KZ_STREAM_ERR_TRANSPORT;
  ReceivedParts &parts = message->parts;
  if (readParts(stream->socket, parts) < 0) return waitStatusFromErrno();
  message->status = decodeHeader(static_cast<const uint8_t *>(zmq_msg_data(&parts.header)),
                                 zmq_msg_size(&parts.header), &message->header);
  if (message->status == DM_OK && (parts.count != 2 || parts.extra ||
                                   zmq_msg_size(&parts.samples) != message->header.sampleBytes))
    message->status = KZ_STREAM_ERR_MALFORMED;
  message->samples = zmq_msg_data(&parts.samples);
  return DM_OK;
}

// From the stream's frame receiver, which has judged the message as it
// came.
DmStatus readFrames(KzStream *stream, uint32_t waitMs, Incoming *message) {
  if (DmStatus status = stream->frames->next(waitMs, &message->judged); status != DM_OK)
    return status;
  message->frames = stream->frames;
  message->status = message->judged.status;
  message->header = message->judged.header;
  message->samples = message->judged.samples.data();
  return DM_OK;
}

// Counts a refused message by its cause.
DmStatus refuse(KzStream *stream, DmStatus status) {
  StreamCounters &counters = stream->counters;
  auto &counter = status == KZ_STREAM_ERR_VERSION     ? counters.refusedVersion
                  : status == KZ_STREAM_ERR_TOO_LARGE ? counters.refusedTooLarge
                                                      : counters.refusedMalformed;
  counter.fetch_add(1, std::memory_order_relaxed);
  return status;
}

// Makes *buffer hold the sender's capacity: its width set, or, when it is
// too small and the stream may, resized to exactly that capacity.
DmStatus fitBuffer(KzStream *stream, const WireHeader &header, BufferHandle *buffer) {
  const uint64_t need = static_cast<uint64_t>(header.maxSamples) * header.dataWidth;
  // The buffer was taken from the empty list by this receive: a live
  // handle, whose record is read as the interface's reader would.
  if (need <= (*buffer)->bufferSize) return kzDmSetDataWidth(*buffer, header.dataWidth);
  if (!(stream->flags & KZ_STREAM_ALLOW_RESIZE)) return refuse(stream, KZ_STREAM_ERR_TOO_LARGE);
  // The caller's extra flags are kept; the allocation flags are not, since
  // every byte that counts is written afterwards.
  const DmStatus status =
      kzDmReCallocBuffer(0, (*buffer)->exFlags, header.maxSamples, header.dataWidth, buffer);
  if (status != DM_OK) stream->counters.refusedTooLarge.fetch_add(1, std::memory_order_relaxed);
  return status;
}

void storeFacts(BufferHandle buffer, const WireHeader &header, const void *samples) {
  if (header.sampleBytes) std::memcpy(buffer->data, samples, header.sampleBytes);
  kzDmSetValidSamples(buffer, header.validSamples);
  drvDmSetDataBits(buffer, header.dataBits);
  kzDmSetExtraBytes(buffer, header.extra1, header.extra2);
  // The interface has no setter for a given stamp or error code (the
  // driver side stamps the current time, and codes come from the device):
  // the receiver holds the buffer and writes those two fields of the
  // public record itself.
  buffer->timeDateStamp = header.stamp;
  buffer->eCode = header.eCode;
}

// Counts the message's place in its sender's sequence; returns the number
// of buffers of that sender missing just before it.
uint64_t trackSequence(KzStream *stream, const WireHeader &header) {
  const SequenceTracker::Verdict verdict = stream->sequences.note(header.streamId, header.sequence);
  if (verdict.repeated) stream->counters.repeated.fetch_add(1, std::memory_order_relaxed);
  const uint64_t lost = verdict.lostBefore + verdict.lostLater;
  if (lost) stream->counters.lost.fetch_add(lost, std::memory_order_relaxed);
  return verdict.lostBefore;
}

// What remains of timeoutMs since start.
uint32_t remaining(uint32_t timeoutMs, Clock::time_point start) {
  if (timeoutMs == DM_WAIT_FOREVER) return timeoutMs;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<uint32_t>(std::max<long long>(0, static_cast<long long>(timeoutMs) - spent));
}

// Waits for a message into buffer, already taken from the empty list.
DmStatus receiveInto(KzStream *stream, BufferHandle *buffer, ListHandle filledList, uint32_t waitMs,
                     KzStreamReceived *received) {
  Incoming message;
  const DmStatus read =
      stream->frames ? readFrames(stream, waitMs, &message) : readWhole(stream, waitMs, &message);
  if (read != DM_OK) return read;
  const WireHeader &header = message.header;
  if (message.status == DM_OK &&
      static_cast<uint64_t>(header.maxSamples) * header.dataWidth > stream->maxBufferBytes)
    message.status = KZ_STREAM_ERR_TOO_LARGE;
  if (message.status != DM_OK) return refuse(stream, message.status);
  if (DmStatus status = fitBuffer(stream, header, buffer); status != DM_OK) return status;
  storeFacts(*buffer, header, message.samples);
  // The sequence is accounted for only once the buffer is delivered: one
  // that the filled list refuses is dropped, and the next buffer of its
  // sender counts it as lost.
  if (DmStatus status = kzDmPutBufferToList(filledList, *buffer); status != DM_OK) return status;
  const uint64_t lostBefore = trackSequence(stream, header);
  stream->counters.buffersReceived.fetch_add(1, std::memory_order_relaxed);
  stream->counters.bytesReceived.fetch_add(header.sampleBytes, std::memory_order_relaxed);
  if (received) *received = KzStreamReceived{*buffer, header.streamId, header.sequence, lostBefore};
  return DM_OK;
}

}  // namespace

DmStatus receive(KzStream *stream, ListHandle emptyList, ListHandle filledList, uint32_t timeoutMs,
                 KzStreamReceived *received) {
  uint32_t count = 0;
  if (DmStatus status = kzDmGetListCount(emptyList, &count); status != DM_OK) return status;
  if (DmStatus status = kzDmGetListCount(filledList, &count); status != DM_OK) return status;
  if (stream->role != KZ_STREAM_RECEIVER || stream->closing) return KZ_STREAM_ERR_WRONG_ROLE;

  const auto start = Clock::now();
  BufferHandle buffer = nullptr;
  if (DmStatus status = kzDmWaitBufferFromList(emptyList, timeoutMs, &buffer); status != DM_OK)
    return status;
  if (!buffer) return KZ_STREAM_ERR_TIMEOUT;
  const DmStatus status =
      receiveInto(stream, &buffer, filledList, remaining(timeoutMs, start), received);
  // Whatever went wrong once the buffer was taken, it goes back.
  if (status != DM_OK) kzDmPutBufferToList(emptyList, buffer);
  return status;
}

}  // namespace kzstream
