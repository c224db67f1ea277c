// One buffer's round trip through two lists with every function reached by
// its ordinal alone, as a caller bound to the export table does; and the
// DLL's attachment to the process as LoadLibrary and FreeLibrary drive it.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstring>

#include "dll_support.h"

namespace {

using kz::test::LoadedLibrary;

// The functions these tests call, each at its ordinal from kzmem32.def.
struct DllFunctions {
  explicit DllFunctions(const LoadedLibrary &library)
      : createList(library.byOrdinal<decltype(&kzDmCreateList)>(35)),
        freeList(library.byOrdinal<decltype(&kzDmFreeList)>(39)),
        callocBuffer(library.byOrdinal<decltype(&kzDmCallocBuffer)>(31)),
        freeBuffer(library.byOrdinal<decltype(&kzDmFreeBuffer)>(38)),
        putBuffer(library.byOrdinal<decltype(&kzDmPutBufferToList)>(56)),
        getBuffer(library.byOrdinal<decltype(&kzDmGetBufferFromList)>(41)),
        driverPut(library.byOrdinal<decltype(&drvDmPutBufferToListForDriver)>(21)),
        driverGet(library.byOrdinal<decltype(&drvDmGetBufferFromListForDriver)>(11)),
        getOwner(library.byOrdinal<decltype(&kzDmGetListHandle)>(47)),
        getCount(library.byOrdinal<decltype(&kzDmGetListCount)>(46)),
        getPointer(library.byOrdinal<decltype(&kzDmGetBufferPtr)>(42)),
        setValid(library.byOrdinal<decltype(&kzDmSetValidSamples)>(61)),
        copyFrom(library.byOrdinal<decltype(&kzDmCopyFromBuffer)>(33)),
        stamp(library.byOrdinal<decltype(&drvDmSetCurrentTDS)>(24)),
        getStamp(library.byOrdinal<decltype(&kzDmGetTimeDateStamp)>(50)),
        enumBuffers(library.byOrdinal<decltype(&kzDmEnumBuffers)>(36)),
        getVersion(library.byOrdinal<decltype(&kzDmGetVersion)>(52)),
        getErrorString(library.byOrdinal<decltype(&kzDmGetErrorString)>(87)) {}

  bool complete() const {
    const void *all[] = {reinterpret_cast<const void *>(createList),
                         reinterpret_cast<const void *>(freeList),
                         reinterpret_cast<const void *>(callocBuffer),
                         reinterpret_cast<const void *>(freeBuffer),
                         reinterpret_cast<const void *>(putBuffer),
                         reinterpret_cast<const void *>(getBuffer),
                         reinterpret_cast<const void *>(driverPut),
                         reinterpret_cast<const void *>(driverGet),
                         reinterpret_cast<const void *>(getOwner),
                         reinterpret_cast<const void *>(getCount),
                         reinterpret_cast<const void *>(getPointer),
                         reinterpret_cast<const void *>(setValid),
                         reinterpret_cast<const void *>(copyFrom),
                         reinterpret_cast<const void *>(stamp),
                         reinterpret_cast<const void *>(getStamp),
                         reinterpret_cast<const void *>(enumBuffers),
                         reinterpret_cast<const void *>(getVersion),
                         reinterpret_cast<const void *>(getErrorString)};
    for (const void *function : all) {
      if (function == nullptr) return false;
    }
    return true;
  }

