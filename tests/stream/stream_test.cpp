// The stream's main paths: facts and samples round-trip, custody while in
// flight, close, back-pressure and the losses of a slow subscriber, and
// the refusals of calls that must change nothing.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream_support.h"

namespace kzstream_test {
namespace {

using Clock = std::chrono::steady_clock;

// A receiver bound on a fresh endpoint of t and a sender connected to it.
struct Pair {
  Endpoints endpoints;
  KzStream *receiver = nullptr;
  KzStream *sender = nullptr;
  Pair(Transport t, uint32_t pattern, KzStreamOptions rx, KzStreamOptions tx) {
    rx.flags |= KZ_STREAM_BIND;
    EXPECT_EQ(kzStreamOpen(endpoints.bindAddress(t).c_str(), &rx, &receiver), DM_OK);
    if (!receiver) return;
    (void)pattern;
    EXPECT_EQ(kzStreamOpen(endpointOf(receiver).c_str(), &tx, &sender), DM_OK);
  }
  Pair(Transport t, uint32_t pattern)
      : Pair(t, pattern, options(KZ_STREAM_RECEIVER, pattern), options(KZ_STREAM_SENDER, pattern)) {
  }
  ~Pair() {
    if (sender) {
      EXPECT_EQ(kzStreamClose(sender), DM_OK);
    }
    if (receiver) {
      EXPECT_EQ(kzStreamClose(receiver), DM_OK);
    }
  }
};

// One row of the round-trip table. valid must not exceed capacity, since patternBuffer writes
// valid * width bytes into a buffer allocated for capacity samples.
struct RoundTripCase {
  Transport transport;
  uint32_t width;
  uint32_t capacity;
  uint32_t valid;
  bool resize;  // the receiver's buffer is smaller and may be resized
};

// Builds the test's suffix from its facts, for example "tcp_w2_cap1000_valid999" or
// "inproc_w2_cap64_valid0_resized". GoogleTest accepts letters, digits and underscores here and
// needs each name to be unique, so two rows may not agree in all five fields.
std::string caseName(const testing::TestParamInfo<RoundTripCase> &info) {
  const auto &c = info.param;
  return std::string(transportName(c.transport)) + "_w" + std::to_string(c.width) + "_cap" +
         std::to_string(c.capacity) + "_valid" + std::to_string(c.valid) +
         (c.resize ? "_resized" : "");
}

// Printed by its name, so that a test's name carries no raw bytes.
void PrintTo(const RoundTripCase &c, std::ostream *out) {
  *out << caseName(testing::TestParamInfo<RoundTripCase>(c, 0));
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EveryFactAndEverySampleArrives) {
  const RoundTripCase c = GetParam();
#if KZ_TEST_THREAD_SANITIZER
  // A plain receiver reads 64 MiB as 8,192 of the transport's chunks, each
  // a few synchronised steps, which the thread sanitizer makes take longer
  // than the test may; the smaller cases take the same path.
  if (static_cast<uint64_t>(c.capacity) * c.width > (16u << 20) && c.transport != Transport::Inproc)
    GTEST_SKIP() << "64 MiB over tcp under ThreadSanitizer";
#endif
  auto rx = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL, c.resize ? KZ_STREAM_ALLOW_RESIZE : 0);
  rx.maxBufferBytes = 64u << 20;
  Pair pair(c.transport, KZ_STREAM_PUSH_PULL, rx, options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL));
  ASSERT_TRUE(pair.sender && pair.receiver);
  OwnedList empty, filled, returned;
  BufferHandle target = nullptr;
  ASSERT_EQ(kzDmCallocBuffer(0, 5, c.resize ? 1 : c.capacity, c.resize ? 1 : c.width, &target),
            DM_OK);
  ASSERT_EQ(kzDmPutBufferToList(empty, target), DM_OK);

  const uint64_t seed = c.width * 17 + c.valid;
  BufferHandle source = patternBuffer(c.capacity, c.width, c.valid, seed);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(kzStreamSend(pair.sender, source, returned, 5000), DM_OK);
  // Waited for as long as the return below: a sanitizer build on a busy
  // machine reads 64 MiB in seconds.
  KzStreamReceived info{};
  ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 30000, &info), DM_OK);

  ASSERT_EQ(filled.count(), 1u);
  BufferHandle got = filled.take();
  EXPECT_EQ(got, target);
  EXPECT_EQ(info.buffer, target);
  EXPECT_EQ(info.sequence, 0u);
  EXPECT_EQ(info.lostBefore, 0u);
  EXPECT_EQ(got->dataWidth, c.width);
  EXPECT_EQ(got->maxSamples, c.capacity);
  EXPECT_EQ(got->validSamples, c.valid);
  EXPECT_EQ(got->dataBits, source->dataBits);
  EXPECT_EQ(got->extra1, source->extra1);
  EXPECT_EQ(got->extra2, source->extra2);
  EXPECT_EQ(std::memcmp(&got->timeDateStamp, &source->timeDateStamp, sizeof(TimeDateStamp)), 0);
  int32_t code = 0;
  EXPECT_EQ(kzDmGetBufferECode(got, &code), DM_OK);
  EXPECT_EQ(code, source->eCode);
  EXPECT_EQ(got->exFlags, 5);  // the receiver's own, kept by a resize
  EXPECT_TRUE(samplesMatch(got, seed));
  kzDmFreeBuffer(got);

  // The sender's buffer comes back to the return list, unchanged, once the
  // transport is done with it: waited for, as a slow build (the thread
  // sanitizer on a busy machine) may take seconds for a large one.
  BufferHandle back = nullptr;
  ASSERT_EQ(kzDmWaitBufferFromList(returned, 30000, &back), DM_OK);
  EXPECT_EQ(back, source);
  EXPECT_EQ(returned.count(), 0u);
  EXPECT_TRUE(samplesMatch(source, seed));
  kzDmFreeBuffer(source);
  const KzStreamStats s = stats(pair.sender);
  EXPECT_EQ(s.buffersSent, 1u);
  EXPECT_EQ(s.bytesSent, static_cast<uint64_t>(c.valid) * c.width);
  EXPECT_EQ(s.inFlight, 0u);
  EXPECT_EQ(s.returned, 1u);
  EXPECT_EQ(stats(pair.receiver).bytesReceived, static_cast<uint64_t>(c.valid) * c.width);
}

