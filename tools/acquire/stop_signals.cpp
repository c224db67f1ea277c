#include "stop_signals.h"

#include <signal.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace kz::acquire {
namespace {

volatile std::sig_atomic_t receivedSignal = 0;

extern "C" void recordStopSignal(int signal) {
  if (receivedSignal == 0) receivedSignal = signal;
}

}  // namespace

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = recordStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls, so that a signal in the middle of writing the output
  // file does not turn into a write error; reset after the first delivery,
  // so that a second signal is not ignored.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signal : {SIGINT, SIGTERM}) {
    if (sigaction(signal, &action, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "sigaction");
    }
  }
}

int stopSignal() noexcept { return receivedSignal; }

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
