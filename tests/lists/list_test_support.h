// Helpers shared by the list tests: owned lists and buffers that are released
// at the end of a test, and sentinels for caller storage that a refused call
// must leave alone.
#ifndef KZMEM32_TESTS_LISTS_LIST_TEST_SUPPORT_H
#define KZMEM32_TESTS_LISTS_LIST_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kzmem32.h"

namespace kz::test {

inline BufferHandle const kBufferSentinel = reinterpret_cast<BufferHandle>(0x5A5A5A5A5A5A5A50ull);
inline ListHandle const kListSentinel = reinterpret_cast<ListHandle>(0x5B5B5B5B5B5B5B50ull);
inline constexpr uint32_t kCountSentinel = 0xC0C0C0C0u;

// A buffer handed back to the application and released at the end, from
// wherever it is by then.
class OwnedBuffer {
 public:
  OwnedBuffer() { EXPECT_EQ(kzDmAllocBuffer(0, 8, &handle_), DM_OK); }
  ~OwnedBuffer() {
    if (handle_ != nullptr && handle_->self == handle_) {
      EXPECT_EQ(kzDmFreeBuffer(handle_), DM_OK);
    }
  }
  OwnedBuffer(const OwnedBuffer &) = delete;
  OwnedBuffer &operator=(const OwnedBuffer &) = delete;
  BufferHandle get() const { return handle_; }
  operator BufferHandle() const { return handle_; }

 private:
  BufferHandle handle_ = nullptr;
};

// Takes every buffer of list back into application custody.
inline void drain(ListHandle list) {
  BufferHandle taken = nullptr;
  do {
    ASSERT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
  } while (taken != nullptr);
}

// A list emptied and released at the end, unless a test released it.
class OwnedList {
 public:
  explicit OwnedList(const char *id1 = nullptr, const char *id2 = nullptr, int32_t userValue = 0) {
    EXPECT_EQ(kzDmCreateList(&handle_, userValue, id1, id2), DM_OK);
  }
  ~OwnedList() {
    if (handle_ == nullptr || handle_->self != handle_) return;
    drain(handle_);
    EXPECT_EQ(kzDmFreeList(handle_), DM_OK);
  }
  OwnedList(const OwnedList &) = delete;
  OwnedList &operator=(const OwnedList &) = delete;
  ListHandle get() const { return handle_; }
  operator ListHandle() const { return handle_; }

 private:
  ListHandle handle_ = nullptr;
};

// The buffers of a list, head to tail, read through the records' chain.
inline std::vector<BufferHandle> chainOf(ListHandle list) {
  std::vector<BufferHandle> chain;
  for (BufferHandle b = list->head; b != nullptr; b = b->next) chain.push_back(b);
  return chain;
}

// Every live list, newest first, as the registry walk sees them.
inline std::vector<ListHandle> registeredLists() {
  std::vector<ListHandle> lists;
  EXPECT_EQ(kzDmEnumLists(
                [](ListHandle list, uintptr_t out) KZ_CALL {
                  reinterpret_cast<std::vector<ListHandle> *>(out)->push_back(list);
                  return int32_t{1};
                },
                reinterpret_cast<uintptr_t>(&lists)),
            DM_OK);
  return lists;
}

}  // namespace kz::test

#endif  // KZMEM32_TESTS_LISTS_LIST_TEST_SUPPORT_H
