// The queue operations and custody: first in, first out; every custody
// refusal; the owner query along one buffer's round trip; null result
// addresses; and that a refused call changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kzmem32.h"
#include "lists/list_test_support.h"

namespace {

using kz::test::chainOf;
using kz::test::kBufferSentinel;
using kz::test::kCountSentinel;
using kz::test::kListSentinel;
using kz::test::OwnedBuffer;
using kz::test::OwnedList;

// A buffer's owner field is an integer: 0 while the application holds the buffer, DM_IN_DRIVER
// while the driver does, and the list's address while it is queued. This gives that third value
// for comparison.
uintptr_t queuedOn(ListHandle list) { return reinterpret_cast<uintptr_t>(list); }

// The sentinel start value makes a call that reports DM_OK without writing a count show as a wrong
// number in the caller's comparison.
uint32_t countOf(ListHandle list) {
  uint32_t count = kCountSentinel;
  EXPECT_EQ(kzDmGetListCount(list, &count), DM_OK);
  return count;
}

// The result is not always a list that can be used: null stands for application custody, and for
// the driver's it is DM_IN_DRIVER cast to a handle, so callers compare it and do not follow it.
ListHandle ownerOf(BufferHandle buffer) {
  ListHandle owner = kListSentinel;
  EXPECT_EQ(kzDmGetListHandle(buffer, &owner), DM_OK);
  return owner;
}

// The state that every refusal must leave as it was.
struct Snapshot {
  // Reads the record's fields directly, so the list must be live here and again in
  // expectUnchanged. The chain is a copy of the handles in order, not of the buffer records.
  explicit Snapshot(ListHandle l)
      : list(l), head(l->head), tail(l->tail), count(l->count), chain(chainOf(l)) {}
  // Compares the list's own fields and the order of its buffers, but not the owner of each buffer,
  // so tests that care about custody check the owner separately.
  void expectUnchanged() const {
    EXPECT_EQ(list->head, head);
    EXPECT_EQ(list->tail, tail);
    EXPECT_EQ(list->count, count);
    EXPECT_EQ(chainOf(list), chain);
  }
  ListHandle list;
  BufferHandle head, tail;
  uint32_t count;
  std::vector<BufferHandle> chain;
};

// GoogleTest builds a new fixture for each test, so no queue state passes from one to the next.
// Members are destroyed in reverse order of declaration: both lists go before the buffers that a
// test may have left queued on them. Keep the buffers declared first.
class Queue : public testing::Test {
 protected:
  OwnedBuffer a, b, c;
  OwnedList list, other;
};

// Counts go 1, 2, 3 while filling and 2, 1, 0 while taking, and the takes must return the buffers
// in the order of the appends.
TEST_F(Queue, FirstInFirstOut) {
  uint32_t expected = 0;
  for (BufferHandle buffer : {a.get(), b.get(), c.get()}) {
    ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
    EXPECT_EQ(countOf(list), ++expected);
    EXPECT_EQ(list.get()->tail, buffer);
    // The newest buffer ends the chain, so its link must be null after every append.
    EXPECT_EQ(buffer->next, nullptr);
  }
  EXPECT_EQ(chainOf(list), (std::vector<BufferHandle>{a, b, c}));
  for (BufferHandle buffer : {a.get(), b.get(), c.get()}) {
    BufferHandle taken = kBufferSentinel;
    ASSERT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
    EXPECT_EQ(taken, buffer);
    EXPECT_EQ(countOf(list), --expected);
    // A take by the application hands custody back at once; the owner query then gives null.
    EXPECT_EQ(ownerOf(taken), nullptr);
  }
  // Taking the last buffer must clear both ends. A tail left behind would point at a buffer that
  // the application now holds.
  EXPECT_EQ(list.get()->head, nullptr);
  EXPECT_EQ(list.get()->tail, nullptr);
}

// An empty list is no error on either side: the status is DM_OK, and only the null written over
// the sentinel tells the caller that there was nothing to take.
TEST_F(Queue, TakesFromAnEmptyListWriteNull) {
  for (auto takeFrom : {kzDmGetBufferFromList, drvDmGetBufferFromListForDriver}) {
    BufferHandle taken = kBufferSentinel;
    EXPECT_EQ(takeFrom(list, &taken), DM_OK);
    EXPECT_EQ(taken, nullptr);
    EXPECT_EQ(countOf(list), 0u);
  }
  // Emptied again after use, too.
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  // A list that has been filled and drained had its ends and count set once, which a newly created
  // list did not, so the empty case is tested again from that state.
  kz::test::drain(list);
  BufferHandle taken = kBufferSentinel;
  EXPECT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
  EXPECT_EQ(taken, nullptr);
}

TEST_F(Queue, PeekShowsTheHeadAndChangesNothing) {
  BufferHandle peeked = kBufferSentinel;
  EXPECT_EQ(kzDmPeekBufferFromList(list, &peeked), DM_OK);
  EXPECT_EQ(peeked, nullptr);
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  ASSERT_EQ(kzDmPutBufferToList(list, b), DM_OK);
  // Taken after both appends, so the comparison covers the peek alone.
  const Snapshot before(list);
  EXPECT_EQ(kzDmPeekBufferFromList(list, &peeked), DM_OK);
  EXPECT_EQ(peeked, a.get());
  before.expectUnchanged();
  // A peek lends the handle without passing custody: the buffer still belongs to the list, unlike
  // after a take.
  EXPECT_EQ(ownerOf(a), list.get());
}

// The owner query along one buffer's round trip: application, list, driver,
// another list, application.
TEST_F(Queue, OwnerAlongTheRoundTripOfOneBuffer) {
  EXPECT_EQ(ownerOf(a), nullptr);
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  EXPECT_EQ(ownerOf(a), list.get());
  BufferHandle taken = nullptr;
  ASSERT_EQ(drvDmGetBufferFromListForDriver(list, &taken), DM_OK);
  ASSERT_EQ(taken, a.get());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ownerOf(a)), DM_IN_DRIVER);
  ASSERT_EQ(drvDmPutBufferToListForDriver(other, a), DM_OK);
  EXPECT_EQ(ownerOf(a), other.get());
  ASSERT_EQ(kzDmGetBufferFromList(other, &taken), DM_OK);
  ASSERT_EQ(taken, a.get());
  EXPECT_EQ(ownerOf(a), nullptr);
}

