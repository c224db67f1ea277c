// libFuzzer entry: every input is one sequence of calls, checked against the
// reference model (see api_harness.h).
#include <cstddef>
#include <cstdint>

#include "api_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  kz::fuzz::runApiSequence(data, size);
  return 0;
}
