// A thread that runs the tasks it is given, one at a time, the caller
// waiting for each to finish, and exits when told: for tests whose threads
// must take turns, and whose order of thread exits matters.
#ifndef KZMEM32_TESTS_SUPPORT_ACTOR_H
#define KZMEM32_TESTS_SUPPORT_ACTOR_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace kz::test {

class Actor {
 public:
  Actor() : thread_([this] { serve(); }) {}
  ~Actor() { exit(); }
  Actor(const Actor &) = delete;
  Actor &operator=(const Actor &) = delete;

  void run(std::function<void()> task) {
    std::unique_lock<std::mutex> hold(lock_);
    task_ = std::move(task);
    changed_.notify_all();
    changed_.wait(hold, [&] { return !task_; });
  }

  // Returns once the thread has exited, its thread-local values destroyed.
  void exit() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      leave_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [&] { return task_ || leave_; });
      if (!task_) return;
      task_();
      task_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> task_;  // guarded by lock_
  bool leave_ = false;          // guarded by lock_
  std::thread thread_;
};

}  // namespace kz::test

#endif  // KZMEM32_TESTS_SUPPORT_ACTOR_H