constexpr uint32_t k64MiB = 64u << 20;
const RoundTripCase kRoundTrips[] = {
    {Transport::Tcp, 1, 0, 0, false},
    {Transport::Tcp, 2, 16, 0, false},
    {Transport::Tcp, 1, 1, 1, false},
    {Transport::Tcp, 2, 1000, 999, false},
    {Transport::Tcp, 4, 4096, 4096, false},
    {Transport::Tcp, 8, 100000, 77777, false},
    {Transport::Ipc, 1, 3, 3, false},
    {Transport::Ipc, 2, 65536, 65536, false},
    {Transport::Ipc, 4, 10, 7, false},
    {Transport::Ipc, 8, 131072, 131072, false},
    {Transport::Inproc, 1, 5000, 5000, false},
    {Transport::Inproc, 8, 9, 1, false},
    {Transport::Tcp, 4, 300000, 299999, true},
    {Transport::Inproc, 2, 64, 0, true},
    // 64 MiB of samples, once.
    {Transport::Tcp, 8, k64MiB / 8, k64MiB / 8, false},
};
INSTANTIATE_TEST_SUITE_P(Widths, RoundTrip, testing::ValuesIn(kRoundTrips), caseName);

// Sends buffers to an inproc receiver that does not read: they stay in
// flight, held by the stream, until it does.
TEST(StreamCustody, InFlightBuffersCannotBeFreedResizedOrQueued) {
  Pair pair(Transport::Inproc, KZ_STREAM_PUSH_PULL);
  ASSERT_TRUE(pair.sender && pair.receiver);
  OwnedList returned, other, empty, filled;
  std::vector<BufferHandle> sent;
  for (uint64_t i = 0; i < 3; ++i) {
    BufferHandle b = patternBuffer(256, 2, 200, i);
    ASSERT_EQ(kzStreamSend(pair.sender, b, returned, 1000), DM_OK);
    sent.push_back(b);
  }
  for (BufferHandle b : sent) {
    ListHandle owner = nullptr;
    ASSERT_EQ(kzDmGetListHandle(b, &owner), DM_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(owner), DM_IN_DRIVER);
    EXPECT_EQ(kzDmFreeBuffer(b), DM_ERR_BUFFER_IN_USE);
    BufferHandle same = b;
    EXPECT_EQ(kzDmReCallocBuffer(0, 0, 10, 1, &same), DM_ERR_BUFFER_IN_USE);
    EXPECT_EQ(kzDmReMallocBuffer(0, 0, 10, &same), DM_ERR_BUFFER_IN_USE);
    EXPECT_EQ(kzDmPutBufferToList(other, b), DM_ERR_BUFFER_IN_USE);
    EXPECT_EQ(b->validSamples, 200u);
  }
  EXPECT_EQ(other.count(), 0u);
  // The stream names exactly the buffers it holds.
  std::set<BufferHandle> named;
  ASSERT_EQ(kzStreamEnumInFlight(
                pair.sender,
                [](BufferHandle b, uintptr_t into) KZ_CALL -> int32_t {
                  reinterpret_cast<std::set<BufferHandle> *>(into)->insert(b);
                  return 1;
                },
                reinterpret_cast<uintptr_t>(&named)),
            DM_OK);
  EXPECT_EQ(named, std::set<BufferHandle>(sent.begin(), sent.end()));
  KzStreamStats s = stats(pair.sender);
  EXPECT_EQ(s.inFlight, 3u);
  EXPECT_EQ(s.inFlightBytes, 3u * 400u);
  EXPECT_EQ(returned.count(), 0u);

  // Each read releases one message: its buffer returns, in order.
  for (int i = 0; i < 3; ++i) kzDmPutBufferToList(empty, patternBuffer(256, 2, 0, 9));
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 2000, nullptr), DM_OK);
    EXPECT_EQ(returned.count(), i + 1);
    EXPECT_EQ(stats(pair.sender).inFlight, sent.size() - i - 1);
  }
  for (BufferHandle b : sent) EXPECT_EQ(returned.take(), b);
  for (BufferHandle b : sent) kzDmFreeBuffer(b);
  int left = 0;
  kzStreamEnumInFlight(
      pair.sender,
      [](BufferHandle, uintptr_t into) KZ_CALL -> int32_t {
        ++*reinterpret_cast<int *>(into);
        return 1;
      },
      reinterpret_cast<uintptr_t>(&left));
  EXPECT_EQ(left, 0);
}

