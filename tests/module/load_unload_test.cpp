// The shared library as a process loads it: it attaches and detaches
// cleanly, with or without calls in between, and works after a reload; it
// needs little address space, gives it back at unload, and leaves records
// that are still alive where they are.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "kzmem32.h"
#include "support/process_map.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KZ_TEST_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KZ_TEST_SANITIZER 1
#endif

namespace {

using kz::test::addressSpace;

constexpr const char *kLibrary = KZMEM32_LIBRARY_PATH;

// The library's functions that a use of it needs, from one load.
struct Loaded {
  Loaded() : handle(dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL)) {
    if (handle == nullptr) return;
    mallocBuffer = reinterpret_cast<decltype(mallocBuffer)>(dlsym(handle, "kzDmMallocBuffer"));
    freeBuffer = reinterpret_cast<decltype(freeBuffer)>(dlsym(handle, "kzDmFreeBuffer"));
    createList = reinterpret_cast<decltype(createList)>(dlsym(handle, "kzDmCreateList"));
    freeList = reinterpret_cast<decltype(freeList)>(dlsym(handle, "kzDmFreeList"));
    put = reinterpret_cast<decltype(put)>(dlsym(handle, "kzDmPutBufferToList"));
    take = reinterpret_cast<decltype(take)>(dlsym(handle, "kzDmGetBufferFromList"));
  }
  bool ok() const {
    return handle != nullptr && mallocBuffer && freeBuffer && createList && freeList && put && take;
  }
  // One buffer through one list and both released; true when every call succeeded.
  bool use() const {
    BufferHandle buffer = nullptr, back = nullptr;
    ListHandle list = nullptr;
    if (mallocBuffer(0, 0, 4096, &buffer) != DM_OK) return false;
    if (createList(&list, 0, "cycle", "use") != DM_OK) return false;
    const bool queued = put(list, buffer) == DM_OK && take(list, &back) == DM_OK && back == buffer;
    return queued && freeList(list) == DM_OK && freeBuffer(buffer) == DM_OK;
  }
  void *handle;
  decltype(&kzDmMallocBuffer) mallocBuffer = nullptr;
  decltype(&kzDmFreeBuffer) freeBuffer = nullptr;
  decltype(&kzDmCreateList) createList = nullptr;
  decltype(&kzDmFreeList) freeList = nullptr;
  decltype(&kzDmPutBufferToList) put = nullptr;
  decltype(&kzDmGetBufferFromList) take = nullptr;
};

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

// In a child whose address space is limited to 1 GiB, as batch systems
// limit theirs: the first buffer and the first list cost at most 64 MiB of
// it. The sanitizers reserve terabytes of shadow memory and cannot run so.
TEST(LoadUnload, OneBufferAndOneListFitInASmallAddressSpace) {
#if defined(KZ_TEST_SANITIZER)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit";
#endif
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{std::size_t{1} << 30, std::size_t{1} << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    Loaded library;
    if (!library.ok()) _exit(11);
    const std::size_t before = addressSpace();
    BufferHandle buffer = nullptr;
    ListHandle list = nullptr;
    if (library.mallocBuffer(0, 0, 4096, &buffer) != DM_OK) _exit(1);
    if (library.createList(&list, 0, nullptr, nullptr) != DM_OK) _exit(2);
    const std::size_t after = addressSpace();
    if (after - before > (std::size_t{64} << 20)) _exit(3);
    _exit(library.use() ? 0 : 4);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: buffer refused, 2: list refused, 3: over 64 MiB, 4: use failed, 1x: set-up";
}

// Each cycle loads the library, queues a buffer, releases everything and
// unloads it: the address space grows by no more than the loader's share.
TEST(LoadUnload, CyclesOfUseAndUnloadGiveTheAddressSpaceBack) {
#if defined(KZ_TEST_SANITIZER)
  GTEST_SKIP() << "the sanitizers keep released memory in quarantine";
#endif
  const auto cycle = [] {
    Loaded library;
    ASSERT_TRUE(library.ok()) << dlerror();
    EXPECT_TRUE(library.use());
    ASSERT_EQ(dlclose(library.handle), 0) << dlerror();
  };
  for (int i = 0; i < 10; ++i) cycle();
  const std::size_t before = addressSpace();
  for (int i = 0; i < 200; ++i) cycle();
  const std::size_t after = addressSpace();
  EXPECT_FALSE(isLoaded());
  EXPECT_LE(after, before + (std::size_t{4} << 20)) << "grew by " << (after - before) << " bytes";
}

// Unloading releases no record that is still alive: a buffer left behind
// keeps its record and its samples where they were.
TEST(LoadUnload, RecordsAliveAtUnloadStay) {
  Loaded library;
  ASSERT_TRUE(library.ok()) << dlerror();
  BufferHandle buffer = nullptr;
  ASSERT_EQ(library.mallocBuffer(0, 0, 256, &buffer), DM_OK);
  std::memset(buffer->data, 0x3C, 256);
  // Kept where the leak checker sees it: the block is meant to outlive the library.
  static void *volatile samples = nullptr;
  samples = buffer->data;
  ASSERT_EQ(dlclose(library.handle), 0) << dlerror();
  ASSERT_FALSE(isLoaded());
  EXPECT_EQ(buffer->self, buffer);
  EXPECT_EQ(buffer->bufferSize, 256u);
  EXPECT_EQ(static_cast<unsigned char *>(samples)[255], 0x3C);
}

std::atomic<int> wrapReleases{0};
void KZ_CALL countWrapRelease(void *, uint32_t, uintptr_t) { wrapReleases.fetch_add(1); }

// Nor does it release a buffer over caller memory: its release function,
// which lives in the program and not in the library, is never called.
TEST(LoadUnload, AnUnloadCallsNoReleaseFunction) {
  Loaded library;
  ASSERT_TRUE(library.ok()) << dlerror();
  const auto wrap =
      reinterpret_cast<decltype(&kzDmWrapBuffer)>(dlsym(library.handle, "kzDmWrapBuffer"));
  ASSERT_NE(wrap, nullptr);
  static unsigned char memory[64];
  BufferHandle buffer = nullptr;
  ASSERT_EQ(wrap(memory, sizeof memory, 1, countWrapRelease, 0, &buffer), DM_OK);
  ASSERT_EQ(dlclose(library.handle), 0) << dlerror();
  ASSERT_FALSE(isLoaded());
  EXPECT_EQ(wrapReleases.load(), 0);
  EXPECT_EQ(buffer->data, memory);
}

}  // namespace
