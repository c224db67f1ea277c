// Every operation that takes a list handle refuses anything that is not a
// live list with 210, before any other test, and writes nothing: stale,
// null, forged, inside a record, a buffer handle in its place, random words.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kzmem32.h"
#include "lists/list_test_support.h"

namespace {

using kz::test::kBufferSentinel;
using kz::test::kCountSentinel;
using kz::test::OwnedBuffer;
using kz::test::OwnedList;

// One call under test, wrapped so that operations with different arguments can run through the
// same test body.
struct Operation {
  const char *name;
  // Calls the operation on list with caller storage that it must not write
  // and a buffer in application custody that it must not touch.
  std::function<DmStatus(ListHandle list, BufferHandle buffer)> call;
};

// Rows print by name: GoogleTest would otherwise print their bytes, pointers
// and padding included, into every test's name.
void PrintTo(const Operation &row, std::ostream *os) { *os << row.name; }

// The rows' lambdas write to these file-level variables without capturing them. They are shared by
// all rows, so the test resets them before each call.
BufferHandle resultStorage = kBufferSentinel;
uint32_t countStorage = kCountSentinel;
char idStorage[2][16];
int callbackCalls = 0;

// Returns non-zero so that a walk started by mistake would go on; the count must stay 0.
int32_t KZ_CALL countCall(BufferHandle, uintptr_t) { return ++callbackCalls, 1; }

// Some rows add a second bad argument, to show that the list is tested first: a null buffer must
// not give 202, nor a null result DM_ERR_BAD_ARGUMENT. On a live list a null callback even gives
// DM_OK, so that row proves the handle is tested before the callback.
const Operation kOperations[] = {
    {"kzDmFreeList", [](ListHandle l, BufferHandle) { return kzDmFreeList(l); }},
    {"kzDmGetListIds",
     [](ListHandle l, BufferHandle) {
       return kzDmGetListIds(l, idStorage[0], sizeof idStorage[0], idStorage[1],
                             sizeof idStorage[1]);
     }},
    {"kzDmPutBufferToList", [](ListHandle l, BufferHandle b) { return kzDmPutBufferToList(l, b); }},
    {"kzDmPutBufferToList with a bad buffer too",
     [](ListHandle l, BufferHandle) { return kzDmPutBufferToList(l, nullptr); }},
    {"drvDmPutBufferToListForDriver",
     [](ListHandle l, BufferHandle b) { return drvDmPutBufferToListForDriver(l, b); }},
    {"drvDmPutBufferToListForDriver with a bad buffer too",
     [](ListHandle l, BufferHandle) {
       // The bad list handle doubles as the buffer, so both arguments are wrong with the same
       // address.
       return drvDmPutBufferToListForDriver(l, reinterpret_cast<BufferHandle>(l));
     }},
    {"kzDmGetBufferFromList",
     [](ListHandle l, BufferHandle) { return kzDmGetBufferFromList(l, &resultStorage); }},
    {"kzDmGetBufferFromList with a null result",
     [](ListHandle l, BufferHandle) { return kzDmGetBufferFromList(l, nullptr); }},
    {"drvDmGetBufferFromListForDriver",
     [](ListHandle l, BufferHandle) { return drvDmGetBufferFromListForDriver(l, &resultStorage); }},
    {"kzDmPeekBufferFromList",
     [](ListHandle l, BufferHandle) { return kzDmPeekBufferFromList(l, &resultStorage); }},
    {"kzDmGetListCount",
     [](ListHandle l, BufferHandle) { return kzDmGetListCount(l, &countStorage); }},
    {"kzDmEnumBuffers",
     [](ListHandle l, BufferHandle) { return kzDmEnumBuffers(l, countCall, 0); }},
    {"kzDmEnumBuffers with a null callback",
     [](ListHandle l, BufferHandle) { return kzDmEnumBuffers(l, nullptr, 0); }},
};

// Prepares the bad handles and, beside them, a live list and buffers whose state must survive each
// refused call.
class ListHandleRefusal : public testing::TestWithParam<Operation> {
 protected:
  void SetUp() override {
    // Creating and freeing a list leaves a handle whose record was once valid. The test creates no
    // other list afterwards that could take the record over.
    ASSERT_EQ(kzDmCreateList(&stale, 0, "lists-refusal-stale", nullptr), DM_OK);
    ASSERT_EQ(kzDmFreeList(stale), DM_OK);
    // Gives the forged record the size and self pointer of a real one, so only its place in memory
    // can tell it apart.
    forged.recordSize = sizeof(ListRecord);
    forged.self = &forged;
    // A queued buffer gives the live list a head, tail and count of its own, so an operation that
    // reached it through an address inside the record would have something to change.
    ASSERT_EQ(kzDmPutBufferToList(live, queued), DM_OK);
  }

