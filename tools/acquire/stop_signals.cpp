#include "stop_signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace kz::acquire {
namespace {

// Written from the handler on whichever thread a signal lands on, so an
// atomic that needs no lock; a plain sig_atomic_t could not keep two
// signals on two threads from both counting as the first.
std::atomic<int> receivedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag must be safe in a signal handler");

extern "C" void recordStopSignal(int signal) {
  int none = 0;
  if (receivedSignal.compare_exchange_strong(none, signal)) return;
  if (signal == SIGINT) {
    // Ctrl-C once more while the run winds down: the default action, at once.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGINT, &fallback, nullptr);
    raise(SIGINT);
  }
}

}  // namespace

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = recordStopSignal;
  // Neither signal interrupts the handler of the other on the same thread.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // Restarted calls, so that a signal in the middle of writing the output
  // file does not turn into a write error. The handler stays installed for
  // every later signal: it decides itself what a repeated one means.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM}) {
    if (sigaction(signal, &action, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "sigaction");
    }
  }
}

int stopSignal() noexcept { return receivedSignal.load(); }

const char *stopSignalName(int signal) noexcept {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

}  // namespace kz::acquire
