// The hand-off loop of the threaded queue rows, for the library's lists and
// for each baseline queue: two queues, "empty" and "filled", and a pool of
// items that starts on "empty". A driver (producer) step takes from "empty"
// and puts on "filled"; an application (consumer) step takes from "filled"
// and puts back on "empty". A step that finds its queue empty calls the
// caller's wait and tries again.
#ifndef KZMEM32_BENCH_HANDOFF_SUPPORT_H
#define KZMEM32_BENCH_HANDOFF_SUPPORT_H

// The two peer queues are baselines only, each built when its headers were
// found at configure time (bench/CMakeLists.txt).
#ifdef KZMEM32_BENCH_BOOST_LOCKFREE
#include <boost/lockfree/queue.hpp>
#endif
#ifdef KZMEM32_BENCH_CONCURRENTQUEUE
#include <concurrentqueue/concurrentqueue.h>
#endif

#include <deque>
#include <mutex>
#include <vector>

#include "bench_support.h"

namespace kzbench {

inline constexpr int kPoolBuffers = 256;

template <typename Take, typename Wait>
auto takeWaiting(Take take, Wait wait) {
  for (;;) {
    if (auto *taken = take()) return taken;
    wait();
  }
}

// Two lists and a pool of buffers, made once and reused by every run; between
// runs all buffers rest on the empty list.
struct LibraryLoop {
  ListHandle empty = nullptr;
  ListHandle filled = nullptr;
  LibraryLoop() {
    kzDmCreateList(&empty, 0, nullptr, nullptr);
    kzDmCreateList(&filled, 0, nullptr, nullptr);
    for (int i = 0; i < kPoolBuffers; ++i) {
      BufferHandle buffer = nullptr;
      kzDmMallocBuffer(0, 0, 64, &buffer);
      kzDmPutBufferToList(empty, buffer);
    }
  }
  template <typename Wait>
  void step(bool driver, Wait wait) {
    if (driver) {
      BufferHandle buffer = takeWaiting(
          [&] {
            BufferHandle taken = nullptr;
            drvDmGetBufferFromListForDriver(empty, &taken);
            return taken;
          },
          wait);
      drvDmPutBufferToListForDriver(filled, buffer);
    } else {
      BufferHandle buffer = takeWaiting(
          [&] {
            BufferHandle taken = nullptr;
            kzDmGetBufferFromList(filled, &taken);
            return taken;
          },
          wait);
      kzDmPutBufferToList(empty, buffer);
    }
  }
};

inline LibraryLoop &libraryLoop() {
  static LibraryLoop loop;
  return loop;
}

// std::mutex + std::deque of pointers.
class MutexDeque {
 public:
  void push(Item *item) {
    std::lock_guard<std::mutex> guard(mutex_);
    items_.push_back(item);
  }
  Item *pop() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (items_.empty()) return nullptr;
    Item *item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::deque<Item *> items_;
};

#ifdef KZMEM32_BENCH_BOOST_LOCKFREE
// boost::lockfree::queue, with room for the whole pool made up front so that
// no push allocates.
class LockFreeQueue {
 public:
  void push(Item *item) {
    while (!queue_.bounded_push(item)) cpuRelax();
  }
  Item *pop() {
    Item *item = nullptr;
    return queue_.pop(item) ? item : nullptr;
  }

 private:
  boost::lockfree::queue<Item *> queue_{kPoolBuffers};
};
#endif

#ifdef KZMEM32_BENCH_CONCURRENTQUEUE

// moodycamel::ConcurrentQueue: ordered per producer only.
class MoodycamelQueue {
 public:
  void push(Item *item) { queue_.enqueue(item); }
  Item *pop() {
    Item *item = nullptr;
    return queue_.try_dequeue(item) ? item : nullptr;
  }

 private:
  moodycamel::ConcurrentQueue<Item *> queue_;
};
#endif

template <typename Queue>
struct BaselineLoop {
  Queue empty;
  Queue filled;
  std::vector<Item> items{kPoolBuffers};
  BaselineLoop() {
    for (Item &item : items) empty.push(&item);
  }
  template <typename Wait>
  void step(bool producer, Wait wait) {
    if (producer) {
      filled.push(takeWaiting([&] { return empty.pop(); }, wait));
    } else {
      empty.push(takeWaiting([&] { return filled.pop(); }, wait));
    }
  }
};

template <typename Queue>
BaselineLoop<Queue> &baselineLoop() {
  static BaselineLoop<Queue> loop;
  return loop;
}

}  // namespace kzbench

#endif  // KZMEM32_BENCH_HANDOFF_SUPPORT_H
