// The property the stream header fuzzer checks, shared by the libFuzzer
// target and the corpus replay: the decoder reads any bytes without fault,
// and whatever it accepts is a header that encodes back to the same bytes
// and keeps the receiver's rules (width 1, 2, 4 or 8, valid count within
// the capacity, capacity within 32-bit bytes, sample bytes = valid x
// width). Returns false, after saying why on stderr, when it does not hold.
#ifndef KZMEM32_FUZZ_STREAM_HEADER_CHECK_H
#define KZMEM32_FUZZ_STREAM_HEADER_CHECK_H

#include <cstddef>
#include <cstdint>

bool checkStreamHeader(const uint8_t *data, size_t size);

#endif
