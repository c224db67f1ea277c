// kz::share::Segment between two processes: the other side is a fork child,
// forked before this process attaches to anything, so that it starts with
// one thread and may attach and run a watching thread of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "kzmem32_share.hpp"

namespace {

using namespace std::chrono_literals;
using kz::Buffer;
using kz::share::Place;
using kz::share::Segment;

// The other side: body runs in a fork child, which exits 0 when it returns
// true and throws nothing. The two sides meet through a pipe each way.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_SEGMENT_TEST_HAS_ASAN 1
#endif
#endif
#ifndef KZ_SEGMENT_TEST_HAS_ASAN
#define KZ_SEGMENT_TEST_HAS_ASAN 0
#endif

class Child {
 public:
  template <class Body>
  explicit Child(Body body) {
    if (pipe2(toChild_, O_CLOEXEC) != 0 || pipe2(toParent_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
      close(toChild_[0]);
      close(toParent_[1]);
      in_ = toParent_[0];
      out_ = toChild_[1];
      return;
    }
    close(toChild_[1]);
    close(toParent_[0]);
    in_ = toChild_[0];
    out_ = toParent_[1];
    int code = 1;
    try {
      code = body(*this) ? 0 : 1;
    } catch (const std::exception &error) {
      std::fprintf(stderr, "child: %s\n", error.what());
      code = 2;
    }
    _exit(code);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }
  void kill(int signal = SIGKILL) { ::kill(pid_, signal); }
  pid_t pid() const { return pid_; }

  // A byte to the other side, and the wait for one from it (false when the
  // other side went away, or after 30 s, so that a broken side fails the
  // test instead of hanging it).
  bool tell(char what = '.') { return write(out_, &what, 1) == 1; }
  bool hear() {
    pollfd p{in_, POLLIN, 0};
    char what = 0;
    return poll(&p, 1, 30000) == 1 && read(in_, &what, 1) == 1;
  }

  // The child's exit status; 0 when its body succeeded.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
  int in_ = -1;
  int out_ = -1;
  pid_t pid_ = -1;
};

// In a child, where GoogleTest's assertions do not reach the report.
#define CHILD_CHECK(condition)                                                          \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "child, line %d: %s does not hold\n", __LINE__, #condition); \
      return false;                                                                     \
    }                                                                                   \
  } while (0)

uint64_t sampleValue(uint32_t index, uint32_t width) {
  const uint64_t v = (uint64_t{index} + 1) * 0x9E3779B97F4A7C15ULL;
  return width == 8 ? v : v & ((uint64_t{1} << (8 * width)) - 1);
}

template <class T>
void fillTyped(const Buffer &buffer) {
  const kz::SampleView<T> samples = buffer.view<T>();
  for (uint32_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<T>(sampleValue(i, sizeof(T)));
}

template <class T>
bool checkTyped(const Buffer &buffer, uint32_t count) {
  const kz::SampleView<const T> samples = buffer.view<const T>();
  for (uint32_t i = 0; i < count; ++i) {
    if (samples[i] != static_cast<T>(sampleValue(i, sizeof(T)))) return false;
  }
  return true;
}

void fill(const Buffer &buffer) {
  switch (buffer.width()) {
    case 1:
      return fillTyped<uint8_t>(buffer);
    case 2:
      return fillTyped<uint16_t>(buffer);
    case 4:
      return fillTyped<uint32_t>(buffer);
    default:
      return fillTyped<uint64_t>(buffer);
  }
}

bool holdsPattern(const Buffer &buffer, uint32_t count) {
  switch (buffer.width()) {
    case 1:
      return checkTyped<uint8_t>(buffer, count);
    case 2:
      return checkTyped<uint16_t>(buffer, count);
    case 4:
      return checkTyped<uint32_t>(buffer, count);
    default:
      return checkTyped<uint64_t>(buffer, count);
  }
}

constexpr uint32_t kBytes = 64 * 1024;

kz::share::Options twoLists() {
  kz::share::Options options;
  options.bufferCount = 4;
  options.bufferBytes = kBytes;
  options.lists = {"filled", "done"};
  return options;
}

class SegmentTest : public ::testing::Test {
 protected:
  // A name of this test's own, removed at the end whatever happened.
  std::string name() {
    static std::atomic<int> counter{0};
    names_.push_back("kzt-cpp-" + std::to_string(getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)));
    return names_.back();
  }
  void TearDown() override {
    for (const std::string &n : names_) shm_unlink(("/" + n).c_str());
  }

 private:
  std::vector<std::string> names_;
};

