// The share library within one process: the refused calls (each changes
// nothing and writes nothing), the permissions of a segment's file, a put
// and a take with every fact, and the statistics.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kzmem32_share.h"
#include "segment_layout.h"
#include "share_pattern.h"
#include "share_support.h"

namespace {

using kztest::ShareTest;

KzShareOptions smallOptions() {
  static const char *names[] = {"filled", "done"};
  KzShareOptions o;
  kzShareInitOptions(&o);
  o.bufferCount = 4;
  o.bufferBytes = 4096;
  o.listCount = 2;
  o.listNames = names;
  return o;
}

class ShareApiTest : public ShareTest {
 protected:
  void SetUp() override {
    const KzShareOptions o = smallOptions();
    segmentName = name();
    ASSERT_EQ(kzShareCreate(segmentName.c_str(), &o, &segment), DM_OK);
  }
  void TearDown() override {
    if (segment) {
      EXPECT_EQ(kzShareDetach(segment), DM_OK);
    }
    ShareTest::TearDown();
  }
  uint32_t freeCount() {
    KzDmListStats st{};
    st.structSize = sizeof st;
    EXPECT_EQ(kzShareGetListStats(segment, KZ_SHARE_FREE_LIST, &st, 0), DM_OK);
    return st.count;
  }
  std::string segmentName;
  KzShareSegment *segment = nullptr;
};

TEST_F(ShareTest, RefusedOptionsAndNames) {
  struct Row {
    const char *what;
    const char *name;
    void (*change)(KzShareOptions &);
    DmStatus expected;
  };
  static const char *same[] = {"x", "x"};
  static const char *spaced[] = {"a b"};
  static const char *nullName[] = {nullptr};
  const std::string longName(KZ_SHARE_NAME_MAX + 1, 'n');
  const Row rows[] = {
      {"empty name", "", [](KzShareOptions &) {}, KZ_SHARE_ERR_BAD_NAME},
      {"slash only", "/", [](KzShareOptions &) {}, KZ_SHARE_ERR_BAD_NAME},
      {"inner slash", "a/b", [](KzShareOptions &) {}, KZ_SHARE_ERR_BAD_NAME},
      {"dot dot", "..", [](KzShareOptions &) {}, KZ_SHARE_ERR_BAD_NAME},
      {"too long", longName.c_str(), [](KzShareOptions &) {}, KZ_SHARE_ERR_BAD_NAME},
      {"no buffers", nullptr, [](KzShareOptions &o) { o.bufferCount = 0; },
       KZ_SHARE_ERR_BAD_OPTION},
      {"too many buffers", nullptr,
       [](KzShareOptions &o) { o.bufferCount = KZ_SHARE_MAX_BUFFERS + 1; },
       KZ_SHARE_ERR_BAD_OPTION},
      {"buffers too small", nullptr, [](KzShareOptions &o) { o.bufferBytes = 7; },
       KZ_SHARE_ERR_BAD_OPTION},
      {"buffers too large", nullptr,
       [](KzShareOptions &o) { o.bufferBytes = KZ_SHARE_MAX_BUFFER_BYTES + 1; },
       KZ_SHARE_ERR_BAD_OPTION},
      {"no list", nullptr, [](KzShareOptions &o) { o.listCount = 0; }, KZ_SHARE_ERR_BAD_OPTION},
      {"too many lists", nullptr, [](KzShareOptions &o) { o.listCount = KZ_SHARE_MAX_LISTS + 1; },
       KZ_SHARE_ERR_BAD_OPTION},
      {"world-readable mode", nullptr, [](KzShareOptions &o) { o.mode = 0644; },
       KZ_SHARE_ERR_BAD_OPTION},
      {"reclaim list beyond the lists", nullptr, [](KzShareOptions &o) { o.reclaimList = 1; },
       KZ_SHARE_ERR_BAD_OPTION},
      {"two lists of one name", nullptr,
       [](KzShareOptions &o) {
         o.listCount = 2;
         o.listNames = same;
       },
       KZ_SHARE_ERR_BAD_OPTION},
      {"a list name with a space", nullptr, [](KzShareOptions &o) { o.listNames = spaced; },
       KZ_SHARE_ERR_BAD_OPTION},
      {"a null list name", nullptr, [](KzShareOptions &o) { o.listNames = nullName; },
       KZ_SHARE_ERR_BAD_OPTION},
      {"an older options struct", nullptr, [](KzShareOptions &o) { o.structSize = 8; },
       KZ_SHARE_ERR_BAD_OPTION},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    KzShareOptions o;
    kzShareInitOptions(&o);
    row.change(o);
    const std::string n = row.name ? row.name : name();
    auto *sentinel = reinterpret_cast<KzShareSegment *>(0x5a5a);
    KzShareSegment *s = sentinel;
    EXPECT_EQ(kzShareCreate(n.c_str(), &o, &s), row.expected);
    EXPECT_EQ(s, sentinel);
    // Nothing was made under the name.
    if (!row.name) {
      EXPECT_EQ(kzShareAttach(n.c_str(), nullptr, &s), KZ_SHARE_ERR_NOT_FOUND);
    }
  }
}

// Shapes within the counts' limits whose segment a 32-bit process cannot
// map (it maps the whole segment at once): refused as options there, where
// the size would otherwise wrap to a small mapping that the creator writes
// past. A 64-bit process takes them (and asks the system for the room).
TEST_F(ShareTest, ShapesPastTheAddressSpaceAreRefused) {
  const kzshare::Shape shapes[] = {
      {KZ_SHARE_MAX_BUFFERS, KZ_SHARE_MAX_BUFFER_BYTES, 1, KZ_SHARE_MAX_PROCESSES},
      {4097, 1u << 20, 1, KZ_SHARE_MAX_PROCESSES},  // just past 4 GiB
      {2049, 1u << 20, 1, KZ_SHARE_MAX_PROCESSES},  // just past 2 GiB
  };
  for (const kzshare::Shape &shape : shapes) {
    SCOPED_TRACE(shape.bufferCount);
    kzshare::Layout layout;
    const bool wide = sizeof(void *) == 8;
    EXPECT_EQ(kzshare::computeLayout(shape, layout), wide);
    if (!wide) {
      KzShareOptions o;
      kzShareInitOptions(&o);
      o.bufferCount = shape.bufferCount;
      o.bufferBytes = shape.bufferBytes;
      KzShareSegment *s = nullptr;
      EXPECT_EQ(kzShareCreate(name().c_str(), &o, &s), KZ_SHARE_ERR_BAD_OPTION);
      EXPECT_EQ(s, nullptr);
    }
  }
}

TEST_F(ShareTest, ModeOfTheFileWhateverTheUmask) {
  for (uint32_t mode : {KZ_SHARE_MODE_OWNER, KZ_SHARE_MODE_GROUP}) {
    SCOPED_TRACE(mode);
    KzShareOptions o = smallOptions();
    o.mode = mode;
    const std::string n = name();
    const mode_t old = umask(077);
    KzShareSegment *s = nullptr;
    const DmStatus st = kzShareCreate(n.c_str(), &o, &s);
    umask(old);
    ASSERT_EQ(st, DM_OK);
    struct stat info;
    ASSERT_EQ(stat(("/dev/shm/" + n).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, mode);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(kzShareDetach(s), DM_OK);
  }
}

// A file under the name that another user owns, left there open to all
// with nobody attached: a create must not take it over, or that user (who
// may still hold a descriptor of it, or chmod it back) could read and write
// the new segment. A privileged creator, whom fchmod does not stop, is
// refused as well.
TEST_F(ShareTest, CreateRefusesAStaleFileOfAnotherUser) {
  const std::string n = name();
  const int fd = shm_open(("/" + n).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0666);
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;
  if (fchown(fd, other, other) != 0) {
    close(fd);
    GTEST_SKIP() << "no right to give a file to another user here";
  }
  const KzShareOptions o = smallOptions();
  KzShareSegment *s = nullptr;
  EXPECT_EQ(kzShareCreate(n.c_str(), &o, &s), KZ_SHARE_ERR_PERMISSION);
  EXPECT_EQ(s, nullptr);
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_uid, other);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_EQ(info.st_size, 0);
  if (s) {
    EXPECT_EQ(kzShareDetach(s), DM_OK);
  }
  close(fd);
}

TEST_F(ShareApiTest, CreateAttachAndRemoveRefusals) {
  KzShareSegment *s = nullptr;
  const KzShareOptions o = smallOptions();
  // The name is held by a live segment: this process's own attachment.
  EXPECT_EQ(kzShareCreate(segmentName.c_str(), &o, &s), KZ_SHARE_ERR_EXISTS);
  EXPECT_EQ(kzShareRemove(segmentName.c_str()), KZ_SHARE_ERR_EXISTS);
  EXPECT_EQ(kzShareAttach(name().c_str(), nullptr, &s), KZ_SHARE_ERR_NOT_FOUND);
  EXPECT_EQ(kzShareRemove(name().c_str()), KZ_SHARE_ERR_NOT_FOUND);
  EXPECT_EQ(kzShareAttach("a/b", nullptr, &s), KZ_SHARE_ERR_BAD_NAME);
  EXPECT_EQ(s, nullptr);

  struct Row {
    const char *what;
    void (*change)(KzShareOptions &);
    DmStatus expected;
  };
  static const char *otherNames[] = {"filled", "other"};
  const Row rows[] = {
      {"the same shape", [](KzShareOptions &) {}, DM_OK},
      {"list names not compared", [](KzShareOptions &e) { e.listNames = nullptr; }, DM_OK},
      {"another buffer count", [](KzShareOptions &e) { e.bufferCount = 5; }, KZ_SHARE_ERR_VERSION},
      {"another buffer size", [](KzShareOptions &e) { e.bufferBytes = 8192; },
       KZ_SHARE_ERR_VERSION},
      {"another list count", [](KzShareOptions &e) { e.listCount = 1; }, KZ_SHARE_ERR_VERSION},
      {"another list name", [](KzShareOptions &e) { e.listNames = otherNames; },
       KZ_SHARE_ERR_VERSION},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    KzShareOptions e = smallOptions();
    row.change(e);
    KzShareSegment *attached = nullptr;
    EXPECT_EQ(kzShareAttach(segmentName.c_str(), &e, &attached), row.expected);
    if (row.expected == DM_OK) {
      ASSERT_NE(attached, nullptr);
      EXPECT_NE(attached, segment);
      KzShareInfo info{};
      info.structSize = sizeof info;
      ASSERT_EQ(kzShareGetInfo(segment, &info), DM_OK);
      EXPECT_EQ(info.attached, 2u);
      EXPECT_EQ(kzShareDetach(attached), DM_OK);
    } else {
      EXPECT_EQ(attached, nullptr);
    }
  }
}

// A creator makes the file empty (shm_open with O_EXCL) and only then takes
// its lock: an attach that comes between finds an empty file nobody locks.
// It is a segment being created, so the attach tries again (and says 415
// when the creator never comes), never 406 for a creation it raced.
TEST_F(ShareTest, AnEmptyFileIsASegmentBeingCreated) {
  const std::string n = name();
  const int fd = shm_open(("/" + n).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  KzShareSegment *s = nullptr;
  EXPECT_EQ(kzShareAttach(n.c_str(), nullptr, &s), KZ_SHARE_ERR_BUSY);
  EXPECT_EQ(s, nullptr);
  // A creator that died there left nothing to clean up by hand.
  const KzShareOptions o = smallOptions();
  ASSERT_EQ(kzShareCreate(n.c_str(), &o, &s), DM_OK);
  KzShareSegment *attached = nullptr;
  EXPECT_EQ(kzShareAttach(n.c_str(), nullptr, &attached), DM_OK);
  if (attached) {
    EXPECT_EQ(kzShareDetach(attached), DM_OK);
  }
  EXPECT_EQ(kzShareDetach(s), DM_OK);
}

// Files under the name that are not segments of this layout, written in
// place of one: each attach is refused with its own status.
TEST_F(ShareTest, AttachRefusesFilesThatAreNoSegment) {
  struct Row {
    const char *what;
    void (*spoil)(kzshare::SegmentHeader &);
    DmStatus expected;
  };
  const Row rows[] = {
      {"another layout version", [](kzshare::SegmentHeader &h) { h.version = 2; },
       KZ_SHARE_ERR_VERSION},
      {"another magic", [](kzshare::SegmentHeader &h) { h.magic ^= 1; }, KZ_SHARE_ERR_CORRUPT},
      {"a checksum that fails", [](kzshare::SegmentHeader &h) { h.bufferCount = 5; },
       KZ_SHARE_ERR_CORRUPT},
      {"offsets that do not follow from the shape",
       [](kzshare::SegmentHeader &h) {
         h.sampleOffset += 4096;
         h.shapeChecksum = kzshare::shapeChecksum(h);
       },
       KZ_SHARE_ERR_CORRUPT},
      {"a reclaim list beyond the lists",
       [](kzshare::SegmentHeader &h) {
         h.reclaimList = 9;
         h.shapeChecksum = kzshare::shapeChecksum(h);
       },
       KZ_SHARE_ERR_CORRUPT},
      {"an unterminated list name",
       [](kzshare::SegmentHeader &h) {
         std::memset(h.listNames[0], 'x', sizeof h.listNames[0]);
         h.shapeChecksum = kzshare::shapeChecksum(h);
       },
       KZ_SHARE_ERR_CORRUPT},
      {"another PID namespace",
       [](kzshare::SegmentHeader &h) {
         h.pidNamespace ^= 1;
         h.shapeChecksum = kzshare::shapeChecksum(h);
       },
       KZ_SHARE_ERR_NAMESPACE},
      {"never made ready", [](kzshare::SegmentHeader &h) { h.ready = 0; }, KZ_SHARE_ERR_CORRUPT},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string n = name();
    const KzShareOptions o = smallOptions();
    KzShareSegment *s = nullptr;
    ASSERT_EQ(kzShareCreate(n.c_str(), &o, &s), DM_OK);
    ASSERT_EQ(kzShareDetach(s), DM_OK);
    const int fd = shm_open(("/" + n).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    kzshare::SegmentHeader h;
    ASSERT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    row.spoil(h);
    ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    close(fd);
    s = nullptr;
    EXPECT_EQ(kzShareAttach(n.c_str(), nullptr, &s), row.expected);
    EXPECT_EQ(s, nullptr);
    // A file cut short of its shape is refused too.
    if (row.expected == KZ_SHARE_ERR_VERSION) {
      const int again = shm_open(("/" + n).c_str(), O_RDWR, 0);
      ASSERT_EQ(ftruncate(again, 100), 0);
      close(again);
      EXPECT_EQ(kzShareAttach(n.c_str(), nullptr, &s), KZ_SHARE_ERR_CORRUPT);
    }
    // Create takes whatever is left under the name over.
    ASSERT_EQ(kzShareCreate(n.c_str(), &o, &s), DM_OK);
    EXPECT_EQ(kzShareDetach(s), DM_OK);
  }
}

TEST_F(ShareApiTest, EveryFactTravelsWithTheBuffer) {
  for (uint32_t width : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(width);
    BufferHandle b = nullptr;
    ASSERT_EQ(kzShareAllocBuffer(segment, width, 0, &b), DM_OK);
    uint32_t max = 0, valid = 99;
    int32_t bits = 0;
    ASSERT_EQ(kzDmGetMaxSamples(b, &max), DM_OK);
    EXPECT_EQ(max, 4096 / width);
    ASSERT_EQ(kzDmGetValidSamples(b, &valid), DM_OK);
    EXPECT_EQ(valid, 0u);
    ASSERT_EQ(kzDmGetDataBits(b, &bits), DM_OK);
    EXPECT_EQ(bits, static_cast<int32_t>(width * 8));
    void *data = nullptr;
    ASSERT_EQ(kzDmGetBufferPtr(b, &data), DM_OK);
    kztest::fillPattern(data, width, max, false);
    ASSERT_EQ(kzDmSetValidSamples(b, max - 1), DM_OK);
    ASSERT_EQ(drvDmSetDataBits(b, 5), DM_OK);
    ASSERT_EQ(kzDmSetExtraBytes(b, INT32_MIN, -1), DM_OK);
    ASSERT_EQ(drvDmSetCurrentTDS(b), DM_OK);
    b->eCode = 1234;
    TimeDateStamp stamp{};
    kzDmGetTimeDateStamp(b, &stamp);
    uint32_t index = 0;
    ASSERT_EQ(kzShareGetBufferIndex(segment, b, &index), DM_OK);

    ASSERT_EQ(kzSharePut(segment, 1, b, 1000), DM_OK);
    BufferHandle t = nullptr;
    ASSERT_EQ(kzShareTake(segment, 1, 1000, &t), DM_OK);
    uint32_t w = 0, v = 0, again = 0;
    int32_t e1 = 0, e2 = 0, code = 0;
    void *tdata = nullptr;
    TimeDateStamp tstamp{};
    kzDmGetDataWidth(t, &w);
    kzDmGetValidSamples(t, &v);
    kzDmGetDataBits(t, &bits);
    kzDmGetExtraBytes(t, &e1, &e2);
    kzDmGetBufferECode(t, &code);
    kzDmGetTimeDateStamp(t, &tstamp);
    kzDmGetBufferPtr(t, &tdata);
    EXPECT_EQ(w, width);
    EXPECT_EQ(v, max - 1);
    EXPECT_EQ(bits, 5);
    EXPECT_EQ(e1, INT32_MIN);
    EXPECT_EQ(e2, -1);
    EXPECT_EQ(code, 1234);
    EXPECT_EQ(std::memcmp(&stamp, &tstamp, sizeof stamp), 0);
    EXPECT_EQ(tdata, data) << "the same shared samples, not a copy";
    EXPECT_TRUE(kztest::checkPattern(tdata, width, max, false));
    ASSERT_EQ(kzShareGetBufferIndex(segment, t, &again), DM_OK);
    EXPECT_EQ(again, index);
    EXPECT_EQ(kzDmFreeBuffer(t), DM_OK);
  }
  EXPECT_EQ(freeCount(), 4u);
}

TEST_F(ShareApiTest, RefusedPutsAndTakesChangeNothing) {
  BufferHandle b = nullptr;
  ASSERT_EQ(kzShareAllocBuffer(segment, 2, 0, &b), DM_OK);
  BufferHandle local = nullptr;
  ASSERT_EQ(kzDmAllocBuffer(0, 16, &local), DM_OK);
  ListHandle localList = nullptr;
  ASSERT_EQ(kzDmCreateList(&localList, 0, nullptr, nullptr), DM_OK);
  auto *bogus = reinterpret_cast<KzShareSegment *>(&local);

  struct Row {
    const char *what;
    KzShareSegment *segment;
    uint32_t list;
    BufferHandle buffer;
    DmStatus expected;
  };
  const Row rows[] = {
      {"null segment", nullptr, 0, b, KZ_SHARE_ERR_BAD_SEGMENT},
      {"not a segment", bogus, 0, b, KZ_SHARE_ERR_BAD_SEGMENT},
      {"no such list", segment, 2, b, KZ_SHARE_ERR_BAD_LIST},
      {"the free set is no list to put on", segment, KZ_SHARE_FREE_LIST, b, KZ_SHARE_ERR_BAD_LIST},
      {"null buffer", segment, 0, nullptr, DM_ERR_BAD_BUFFER},
      {"a buffer of the process's own memory", segment, 0, local, KZ_SHARE_ERR_FOREIGN_BUFFER},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(kzSharePut(row.segment, row.list, row.buffer, 0), row.expected);
  }
  // On a local list the buffer is the list's, not the application's.
  ASSERT_EQ(kzDmPutBufferToList(localList, b), DM_OK);
  EXPECT_EQ(kzSharePut(segment, 0, b, 0), DM_ERR_BUFFER_IN_USE);
  BufferHandle back = nullptr;
  ASSERT_EQ(kzDmGetBufferFromList(localList, &back), DM_OK);
  ASSERT_EQ(back, b);
  ASSERT_EQ(kzDmSetDataWidth(b, 3), DM_OK);
  EXPECT_EQ(kzSharePut(segment, 0, b, 0), KZ_SHARE_ERR_WIDTH);
  ASSERT_EQ(kzDmSetDataWidth(b, 2), DM_OK);
  // Its memory is the segment's: no resize.
  EXPECT_EQ(kzDmReMallocBuffer(0, 0, 100, &b), DM_ERR_REALLOC);

  // After every refusal the buffer is still this process's and whole.
  uint32_t index = 0;
  EXPECT_EQ(kzShareGetBufferIndex(segment, b, &index), DM_OK);
  EXPECT_EQ(kztest::countHeld(segment), 1u);
  EXPECT_EQ(kzShareDetach(segment), KZ_SHARE_ERR_IN_USE);

  BufferHandle untouched = reinterpret_cast<BufferHandle>(&index);
  BufferHandle out = untouched;
  EXPECT_EQ(kzShareTake(segment, 0, 0, &out), KZ_SHARE_ERR_TIMEOUT);
  EXPECT_EQ(kzShareTake(segment, 7, 0, &out), KZ_SHARE_ERR_BAD_LIST);
  EXPECT_EQ(kzShareTake(segment, 0, 0, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzShareAllocBuffer(segment, 3, 0, &out), KZ_SHARE_ERR_WIDTH);
  EXPECT_EQ(out, untouched);

  EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
  EXPECT_EQ(kzShareGetBufferIndex(segment, b, &index), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(kzDmFreeBuffer(local), DM_OK);
  EXPECT_EQ(kzDmFreeList(localList), DM_OK);
  EXPECT_EQ(freeCount(), 4u);
}

TEST_F(ShareApiTest, TheFreeSetRunsOutAndComesBack) {
  std::vector<BufferHandle> held;
  std::vector<uint32_t> indices;
  for (int i = 0; i < 4; ++i) {
    BufferHandle b = nullptr;
    ASSERT_EQ(kzShareAllocBuffer(segment, 1, 0, &b), DM_OK);
    uint32_t index = 0;
    ASSERT_EQ(kzShareGetBufferIndex(segment, b, &index), DM_OK);
    held.push_back(b);
    indices.push_back(index);
  }
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 3}));
  BufferHandle none = nullptr;
  EXPECT_EQ(kzShareAllocBuffer(segment, 1, 0, &none), KZ_SHARE_ERR_TIMEOUT);
  EXPECT_EQ(kzShareAllocBuffer(segment, 1, 20, &none), KZ_SHARE_ERR_TIMEOUT);
  EXPECT_EQ(none, nullptr);
  for (const KzShareBufferPlace &p : kztest::census(segment)) {
    EXPECT_EQ(p.place, KZ_SHARE_PLACE_HELD);
    EXPECT_EQ(p.pid, getpid());
    EXPECT_NE(p.startTime, 0u);
  }
  for (BufferHandle b : held) EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
  EXPECT_EQ(freeCount(), 4u);
}

TEST_F(ShareApiTest, StatisticsCountAsTheCoresDo) {
  BufferHandle a = nullptr, b = nullptr, t = nullptr;
  ASSERT_EQ(kzShareAllocBuffer(segment, 1, 0, &a), DM_OK);
  ASSERT_EQ(kzShareAllocBuffer(segment, 1, 0, &b), DM_OK);
  ASSERT_EQ(kzSharePut(segment, 0, a, 0), DM_OK);
  ASSERT_EQ(kzSharePut(segment, 0, b, 0), DM_OK);
  ASSERT_EQ(kzShareTake(segment, 0, 0, &t), DM_OK);
  EXPECT_EQ(kzShareTake(segment, 1, 0, &a), KZ_SHARE_ERR_TIMEOUT);
  EXPECT_EQ(kzShareTake(segment, 1, 10, &a), KZ_SHARE_ERR_TIMEOUT);

  KzDmListStats s{};
  s.structSize = sizeof s;
  ASSERT_EQ(kzShareGetListStats(segment, 0, &s, 1), DM_OK);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.peakCount, 2u);
  EXPECT_EQ(s.appended[0], 2u);
  EXPECT_EQ(s.taken[0], 1u);
  EXPECT_EQ(s.appended[1] + s.taken[1] + s.foundEmpty[1], 0u);
  ASSERT_EQ(kzShareGetListStats(segment, 1, &s, 0), DM_OK);
  EXPECT_EQ(s.foundEmpty[0], 2u);
  EXPECT_EQ(s.waits, 1u);
  EXPECT_EQ(s.waiting, 0u);
  // The reset zeroed the counters and left the count.
  ASSERT_EQ(kzShareGetListStats(segment, 0, &s, 0), DM_OK);
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.peakCount, 1u);
  EXPECT_EQ(s.appended[0] + s.taken[0], 0u);
  ASSERT_EQ(kzShareGetListStats(segment, KZ_SHARE_FREE_LIST, &s, 0), DM_OK);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.taken[0], 2u);

  KzDmListStats small{};
  small.structSize = 8;
  EXPECT_EQ(kzShareGetListStats(segment, 0, &small, 0), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(small.count, 0u);
  EXPECT_EQ(kzShareGetListStats(segment, 2, &s, 0), KZ_SHARE_ERR_BAD_LIST);

  EXPECT_EQ(kzDmFreeBuffer(t), DM_OK);
  ASSERT_EQ(kzShareTake(segment, 0, 0, &t), DM_OK);
  EXPECT_EQ(kzDmFreeBuffer(t), DM_OK);
}

