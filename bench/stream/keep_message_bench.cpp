// Receiving 1 MiB messages over ipc into library buffers, with ZeroMQ
// directly: a sender thread keeps a push socket full (zero-copy sends from
// its own memory), the benchmark's thread receives each message with
// zmq_msg_recv and turns it into a buffer in application custody, which it
// queues, takes back and frees as a consumer would. The rows differ only in
// how the message becomes a buffer:
//   BM_receive_copy_fresh   kzDmMallocBuffer, then a copy of the message's bytes;
//                           the message is closed at once
//   BM_receive_copy_pooled  the same copy into a buffer taken from a pool of
//                           empty buffers (as a receiver that keeps its buffers
//                           does), put back instead of freed
//   BM_receive_keep         kzDmWrapBuffer over zmq_msg_data, whose release
//                           function closes the message: no copy
// Each row gives the real time per message, and either the process's CPU
// time (every thread's: ZeroMQ's I/O threads and the sender included) or the
// receiving thread's alone.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kzmem32.h"

namespace {

constexpr int kHwm = 16;
constexpr size_t kSendBlocks = 2 * kHwm + 4;
constexpr uint32_t kPooled = 4;

std::string ipcEndpoint(const char *tag) {
  static int counter = 0;
  const auto path =
      std::filesystem::temp_directory_path() /
      ("kzmem32-keep-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(counter++));
  return "ipc://" + path.string();
}

void sentBlockFree(void *, void *hint) {
  static_cast<std::atomic<int> *>(hint)->store(0, std::memory_order_release);
}

// Two contexts, one per side, as a sender and a receiver in two processes
// have; the sender sends each block only once its last message is gone.
class Link {
 public:
  Link(size_t bytes, const char *tag)
      : bytes_(bytes), memory_(kSendBlocks, std::vector<uint8_t>(bytes)), busy_(kSendBlocks) {
    sendContext_ = zmq_ctx_new();
    receiveContext_ = zmq_ctx_new();
    pull_ = zmq_socket(receiveContext_, ZMQ_PULL);
    push_ = zmq_socket(sendContext_, ZMQ_PUSH);
    const int hwm = kHwm, linger = 0, timeout = 20;
    zmq_setsockopt(pull_, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(push_, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(push_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(push_, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    zmq_bind(pull_, ipcEndpoint(tag).c_str());
    char endpoint[256];
    size_t size = sizeof endpoint;
    zmq_getsockopt(pull_, ZMQ_LAST_ENDPOINT, endpoint, &size);
    zmq_connect(push_, endpoint);
    for (size_t i = 0; i < kSendBlocks; ++i) std::memset(memory_[i].data(), int(i + 1), bytes);
    sender_ = std::thread([this] { send(); });
  }
  ~Link() {
    stop_.store(true, std::memory_order_relaxed);
    sender_.join();
    zmq_close(pull_);
    zmq_ctx_term(receiveContext_);
    zmq_close(push_);
    zmq_ctx_term(sendContext_);
  }
  void *pull() const { return pull_; }

 private:
  void send() {
    for (size_t i = 0; !stop_.load(std::memory_order_relaxed); i = (i + 1) % kSendBlocks) {
      while (busy_[i].load(std::memory_order_acquire) != 0) {
        if (stop_.load(std::memory_order_relaxed)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      busy_[i].store(1, std::memory_order_relaxed);
      zmq_msg_t m;
      zmq_msg_init_data(&m, memory_[i].data(), bytes_, sentBlockFree, &busy_[i]);
      while (zmq_msg_send(&m, push_, 0) < 0) {
        if (stop_.load(std::memory_order_relaxed)) {
          zmq_msg_close(&m);
          return;
        }
      }
    }
  }

  size_t bytes_;
  std::vector<std::vector<uint8_t>> memory_;
  std::vector<std::atomic<int>> busy_;
  void *sendContext_, *receiveContext_, *pull_, *push_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

// The message received next, on the heap for the keep row's release.
zmq_msg_t *receive(void *pull) {
  auto *message = new zmq_msg_t;
  zmq_msg_init(message);
  while (zmq_msg_recv(message, pull, 0) < 0) {
  }
  return message;
}

void closeMessage(zmq_msg_t *message) {
  zmq_msg_close(message);
  delete message;
}

void KZ_CALL closeMessageOnRelease(void *, uint32_t, uintptr_t context) {
  closeMessage(reinterpret_cast<zmq_msg_t *>(context));
}

// What the consumer does with each buffer: through a list and back, the
// first and last sample read.
struct Consumer {
  ListHandle list = nullptr;
  uint64_t sum = 0;
  Consumer() { kzDmCreateList(&list, 0, "received", nullptr); }
  ~Consumer() { kzDmFreeList(list); }
  BufferHandle pass(BufferHandle buffer) {
    kzDmPutBufferToList(list, buffer);
    BufferHandle taken = nullptr;
    kzDmGetBufferFromList(list, &taken);
    const auto *samples = static_cast<const uint8_t *>(taken->data);
    sum += samples[0] + samples[taken->bufferSize - 1];
    return taken;
  }
};

void report(benchmark::State &state, size_t bytes, const Consumer &consumer) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  benchmark::DoNotOptimize(consumer.sum);
}

void BM_receive_copy_fresh(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  Link link(bytes, "fresh");
  Consumer consumer;
  for (auto _ : state) {
    zmq_msg_t *message = receive(link.pull());
    BufferHandle buffer = nullptr;
    kzDmMallocBuffer(0, 0, static_cast<uint32_t>(zmq_msg_size(message)), &buffer);
    kzDmCopyToBuffer(buffer, zmq_msg_data(message), static_cast<uint32_t>(zmq_msg_size(message)));
    closeMessage(message);
    kzDmFreeBuffer(consumer.pass(buffer));
  }
  report(state, bytes, consumer);
}

void BM_receive_copy_pooled(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  Link link(bytes, "pooled");
  Consumer consumer;
  ListHandle empty = nullptr;
  kzDmCreateList(&empty, 0, "empty", nullptr);
  for (uint32_t i = 0; i < kPooled; ++i) {
    BufferHandle buffer = nullptr;
    kzDmMallocBuffer(DM_ZEROINIT, 0, bytes, &buffer);
    std::memset(buffer->data, 0, bytes);  // its pages present, as a pool's are after one round
    kzDmPutBufferToList(empty, buffer);
  }
  for (auto _ : state) {
    zmq_msg_t *message = receive(link.pull());
    BufferHandle buffer = nullptr;
    kzDmGetBufferFromList(empty, &buffer);
    kzDmCopyToBuffer(buffer, zmq_msg_data(message), static_cast<uint32_t>(zmq_msg_size(message)));
    closeMessage(message);
    kzDmPutBufferToList(empty, consumer.pass(buffer));
  }
  report(state, bytes, consumer);
  for (BufferHandle buffer = nullptr; kzDmGetBufferFromList(empty, &buffer) == DM_OK && buffer;) {
    kzDmFreeBuffer(buffer);
  }
  kzDmFreeList(empty);
}

void BM_receive_keep(benchmark::State &state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  Link link(bytes, "keep");
  Consumer consumer;
  for (auto _ : state) {
    zmq_msg_t *message = receive(link.pull());
    BufferHandle buffer = nullptr;
    if (kzDmWrapBuffer(zmq_msg_data(message), static_cast<uint32_t>(zmq_msg_size(message)), 1,
                       closeMessageOnRelease, reinterpret_cast<uintptr_t>(message),
                       &buffer) != DM_OK) {
      closeMessage(message);
      state.SkipWithError("kzDmWrapBuffer refused the message's memory");
      break;
    }
    kzDmFreeBuffer(consumer.pass(buffer));
  }
  report(state, bytes, consumer);
}

}  // namespace

// Each row twice: with the process's CPU time (/process_time), and with the
// receiving thread's alone, which is where the copy is paid.
#define RECEIVE_ARGS ->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)
BENCHMARK(BM_receive_copy_fresh) RECEIVE_ARGS->MeasureProcessCPUTime();
BENCHMARK(BM_receive_copy_pooled) RECEIVE_ARGS->MeasureProcessCPUTime();
BENCHMARK(BM_receive_keep) RECEIVE_ARGS->MeasureProcessCPUTime();
BENCHMARK(BM_receive_copy_fresh) RECEIVE_ARGS;
BENCHMARK(BM_receive_copy_pooled) RECEIVE_ARGS;
BENCHMARK(BM_receive_keep) RECEIVE_ARGS;

BENCHMARK_MAIN();
