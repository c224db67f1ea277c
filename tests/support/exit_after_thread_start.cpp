// Linked into every test program of a Windows build: the program's exit
// waits until each other thread of the process has started (the loader has
// told it of the thread) or ended.
//
// GoogleTest keeps its per-thread state on Windows with a thread of its own
// for each thread that uses it (SCOPED_TRACE, a failure), started to see that
// thread end. A short test can reach the program's exit before that thread
// is running, and 32-bit wine then sometimes dies of SIGSEGV in the thread
// being killed halfway through its start, after every test has passed. A
// thread that has started is killed cleanly, so the exit waits for that.
//
// The loader reports each thread to the program's TLS callback, in the new
// thread, once the system has set the thread up: a thread the callback has
// seen and not seen leave has started.
#include "exit_after_thread_start.h"

#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <cstddef>

namespace {

// Threads alive at once in a test program, with room to spare; past it the
// exit does not wait for the threads it cannot tell apart.
constexpr std::size_t kTracked = 1024;
// The ids of the started threads that have not left, 0 for a free entry.
// Zero-initialised before the first callback, which comes before the
// program's own initialisation.
std::atomic<DWORD> started[kTracked];
std::atomic<bool> overflowed{false};
// Set on each start from the first wait on; auto-reset, and only a waiting
// thread waits on it. Never closed: a starting thread may still hold it.
std::atomic<HANDLE> startSignal{nullptr};

void markStarted(DWORD id) noexcept {
  for (std::atomic<DWORD> &entry : started) {
    DWORD expected = 0;
    if (entry.compare_exchange_strong(expected, id)) return;
  }
  overflowed.store(true);
}

void markLeft(DWORD id) noexcept {
  for (std::atomic<DWORD> &entry : started) {
    DWORD expected = id;
    if (entry.compare_exchange_strong(expected, 0)) return;
  }
}

bool hasStarted(DWORD id) noexcept {
  for (const std::atomic<DWORD> &entry : started) {
    if (entry.load() == id) return true;
  }
  return false;
}

void NTAPI onThread(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) {
    // The id goes in before the signal is read: an exit that has not seen
    // the id yet has set the signal up, and is woken.
    markStarted(GetCurrentThreadId());
    if (HANDLE signal = startSignal.load()) SetEvent(signal);
  } else if (reason == DLL_THREAD_DETACH) {
    markLeft(GetCurrentThreadId());
  }
}

// Until the thread has started or ended; a thread already gone cannot be
// opened and needs no wait.
void awaitStart(DWORD id, HANDLE signal) noexcept {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
  if (thread == nullptr) return;
  const HANDLE either[] = {thread, signal};
  while (!hasStarted(id) &&
         WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
  }
  CloseHandle(thread);
}

// Destroyed as the program exits, after main has returned and before the C
// library ends the process (and with it every other thread).
struct ExitAfterThreadStart {
  ExitAfterThreadStart() = default;
  ExitAfterThreadStart(const ExitAfterThreadStart &) = delete;
  ExitAfterThreadStart &operator=(const ExitAfterThreadStart &) = delete;
  ~ExitAfterThreadStart() { kz::test::awaitStartingThreads(); }
} const exitAfterThreadStart;

}  // namespace

void kz::test::awaitStartingThreads() noexcept {
  static const HANDLE signal = [] {
    HANDLE made = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    startSignal.store(made);
    return made;
  }();
  if (signal == nullptr) return;
  HANDLE threads = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (threads != INVALID_HANDLE_VALUE) {
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(threads, &entry); more && !overflowed.load();
         more = Thread32Next(threads, &entry)) {
      if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self) {
        awaitStart(entry.th32ThreadID, signal);
      }
    }
    CloseHandle(threads);
  }
}

// The program's entry in the loader's list of TLS callbacks (the C runtime
// gathers the .CRT$XL* sections into it).
extern "C" {
extern const PIMAGE_TLS_CALLBACK kzTestThreadCallback;
__attribute__((section(".CRT$XLK"), used)) const PIMAGE_TLS_CALLBACK kzTestThreadCallback =
    onThread;
}
