// What the share tests have in common: segment names of their own, the
// peer program started by fork and exec, and a census of the buffers.
#ifndef KZMEM32_TESTS_SHARE_SUPPORT_H
#define KZMEM32_TESTS_SHARE_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kzmem32_share.h"

namespace kztest {

inline int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A name no other test (nor another run at the same time) uses.
inline std::string uniqueName(const char *what) {
  static std::atomic<int> counter{0};
  return "kzt-" + std::string(what) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

inline uint64_t envCount(const char *variable, uint64_t fallback) {
  const char *text = std::getenv(variable);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The peer program, started with fork and exec so that it begins with a
// single thread whatever runs in this one; its standard output comes back
// through a pipe.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Start it with args; fds named in keep stay open in it.
  void start(const std::vector<std::string> &args, const std::vector<int> &keep = {}) {
    std::vector<char *> argv;
    std::string program = KZMEM32_SHARE_PEER;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      for (int fd : keep) fcntl(fd, F_SETFD, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    pid_ = pid;
  }

  // Wait up to timeoutMs for the peer to write word (a line of its own).
  bool expect(const std::string &word, int timeoutMs = 20000) {
    std::string got;
    const int64_t end = nowNs() + int64_t{timeoutMs} * 1'000'000;
    while (got.find(word) == std::string::npos) {
      const int64_t left = (end - nowNs()) / 1'000'000;
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char text[64];
      const ssize_t n = read(out_, text, sizeof text);
      if (n <= 0) return false;
      got.append(text, static_cast<size_t>(n));
    }
    return true;
  }

  void kill(int signal = SIGKILL) { ::kill(pid_, signal); }

  // Wait up to timeoutMs for the peer to end (its end of the pipe closes),
  // then reap it: its wait status, or -1 when it did not end in time.
  int waitFor(int timeoutMs) {
    const int64_t end = nowNs() + int64_t{timeoutMs} * 1'000'000;
    for (;;) {
      const int64_t left = (end - nowNs()) / 1'000'000;
      if (left <= 0) return -1;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char text[64];
      if (read(out_, text, sizeof text) <= 0) break;
    }
    return wait();
  }

  // Reap it: its wait status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

inline std::vector<KzShareBufferPlace> census(KzShareSegment *s) {
  std::vector<KzShareBufferPlace> places;
  kzShareEnumBuffers(
      s,
      [](const KzShareBufferPlace *p, uintptr_t user) KZ_CALL -> int32_t {
        reinterpret_cast<std::vector<KzShareBufferPlace> *>(user)->push_back(*p);
        return 1;
      },
      reinterpret_cast<uintptr_t>(&places));
  return places;
}

inline size_t countHeld(KzShareSegment *s) {
  size_t held = 0;
  for (const KzShareBufferPlace &p : census(s))
    if (p.place != KZ_SHARE_PLACE_FREE && p.place != KZ_SHARE_PLACE_LIST) ++held;
  return held;
}

// Wait until no buffer is held by any process (the ones that held them
// died) or timeoutMs passes; the nanoseconds it took, or -1.
inline int64_t waitUntilNoneHeld(KzShareSegment *s, int timeoutMs, int64_t since) {
  const int64_t end = nowNs() + int64_t{timeoutMs} * 1'000'000;
  while (countHeld(s) != 0) {
    if (nowNs() > end) return -1;
    timespec pause{0, 100'000};
    nanosleep(&pause, nullptr);
  }
  return nowNs() - since;
}

// A segment name that is removed at the end of the test, whatever happened.
class ShareTest : public ::testing::Test {
 protected:
  std::string name(const char *what = "seg") {
    names_.push_back(uniqueName(what));
    return names_.back();
  }
  void TearDown() override {
    for (const std::string &n : names_) shm_unlink(("/" + n).c_str());
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace kztest

#endif  // KZMEM32_TESTS_SHARE_SUPPORT_H
