// Buffers handed from one process to another through libkzmem32-share,
// against ZeroMQ over ipc carrying the bytes and against libkzmem32-stream
// over ipc. The benchmark's process is the consumer; each row starts the
// producer as a second process (this program again, with --peer), and both
// sides run in the same row.
//
//   BM_share_handover / BM_zmq_handover / BM_stream_handover (bytes)
//       one way: the producer writes a CLOCK_MONOTONIC stamp into the first
//       cache line of the buffer just before its put (send), the consumer
//       reads the clock just after its take (receive) returns and reads the
//       stamp; only the first and last cache line are touched on either
//       side. One buffer is in flight at a time: the producer sends the next
//       once the consumer is done with the last (the segment's one buffer
//       back in its free set; a byte on a pipe for ZeroMQ and the stream),
//       so no hand-over queues behind another. Counters p50_us, p99_us.
//   BM_futex_handover (bytes)
//       the floor under the share rows, no library: the buffer in a file of
//       shared memory, its number stored and a futex woken each way.
//   BM_share_throughput
//       16 buffers of 1 MiB: the producer writes fresh samples into each
//       before its put, the consumer sums every sample after its take and
//       checks the sum. Against one process doing the same writes and sums
//       over 16 buffers of its own in turn, measured in the same row on the
//       consumer's processor: counters buffers_per_s, one_process_per_s and
//       ratio. BM_two_threads_throughput does the same between two threads
//       of one process over plain memory, without the share library.
//   BM_share_recovery
//       a holder of every buffer of a 16-buffer segment is killed (SIGKILL)
//       while this process waits in an allocation: the time from the kill
//       until the last of its buffers was taken by the waiting allocation.
//       Counters first_p50_ms (the first buffer back), p50_ms, p99_ms,
//       max_ms. Arg 1: a holder the watching thread already watches; arg 0:
//       one killed at once, which its next look finds.
//
// Each side pins the thread that puts or takes with sched_setaffinity, to a
// processor of its own (--cpus=A,B; by default the last two this process
// may use); the libraries' own threads (ZeroMQ's I/O threads, the share
// library's watching thread) are made before the pin and keep every
// processor. The counts are options, so that CI can run every row briefly:
//   --handovers=N (10000), --large-handovers=N (200, the 64 MiB rows),
//   --throughput-buffers=N (8192), --kills=N (20)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kzmem32.h"
#include "kzmem32_share.h"

#ifdef KZMEM32_BENCH_STREAM
#include <zmq.h>

#include "kzmem32_stream.h"
#endif

extern char **environ;

