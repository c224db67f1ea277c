// A buffer over caller memory on Windows, the function reached by its
// ordinal: the release function (__stdcall on 32-bit, as KZ_CALL says) is
// called once at the free, after the handle has died, and a resize is
// refused.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "dll_support.h"

namespace {

using kz::test::LoadedLibrary;

struct Released {
  decltype(&kzDmGetDataWidth) getWidth = nullptr;
  BufferHandle handle = nullptr;
  int calls = 0;
  void *memory = nullptr;
  uint32_t bytes = 0;
  DmStatus handleCheck = DM_OK;
};

void KZ_CALL onRelease(void *memory, uint32_t bytes, uintptr_t context) {
  auto *released = reinterpret_cast<Released *>(context);
  ++released->calls;
  released->memory = memory;
  released->bytes = bytes;
  uint32_t width = 0;
  released->handleCheck = released->getWidth(released->handle, &width);
}

TEST(DllWrap, ABufferOverCallerMemoryByOrdinal) {
  LoadedLibrary library;
  ASSERT_NE(library.get(), nullptr);
  const auto wrap = library.byOrdinal<decltype(&kzDmWrapBuffer)>(93);
  const auto freeBuffer = library.byOrdinal<decltype(&kzDmFreeBuffer)>(38);
  const auto reAlloc = library.byOrdinal<decltype(&kzDmReAllocBuffer)>(57);
  Released released;
  released.getWidth = library.byOrdinal<decltype(&kzDmGetDataWidth)>(45);
  ASSERT_TRUE(wrap && freeBuffer && reAlloc && released.getWidth);

  std::vector<uint16_t> memory(32);
  ASSERT_EQ(wrap(memory.data(), 64, 2, onRelease, reinterpret_cast<uintptr_t>(&released),
                 &released.handle),
            DM_OK);
  EXPECT_EQ(released.handle->data, memory.data());
  EXPECT_EQ(released.handle->maxSamples, 32u);
  BufferHandle handle = released.handle;
  EXPECT_EQ(reAlloc(0, 8, &handle), DM_ERR_REALLOC);
  EXPECT_EQ(released.calls, 0);
  ASSERT_EQ(freeBuffer(released.handle), DM_OK);
  EXPECT_EQ(released.calls, 1);
  EXPECT_EQ(released.memory, memory.data());
  EXPECT_EQ(released.bytes, 64u);
  EXPECT_EQ(released.handleCheck, DM_ERR_BAD_BUFFER);
}

}  // namespace
