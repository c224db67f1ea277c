// The thread of a plain tcp or ipc receiver that reads its peers' frames
// (frame_reader.h) whether or not the application is receiving, as the
// transport's own sockets do: peers' handshakes go on, and their buffers
// are judged and queued, at most queueLimit of them. While the queue is
// full the thread reads nothing, so the transport's queue of each
// connection fills to its bound and the peers wait: back-pressure, as
// with a receiver that does not keep up.
//
// The socket is the thread's alone from start to stop; the application's
// receive takes judged messages from the queue.
#ifndef KZMEM32_STREAM_FRAME_RECEIVER_H
#define KZMEM32_STREAM_FRAME_RECEIVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "frame_reader.h"

namespace kzstream {

class FrameReceiver {
 public:
  struct Setup {
    void *context = nullptr;  // the stream's, for the wake sockets
    void *socket = nullptr;   // a ZMQ_STREAM socket, bound or connected
    bool subscribe = false;   // the peers are publishers
    bool connects = false;    // made again at once when a connection is ended here
    std::string endpoint;     // what it connects to
    uint64_t maxBufferBytes = 0;
    uint64_t samplesBudget = 0;
    size_t queueLimit = 1;
  };
  FrameReceiver(const Setup &setup, const PeerCounters &peers);
  ~FrameReceiver();
  FrameReceiver(const FrameReceiver &) = delete;
  FrameReceiver &operator=(const FrameReceiver &) = delete;

  // Makes the wake sockets and starts the thread; false when one fails.
  bool start();
  // Ends the thread and closes the wake sockets; before the socket closes.
  void stop();

  // Waits up to waitMs (DM_WAIT_FOREVER: without limit) for the next
  // judged message: DM_OK with *message written, KZ_STREAM_ERR_TIMEOUT, or
  // KZ_STREAM_ERR_TRANSPORT once the thread has failed.
  DmStatus next(uint32_t waitMs, JudgedMessage *message);
  // Gives a message's samples back once they are copied out.
  void giveBack(JudgedMessage &message) { reader_.giveBack(message); }

 private:
  void run();
  bool waitForRoom();

  Setup setup_;
  FrameReader reader_;
  void *wake_ = nullptr;        // stop() writes here to end a wait
  void *wakeReader_ = nullptr;  // the thread's end of it
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;  // a message was queued, or the thread failed
  std::condition_variable taken_;    // a message was taken, or the stop came
  std::deque<JudgedMessage> queue_;  // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  bool failed_ = false;              // guarded by mutex_
};

}  // namespace kzstream

#endif
