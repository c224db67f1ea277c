// The record pool: zero-filled slots, released slots kept out of use for a
// while, hidden words beside the records, the lock-free live-slot test,
// memory given back once a chunk is empty, threads and their caches, fork
// and unload. Tests that depend on what a pool holds use pools of their own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "memory/memory.h"
#include "platform/platform.h"
#include "support/actor.h"
#include "support/process_map.h"

namespace {

using kz::memory::RecordPool;
using kz::test::addressSpace;
using kz::test::isMapped;
using kz::test::mappingFlags;

constexpr std::size_t kQuarantine = RecordPool::kQuarantine;
constexpr auto kLink = kz::memory::HiddenWord::kRegistryLink;
constexpr auto kWatch = kz::memory::HiddenWord::kWatchWord;

bool allZero(const void *p, std::size_t bytes) {
  const auto *b = static_cast<const unsigned char *>(p);
  return std::all_of(b, b + bytes, [](unsigned char x) { return x == 0; });
}

std::vector<void *> allocateMany(RecordPool &pool, std::size_t count) {
  std::vector<void *> slots(count);
  for (void *&slot : slots) {
    slot = pool.allocate();
    EXPECT_NE(slot, nullptr);
  }
  return slots;
}

void releaseAll(RecordPool &pool, const std::vector<void *> &slots) {
  for (void *slot : slots) pool.release(slot);
}

RecordPool &shared() { return kz::memory::bufferRecords(); }

TEST(RecordPool, SlotsAndHiddenWordsComeZeroFilledEvenWhenReused) {
  std::vector<void *> slots = allocateMany(shared(), 3 * kQuarantine);
  for (void *slot : slots) {
    std::memset(slot, 0xCC, shared().slotSize());
    shared().hiddenWord(slot, kLink) = 1;
    shared().hiddenWord(slot, kWatch) = 2;
  }
  releaseAll(shared(), slots);
  std::set<void *> released(slots.begin(), slots.end());
  bool reused = false;
  for (void *&slot : slots) {
    slot = shared().allocate();
    ASSERT_NE(slot, nullptr);
    reused = reused || released.count(slot) != 0;
    ASSERT_TRUE(allZero(slot, shared().slotSize()));
    ASSERT_EQ(shared().hiddenWord(slot, kLink), 0u);
    ASSERT_EQ(shared().hiddenWord(slot, kWatch), 0u);
  }
  EXPECT_TRUE(reused) << "released slots past the quarantine are used again";
  releaseAll(shared(), slots);
}

// The list pool's extra areas: each on lines of its own, apart from every
// slot, every side entry and every other area, and zero-filled again when
// its slot serves again, whatever the last owner wrote there.
void *extraOf(const void *slot) {
  return kz::memory::listRecords().extraOf<kz::memory::kListSlot, kz::memory::kListExtra>(slot);
}

TEST(RecordPool, ExtraAreasAreApartFromEverythingAndComeZeroFilled) {
  RecordPool &pool = kz::memory::listRecords();
  constexpr std::size_t kExtra = kz::memory::kListExtra;
  // Enough for more than one chunk, so that the areas of a second chunk count.
  std::vector<void *> slots = allocateMany(pool, 3 * kQuarantine + 9000);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(extraOf(slots[i])) % 64, 0u);
    ASSERT_TRUE(allZero(extraOf(slots[i]), kExtra)) << "slot " << i;
    std::memset(slots[i], 0xCC, pool.slotSize());
    pool.hiddenWord(slots[i], kLink) = 1;
    pool.hiddenWord(slots[i], kWatch) = 2;
    std::memset(extraOf(slots[i]), static_cast<int>(i % 251) + 1, kExtra);
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto *slot = static_cast<const unsigned char *>(slots[i]);
    ASSERT_TRUE(
        std::all_of(slot, slot + pool.slotSize(), [](unsigned char b) { return b == 0xCC; }))
        << "slot " << i << " kept its bytes";
    ASSERT_EQ(pool.hiddenWord(slots[i], kLink), 1u) << "slot " << i;
    ASSERT_EQ(pool.hiddenWord(slots[i], kWatch), 2u) << "slot " << i;
    const auto *extra = static_cast<const unsigned char *>(extraOf(slots[i]));
    const auto mark = static_cast<unsigned char>(i % 251 + 1);
    ASSERT_TRUE(std::all_of(extra, extra + kExtra, [&](unsigned char b) { return b == mark; }))
        << "the extra area of slot " << i << " kept its bytes";
  }
  releaseAll(pool, slots);
  std::set<void *> released(slots.begin(), slots.end());
  bool reused = false;
  for (void *&slot : slots) {
    slot = pool.allocate();
    ASSERT_NE(slot, nullptr);
    reused = reused || released.count(slot) != 0;
    ASSERT_TRUE(allZero(extraOf(slot), kExtra));
  }
  EXPECT_TRUE(reused) << "released slots past the quarantine are used again";
  releaseAll(pool, slots);
}

