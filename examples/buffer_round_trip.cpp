// One buffer's round trip, in C++ through kzmem32.hpp: the application
// allocates it and queues it on the "empty" list; the driver side takes it,
// fills it, stamps it and queues it on the "filled" list; the application
// takes it back, reads it and lets it go. Exits 0 when every step did what it
// should; a refused call arrives as kz::Error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "kzmem32.hpp"

namespace {

constexpr uint32_t kSamples = 64;

void expect(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "not so: %s\n", what);
    std::exit(1);
  }
}

// The driver side: one empty buffer in, one filled buffer out.
void driverFillsOne(const kz::List &empty, const kz::List &filled) {
  kz::Buffer held = empty.takeForDriver();
  expect(static_cast<bool>(held), "the driver got a buffer");
  kz::SampleView<int16_t> samples = held.view<int16_t>();
  std::iota(samples.begin(), samples.begin() + kSamples / 2, int16_t{-16});
  held.setValidSamples(kSamples / 2);
  held.setDataBits(12);
  held.stampNow();
  filled.putForDriver(std::move(held));
}

}  // namespace

int main() {
  try {
    const kz::List empty = kz::List::create("empty");
    const kz::List filled = kz::List::create("filled");

    kz::Buffer buffer = kz::Buffer::create(kSamples, sizeof(int16_t), DM_ZEROINIT);
    const BufferHandle handle = buffer.get();
    empty.put(std::move(buffer));  // the list holds it now
    expect(empty.peek().custody() == kz::Custody::queued, "queued on the empty list");

    driverFillsOne(empty, filled);

    kz::Buffer back = filled.take();
    expect(back.get() == handle, "the same buffer came back");
    const kz::SampleView<const int16_t> valid = back.validView<const int16_t>();
    const int sum = std::accumulate(valid.begin(), valid.end(), 0);
    expect(valid.size() == kSamples / 2 && back.dataBits() == 12, "count and bits");
    expect(valid[0] == -16 && valid[valid.size() - 1] == 15 && sum == -16,
           "the samples the driver wrote");
    const TimeDateStamp stamp = back.stamp();
    std::printf("kzmem32 %s: %zu samples of %d bits, stamped %04u-%02u-%02u, sum %d\n",
                kz::version().c_str(), valid.size(), back.dataBits(), 1900u + stamp.year,
                stamp.month + 1u, static_cast<unsigned>(stamp.day), sum);
    // back, filled and empty are released here, in that order: the buffer
    // first, so both lists are empty when their turn comes.
  } catch (const kz::Error &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