// A driver-held buffer may be sent too, and comes back to the return list.
TEST(StreamCustody, DriverHeldBufferIsSentAndReturned) {
  Pair pair(Transport::Inproc, KZ_STREAM_PUSH_PULL);
  OwnedList staging, returned, empty, filled;
  BufferHandle b = patternBuffer(8, 1, 8, 4);
  kzDmPutBufferToList(staging, b);
  BufferHandle held = nullptr;
  // Moves the buffer from the list into driver custody, the state in which a device would hand it
  // over. Unlike a buffer on a list, which kzStreamSend refuses, one in this state is accepted.
  ASSERT_EQ(drvDmGetBufferFromListForDriver(staging, &held), DM_OK);
  ASSERT_EQ(kzStreamSend(pair.sender, held, returned, 1000), DM_OK);
  EXPECT_EQ(kzDmFreeBuffer(held), DM_ERR_BUFFER_IN_USE);
  kzDmPutBufferToList(empty, patternBuffer(8, 1, 0, 0));
  ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 2000, nullptr), DM_OK);
  ASSERT_EQ(returned.count(), 1u);
  EXPECT_EQ(returned.take(), held);
  kzDmFreeBuffer(held);
}

// Keeps the process's threads, and those it starts, on one processor while
// it lives: a thread woken there often runs before its waker goes on.
class OneProcessor {
 public:
  OneProcessor() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
  }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// A caller woken by its buffer's return reads statistics that already
// count it: returned, and no longer in flight. The return runs on the
// transport's thread, which the wake of the waiting caller can interrupt
// just after its append; on one processor that happens within a few
// rounds when the counts come after the append.
TEST(StreamCounters, ReturnedBufferIsCountedBeforeItArrives) {
  OneProcessor oneProcessor;  // before the streams, whose threads inherit it
  Pair pair(Transport::Tcp, KZ_STREAM_PUSH_PULL);
  ASSERT_TRUE(pair.sender && pair.receiver);
  OwnedList returned, empty, filled;
  BufferHandle source = patternBuffer(64, 1, 64, 3);
  kzDmPutBufferToList(empty, patternBuffer(64, 1, 0, 0));
  // A first buffer through, so that the connection's handshake is done.
  ASSERT_EQ(kzStreamSend(pair.sender, source, returned, 5000), DM_OK);
  ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 5000, nullptr), DM_OK);
  kzDmPutBufferToList(empty, filled.take());
  BufferHandle first = nullptr;
  ASSERT_EQ(kzDmWaitBufferFromList(returned, 30000, &first), DM_OK);
  for (uint64_t round = 2; round <= 300; ++round) {
    ASSERT_EQ(kzStreamSend(pair.sender, source, returned, 5000), DM_OK);
    // Waiting already when the transport returns the buffer, which it does
    // once the bytes are written, before anyone receives them.
    BufferHandle back = nullptr;
    ASSERT_EQ(kzDmWaitBufferFromList(returned, 30000, &back), DM_OK);
    ASSERT_EQ(back, source);
    const KzStreamStats s = stats(pair.sender);
    ASSERT_EQ(s.returned, round);
    ASSERT_EQ(s.inFlight, 0u);
    ASSERT_EQ(s.inFlightBytes, 0u);
    ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 5000, nullptr), DM_OK);
    kzDmPutBufferToList(empty, filled.take());
  }
  kzDmFreeBuffer(source);
}

// Changing a buffer in flight is the caller's fault; what a receiver can
// then get is the facts the buffer had when it was sent, with a sample part
// of exactly their length, never facts that disagree with the samples. The
// changes here are of the facts only, through the core's calls, which the
// transport does not read once the header is made; the sample memory the
// transport reads is left alone, so the test has no data race of its own.
// Over inproc the buffer stays in flight until the receiver has read it,
// so the changes are sure to be made while it is.
TEST(StreamInFlight, FactsChangedInFlightDoNotReachTheReceiver) {
  Pair pair(Transport::Inproc, KZ_STREAM_PUSH_PULL);
  ASSERT_TRUE(pair.sender && pair.receiver);
  OwnedList returned, empty, filled;
  kzDmPutBufferToList(empty, patternBuffer(2048, 4, 0, 0));
  for (uint64_t round = 0; round < 20; ++round) {
    BufferHandle b = patternBuffer(2048, 4, 2000, round);
    ASSERT_EQ(kzStreamSend(pair.sender, b, returned, 5000), DM_OK);
    // In driver custody now, and the core lets these through.
    EXPECT_EQ(kzDmSetValidSamples(b, 7), DM_OK);
    EXPECT_EQ(kzDmSetDataWidth(b, 2), DM_OK);
    KzStreamReceived info{};
    ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 5000, &info), DM_OK);
    EXPECT_EQ(info.buffer->dataWidth, 4u);
    EXPECT_EQ(info.buffer->validSamples, 2000u);
    EXPECT_EQ(info.buffer->maxSamples, 2048u);
    EXPECT_EQ(stats(pair.receiver).bytesReceived, (round + 1) * 8000u);
    EXPECT_TRUE(samplesMatch(info.buffer, round));
    kzDmPutBufferToList(empty, filled.take());
    BufferHandle back = nullptr;
    ASSERT_EQ(kzDmWaitBufferFromList(returned, 30000, &back), DM_OK);
    kzDmFreeBuffer(back);
  }
}