TEST(RecordPool, AReleasedSlotWaitsForManyLaterReleases) {
  void *slot = shared().allocate();
  shared().release(slot);
  // Each round releases one more slot; none may be the first one until the
  // quarantine has been passed.
  for (std::size_t round = 1; round < kQuarantine; ++round) {
    void *other = shared().allocate();
    ASSERT_NE(other, slot) << "handed out again after " << round << " releases";
    shared().release(other);
  }
}

TEST(RecordPool, OnlyLiveSlotsOfThePoolPassTheTest) {
  void *slot = shared().allocate();
  void *released = shared().allocate();
  void *list = kz::memory::listRecords().allocate();
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(released, nullptr);
  shared().release(released);
  static const int inImage = 0;
  int onStack = 0;
  const auto heap = std::make_unique<char[]>(256);
  struct Row {
    const char *what;
    const void *address;
    bool live;
  };
  const Row rows[] = {
      {"a live slot", slot, true},
      {"inside a live slot", static_cast<char *>(slot) + 16, false},
      {"a released slot", released, false},
      {"a slot of the other pool", list, false},
      {"the stack", &onStack, false},
      {"the image", &inImage, false},
      {"the heap", heap.get(), false},
      {"null", nullptr, false},
      {"the top of the address space", reinterpret_cast<void *>(~std::uintptr_t{0} - 127), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(shared().isLiveSlot(row.address), row.live);
  }
  kz::memory::listRecords().release(list);
  shared().release(slot);
  EXPECT_FALSE(shared().isLiveSlot(slot));
}

constinit RecordPool laidOut(128);
constinit RecordPool withoutChunks(128);

// The pool's first chunk, whose slots a check finds without the directory
// (it begins the pool's span): only the first byte of each live slot
// passes, and nothing else of the chunk does (its descriptor, the side
// table, the bytes just below the first slot and just past the last, an
// offset into a slot). Neither the other pool nor a pool that has no chunk
// yet takes any of it; and nothing of a chunk of the span not carved yet
// passes, nor is anything read there but zeros.
TEST(RecordPool, OnlyTheSlotsOfTheFirstChunkPassInIt) {
  constexpr std::uintptr_t kChunk = kz::memory::records::kChunkBytes;
  const std::size_t slotSize = laidOut.slotSize();
  // More than a chunk holds, so that the first chunk is handed out whole.
  std::vector<void *> slots = allocateMany(laidOut, 2 * kChunk / slotSize);
  const std::uintptr_t chunk = reinterpret_cast<std::uintptr_t>(slots.front()) & ~(kChunk - 1);
  std::uintptr_t first = ~std::uintptr_t{0}, last = 0;
  std::size_t inChunk = 0;
  for (void *slot : slots) {
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    if ((address & ~(kChunk - 1)) != chunk) continue;
    first = std::min(first, address);
    last = std::max(last, address);
    ++inChunk;
  }
  ASSERT_EQ((last - first) / slotSize + 1, inChunk) << "the chunk's slots are contiguous";
  ASSERT_LT(inChunk, slots.size()) << "the first chunk is full";
  std::size_t passed = 0;
  for (std::uintptr_t address = chunk; address < chunk + kChunk; address += 16) {
    const bool slotStart = address >= first && address <= last && (address - first) % slotSize == 0;
    const void *p = reinterpret_cast<const void *>(address);
    ASSERT_EQ(laidOut.isLiveSlot(p), slotStart) << "offset " << address - chunk;
    ASSERT_FALSE(shared().isLiveSlot(p)) << "offset " << address - chunk;
    ASSERT_FALSE(withoutChunks.isLiveSlot(p)) << "offset " << address - chunk;
    passed += slotStart ? 1 : 0;
  }
  EXPECT_EQ(passed, inChunk);
  for (std::uintptr_t address : {first - 1, first + 1, first + 8, last + slotSize}) {
    EXPECT_FALSE(laidOut.isLiveSlot(reinterpret_cast<const void *>(address)))
        << "offset " << address - chunk;
  }
  // Two chunks are carved; the span's last one is not.
  const std::uintptr_t uncarved = chunk + 7 * kChunk;
  for (std::uintptr_t address = uncarved; address < uncarved + kChunk; address += 16) {
    ASSERT_FALSE(laidOut.isLiveSlot(reinterpret_cast<const void *>(address)))
        << "offset " << address - uncarved << " of a chunk not carved";
  }
  releaseAll(laidOut, slots);
  laidOut.flushThisThread();
  EXPECT_FALSE(laidOut.isLiveSlot(reinterpret_cast<const void *>(first)));
}

#if defined(__linux__)
constinit RecordPool sparse(128);

// The span is opened whole and read sparsely: a system that makes huge pages
// of every large enough mapping would back 2 MiB of it at a record's first
// write. The pool asks for small pages there.
TEST(RecordPool, ItsSpanIsBackedBySmallPagesOnly) {
  void *slot = sparse.allocate();
  ASSERT_NE(slot, nullptr);
  const std::string flags = mappingFlags(reinterpret_cast<std::uintptr_t>(slot));
  sparse.release(slot);
  // An emulator that shows a map of its own shows no mapping of the slot.
  if (flags.empty()) GTEST_SKIP() << "the process's map shows no mapping of the slot";
  EXPECT_NE(flags.find(" nh"), std::string::npos) << flags;
}
#endif

constinit RecordPool spanless(128);

// A pool that finds no room for its span in the address space does without
// one: its chunks are reserved one at a time and its checks ask the
// directory, as they do for any chunk past the span.
TEST(RecordPool, WithoutRoomForItsSpanServesFromChunksOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map memory of their own as the program runs";
#endif
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    // Room for a chunk or two with their alignment, not for the span.
    const std::size_t room = addressSpace() + (std::size_t{6} << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    const std::size_t before = addressSpace();
    std::vector<void *> slots;
    for (int i = 0; i < 2000; ++i) {
      void *slot = spanless.allocate();
      if (slot == nullptr) _exit(1);
      slots.push_back(slot);
    }
    if (addressSpace() - before >= (std::size_t{8} << 20)) _exit(2);
    for (void *slot : slots) {
      if (!spanless.isLiveSlot(slot)) _exit(3);
      if (spanless.isLiveSlot(static_cast<char *>(slot) + 16)) _exit(4);
    }
    for (void *slot : slots) spanless.release(slot);
    spanless.flushThisThread();
    if (spanless.isLiveSlot(slots.front())) _exit(5);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: refused, 2: a span after all, 3: a live slot refused, 4: an offset passed, "
         "5: a released slot passed, 10: no limit";
}

TEST(RecordPool, HiddenWordsAreBesideTheRecordAndClearedOnRelease) {
  void *a = shared().allocate();
  void *b = shared().allocate();
  shared().hiddenWord(a, kLink) = 0x1234;
  shared().hiddenWord(b, kWatch) = 0x5678;
  EXPECT_TRUE(allZero(a, shared().slotSize()));
  EXPECT_EQ(shared().hiddenWord(a, kLink), 0x1234u);
  EXPECT_EQ(shared().hiddenWord(b, kWatch), 0x5678u);
  EXPECT_EQ(shared().hiddenWord(b, kLink), 0u);
  shared().release(a);
  EXPECT_EQ(shared().hiddenWord(a, kLink), 0u);
  shared().release(b);
}

TEST(RecordPool, CountsLiveSlotsAndHonoursInjectedFailures) {
  const std::size_t live = shared().liveCount();
  kz::memory::fault::failAllocation(1, false);
  EXPECT_EQ(shared().allocate(), nullptr);
  void *slot = shared().allocate();
  kz::memory::fault::disarm();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(shared().liveCount(), live + 1);
  shared().release(slot);
  EXPECT_EQ(shared().liveCount(), live);
}

// Pages of [from, from + bytes) that are backed by memory.
std::size_t residentPages(const void *from, std::size_t bytes) {
  const std::size_t page = kz::platform::pageSize();
  const auto start = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
  const std::size_t pages =
      (reinterpret_cast<std::uintptr_t>(from) + bytes - start + page - 1) / page;
  std::vector<unsigned char> resident(pages);
  if (mincore(reinterpret_cast<void *>(start), pages * page, resident.data()) != 0) return pages;
  return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(),
                                                [](unsigned char r) { return (r & 1) != 0; }));
}

