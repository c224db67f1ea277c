// No exception crosses the C interface. The one part of the library that
// uses the C++ heap is the atom table behind list identifiers (its slots,
// its index and the copies of the strings); this program replaces the
// global operator new so that, when armed, its n-th call throws
// std::bad_alloc, and sweeps list creation over every such point. Every
// call must come back with a status, the identifiers whole or absent, and
// nothing left behind.
//
// A caller's own exception, thrown from a walk callback, goes back to the
// caller; the walk must leave the registry lock and its own bookkeeping as
// if it had returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "reliability/reliability_support.h"

namespace {

std::atomic<bool> throwArmed{false};
std::atomic<std::uint64_t> newCalls{0};
std::atomic<std::uint64_t> throwAt{0};

void armThrow(std::uint64_t nth) {
  newCalls.store(0);
  throwAt.store(nth);
  throwArmed.store(true);
}
void disarmThrow() { throwArmed.store(false); }

}  // namespace

// Replaces the plain form, through which the standard containers allocate
// (and, without a sanitizer, the nothrow and array forms too). Never
// inlined, so that a tool which replaces these functions (valgrind) replaces
// every call of them and never sees its new paired with this free.
[[gnu::noinline]] void *operator new(std::size_t size) {
  if (throwArmed.load(std::memory_order_relaxed) &&
      newCalls.fetch_add(1, std::memory_order_relaxed) + 1 == throwAt.load()) {
    throw std::bad_alloc();
  }
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ sees the replaced new and the free below paired after inlining and
// takes them for a mismatch; here they are one allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using kz::test::idOf;
using kz::test::LiveCounts;

// False where a tool (valgrind, for one) puts its own operator new in place
// of this program's.
bool throwingNewIsInPlace() {
  bool threw = false;
  armThrow(1);
  try {
    // A direct call, which the optimiser may not remove as it may a
    // new-expression whose result is unused.
    void *volatile probe = ::operator new(16);
    ::operator delete(probe);
  } catch (const std::bad_alloc &) {
    threw = true;
  }
  disarmThrow();
  return threw;
}

TEST(ExceptionBoundary, ListCreationReportsEveryFailedHeapAllocationAsAStatus) {
  if (!throwingNewIsInPlace()) GTEST_SKIP() << "operator new is replaced by a tool here";
  const LiveCounts baseline = LiveCounts::now();
  std::uint64_t points = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 64u);
    SCOPED_TRACE("throwing at heap allocation " + std::to_string(n));
    // Fresh strings each time, so that the table must take new ones.
    const std::string id1 = "boundary first " + std::to_string(n);
    const std::string id2 = "boundary second " + std::to_string(n);
    ListHandle list = nullptr;
    DmStatus status = DM_ERR_LIST_ALLOC;
    bool crossed = false;
    armThrow(n);
    try {
      status = kzDmCreateList(&list, 0, id1.c_str(), id2.c_str());
    } catch (...) {
      crossed = true;
    }
    const std::uint64_t seen = newCalls.load();
    disarmThrow();
    ASSERT_FALSE(crossed) << "an exception crossed kzDmCreateList";
    ASSERT_EQ(status, DM_OK) << "a refused identifier leaves the list without it";
    const std::string got1 = idOf(list, true), got2 = idOf(list, false);
    EXPECT_TRUE(got1 == id1 || got1.empty()) << got1;
    EXPECT_TRUE(got2 == id2 || got2.empty()) << got2;
    EXPECT_EQ(kzDmFreeList(list), DM_OK);
    EXPECT_EQ(LiveCounts::now(), baseline);
    if (seen < n) {
      // Nothing was thrown: both identifiers must have been kept.
      EXPECT_EQ(got1, id1);
      EXPECT_EQ(got2, id2);
      break;
    }
    ++points;
  }
  std::printf("[ boundary ] %llu heap allocations of list creation made to throw\n",
              static_cast<unsigned long long>(points));
  EXPECT_GT(points, 0u) << "no heap allocation was ever made to throw";
}

// The memory and platform services behind the exported functions promise not to throw;
// an exported function calls nothing else that could.
static_assert(noexcept(kz::memory::addAtom(nullptr)));
static_assert(noexcept(kz::memory::getAtomName(0, nullptr, 0)));
static_assert(noexcept(kz::memory::deleteAtom(0)));
static_assert(noexcept(kz::memory::allocBlock(0, 0)));
static_assert(noexcept(kz::memory::resizeBlock(nullptr, 0, 0, 0)));
static_assert(noexcept(kz::memory::bufferRecords().allocate()));
static_assert(noexcept(kz::platform::isWritable(nullptr, 0)));
static_assert(noexcept(kz::platform::loadString(nullptr, 0, nullptr, 0)));

struct Thrown : std::runtime_error {
  Thrown() : std::runtime_error("thrown by the callback") {}
};

// Whether another thread can create and release a list within a while,
// that is whether no thread holds the registry lock.
bool registryIsFree() {
  auto done = std::async(std::launch::async, [] {
    ListHandle list = nullptr;
    return kzDmCreateList(&list, 0, nullptr, nullptr) == DM_OK && kzDmFreeList(list) == DM_OK;
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The thread is stuck on the lock; the test fails and leaves it behind.
    std::fprintf(stderr, "the registry lock was left held\n");
    std::_Exit(1);
  }
  return done.get();
}

TEST(ExceptionBoundary, ACallbackExceptionLeavesTheListWalkCleanly) {
  const LiveCounts baseline = LiveCounts::now();
  ListHandle a = nullptr, b = nullptr;
  ASSERT_EQ(kzDmCreateList(&a, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmCreateList(&b, 0, nullptr, nullptr), DM_OK);
  EXPECT_THROW(kzDmEnumLists([](ListHandle, uintptr_t) KZ_CALL -> int32_t { throw Thrown(); }, 0),
               Thrown);
  EXPECT_TRUE(registryIsFree());
  // A later walk that releases lists must not reach the walk that was
  // unwound (its record of the walk is gone with its stack frame).
  EXPECT_EQ(kzDmEnumLists(
                [](ListHandle list, uintptr_t) KZ_CALL -> int32_t {
                  EXPECT_EQ(kzDmFreeList(list), DM_OK);
                  return 1;
                },
                0),
            DM_OK);
  EXPECT_TRUE(kz::test::registeredLists().empty());
  EXPECT_EQ(LiveCounts::now(), baseline);
}

TEST(ExceptionBoundary, ACallbackExceptionLeavesTheBufferWalkAndTheListUsable) {
  const LiveCounts baseline = LiveCounts::now();
  ListHandle list = nullptr;
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmAllocBuffer(0, 4, &buffer), DM_OK);
  ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
  EXPECT_THROW(kzDmEnumBuffers(
                   list, [](BufferHandle, uintptr_t) KZ_CALL -> int32_t { throw Thrown(); }, 0),
               Thrown);
  // Another thread can still take from the list: its lock is free.
  auto taken = std::async(std::launch::async, [list] {
    BufferHandle out = nullptr;
    return kzDmGetBufferFromList(list, &out) == DM_OK ? out : nullptr;
  });
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(taken.get(), buffer);
  EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
  EXPECT_EQ(LiveCounts::now(), baseline);
}

}  // namespace
