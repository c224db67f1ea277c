// The library's twelve exports (kzmem32_stream.map): each checks its
// stream against the open ones and its arguments, then calls the part of
// the stream that does the work, with every exception stopped here.
#include <zmq.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "stream_state.h"

#ifndef KZMEM32_STREAM_VERSION_TEXT
#error "the build defines the stream's version text"
#endif

namespace kzstream {
namespace {

template <class Work>
DmStatus guarded(Work &&work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    return KZ_STREAM_ERR_NO_MEMORY;
  } catch (...) {
    return KZ_STREAM_ERR_TRANSPORT;
  }
}

uint64_t read(const std::atomic<uint64_t> &counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace
}  // namespace kzstream

using kzstream::guarded;
using kzstream::isOpen;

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
  return guarded([&] { return kzstream::open(endpoint, options, stream); });
}

KZ_STREAM_API DmStatus kzStreamSend(KzStream *stream, BufferHandle buffer, ListHandle returnList,
                                    uint32_t timeoutMs) {
  if (!isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  return guarded([&] { return kzstream::send(stream, buffer, returnList, timeoutMs); });
}

KZ_STREAM_API DmStatus kzStreamReceive(KzStream *stream, ListHandle emptyList,
                                       ListHandle filledList, uint32_t timeoutMs,
                                       KzStreamReceived *received) {
  if (!isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  return guarded(
      [&] { return kzstream::receive(stream, emptyList, filledList, timeoutMs, received); });
}

KZ_STREAM_API DmStatus kzStreamGetStats(KzStream *stream, KzStreamStats *stats) {
  if (!isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  if (!stats) return DM_ERR_BAD_ARGUMENT;
  using kzstream::read;
  const kzstream::StreamCounters &counters = stream->counters;
  *stats = KzStreamStats{read(counters.buffersSent),      read(counters.bytesSent),
                         read(counters.buffersReceived),  read(counters.bytesReceived),
                         read(counters.inFlight),         read(counters.inFlightBytes),
                         read(counters.returned),         read(counters.returnFailed),
                         read(counters.refusedMalformed), read(counters.refusedVersion),
                         read(counters.refusedTooLarge),  read(counters.lost),
                         read(counters.repeated),         read(counters.peersConnected),
                         read(counters.peersRejected),    read(counters.peersLost)};
  return DM_OK;
}

KZ_STREAM_API DmStatus kzStreamGetEndpoint(KzStream *stream, char *text, uint32_t size) {
  if (!isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  if (!text || size == 0) return DM_ERR_BAD_ARGUMENT;
  const size_t length = std::min<size_t>(stream->endpoint.size(), size - 1);
  std::memcpy(text, stream->endpoint.data(), length);
  text[length] = '\0';
  return DM_OK;
}

KZ_STREAM_API DmStatus kzStreamEnumInFlight(KzStream *stream, BufferEnumProc proc,
                                            uintptr_t userValue) {
  if (!isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  if (!proc) return DM_OK;
  return guarded([&]() -> DmStatus {
    std::lock_guard<std::mutex> lock(stream->inFlightMutex);
    for (kzstream::InFlightSlot *slot : stream->inFlight)
      if (!proc(slot->buffer, userValue)) break;
    return DM_OK;
  });
}

KZ_STREAM_API DmStatus kzStreamFlush(KzStream *stream, uint32_t timeoutMs) {
  if (!isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  return guarded([&] { return kzstream::flush(stream, timeoutMs); });
}

KZ_STREAM_API DmStatus kzStreamClose(KzStream *stream) {
  if (!isOpen(stream)) return KZ_STREAM_ERR_BAD_STREAM;
  return guarded([&] { return kzstream::close(stream); });
}

KZ_STREAM_API DmStatus kzStreamCurveKeyPair(char *publicKey, char *secretKey) {
  if (!publicKey || !secretKey) return DM_ERR_BAD_ARGUMENT;
  char madePublic[KZ_STREAM_CURVE_KEY_TEXT + 1];
  char madeSecret[KZ_STREAM_CURVE_KEY_TEXT + 1];
  if (!zmq_has("curve") || zmq_curve_keypair(madePublic, madeSecret) != 0)
    return KZ_STREAM_ERR_SECURITY;
  std::memcpy(publicKey, madePublic, sizeof madePublic);
  std::memcpy(secretKey, madeSecret, sizeof madeSecret);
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

// The version the build gives the library (its VERSION property).
KZ_STREAM_API const char *kzStreamVersion(void) { return KZMEM32_STREAM_VERSION_TEXT; }

}  // extern "C"
