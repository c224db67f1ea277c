/*
 * kzmem32-stream: a list's buffers sent to other processes and machines over
 * ZeroMQ, and received into the buffers of another list.
 *
 * Conventions (those of kzmem32.h, and these):
 *  1. Every function but kzStreamStatusText returns a DmStatus: DM_OK (0),
 *     a code of the core (202, 205, 210, 219, ...) passed on as the core
 *     returned it, or one of the KZ_STREAM_ERR_ codes below (300 and up).
 *  2. A refused call changes nothing and writes no caller storage, except
 *     where a function says what it does with a buffer it has already taken
 *     (a receive that fails after the take puts the buffer back on its list).
 *     Handles are checked first, in argument order.
 *  3. A KzStream is checked against the streams that are open: null, a
 *     closed stream or any other value is refused with KZ_STREAM_ERR_BAD_STREAM.
 *  4. Custody: a buffer in flight (sent, its samples still in the
 *     transport's hands) is held by the stream in driver custody
 *     (DM_IN_DRIVER), so the core refuses the application's free, resize
 *     and append (205); kzStreamEnumInFlight names the buffers a stream
 *     holds. Once the transport is done with its memory the stream appends
 *     it to the return list named at its send, as the driver side does.
 *     The driver side must not append a buffer it did not take itself.
 *     Changing a buffer in flight (kzDmCopyToBuffer, kzDmSetDataWidth,
 *     kzDmSetValidSamples, which the core allows in driver custody) is the
 *     caller's fault: a receiver then gets the facts the buffer had when it
 *     was sent, with a sample part of exactly their length, but samples
 *     written meanwhile may arrive torn. Wait for the return first.
 *  5. Threads: one thread at a time sends or receives on a stream (the
 *     transport's sockets are not shared); kzStreamGetStats may be called
 *     from any thread while the stream is open. kzStreamClose must not run
 *     while another call on the same stream does.
 *  6. The library calls the core only through kzmem32.h, logs nothing, and
 *     no exception crosses this interface.
 */
#ifndef KZMEM32_STREAM_H
#define KZMEM32_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "kzmem32.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define KZ_STREAM_API __attribute__((visibility("default")))
#else
#define KZ_STREAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The stream's status codes, written once: name, number, meaning. */
#define KZ_STREAM_STATUS_MAP(X)                                                        \
  X(KZ_STREAM_ERR_BAD_STREAM, 300, "not a valid stream handle")                        \
  X(KZ_STREAM_ERR_BAD_OPTION, 301, "an option or argument is outside its range")       \
  X(KZ_STREAM_ERR_ENDPOINT, 302, "the endpoint could not be bound or connected")       \
  X(KZ_STREAM_ERR_TIMEOUT, 303, "the time passed before a buffer could be moved")      \
  X(KZ_STREAM_ERR_MALFORMED, 304, "a malformed message was received and dropped")      \
  X(KZ_STREAM_ERR_VERSION, 305, "a message of an unknown wire version was dropped")    \
  X(KZ_STREAM_ERR_TOO_LARGE, 306, "the received buffer does not fit within the bound") \
  X(KZ_STREAM_ERR_WRONG_ROLE, 307, "the call does not fit the stream's role")          \
  X(KZ_STREAM_ERR_TRANSPORT, 308, "the transport failed")                              \
  X(KZ_STREAM_ERR_INTERRUPTED, 309, "a signal interrupted the wait")                   \
  X(KZ_STREAM_ERR_NO_MEMORY, 310, "memory could not be allocated")                     \
  X(KZ_STREAM_ERR_IN_FLIGHT, 311, "buffers are still in flight after the linger time") \
  X(KZ_STREAM_ERR_SECURITY, 312, "a CURVE key is missing or not valid")                \
  X(KZ_STREAM_ERR_WIDTH, 313, "the stream carries sample widths 1, 2, 4 and 8 only")

#define KZ_STREAM_STATUS_ENUM_(name, number, meaning) name = (number),
enum { KZ_STREAM_STATUS_MAP(KZ_STREAM_STATUS_ENUM_) };
#undef KZ_STREAM_STATUS_ENUM_

/** Roles and patterns. */
#define KZ_STREAM_SENDER 1u
#define KZ_STREAM_RECEIVER 2u
#define KZ_STREAM_PUSH_PULL 1u /**< each buffer to one receiver; back-pressure */
#define KZ_STREAM_PUB_SUB 2u   /**< every subscriber; a slow one loses whole buffers */

