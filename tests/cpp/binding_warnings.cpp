// Every part of the C++ binding instantiated once, for a compile at clang's
// -Weverything (see tests/CMakeLists.txt): the templates only warn where
// they are used. Compiled, never run.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "kzmem32.hpp"

int main() {
  try {
    const kz::List empty = kz::List::create("empty");
    kz::List filled = kz::List::create(std::string("filled"), "in");
    kz::Buffer buffer = kz::Buffer::create(8, 2);
    buffer.returnTo(empty);
    const kz::SampleView<int16_t> all = buffer.view<int16_t>();
    const kz::SampleView<const int16_t> valid = buffer.validView<const int16_t>();
    if (all.size() < valid.size() || buffer.returnList().get() != empty.get()) return 1;
    filled.put(std::move(buffer));
    filled.forEachBuffer([](kz::BufferRef queued) { (void)queued.custody(); });
    filled.forEachBuffer([](const kz::BufferRef &queued) { return queued.validSamples() == 0; });
    kz::forEachList([](const kz::ListRef &list) { (void)list.ids(); });
    kz::forEachList([](const kz::ListRef &) { return false; });
    (void)filled.drainTo(empty);
    kz::Buffer driven = empty.takeForDriver(std::chrono::microseconds(1));
    kz::Buffer more = empty.takeForDriver(kz::waitForever);
    kz::Buffer taken = filled.take(std::chrono::duration<double>(0.001));
    (void)empty.drain();
    filled.free();
    (void)kz::version();
    return driven || more || taken ? 0 : 1;
  } catch (const kz::Error &error) {
    return static_cast<int>(error.code() & 0x7F);
  }
}