struct CloseCase {
  const char *name;
  Transport transport;
  uint32_t bufferBytes;
};
void PrintTo(const CloseCase &c, std::ostream *out) { *out << c.name; }

class CloseInFlight : public testing::TestWithParam<CloseCase> {};

// The receiver reads nothing; close gets the linger time and then every
// buffer is on its return list, delivered or dropped, none lost.
TEST_P(CloseInFlight, ReturnsEveryBuffer) {
  const CloseCase c = GetParam();
  Endpoints endpoints;
  auto rxo = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL, KZ_STREAM_BIND);
  rxo.highWaterMark = 2;
  KzStream *rx = nullptr;
  ASSERT_EQ(kzStreamOpen(endpoints.bindAddress(c.transport).c_str(), &rxo, &rx), DM_OK);
  auto txo = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
  txo.highWaterMark = 2;
  txo.lingerMs = 200;
  KzStream *tx = nullptr;
  ASSERT_EQ(kzStreamOpen(endpointOf(rx).c_str(), &txo, &tx), DM_OK);
  OwnedList returned;
  std::vector<BufferHandle> sent;
  for (uint64_t i = 0; i < 8; ++i) {
    BufferHandle b = patternBuffer(c.bufferBytes, 1, c.bufferBytes, i);
    const DmStatus st = kzStreamSend(tx, b, returned, 100);
    if (st != DM_OK) {
      EXPECT_EQ(st, static_cast<DmStatus>(KZ_STREAM_ERR_TIMEOUT));
      kzDmFreeBuffer(b);
      break;
    }
    sent.push_back(b);
  }
  ASSERT_GE(sent.size(), 2u);
  ASSERT_GT(stats(tx).inFlight, 0u);  // what close must deal with
  if (c.transport == Transport::Inproc) {
    // An inproc peer that keeps its socket and reads nothing holds the
    // messages: close says so and can be called again once it is gone.
    EXPECT_GT(stats(tx).inFlight, 0u);
    EXPECT_EQ(kzStreamClose(tx), static_cast<DmStatus>(KZ_STREAM_ERR_IN_FLIGHT));
    EXPECT_EQ(kzStreamSend(tx, sent[0], returned, 0),
              static_cast<DmStatus>(KZ_STREAM_ERR_WRONG_ROLE));
    ASSERT_EQ(kzStreamClose(rx), DM_OK);
    rx = nullptr;
  }
  ASSERT_EQ(kzStreamClose(tx), DM_OK);
  EXPECT_EQ(returned.count(), sent.size());
  for (BufferHandle b : sent) {
    ListHandle owner = nullptr;
    kzDmGetListHandle(b, &owner);
    EXPECT_EQ(owner, returned.get());
  }
  if (rx) {
    EXPECT_EQ(kzStreamClose(rx), DM_OK);
  }
}

// The 16 MiB rows are meant to outgrow what socket buffers take in, so data is still pending at
// close. On inproc messages wait in the queues, and 4096 bytes will do.
const CloseCase kCloseCases[] = {{"tcp_large", Transport::Tcp, 16u << 20},
                                 {"ipc_large", Transport::Ipc, 16u << 20},
                                 {"inproc", Transport::Inproc, 4096}};
INSTANTIATE_TEST_SUITE_P(Transports, CloseInFlight, testing::ValuesIn(kCloseCases),
                         [](const testing::TestParamInfo<CloseCase> &i) { return i.param.name; });

// A receiver whose budget holds exactly one buffer of its bound takes
// buffers of any size in any order: the sample memory it keeps from one
// buffer for the next never takes the room a larger one needs.
TEST(StreamSampleMemory, KeptMemoryNeverRefusesABufferWithinTheBound) {
  constexpr uint32_t kBound = 64u << 10;
  for (Transport t : {Transport::Tcp, Transport::Ipc}) {
    SCOPED_TRACE(transportName(t));
    auto rxo = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL);
    rxo.highWaterMark = 1;
    rxo.maxBufferBytes = kBound;
    Pair pair(t, KZ_STREAM_PUSH_PULL, rxo, options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL));
    ASSERT_NE(pair.sender, nullptr);
    OwnedList pool, empty, filled;
    kzDmPutBufferToList(empty, patternBuffer(kBound, 1, 0, 0));
    const uint32_t sizes[] = {1000, kBound, 1000, 512, kBound, kBound, 4096, kBound};
    uint64_t seed = 0;
    for (uint32_t size : sizes) {
      SCOPED_TRACE(size);
      ++seed;
      ASSERT_EQ(kzStreamSend(pair.sender, patternBuffer(size, 1, size, seed), pool, 5000), DM_OK);
      KzStreamReceived info{};
      ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 5000, &info), DM_OK);
      EXPECT_EQ(info.buffer->validSamples, size);
      EXPECT_TRUE(samplesMatch(info.buffer, seed));
      kzDmPutBufferToList(empty, filled.take());
    }
    EXPECT_EQ(stats(pair.receiver).refusedTooLarge, 0u);
  }
}

