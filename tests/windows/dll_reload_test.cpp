// Thousands of cycles of LoadLibrary and FreeLibrary of kzmem32.dll leave the
// process's thread-local indices and handles as they found them: what the
// DLL and the runtimes linked into it take at a load, at a use or at the
// unload goes back with the unload. A process has 1,088 thread-local indices
// in all; one kept per cycle ends the process once they are gone.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "dll_support.h"
#include "support/meeting.h"

namespace {

using kz::test::LoadedLibrary;
using kz::test::Meeting;

// The thread-local indices still free in the process: every one is taken,
// counted and freed again.
std::size_t freeThreadLocalIndices() {
  std::vector<DWORD> taken;
  taken.reserve(TLS_MINIMUM_AVAILABLE + 1088);
  for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
    taken.push_back(index);
  }
  for (const DWORD index : taken) TlsFree(index);
  return taken.size();
}

// A figure that grows with the handles the process holds: their count where
// the system gives it; under wine, which gives none, the value of a new
// handle, which wine takes from the lowest free entry of the process's table.
std::uintptr_t handleFigure() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
  const HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const auto value = reinterpret_cast<std::uintptr_t>(probe);
  CloseHandle(probe);
  return value / 4;
}

// One use of the library, through its exports by name: a list (its names go
// to the atom table), a buffer filled by a copy and sent through the list,
// and an error's text. True when every call did what it should.
bool useLibrary(const LoadedLibrary &library) {
  const auto createList = library.byName<decltype(&kzDmCreateList)>("kzDmCreateList");
  const auto freeList = library.byName<decltype(&kzDmFreeList)>("kzDmFreeList");
  const auto mallocBuffer = library.byName<decltype(&kzDmMallocBuffer)>("kzDmMallocBuffer");
  const auto copyTo = library.byName<decltype(&kzDmCopyToBuffer)>("kzDmCopyToBuffer");
  const auto freeBuffer = library.byName<decltype(&kzDmFreeBuffer)>("kzDmFreeBuffer");
  const auto put = library.byName<decltype(&kzDmPutBufferToList)>("kzDmPutBufferToList");
  const auto take = library.byName<decltype(&kzDmGetBufferFromList)>("kzDmGetBufferFromList");
  const auto errorText = library.byName<decltype(&kzDmGetErrorString)>("kzDmGetErrorString");
  if (!createList || !freeList || !mallocBuffer || !copyTo || !freeBuffer || !put || !take ||
      !errorText) {
    return false;
  }
  ListHandle list = nullptr;
  if (createList(&list, 0, "reload", "use") != DM_OK) return false;
  BufferHandle buffer = nullptr;
  const unsigned char samples[64] = {1, 2, 3};
  bool ok = mallocBuffer(0, 0, sizeof samples, &buffer) == DM_OK &&
            copyTo(buffer, samples, sizeof samples) == DM_OK && put(list, buffer) == DM_OK;
  BufferHandle taken = nullptr;
  ok = ok && take(list, &taken) == DM_OK && taken == buffer;
  if (buffer != nullptr) ok = freeBuffer(buffer) == DM_OK && ok;
  char text[64] = {};
  ok = errorText(202, text, sizeof text) == text && ok;
  return freeList(list) == DM_OK && ok;
}

// What each cycle does between the load and the unload.
enum class Between { nothing, useHere, useOnThread, useOnThreadAlive };

struct Kind {
  const char *name;
  Between between;
};

void PrintTo(const Kind &kind, std::ostream *out) { *out << kind.name; }

// A thread that lives through every cycle, and so through every unload,
// and uses the library of the current load when told to.
class Worker {
 public:
  Worker() : thread_([this] { serve(); }) {}
  ~Worker() {
    stop_ = true;
    step_.arrive_and_wait();
    thread_.join();
  }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  bool use(const LoadedLibrary &library) {
    library_ = &library;
    step_.arrive_and_wait();  // the worker starts its use
    step_.arrive_and_wait();  // and has ended it
    return used_;
  }

 private:
  void serve() {
    for (;;) {
      step_.arrive_and_wait();
      if (stop_) return;
      used_ = useLibrary(*library_);
      step_.arrive_and_wait();
    }
  }

  // Written before a meeting and read after it, by one side at a time.
  const LoadedLibrary *library_ = nullptr;
  bool used_ = false;
  bool stop_ = false;
  Meeting step_{2};
  std::thread thread_;
};

// One cycle; true when the load, the use and the unload all succeeded.
bool cycle(Between between, Worker &worker) {
  {
    LoadedLibrary library;
    if (library.get() == nullptr) return false;
    switch (between) {
      case Between::nothing:
        break;
      case Between::useHere:
        if (!useLibrary(library)) return false;
        break;
      case Between::useOnThread: {
        bool used = false;
        std::thread([&] { used = useLibrary(library); }).join();
        if (!used) return false;
        break;
      }
      case Between::useOnThreadAlive:
        if (!worker.use(library)) return false;
        break;
    }
  }
  // The unload was the last: the module is gone from the process.
  return GetModuleHandleA(kz::test::kLibrary) == nullptr;
}

class DllReload : public testing::TestWithParam<Kind> {};

// 2,000 cycles of each kind, checked every 100: a cycle that keeps an index
// stops the run at the first check instead of at the process's end. The
// figures are taken after a few cycles, once the process and the test's own
// runtime have taken what they take once.
TEST_P(DllReload, TwoThousandCyclesKeepTheThreadLocalIndicesAndHandles) {
  constexpr int kCycles = 2000;
  constexpr int kCheckEvery = 100;
  const Between between = GetParam().between;
  Worker worker;
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(cycle(between, worker));
  const std::size_t indicesBefore = freeThreadLocalIndices();
  const std::uintptr_t handlesBefore = handleFigure();
  ASSERT_GT(indicesBefore, 0u);

  int done = 0;
  std::size_t indicesNow = indicesBefore;
  while (done < kCycles && indicesNow >= indicesBefore) {
    for (int n = 0; n < kCheckEvery; ++n, ++done) {
      ASSERT_TRUE(cycle(between, worker)) << "cycle " << done;
    }
    indicesNow = freeThreadLocalIndices();
  }
  EXPECT_GE(indicesNow, indicesBefore) << "after " << done << " cycles";
  EXPECT_EQ(done, kCycles);
  // A few handles of the system's own may come and go; two a cycle would
  // be thousands.
  const std::uintptr_t handlesAfter = handleFigure();
  EXPECT_LT(handlesAfter, handlesBefore + 16)
      << "before " << handlesBefore << ", after " << handlesAfter << " over " << done << " cycles";
}

constexpr Kind kKinds[] = {
    {"LoadOnly", Between::nothing},
    {"UseOnTheLoadingThread", Between::useHere},
    {"UseOnAThreadThatEndsBeforeTheUnload", Between::useOnThread},
    {"UseOnAThreadAliveAtTheUnload", Between::useOnThreadAlive},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DllReload, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind> &info) { return info.param.name; });

}  // namespace
