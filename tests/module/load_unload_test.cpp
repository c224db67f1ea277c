// The shared library as a process loads it: it attaches and detaches
// cleanly, with or without calls in between, and works after a reload.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kzmem32.h"

namespace {

constexpr const char *kLibrary = KZMEM32_LIBRARY_PATH;

// True while the library is in the process; never loads it itself.
bool isLoaded() {
  void *handle = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

TEST(LoadUnload, LoadingAndUnloadingWithoutACallLeavesNothingBehind) {
  ASSERT_FALSE(isLoaded());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    void *handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    EXPECT_FALSE(isLoaded()) << "the image could not be unloaded";
  }
}

// The version text is found only through the module instance that attach
// saved, so a right answer after each load shows that attach ran with it.
TEST(LoadUnload, EachLoadAttachesAndTheTextsWork) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    void *handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto *getVersion = reinterpret_cast<decltype(&kzDmGetVersion)>(dlsym(handle, "kzDmGetVersion"));
    auto *getErrorString =
        reinterpret_cast<decltype(&kzDmGetErrorString)>(dlsym(handle, "kzDmGetErrorString"));
    ASSERT_NE(getVersion, nullptr) << dlerror();
    ASSERT_NE(getErrorString, nullptr) << dlerror();

    std::array<char, 30> version;
    version.fill('#');
    EXPECT_EQ(getVersion(version.data()), 0u);
    EXPECT_STREQ(version.data(), "V2.00.01");
    std::array<char, 64> text{};
    EXPECT_EQ(getErrorString(202, text.data(), text.size()), text.data());
    EXPECT_STREQ(text.data(), "KZ Unknown Error: 0xCA");

    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    EXPECT_FALSE(isLoaded());
  }
}

}  // namespace
