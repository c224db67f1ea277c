// A host of kzmem32.dll that returns from main while other threads are in
// the library, for dll_exit_test.cpp, which runs it and requires that it
// exits (a hang at exit is its failure):
//   held        a worker stopped for ever inside the record pool's lock (its
//               first allocation, held up in the pool's first reservation of
//               address space through the DLL's own import of VirtualAlloc);
//   allocating  four workers allocating and releasing buffers and lists.
// Exits 0 from main; 2 for a bad command line, 3 when the library could not
// be loaded or the worker never reached the lock.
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

struct Functions {
  decltype(&kzDmMallocBuffer) mallocBuffer;
  decltype(&kzDmFreeBuffer) freeBuffer;
  decltype(&kzDmCreateList) createList;
  decltype(&kzDmFreeList) freeList;
  decltype(&kzDmPutBufferToList) put;
  decltype(&kzDmGetBufferFromList) take;
} functions{};

template <typename Function>
Function find(HMODULE library, const char *name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

DWORD WINAPI allocateOnce(LPVOID) {
  BufferHandle buffer = nullptr;
  functions.mallocBuffer(0, 0, 64, &buffer);
  return 0;
}

// Until the process ends: rounds of 600 buffers through a list of its own,
// past the caches' batches, so the pools' locks are taken all the while.
DWORD WINAPI allocateForEver(LPVOID) {
  BufferHandle buffers[600];
  for (;;) {
    ListHandle list = nullptr;
    if (functions.createList(&list, 0, "exit", "child") != DM_OK) continue;
    for (BufferHandle &buffer : buffers) {
      buffer = nullptr;
      if (functions.mallocBuffer(0, 0, 64, &buffer) == DM_OK) functions.put(list, buffer);
    }
    BufferHandle taken = nullptr;
    while (functions.take(list, &taken) == DM_OK && taken != nullptr) functions.freeBuffer(taken);
    functions.freeList(list);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const bool held = std::strcmp(argv[1], "held") == 0;
  if (!held && std::strcmp(argv[1], "allocating") != 0) return 2;
  HMODULE library = LoadLibraryA(KZMEM32_LIBRARY_NAME);
  if (library == nullptr) return 3;
  functions = {find<decltype(&kzDmMallocBuffer)>(library, "kzDmMallocBuffer"),
               find<decltype(&kzDmFreeBuffer)>(library, "kzDmFreeBuffer"),
               find<decltype(&kzDmCreateList)>(library, "kzDmCreateList"),
               find<decltype(&kzDmFreeList)>(library, "kzDmFreeList"),
               find<decltype(&kzDmPutBufferToList)>(library, "kzDmPutBufferToList"),
               find<decltype(&kzDmGetBufferFromList)>(library, "kzDmGetBufferFromList")};
  if (!functions.mallocBuffer || !functions.freeBuffer || !functions.createList ||
      !functions.freeList || !functions.put || !functions.take) {
    return 3;
  }
  if (held) {
    stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopped == nullptr || !divert(library)) return 3;
    DWORD id = 0;
    HANDLE worker = CreateThread(nullptr, 0, &allocateOnce, nullptr, CREATE_SUSPENDED, &id);
    if (worker == nullptr) return 3;
    stoppedThread.store(id);
    ResumeThread(worker);
    if (WaitForSingleObject(stopped, 10000) != WAIT_OBJECT_0) return 3;
  } else {
    for (int n = 0; n < 4; ++n) {
      if (CreateThread(nullptr, 0, &allocateForEver, nullptr, 0, nullptr) == nullptr) return 3;
    }
    Sleep(30);
  }
  return 0;
}