/** Option flags. */
#define KZ_STREAM_BIND 0x1u         /**< bind the endpoint (else connect to it) */
#define KZ_STREAM_ALLOW_RESIZE 0x2u /**< a receiver may resize a buffer that is too small */

/** Length of a CURVE key in its Z85 text form, without the terminating zero. */
#define KZ_STREAM_CURVE_KEY_TEXT 40

/**
 * How a stream is opened. Fill it with kzStreamInitOptions, then change what
 * differs; structSize lets later versions add fields at the end.
 */
typedef struct KzStreamOptions {
  uint32_t structSize;     /**< sizeof(KzStreamOptions) */
  uint32_t role;           /**< KZ_STREAM_SENDER or KZ_STREAM_RECEIVER */
  uint32_t pattern;        /**< KZ_STREAM_PUSH_PULL or KZ_STREAM_PUB_SUB */
  uint32_t flags;          /**< KZ_STREAM_BIND, KZ_STREAM_ALLOW_RESIZE */
  uint32_t highWaterMark;  /**< buffers queued per peer, 1 or more (default 16) */
  uint32_t lingerMs;       /**< close waits this long for buffers in flight;
                                DM_WAIT_FOREVER: without limit (default 2000) */
  uint64_t maxBufferBytes; /**< receiver: largest sample memory a message may
                                claim or a resize may reach (default 64 MiB,
                                at most 0xFFFFFFFF); all peers together hold
                                at most highWaterMark times this in samples */
  /** CURVE, all null for plain TCP. A server (the binding side, usually)
   *  gives its secret key and, to admit only some clients, their public
   *  keys; a client gives the server's public key and its own key pair.
   *  Keys are 40-character Z85 texts. */
  const char *curveServerSecretKey;       /**< server: its secret key */
  const char *const *curveAllowedClients; /**< server: allowed client public keys */
  uint32_t curveAllowedClientCount;       /**< entries of curveAllowedClients */
  uint32_t reserved;                      /**< 0 */
  const char *curveServerPublicKey;       /**< client: the server's public key */
  const char *curveClientPublicKey;       /**< client: its own public key (null:
                                               derived from the secret one) */
  const char *curveClientSecretKey;       /**< client: its own secret key */
} KzStreamOptions;

/** What a stream has done since it was opened. */
typedef struct KzStreamStats {
  uint64_t buffersSent;      /**< buffers handed to the transport */
  uint64_t bytesSent;        /**< their sample bytes */
  uint64_t buffersReceived;  /**< buffers received into the filled list */
  uint64_t bytesReceived;    /**< their sample bytes */
  uint64_t inFlight;         /**< buffers sent and not yet returned, now */
  uint64_t inFlightBytes;    /**< their sample bytes, now */
  uint64_t returned;         /**< buffers appended to their return lists */
  uint64_t returnFailed;     /**< buffers whose return list refused them (left
                                  in application custody, never freed) */
  uint64_t refusedMalformed; /**< messages dropped as malformed */
  uint64_t refusedVersion;   /**< messages of an unknown wire version */
  uint64_t refusedTooLarge;  /**< messages that did not fit within the bound */
  uint64_t lost;             /**< buffers missing from a sender's sequence */
  uint64_t repeated;         /**< buffers whose sequence number came again */
  uint64_t peersConnected;   /**< transport connections open now (tcp, ipc) */
  uint64_t peersRejected;    /**< peers refused by the security handshake (or,
                                  on a plain receiver, by the greeting) */
  uint64_t peersLost;        /**< connections that ended (a peer closed, died, was
                                  cut off or refused); the part of a message that
                                  was on its way is dropped with it, never
                                  delivered */
} KzStreamStats;

/** What kzStreamReceive received, for a caller that asks. */
typedef struct KzStreamReceived {
  BufferHandle buffer; /**< the buffer now on the filled list */
  uint64_t streamId;   /**< the sending stream's identity, random per open */
  uint64_t sequence;   /**< its number in that stream, from 0 */
  uint64_t lostBefore; /**< buffers of that stream missing just before it */
} KzStreamReceived;

typedef struct KzStream KzStream;

/** Fill *options with the defaults for role and pattern: connect, high-water
 *  mark 16, linger 2000 ms, bound 64 MiB, no CURVE. 219 (null options), 301
 *  (role or pattern unknown; nothing written). */
KZ_STREAM_API DmStatus kzStreamInitOptions(KzStreamOptions *options, uint32_t role,
                                           uint32_t pattern);