// Every fact and every sample, at each width, from a producer process to
// this one and back: the child fills and puts, this side checks, marks the
// samples in place and puts them on "done", the child sees the mark.
TEST_F(SegmentTest, FactsAndSamplesCrossToAnotherProcessAndBack) {
  const std::string segmentName = name();
  static const uint32_t widths[] = {1, 2, 4, 8};
  Child producer([&](Child &self) {
    CHILD_CHECK(self.hear());
    const Segment segment = Segment::attach(segmentName, twoLists());
    const uint32_t filled = segment.list("filled");
    const uint32_t done = segment.list("done");
    for (uint32_t width : widths) {
      Buffer buffer = segment.alloc(width, 5s);
      CHILD_CHECK(buffer);
      CHILD_CHECK(buffer.maxSamples() == kBytes / width);
      fill(buffer);
      buffer.setValidSamples(buffer.maxSamples() - width);
      buffer.setDataBits(static_cast<int32_t>(8 * width - 1));
      buffer.setExtras(static_cast<int32_t>(width), -static_cast<int32_t>(width));
      buffer.stampNow();
      segment.put(filled, std::move(buffer));
      CHILD_CHECK(!buffer);
    }
    for (uint32_t width : widths) {
      Buffer back = segment.take(done, 10s);
      CHILD_CHECK(back);
      CHILD_CHECK(back.width() == width);
      // The other side wrote its mark into the same memory.
      const auto *bytes = static_cast<const unsigned char *>(back.data());
      CHILD_CHECK(bytes[0] == 0xA5 && bytes[back.sizeBytes() - 1] == 0x5A);
    }
    CHILD_CHECK(segment.info().heldHere == 0);
    return true;
  });
  ASSERT_TRUE(producer.started());
  const Segment segment = Segment::create(segmentName, twoLists());
  ASSERT_TRUE(producer.tell());
  const uint32_t filled = segment.list("filled");
  const uint32_t done = segment.list("done");
  for (uint32_t width : widths) {
    SCOPED_TRACE("width " + std::to_string(width));
    Buffer buffer = segment.take(filled, 10s);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.width(), width);
    EXPECT_EQ(buffer.maxSamples(), kBytes / width);
    EXPECT_EQ(buffer.validSamples(), kBytes / width - width);
    EXPECT_EQ(buffer.dataBits(), static_cast<int32_t>(8 * width - 1));
    EXPECT_EQ(buffer.extras(),
              std::make_pair(static_cast<int32_t>(width), -static_cast<int32_t>(width)));
    EXPECT_NE(buffer.stamp().day, 0);
    EXPECT_TRUE(holdsPattern(buffer, buffer.maxSamples()));
    EXPECT_EQ(buffer.custody(), kz::Custody::application);
    auto *bytes = static_cast<unsigned char *>(buffer.data());
    bytes[0] = 0xA5;
    bytes[buffer.sizeBytes() - 1] = 0x5A;
    segment.put(done, std::move(buffer));
  }
  EXPECT_EQ(producer.wait(), 0);
  // The child freed what it took back: every buffer is free again.
  for (const kz::share::BufferPlace &place : segment.places()) {
    EXPECT_EQ(place.place, Place::free) << "buffer " << place.index;
  }
  const kz::ListStats done_stats = segment.stats(done);
  EXPECT_EQ(done_stats.appended[0], 4u);
  EXPECT_EQ(done_stats.taken[0], 4u);
}

