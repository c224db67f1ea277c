// What kzmem32.dll leaves in a process across cycles of LoadLibrary, use and
// FreeLibrary: nothing that grows with the cycles, whether or not other
// threads that used it are still alive at the unload.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "dll_support.h"
#include "support/committed_memory.h"
#include "support/meeting.h"

namespace {

using kz::test::committedPrivateBytes;
using kz::test::LoadedLibrary;
using kz::test::Meeting;

// The functions a use of the library needs, from one load.
struct Use {
  explicit Use(const LoadedLibrary &library)
      : mallocBuffer(library.byName<decltype(&kzDmMallocBuffer)>("kzDmMallocBuffer")),
        freeBuffer(library.byName<decltype(&kzDmFreeBuffer)>("kzDmFreeBuffer")),
        createList(library.byName<decltype(&kzDmCreateList)>("kzDmCreateList")),
        freeList(library.byName<decltype(&kzDmFreeList)>("kzDmFreeList")),
        put(library.byName<decltype(&kzDmPutBufferToList)>("kzDmPutBufferToList")),
        take(library.byName<decltype(&kzDmGetBufferFromList)>("kzDmGetBufferFromList")),
        errorText(library.byName<decltype(&kzDmGetErrorString)>("kzDmGetErrorString")) {}

  // buffers buffers through a list of their own, all released; true when
  // every call succeeded. An error's text on the way makes the C++ runtime
  // of the DLL do its part too.
  bool run(int buffers) const {
    if (!mallocBuffer || !freeBuffer || !createList || !freeList || !put || !take || !errorText) {
      return false;
    }
    ListHandle list = nullptr;
    if (createList(&list, 0, "cycle", "use") != DM_OK) return false;
    bool ok = true;
    for (int n = 0; n < buffers && ok; ++n) {
      BufferHandle buffer = nullptr;
      ok = mallocBuffer(0, 0, 256, &buffer) == DM_OK && put(list, buffer) == DM_OK;
    }
    BufferHandle taken = nullptr;
    int back = 0;
    while (take(list, &taken) == DM_OK && taken != nullptr) {
      ok = freeBuffer(taken) == DM_OK && ok;
      ++back;
    }
    char text[64] = {};
    ok = errorText(202, text, sizeof text) == text && ok;
    return freeList(list) == DM_OK && ok && back == buffers;
  }

  decltype(&kzDmMallocBuffer) mallocBuffer;
  decltype(&kzDmFreeBuffer) freeBuffer;
  decltype(&kzDmCreateList) createList;
  decltype(&kzDmFreeList) freeList;
  decltype(&kzDmPutBufferToList) put;
  decltype(&kzDmGetBufferFromList) take;
  decltype(&kzDmGetErrorString) errorText;
};

constexpr std::size_t kKiB = 1024;

// Growth of the commit over cycles after a few to settle the process's own
// heaps; each cycle is one load, one use (by the given threads) and the
// unload.
template <typename Cycle>
std::size_t growthOver(int cycles, Cycle cycle) {
  for (int n = 0; n < 3; ++n) cycle();
  const std::size_t before = committedPrivateBytes();
  for (int n = 0; n < cycles; ++n) cycle();
  const std::size_t after = committedPrivateBytes();
  return after > before ? after - before : 0;
}

// One load and use leaves about 73 KiB (64-bit) or 19 KiB (32-bit) when the
// C++ runtime linked into the DLL keeps what it allocated at its start.
TEST(DllUnload, TwoHundredCyclesOfLoadUseAndUnloadKeepTheCommit) {
  bool used = true;
  const std::size_t growth = growthOver(200, [&] {
    LoadedLibrary library;
    used = library.get() != nullptr && Use(library).run(100) && used;
  });
  EXPECT_TRUE(used);
  EXPECT_LT(growth, 1024 * kKiB) << "grew by " << growth / kKiB << " KiB over 200 cycles";
}

// Threads that used the library and stay alive across the unload: their
// caches hold records of chunks that would stay committed, a few MiB a
// cycle, if only the unloading thread's cache went back.
TEST(DllUnload, CyclesWithFourThreadsAliveGiveTheirCachesBack) {
  constexpr int kThreads = 4;
  const Use *current = nullptr;
  bool stop = false;
  std::atomic<int> failures{0};
  // Two phases a cycle: the library is loaded, then every thread has used it.
  Meeting step(kThreads + 1);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&] {
      for (;;) {
        step.arrive_and_wait();
        if (stop) return;
        if (!current->run(700)) failures.fetch_add(1);
        step.arrive_and_wait();
      }
    });
  }
  const std::size_t growth = growthOver(30, [&] {
    LoadedLibrary library;
    const Use use(library);
    current = &use;
    step.arrive_and_wait();
    step.arrive_and_wait();
  });
  stop = true;
  step.arrive_and_wait();
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(growth, 2048 * kKiB) << "grew by " << growth / kKiB << " KiB over 30 cycles";
}

}  // namespace