constinit RecordPool givingBack(128);

TEST(RecordPool, EmptyChunksGoBackToTheSystemAndStayUnusable) {
  // About six chunks' worth, each slot written as a record would be.
  std::vector<void *> slots = allocateMany(givingBack, 40'000);
  for (void *slot : slots) std::memset(slot, 0x5A, givingBack.slotSize());
  const std::size_t chunks = givingBack.chunksHeld();
  ASSERT_GE(chunks, 5u);
  std::set<std::uintptr_t> chunkStarts;
  for (void *slot : slots) {
    chunkStarts.insert(reinterpret_cast<std::uintptr_t>(slot) &
                       ~(kz::memory::records::kChunkBytes - 1));
  }
  std::size_t before = 0;
  for (std::uintptr_t start : chunkStarts) {
    before += residentPages(reinterpret_cast<void *>(start), kz::memory::records::kChunkBytes);
  }

  releaseAll(givingBack, slots);
  givingBack.flushThisThread();
  std::size_t after = 0;
  for (std::uintptr_t start : chunkStarts) {
    after += residentPages(reinterpret_cast<void *>(start), kz::memory::records::kChunkBytes);
  }
  // One empty chunk is kept as a spare; the rest are given back.
  const std::size_t chunkPages = kz::memory::records::kChunkBytes / kz::platform::pageSize();
  EXPECT_LE(after, chunkPages + chunks) << "of " << before << " resident pages";
  EXPECT_EQ(givingBack.liveCount(), 0u);
  // Given back, a slot still reads (zero) and still fails the test, also
  // when its bytes are written again.
  std::size_t readable = 0;
  for (void *slot : slots) {
    EXPECT_FALSE(givingBack.isLiveSlot(slot));
    readable += *static_cast<volatile unsigned char *>(slot) == 0 ? 1 : 0;
  }
  EXPECT_GE(readable, slots.size() - chunkPages * kz::platform::pageSize() / givingBack.slotSize());
  // The address space is kept and used again.
  releaseAll(givingBack, slots = allocateMany(givingBack, 40'000));
  EXPECT_EQ(givingBack.chunksHeld(), chunks);
  givingBack.flushThisThread();
}

constinit RecordPool threaded(128);

// Each thread stamps its slots with its own number and checks the stamp
// before releasing them; half its releases are slots another thread
// allocated. Two holders of one slot show up as a broken stamp (and as a race
// under the thread sanitizer); the counts balance once the threads are gone.
TEST(RecordPool, ThreadsNeverShareASlotAndTheirCachesFlushAtExit) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::mutex handOverLock;
  std::vector<void *> handedOver;
  std::vector<std::thread> threads;
  std::atomic<int> broken{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto stamp = static_cast<unsigned char>(t + 1);
      std::vector<void *> mine;
      for (int round = 0; round < kRounds; ++round) {
        void *slot = threaded.allocate();
        if (slot == nullptr || !threaded.isLiveSlot(slot)) {
          ++broken;
          continue;
        }
        std::memset(slot, stamp, threaded.slotSize());
        mine.push_back(slot);
        if (mine.size() < 8) continue;
        for (void *held : mine) {
          if (static_cast<unsigned char *>(held)[threaded.slotSize() - 1] != stamp) ++broken;
        }
        std::lock_guard<std::mutex> guard(handOverLock);
        threaded.release(mine.back());
        mine.pop_back();
        for (void *held : mine) handedOver.push_back(held);
        mine.clear();
        for (int i = 0; i < 3 && !handedOver.empty(); ++i) {
          threaded.release(handedOver.back());
          handedOver.pop_back();
        }
      }
      for (void *held : mine) threaded.release(held);
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(threaded.liveCount(), handedOver.size());
  releaseAll(threaded, handedOver);
  EXPECT_EQ(threaded.liveCount(), 0u);
}

constinit RecordPool forking(128);

// A thread keeps slots in its cache when the process forks. The fork may
// catch a cache in the middle of a change, so in the child none of those
// slots is handed out again, while the pool's lock is free and the pool
// serves the child from slots that nobody held.
TEST(RecordPool, TheChildOfAForkLeavesOtherThreadsCachedSlotsOutOfUse) {
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false, done = false;
  std::vector<void *> kept, released;
  std::thread holder([&] {
    kept = allocateMany(forking, 100);
    released.assign(kept.begin() + 50, kept.end());
    kept.resize(50);
    releaseAll(forking, released);
    std::unique_lock<std::mutex> guard(lock);
    holding = true;
    changed.notify_all();
    changed.wait(guard, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return holding; });
  }
  const std::size_t chunks = forking.chunksHeld();
  // The fork handler does this for the library's own pools (whose use in
  // the child is checked too); a pool of a test's own is handed over by hand.
  forking.lockForFork();
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    forking.resetInForkChild();
    void *record = shared().allocate();
    if (record == nullptr) _exit(5);
    shared().release(record);
    if (forking.liveCount() != 50) _exit(1);
    // More than a chunk's worth: the child's cache fills from the pool many
    // times over, and never with a slot the holder had.
    const std::set<void *> holders(kept.begin(), kept.end());
    const std::set<void *> quarantined(released.begin(), released.end());
    std::vector<void *> mine;
    for (int i = 0; i < 8000; ++i) {
      void *slot = forking.allocate();
      if (slot == nullptr || !forking.isLiveSlot(slot)) _exit(2);
      if (holders.count(slot) != 0 || quarantined.count(slot) != 0) _exit(6);
      mine.push_back(slot);
    }
    for (void *slot : mine) forking.release(slot);
    for (void *held : kept) forking.release(held);
    forking.flushThisThread();
    if (forking.liveCount() != 0) _exit(3);
    // The chunk of the slots left out of use stays; the others go.
    forking.trimForUnload();
    _exit(forking.chunksHeld() == chunks ? 0 : 4);
  }
  forking.unlockAfterFork();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: count, 2: allocation, 3: give back, 4: unload, "
                                       "5: shared pool, 6: a slot of the holder handed out";
  // The parent's pool works on, its lock free.
  void *slot = forking.allocate();
  EXPECT_NE(slot, nullptr);
  forking.release(slot);
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  changed.notify_all();
  holder.join();
  releaseAll(forking, kept);
}

// Every allocation and release of one pool, made through it, and the
// slots handed out again before kQuarantine releases of the pool had come
// after their own release. The actors take turns, so the order of the
// calls is the order of the log.
class Referee {
 public:
  explicit Referee(RecordPool &pool) : pool_(pool) {}

  void *allocate() {
    void *slot = pool_.allocate();
    EXPECT_NE(slot, nullptr);
    const auto released = releasedAt_.find(slot);
    if (released != releasedAt_.end()) {
      const std::size_t later = releases_ - released->second;
      if (later < kQuarantine && early_++ == 0) firstEarly_ = later;
      releasedAt_.erase(released);
    }
    return slot;
  }

  void release(void *slot) {
    pool_.release(slot);
    releasedAt_[slot] = ++releases_;
  }

  // Allocates count slots, then releases them in the same order.
  void cycle(std::size_t count) {
    std::vector<void *> slots;
    for (std::size_t i = 0; i < count; ++i) slots.push_back(allocate());
    for (void *slot : slots) release(slot);
  }

  std::size_t early() const { return early_; }
  std::size_t firstEarly() const { return firstEarly_; }

 private:
  RecordPool &pool_;
  std::map<void *, std::size_t> releasedAt_;
  std::size_t releases_ = 0;
  std::size_t early_ = 0;
  std::size_t firstEarly_ = 0;  // the later releases the first early slot had
};

// A released slot serves again only after kQuarantine later releases of the
// pool, whichever threads made them and in whatever order they exit: the
// releases a thread still keeps out of use when it exits must not come back
// sooner than they would have had it lived on, nor sooner than another
// exiting thread's older releases. Each case runs its threads' steps in
// turn, then a fresh thread allocates and releases, every slot checked, and
// at last allocates without releasing, so that its refills take whatever
// the pool's quarantine has given back.
struct Step {
  int actor;          // 0 to 3
  std::size_t cycle;  // slots allocated, then released; 0: the actor exits
};
struct ExitOrder {
  const char *what;
  std::vector<Step> steps;
};
constexpr std::size_t kExit = 0;
const ExitOrder kExitOrders[] = {
    {"one release, the thread exits", {{0, 1}, {0, kExit}}},
    {"a full quarantine, the thread exits", {{0, kQuarantine}, {0, kExit}}},
    {"C keeps a quarantine, A releases one and exits, then C exits",
     {{2, kQuarantine}, {0, 1}, {0, kExit}, {2, kExit}}},
    {"C keeps a quarantine, A releases one, C exits, then A",
     {{2, kQuarantine}, {0, 1}, {2, kExit}, {0, kExit}}},
    {"C keeps a quarantine and lives on, A releases one and exits",
     {{2, kQuarantine}, {0, 1}, {0, kExit}}},
    {"A releases one, B releases 500 and exits first, then A",
     {{0, 1}, {1, 500}, {1, kExit}, {0, kExit}}},
    {"A releases one, B releases 500, A exits first, then B",
     {{0, 1}, {1, 500}, {0, kExit}, {1, kExit}}},
    {"three full quarantines, the threads exit newest first",
     {{0, kQuarantine}, {1, kQuarantine}, {2, kQuarantine}, {2, kExit}, {1, kExit}, {0, kExit}}},
    {"three threads, each more than a quarantine, exit oldest first",
     {{0, 1500}, {1, 1500}, {2, 1500}, {0, kExit}, {1, kExit}, {2, kExit}}},
    {"four threads interleaved",
     {{3, 700}, {0, 1}, {1, 300}, {3, kExit}, {2, 400}, {0, kExit}, {1, kExit}, {2, kExit}}},
};
constexpr std::size_t kExitOrderCount = std::size(kExitOrders);
// A pool for each case, so that one case's slots are not another's.
constinit RecordPool exitOrderPools[kExitOrderCount] = {
    RecordPool(128), RecordPool(128), RecordPool(128), RecordPool(128), RecordPool(128),
    RecordPool(128), RecordPool(128), RecordPool(128), RecordPool(128), RecordPool(128)};

TEST(RecordPool, AReleasedSlotWaitsForManyLaterReleasesWhateverOrderThreadsExitIn) {
  for (std::size_t c = 0; c < kExitOrderCount; ++c) {
    const ExitOrder &order = kExitOrders[c];
    SCOPED_TRACE(order.what);
    RecordPool &pool = exitOrderPools[c];
    Referee referee(pool);
    {
      std::unique_ptr<kz::test::Actor> actors[4];
      for (const Step &step : order.steps) {
        std::unique_ptr<kz::test::Actor> &actor = actors[step.actor];
        if (step.cycle == kExit) {
          actor->exit();
          continue;
        }
        if (!actor) actor = std::make_unique<kz::test::Actor>();
        actor->run([&] { referee.cycle(step.cycle); });
      }
      kz::test::Actor fresh;
      fresh.run([&] {
        for (std::size_t round = 0; round < 3 * kQuarantine; ++round) referee.cycle(1);
      });
      EXPECT_EQ(referee.early(), 0u) << "the first after " << referee.firstEarly() << " releases";
      std::vector<void *> held;
      fresh.run([&] {
        for (std::size_t i = 0; i < 2 * kQuarantine; ++i) held.push_back(referee.allocate());
      });
      EXPECT_EQ(referee.early(), 0u) << "the first after " << referee.firstEarly() << " releases";
      // Every slot that waited is due by now, and once a refill has looked,
      // back in use.
      EXPECT_EQ(pool.agingCount(), 0u);
      fresh.run([&] {
        for (void *slot : held) referee.release(slot);
      });
    }
    EXPECT_EQ(pool.liveCount(), 0u);
  }
}

// Every thread-local key of the process taken, so that no thread can make
// a cache, and given back at the end.
class NoThreadKeysLeft : public ::testing::Test {
 protected:
  void SetUp() override {
    pthread_key_t key;
    while (pthread_key_create(&key, nullptr) == 0) keys_.push_back(key);
    ASSERT_FALSE(keys_.empty());
  }
  void TearDown() override { giveKeysBack(); }

  void giveKeysBack() {
    for (pthread_key_t key : keys_) pthread_key_delete(key);
    keys_.clear();
  }

 private:
  std::vector<pthread_key_t> keys_;
};

// The set-up that the record pools and the sample memory share: a key that
// cannot be made leaves its owner without caches, and it is not asked for
// again once keys are free, so that no later call pays for a search of the
// process's keys.
struct TestCache {
  TestCache *prev = nullptr;
  TestCache *next = nullptr;
};
kz::platform::Mutex testCacheLock;
TestCache *testCaches = nullptr;
void freeTestCache(void *cache) { std::free(cache); }
constinit kz::memory::CacheKey testCacheKey;

TEST_F(NoThreadKeysLeft, ACacheKeyThatCouldNotBeMadeIsNotAskedForAgain) {
  ASSERT_TRUE(testCacheKey.mayMake());
  EXPECT_EQ(testCacheKey.make(testCacheLock, testCaches, &freeTestCache), nullptr);
  EXPECT_FALSE(testCacheKey.mayMake());
  giveKeysBack();
  EXPECT_EQ(testCacheKey.make(testCacheLock, testCaches, &freeTestCache), nullptr);
  EXPECT_EQ(testCacheKey.mine(), nullptr);
  EXPECT_EQ(testCaches, nullptr);
}

// Without caches the sample memory counts on shared counters: blocks
// allocated on one thread and freed on another still balance, bytes too.
TEST_F(NoThreadKeysLeft, TheSampleMemoryServesAndCountsWithoutCaches) {
  constexpr int kBlocks = 2000;
  const std::size_t blocks = kz::memory::liveBlocks();
  const std::uint64_t bytes = kz::memory::liveBlockBytes();
  std::vector<void *> made(kBlocks);
  std::thread([&] {
    for (int i = 0; i < kBlocks; ++i) {
      made[i] = kz::memory::allocBlock(0, static_cast<std::uint32_t>(64 + i));
      ASSERT_NE(made[i], nullptr);
    }
  }).join();
  EXPECT_EQ(kz::memory::liveBlocks(), blocks + kBlocks);
  std::thread([&] {
    for (int i = 0; i < kBlocks; ++i)
      kz::memory::freeBlock(made[i], static_cast<std::uint32_t>(64 + i));
  }).join();
  EXPECT_EQ(kz::memory::liveBlocks(), blocks);
  EXPECT_EQ(kz::memory::liveBlockBytes(), bytes);
}

constinit RecordPool uncached(128);

// Without a cache every allocation and release goes to the pool itself:
// threads doing so at once must still never share a slot (a broken stamp,
// and a race under the thread sanitizer), the counts must balance, and a
// release still waits many releases before its slot serves again.
TEST_F(NoThreadKeysLeft, ThreadsWithoutCachesShareThePoolSafely) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  constexpr std::size_t kHeld = 64;
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto stamp = static_cast<unsigned char>(t + 1);
      std::vector<void *> held(kHeld);
      for (int round = 0; round < kRounds; ++round) {
        for (void *&slot : held) {
          slot = uncached.allocate();
          if (slot == nullptr) {
            ++broken;
            return;
          }
          std::memset(slot, stamp, uncached.slotSize());
        }
        for (void *slot : held) {
          const auto *bytes = static_cast<const unsigned char *>(slot);
          if (bytes[0] != stamp || bytes[uncached.slotSize() - 1] != stamp) ++broken;
          uncached.release(slot);
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(uncached.liveCount(), 0u);
  void *slot = uncached.allocate();
  ASSERT_NE(slot, nullptr);
  uncached.release(slot);
  for (std::size_t round = 1; round < kQuarantine; ++round) {
    void *other = uncached.allocate();
    ASSERT_NE(other, slot) << "handed out again after " << round << " releases";
    uncached.release(other);
  }
}

constinit RecordPool uncachedCycles(128);

// Without caches every release waits in the pool's quarantine: the slots
// that have come due must serve again, so that a process that allocates and
// releases for ever holds one quarantine of slots, not every slot it ever
// released (a chunk holds some seven thousand slots of this size).
TEST_F(NoThreadKeysLeft, TheQuarantineOfAPoolWithoutCachesGivesItsSlotsBack) {
  constexpr std::size_t kCycles = 20 * kQuarantine;
  for (std::size_t cycle = 0; cycle < kCycles; ++cycle) {
    void *slot = uncachedCycles.allocate();
    ASSERT_NE(slot, nullptr);
    uncachedCycles.release(slot);
  }
  // The last release's slot waits behind the kQuarantine before it.
  EXPECT_LE(uncachedCycles.agingCount(), kQuarantine + 1);
  EXPECT_EQ(uncachedCycles.chunksHeld(), 1u);
  EXPECT_EQ(uncachedCycles.liveCount(), 0u);
}

constinit RecordPool unloading(128);

TEST(RecordPool, UnloadGivesBackEmptyChunksAndKeepsThoseWithLiveRecords) {
  std::vector<void *> slots = allocateMany(unloading, 20'000);
  void *survivor = slots[slots.size() / 2];
  std::memset(survivor, 0x77, unloading.slotSize());
  slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(slots.size() / 2));
  ASSERT_GE(unloading.chunksHeld(), 3u);
  releaseAll(unloading, slots);
  unloading.trimForUnload();
  EXPECT_EQ(unloading.chunksHeld(), 1u);
  EXPECT_TRUE(unloading.isLiveSlot(survivor));
  EXPECT_EQ(static_cast<unsigned char *>(survivor)[0], 0x77);
  // Of the span (the pool's first eight chunks, reserved in one piece),
  // only the chunk that holds a record stays: the rest of its address space
  // goes back with the others, or each unload that leaves a record behind
  // would keep eight chunks' worth of it.
  constexpr std::uintptr_t kChunk = kz::memory::records::kChunkBytes;
  const auto kept = reinterpret_cast<std::uintptr_t>(survivor) & ~(kChunk - 1);
  const std::uintptr_t span = kept & ~(8 * kChunk - 1);
  for (std::uintptr_t chunk = span; chunk < span + 8 * kChunk; chunk += kChunk) {
    EXPECT_EQ(isMapped(chunk), chunk == kept) << "chunk " << (chunk - span) / kChunk;
  }
  // Without caches the pool still serves, one slot at a time.
  void *late = unloading.allocate();
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(unloading.liveCount(), 2u);
  unloading.release(late);
  unloading.release(survivor);
  unloading.trimForUnload();
  EXPECT_EQ(unloading.chunksHeld(), 0u);
  EXPECT_FALSE(unloading.isLiveSlot(survivor));
  EXPECT_FALSE(isMapped(kept)) << "the chunk that stayed went back with its last record";
  // The span's chunks, which a check knows without the directory, have gone
  // too: a handle into them is refused without their memory being read.
  EXPECT_FALSE(unloading.isLiveSlot(slots.front()));
  EXPECT_FALSE(unloading.isLiveSlot(slots.back()));
}

constinit RecordPool splitting(128);

// The unload that leaves a record in the span while the process has as
// many mappings as the system allows: splitting the span's mapping is
// refused, yet the span counts as apart from then on, so the later release
// of its last chunk unmaps nothing that has been given back already (and
// may be someone else's mapping by then).
TEST(RecordPool, AnUnloadAtTheLimitOfMappingsUnmapsNothingGivenBackAlready) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map memory of their own as the program runs";
#endif
  constexpr std::uintptr_t kChunk = kz::memory::records::kChunkBytes;
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    std::vector<void *> slots = allocateMany(splitting, 20'000);
    void *survivor = slots[slots.size() / 2];
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(slots.size() / 2));
    for (void *slot : slots) splitting.release(slot);
    splitting.flushThisThread();
    const auto kept = reinterpret_cast<std::uintptr_t>(survivor) & ~(kChunk - 1);
    const std::uintptr_t span = kept & ~(8 * kChunk - 1);
    if (kept == span || kept == span + 7 * kChunk) _exit(20);
    // Mappings of a page each, their access alternating so that none
    // merges with the one before, until the system refuses one more.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *filler = nullptr;
    for (int i = 0;; ++i) {
      void *p = mmap(nullptr, page, i % 2 == 0 ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
      if (p == MAP_FAILED) break;
      filler = p;
    }
    if (filler == nullptr) _exit(21);
    splitting.trimForUnload();
    if (splitting.chunksHeld() != 1) _exit(1);
    // Someone maps the place of the span's first chunk, given back.
    munmap(filler, page);
    void *mine = mmap(reinterpret_cast<void *>(span), page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mine != reinterpret_cast<void *>(span)) _exit(22);
    static_cast<unsigned char *>(mine)[0] = 0x5A;
    splitting.release(survivor);
    splitting.trimForUnload();
    if (splitting.chunksHeld() != 0) _exit(2);
    if (!isMapped(span)) _exit(3);
    _exit(static_cast<unsigned char *>(mine)[0] == 0x5A ? 0 : 4);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1, 2: chunks held, 3: another's mapping unmapped, 4: its bytes lost, 2x: set-up";
}

}  // namespace