// A receiver that keeps one buffer queued, and an application slower than
// its sender: each time the application has taken a buffer it lets the
// sender run until the sender is blocked, so that the queue is full of a
// buffer of the bound and the next one is waiting in the transport when
// the application takes the queued one. The receiver must then wait for
// the memory the application gives back, never refuse the next buffer.
struct SlowApplicationCase {
  const char *name;
  Transport transport;
  uint32_t highWaterMark;
};
void PrintTo(const SlowApplicationCase &c, std::ostream *out) { *out << c.name; }
class SlowApplication : public testing::TestWithParam<SlowApplicationCase> {};

TEST_P(SlowApplication, EveryBufferOfTheBoundArrivesWithNoneRefused) {
  const SlowApplicationCase &c = GetParam();
  constexpr uint32_t kBound = 1u << 20;
  constexpr uint64_t kBuffers = 16;
  // A send that times out says the sender is blocked; it is tried again,
  // at most this many times for one buffer.
  constexpr uint32_t kBlockedWaitMs = 10;
  constexpr int kTriesPerBuffer = 3000;
  auto rxo = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL);
  rxo.highWaterMark = c.highWaterMark;
  rxo.maxBufferBytes = kBound;
  auto txo = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
  txo.highWaterMark = 1;
  Pair pair(c.transport, KZ_STREAM_PUSH_PULL, rxo, txo);
  ASSERT_NE(pair.sender, nullptr);
  OwnedList pool, empty, filled;
  std::vector<BufferHandle> outgoing;
  for (uint64_t i = 0; i < kBuffers; ++i)
    outgoing.push_back(patternBuffer(kBound, 1, kBound, i + 1));
  for (uint64_t i = 0; i < kBuffers; ++i)
    kzDmPutBufferToList(empty, patternBuffer(kBound, 1, 0, 0));

  std::mutex mutex;
  std::condition_variable changed;
  uint64_t blocked = 0;  // guarded by mutex
  bool done = false;     // guarded by mutex
  std::thread sender([&] {
    for (BufferHandle b : outgoing) {
      DmStatus st = KZ_STREAM_ERR_TIMEOUT;
      for (int tries = 0; st == KZ_STREAM_ERR_TIMEOUT && tries < kTriesPerBuffer; ++tries) {
        st = kzStreamSend(pair.sender, b, pool, kBlockedWaitMs);
        if (st == KZ_STREAM_ERR_TIMEOUT) {
          std::lock_guard<std::mutex> lock(mutex);
          ++blocked;
          changed.notify_all();
        }
      }
      if (st != DM_OK) {
        kzDmFreeBuffer(b);  // still the caller's; the count below tells
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });

  uint64_t received = 0;
  uint64_t heldWhileBlocked = 0;  // rounds that saw the sender blocked
  std::vector<DmStatus> failures;
  for (uint64_t round = 0; received < kBuffers && round < 2 * kBuffers; ++round) {
    KzStreamReceived info{};
    const DmStatus st = kzStreamReceive(pair.receiver, empty, filled, 10000, &info);
    if (st != DM_OK) {
      failures.push_back(st);
      if (st == KZ_STREAM_ERR_TIMEOUT) break;  // nothing more is coming
      continue;
    }
    EXPECT_EQ(info.sequence, received);
    EXPECT_TRUE(samplesMatch(info.buffer, received + 1));
    ++received;
    // The buffer is held while the sender fills every queue up to it: two
    // timeouts, so that the second began after this one was taken.
    std::unique_lock<std::mutex> lock(mutex);
    const uint64_t before = blocked;
    changed.wait(lock, [&] { return done || blocked >= before + 2; });
    if (blocked >= before + 2) ++heldWhileBlocked;
    lock.unlock();
    kzDmPutBufferToList(empty, filled.take());
  }
  sender.join();
  // Else the transport held all the sender had, and the case was not made.
  // How many rounds make it depends on how much the transport holds (the last
  // rounds never do, once the sender has sent all it has): one is enough.
  EXPECT_GE(heldWhileBlocked, 1u);
  EXPECT_TRUE(failures.empty()) << "first failed receive: " << (failures.empty() ? 0 : failures[0]);
  EXPECT_EQ(received, kBuffers);
  const KzStreamStats s = stats(pair.receiver);
  EXPECT_EQ(s.refusedTooLarge, 0u);
  EXPECT_EQ(s.buffersReceived, kBuffers);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(stats(pair.sender).buffersSent, kBuffers);
}

const SlowApplicationCase kSlowApplicationCases[] = {{"tcp_hwm1", Transport::Tcp, 1},
                                                     {"tcp_hwm2", Transport::Tcp, 2},
                                                     {"ipc_hwm1", Transport::Ipc, 1}};
INSTANTIATE_TEST_SUITE_P(Transports, SlowApplication, testing::ValuesIn(kSlowApplicationCases),
                         [](const testing::TestParamInfo<SlowApplicationCase> &i) {
                           return i.param.name;
                         });

// Push/pull: a receiver that does not read stops the sender, which waits
// its timeout and is refused, changing nothing; then every buffer arrives
// in order.
TEST(StreamBackPressure, SlowReceiverBlocksSenderAndLosesNothing) {
  auto rxo = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL);
  rxo.highWaterMark = 2;
  auto txo = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
  txo.highWaterMark = 2;
  Pair pair(Transport::Inproc, KZ_STREAM_PUSH_PULL, rxo, txo);
  OwnedList pool, empty, filled;
  for (int i = 0; i < 64; ++i) kzDmPutBufferToList(pool, patternBuffer(64, 1, 64, 1));
  uint64_t sent = 0;
  DmStatus st = DM_OK;
  BufferHandle refused = nullptr;
  Clock::time_point began;
  while (st == DM_OK) {
    BufferHandle b = pool.take();
    ASSERT_NE(b, nullptr);
    began = Clock::now();
    st = kzStreamSend(pair.sender, b, pool, 150);
    if (st == DM_OK)
      ++sent;
    else
      refused = b;
  }
  const auto waited = Clock::now() - began;
  EXPECT_EQ(st, static_cast<DmStatus>(KZ_STREAM_ERR_TIMEOUT));
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_GE(sent, 2u);
  ListHandle owner = pool.get();
  kzDmGetListHandle(refused, &owner);
  EXPECT_EQ(owner, nullptr);  // still the caller's
  EXPECT_EQ(stats(pair.sender).buffersSent, sent);
  kzDmFreeBuffer(refused);

  for (int i = 0; i < 64; ++i) kzDmPutBufferToList(empty, patternBuffer(64, 1, 0, 0));
  for (uint64_t i = 0; i < sent; ++i) {
    KzStreamReceived info{};
    ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 2000, &info), DM_OK);
    EXPECT_EQ(info.sequence, i);
    EXPECT_TRUE(samplesMatch(info.buffer, 1));
  }
  EXPECT_EQ(kzStreamReceive(pair.receiver, empty, filled, 50, nullptr),
            static_cast<DmStatus>(KZ_STREAM_ERR_TIMEOUT));
  const KzStreamStats s = stats(pair.receiver);
  EXPECT_EQ(s.buffersReceived, sent);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.repeated, 0u);
}

