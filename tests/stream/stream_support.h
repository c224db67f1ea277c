// Helpers of the stream tests: lists that clean up after themselves,
// buffers filled with a known pattern, and endpoints that collide with
// nothing (tcp port 0 on 127.0.0.1, ipc in a fresh folder, inproc names
// with a counter).
#ifndef KZMEM32_TESTS_STREAM_SUPPORT_H
#define KZMEM32_TESTS_STREAM_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kzmem32.h"
#include "kzmem32_stream.h"

// Which sanitizer the tests are built with, for the cases one of them cannot run.
#if defined(__SANITIZE_ADDRESS__)
#define KZ_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef KZ_TEST_ADDRESS_SANITIZER
#define KZ_TEST_ADDRESS_SANITIZER 0
#endif
#if defined(__SANITIZE_THREAD__)
#define KZ_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KZ_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifndef KZ_TEST_THREAD_SANITIZER
#define KZ_TEST_THREAD_SANITIZER 0
#endif

namespace kzstream_test {

// A list that frees its buffers and itself at the end of the test.
class OwnedList {
 public:
  OwnedList() { EXPECT_EQ(kzDmCreateList(&list_, 0, nullptr, nullptr), DM_OK); }
  ~OwnedList() {
    BufferHandle b = nullptr;
    while (kzDmGetBufferFromList(list_, &b) == DM_OK && b) kzDmFreeBuffer(b);
    kzDmFreeList(list_);
  }
  OwnedList(const OwnedList &) = delete;
  OwnedList &operator=(const OwnedList &) = delete;
  ListHandle get() const { return list_; }
  operator ListHandle() const { return list_; }
  uint32_t count() const {
    uint32_t n = 0;
    kzDmGetListCount(list_, &n);
    return n;
  }
  BufferHandle take() const {
    BufferHandle b = nullptr;
    kzDmGetBufferFromList(list_, &b);
    return b;
  }

 private:
  ListHandle list_ = nullptr;
};

inline uint8_t patternByte(uint64_t seed, uint64_t i) {
  return static_cast<uint8_t>((i * 131u + seed * 7u + (i >> 9)) & 0xFF);
}

// A buffer of capacity samples of width bytes, valid samples of them set
// to the pattern of seed, its other facts set from seed too.
inline BufferHandle patternBuffer(uint32_t capacity, uint32_t width, uint32_t valid,
                                  uint64_t seed) {
  BufferHandle b = nullptr;
  EXPECT_EQ(kzDmCallocBuffer(0, 0, capacity, width, &b), DM_OK);
  if (!b) return nullptr;
  auto *p = static_cast<uint8_t *>(b->data);
  const uint64_t bytes = static_cast<uint64_t>(valid) * width;
  for (uint64_t i = 0; i < bytes; ++i) p[i] = patternByte(seed, i);
  EXPECT_EQ(kzDmSetValidSamples(b, valid), DM_OK);
  EXPECT_EQ(drvDmSetDataBits(b, static_cast<int32_t>(width * 8 - (seed % 4))), DM_OK);
  EXPECT_EQ(kzDmSetExtraBytes(b, static_cast<int32_t>(seed * 3 + 1), -static_cast<int32_t>(seed)),
            DM_OK);
  // A code as a device would leave it; the interface has no setter.
  b->eCode = static_cast<int32_t>(1000 + seed);
  b->timeDateStamp = TimeDateStamp{static_cast<uint16_t>(120 + seed % 10), 11, 24, 23, 59,
                                   static_cast<uint16_t>(seed % 60)};
  return b;
}

inline bool samplesMatch(BufferHandle b, uint64_t seed) {
  const uint64_t bytes = static_cast<uint64_t>(b->validSamples) * b->dataWidth;
  const auto *p = static_cast<const uint8_t *>(b->data);
  for (uint64_t i = 0; i < bytes; ++i)
    if (p[i] != patternByte(seed, i)) return false;
  return true;
}

enum class Transport { Tcp, Ipc, Inproc };

inline const char *transportName(Transport t) {
  return t == Transport::Tcp ? "tcp" : t == Transport::Ipc ? "ipc" : "inproc";
}

// An address to bind for t: the picked one is read back with
// kzStreamGetEndpoint.
class Endpoints {
 public:
  ~Endpoints() {
    for (const auto &path : paths_) unlink(path.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  std::string bindAddress(Transport t) {
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter.fetch_add(1);
    switch (t) {
      case Transport::Tcp:
        return "tcp://127.0.0.1:*";
      case Transport::Inproc:
        return "inproc://kzstream-test-" + std::to_string(getpid()) + "-" + std::to_string(n);
      case Transport::Ipc:
        if (dir_.empty()) {
          std::string tmpl = (std::filesystem::temp_directory_path() / "kzstream-XXXXXX").string();
          const char *made = mkdtemp(tmpl.data());
          EXPECT_NE(made, nullptr);
          dir_ = made ? made : std::filesystem::temp_directory_path().string();
        }
        paths_.push_back(dir_ + "/s" + std::to_string(n));
        return "ipc://" + paths_.back();
    }
    return {};
  }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
};

inline std::string endpointOf(KzStream *s) {
  char text[256] = {};
  EXPECT_EQ(kzStreamGetEndpoint(s, text, sizeof text), DM_OK);
  return text;
}

inline KzStreamOptions options(uint32_t role, uint32_t pattern, uint32_t flags = 0) {
  KzStreamOptions o;
  EXPECT_EQ(kzStreamInitOptions(&o, role, pattern), DM_OK);
  o.flags = flags;
  return o;
}

inline KzStreamStats stats(KzStream *s) {
  KzStreamStats st{};
  EXPECT_EQ(kzStreamGetStats(s, &st), DM_OK);
  return st;
}

}  // namespace kzstream_test

#endif