/** Open a sender or receiver on endpoint ("tcp://host:port", "ipc://path",
 *  "inproc://name"; a bound tcp port of * or 0 picks a free one, see
 *  kzStreamGetEndpoint). Writes the stream to *stream. 219 (null endpoint,
 *  options or stream), 301, 312, 302 (bind or connect refused), 310. */
KZ_STREAM_API DmStatus kzStreamOpen(const char *endpoint, const KzStreamOptions *options,
                                    KzStream **stream);

/** Send buffer, which the caller holds (application or driver custody),
 *  without copying its valid samples; they leave from the buffer's memory.
 *  Waits up to timeoutMs (DM_WAIT_FOREVER: no limit) for the transport to
 *  take it: push/pull waits while every receiver is slow; pub/sub never
 *  waits. On DM_OK the buffer is in flight (convention 4) and goes to
 *  returnList once the transport is done with it. 300, 202, 210, 307, 205
 *  (neither side holds it), 313 (a width of 3, 5, 6 or 7: no reader could
 *  type its samples), 303 and 309 (nothing sent, nothing changed),
 *  308 and 310 (the buffer is already on its way to returnList). */
KZ_STREAM_API DmStatus kzStreamSend(KzStream *stream, BufferHandle buffer, ListHandle returnList,
                                    uint32_t timeoutMs);

/** Take an empty buffer from emptyList (waiting as kzDmWaitBufferFromList
 *  does), wait for a message for what remains of timeoutMs, receive it into
 *  the buffer with every fact set from its header, and append it to
 *  filledList. Writes *received when received is not null. 300, 210, 307,
 *  303 (no empty buffer, or no message: the buffer goes back to the tail of
 *  emptyList), 304, 305, 306 (the message is dropped and counted, the buffer
 *  goes back to emptyList; a plain tcp or ipc receiver refuses a message as
 *  soon as a part shows it wrong, before its end), 309 (CURVE and inproc
 *  receivers only), core codes of the
 *  take or of a resize. A stamp the core never writes is malformed (304). */
KZ_STREAM_API DmStatus kzStreamReceive(KzStream *stream, ListHandle emptyList,
                                       ListHandle filledList, uint32_t timeoutMs,
                                       KzStreamReceived *received);

/** Write the stream's counters to *stats. 300, 219. */
KZ_STREAM_API DmStatus kzStreamGetStats(KzStream *stream, KzStreamStats *stats);

/** Write the endpoint the stream is bound or connected to, with a picked
 *  port filled in, cut to size - 1 characters and terminated. 300, 219 (null
 *  text or size 0). */
KZ_STREAM_API DmStatus kzStreamGetEndpoint(KzStream *stream, char *text, uint32_t size);

/** Call proc for every buffer the stream holds in flight, in no particular
 *  order, until it returns 0, with the stream's in-flight lock held: proc
 *  must not call a kzStream function of the same stream. Buffers may
 *  return meanwhile; none is visited after its return. A null proc makes
 *  no call. 300. */
KZ_STREAM_API DmStatus kzStreamEnumInFlight(KzStream *stream, BufferEnumProc proc,
                                            uintptr_t userValue);

/** Let the transport act on what has happened to the sender's connections,
 *  and wait up to timeoutMs (DM_WAIT_FOREVER: no limit; 0: not at all) for
 *  every buffer in flight to return. ZeroMQ acts only when the socket is
 *  used: a sender with buffers in flight and nothing more to send (its pool
 *  is out, say, because a receiver left with buffers queued for it) calls
 *  this now and then, or its buffers wait until the next send or the close.
 *  DM_OK when none is in flight, 303 when some still are; 300, 307. */
KZ_STREAM_API DmStatus kzStreamFlush(KzStream *stream, uint32_t timeoutMs);

/** End the stream: the socket closes, every buffer in flight is back on its
 *  return list (the transport gets up to the linger time to deliver it, then
 *  drops it) and the stream's memory is released. 300; 311 when an inproc
 *  peer still holds buffers after the linger time: the stream is closed for
 *  sending but stays valid, and a later kzStreamClose waits again. */
KZ_STREAM_API DmStatus kzStreamClose(KzStream *stream);

/** Make a CURVE key pair as two 41-byte Z85 texts (with terminating zero).
 *  219, 312 (the transport has no CURVE support). */
KZ_STREAM_API DmStatus kzStreamCurveKeyPair(char *publicKey, char *secretKey);

/** A text for any status of the stream or the core; never null. */
KZ_STREAM_API const char *kzStreamStatusText(DmStatus status);

/** The library's version text, "1.0.0". */
KZ_STREAM_API const char *kzStreamVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* KZMEM32_STREAM_H */
