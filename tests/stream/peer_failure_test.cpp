// Peers that die: a receiver killed in the middle of a stream and another
// started in its place, and a sender killed in the middle of a message.
// Each peer is a child process, killed with SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "stream_support.h"

namespace kzstream_test {
namespace {

// A child that receives buffers on endpoint until it is killed, after
// telling the parent (one byte on the pipe) that it got the first one.
pid_t startReceiver(const std::string &endpoint, int readyPipe) {
  const pid_t child = fork();
  if (child != 0) return child;
  KzStreamOptions o = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL);
  o.highWaterMark = 1;
  KzStream *rx = nullptr;
  if (kzStreamOpen(endpoint.c_str(), &o, &rx) != DM_OK) _exit(3);
  ListHandle empty = nullptr, filled = nullptr;
  kzDmCreateList(&empty, 0, nullptr, nullptr);
  kzDmCreateList(&filled, 0, nullptr, nullptr);
  BufferHandle b = nullptr;
  kzDmCallocBuffer(0, 0, 1u << 20, 1, &b);
  kzDmPutBufferToList(empty, b);
  bool told = false;
  for (;;) {
    if (kzStreamReceive(rx, empty, filled, 100, nullptr) == DM_OK) {
      kzDmGetBufferFromList(filled, &b);
      kzDmPutBufferToList(empty, b);
      if (!told && write(readyPipe, "r", 1) == 1) told = true;
      // A slow reader: the sender's queue to it stays full.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// Kills the child however the test ends, so that none is left behind.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

void kill9(pid_t child) {
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

bool waitForByte(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1;
}

// The sender keeps going when its receiver dies: what was queued for it
// comes back to the return list, a new receiver gets the rest, and at the
// end every buffer of the pool is back, none lost from custody.
TEST(StreamPeerFailure, ReceiverKilledAndRestartedLosesNoBufferFromCustody) {
#if KZ_TEST_THREAD_SANITIZER
  // A child forked from a process with ThreadSanitizer's threads can hang in
  // the tool's own locks; the tools' "late" run covers a receiver that leaves.
  GTEST_SKIP() << "fork of a threaded process under ThreadSanitizer";
#endif
  Endpoints endpoints;
  KzStreamOptions so = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL, KZ_STREAM_BIND);
  so.highWaterMark = 2;
  KzStream *tx = nullptr;
  ASSERT_EQ(kzStreamOpen(endpoints.bindAddress(Transport::Ipc).c_str(), &so, &tx), DM_OK);
  const std::string endpoint = endpointOf(tx);
  OwnedList pool;
  constexpr int kPool = 6;
  for (int i = 0; i < kPool; ++i)
    kzDmPutBufferToList(pool, patternBuffer(1u << 20, 1, 1u << 20, 1));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first receiver" : "restarted receiver");
    const pid_t child = startReceiver(endpoint, ready[1]);
    ASSERT_GT(child, 0);
    ChildGuard guard{child};
    // Send until the first arrives and the queue to the slow child is full.
    bool arrived = false;
    for (int sent = 0; sent < 200 && (!arrived || sent < 40); ++sent) {
      BufferHandle b = nullptr;
      ASSERT_EQ(kzDmWaitBufferFromList(pool, 5000, &b), DM_OK);
      if (!b) {
        kzStreamFlush(tx, 100);
        continue;
      }
      const DmStatus st = kzStreamSend(tx, b, pool, 100);
      if (st != DM_OK) {
        ASSERT_EQ(st, static_cast<DmStatus>(KZ_STREAM_ERR_TIMEOUT));
        kzDmPutBufferToList(pool, b);
      }
      if (!arrived && sent >= 1) arrived = waitForByte(ready[0]);
    }
    ASSERT_TRUE(arrived);
    EXPECT_GT(stats(tx).inFlight, 0u);
    kill9(child);
    guard.pid = 0;
    // What was queued for the dead receiver comes back.
    EXPECT_EQ(kzStreamFlush(tx, 5000), DM_OK);
    EXPECT_EQ(stats(tx).inFlight, 0u);
    EXPECT_EQ(pool.count(), static_cast<uint32_t>(kPool));
  }
  close(ready[0]);
  close(ready[1]);
  const KzStreamStats s = stats(tx);
  EXPECT_EQ(s.returnFailed, 0u);
  EXPECT_EQ(s.returned, s.buffersSent);
  EXPECT_EQ(kzStreamClose(tx), DM_OK);
  EXPECT_EQ(pool.count(), static_cast<uint32_t>(kPool));
}

// A sender killed in the middle of a large buffer: the receiver gets the
// whole buffer sent before it, never a part of the cut one (ZeroMQ drops
// the part it had and the connection with it), and takes the next
// sender's buffers whole. The receiver's queue holds one message, so its
// transport stops reading while the first is not taken: the second is
// still on its way when the sender dies.
TEST(StreamPeerFailure, SenderKilledMidMessageDeliversNoPart) {
#if KZ_TEST_THREAD_SANITIZER
  GTEST_SKIP() << "fork of a threaded process under ThreadSanitizer";
#endif
#if KZ_TEST_ADDRESS_SANITIZER
  // The child makes a stream of its own, whose transport threads allocate;
  // this toolchain's AddressSanitizer takes no allocator lock around a fork,
  // and the receiver's reader and monitor threads may hold it at that
  // moment: the child's transport then never connects.
  GTEST_SKIP() << "the sanitizers' allocator is not fork-safe beside other threads here";
#endif
  KzStreamOptions ro = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL, KZ_STREAM_BIND);
  ro.highWaterMark = 1;
  KzStream *rx = nullptr;
  ASSERT_EQ(kzStreamOpen("tcp://127.0.0.1:*", &ro, &rx), DM_OK);
  const std::string endpoint = endpointOf(rx);
  constexpr uint32_t kLarge = 48u << 20;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KzStreamOptions so = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
    KzStream *tx = nullptr;
    ListHandle returned = nullptr;
    kzDmCreateList(&returned, 0, nullptr, nullptr);
    if (kzStreamOpen(endpoint.c_str(), &so, &tx) != DM_OK) _exit(3);
    if (kzStreamSend(tx, patternBuffer(1000, 1, 1000, 1), returned, 5000) != DM_OK) _exit(4);
    if (kzStreamSend(tx, patternBuffer(kLarge, 1, kLarge, 2), returned, 5000) != DM_OK) _exit(5);
    if (write(ready[1], "r", 1) != 1) _exit(6);
    pause();
    _exit(0);
  }
  ChildGuard guard{child};
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // The receiver's monitor sees the connection when its own thread gets to
  // it, which on a loaded machine can be long after the sends returned.
  for (int i = 0; i < 10000 && stats(rx).peersConnected != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    const KzStreamStats seen = stats(rx);
    ASSERT_EQ(seen.peersConnected, 1u)
        << "lost " << seen.peersLost << ", refused malformed " << seen.refusedMalformed
        << ", too large " << seen.refusedTooLarge << ", received " << seen.buffersReceived;
  }
  // A moment for the transports to put part of the large one on the wire, so
  // that the kill usually cuts it; the checks below hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill9(child);
  guard.pid = 0;

