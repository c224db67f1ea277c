#include "frame_receiver.h"

#include <zmq.h>

#include <cerrno>
#include <cstdio>

#include "kzmem32_stream.h"

namespace kzstream {

FrameReceiver::FrameReceiver(const Setup &setup, const PeerCounters &peers)
    : setup_(setup),
      reader_(setup.socket, setup.subscribe, setup.maxBufferBytes, setup.samplesBudget, peers) {}

FrameReceiver::~FrameReceiver() {
  stop();
  for (JudgedMessage &message : queue_) reader_.giveBack(message);
}

bool FrameReceiver::start() {
  static std::atomic<uint64_t> wakes{0};
  char address[64];
  std::snprintf(address, sizeof address, "inproc://kzmem32-stream-reader-wake-%llu",
                static_cast<unsigned long long>(wakes.fetch_add(1)));
  wakeReader_ = zmq_socket(setup_.context, ZMQ_PAIR);
  wake_ = zmq_socket(setup_.context, ZMQ_PAIR);
  if (!wakeReader_ || !wake_ || zmq_bind(wakeReader_, address) != 0 ||
      zmq_connect(wake_, address) != 0) {
    stop();
    return false;
  }
  reader_.setWake(wakeReader_);
  thread_ = std::thread(&FrameReceiver::run, this);
  return true;
}

void FrameReceiver::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    taken_.notify_all();
    reader_.cancel();  // a reader waiting for room reads no socket
    zmq_send(wake_, "", 0, 0);
    thread_.join();
  }
  for (void **socket : {&wake_, &wakeReader_}) {
    if (*socket) zmq_close(*socket);
    *socket = nullptr;
  }
}

// False once the stop has come.
bool FrameReceiver::waitForRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  taken_.wait(lock, [&] { return stopping_ || queue_.size() < setup_.queueLimit; });
  return !stopping_;
}

void FrameReceiver::run() {
  while (waitForRoom()) {
    JudgedMessage message;
    const int result = reader_.next(-1, &message);
    // A connection this side ended for breaking the protocol is made
    // again at once by a receiver that connects.
    if (reader_.takeEndedConnections() && setup_.connects) {
      zmq_disconnect(setup_.socket, setup_.endpoint.c_str());
      zmq_connect(setup_.socket, setup_.endpoint.c_str());
    }
    if (result < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECANCELED) return;  // the stop
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
      arrived_.notify_all();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(message));
    }
    arrived_.notify_one();
  }
}

DmStatus FrameReceiver::next(uint32_t waitMs, JudgedMessage *message) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [&] { return !queue_.empty() || failed_; };
  if (waitMs == DM_WAIT_FOREVER)
    arrived_.wait(lock, ready);
  else
    arrived_.wait_for(lock, std::chrono::milliseconds(waitMs), ready);
  if (queue_.empty()) return failed_ ? KZ_STREAM_ERR_TRANSPORT : KZ_STREAM_ERR_TIMEOUT;
  *message = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  taken_.notify_one();
  return DM_OK;
}

}  // namespace kzstream