// The refusals, with the share library's names in what() and as kz::Error,
// and nothing changed by any of them.
TEST_F(SegmentTest, RefusalsThrowWithTheirNamesAndChangeNothing) {
  const std::string segmentName = name();
  Segment segment = Segment::create(segmentName, twoLists());
  Buffer held = segment.alloc(2);
  ASSERT_TRUE(held);
  kz::List local = kz::List::create("local");
  Buffer queued = segment.alloc(2);
  local.put(std::move(queued));
  Buffer foreign = Buffer::create(16, 2);

  struct Row {
    const char *what;
    std::function<void()> call;
    DmStatus code;
    const char *name;
  };
  kz::share::Options otherShape = twoLists();
  otherShape.bufferBytes *= 2;
  const Row rows[] = {
      {"attach a name no segment has", [&] { Segment::attach(name()); }, KZ_SHARE_ERR_NOT_FOUND,
       "KZ_SHARE_ERR_NOT_FOUND"},
      {"create a name a live segment holds", [&] { Segment::create(segmentName, twoLists()); },
       KZ_SHARE_ERR_EXISTS, "KZ_SHARE_ERR_EXISTS"},
      {"attach expecting another shape", [&] { Segment::attach(segmentName, otherShape); },
       KZ_SHARE_ERR_VERSION, "KZ_SHARE_ERR_VERSION"},
      {"a bad name", [&] { Segment::create("a/b"); }, KZ_SHARE_ERR_BAD_NAME,
       "KZ_SHARE_ERR_BAD_NAME"},
      {"a list it has not", [&] { (void)segment.list("nope"); }, KZ_SHARE_ERR_BAD_LIST,
       "KZ_SHARE_ERR_BAD_LIST"},
      {"width 3", [&] { (void)segment.alloc(3); }, KZ_SHARE_ERR_WIDTH, "KZ_SHARE_ERR_WIDTH"},
      {"put a buffer of this process's own memory", [&] { segment.put(0, std::move(foreign)); },
       KZ_SHARE_ERR_FOREIGN_BUFFER, "KZ_SHARE_ERR_FOREIGN_BUFFER"},
      {"put a buffer a local list queues",
       [&] {
         Buffer named = Buffer::adopt(local.peek().get());
         try {
           segment.put(0, std::move(named));
         } catch (...) {
           (void)named.release();  // the list still holds it
           throw;
         }
       },
       DM_ERR_BUFFER_IN_USE, "DM_ERR_BUFFER_IN_USE"},
      {"resize a shared buffer", [&] { held.resize(8, 2); }, DM_ERR_REALLOC, "DM_ERR_REALLOC"},
      {"detach holding buffers", [&] { segment.detach(); }, KZ_SHARE_ERR_IN_USE,
       "KZ_SHARE_ERR_IN_USE"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    try {
      row.call();
      ADD_FAILURE() << "no exception";
    } catch (const kz::Error &error) {
      EXPECT_EQ(error.code(), row.code);
      EXPECT_STREQ(error.name(), row.name);
      EXPECT_NE(std::string(error.what())
                    .find(std::string(row.name) + " (" + std::to_string(row.code) + "): "),
                std::string::npos)
          << error.what();
    }
  }
  // The refused put kept its Buffer, the segment is as it was.
  EXPECT_TRUE(foreign);
  EXPECT_EQ(held.maxSamples(), kBytes / 2);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment.info().heldHere, 2u);
  EXPECT_EQ(segment.stats(0).count, 0u);
  EXPECT_EQ(segment.stats(kz::share::freeList).count, 2u);

  try {
    Segment::attach(name());
    ADD_FAILURE() << "no exception";
  } catch (const kz::share::Error &error) {
    EXPECT_EQ(std::string(error.what()),
              "kzShareAttach: KZ_SHARE_ERR_NOT_FOUND (404): no segment has the name");
    EXPECT_STREQ(error.meaning(), "no segment has the name");
  }
  // Core codes keep the core's names.
  EXPECT_STREQ(kz::share::statusName(DM_ERR_BAD_BUFFER), "DM_ERR_BAD_BUFFER");
}

// Ownership follows custody: a put consumes the Buffer, a take yields one,
// a Buffer that goes gives its buffer back to the free set, and the
// Segment detaches when it goes unless buffers of it are still held here.
TEST_F(SegmentTest, OwnershipFollowsCustody) {
  const std::string segmentName = name();
  {
    const Segment segment = Segment::create(segmentName, twoLists());
    const uint32_t freeList = kz::share::freeList;
    {
      std::vector<Buffer> all;
      while (Buffer b = segment.alloc(4)) all.push_back(std::move(b));
      EXPECT_EQ(all.size(), 4u);
      EXPECT_FALSE(segment.alloc(4, 20ms)) << "a wait with none free comes back empty";
      EXPECT_EQ(segment.stats(freeList).count, 0u);
      const uint32_t index = segment.indexOf(all[1]);
      segment.put(0, std::move(all[1]));
      EXPECT_FALSE(all[1]);
      EXPECT_EQ(segment.stats(0).count, 1u);
      Buffer again = segment.take(0);
      ASSERT_TRUE(again);
      EXPECT_EQ(segment.indexOf(again), index);
      EXPECT_FALSE(segment.take(0, 20ms)) << "an empty list's take comes back empty";
      EXPECT_EQ(segment.info().heldHere, 4u);
    }
    // Every Buffer went, and with it its buffer, back to the free set.
    EXPECT_EQ(segment.stats(freeList).count, 4u);
    EXPECT_EQ(segment.info().heldHere, 0u);
  }
  // The Segment detached: nobody is attached, so the name may go.
  EXPECT_NO_THROW(Segment::remove(segmentName));

  // A Segment that goes while this process holds one of its buffers leaves
  // the attachment, so that the buffer's samples stay mapped.
  Segment segment = Segment::create(segmentName, twoLists());
  KzShareSegment *const raw = segment.get();
  Buffer held = segment.alloc(1);
  ASSERT_TRUE(held);
  segment = Segment();
  KzShareInfo info{};
  info.structSize = sizeof info;
  ASSERT_EQ(kzShareGetInfo(raw, &info), DM_OK);
  EXPECT_EQ(info.heldHere, 1u);
  static_cast<unsigned char *>(held.data())[kBytes - 1] = 1;
  held.free();
  EXPECT_EQ(kzShareDetach(raw), DM_OK);
}