  OwnedList empty, filled;
  BufferHandle big = nullptr;
  ASSERT_EQ(kzDmCallocBuffer(0, 0, kLarge, 1, &big), DM_OK);
  kzDmPutBufferToList(empty, big);
  KzStreamReceived info{};
  ASSERT_EQ(kzStreamReceive(rx, empty, filled, 5000, &info), DM_OK);
  EXPECT_EQ(info.sequence, 0u);
  EXPECT_EQ(info.buffer->validSamples, 1000u);
  EXPECT_TRUE(samplesMatch(info.buffer, 1));
  kzDmPutBufferToList(empty, filled.take());
  EXPECT_EQ(kzStreamReceive(rx, empty, filled, 500, nullptr),
            static_cast<DmStatus>(KZ_STREAM_ERR_TIMEOUT));
  for (int i = 0; i < 200 && stats(rx).peersConnected != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  KzStreamStats s = stats(rx);
  EXPECT_EQ(s.peersConnected, 0u);
  EXPECT_EQ(s.peersLost, 1u);  // the broken connection, and the part with it
  EXPECT_EQ(s.buffersReceived, 1u);
  EXPECT_EQ(s.refusedMalformed, 0u);  // nothing of the cut buffer reached it
  EXPECT_EQ(empty.count(), 1u);

  KzStreamOptions so = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
  KzStream *tx = nullptr;
  ASSERT_EQ(kzStreamOpen(endpoint.c_str(), &so, &tx), DM_OK);
  OwnedList returned;
  ASSERT_EQ(kzStreamSend(tx, patternBuffer(5000, 1, 5000, 8), returned, 5000), DM_OK);
  ASSERT_EQ(kzStreamReceive(rx, empty, filled, 5000, &info), DM_OK);
  EXPECT_EQ(info.sequence, 0u);
  EXPECT_EQ(info.lostBefore, 0u);
  EXPECT_TRUE(samplesMatch(info.buffer, 8));
  EXPECT_EQ(kzStreamClose(tx), DM_OK);
  EXPECT_EQ(kzStreamClose(rx), DM_OK);
}

}  // namespace
}  // namespace kzstream_test
