// A process that returns from main while other threads are inside
// kzmem32.dll must exit: ExitProcess ends those threads wherever they are,
// perhaps holding one of the library's locks, before the DLL is told that
// the process is ending. The case runs exit_child.cpp's host and gives it a
// generous time to end; a host that hangs is killed and the case fails.
// (Four threads calling malloc at once when main returns can hang wine's own
// exit, kzmem32.dll or not, so that case is not run here.)
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// The host sits beside this program.
std::string hostPath() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string program(path, length);
  return program.substr(0, program.find_last_of("\\/") + 1) + KZMEM32_EXIT_CHILD_NAME;
}

// The host's exit code, or a message saying why there is none.
struct Ending {
  bool ended;
  DWORD code;
  std::string fault;
};

Ending runHost(const char *mode) {
  std::string command = "\"" + hostPath() + "\" " + mode;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return {false, 0, "CreateProcess failed: " + std::to_string(GetLastError())};
  }
  CloseHandle(process.hThread);
  Ending ending{true, 0, {}};
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, 10000);
    ending = {false, 0, "the host still had not exited after 30 s"};
  } else {
    GetExitCodeProcess(process.hProcess, &ending.code);
  }
  CloseHandle(process.hProcess);
  return ending;
}

TEST(DllExit, TheProcessExitsWhileAKilledThreadHoldsTheRecordPoolsLock) {
  const Ending ending = runHost("held");
  ASSERT_TRUE(ending.ended) << ending.fault;
  EXPECT_EQ(ending.code, 0u) << "3: the worker never stopped inside the lock";
}

}  // namespace