// Pub/sub: a subscriber that falls behind loses whole buffers; each one it
// gets is whole, and what it lost is counted exactly.
TEST(StreamPubSub, SlowSubscriberLossesAreCounted) {
  auto rxo = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUB_SUB);
  rxo.highWaterMark = 4;
  auto txo = options(KZ_STREAM_SENDER, KZ_STREAM_PUB_SUB);
  txo.highWaterMark = 4;
  Pair pair(Transport::Tcp, KZ_STREAM_PUB_SUB, rxo, txo);
  ASSERT_TRUE(pair.sender && pair.receiver);
  OwnedList pool, empty, filled;
  for (int i = 0; i < 32; ++i) kzDmPutBufferToList(pool, patternBuffer(1 << 16, 1, 1 << 16, 3));
  for (int i = 0; i < 8; ++i) kzDmPutBufferToList(empty, patternBuffer(1 << 16, 1, 0, 0));

  // A subscriber joins a little after it connects: publish until the
  // first buffer arrives.
  KzStreamReceived last{};
  DmStatus st = KZ_STREAM_ERR_TIMEOUT;
  uint64_t joining = 0;  // buffers published meanwhile
  for (int i = 0; i < 200 && st != DM_OK; ++i) {
    BufferHandle b = nullptr;
    ASSERT_EQ(kzDmWaitBufferFromList(pool, 2000, &b), DM_OK);
    ASSERT_EQ(kzStreamSend(pair.sender, b, pool, 1000), DM_OK);
    ++joining;
    st = kzStreamReceive(pair.receiver, empty, filled, 20, &last);
  }
  ASSERT_EQ(st, DM_OK);
  kzDmPutBufferToList(empty, filled.take());
  // Drain what the joining burst left behind, up to its last buffer.
  while (last.sequence + 1 < joining) {
    ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 10000, &last), DM_OK);
    kzDmPutBufferToList(empty, filled.take());
  }
  const KzStreamStats before = stats(pair.receiver);

  // Now publish far more than the queues hold while nobody reads.
  const int burst = 2000;
  for (int i = 0; i < burst; ++i) {
    BufferHandle b = nullptr;
    ASSERT_EQ(kzDmWaitBufferFromList(pool, 10000, &b), DM_OK);
    ASSERT_NE(b, nullptr) << "after " << i << " of the burst, in flight "
                          << stats(pair.sender).inFlight;
    ASSERT_EQ(kzStreamSend(pair.sender, b, pool, 1000), DM_OK);  // never waits
  }
  uint64_t got = 0;
  while (kzStreamReceive(pair.receiver, empty, filled, 300, nullptr) == DM_OK) {
    BufferHandle b = filled.take();
    EXPECT_EQ(b->validSamples, 1u << 16);
    EXPECT_TRUE(samplesMatch(b, 3));
    kzDmPutBufferToList(empty, b);
    ++got;
  }
  // A gap shows only once a later buffer arrives: one more, with the
  // subscriber caught up, ends the count.
  BufferHandle marker = nullptr;
  ASSERT_EQ(kzDmWaitBufferFromList(pool, 2000, &marker), DM_OK);
  ASSERT_EQ(kzStreamSend(pair.sender, marker, pool, 1000), DM_OK);
  ASSERT_EQ(kzStreamReceive(pair.receiver, empty, filled, 2000, nullptr), DM_OK);
  const KzStreamStats after = stats(pair.receiver);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, static_cast<uint64_t>(burst));
  EXPECT_EQ(after.buffersReceived - before.buffersReceived, got + 1);
  // Every buffer of the burst was either received whole or counted lost.
  EXPECT_EQ(got + (after.lost - before.lost), static_cast<uint64_t>(burst));
  EXPECT_EQ(after.repeated, 0u);
  EXPECT_EQ(after.refusedMalformed, 0u);
}

