// Every file descriptor of the process in use, for tests of what must work
// (or fail cleanly) without one: the soft limit is lowered to at most 256,
// so that few are needed, and copies of descriptor 0 are taken until the
// system refuses. give() hands them all back and restores the limit; the
// end of the object does so too. POSIX systems only.
#ifndef KZMEM32_TESTS_SUPPORT_EVERY_DESCRIPTOR_TAKEN_H
#define KZMEM32_TESTS_SUPPORT_EVERY_DESCRIPTOR_TAKEN_H

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kz::test {

class EveryDescriptorTaken {
 public:
  EveryDescriptorTaken() {
    if (getrlimit(RLIMIT_NOFILE, &limit_) != 0) return;
    rlimit lowered = limit_;
    lowered.rlim_cur = std::min<rlim_t>(limit_.rlim_cur, 256);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (int fd; (fd = dup(0)) >= 0;) taken_.push_back(fd);
    refusal_ = errno;
  }
  ~EveryDescriptorTaken() { give(); }
  EveryDescriptorTaken(const EveryDescriptorTaken &) = delete;
  EveryDescriptorTaken &operator=(const EveryDescriptorTaken &) = delete;

  // True once the limit was lowered (and the descriptors taken).
  bool lowered() const { return lowered_; }
  // The error with which the system refused one more (EMFILE when every one
  // is in use).
  int refusal() const { return refusal_; }

  // Hands one descriptor back, so that the next request gets one.
  void giveOne() {
    if (taken_.empty()) return;
    close(taken_.back());
    taken_.pop_back();
  }

  void give() {
    for (int fd : taken_) close(fd);
    taken_.clear();
    if (lowered_) setrlimit(RLIMIT_NOFILE, &limit_);
    lowered_ = false;
  }

 private:
  rlimit limit_{};
  bool lowered_ = false;
  std::vector<int> taken_;
  int refusal_ = 0;
};

}  // namespace kz::test

#endif  // KZMEM32_TESTS_SUPPORT_EVERY_DESCRIPTOR_TAKEN_H