// ---- Custody refusals ----------------------------------------------------------

enum class Custody { application, queuedHere, queuedElsewhere, driver };

// One append attempt: the custody the buffer is brought into first, the function that then appends
// it, and the status it must give. The expected status also selects which checks follow the call.
struct CustodyRow {
  const char *name;
  Custody custody;
  // Both append functions share this signature and calling convention, so a row can hold either.
  DmStatus(KZ_CALL *append)(ListHandle, BufferHandle);
  DmStatus expected;
};

// Rows print by name: GoogleTest would otherwise print their bytes, pointers
// and padding included, into every test's name.
void PrintTo(const CustodyRow &row, std::ostream *os) { *os << row.name; }

// Two append functions against four custodies make eight rows. Just two succeed: the application's
// append of a buffer it holds and the driver's append of one it holds.
const CustodyRow kCustodyRows[] = {
    {"application appends its own", Custody::application, kzDmPutBufferToList, DM_OK},
    {"application appends twice", Custody::queuedHere, kzDmPutBufferToList, DM_ERR_BUFFER_IN_USE},
    {"application appends one queued elsewhere", Custody::queuedElsewhere, kzDmPutBufferToList,
     DM_ERR_BUFFER_IN_USE},
    {"application appends the driver's", Custody::driver, kzDmPutBufferToList,
     DM_ERR_BUFFER_IN_USE},
    {"driver appends its own", Custody::driver, drvDmPutBufferToListForDriver, DM_OK},
    {"driver appends the application's", Custody::application, drvDmPutBufferToListForDriver,
     DM_ERR_BUFFER_IN_USE},
    {"driver appends one queued here", Custody::queuedHere, drvDmPutBufferToListForDriver,
     DM_ERR_BUFFER_IN_USE},
    {"driver appends one queued elsewhere", Custody::queuedElsewhere, drvDmPutBufferToListForDriver,
     DM_ERR_BUFFER_IN_USE},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from Queue.
class CustodyTest : public Queue, public testing::WithParamInterface<CustodyRow> {
 protected:
  // Expects the buffer in application custody. The driver gets one only by taking it from a list,
  // so that case passes through the other list, which ends empty again, and leaves the list under
  // test untouched.
  void bring(BufferHandle buffer, Custody custody) {
    BufferHandle taken = nullptr;
    switch (custody) {
      case Custody::application:
        return;
      case Custody::queuedHere:
        ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
        return;
      case Custody::queuedElsewhere:
        ASSERT_EQ(kzDmPutBufferToList(other, buffer), DM_OK);
        return;
      case Custody::driver:
        ASSERT_EQ(kzDmPutBufferToList(other, buffer), DM_OK);
        ASSERT_EQ(drvDmGetBufferFromListForDriver(other, &taken), DM_OK);
        ASSERT_EQ(taken, buffer);
        return;
    }
  }
};

TEST_P(CustodyTest, AppendTestsCustody) {
  const CustodyRow &row = GetParam();
  // With one buffer already queued, a successful append has to link behind it, and a refused one
  // has a chain that it could damage.
  ASSERT_EQ(kzDmPutBufferToList(list, b), DM_OK) << "a buffer ahead of it";
  bring(c, row.custody);
  // Read after bring, so it is 0, one of the two lists or DM_IN_DRIVER depending on the row; a
  // refusal must leave that value.
  const uintptr_t owner = c.get()->owner;
  // Both lists are recorded because the buffer may be queued on either one when the append is
  // refused.
  const Snapshot here(list), elsewhere(other);
  EXPECT_EQ(row.append(list, c), row.expected);
  if (row.expected == DM_OK) {
    EXPECT_EQ(chainOf(list), (std::vector<BufferHandle>{b, c}));
    EXPECT_EQ(c.get()->owner, queuedOn(list));
  } else {
    EXPECT_EQ(c.get()->owner, owner);
    here.expectUnchanged();
    elsewhere.expectUnchanged();
  }
  // Only the row where the application tries to append the driver's buffer ends like this. Freeing
  // is refused while the driver holds a buffer, so it goes back to a list before the fixture is
  // torn down.
  if (c.get()->owner == DM_IN_DRIVER) {
    ASSERT_EQ(drvDmPutBufferToListForDriver(other, c), DM_OK);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "application appends
// the driver's" becomes "application_appends_the_driver_s". Two rows must not turn into the same
// name.
INSTANTIATE_TEST_SUITE_P(Rows, CustodyTest, testing::ValuesIn(kCustodyRows), [](const auto &info) {
  std::string name = info.param.name;
  for (char &ch : name) {
    // isalnum is undefined for negative values, which a plain char can hold; hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// Follows one buffer through each custody and tries to free it there. A refused free must also
// leave the buffer where it was, on its list or with the driver.
TEST_F(Queue, FreeBufferRefusedUntilTheApplicationHoldsItAgain) {
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  EXPECT_EQ(kzDmFreeBuffer(a), DM_ERR_BUFFER_IN_USE) << "queued";
  EXPECT_EQ(ownerOf(a), list.get());
  EXPECT_EQ(chainOf(list), std::vector<BufferHandle>{a});

  BufferHandle taken = nullptr;
  ASSERT_EQ(drvDmGetBufferFromListForDriver(list, &taken), DM_OK);
  EXPECT_EQ(kzDmFreeBuffer(a), DM_ERR_BUFFER_IN_USE) << "held by the driver";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ownerOf(a)), DM_IN_DRIVER);

  // The application cannot take a buffer straight from the driver: the driver queues it first, and
  // the application's take then sets the owner to 0, which lets the free succeed.
  ASSERT_EQ(drvDmPutBufferToListForDriver(other, a), DM_OK);
  ASSERT_EQ(kzDmGetBufferFromList(other, &taken), DM_OK);
  ASSERT_EQ(taken, a.get());
  EXPECT_EQ(kzDmFreeBuffer(a), DM_OK);
}

// ---- Bad buffer handles and null result addresses ------------------------------

TEST_F(Queue, AppendOfABadBufferIsRefusedWith202) {
  // A handle that was valid once. No buffer is allocated after the release, so its record is not
  // in use again when the handle is tried.
  BufferHandle released = nullptr;
  ASSERT_EQ(kzDmAllocBuffer(0, 4, &released), DM_OK);
  ASSERT_EQ(kzDmFreeBuffer(released), DM_OK);
  // Size and self pointer are what a real record would hold, but the record lies on the stack.
  // Matching contents alone must not make a handle valid.
  BufferRecord forged{};
  forged.recordSize = sizeof(BufferRecord);
  forged.self = &forged;
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  const Snapshot before(list);
  // Null, released, forged, an address 8 bytes into a live record, and a live list in place of a
  // buffer.
  const BufferHandle bad[] = {nullptr, released, &forged,
                              reinterpret_cast<BufferHandle>(reinterpret_cast<char *>(b.get()) + 8),
                              reinterpret_cast<BufferHandle>(other.get())};
  for (BufferHandle buffer : bad) {
    SCOPED_TRACE(testing::Message() << "buffer " << buffer);
    EXPECT_EQ(kzDmPutBufferToList(list, buffer), DM_ERR_BAD_BUFFER);
    EXPECT_EQ(drvDmPutBufferToListForDriver(list, buffer), DM_ERR_BAD_BUFFER);
    ListHandle owner = kListSentinel;
    EXPECT_EQ(kzDmGetListHandle(buffer, &owner), DM_ERR_BAD_BUFFER);
    // A refused owner query leaves the caller's variable alone; it does not write null, which
    // would read as application custody.
    EXPECT_EQ(owner, kListSentinel);
    before.expectUnchanged();
  }
  // The forged owner of 0 looks like application custody, so an append that trusted the record
  // would have changed these two fields.
  EXPECT_EQ(forged.owner, 0u);
  EXPECT_EQ(forged.next, nullptr);
}

// The result address has to be tested before the buffer is unlinked. Otherwise the buffer would
// leave the queue with nobody given its handle.
TEST_F(Queue, NullResultAddressIsRefusedAndTheBufferStaysQueued) {
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  ASSERT_EQ(kzDmPutBufferToList(list, b), DM_OK);
  const Snapshot before(list);
  EXPECT_EQ(kzDmGetBufferFromList(list, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(drvDmGetBufferFromListForDriver(list, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzDmPeekBufferFromList(list, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzDmGetListCount(list, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzDmGetListHandle(a, nullptr), DM_ERR_BAD_ARGUMENT);
  before.expectUnchanged();
  // The snapshot does not cover owners, so custody is checked here.
  EXPECT_EQ(a.get()->owner, queuedOn(list));
  EXPECT_EQ(b.get()->owner, queuedOn(list));
}

// The list's fields and the buffers' chain agree after a mixed run of
// appends and takes from both sides.
TEST_F(Queue, ChainCountAndOwnersAgreeThroughMixedUse) {
  // Starting from an empty list, the first four rounds leave one, one, two and two buffers queued:
  // the first is appended, then the second is appended and the first taken, and so on.
  std::vector<BufferHandle> model;  // what the list should hold, head first
  const BufferHandle buffers[] = {a, b, c};
  unsigned step = 0;
  for (int round = 0; round < 40; ++round) {
    const BufferHandle buffer = buffers[round % 3];
    // A buffer still waiting in the list has a non-zero owner and is skipped. This first happens
    // in round 5, whose buffer was queued in round 2.
    if (buffer->owner == 0) {
      ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
      model.push_back(buffer);
    }
    // The increment stands left of the && so that it runs in every round; every second round then
    // takes one buffer.
    if (++step % 2 == 0 && !model.empty()) {
      BufferHandle taken = nullptr;
      ASSERT_EQ(drvDmGetBufferFromListForDriver(list, &taken), DM_OK);
      ASSERT_EQ(taken, model.front());
      model.erase(model.begin());
      // Sends the buffer from the driver through the other list back to the application, so its
      // owner is 0 again and a later round can append it.
      ASSERT_EQ(drvDmPutBufferToListForDriver(other, taken), DM_OK);
      ASSERT_EQ(kzDmGetBufferFromList(other, &taken), DM_OK);
    }
    ASSERT_EQ(chainOf(list), model);
    ASSERT_EQ(countOf(list), model.size());
    ASSERT_EQ(list.get()->tail, model.empty() ? nullptr : model.back());
    // Checks every queued buffer, not just the newest, since a take or append must not disturb the
    // owners of the others.
    for (BufferHandle q : model) ASSERT_EQ(q->owner, queuedOn(list));
  }
}

}  // namespace