  decltype(&kzDmCreateList) createList;
  decltype(&kzDmFreeList) freeList;
  decltype(&kzDmCallocBuffer) callocBuffer;
  decltype(&kzDmFreeBuffer) freeBuffer;
  decltype(&kzDmPutBufferToList) putBuffer;
  decltype(&kzDmGetBufferFromList) getBuffer;
  decltype(&drvDmPutBufferToListForDriver) driverPut;
  decltype(&drvDmGetBufferFromListForDriver) driverGet;
  decltype(&kzDmGetListHandle) getOwner;
  decltype(&kzDmGetListCount) getCount;
  decltype(&kzDmGetBufferPtr) getPointer;
  decltype(&kzDmSetValidSamples) setValid;
  decltype(&kzDmCopyFromBuffer) copyFrom;
  decltype(&drvDmSetCurrentTDS) stamp;
  decltype(&kzDmGetTimeDateStamp) getStamp;
  decltype(&kzDmEnumBuffers) enumBuffers;
  decltype(&kzDmGetVersion) getVersion;
  decltype(&kzDmGetErrorString) getErrorString;
};

// A walk callback in the interface's calling convention (__stdcall on
// 32-bit Windows): a wrong convention would unbalance the stack here.
int32_t KZ_CALL countVisit(BufferHandle, uintptr_t userValue) {
  ++*reinterpret_cast<int *>(userValue);
  return 1;
}

TEST(DllRoundTrip, OneBufferGoesFromTheApplicationThroughTheDriverAndBack) {
  LoadedLibrary library;
  ASSERT_NE(library.get(), nullptr) << "LoadLibrary failed: " << GetLastError();
  const DllFunctions dll(library);
  ASSERT_TRUE(dll.complete());

  ListHandle empty = nullptr, filled = nullptr;
  ASSERT_EQ(dll.createList(&empty, 1, "empty", nullptr), DM_OK);
  ASSERT_EQ(dll.createList(&filled, 2, "filled", "acquisition"), DM_OK);
  BufferHandle buffer = nullptr;
  ASSERT_EQ(dll.callocBuffer(0, 0, 16, 2, &buffer), DM_OK);
  ListHandle owner = empty;
  ASSERT_EQ(dll.getOwner(buffer, &owner), DM_OK);
  EXPECT_EQ(owner, nullptr) << "a new buffer is the application's";

  ASSERT_EQ(dll.putBuffer(empty, buffer), DM_OK);
  ASSERT_EQ(dll.getOwner(buffer, &owner), DM_OK);
  EXPECT_EQ(owner, empty);
  int visits = 0;
  EXPECT_EQ(dll.enumBuffers(empty, countVisit, reinterpret_cast<uintptr_t>(&visits)), DM_OK);
  EXPECT_EQ(visits, 1);

  // The driver takes it, fills and stamps it, and hands it on.
  BufferHandle taken = nullptr;
  ASSERT_EQ(dll.driverGet(empty, &taken), DM_OK);
  ASSERT_EQ(taken, buffer);
  ASSERT_EQ(dll.getOwner(buffer, &owner), DM_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(owner), DM_IN_DRIVER);
  EXPECT_EQ(dll.putBuffer(filled, buffer), DM_ERR_BUFFER_IN_USE)
      << "the application cannot append what the driver holds";
  void *data = nullptr;
  ASSERT_EQ(dll.getPointer(buffer, &data), DM_OK);
  const std::array<std::uint16_t, 4> samples{10, 20, 30, 40};
  std::memcpy(data, samples.data(), sizeof samples);
  ASSERT_EQ(dll.setValid(buffer, 4), DM_OK);
  ASSERT_EQ(dll.stamp(buffer), DM_OK);
  ASSERT_EQ(dll.driverPut(filled, buffer), DM_OK);
  std::uint32_t count = 0;
  ASSERT_EQ(dll.getCount(filled, &count), DM_OK);
  EXPECT_EQ(count, 1u);

  // The application takes it back and reads what the driver left.
  ASSERT_EQ(dll.getBuffer(filled, &taken), DM_OK);
  ASSERT_EQ(taken, buffer);
  ASSERT_EQ(dll.getOwner(buffer, &owner), DM_OK);
  EXPECT_EQ(owner, nullptr);
  std::array<std::uint16_t, 4> read{};
  ASSERT_EQ(dll.copyFrom(buffer, read.data(), 4), DM_OK);
  EXPECT_EQ(read, samples);
  TimeDateStamp stamped{};
  ASSERT_EQ(dll.getStamp(buffer, &stamped), DM_OK);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(stamped.year + 1900, now.wYear);

  ASSERT_EQ(dll.freeBuffer(buffer), DM_OK);
  EXPECT_EQ(dll.getOwner(buffer, &owner), DM_ERR_BAD_BUFFER) << "a freed handle is refused";
  ASSERT_EQ(dll.freeList(filled), DM_OK);
  ASSERT_EQ(dll.freeList(empty), DM_OK);
}

// The texts are found only through the module instance that DllMain saved,
// so a right answer after each load shows that attach ran with it; after
// each unload the image is gone from the process.
TEST(DllAttach, EachLoadAttachesAndEachUnloadLeavesNothingLoaded) {
  ASSERT_EQ(GetModuleHandleA(kz::test::kLibrary), nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      LoadedLibrary library;
      ASSERT_NE(library.get(), nullptr);
      const DllFunctions dll(library);
      ASSERT_TRUE(dll.complete());
      std::array<char, 30> version;
      version.fill('#');
      EXPECT_EQ(dll.getVersion(version.data()), DM_OK);
      EXPECT_STREQ(version.data(), "V2.00.01");
      std::array<char, 64> text{};
      EXPECT_EQ(dll.getErrorString(202, text.data(), text.size()), text.data());
      EXPECT_STREQ(text.data(), "KZ Unknown Error: 0xCA");
    }
    EXPECT_EQ(GetModuleHandleA(kz::test::kLibrary), nullptr) << "the DLL stayed loaded";
  }
}

}  // namespace
