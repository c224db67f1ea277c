// The ZAP handler of a CURVE server stream: admits the clients whose public
// keys were given (every client with a key pair when none were) and counts
// the ones it refuses. One per stream, in the stream's own context, which
// is the only place a ZAP handler answers for that stream's socket.
#ifndef KZMEM32_STREAM_CURVE_AUTH_H
#define KZMEM32_STREAM_CURVE_AUTH_H

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kzstream {

class CurveAuthenticator {
 public:
  // keys: count Z85 texts, already checked; rejected counts refusals.
  CurveAuthenticator(void *context, const char *const *keys, uint32_t count,
                     std::atomic<uint64_t> *rejected);
  ~CurveAuthenticator();
  CurveAuthenticator(const CurveAuthenticator &) = delete;
  CurveAuthenticator &operator=(const CurveAuthenticator &) = delete;

  // Binds the handler's socket and starts its thread; false when either fails.
  bool start();
  // Ends the thread and closes its sockets; before the context is ended.
  void stop();

 private:
  void run();
  bool allowed(const void *key, size_t size) const;

  void *context_;
  std::vector<std::array<uint8_t, 32>> keys_;
  std::atomic<uint64_t> *rejected_;
  void *handler_ = nullptr;  // the REP socket; the thread's alone once started
  void *wake_ = nullptr;     // stop() writes here to end the thread
  void *wakeReader_ = nullptr;
  std::thread thread_;
};

}  // namespace kzstream

#endif