// A fork child of an attached process is not attached: every call on the
// Segment it inherited throws 408, and neither it nor the Buffers it
// inherited disturb the parent's custody when they go.
TEST_F(SegmentTest, AForkChildIsRefusedAndLeavesTheParentAlone) {
#if defined(__SANITIZE_ADDRESS__) || KZ_SEGMENT_TEST_HAS_ASAN
  // The child throws and prints, so it allocates; this toolchain's
  // AddressSanitizer takes no allocator lock around a fork, and the parent's
  // watching thread may hold it at that moment: the child can hang for good.
  GTEST_SKIP() << "the sanitizers' allocator is not fork-safe beside another thread here";
#endif
  const Segment segment = Segment::create(name(), twoLists());
  Buffer held = segment.alloc(2);
  ASSERT_TRUE(held);
  Buffer queued = segment.alloc(2);
  segment.put(0, std::move(queued));

  Child child([&](Child &) {
    bool all = true;
    const auto refused = [&all](const char *what, auto call) {
      try {
        call();
        std::fprintf(stderr, "child: %s was not refused\n", what);
        all = false;
      } catch (const kz::Error &error) {
        if (error.code() != KZ_SHARE_ERR_NOT_ATTACHED) {
          std::fprintf(stderr, "child: %s: %s\n", what, error.what());
          all = false;
        }
      }
    };
    refused("info", [&] { (void)segment.info(); });
    refused("take", [&] { (void)segment.take(0); });
    refused("alloc", [&] { (void)segment.alloc(2); });
    refused("put", [&] { segment.put(1, std::move(held)); });
    refused("places", [&] { (void)segment.places(); });
    // Let go of the inherited buffer and segment as a user's code would.
    held = Buffer();
    Segment inherited = Segment::adopt(segment.get());
    inherited.reset();
    return all;
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0);

  ASSERT_TRUE(held);
  const std::vector<kz::share::BufferPlace> places = segment.places();
  const uint32_t heldIndex = segment.indexOf(held);
  EXPECT_EQ(places[heldIndex].place, Place::held);
  EXPECT_EQ(places[heldIndex].pid, getpid());
  EXPECT_EQ(segment.stats(0).count, 1u);
  EXPECT_EQ(segment.info().attached, 1u);
  segment.put(1, std::move(held));
  EXPECT_TRUE(segment.take(0));
  EXPECT_TRUE(segment.take(1));
}

// The enumeration names another process as the holder of what it holds,
// and when that process dies its buffers come to the reclaim list, where a
// waiting take here gets them.
TEST_F(SegmentTest, ADeadHoldersBuffersComeToTheReclaimList) {
  const std::string segmentName = name();
  Child holder([&](Child &self) {
    CHILD_CHECK(self.hear());
    const Segment segment = Segment::attach(segmentName);
    Buffer a = segment.alloc(8, 5s);
    Buffer b = segment.alloc(8, 5s);
    CHILD_CHECK(a && b);
    a.setExtras(7, 8);
    CHILD_CHECK(self.tell());
    // Dies holding both, without detaching.
    (void)self.hear();
    _exit(0);
  });
  ASSERT_TRUE(holder.started());
  kz::share::Options options = twoLists();
  options.lists = {"filled", "reclaim"};
  options.reclaimList = 1;
  const Segment segment = Segment::create(segmentName, options);
  ASSERT_TRUE(holder.tell());
  ASSERT_TRUE(holder.hear());

  size_t heldThere = 0;
  segment.forEachBuffer([&](const kz::share::BufferPlace &place) {
    if (place.place != Place::held) return true;
    ++heldThere;
    EXPECT_EQ(place.pid, holder.pid());
    EXPECT_NE(place.startTime, 0u);
    return true;
  });
  EXPECT_EQ(heldThere, 2u);
  EXPECT_EQ(segment.info().attached, 2u);

  holder.kill();
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  for (int i = 0; i < 2; ++i) {
    Buffer back = segment.take(1, 10s);
    ASSERT_TRUE(back) << "buffer " << i << " did not come back";
    EXPECT_EQ(back.width(), 8u);
  }
  for (const kz::share::BufferPlace &place : segment.places()) {
    EXPECT_NE(place.place, Place::held);
  }
}

}  // namespace
