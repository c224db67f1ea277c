// A put + take pair in machine instructions, for a run under callgrind: the
// program makes its list (or the baseline's FIFO) and then runs N pairs on
// one thread. Run with N and with 2N pairs, the difference of the two totals
// over N is what one pair executes; everything the program does once (the
// loader, the set-up, the exit) cancels out.
//
//   put_take_instructions library|baseline N
//
// A third mode, for callgrind's cache simulation, releases the oldest of
// LISTS lists and creates one, N times over, as the benchmark's release row
// does: the difference of the misses counted for N and 2N over N is what one
// release (and one creation) misses.
//
//   put_take_instructions release N LISTS
//
// Like the benchmark program, it starts and joins a thread first, so that the
// C library's locks take the path they take in every program that has a
// second thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "bench_support.h"

namespace {

// Keeps the compiler from folding the loop: each pair's result is an input
// of the next.
template <typename T>
inline void keep(T &value) {
  asm volatile("" : "+r"(value) : : "memory");
}

int runLibrary(long pairs) {
  ListHandle list = nullptr;
  BufferHandle buffer = nullptr;
  if (kzDmCreateList(&list, 0, nullptr, nullptr) != DM_OK ||
      kzDmMallocBuffer(0, 0, 64, &buffer) != DM_OK) {
    std::fputs("put_take_instructions: no list or buffer\n", stderr);
    return 1;
  }
  for (long i = 0; i < pairs; ++i) {
    kzDmPutBufferToList(list, buffer);
    kzDmGetBufferFromList(list, &buffer);
    keep(buffer);
  }
  if (buffer == nullptr) {
    std::fputs("put_take_instructions: the take returned nothing\n", stderr);
    return 1;
  }
  kzDmFreeBuffer(buffer);
  kzDmFreeList(list);
  return 0;
}

int runBaseline(long pairs) {
  kzbench::MutexFifo fifo;
  kzbench::Item item;
  kzbench::Item *taken = &item;
  for (long i = 0; i < pairs; ++i) {
    fifo.push(taken);
    taken = fifo.pop();
    keep(taken);
  }
  return taken == &item ? 0 : 1;
}

int runReleases(long releases, long alive) {
  std::deque<ListHandle> lists;
  for (long i = 0; i < alive; ++i) {
    ListHandle list = nullptr;
    if (kzDmCreateList(&list, 0, nullptr, nullptr) != DM_OK) return 1;
    lists.push_back(list);
  }
  for (long i = 0; i < releases; ++i) {
    if (kzDmFreeList(lists.front()) != DM_OK) return 1;
    lists.pop_front();
    ListHandle list = nullptr;
    if (kzDmCreateList(&list, 0, nullptr, nullptr) != DM_OK) return 1;
    lists.push_back(list);
  }
  for (ListHandle list : lists) kzDmFreeList(list);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const bool release = argc == 4 && std::strcmp(argv[1], "release") == 0;
  if (!release && (argc != 3 || (std::strcmp(argv[1], "library") != 0 &&
                                 std::strcmp(argv[1], "baseline") != 0))) {
    std::fputs(
        "usage: put_take_instructions library|baseline PAIRS\n"
        "       put_take_instructions release RELEASES LISTS\n",
        stderr);
    return 2;
  }
  const long pairs = std::strtol(argv[2], nullptr, 10);
  std::thread([] {}).join();
  if (release) return runReleases(pairs, std::strtol(argv[3], nullptr, 10));
  return std::strcmp(argv[1], "library") == 0 ? runLibrary(pairs) : runBaseline(pairs);
}
