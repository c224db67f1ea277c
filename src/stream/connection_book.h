// The connections of a tcp or ipc stream that are open now, by descriptor,
// and the counts made of them (peersConnected, peersLost). The monitor
// thread enters what the transport reports; a frame reader enters the
// connections it ends itself, of which the transport reports nothing. Its
// report may come before the monitor has seen the connection open: the
// descriptor is then remembered, and the opening counted as ended at once
// (a descriptor is given to a new connection only after the old one's
// events, so the first opening seen is the one that was ended).
#ifndef KZMEM32_STREAM_CONNECTION_BOOK_H
#define KZMEM32_STREAM_CONNECTION_BOOK_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

namespace kzstream {

class ConnectionBook {
 public:
  ConnectionBook(std::atomic<uint64_t> &connected, std::atomic<uint64_t> &lost)
      : connected_(connected), lost_(lost) {}

  void opened(uint32_t descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (endedEarly_.erase(descriptor))
      lost_.fetch_add(1, std::memory_order_relaxed);
    else
      open_.insert(descriptor);
    connected_.store(open_.size(), std::memory_order_relaxed);
  }
  // The open count is stored before the lost one grows, so that a reader
  // that sees the loss sees the connection gone.
  void ended(uint32_t descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasOpen = open_.erase(descriptor) != 0;
    connected_.store(open_.size(), std::memory_order_relaxed);
    if (wasOpen) lost_.fetch_add(1, std::memory_order_release);
  }
  void endedHere(uint32_t descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasOpen = open_.erase(descriptor) != 0;
    if (!wasOpen) endedEarly_.insert(descriptor);
    connected_.store(open_.size(), std::memory_order_relaxed);
    if (wasOpen) lost_.fetch_add(1, std::memory_order_release);
  }

 private:
  std::atomic<uint64_t> &connected_;
  std::atomic<uint64_t> &lost_;
  std::mutex mutex_;
  std::set<uint32_t> open_;        // guarded by mutex_
  std::set<uint32_t> endedEarly_;  // guarded by mutex_
};

}  // namespace kzstream

#endif
