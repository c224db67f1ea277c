// libkzmem32-stream against what a user would write by hand: raw ZeroMQ
// push/pull with the same socket options, the same bytes sent zero-copy (a
// 72-byte header part, then the samples from their own memory with a free
// callback) and received into the caller's memory with zmq_recv. A sender
// thread keeps the socket busy; the benchmark's thread receives. The rows:
//   BM_stream_throughput / BM_zmq_throughput   bytes per second (1 MiB, 4 KiB; tcp, ipc)
//   BM_zmq_raw_chunks                          the bound of any reader of the raw socket
//   BM_memcpy                                  the bound of any copy
//   BM_stream_round_trip / BM_zmq_round_trip   a 4 KiB buffer there and back: p50, p99
// The throughput rows measure the process's CPU time (every thread's,
// ZeroMQ's I/O threads included): per GB, it is cpu_time / bytes per
// iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kzmem32.h"
#include "kzmem32_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kHwm = 16;
constexpr size_t kHeader = 72;
constexpr uint32_t kEmptyBuffers = 4;

std::string endpointFor(int transport, const char *tag) {
  static int counter = 0;
  if (transport == 0) return "tcp://127.0.0.1:*";
  const auto path =
      std::filesystem::temp_directory_path() /
      ("kzmem32-bench-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(counter++));
  return "ipc://" + path.string();
}

struct Pool {
  ListHandle list = nullptr;
  std::vector<BufferHandle> buffers;
  Pool(uint32_t count, uint32_t bytes) {
    kzDmCreateList(&list, 0, nullptr, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
      BufferHandle b = nullptr;
      kzDmCallocBuffer(DM_ZEROINIT, 0, bytes, 1, &b);
      kzDmSetValidSamples(b, bytes);
      // Written, as a filled buffer is: never-touched zero-initialised
      // pages would fault again in the kernel's socket copy on every send,
      // a cost the baseline's written memory does not have.
      void *data = nullptr;
      kzDmGetBufferPtr(b, &data);
      std::memset(data, static_cast<int>(i + 1), bytes);
      buffers.push_back(b);
      kzDmPutBufferToList(list, b);
    }
  }
  ~Pool() {
    BufferHandle b = nullptr;
    while (kzDmGetBufferFromList(list, &b) == DM_OK && b) kzDmFreeBuffer(b);
    kzDmFreeList(list);
  }
};

void reportBytes(benchmark::State &state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["buffers_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Args: buffer bytes, transport (0 tcp, 1 ipc).
void BM_stream_throughput(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  KzStreamOptions ro;
  kzStreamInitOptions(&ro, KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL);
  ro.flags = KZ_STREAM_BIND;
  ro.highWaterMark = kHwm;
  KzStream *rx = nullptr;
  kzStreamOpen(endpointFor(static_cast<int>(state.range(1)), "s").c_str(), &ro, &rx);
  char endpoint[256];
  kzStreamGetEndpoint(rx, endpoint, sizeof endpoint);
  KzStreamOptions so;
  kzStreamInitOptions(&so, KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
  so.highWaterMark = kHwm;
  so.lingerMs = 0;
  KzStream *tx = nullptr;
  kzStreamOpen(endpoint, &so, &tx);
  Pool sendPool(2 * kHwm + 4, bytes), empty(kEmptyBuffers, bytes);
  ListHandle filled = nullptr;
  kzDmCreateList(&filled, 0, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      BufferHandle b = nullptr;
      kzDmWaitBufferFromList(sendPool.list, 20, &b);
      if (!b) {
        kzStreamFlush(tx, 0);
        continue;
      }
      while (kzStreamSend(tx, b, sendPool.list, 20) != DM_OK)
        if (stop.load(std::memory_order_relaxed)) {
          kzDmPutBufferToList(sendPool.list, b);
          return;
        }
    }
  });
  for (auto _ : state) {
    while (kzStreamReceive(rx, empty.list, filled, 1000, nullptr) != DM_OK) {
    }
    BufferHandle b = nullptr;
    kzDmGetBufferFromList(filled, &b);
    kzDmPutBufferToList(empty.list, b);
  }
  reportBytes(state, state.iterations() * uint64_t{bytes});
  stop = true;
  sender.join();
  kzStreamClose(rx);
  kzStreamClose(tx);
  kzDmFreeList(filled);
}

void noFree(void *, void *hint) {
  static_cast<std::atomic<int> *>(hint)->fetch_sub(1, std::memory_order_release);
}

// The raw rows' sender, on a thread of its own: a header frame and a sample
// frame of bytes, sent zero-copy from written memory, as many blocks as the
// stream's pool, each reused only once its message has been released.
class RawSender {
 public:
  RawSender(void *push, size_t bytes)
      : memory_(kBlocks, std::vector<uint8_t>(bytes)),
        busy_(kBlocks),
        header_(kHeader),
        thread_([this, push, bytes] { run(push, bytes); }) {}
  ~RawSender() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kBlocks = 2 * kHwm + 4;
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  void run(void *push, size_t bytes) {
    const int timeout = 20;
    zmq_setsockopt(push, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    for (size_t i = 0; !stopped(); i = (i + 1) % kBlocks) {
      while (busy_[i].load(std::memory_order_acquire) != 0) {
        if (stopped()) return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      while (zmq_send(push, header_.data(), kHeader, ZMQ_SNDMORE) < 0)
        if (stopped()) return;
      busy_[i].store(1, std::memory_order_relaxed);
      zmq_msg_t m;
      zmq_msg_init_data(&m, memory_[i].data(), bytes, noFree, &busy_[i]);
      while (zmq_msg_send(&m, push, 0) < 0)
        if (stopped()) {
          zmq_msg_close(&m);
          return;
        }
    }
  }

  std::vector<std::vector<uint8_t>> memory_;
  std::vector<std::atomic<int>> busy_;
  std::vector<uint8_t> header_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the rest is made
};

void BM_zmq_throughput(benchmark::State &state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  // A context for each side, as the stream has one per stream (and as a
  // sender and a receiver in two processes have): each side's I/O thread
  // does its side's socket work only.
  void *sendContext = zmq_ctx_new(), *receiveContext = zmq_ctx_new();
  void *pull = zmq_socket(receiveContext, ZMQ_PULL);
  void *push = zmq_socket(sendContext, ZMQ_PUSH);
  const int hwm = kHwm, linger = 0;
  zmq_setsockopt(pull, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_setsockopt(push, ZMQ_SNDHWM, &hwm, sizeof hwm);
  zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
  zmq_bind(pull, endpointFor(static_cast<int>(state.range(1)), "z").c_str());
  char endpoint[256];
  size_t size = sizeof endpoint;
  zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &size);
  zmq_connect(push, endpoint);
  RawSender sender(push, bytes);
  // As many blocks to receive into as the stream's empty pool, used in turn.
  std::vector<std::vector<uint8_t>> into(kEmptyBuffers, std::vector<uint8_t>(bytes));
  std::vector<uint8_t> intoHeader(kHeader);
  size_t next = 0;
  for (auto _ : state) {
    zmq_recv(pull, intoHeader.data(), kHeader, 0);
    zmq_recv(pull, into[next].data(), bytes, 0);
    next = (next + 1) % kEmptyBuffers;
  }
  reportBytes(state, state.iterations() * uint64_t{bytes});
  sender.stop();
  zmq_close(pull);
  zmq_ctx_term(receiveContext);
  zmq_close(push);
  zmq_ctx_term(sendContext);
}

// What any reader of a plain receiver's raw socket can reach: the same
// sender as BM_zmq_throughput, and a ZMQ_STREAM socket with the same
// high-water mark that answers the handshake, then only takes the
// transport's chunks and lets them go, judging and copying nothing. The
// transport hands a connection's bytes over in chunks of 8 KiB, each its
// own read of the connection and its own message: this row is the bound
// above the stream's rows on plain tcp and ipc.
void BM_zmq_raw_chunks(benchmark::State &state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  void *sendContext = zmq_ctx_new(), *receiveContext = zmq_ctx_new();
  void *raw = zmq_socket(receiveContext, ZMQ_STREAM);
  void *push = zmq_socket(sendContext, ZMQ_PUSH);
  const int hwm = kHwm, linger = 0;
  zmq_setsockopt(raw, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_setsockopt(push, ZMQ_SNDHWM, &hwm, sizeof hwm);
  zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(raw, ZMQ_LINGER, &linger, sizeof linger);
  zmq_bind(raw, endpointFor(static_cast<int>(state.range(1)), "r").c_str());
  char endpoint[256];
  size_t size = sizeof endpoint;
  zmq_getsockopt(raw, ZMQ_LAST_ENDPOINT, endpoint, &size);
  zmq_connect(push, endpoint);
  RawSender sender(push, bytes);
  // The greeting of the framing protocol (3.0, NULL) and a READY naming a
  // PULL socket, sent as soon as the connection is there.
  std::string hello(64, '\0');
  hello[0] = '\xFF';
  hello[9] = '\x7F';
  hello[10] = 3;
  hello.replace(12, 4, "NULL");
  const std::string body = std::string("\x05READY\x0BSocket-Type\0\0\0\x04PULL", 26);
  hello += '\x04';
  hello += static_cast<char>(body.size());
  hello += body;
  // Each message is a 72-byte header frame (two bytes of framing) and a
  // sample frame (nine bytes of framing above 255 bytes); the peer's
  // greeting and READY come first and are counted as part of the first.
  const size_t wireBytes = 2 + kHeader + (bytes > 255 ? 9 : 2) + bytes;
  size_t pending = 0;
  zmq_msg_t id, chunk;
  zmq_msg_init(&id);
  zmq_msg_init(&chunk);
  for (auto _ : state) {
    while (pending < wireBytes) {
      zmq_msg_recv(&id, raw, 0);
      zmq_msg_recv(&chunk, raw, 0);
      if (zmq_msg_size(&chunk) == 0) {
        zmq_send(raw, zmq_msg_data(&id), zmq_msg_size(&id), ZMQ_SNDMORE);
        zmq_send(raw, hello.data(), hello.size(), 0);
      }
      pending += zmq_msg_size(&chunk);
    }
    pending -= wireBytes;
  }
  zmq_msg_close(&id);
  zmq_msg_close(&chunk);
  reportBytes(state, state.iterations() * uint64_t{bytes});
  sender.stop();
  zmq_close(raw);
  zmq_ctx_term(receiveContext);
  zmq_close(push);
  zmq_ctx_term(sendContext);
}

void BM_memcpy(benchmark::State &state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  reportBytes(state, state.iterations() * uint64_t{bytes});
}

void reportPercentiles(benchmark::State &state, std::vector<double> &times) {
  std::sort(times.begin(), times.end());
  if (times.empty()) return;
  state.counters["p50_us"] = times[times.size() / 2];
  state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

// A 4 KiB buffer to an echo thread and back, over tcp.
void BM_stream_round_trip(benchmark::State &state) {
  const uint32_t bytes = 4096;
  auto open = [](uint32_t role, uint32_t flags, const char *endpoint) {
    KzStreamOptions o;
    kzStreamInitOptions(&o, role, KZ_STREAM_PUSH_PULL);
    o.flags = flags;
    o.lingerMs = 0;
    KzStream *s = nullptr;
    kzStreamOpen(endpoint, &o, &s);
    return s;
  };
  char there[256], back[256];
  KzStream *echoIn = open(KZ_STREAM_RECEIVER, KZ_STREAM_BIND, "tcp://127.0.0.1:*");
  KzStream *homeIn = open(KZ_STREAM_RECEIVER, KZ_STREAM_BIND, "tcp://127.0.0.1:*");
  kzStreamGetEndpoint(echoIn, there, sizeof there);
  kzStreamGetEndpoint(homeIn, back, sizeof back);
  KzStream *homeOut = open(KZ_STREAM_SENDER, 0, there);
  KzStream *echoOut = open(KZ_STREAM_SENDER, 0, back);
  Pool homePool(4, bytes), echoEmpty(4, bytes), homeEmpty(4, bytes);
  ListHandle echoFilled = nullptr, homeFilled = nullptr;
  kzDmCreateList(&echoFilled, 0, nullptr, nullptr);
  kzDmCreateList(&homeFilled, 0, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (kzStreamReceive(echoIn, echoEmpty.list, echoFilled, 20, nullptr) != DM_OK) continue;
      BufferHandle b = nullptr;
      kzDmGetBufferFromList(echoFilled, &b);
      kzStreamSend(echoOut, b, echoEmpty.list, DM_WAIT_FOREVER);
    }
  });
  std::vector<double> times;
  for (auto _ : state) {
    const auto begin = Clock::now();
    BufferHandle b = nullptr;
    kzDmWaitBufferFromList(homePool.list, DM_WAIT_FOREVER, &b);
    kzStreamSend(homeOut, b, homePool.list, DM_WAIT_FOREVER);
    while (kzStreamReceive(homeIn, homeEmpty.list, homeFilled, 1000, nullptr) != DM_OK) {
    }
    kzDmGetBufferFromList(homeFilled, &b);
    kzDmPutBufferToList(homeEmpty.list, b);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  reportPercentiles(state, times);
  stop = true;
  echo.join();
  for (KzStream *s : {homeOut, echoOut, echoIn, homeIn}) kzStreamClose(s);
  kzDmFreeList(echoFilled);
  kzDmFreeList(homeFilled);
}

void BM_zmq_round_trip(benchmark::State &state) {
  const size_t bytes = 4096;
  // A context for each end, home and echo, as two processes have: a
  // message crosses from one end's I/O thread to the other's, as the
  // stream's do (each stream has a context of its own).
  void *homeContext = zmq_ctx_new(), *echoContext = zmq_ctx_new();
  auto socket = [&](void *context, int type) {
    void *s = zmq_socket(context, type);
    const int hwm = kHwm, linger = 0;
    zmq_setsockopt(s, type == ZMQ_PUSH ? ZMQ_SNDHWM : ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    return s;
  };
  void *echoIn = socket(echoContext, ZMQ_PULL), *homeIn = socket(homeContext, ZMQ_PULL);
  void *homeOut = socket(homeContext, ZMQ_PUSH), *echoOut = socket(echoContext, ZMQ_PUSH);
  char there[256], back[256];
  size_t n = sizeof there;
  zmq_bind(echoIn, "tcp://127.0.0.1:*");
  zmq_getsockopt(echoIn, ZMQ_LAST_ENDPOINT, there, &n);
  n = sizeof back;
  zmq_bind(homeIn, "tcp://127.0.0.1:*");
  zmq_getsockopt(homeIn, ZMQ_LAST_ENDPOINT, back, &n);
  zmq_connect(homeOut, there);
  zmq_connect(echoOut, back);
  std::atomic<bool> stop{false};
  std::atomic<int> homeBusy{0}, echoBusy{0};
  std::vector<uint8_t> homeData(bytes), echoData(bytes), header(kHeader), echoHeader(kHeader);
  std::thread echo([&] {
    const int timeout = 20;
    zmq_setsockopt(echoIn, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    while (!stop.load(std::memory_order_relaxed)) {
      if (zmq_recv(echoIn, echoHeader.data(), kHeader, 0) < 0) continue;
      zmq_recv(echoIn, echoData.data(), bytes, 0);
      while (echoBusy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
      zmq_send(echoOut, echoHeader.data(), kHeader, ZMQ_SNDMORE);
      echoBusy.store(1);
      zmq_msg_t m;
      zmq_msg_init_data(&m, echoData.data(), bytes, noFree, &echoBusy);
      zmq_msg_send(&m, echoOut, 0);
    }
  });
  std::vector<double> times;
  std::vector<uint8_t> into(bytes);
  for (auto _ : state) {
    const auto begin = Clock::now();
    while (homeBusy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    zmq_send(homeOut, header.data(), kHeader, ZMQ_SNDMORE);
    homeBusy.store(1);
    zmq_msg_t m;
    zmq_msg_init_data(&m, homeData.data(), bytes, noFree, &homeBusy);
    zmq_msg_send(&m, homeOut, 0);
    zmq_recv(homeIn, header.data(), kHeader, 0);
    zmq_recv(homeIn, into.data(), bytes, 0);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  reportPercentiles(state, times);
  stop = true;
  echo.join();
  for (void *s : {homeOut, echoOut, echoIn, homeIn}) zmq_close(s);
  zmq_ctx_term(homeContext);
  zmq_ctx_term(echoContext);
}

}  // namespace

#define THROUGHPUT_ARGS               \
  ->Args({1 << 20, 0})                \
      ->Args({1 << 20, 1})            \
      ->Args({4096, 0})               \
      ->Args({4096, 1})               \
      ->MeasureProcessCPUTime()       \
      ->UseRealTime()                 \
      ->Unit(benchmark::kMicrosecond) \
      ->MinTime(1.0)
BENCHMARK(BM_stream_throughput) THROUGHPUT_ARGS;
BENCHMARK(BM_zmq_throughput) THROUGHPUT_ARGS;
BENCHMARK(BM_zmq_raw_chunks) THROUGHPUT_ARGS;
BENCHMARK(BM_memcpy)->Arg(1 << 20)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stream_round_trip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_zmq_round_trip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
