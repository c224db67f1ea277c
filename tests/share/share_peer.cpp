// The other process of the share tests: started by fork and exec, so that
// it begins with one thread whatever the test process runs. Each role
// attaches by name, does its part and exits 0, or exits with a code that
// says what failed (and a line on stderr).
//
//   echo NAME WIDTH VALID BITS EXTRA1 EXTRA2 ECODE Y M D h m s
//       take from "to", check every fact and the samples' pattern, write
//       the opposite pattern and new facts, put to "back"
//   produce NAME COUNT CONSUMERS     COUNT numbered buffers to "filled",
//       then one end marker per consumer
//   consume NAME SEEN_FD             take from "filled" until an end marker,
//       counting each number in the shared byte array SEEN_FD
//   hold NAME COUNT                  take COUNT free buffers, say "held", wait
//   churn NAME SEED OPS              random allocations, puts, takes and
//       frees, each with a short timeout, saying "go" once attached;
//       OPS = 0: until killed
//   create-hold NAME COUNT           create NAME (COUNT buffers, lists "a"
//       and "b"), take every buffer, say "held", wait
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kzmem32_share.h"
#include "share_pattern.h"

namespace {

int fail(int code, const char *what) {
  std::fprintf(stderr, "share_peer: %s\n", what);
  return code;
}

void say(const char *word) {
  const size_t n = std::strlen(word);
  if (write(STDOUT_FILENO, word, n) != static_cast<ssize_t>(n)) _exit(90);
}

[[noreturn]] void waitForever() {
  for (;;) pause();
}

KzShareSegment *attachOrExit(const char *name) {
  KzShareSegment *s = nullptr;
  const DmStatus st = kzShareAttach(name, nullptr, &s);
  if (st != DM_OK) {
    std::fprintf(stderr, "share_peer: attach %s: %u %s\n", name, st, kzShareStatusText(st));
    _exit(80);
  }
  return s;
}

uint32_t listOrExit(KzShareSegment *s, const char *name) {
  uint32_t list = 0;
  if (kzShareFindList(s, name, &list) != DM_OK) _exit(81);
  return list;
}

int echo(char **argv) {
  KzShareSegment *s = attachOrExit(argv[0]);
  const auto width = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
  const auto valid = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  const auto bits = static_cast<int32_t>(std::strtol(argv[3], nullptr, 0));
  const auto extra1 = static_cast<int32_t>(std::strtol(argv[4], nullptr, 0));
  const auto extra2 = static_cast<int32_t>(std::strtol(argv[5], nullptr, 0));
  const auto eCode = static_cast<int32_t>(std::strtol(argv[6], nullptr, 0));
  uint16_t stamp[6];
  for (int i = 0; i < 6; ++i)
    stamp[i] = static_cast<uint16_t>(std::strtoul(argv[7 + i], nullptr, 0));

  BufferHandle b = nullptr;
  if (kzShareTake(s, listOrExit(s, "to"), 10000, &b) != DM_OK) return fail(10, "take");
  uint32_t w = 0, v = 0, max = 0, size = 0;
  int32_t gotBits = 0, e1 = 0, e2 = 0, code = 0;
  TimeDateStamp t{};
  void *data = nullptr;
  kzDmGetDataWidth(b, &w);
  kzDmGetValidSamples(b, &v);
  kzDmGetMaxSamples(b, &max);
  kzDmGetBufferSize(b, &size);
  kzDmGetDataBits(b, &gotBits);
  kzDmGetExtraBytes(b, &e1, &e2);
  kzDmGetBufferECode(b, &code);
  kzDmGetTimeDateStamp(b, &t);
  kzDmGetBufferPtr(b, &data);
  if (w != width || v != valid || gotBits != bits || e1 != extra1 || e2 != extra2 || code != eCode)
    return fail(11, "facts");
  const uint16_t got[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  if (std::memcmp(got, stamp, sizeof got) != 0) return fail(12, "stamp");
  if (max != size / width) return fail(13, "capacity");
  if (!kztest::checkPattern(data, width, valid, false)) return fail(14, "samples");
  kztest::fillPattern(data, width, valid, true);
  kzDmSetValidSamples(b, valid / 2);
  drvDmSetDataBits(b, bits - 1);
  kzDmSetExtraBytes(b, ~extra1, ~extra2);
  b->eCode = eCode + 1;
  if (kzSharePut(s, listOrExit(s, "back"), b, 10000) != DM_OK) return fail(15, "put");
  return kzShareDetach(s) == DM_OK ? 0 : fail(16, "detach");
}

int produce(char **argv) {
  KzShareSegment *s = attachOrExit(argv[0]);
  const uint64_t count = std::strtoull(argv[1], nullptr, 0);
  const auto consumers = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  const uint32_t filled = listOrExit(s, "filled");
  for (uint64_t n = 0; n < count + consumers; ++n) {
    BufferHandle b = nullptr;
    if (kzShareAllocBuffer(s, 8, DM_WAIT_FOREVER, &b) != DM_OK) return fail(20, "alloc");
    const uint64_t number = n < count ? n : ~uint64_t{0};
    uint64_t *samples = nullptr;
    kzDmGetBufferPtr(b, reinterpret_cast<void **>(&samples));
    samples[0] = number;
    samples[1] = ~number;
    kzDmSetValidSamples(b, 2);
    kzDmSetExtraBytes(b, static_cast<int32_t>(number), static_cast<int32_t>(number >> 32));
    if (kzSharePut(s, filled, b, DM_WAIT_FOREVER) != DM_OK) return fail(21, "put");
  }
  return kzShareDetach(s) == DM_OK ? 0 : fail(22, "detach");
}

int consume(char **argv) {
  KzShareSegment *s = attachOrExit(argv[0]);
  const int seenFd = std::atoi(argv[1]);
  const off_t bytes = lseek(seenFd, 0, SEEK_END);
  void *map =
      mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, seenFd, 0);
  if (map == MAP_FAILED) return fail(30, "map");
  auto *seen = static_cast<uint8_t *>(map);
  const uint32_t filled = listOrExit(s, "filled");
  for (;;) {
    BufferHandle b = nullptr;
    if (kzShareTake(s, filled, DM_WAIT_FOREVER, &b) != DM_OK) return fail(31, "take");
    const uint64_t *samples = nullptr;
    uint32_t valid = 0;
    int32_t e1 = 0, e2 = 0;
    kzDmGetBufferPtr(b, reinterpret_cast<void **>(const_cast<uint64_t **>(&samples)));
    kzDmGetValidSamples(b, &valid);
    kzDmGetExtraBytes(b, &e1, &e2);
    const uint64_t number = samples[0];
    const uint64_t fromFacts =
        static_cast<uint32_t>(e1) | (uint64_t{static_cast<uint32_t>(e2)} << 32);
    if (valid != 2 || samples[1] != ~number || fromFacts != number) return fail(32, "damaged");
    if (kzDmFreeBuffer(b) != DM_OK) return fail(33, "free");
    if (number == ~uint64_t{0}) break;
    if (number >= static_cast<uint64_t>(bytes)) return fail(34, "number out of range");
    std::atomic_ref<uint8_t>(seen[number]).fetch_add(1, std::memory_order_relaxed);
  }
  return kzShareDetach(s) == DM_OK ? 0 : fail(35, "detach");
}

int hold(char **argv) {
  KzShareSegment *s = attachOrExit(argv[0]);
  const auto count = std::strtoul(argv[1], nullptr, 0);
  for (unsigned long i = 0; i < count; ++i) {
    BufferHandle b = nullptr;
    if (kzShareAllocBuffer(s, 1, 10000, &b) != DM_OK) return fail(40, "alloc");
  }
  say("held\n");
  waitForever();
}

int createHold(char **argv) {
  KzShareOptions o;
  kzShareInitOptions(&o);
  const char *names[] = {"a", "b"};
  o.bufferCount = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
  o.bufferBytes = 4096;
  o.listCount = 2;
  o.listNames = names;
  KzShareSegment *s = nullptr;
  if (DmStatus st = kzShareCreate(argv[0], &o, &s); st != DM_OK) {
    std::fprintf(stderr, "share_peer: create: %u\n", st);
    return 50;
  }
  for (uint32_t i = 0; i < o.bufferCount; ++i) {
    BufferHandle b = nullptr;
    if (kzShareAllocBuffer(s, 1, 0, &b) != DM_OK) return fail(51, "alloc");
  }
  say("held\n");
  waitForever();
}

// Random work on lists "a" and "b" with short timeouts; every status is
// allowed (a hostile writer may be at work), only a crash or a hang is not.
int churn(char **argv) {
  KzShareSegment *s = attachOrExit(argv[0]);
  std::mt19937 random(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)));
  const uint64_t ops = std::strtoull(argv[2], nullptr, 0);
  KzShareInfo info{};
  info.structSize = sizeof info;
  kzShareGetInfo(s, &info);
  std::vector<BufferHandle> held;
  say("go\n");
  for (uint64_t n = 0; ops == 0 || n < ops; ++n) {
    const uint32_t list = random() % info.listCount;
    switch (random() % 4) {
      case 0: {
        BufferHandle b = nullptr;
        if (kzShareAllocBuffer(s, 1u << (random() % 4), 5, &b) == DM_OK) {
          void *data = nullptr;
          uint32_t max = 0;
          kzDmGetBufferPtr(b, &data);
          kzDmGetMaxSamples(b, &max);
          std::memset(data, static_cast<int>(n), 16);
          kzDmSetValidSamples(b, random() % (max + 1));
          held.push_back(b);
        }
        break;
      }
      case 1:
        if (!held.empty()) {
          if (kzSharePut(s, list, held.back(), 5) == DM_OK) held.pop_back();
        }
        break;
      case 2: {
        BufferHandle b = nullptr;
        if (kzShareTake(s, list, 5, &b) == DM_OK) {
          void *data = nullptr;
          uint32_t valid = 0, width = 0;
          kzDmGetBufferPtr(b, &data);
          kzDmGetValidSamples(b, &valid);
          kzDmGetDataWidth(b, &width);
          // Read every valid sample: a spoilt valid count would read past
          // the buffer here, under AddressSanitizer's eye.
          uint32_t sum = 0;
          for (uint64_t i = 0; i < uint64_t{valid} * width; i += 64)
            sum += static_cast<const volatile uint8_t *>(data)[i];
          if (valid)
            sum += static_cast<const volatile uint8_t *>(data)[uint64_t{valid} * width - 1];
          if (sum == 0xFFFFFFFFu) say("");
          held.push_back(b);
        }
        break;
      }
      default:
        if (!held.empty()) {
          kzDmFreeBuffer(held.back());
          held.pop_back();
        }
    }
  }
  for (BufferHandle b : held) kzDmFreeBuffer(b);
  return kzShareDetach(s) == DM_OK ? 0 : fail(60, "detach");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return fail(2, "usage: share_peer ROLE NAME ...");
  const std::string role = argv[1];
  char **rest = argv + 2;
  const int n = argc - 2;
  if (role == "echo" && n == 13) return echo(rest);
  if (role == "produce" && n == 3) return produce(rest);
  if (role == "consume" && n == 2) return consume(rest);
  if (role == "hold" && n == 2) return hold(rest);
  if (role == "create-hold" && n == 2) return createHold(rest);
  if (role == "churn" && n == 3) return churn(rest);
  return fail(2, "unknown role or wrong argument count");
}
