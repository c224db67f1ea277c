// Peers that die: a receiver killed in the middle of a stream and another
// started in its place. Each receiver is a child process, killed with
// SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "stream_support.h"

#if defined(__SANITIZE_THREAD__)
#define KZ_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KZ_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifndef KZ_TEST_THREAD_SANITIZER
#define KZ_TEST_THREAD_SANITIZER 0
#endif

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
  for (int i = 0; i < kPool; ++i) kzDmPutBufferToList(pool, patternBuffer(1u << 20, 1, 1u << 20, 1));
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

}  // namespace
}  // namespace kzstream_test