namespace {

constexpr uint32_t kTimeoutMs = 20000;
constexpr uint32_t kLine = 64;
// The peer's two pipe ends, placed there by the spawn.
constexpr int kToConsumer = 3;
constexpr int kFromConsumer = 4;

struct Settings {
  long handovers = 10000;
  long largeHandovers = 200;
  long throughputBuffers = 8192;
  long kills = 20;
  int consumerCpu = -1;
  int producerCpu = -1;
};
Settings gSettings;

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool pinTo(int cpu) {
  if (cpu < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool writeByte(int fd, char c = 1) {
  for (;;) {
    const ssize_t n = write(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// One byte, waiting up to timeoutMs (-1: without limit); false on a timeout,
// an error or the other end closed.
bool readByte(int fd, int timeoutMs = static_cast<int>(kTimeoutMs)) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

// What the producer writes and the consumer checks: the stamp in the first
// cache line, the hand-over's number in the last.
void stampBuffer(uint8_t *data, uint32_t bytes, uint64_t number) {
  std::memcpy(data + bytes - kLine, &number, sizeof number);
  const int64_t stamp = nowNs();
  std::memcpy(data, &stamp, sizeof stamp);
}

// The latency in microseconds of a buffer taken at `now`; negative when its
// last line does not carry the expected number.
double readStamp(const uint8_t *data, uint32_t bytes, uint64_t expected, int64_t now) {
  int64_t stamp = 0;
  uint64_t number = 0;
  std::memcpy(&stamp, data, sizeof stamp);
  std::memcpy(&number, data + bytes - kLine, sizeof number);
  if (number != expected) return -1;
  return static_cast<double>(now - stamp) / 1000.0;
}

// Fresh samples for buffer `number`, and their sum: the two halves of the
// throughput rows, the same code in the one-process baseline. Kept out of
// line so that neither side is fused with its caller's loop.
[[gnu::noinline]] void writeSamples(uint32_t *samples, uint32_t count, uint32_t number) {
  for (uint32_t j = 0; j < count; ++j) samples[j] = number + j;
}
[[gnu::noinline]] uint64_t sumSamples(const uint32_t *samples, uint32_t count) {
  uint64_t sum = 0;
  for (uint32_t j = 0; j < count; ++j) sum += samples[j];
  return sum;
}
uint64_t expectedSum(uint32_t count, uint32_t number) {
  return uint64_t{count} * number + uint64_t{count} * (count - 1) / 2;
}

std::string uniqueTag() {
  static int counter = 0;
  return std::to_string(getpid()) + "-" + std::to_string(counter++);
}

std::string segmentName() { return "/kzmem32-bench-" + uniqueTag(); }

#ifdef KZMEM32_BENCH_STREAM
// An ipc endpoint in the temporary folder; its socket file, which ZeroMQ
// leaves behind, goes with it.
struct IpcEndpoint {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kzmem32-bench-" + uniqueTag());
  std::string text = "ipc://" + path.string();
  IpcEndpoint() = default;
  IpcEndpoint(const IpcEndpoint &) = delete;
  IpcEndpoint &operator=(const IpcEndpoint &) = delete;
  ~IpcEndpoint() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};
#endif

// Memory of the benchmark's own, written once so that no page faults in a
// timed loop.
struct Block {
  std::unique_ptr<uint8_t[]> bytes;
  explicit Block(size_t size) : bytes(new uint8_t[size]) { std::memset(bytes.get(), 1, size); }
  uint8_t *data() { return bytes.get(); }
};

// ---- The producer's process --------------------------------------------------

struct PeerArgs {
  std::string kind, transport, address;
  uint32_t bytes = 0;
  long count = 0;
  int cpu = -1;
};

int shareProducer(const PeerArgs &a) {
  KzShareSegment *segment = nullptr;
  if (kzShareAttach(a.address.c_str(), nullptr, &segment) != DM_OK) return 2;
  const bool latency = a.kind == "latency";
  const uint32_t width = latency ? 1 : 4;
  if (!pinTo(a.cpu) || !writeByte(kToConsumer)) return 3;
  if (!latency && !readByte(kFromConsumer)) return 4;
  for (long i = 0; i < a.count; ++i) {
    BufferHandle b = nullptr;
    if (kzShareAllocBuffer(segment, width, kTimeoutMs, &b) != DM_OK) return 5;
    void *data = nullptr;
    kzDmGetBufferPtr(b, &data);
    if (latency) {
      kzDmSetValidSamples(b, a.bytes);
      stampBuffer(static_cast<uint8_t *>(data), a.bytes, static_cast<uint64_t>(i));
    } else {
      const uint32_t count = a.bytes / width;
      writeSamples(static_cast<uint32_t *>(data), count, static_cast<uint32_t>(i));
      kzDmSetValidSamples(b, count);
      kzDmSetExtraBytes(b, static_cast<int32_t>(i), 0);
    }
    if (kzSharePut(segment, 0, b, kTimeoutMs) != DM_OK) return 6;
  }
  return kzShareDetach(segment) == DM_OK ? 0 : 7;
}

// Holds every buffer of the segment until it is killed.
// The floor of any hand-over between two processes: a file of shared
// memory, its first page two words (the number handed over, the number
// done), the buffer after it, and a futex wake each way. No library.
struct FutexPage {
  uint32_t handed;
  uint32_t done;
};

bool futexWait(uint32_t *word, uint32_t seen) {
  timespec ts{kTimeoutMs / 1000, 0};
  const long r = syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
  return r == 0 || errno == EAGAIN || errno == EINTR;
}
void futexWake(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

// Waits until *word is `wanted`; false after the timeout.
bool waitFor(uint32_t *word, uint32_t wanted) {
  const int64_t limit = nowNs() + int64_t{kTimeoutMs} * 1'000'000;
  for (;;) {
    const uint32_t seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
    if (seen == wanted) return true;
    if (nowNs() > limit || !futexWait(word, seen)) return false;
  }
}

uint8_t *mapFutexFile(const std::string &name, size_t bytes, bool create) {
  const int fd = shm_open(name.c_str(), create ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

int futexProducer(const PeerArgs &a) {
  const size_t total = 4096 + size_t{a.bytes};
  uint8_t *base = mapFutexFile(a.address, total, false);
  if (!base) return 2;
  auto *page = reinterpret_cast<FutexPage *>(base);
  uint8_t *buffer = base + 4096;
  if (!pinTo(a.cpu) || !writeByte(kToConsumer)) return 3;
  int status = 0;
  for (long i = 0; i < a.count && status == 0; ++i) {
    // The consumer is done with the last one.
    if (!waitFor(&page->done, static_cast<uint32_t>(i) - 1)) status = 4;
    if (status) break;
    stampBuffer(buffer, a.bytes, static_cast<uint64_t>(i));
    std::atomic_ref<uint32_t>(page->handed)
        .store(static_cast<uint32_t>(i), std::memory_order_release);
    futexWake(&page->handed);
  }
  munmap(base, total);
  return status;
}

int shareHolder(const PeerArgs &a) {
  KzShareSegment *segment = nullptr;
  if (kzShareAttach(a.address.c_str(), nullptr, &segment) != DM_OK) return 2;
  pinTo(a.cpu);
  for (long i = 0; i < a.count; ++i) {
    BufferHandle b = nullptr;
    if (kzShareAllocBuffer(segment, 1, kTimeoutMs, &b) != DM_OK) return 5;
  }
  if (!writeByte(kToConsumer)) return 3;
  readByte(kFromConsumer, -1);
  return 0;
}

#ifdef KZMEM32_BENCH_STREAM
void releaseBlock(void *, void *hint) {
  static_cast<std::atomic<int> *>(hint)->store(0, std::memory_order_release);
}

int zmqProducer(const PeerArgs &a) {
  void *context = zmq_ctx_new();
  void *push = zmq_socket(context, ZMQ_PUSH);
  const int linger = 0, timeout = static_cast<int>(kTimeoutMs);
  zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(push, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
  if (zmq_connect(push, a.address.c_str()) != 0) return 2;
  Block block(a.bytes);
  std::atomic<int> busy{0};
  if (!pinTo(a.cpu) || !writeByte(kToConsumer)) return 3;
  int status = 0;
  for (long i = 0; i < a.count && status == 0; ++i) {
    if (i > 0 && !readByte(kFromConsumer)) status = 4;
    // ZeroMQ lets go of the last message's memory once its I/O thread has
    // written it, a moment after the consumer may have had it.
    while (status == 0 && busy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    if (status) break;
    busy.store(1, std::memory_order_relaxed);
    zmq_msg_t m;
    zmq_msg_init_data(&m, block.data(), a.bytes, releaseBlock, &busy);
    stampBuffer(block.data(), a.bytes, static_cast<uint64_t>(i));
    if (zmq_msg_send(&m, push, 0) < 0) {
      zmq_msg_close(&m);
      status = 5;
    }
  }
  if (status == 0 && !readByte(kFromConsumer)) status = 4;
  zmq_close(push);
  zmq_ctx_term(context);
  return status;
}

int streamProducer(const PeerArgs &a) {
  KzStreamOptions o;
  kzStreamInitOptions(&o, KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
  KzStream *tx = nullptr;
  if (kzStreamOpen(a.address.c_str(), &o, &tx) != DM_OK) return 2;
  ListHandle pool = nullptr;
  kzDmCreateList(&pool, 0, nullptr, nullptr);
  BufferHandle b = nullptr;
  if (kzDmCallocBuffer(DM_ZEROINIT, 0, a.bytes, 1, &b) != DM_OK) return 2;
  void *data = nullptr;
  kzDmGetBufferPtr(b, &data);
  std::memset(data, 1, a.bytes);
  kzDmSetValidSamples(b, a.bytes);
  kzDmPutBufferToList(pool, b);
  if (!pinTo(a.cpu) || !writeByte(kToConsumer)) return 3;
  int status = 0;
  for (long i = 0; i < a.count && status == 0; ++i) {
    if (i > 0 && !readByte(kFromConsumer)) status = 4;
    // The stream gives the buffer back to the pool once the transport is
    // done with its memory.
    if (status == 0 && kzDmWaitBufferFromList(pool, kTimeoutMs, &b) != DM_OK) status = 5;
    if (status) break;
    stampBuffer(static_cast<uint8_t *>(data), a.bytes, static_cast<uint64_t>(i));
    if (kzStreamSend(tx, b, pool, kTimeoutMs) != DM_OK) status = 6;
  }
  if (status == 0 && !readByte(kFromConsumer)) status = 4;
  kzStreamClose(tx);
  while (kzDmGetBufferFromList(pool, &b) == DM_OK && b) kzDmFreeBuffer(b);
  kzDmFreeList(pool);
  return status;
}
#endif

int runPeer(int argc, char **argv) {
  if (argc != 8) return 1;
  PeerArgs a;
  a.kind = argv[2];
  a.transport = argv[3];
  a.bytes = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  a.count = std::strtol(argv[5], nullptr, 10);
  a.cpu = static_cast<int>(std::strtol(argv[6], nullptr, 10));
  a.address = argv[7];
  if (a.kind == "holder") return shareHolder(a);
  if (a.transport == "futex") return futexProducer(a);
  if (a.transport == "share") return shareProducer(a);
#ifdef KZMEM32_BENCH_STREAM
  if (a.transport == "zmq") return zmqProducer(a);
  if (a.transport == "stream") return streamProducer(a);
#endif
  return 1;
}

// ---- The consumer's side: the peer process --------------------------------------

int highFd(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

class Peer {
 public:
  Peer() = default;
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reap();
    }
    for (int fd : {toPeer_, fromPeer_})
      if (fd >= 0) close(fd);
  }

  // Starts this program as the producer of the given kind.
  bool start(const std::string &kind, const std::string &transport, uint32_t bytes, long count,
             const std::string &address) {
    int down[2], up[2];
    if (pipe(down) != 0) return false;
    if (pipe(up) != 0) {
      close(down[0]);
      close(down[1]);
      return false;
    }
    // Above the descriptors the spawn writes, so that each dup2 is a real
    // move (one that clears close-on-exec).
    const int childIn = highFd(down[0]), childOut = highFd(up[1]);
    toPeer_ = highFd(down[1]);
    fromPeer_ = highFd(up[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childOut, kToConsumer);
    posix_spawn_file_actions_adddup2(&actions, childIn, kFromConsumer);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self,
                                  "--peer",
                                  kind,
                                  transport,
                                  std::to_string(bytes),
                                  std::to_string(count),
                                  std::to_string(gSettings.producerCpu),
                                  address};
    std::vector<char *> argv;
    for (auto &s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(childIn);
    close(childOut);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  bool ready() { return readByte(fromPeer_); }
  bool signal() { return writeByte(toPeer_); }
  pid_t pid() const { return pid_; }
  // Waits for the peer's exit: true when it exited with 0.
  bool finish() { return reap() == 0; }
  void killNow() { kill(pid_, SIGKILL); }

 private:
  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid_ = -1;
  int toPeer_ = -1, fromPeer_ = -1;
};

void reportPercentiles(benchmark::State &state, std::vector<double> times, const char *unit) {
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    const auto i = static_cast<size_t>(q * static_cast<double>(times.size() - 1) + 0.5);
    return times[std::min(i, times.size() - 1)];
  };
  state.counters[std::string("p50_") + unit] = at(0.50);
  state.counters[std::string("p99_") + unit] = at(0.99);
  state.counters[std::string("max_") + unit] = times.back();
}

long warmups(uint32_t bytes) { return bytes >= (32u << 20) ? 3 : 50; }

// One row of hand-overs: `handOver(number, &latency)` takes the next
// buffer, measures it and lets it go; false on a failure.
template <typename HandOver>
void runHandovers(benchmark::State &state, Peer &peer, HandOver handOver) {
  if (!peer.ready()) {
    state.SkipWithError("the producer did not start");
    return;
  }
  pinTo(gSettings.consumerCpu);
  const long warm = warmups(static_cast<uint32_t>(state.range(0)));
  uint64_t number = 0;
  double us = 0;
  for (long i = 0; i < warm; ++i)
    if (!handOver(number++, us)) {
      state.SkipWithError("a warm-up hand-over failed");
      return;
    }
  std::vector<double> times;
  times.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    if (!handOver(number++, us)) {
      state.SkipWithError("a hand-over failed or came damaged");
      break;
    }
    state.SetIterationTime(us / 1e6);
    times.push_back(us);
  }
  if (!peer.finish()) state.SkipWithError("the producer failed");
  reportPercentiles(state, times, "us");
}

long handoverCount(uint32_t bytes) {
  return (bytes >= (32u << 20) ? gSettings.largeHandovers : gSettings.handovers) + warmups(bytes);
}

void BM_share_handover(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  KzShareOptions o;
  kzShareInitOptions(&o);
  o.bufferCount = 1;
  o.bufferBytes = bytes;
  const std::string name = segmentName();
  KzShareSegment *segment = nullptr;
  if (kzShareCreate(name.c_str(), &o, &segment) != DM_OK) {
    state.SkipWithError("kzShareCreate failed");
    return;
  }
  {
    Peer peer;
    if (peer.start("latency", "share", bytes, handoverCount(bytes), name)) {
      runHandovers(state, peer, [&](uint64_t number, double &us) {
        BufferHandle b = nullptr;
        if (kzShareTake(segment, 0, kTimeoutMs, &b) != DM_OK) return false;
        const int64_t now = nowNs();
        void *data = nullptr;
        kzDmGetBufferPtr(b, &data);
        us = readStamp(static_cast<const uint8_t *>(data), bytes, number, now);
        return kzDmFreeBuffer(b) == DM_OK && us >= 0;
      });
    } else {
      state.SkipWithError("the producer could not be started");
    }
  }
  kzShareDetach(segment);
  kzShareRemove(name.c_str());
}

void BM_futex_handover(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  const size_t total = 4096 + size_t{bytes};
  const std::string name = segmentName();
  uint8_t *base = mapFutexFile(name, total, true);
  if (!base) {
    state.SkipWithError("the shared file could not be made");
    return;
  }
  auto *page = reinterpret_cast<FutexPage *>(base);
  // Nothing handed yet, and the "last one" before the first is done.
  page->handed = UINT32_MAX;
  page->done = UINT32_MAX;
  std::memset(base + 4096, 1, bytes);
  {
    Peer peer;
    if (peer.start("latency", "futex", bytes, handoverCount(bytes), name)) {
      runHandovers(state, peer, [&](uint64_t number, double &us) {
        if (!waitFor(&page->handed, static_cast<uint32_t>(number))) return false;
        const int64_t now = nowNs();
        us = readStamp(base + 4096, bytes, number, now);
        std::atomic_ref<uint32_t>(page->done)
            .store(static_cast<uint32_t>(number), std::memory_order_release);
        futexWake(&page->done);
        return us >= 0;
      });
    } else {
      state.SkipWithError("the producer could not be started");
    }
  }
  munmap(base, total);
  shm_unlink(name.c_str());
}

#ifdef KZMEM32_BENCH_STREAM
void BM_zmq_handover(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  void *context = zmq_ctx_new();
  void *pull = zmq_socket(context, ZMQ_PULL);
  const int linger = 0, timeout = static_cast<int>(kTimeoutMs);
  zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  const IpcEndpoint endpoint;
  if (zmq_bind(pull, endpoint.text.c_str()) != 0) {
    state.SkipWithError("zmq_bind failed");
  } else {
    Peer peer;
    if (peer.start("latency", "zmq", bytes, handoverCount(bytes), endpoint.text)) {
      runHandovers(state, peer, [&](uint64_t number, double &us) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, pull, 0) < 0) {
          zmq_msg_close(&m);
          return false;
        }
        const int64_t now = nowNs();
        const bool whole = zmq_msg_size(&m) == bytes;
        us = whole ? readStamp(static_cast<const uint8_t *>(zmq_msg_data(&m)), bytes, number, now)
                   : -1;
        zmq_msg_close(&m);
        return peer.signal() && us >= 0;
      });
    } else {
      state.SkipWithError("the producer could not be started");
    }
  }
  zmq_close(pull);
  zmq_ctx_term(context);
}

void BM_stream_handover(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  KzStreamOptions o;
  kzStreamInitOptions(&o, KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL);
  o.flags = KZ_STREAM_BIND;
  o.maxBufferBytes = bytes;
  KzStream *rx = nullptr;
  const IpcEndpoint endpoint;
  if (kzStreamOpen(endpoint.text.c_str(), &o, &rx) != DM_OK) {
    state.SkipWithError("kzStreamOpen failed");
    return;
  }
  // The receiver's empty buffers, written once so that none faults.
  ListHandle empty = nullptr, filled = nullptr;
  kzDmCreateList(&empty, 0, nullptr, nullptr);
  kzDmCreateList(&filled, 0, nullptr, nullptr);
  for (int i = 0; i < 2; ++i) {
    BufferHandle b = nullptr;
    kzDmCallocBuffer(DM_ZEROINIT, 0, bytes, 1, &b);
    void *data = nullptr;
    kzDmGetBufferPtr(b, &data);
    std::memset(data, 1, bytes);
    kzDmPutBufferToList(empty, b);
  }
  {
    Peer peer;
    if (peer.start("latency", "stream", bytes, handoverCount(bytes), endpoint.text)) {
      runHandovers(state, peer, [&](uint64_t number, double &us) {
        if (kzStreamReceive(rx, empty, filled, kTimeoutMs, nullptr) != DM_OK) return false;
        BufferHandle b = nullptr;
        kzDmGetBufferFromList(filled, &b);
        const int64_t now = nowNs();
        void *data = nullptr;
        kzDmGetBufferPtr(b, &data);
        uint32_t valid = 0;
        kzDmGetValidSamples(b, &valid);
        us =
            valid == bytes ? readStamp(static_cast<const uint8_t *>(data), bytes, number, now) : -1;
        kzDmPutBufferToList(empty, b);
        return peer.signal() && us >= 0;
      });
    } else {
      state.SkipWithError("the producer could not be started");
    }
  }
  kzStreamClose(rx);
  for (ListHandle list : {empty, filled}) {
    BufferHandle b = nullptr;
    while (kzDmGetBufferFromList(list, &b) == DM_OK && b) kzDmFreeBuffer(b);
    kzDmFreeList(list);
  }
}
#endif

constexpr uint32_t kPoolBuffers = 16;
constexpr uint32_t kPoolBytes = 1u << 20;

// The baseline: one process writing and summing its own 16 buffers in turn,
// `count` buffers in all. Buffers per second; 0 when a sum was wrong.
double oneProcessRate(long count) {
  constexpr uint32_t samples = kPoolBytes / 4;
  std::vector<std::unique_ptr<uint32_t[]>> pool;
  for (uint32_t i = 0; i < kPoolBuffers; ++i) {
    pool.emplace_back(new uint32_t[samples]);
    std::memset(pool.back().get(), 0, kPoolBytes);
  }
  const int64_t begin = nowNs();
  bool right = true;
  for (long i = 0; i < count; ++i) {
    uint32_t *b = pool[static_cast<size_t>(i) % kPoolBuffers].get();
    writeSamples(b, samples, static_cast<uint32_t>(i));
    right &= sumSamples(b, samples) == expectedSum(samples, static_cast<uint32_t>(i));
  }
  const double seconds = static_cast<double>(nowNs() - begin) / 1e9;
  return right ? static_cast<double>(count) / seconds : 0;
}

void BM_share_throughput(benchmark::State &state) {
  KzShareOptions o;
  kzShareInitOptions(&o);
  o.bufferCount = kPoolBuffers;
  o.bufferBytes = kPoolBytes;
  const std::string name = segmentName();
  KzShareSegment *segment = nullptr;
  if (kzShareCreate(name.c_str(), &o, &segment) != DM_OK) {
    state.SkipWithError("kzShareCreate failed");
    return;
  }
  const long count = state.max_iterations;
  {
    Peer peer;
    if (!peer.start("throughput", "share", kPoolBytes, count, name) || !peer.ready()) {
      state.SkipWithError("the producer did not start");
    } else {
      pinTo(gSettings.consumerCpu);
      const double alone = oneProcessRate(count);
      uint32_t number = 0;
      peer.signal();
      int64_t last = nowNs();
      const int64_t begin = last;
      for (auto _ : state) {
        BufferHandle b = nullptr;
        if (kzShareTake(segment, 0, kTimeoutMs, &b) != DM_OK) {
          state.SkipWithError("a take failed");
          break;
        }
        void *data = nullptr;
        uint32_t valid = 0;
        int32_t extra1 = 0, extra2 = 0;
        kzDmGetBufferPtr(b, &data);
        kzDmGetValidSamples(b, &valid);
        kzDmGetExtraBytes(b, &extra1, &extra2);
        const bool right = static_cast<uint32_t>(extra1) == number &&
                           sumSamples(static_cast<const uint32_t *>(data), valid) ==
                               expectedSum(kPoolBytes / 4, number);
        kzDmFreeBuffer(b);
        if (!right) {
          state.SkipWithError("a buffer came out of order or damaged");
          break;
        }
        ++number;
        const int64_t now = nowNs();
        state.SetIterationTime(static_cast<double>(now - last) / 1e9);
        last = now;
      }
      if (!peer.finish()) state.SkipWithError("the producer failed");
      const double rate = static_cast<double>(number) * 1e9 / static_cast<double>(last - begin);
      state.counters["buffers_per_s"] = rate;
      state.counters["one_process_per_s"] = alone;
      state.counters["ratio"] = alone > 0 ? rate / alone : 0;
      state.SetBytesProcessed(int64_t{number} * kPoolBytes);
    }
  }
  kzShareDetach(segment);
  kzShareRemove(name.c_str());
}

// The same hand-over between two threads of one process, pinned to the
// same two processors, over plain memory and a mutex-guarded queue of
// indices: what the two processors cost without the share library, to tell
// the library's part of the throughput ratio from the cache's.
void BM_two_threads_throughput(benchmark::State &state) {
  constexpr uint32_t samples = kPoolBytes / 4;
  const long count = state.max_iterations;
  std::vector<std::unique_ptr<uint32_t[]>> pool;
  for (uint32_t i = 0; i < kPoolBuffers; ++i) {
    pool.emplace_back(new uint32_t[samples]);
    std::memset(pool.back().get(), 0, kPoolBytes);
  }
  std::mutex lock;
  std::condition_variable changed;
  std::deque<uint32_t> freeSet, filled;
  for (uint32_t i = 0; i < kPoolBuffers; ++i) freeSet.push_back(i);
  auto pop = [&](std::deque<uint32_t> &from) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return !from.empty(); });
    const uint32_t i = from.front();
    from.pop_front();
    return i;
  };
  auto push = [&](std::deque<uint32_t> &to, uint32_t i) {
    {
      std::lock_guard guard(lock);
      to.push_back(i);
    }
    changed.notify_all();
  };
  pinTo(gSettings.consumerCpu);
  const double alone = oneProcessRate(count);
  std::thread producer([&] {
    pinTo(gSettings.producerCpu);
    for (long n = 0; n < count; ++n) {
      const uint32_t i = pop(freeSet);
      writeSamples(pool[i].get(), samples, static_cast<uint32_t>(n));
      push(filled, i);
    }
  });
  uint32_t number = 0;
  int64_t last = nowNs();
  const int64_t begin = last;
  bool right = true;
  for (auto _ : state) {
    const uint32_t i = pop(filled);
    right &= sumSamples(pool[i].get(), samples) == expectedSum(samples, number);
    push(freeSet, i);
    ++number;
    const int64_t now = nowNs();
    state.SetIterationTime(static_cast<double>(now - last) / 1e9);
    last = now;
  }
  producer.join();
  if (!right) state.SkipWithError("a buffer came out of order or damaged");
  const double rate = static_cast<double>(number) * 1e9 / static_cast<double>(last - begin);
  state.counters["buffers_per_s"] = rate;
  state.counters["one_process_per_s"] = alone;
  state.counters["ratio"] = alone > 0 ? rate / alone : 0;
  state.SetBytesProcessed(int64_t{number} * kPoolBytes);
}

// Whether this process holds a pidfd of pid: the watching thread has seen
// the process attach and will learn of its death at once.
bool watching(pid_t pid) {
  DIR *dir = opendir("/proc/self/fdinfo");
  if (!dir) return false;
  bool found = false;
  const std::string wanted = "Pid:\t" + std::to_string(pid) + "\n";
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/fdinfo/") + e->d_name;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char text[512];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    if (std::strstr(text, wanted.c_str())) found = true;
  }
  closedir(dir);
  return found;
}

uint32_t freeSetSleepers(KzShareSegment *segment) {
  KzDmListStats stats{};
  stats.structSize = sizeof stats;
  if (kzShareGetListStats(segment, KZ_SHARE_FREE_LIST, &stats, 0) != DM_OK) return 0;
  return stats.waiting;
}

void BM_share_recovery(benchmark::State &state) {
  KzShareOptions o;
  kzShareInitOptions(&o);
  o.bufferCount = kPoolBuffers;
  o.bufferBytes = kPoolBytes;
  const std::string name = segmentName();
  KzShareSegment *segment = nullptr;
  if (kzShareCreate(name.c_str(), &o, &segment) != DM_OK) {
    state.SkipWithError("kzShareCreate failed");
    return;
  }
  pinTo(gSettings.consumerCpu);
  std::vector<double> all, first;
  for (auto _ : state) {
    Peer peer;
    if (!peer.start("holder", "share", kPoolBytes, kPoolBuffers, name) || !peer.ready()) {
      state.SkipWithError("the holder did not start");
      break;
    }
    // Arg 1: a holder that has been attached for a while, of which this
    // process's watching thread has a pidfd. Arg 0: one killed as soon as
    // it holds its buffers, most often before the watching thread's next
    // look for newcomers has seen it.
    const int64_t limit = nowNs() + int64_t{kTimeoutMs} * 1'000'000;
    while (state.range(0) != 0 && !watching(peer.pid()) && nowNs() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<int64_t> firstAt{0}, lastAt{0};
    std::atomic<bool> failed{false};
    std::vector<BufferHandle> taken(kPoolBuffers, nullptr);
    std::thread waiter([&] {
      for (uint32_t k = 0; k < kPoolBuffers; ++k) {
        if (kzShareAllocBuffer(segment, 1, kTimeoutMs, &taken[k]) != DM_OK) {
          failed = true;
          return;
        }
        if (k == 0) firstAt = nowNs();
      }
      lastAt = nowNs();
    });
    // The kill comes once the waiter sleeps in its allocation.
    while (freeSetSleepers(segment) == 0 && nowNs() < limit) std::this_thread::yield();
    const int64_t killedAt = nowNs();
    peer.killNow();
    waiter.join();
    peer.finish();
    for (BufferHandle b : taken)
      if (b) kzDmFreeBuffer(b);
    if (failed) {
      state.SkipWithError("the holder's buffers did not come back");
      break;
    }
    const double ms = static_cast<double>(lastAt - killedAt) / 1e6;
    state.SetIterationTime(ms / 1e3);
    all.push_back(ms);
    first.push_back(static_cast<double>(firstAt - killedAt) / 1e6);
  }
  reportPercentiles(state, all, "ms");
  if (!first.empty()) {
    std::sort(first.begin(), first.end());
    state.counters["first_p50_ms"] = first[first.size() / 2];
  }
  kzShareDetach(segment);
  kzShareRemove(name.c_str());
}

// The last two processors this process may use, for the consumer and the
// producer, unless --cpus says otherwise.
void pickCpus() {
  if (gSettings.consumerCpu >= 0) return;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() < 2) return;
  gSettings.consumerCpu = cpus[cpus.size() - 2];
  gSettings.producerCpu = cpus.back();
}

// Takes this program's own options out of argv; the rest are the
// benchmark library's.
bool parseOptions(int &argc, char **argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char *prefix, long &out) {
      const size_t n = std::strlen(prefix);
      if (arg.compare(0, n, prefix) != 0) return false;
      out = std::strtol(arg.c_str() + n, nullptr, 10);
      return true;
    };
    long cpu = 0;
    if (value("--handovers=", gSettings.handovers) ||
        value("--large-handovers=", gSettings.largeHandovers) ||
        value("--throughput-buffers=", gSettings.throughputBuffers) ||
        value("--kills=", gSettings.kills))
      continue;
    if (value("--cpus=", cpu)) {
      const char *comma = std::strchr(arg.c_str(), ',');
      if (!comma) return false;
      gSettings.consumerCpu = static_cast<int>(cpu);
      gSettings.producerCpu = static_cast<int>(std::strtol(comma + 1, nullptr, 10));
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  return gSettings.handovers > 0 && gSettings.largeHandovers > 0 &&
         gSettings.throughputBuffers > 0 && gSettings.kills > 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) return runPeer(argc, argv);
  if (!parseOptions(argc, argv)) {
    std::fprintf(stderr, "counts must be positive; --cpus=A,B names two processors\n");
    return 2;
  }
  pickCpus();
  // A producer that dies must not end this process at its next write.
  signal(SIGPIPE, SIG_IGN);
  struct Row {
    const char *name;
    void (*run)(benchmark::State &);
  };
  const Row rows[] = {
      {"BM_share_handover", &BM_share_handover},
      {"BM_futex_handover", &BM_futex_handover},
#ifdef KZMEM32_BENCH_STREAM
      {"BM_zmq_handover", &BM_zmq_handover},
      {"BM_stream_handover", &BM_stream_handover},
#endif
  };
  for (const int64_t bytes : {int64_t{4096}, int64_t{1} << 20, int64_t{64} << 20}) {
    const long n = bytes >= (32 << 20) ? gSettings.largeHandovers : gSettings.handovers;
    for (const Row &row : rows)
      benchmark::RegisterBenchmark(row.name, row.run)
          ->Arg(bytes)
          ->Iterations(n)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_share_throughput", BM_share_throughput)
      ->Iterations(gSettings.throughputBuffers)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_two_threads_throughput", BM_two_threads_throughput)
      ->Iterations(gSettings.throughputBuffers)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_share_recovery", BM_share_recovery)
      ->Arg(1)
      ->Arg(0)
      ->Iterations(gSettings.kills)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("consumer_cpu", std::to_string(gSettings.consumerCpu));
  benchmark::AddCustomContext("producer_cpu", std::to_string(gSettings.producerCpu));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