  // Eight chosen handles and 64 random words, 72 calls for each operation. DM_IN_DRIVER is among
  // them because the owner query hands it out as a list handle, so a caller can really hold it.
  std::vector<ListHandle> badHandles() {
    auto inside = [&](std::size_t offset) {
      // Offset 1 is misaligned for a record, while 8 and the middle of the record are addresses
      // within a live one; only its start is a valid handle.
      return reinterpret_cast<ListHandle>(reinterpret_cast<char *>(live.get()) + offset);
    };
    std::vector<ListHandle> handles = {nullptr,
                                       stale,
                                       &forged,
                                       inside(1),
                                       inside(8),
                                       inside(sizeof(ListRecord) / 2),
                                       reinterpret_cast<ListHandle>(buffer.get()),
                                       reinterpret_cast<ListHandle>(uintptr_t{DM_IN_DRIVER})};
    // The fixed seed gives the same words on every run, so a failing handle comes up again.
    std::mt19937_64 random(17401222);
    for (int i = 0; i < 64; ++i) handles.push_back(reinterpret_cast<ListHandle>(random()));
    return handles;
  }

  OwnedBuffer buffer, queued;
  // Declared after the buffers and therefore destroyed before them, while one is still queued on
  // it.
  OwnedList live;
  ListHandle stale = nullptr;
  ListRecord forged{};
};

// Runs one operation over all bad handles, with fresh sentinels and byte images for each, so that
// a stray write is reported under the handle that caused it.
TEST_P(ListHandleRefusal, RefusedWith210AndNothingWritten) {
  const Operation &op = GetParam();
  for (ListHandle handle : badHandles()) {
    SCOPED_TRACE(testing::Message() << "handle " << handle);
    resultStorage = kBufferSentinel;
    countStorage = kCountSentinel;
    std::memset(idStorage, '#', sizeof idStorage);
    callbackCalls = 0;
    // Byte images, padding included: a refused call writes no byte.
    unsigned char forgedBefore[sizeof(ListRecord)], liveBefore[sizeof(ListRecord)];
    // Copied as bytes because comparing fields would miss writes to padding.
    std::memcpy(forgedBefore, &forged, sizeof forgedBefore);
    std::memcpy(liveBefore, live.get(), sizeof liveBefore);

    EXPECT_EQ(op.call(handle, buffer), DM_ERR_BAD_LIST);

    EXPECT_EQ(resultStorage, kBufferSentinel);
    EXPECT_EQ(countStorage, kCountSentinel);
    for (const char *id : {idStorage[0], idStorage[1]}) {
      // The id buffers are filled to the last byte and have no terminator, so the strings are
      // built with an explicit length.
      EXPECT_EQ(std::string(id, sizeof idStorage[0]), std::string(sizeof idStorage[0], '#'));
    }
    EXPECT_EQ(callbackCalls, 0);
    // The buffer was valid and in application custody, so a append that tested the list too late
    // could already have claimed or linked it.
    EXPECT_EQ(buffer.get()->owner, 0u);
    EXPECT_EQ(buffer.get()->next, nullptr);
    EXPECT_EQ(std::memcmp(&forged, forgedBefore, sizeof forgedBefore), 0);
    EXPECT_EQ(std::memcmp(live.get(), liveBefore, sizeof liveBefore), 0);
    // Freeing the list cleared its self pointer, and the refused call must not bring it back. The
    // record's memory stays readable after the release, which this check relies on.
    EXPECT_EQ(stale->self, nullptr);
  }
}

// Spaces become underscores to suit GoogleTest, as in "kzDmGetBufferFromList_with_a_null_result";
// the names must stay unique after that.
INSTANTIATE_TEST_SUITE_P(Operations, ListHandleRefusal, testing::ValuesIn(kOperations),
                         [](const auto &info) {
                           std::string name = info.param.name;
                           for (char &ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
