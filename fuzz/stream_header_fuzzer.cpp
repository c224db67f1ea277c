// libFuzzer target of the stream's header decoder; see stream_header_check.h.
#include <cstdlib>

#include "stream_header_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!checkStreamHeader(data, size)) std::abort();
  return 0;
}
