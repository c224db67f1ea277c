/*
 * Answers libzmq's authentication requests for one context on a thread of its own, admitting a
 * CURVE client by its 32-byte public key. The constructor decodes the key list, which stays
 * unchanged afterwards, so the thread reads it without a lock. start() opens the sockets and
 * launches run(), which waits on requests and on a wake socket; stop() writes to that socket,
 * joins the thread and then closes everything.
 */
#include "curve_auth.h"

#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace kzstream {

CurveAuthenticator::CurveAuthenticator(void *context, const char *const *keys, uint32_t count,
                                       std::atomic<uint64_t> *rejected)
    : context_(context), rejected_(rejected) {
  for (uint32_t i = 0; i < count; ++i) {
    std::array<uint8_t, 32> raw{};
    if (zmq_z85_decode(raw.data(), keys[i])) keys_.push_back(raw);
  }
}

CurveAuthenticator::~CurveAuthenticator() { stop(); }

bool CurveAuthenticator::start() {
  // Process-wide counter, so that two handlers never bind the same wake address.
  static std::atomic<uint64_t> wakes{0};
  char address[64];
  std::snprintf(address, sizeof address, "inproc://kzmem32-stream-zap-wake-%llu",
                static_cast<unsigned long long>(wakes.fetch_add(1)));
  handler_ = zmq_socket(context_, ZMQ_REP);
  wakeReader_ = zmq_socket(context_, ZMQ_PAIR);
  wake_ = zmq_socket(context_, ZMQ_PAIR);
  // With no linger, an unsent reply or wake cannot hold up the end of the context.
  const int linger = 0;
  bool ok = handler_ && wake_ && wakeReader_;
  for (void *s : {handler_, wake_, wakeReader_})
    if (s) zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
  ok = ok && zmq_bind(handler_, "inproc://zeromq.zap.01") == 0 &&
       zmq_bind(wakeReader_, address) == 0 && zmq_connect(wake_, address) == 0;
  if (!ok) {
    // Also serves a partial start: with no thread to join, it just closes the sockets that were
    // created.
    stop();
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void CurveAuthenticator::stop() {
  if (thread_.joinable()) {
    // An empty message is enough, as run() tests only for readability. The join must precede the
    // closing, since run() is still using two of these sockets.
    zmq_send(wake_, "", 0, 0);
    thread_.join();
  }
  for (void **s : {&handler_, &wake_, &wakeReader_}) {
    if (*s) zmq_close(*s);
    *s = nullptr;
  }
}

bool CurveAuthenticator::allowed(const void *key, size_t size) const {
  if (size != 32) return false;
  if (keys_.empty()) return true;
  for (const auto &k : keys_)
    if (std::memcmp(k.data(), key, 32) == 0) return true;
  return false;
}

// One ZAP request: version, request id, domain, address, identity,
// mechanism, then the mechanism's credentials (CURVE: the client's 32-byte
// public key). The reply: version, request id, status code and text, user
// id, metadata.
void CurveAuthenticator::run() {
  zmq_pollitem_t items[2] = {{handler_, 0, ZMQ_POLLIN, 0}, {wakeReader_, 0, ZMQ_POLLIN, 0}};
  for (;;) {
    if (zmq_poll(items, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (items[1].revents & ZMQ_POLLIN) return;
    if (!(items[0].revents & ZMQ_POLLIN)) continue;
    std::string frames[7];
    int count = 0;
    bool more = true;
    // A REP socket can reply only after the whole request is read, so frames past the seventh are
    // drained and counted but not kept; nine frames give count 9 and a refusal.
    while (more) {
      zmq_msg_t m;
      zmq_msg_init(&m);
      if (zmq_msg_recv(&m, handler_, 0) < 0) {
        zmq_msg_close(&m);
        return;
      }
      if (count < 7)
        frames[count] = std::string(static_cast<const char *>(zmq_msg_data(&m)), zmq_msg_size(&m));
      ++count;
      more = zmq_msg_more(&m) != 0;
      zmq_msg_close(&m);
    }
    const bool ok = count == 7 && frames[0] == "1.0" && frames[5] == "CURVE" &&
                    allowed(frames[6].data(), frames[6].size());
    if (!ok) rejected_->fetch_add(1, std::memory_order_relaxed);
    const std::string &requestId = count > 1 ? frames[1] : frames[0];
    // Refusals are answered too: REP must send before it can receive again.
    zmq_send(handler_, "1.0", 3, ZMQ_SNDMORE);
    zmq_send(handler_, requestId.data(), requestId.size(), ZMQ_SNDMORE);
    zmq_send(handler_, ok ? "200" : "400", 3, ZMQ_SNDMORE);
    zmq_send(handler_, ok ? "OK" : "key not allowed", ok ? 2 : 15, ZMQ_SNDMORE);
    zmq_send(handler_, "", 0, ZMQ_SNDMORE);
    zmq_send(handler_, "", 0, 0);
  }
}

}  // namespace kzstream