// Every refused call leaves the stream, the buffer and the lists as they
// were.
TEST(StreamRefusals, BadHandlesRolesAndCustody) {
  Pair pair(Transport::Inproc, KZ_STREAM_PUSH_PULL);
  OwnedList returned, queued, empty, filled;
  BufferHandle b = patternBuffer(16, 1, 16, 0);
  int dummy = 0;
  KzStream *forged = reinterpret_cast<KzStream *>(&dummy);
  for (KzStream *bad : {static_cast<KzStream *>(nullptr), forged}) {
    EXPECT_EQ(kzStreamSend(bad, b, returned, 0), static_cast<DmStatus>(KZ_STREAM_ERR_BAD_STREAM));
    EXPECT_EQ(kzStreamReceive(bad, empty, filled, 0, nullptr),
              static_cast<DmStatus>(KZ_STREAM_ERR_BAD_STREAM));
    KzStreamStats s{};
    s.lost = 77;
    EXPECT_EQ(kzStreamGetStats(bad, &s), static_cast<DmStatus>(KZ_STREAM_ERR_BAD_STREAM));
    EXPECT_EQ(s.lost, 77u);
    EXPECT_EQ(kzStreamClose(bad), static_cast<DmStatus>(KZ_STREAM_ERR_BAD_STREAM));
    char text[8] = "keep";
    EXPECT_EQ(kzStreamGetEndpoint(bad, text, sizeof text),
              static_cast<DmStatus>(KZ_STREAM_ERR_BAD_STREAM));
    EXPECT_STREQ(text, "keep");
  }
  // Handles in argument order: the buffer before the list.
  EXPECT_EQ(kzStreamSend(pair.sender, nullptr, nullptr, 0), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(kzStreamSend(pair.sender, b, nullptr, 0), DM_ERR_BAD_LIST);
  EXPECT_EQ(kzStreamSend(pair.receiver, b, returned, 0),
            static_cast<DmStatus>(KZ_STREAM_ERR_WRONG_ROLE));
  EXPECT_EQ(kzStreamReceive(pair.sender, empty, filled, 0, nullptr),
            static_cast<DmStatus>(KZ_STREAM_ERR_WRONG_ROLE));
  EXPECT_EQ(kzStreamReceive(pair.receiver, nullptr, filled, 0, nullptr), DM_ERR_BAD_LIST);
  EXPECT_EQ(kzStreamReceive(pair.receiver, empty, nullptr, 0, nullptr), DM_ERR_BAD_LIST);
  BufferHandle odd = patternBuffer(16, 3, 16, 0);
  EXPECT_EQ(kzStreamSend(pair.sender, odd, returned, 0),
            static_cast<DmStatus>(KZ_STREAM_ERR_WIDTH));
  ListHandle oddOwner = returned.get();
  kzDmGetListHandle(odd, &oddOwner);
  EXPECT_EQ(oddOwner, nullptr);
  kzDmFreeBuffer(odd);
  kzDmPutBufferToList(queued, b);
  EXPECT_EQ(kzStreamSend(pair.sender, b, returned, 0), DM_ERR_BUFFER_IN_USE);
  ListHandle owner = nullptr;
  kzDmGetListHandle(b, &owner);
  EXPECT_EQ(owner, queued.get());
  const KzStreamStats s = stats(pair.sender);
  EXPECT_EQ(s.buffersSent, 0u);
  EXPECT_EQ(s.inFlight, 0u);
  // An empty list of empties: a timeout, nothing taken or written.
  KzStreamReceived info{};
  info.sequence = 5;
  EXPECT_EQ(kzStreamReceive(pair.receiver, empty, filled, 30, &info),
            static_cast<DmStatus>(KZ_STREAM_ERR_TIMEOUT));
  EXPECT_EQ(info.sequence, 5u);
  // An empty buffer but no message: it goes back to its list.
  kzDmPutBufferToList(empty, patternBuffer(16, 1, 0, 0));
  EXPECT_EQ(kzStreamReceive(pair.receiver, empty, filled, 30, &info),
            static_cast<DmStatus>(KZ_STREAM_ERR_TIMEOUT));
  EXPECT_EQ(empty.count(), 1u);
  EXPECT_EQ(filled.count(), 0u);
}

TEST(StreamOpen, RefusesBadOptionsAndWritesNothing) {
  struct Row {
    const char *name;
    const char *endpoint;
    void (*change)(KzStreamOptions &);
    DmStatus expected;
  };
  const Row rows[] = {
      {"unknown role", "inproc://x", [](KzStreamOptions &o) { o.role = 9; },
       KZ_STREAM_ERR_BAD_OPTION},
      {"unknown pattern", "inproc://x", [](KzStreamOptions &o) { o.pattern = 0; },
       KZ_STREAM_ERR_BAD_OPTION},
      {"short struct", "inproc://x", [](KzStreamOptions &o) { o.structSize = 8; },
       KZ_STREAM_ERR_BAD_OPTION},
      {"unknown flag", "inproc://x", [](KzStreamOptions &o) { o.flags = 0x80; },
       KZ_STREAM_ERR_BAD_OPTION},
      {"zero high-water mark", "inproc://x", [](KzStreamOptions &o) { o.highWaterMark = 0; },
       KZ_STREAM_ERR_BAD_OPTION},
      {"bound above 32 bits", "inproc://x",
       [](KzStreamOptions &o) { o.maxBufferBytes = 1ull << 33; }, KZ_STREAM_ERR_BAD_OPTION},
      {"unknown transport", "udp://127.0.0.1:1", [](KzStreamOptions &) {},
       KZ_STREAM_ERR_BAD_OPTION},
      {"unparsable address", "tcp://no-such-host-name.invalid:x",
       [](KzStreamOptions &o) { o.flags = KZ_STREAM_BIND; }, KZ_STREAM_ERR_ENDPOINT},
      {"short curve key", "tcp://127.0.0.1:*",
       [](KzStreamOptions &o) {
         o.flags = KZ_STREAM_BIND;
         o.curveServerSecretKey = "short";
       },
       KZ_STREAM_ERR_SECURITY},
      {"curve on inproc", "inproc://x",
       [](KzStreamOptions &o) {
         o.curveServerSecretKey = "0123456789012345678901234567890123456789";
       },
       KZ_STREAM_ERR_SECURITY},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    KzStreamOptions o = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
    row.change(o);
    KzStream *s = reinterpret_cast<KzStream *>(0x1234);
    EXPECT_EQ(kzStreamOpen(row.endpoint, &o, &s), row.expected);
    EXPECT_EQ(s, reinterpret_cast<KzStream *>(0x1234));
  }
  KzStreamOptions o = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
  KzStream *s = nullptr;
  EXPECT_EQ(kzStreamOpen(nullptr, &o, &s), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzStreamOpen("inproc://x", nullptr, &s), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzStreamOpen("inproc://x", &o, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzStreamInitOptions(nullptr, KZ_STREAM_SENDER, KZ_STREAM_PUB_SUB), DM_ERR_BAD_ARGUMENT);
  KzStreamOptions untouched{};
  untouched.lingerMs = 99;
  EXPECT_EQ(kzStreamInitOptions(&untouched, 7, KZ_STREAM_PUB_SUB),
            static_cast<DmStatus>(KZ_STREAM_ERR_BAD_OPTION));
  EXPECT_EQ(untouched.lingerMs, 99u);
}

TEST(StreamTexts, EveryStatusHasItsOwnText) {
  std::vector<std::pair<DmStatus, std::string>> seen;
// Expands once per entry of each status map, keeping number and text and dropping the name, so a
// status added to a map is covered without a change here.
#define ROW(name, number, meaning) seen.emplace_back(number, meaning);
  KZ_STREAM_STATUS_MAP(ROW)
  const size_t streamCodes = seen.size();
  KZ_DM_STATUS_MAP(ROW)
#undef ROW
  std::set<DmStatus> codes;
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto &[code, meaning] = seen[i];
    // The stream's function is asked for the core's codes as well, so one lookup serves both maps.
    EXPECT_EQ(kzStreamStatusText(code), meaning);
    // insert reports false for a number already seen, which catches a clash within either map or
    // between the two.
    EXPECT_TRUE(codes.insert(code).second) << code;
    // The stream's own codes keep to their range, clear of the core's.
    if (i < streamCodes) {
      EXPECT_TRUE(code >= 300 && code < 400) << code;
    }
  }
  // A number outside both maps gets a fixed text and not a null pointer.
  EXPECT_STREQ(kzStreamStatusText(999), "unknown status");
  EXPECT_STREQ(kzStreamVersion(), "1.0.0");
}

}  // namespace
}  // namespace kzstream_test
