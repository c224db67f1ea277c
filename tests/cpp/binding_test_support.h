// Helpers shared by the C++ binding's tests: what the C interface says of a
// handle, and the code of the kz::Error a call throws.
#ifndef KZMEM32_TESTS_CPP_BINDING_TEST_SUPPORT_H
#define KZMEM32_TESTS_CPP_BINDING_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "kzmem32.hpp"

namespace kz::test {

inline bool bufferIsLive(BufferHandle handle) {
  ListHandle owner = nullptr;
  return kzDmGetListHandle(handle, &owner) == DM_OK;
}

inline bool listIsLive(ListHandle handle) {
  uint32_t count = 0;
  return kzDmGetListCount(handle, &count) == DM_OK;
}

inline ListHandle ownerOf(BufferHandle handle) {
  ListHandle owner = nullptr;
  EXPECT_EQ(kzDmGetListHandle(handle, &owner), DM_OK);
  return owner;
}

inline const ListHandle kInDriver = reinterpret_cast<ListHandle>(DM_IN_DRIVER);

// Runs call, which must throw kz::Error, and returns its code (0 if nothing
// was thrown, which no refusal has).
inline DmStatus codeThrownBy(const std::function<void()> &call) {
  try {
    call();
  } catch (const kz::Error &error) {
    return error.code();
  }
  return DM_OK;
}

}  // namespace kz::test

#endif  // KZMEM32_TESTS_CPP_BINDING_TEST_SUPPORT_H