// Threads of one process on one segment: a producer and two consumers move
// numbered buffers through a list, each number arriving once.
TEST_F(ShareApiTest, ThreadsOfOneProcessShareTheSegment) {
  constexpr uint32_t kCount = 20000;
  std::vector<std::atomic<uint8_t>> seen(kCount);
  auto consume = [&] {
    for (;;) {
      BufferHandle b = nullptr;
      ASSERT_EQ(kzShareTake(segment, 0, 10000, &b), DM_OK);
      int32_t number = 0, unused = 0;
      kzDmGetExtraBytes(b, &number, &unused);
      ASSERT_EQ(kzDmFreeBuffer(b), DM_OK);
      if (number < 0) return;
      seen[static_cast<uint32_t>(number)].fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::thread first(consume), second(consume);
  for (int32_t n = 0; n < static_cast<int32_t>(kCount) + 2; ++n) {
    BufferHandle b = nullptr;
    ASSERT_EQ(kzShareAllocBuffer(segment, 4, 10000, &b), DM_OK);
    kzDmSetExtraBytes(b, n < static_cast<int32_t>(kCount) ? n : -1, 0);
    ASSERT_EQ(kzSharePut(segment, 0, b, 10000), DM_OK);
  }
  first.join();
  second.join();
  uint32_t once = 0;
  for (auto &count : seen) once += count.load() == 1;
  EXPECT_EQ(once, kCount);
  EXPECT_EQ(freeCount(), 4u);
}

TEST_F(ShareApiTest, ListsByName) {
  uint32_t list = 99;
  EXPECT_EQ(kzShareFindList(segment, "done", &list), DM_OK);
  EXPECT_EQ(list, 1u);
  list = 99;
  EXPECT_EQ(kzShareFindList(segment, "nothing", &list), KZ_SHARE_ERR_BAD_LIST);
  EXPECT_EQ(list, 99u);
  char text[4] = "zzz";
  EXPECT_EQ(kzShareGetListName(segment, 0, text, sizeof text), DM_OK);
  EXPECT_STREQ(text, "fil");
  EXPECT_EQ(kzShareGetListName(segment, 2, text, sizeof text), KZ_SHARE_ERR_BAD_LIST);
  EXPECT_STREQ(kzShareStatusText(DM_ERR_BAD_BUFFER), "not a valid buffer handle");
  EXPECT_STREQ(kzShareStatusText(KZ_SHARE_ERR_EXISTS), "a live segment holds the name");
  EXPECT_STREQ(kzShareStatusText(4711), "unknown status");
  EXPECT_STREQ(kzShareVersion(), "1.0.0");
}

TEST_F(ShareApiTest, ADetachedHandleIsRefused) {
  KzShareSegment *second = nullptr;
  ASSERT_EQ(kzShareAttach(segmentName.c_str(), nullptr, &second), DM_OK);
  ASSERT_EQ(kzShareDetach(second), DM_OK);
  BufferHandle b = nullptr;
  EXPECT_EQ(kzShareAllocBuffer(second, 1, 0, &b), KZ_SHARE_ERR_BAD_SEGMENT);
  EXPECT_EQ(kzShareDetach(second), KZ_SHARE_ERR_BAD_SEGMENT);
  EXPECT_EQ(b, nullptr);
}

}  // namespace
