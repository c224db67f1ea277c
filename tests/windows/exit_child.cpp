// A host of kzmem32.dll that returns from main while a worker is stopped for
// ever inside the record pool's lock (its first allocation, held up in the
// pool's first reservation of address space through the DLL's own import of
// VirtualAlloc), for dll_exit_test.cpp, which runs it and requires that it
// exits: a hang at exit is its failure. Exits 0 from main; 2 for a bad
// command line, 3 when the library could not be loaded or the worker never
// reached the lock.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "kzmem32.h"
#include "pe_image.h"

namespace {

using Reserve = LPVOID(WINAPI *)(LPVOID, SIZE_T, DWORD, DWORD);

Reserve systemVirtualAlloc = nullptr;
std::atomic<DWORD> stoppedThread{0};
HANDLE stopped = nullptr;

// The DLL's VirtualAlloc: the chosen thread stops in it for good.
LPVOID WINAPI stoppingVirtualAlloc(LPVOID at, SIZE_T bytes, DWORD type, DWORD protect) {
  if (GetCurrentThreadId() == stoppedThread.load()) {
    SetEvent(stopped);
    Sleep(INFINITE);
  }
  return systemVirtualAlloc(at, bytes, type, protect);
}

bool divert(HMODULE library) {
  void **slot = kz::test::importSlot(library, "KERNEL32.dll", "VirtualAlloc");
  if (slot == nullptr) return false;
  DWORD was = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was)) return false;
  systemVirtualAlloc = reinterpret_cast<Reserve>(*slot);
  *slot = reinterpret_cast<void *>(&stoppingVirtualAlloc);
  VirtualProtect(slot, sizeof *slot, was, &was);
  return true;
}

decltype(&kzDmMallocBuffer) mallocBuffer = nullptr;

DWORD WINAPI allocateOnce(LPVOID) {
  BufferHandle buffer = nullptr;
  mallocBuffer(0, 0, 64, &buffer);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || std::strcmp(argv[1], "held") != 0) return 2;
  HMODULE library = LoadLibraryA(KZMEM32_LIBRARY_NAME);
  if (library == nullptr) return 3;
  mallocBuffer = reinterpret_cast<decltype(&kzDmMallocBuffer)>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "kzDmMallocBuffer")));
  if (mallocBuffer == nullptr) return 3;
  stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopped == nullptr || !divert(library)) return 3;
  DWORD id = 0;
  HANDLE worker = CreateThread(nullptr, 0, &allocateOnce, nullptr, CREATE_SUSPENDED, &id);
  if (worker == nullptr) return 3;
  stoppedThread.store(id);
  ResumeThread(worker);
  if (WaitForSingleObject(stopped, 10000) != WAIT_OBJECT_0) return 3;
  return 0;
}
