// SIGINT and SIGTERM as requests to end the run early. The handler only
// records which signal came first, in a flag that is safe to write from a
// signal handler; the application's loop, which never waits long, looks at
// it and winds the run down in order. A SIGTERM while the stop is under way
// changes nothing: a supervisor may send it more than once (timeout(1)
// signals the program and then its whole process group), and the summary
// and the audit must still come. A SIGINT then ends the program at once, so
// that a person's second Ctrl-C still works as usual.
#ifndef KZMEM32_TOOLS_ACQUIRE_STOP_SIGNALS_H
#define KZMEM32_TOOLS_ACQUIRE_STOP_SIGNALS_H

namespace kz::acquire {

// Installs the handler for SIGINT and SIGTERM; throws std::system_error if
// it cannot.
void installStopSignals();

// 0 while no stop signal has come, otherwise the number of the first one.
int stopSignal() noexcept;

// "SIGINT", "SIGTERM", or "a signal".
const char *stopSignalName(int signal) noexcept;

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_STOP_SIGNALS_H
